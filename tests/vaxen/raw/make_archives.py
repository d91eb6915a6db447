# Writes a RAR 4 archive by its published block layout (marker, archive header, one stored
# file block, end-of-archive block) into the path given; CRCs are computed as RAR does.
import sys
import zlib

data = bytes((i * 7 + 3) % 251 for i in range(3000))
name = b"notes.txt"


def block(btype, flags, body, add=b""):
    size = 7 + len(body)
    head = bytes([btype]) + flags.to_bytes(2, "little") + size.to_bytes(2, "little") + body
    crc = zlib.crc32(head) & 0xFFFF
    return crc.to_bytes(2, "little") + head + add


marker = b"Rar!\x1a\x07\x00"
archive = block(0x73, 0, b"\0" * 6)
file_body = (len(data).to_bytes(4, "little") + len(data).to_bytes(4, "little") + bytes([2]) +
             (zlib.crc32(data) & 0xFFFFFFFF).to_bytes(4, "little") + (0x4A21_0000).to_bytes(4, "little") +
             bytes([20, 0x30]) + len(name).to_bytes(2, "little") + (0x20).to_bytes(4, "little") + name)
file_block = block(0x74, 0x8000, file_body, data)
end = bytes.fromhex("C43D7B00400700")
open(sys.argv[1], "wb").write(marker + archive + file_block + end)

# A xar package: a zlib-compressed table of contents naming a checksum and two files (one in
# a folder), then the heap; and a table of contents nested far deeper than any parser allows.
import os


def xar(path, toc, heap):
    packed = zlib.compress(toc.encode())
    header = (b"xar!" + (28).to_bytes(2, "big") + (1).to_bytes(2, "big") + len(packed).to_bytes(8, "big") +
              len(toc.encode()).to_bytes(8, "big") + (1).to_bytes(4, "big"))
    open(path, "wb").write(header + packed + heap)


folder = os.path.dirname(sys.argv[1])
toc = ('<?xml version="1.0" encoding="UTF-8"?><xar><toc><checksum style="sha1"><offset>0</offset><size>20</size>'
       '</checksum><file id="1"><name>a</name><data><length>100</length><offset>20</offset><size>100</size></data>'
       '</file><file id="2"><name>dir</name><type>directory</type><file id="3"><name>b</name><data>'
       '<length>50</length><offset>120</offset><size>50</size></data></file></file></toc></xar>')
xar(os.path.join(folder, "package.pkg"), toc, bytes(range(170)))
deep = "<xar><toc>" + "<file id=\"9\">" * 300 + "</file>" * 300 + "</toc></xar>"
xar(os.path.join(folder, "deep.pkg"), deep, b"\x01" * 64)

# An LHA archive of level-0 "-lh0-" (stored) entries and its terminating zero byte.


def lha_entry(name, body):
    name = name.encode()
    rest = (b"-lh0-" + len(body).to_bytes(4, "little") + len(body).to_bytes(4, "little") +
            (0x4A210000).to_bytes(4, "little") + bytes([0x20, 0, len(name)]) + name + b"\0\0")
    head = bytes([len(rest), sum(rest) & 0xFF]) + rest
    return head + body


lha = lha_entry("one.txt", bytes(range(200)) * 3) + lha_entry("two.txt", b"x" * 900) + b"\0"
open(os.path.join(folder, "stored.lzh"), "wb").write(lha)

# A gzip stream of two members, the first with every optional header field (an extra field and a
# name that together run over a sector, a comment, the header's own CRC), the second plain; and the
# same with its header CRC wrong.


def gzip_member(body, flags=0, extra=b"", gz_name=b"", comment=b"", crc_ok=True):
    head = bytes([0x1F, 0x8B, 8, flags]) + (0x5F000000).to_bytes(4, "little") + bytes([2, 3])
    if flags & 4:
        head += len(extra).to_bytes(2, "little") + extra
    if flags & 8:
        head += gz_name + b"\0"
    if flags & 16:
        head += comment + b"\0"
    if flags & 2:
        head += ((zlib.crc32(head) & 0xFFFF) ^ (0 if crc_ok else 1)).to_bytes(2, "little")
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = packer.compress(body) + packer.flush()
    return head + packed + (zlib.crc32(body) & 0xFFFFFFFF).to_bytes(4, "little") + len(body).to_bytes(4, "little")


text = b"".join(b"line %d of the notes\n" % i for i in range(900))
fields = dict(flags=2 | 4 | 8 | 16, extra=bytes(range(1, 251)) * 2, gz_name=b"notes-" + b"n" * 300 + b".txt",
              comment=b"kept with its comment")
for out, ok in (("fields.gz", True), ("badcrc.gz", False)):
    open(os.path.join(folder, out), "wb").write(gzip_member(text, crc_ok=ok, **fields) + gzip_member(data))
