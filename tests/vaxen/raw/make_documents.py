# Writes the document fixtures of the document-carving tests into the folder given: Office Open
# XML packages with core properties, OpenDocument and EPUB packages, and hostile core parts.
import os
import random
import sys
import zipfile

out = sys.argv[1]
rng = random.Random(19)


def noise(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def word_text(n):
    """A Word document's stream of n bytes: its file information block's start (Word 97's identifier
    and version), then noise."""
    return b"\xec\xa5\xc1\x00" + noise(n)[4:]


def core(title, creator, last, modified, extra=""):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' + extra +
            '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties"'
            ' xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/"'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            f'<dc:title>{title}</dc:title><dc:creator>{creator}</dc:creator>'
            f'<cp:lastModifiedBy>{last}</cp:lastModifiedBy>'
            '<dcterms:created xsi:type="dcterms:W3CDTF">2019-05-06T07:08:09Z</dcterms:created>'
            f'<dcterms:modified xsi:type="dcterms:W3CDTF">{modified}</dcterms:modified>'
            '</cp:coreProperties>')


def ooxml(name, main, rels, core_xml, core_member=None):
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships/>')
        if core_member is None:
            z.writestr("docProps/core.xml", core_xml)
        else:
            z.writestr(core_member, core_xml)
        z.writestr(main, '<?xml version="1.0"?><document/>')
        z.writestr(zipfile.ZipInfo(main.split("/")[0] + "/media/image1.bin"), noise(3000), zipfile.ZIP_STORED)
        z.writestr(rels, '<?xml version="1.0"?><Relationships/>')


ooxml("report.docx", "word/document.xml", "word/_rels/document.xml.rels",
      core("Report", "Bob", "Ann", "2020-01-02T03:04:05Z"))
ooxml("sums.xlsx", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
      core("Sums", "Carl", "", "2021-12-31T23:59:59Z"))
ooxml("deck.pptx", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
      core("../..", "Dora", "Eve", "2022-02-03T04:05:06Z"))

# Hostile core parts: a billion-laughs entity declaration (never expanded), a deflate bomb
# that claims a small size, and a title of 1500 bytes.
laughs = ('<!DOCTYPE cp:coreProperties [<!ENTITY a "lol"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
          '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>')
ooxml("laughs.docx", "word/document.xml", "word/_rels/document.xml.rels",
      core("&d;", "&d;", "&d;", "2020-01-02T03:04:05Z", laughs))
ooxml("longtitle.docx", "word/document.xml", "word/_rels/document.xml.rels",
      core("T" * 1500, "Bob", "", "2020-01-02T03:04:05Z"))

with zipfile.ZipFile(os.path.join(out, "text.odt"), "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
    z.writestr("content.xml", '<?xml version="1.0"?><office:document-content/>', zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo("Pictures/p.bin"), noise(2500))

with zipfile.ZipFile(os.path.join(out, "book.epub"), "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
    z.writestr("OEBPS/content.opf", "<package/>", zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo("OEBPS/cover.bin"), noise(2500))

with open(os.path.join(out, "plain.bin"), "wb") as f:
    f.write(noise(4000))

# A deflate bomb: core.xml inflates to 3 MB but its local header claims 9000 bytes.
bomb = os.path.join(out, "bomb.docx")
ooxml("bomb.docx", "word/document.xml", "word/_rels/document.xml.rels",
      '<?xml version="1.0"?>' + " " * 3000000)
data = bytearray(open(bomb, "rb").read())
at = data.find(b"PK\x03\x04docProps/core.xml"[:4])
while at >= 0:
    name_length = int.from_bytes(data[at + 26:at + 28], "little")
    if data[at + 30:at + 30 + name_length] == b"docProps/core.xml":
        data[at + 22:at + 26] = (9000).to_bytes(4, "little")
        break
    at = data.find(b"PK\x03\x04", at + 4)
open(bomb, "wb").write(data)


# Compound documents written by this small writer of the published layout (version 3, 512-byte
# sectors): a FAT sector, a directory sector, then the streams, each 4096 bytes or more so none
# lies in the mini stream.
def property_set(props):
    # props: list of (id, type, payload bytes)
    values = b""
    pairs = b""
    base = 8 + 8 * len(props)
    for pid, ptype, payload in props:
        pairs += pid.to_bytes(4, "little") + (base + len(values)).to_bytes(4, "little")
        v = ptype.to_bytes(4, "little") + payload
        v += b"\0" * (-len(v) % 4)
        values += v
    section = (base + len(values)).to_bytes(4, "little") + len(props).to_bytes(4, "little") + pairs + values
    fmtid = bytes.fromhex("E0859FF2F94F6810AB9108002B27B3D9")
    head = b"\xfe\xff\x00\x00" + b"\x0a\x00\x02\x00" + b"\0" * 16 + (1).to_bytes(4, "little") + fmtid + (48).to_bytes(4, "little")
    return head + section


def lpstr(text):
    data = text.encode() + b"\0"
    return len(data).to_bytes(4, "little") + data


def filetime(year, month, day, hour, minute, second):
    import calendar
    seconds = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))
    return ((seconds + 11644473600) * 10000000).to_bytes(8, "little")


def dir_entry(name, kind, child=0xFFFFFFFF, right=0xFFFFFFFF, start=0xFFFFFFFE, size=0):
    raw = name.encode("utf-16-le") + b"\0\0"
    e = raw + b"\0" * (64 - len(raw))
    e += len(raw).to_bytes(2, "little") + bytes([kind, 1])
    e += (0xFFFFFFFF).to_bytes(4, "little") + right.to_bytes(4, "little") + child.to_bytes(4, "little")
    e += b"\0" * 16 + b"\0" * 4 + b"\0" * 16
    e += start.to_bytes(4, "little") + size.to_bytes(8, "little")
    return e


def cfb(path, streams, meta_first=False):
    # streams: list of (name, bytes), each padded to whole sectors; the FAT and the directory
    # follow them, as many writers place them, or come first (meta_first).
    sectors = []
    fat = [0xFFFFFFFD, 0xFFFFFFFE] if meta_first else []
    entries = [None]
    next_sector = 2 if meta_first else 0
    for i, (name, data) in enumerate(streams):
        data = data + b"\0" * (-len(data) % 512)
        count = len(data) // 512
        for k in range(count):
            fat.append(next_sector + k + 1 if k + 1 < count else 0xFFFFFFFE)
        right = i + 2 if i + 1 < len(streams) else 0xFFFFFFFF
        entries.append(dir_entry(name, 2, right=right, start=next_sector, size=len(data)))
        sectors.append(data)
        next_sector += count
    fat_sector = 0 if meta_first else next_sector
    dir_sector = 1 if meta_first else next_sector + 1
    if not meta_first:
        fat += [0xFFFFFFFD, 0xFFFFFFFE]
    assert len(fat) <= 128
    entries[0] = dir_entry("Root Entry", 5, child=1)
    directory = b"".join(entries)
    directory += b"\0" * (-len(directory) % 512)
    assert len(directory) == 512
    fat_bytes = b"".join(x.to_bytes(4, "little") for x in fat) + b"\xff" * (512 - 4 * len(fat))
    header = bytes.fromhex("D0CF11E0A1B11AE1") + b"\0" * 16 + (0x3E).to_bytes(2, "little") + (3).to_bytes(2, "little")
    header += b"\xfe\xff" + (9).to_bytes(2, "little") + (6).to_bytes(2, "little") + b"\0" * 6
    header += (0).to_bytes(4, "little") + (1).to_bytes(4, "little") + dir_sector.to_bytes(4, "little") + b"\0" * 4
    header += (4096).to_bytes(4, "little") + (0xFFFFFFFE).to_bytes(4, "little") + b"\0" * 4
    header += (0xFFFFFFFE).to_bytes(4, "little") + b"\0" * 4
    header += fat_sector.to_bytes(4, "little") + b"\xff" * (4 * 108)
    assert len(header) == 512
    body = b"".join(sectors)
    meta = fat_bytes + directory
    open(path, "wb").write(header + (meta + body if meta_first else body + meta))

def biff(n):
    """A workbook stream of n bytes: a beginning-of-file record, then records of noise."""
    out = (0x0809).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"\0" * 16
    while len(out) < n:
        length = min(2000, n - len(out) - 4)
        out += (0x003C).to_bytes(2, "little") + length.to_bytes(2, "little") + noise(length)
    return out


summary = property_set([(2, 30, lpstr("Budget")), (8, 30, lpstr("Bob")), (13, 64, filetime(2020, 1, 2, 3, 4, 5))])
cfb(os.path.join(out, "budget.doc"), [("WordDocument", word_text(4096)), ("\x05SummaryInformation", summary + b"\0" * (4096 - len(summary)))])
cfb(os.path.join(out, "sheet.xls"), [("Workbook", biff(4096)), ("WordDocument", word_text(512))])
cfb(os.path.join(out, "other.bin"), [("Contents", noise(4096))])
# The FAT and the directory first, then a stream whose last 48 KiB were never written (zeros).
cfb(os.path.join(out, "hollow.xls"), [("Workbook", biff(8192) + b"\0" * 49152)], meta_first=True)

# A compound document written by libgsf's "gsf createole": streams below 4096 bytes go to the mini
# stream, so the summary information starts 448 bytes into a sector (after a 420-byte stream) and
# runs on into the next one.
import shutil
import subprocess
if shutil.which("gsf"):
    parts = os.path.join(out, "minutes-streams")
    os.makedirs(parts, exist_ok=True)
    files = [("\x01CompObj", noise(420)), ("WordDocument", word_text(5000)),
             ("\x05SummaryInformation",
              property_set([(2, 30, lpstr("Minutes")), (8, 30, lpstr("Carol")), (13, 64, filetime(2021, 3, 4, 5, 6, 7))]))]
    for name, data in files:
        open(os.path.join(parts, name), "wb").write(data)
    subprocess.run(["gsf", "createole", os.path.join(out, "minutes.doc")] + [os.path.join(parts, n) for n, _ in files],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
