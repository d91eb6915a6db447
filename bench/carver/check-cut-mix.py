#!/usr/bin/env python3
"""Whole and cut-short files of the common types in one raw image, carved by the deep scan.

  bench/carver/check-cut-mix.py SCAN_IMAGE [--mib 64] [--align 512] [--seed 1 | --seeds 1-40]
                                [--jobs 4] [--photorec] [--keep DIR]

With --keep, DIR keeps the made files and each image with a fault (seedN/mix.img) for a closer look.

Makes files with the real tools (ImageMagick, ffmpeg, exiftool, zip, gzip, gsf, ghostscript, python's
zipfile) and takes Office files from Debian's test packages (clamav-testfiles,
libspreadsheet-parseexcel-perl) and a DejaVu font, lays them out as a used disk holds deleted files:
each at an aligned start, after a gap of zeros, of uniform random bytes or of pieces of the other
files (old data), about half of them cut short (at a sector boundary or inside a sector; an archive
may keep only its tail, from a member's header in its middle, its start written over; a cut JPEG may
be followed by another picture's bytes up to its end marker). Runs `scan-image --deep IMAGE --recover
DIR` and checks what comes back:
  - every file listed without "(end guessed)" is byte for byte one of the files made (or lies whole
    inside one of another type: a movie's picture frame in a piece of it left as old data);
  - every file placed whole is listed, unmarked, at its start with its own size.
A cut file whose carved copy is unmarked fails the first check (it is no original). Prints each
fault ("FAULT [type]") and each whole file not carved exact ("SHORT") with the files it lies over,
a summary per image (with --photorec, photorec's exact whole files on the same image beside ours)
and a table per type; exit 1 when there is a fault.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_files(d, rnd):
    """The originals: (name, bytes)."""
    out = []

    def take(name):
        with open(os.path.join(d, name), "rb") as f:
            out.append((name, f.read()))

    sizes = [(320, 240), (800, 600), (1600, 1200), (2400, 1800), (640, 480)]
    for i, (w, h) in enumerate(sizes):
        base = os.path.join(d, f"p{i}.ppm")
        # The seed goes before the generator: after it, it seeds nothing and each run's pictures differ.
        run("convert", "-size", f"{w}x{h}", "-seed", str(i + 1), "plasma:fractal", base)
        run("convert", base, "-quality", str(70 + 5 * i), os.path.join(d, f"p{i}.jpg"))
        if i % 2 == 0:
            run("exiftool", "-q", "-overwrite_original", "-Artist=Mix", "-Make=Cam",
                "-DateTimeOriginal=2024:05:06 07:08:09", os.path.join(d, f"p{i}.jpg"))
        if w <= 800:
            run("convert", base, os.path.join(d, f"p{i}.png"))
            run("convert", base, "-colors", "128", os.path.join(d, f"p{i}.gif"))
            run("convert", base, "-compress", "lzw", os.path.join(d, f"p{i}.tif"))
            # A PDF of text pages, by ghostscript.
            lines = []
            for page in range(3 + 6 * i):
                lines.append("/Helvetica findfont 11 scalefont setfont")
                for y in range(60, 760, 14):
                    text = " ".join(rnd.choice(["disk", "sector", "file", "data", str(page), str(y)])
                                    for _ in range(12))
                    lines.append(f"50 {y} moveto ({text}) show")
                lines.append("showpage")
            with open(os.path.join(d, f"q{i}.ps"), "w") as f:
                f.write("%!PS\n" + "\n".join(lines) + "\n")
            run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o",
                os.path.join(d, f"p{i}.pdf"), os.path.join(d, f"q{i}.ps"))
        for ext in ("jpg", "png", "gif", "tif", "pdf"):
            if os.path.exists(os.path.join(d, f"p{i}.{ext}")):
                take(f"p{i}.{ext}")
    for i, (dur, size) in enumerate([(2, "320x240"), (4, "640x480"), (3, "480x360")]):
        run("ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc=duration={dur}:size={size}:rate=15",
            "-f", "lavfi", "-i", f"sine=frequency={300 + 100 * i}:duration={dur}", "-shortest",
            "-c:v", "mpeg4", "-c:a", "aac", os.path.join(d, f"v{i}.mp4"))
        take(f"v{i}.mp4")
        run("ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc=duration={dur}:size={size}:rate=15",
            "-c:v", "mpeg4", os.path.join(d, f"v{i}.mov"))
        take(f"v{i}.mov")
        run("ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", f"sine=frequency={440 + 50 * i}:duration={5 + 5 * i}",
            "-c:a", "libmp3lame", "-b:a", "128k", os.path.join(d, f"a{i}.mp3"))
        take(f"a{i}.mp3")
    words = "the quick brown fox jumps over a lazy dog while old disks keep deleted data".split()
    for i in range(4):
        rows = [f"<p>{i} {' '.join(rnd.choice(words) for _ in range(40))}</p>" for _ in range(200 * (i + 1))]
        page = "<!DOCTYPE html>\n<html><head><title>page %d</title></head><body>\n%s\n</body></html>\n" % (
            i, "\n".join(rows))
        with open(os.path.join(d, f"h{i}.html"), "w") as f:
            f.write(page)
        take(f"h{i}.html")
    with open(os.path.join(d, "noise.bin"), "wb") as f:
        f.write(random.Random(7).randbytes(300000))
    run("zip", "-q", "-0", os.path.join(d, "z0.zip"), "noise.bin", "p0.png", cwd=d)
    run("zip", "-q", "-9", os.path.join(d, "z1.zip"), "h3.html", "p1.jpg", cwd=d)
    take("z0.zip")
    take("z1.zip")
    for i in range(2):
        name = f"d{i}.docx"
        with zipfile.ZipFile(os.path.join(d, name), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.'
                       'openxmlformats.org/package/2006/content-types"/>')
            z.writestr("word/document.xml", "<w:document>" + " ".join(rnd.choice(words) for _ in range(20000))
                       + "</w:document>")
            z.write(os.path.join(d, "p3.jpg" if i else "p1.png"), "word/media/image1")
            z.writestr("docProps/core.xml", "<cp:coreProperties><dc:title>Doc %d</dc:title>"
                       "</cp:coreProperties>" % i)
        take(name)
    # Files whose header states their size: movies and sounds in RIFF, bitmaps, Office documents
    # (compound documents from Debian's test packages; packed by zip into a pipe, as Office writes
    # them, with their members' sizes after their data).
    for i, (dur, size) in enumerate([(2, "320x240"), (3, "480x360")]):
        run("ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc=duration={dur}:size={size}:rate=15",
            "-f", "lavfi", "-i", f"sine=frequency={350 + 100 * i}:duration={dur}", "-shortest",
            "-c:v", "mpeg4" if i == 0 else "mjpeg", "-c:a", "pcm_s16le", os.path.join(d, f"v{i}.avi"))
        take(f"v{i}.avi")
        run("ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", f"sine=frequency={500 + 70 * i}:duration={1 + 2 * i}",
            "-ac", str(1 + i), "-c:a", "pcm_s16le", os.path.join(d, f"w{i}.wav"))
        take(f"w{i}.wav")
        run("convert", os.path.join(d, f"p{i}.ppm"), "-resize", "60%", os.path.join(d, f"b{i}.bmp"))
        take(f"b{i}.bmp")
    # Sounds: LAME at a variable bit rate (an ID3v2 tag and a Xing header in front), 8-bit WAVs (a
    # sweep at 8 kHz, speech) and speech that ends in two seconds of silence.
    speech = "flite=text='Files found by the deep scan are copied to a safe folder, never to the disk':voice=kal"
    for name, source, args in (("vbr0.mp3", "sine=frequency=440:duration=3", ["-c:a", "libmp3lame", "-q:a", "4"]),
                               ("vbr1.mp3", speech, ["-ar", "44100", "-c:a", "libmp3lame", "-q:a", "2"]),
                               ("sweep8.wav", "aevalsrc=sin(2*PI*(100+1000*t)*t):s=8000:d=5", ["-c:a", "pcm_u8"]),
                               ("speech8.wav", speech, ["-c:a", "pcm_u8"]),
                               ("quiet16.wav", speech, ["-af", "apad=pad_dur=2", "-c:a", "pcm_s16le"])):
        run("ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source, *args, os.path.join(d, name))
        take(name)
    # MP3s without the Xing/Info frame that states their length: CBR and VBR after an ID3v2 tag, and
    # bare frames (no tag at all).
    for name, args in (("cbr_noxing.mp3", ["-b:a", "96k", "-write_xing", "0"]),
                       ("vbr_noxing.mp3", ["-q:a", "5", "-write_xing", "0"]),
                       ("bare.mp3", ["-b:a", "64k", "-write_xing", "0", "-id3v2_version", "0"])):
        run("ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=660:duration=4",
            "-c:a", "libmp3lame", *args, os.path.join(d, name))
        take(name)
    # Palette bitmaps (1, 4 and 8 bits; 8 bits plain and run-length packed), icons, and a whole
    # 1-bit text page by ghostscript (white rows at its end).
    for name, args in (("m1.bmp", ["-resize", "50%", "-monochrome"]),
                       ("m4.bmp", ["-resize", "50%", "-colors", "16", "-type", "palette"]),
                       ("m8.bmp", ["-resize", "50%", "-colors", "200", "-type", "palette", "-compress", "none"]),
                       ("r8.bmp", ["-resize", "50%", "-colors", "200", "-type", "palette"]),
                       ("i32.ico", ["-resize", "32x32"]), ("i48.ico", ["-resize", "48x48", "-colors", "16"])):
        run("convert", os.path.join(d, "p1.ppm"), *args, os.path.join(d, name))
        take(name)
    run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=bmpmono", "-r100", "-dFirstPage=1",
        "-dLastPage=1", "-o", os.path.join(d, "page.bmp"), os.path.join(d, "q0.ps"))
    take("page.bmp")
    # A phone's movie: ftyp, its index, the free space reserved for a longer index, then the media data.
    run("ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=640x480:rate=15",
        "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
        "-moov_size", "400000", os.path.join(d, "phone.mp4"))
    take("phone.mp4")
    # A gzip stream of text and a font.
    with open(os.path.join(d, "t.gz"), "wb") as f:
        subprocess.run(["gzip", "-9", "-n", "-c", "/usr/share/common-licenses/GPL-3"], stdout=f, check=True)
    take("t.gz")
    font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
    if os.path.exists(font):
        with open(font, "rb") as f:
            out.append(("mono.ttf", f.read()))
    for path in ("/usr/share/clamav-testfiles/clam.ppt", "/usr/share/clamav-testfiles/clam.ole.doc",
                 "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/Test97.xls",
                 "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/FmtTest.xls"):
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            # clam.ppt carries a newline after its last sector: no part of the document.
            out.append((os.path.basename(path), data[:len(data) // 512 * 512]))
    parts = os.path.join(d, "x")
    os.makedirs(os.path.join(parts, "word", "media"), exist_ok=True)
    with open(os.path.join(parts, "[Content_Types].xml"), "w") as f:
        f.write('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    with open(os.path.join(parts, "word", "document.xml"), "w") as f:
        f.write("<w:document>" + " ".join(rnd.choice(words) for _ in range(30000)) + "</w:document>")
    shutil.copy(os.path.join(d, "p2.jpg"), os.path.join(parts, "word", "media", "image1.jpg"))
    subprocess.run("zip -q -X -r - '[Content_Types].xml' word | cat > ../s.docx", shell=True, check=True,
                   cwd=parts)
    take("s.docx")
    # Compound documents by libgsf.
    for i in range(3):
        parts = os.path.join(d, f"ole{i}")
        os.makedirs(parts, exist_ok=True)
        for n, size in (("WordDocument", 40000 + 30000 * i), ("Data", 8000 + 100000 * i), ("1Table", 3000)):
            data = random.Random(i * 10 + len(n)).randbytes(size)
            if n == "WordDocument":
                data = b"\xec\xa5\xc1\x00" + data[4:]  # a file information block's start (Word 97's)
            with open(os.path.join(parts, n), "wb") as f:
                f.write(data)
        run("gsf", "createole", os.path.join(d, f"c{i}.doc"),
            *[os.path.join(parts, n) for n in ("WordDocument", "Data", "1Table")])
        take(f"c{i}.doc")
    return out


def zip_members(data):
    """Where a zip archive's central directory says its members' local headers stand (none when the
    data is no zip with its end record last)."""
    end = data.rfind(b"PK\x05\x06")
    if end < 0 or len(data) - end < 22:
        return []
    count, _, offset = struct.unpack_from("<HII", data, end + 10)
    out = []
    for _ in range(count):
        if offset + 46 > len(data) or data[offset:offset + 4] != b"PK\x01\x02":
            return []
        n, m, k = struct.unpack_from("<HHH", data, offset + 28)
        out.append(struct.unpack_from("<I", data, offset + 42)[0])
        offset += 46 + n + m + k
    return sorted(out)


def lay_out(files, seed, mib, align):
    """An image of the originals, whole and cut, among old bytes: uniform random, zeros, or a piece of
    another real file (a deleted file's sectors, written over in part)."""
    rnd = random.Random(seed)
    target = mib << 20
    image = bytearray()
    placed = []  # (offset, name, length, cut)
    old = random.Random(seed * 31 + 5)

    def old_bytes(n, kind):
        if kind == "zeros":
            return bytes(n)
        if kind == "random" or n == 0:
            return old.randbytes(n)
        out = bytearray()
        while len(out) < n:
            _, data = files[old.randrange(len(files))]
            # Not its first sector: a whole header there would be a file of its own.
            at = old.randrange(512, max(513, len(data)))
            out += data[at:at + n - len(out)]
        return bytes(out)

    while True:
        name, data = files[rnd.randrange(len(files))]
        gap = rnd.choice([0, 512, 4096, 20000, 65536, 200000])
        kind = rnd.choice(["zeros", "zeros", "random", "files"])
        image += old_bytes(gap, kind)
        image += old_bytes(-len(image) % align, kind)
        if len(image) + len(data) + 300000 > target:
            break
        cut = rnd.random() < 0.5
        length = len(data)
        members = zip_members(data) if cut else []
        if len(members) > 1 and rnd.random() < 0.5:
            # An archive's tail: its start (up to a member's header in its middle) written over.
            at = members[rnd.randrange(1, len(members))]
            placed.append((len(image), name + "(tail)", len(data) - at, cut))
            image += data[at:]
            continue
        if cut:
            length = int(len(data) * rnd.uniform(0.15, 0.85))
            if rnd.random() < 0.5:
                length -= length % 512
            length = max(length, 600)
        placed.append((len(image), name, length, cut))
        image += data[:length]
        if cut and name.endswith(".jpg") and rnd.random() < 0.5:
            # A picture cut before another picture's bytes that run on to its end marker.
            other = [d for n, d in files if n.endswith(".jpg") and n != name]
            if other:
                piece = other[rnd.randrange(len(other))]
                image += piece[rnd.randrange(512, len(piece) // 2):]
    image += bytes(target - len(image))
    return image, placed


def photorec_exact(path, placed, files, work):
    """Whole originals photorec gives back exact, at their own start ("fNNNNNNN" is the start sector)."""
    out = os.path.join(work, "pr")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["photorec", "/d", os.path.join(out, "f"), "/cmd", path,
                    "partition_none,options,paranoid,fileopt,everything,enable,search"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    got = {}
    for root, _, names in os.walk(out):
        for n in names:
            m = re.match(r"f(\d+)", n)
            if m:
                with open(os.path.join(root, n), "rb") as f:
                    got.setdefault(int(m.group(1)) * 512, []).append(hashlib.sha256(f.read()).hexdigest())
    data = dict(files)
    return sum(1 for o, n, l, c in placed
               if not c and hashlib.sha256(data[n]).hexdigest() in got.get(o, []))


def kind_of(name):
    """The type a placed or carved file is counted under: its extension, in small letters (the scan
    names its files in capitals, and a page ".HTM")."""
    kind = os.path.splitext(name.replace("(tail)", ""))[1].lstrip(".").lower() or "?"
    return {"htm": "html"}.get(kind, kind)


def check_seed(scan, files, seed, a, work):
    os.makedirs(work, exist_ok=True)
    image, placed = lay_out(files, seed, a.mib, a.align)
    path = os.path.join(work, "mix.img")
    with open(path, "wb") as f:
        f.write(image)
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    r = subprocess.run([scan, "--deep", path, "--recover", out], capture_output=True, text=True)
    whole = {hashlib.sha256(data).hexdigest(): name for name, data in files}
    data_of = dict(files)
    by_start = {}
    marked_at = {}  # start -> sizes of marked files whose name gives their start
    faults = []  # (kind, text)
    lines = []
    listed = guessed_count = 0
    for line in r.stdout.splitlines():
        if not line.startswith(("L ", "D ")) or line.endswith("/"):
            continue
        listed += 1
        guessed = line.endswith(" (end guessed)")
        rel = line.split(" ", 2)[2]
        m = re.match(r"(?:.*_)?(\d+)-\d+", os.path.basename(rel))
        if guessed:
            # Listed as not whole: not copied as a whole file, nothing to compare.
            guessed_count += 1
            if m:
                marked_at.setdefault(int(m.group(1)) * 512, []).append(int(line.split(" ", 2)[1]))
            continue
        # "RAW@0/jpg/NAME" is written as OUT/RAW_0001/<image name>/jpg/NAME.
        fp = os.path.join(out, "RAW_0001", os.path.basename(path), rel.split("/", 1)[1])
        if not os.path.isfile(fp):
            faults.append((kind_of(rel), f"listed whole, not written: {rel}"))
            continue
        with open(fp, "rb") as f:
            got = f.read()
        # Where it was carved from: the first sector its name gives ("S-L" at its start or after
        # a group name), else the first copy of its bytes not yet taken.
        at = int(m.group(1)) * 512 if m else -1
        if not (at >= 0 and image[at:at + len(got)] == got):
            at = image.find(got[:4096]) if got else -1
            while at >= 0 and (image[at:at + len(got)] != got or at in by_start):
                at = image.find(got[:4096], at + 1)
        by_start.setdefault(at, []).append((rel, len(got)))
        if hashlib.sha256(got).hexdigest() not in whole:
            around = [p for p in placed if p[0] <= at + len(got) and at < p[0] + p[2]]
            inside = next((n for n, data in files if got in data), None)
            # Whole inside an original of another type (a movie's picture frame, or such a piece
            # left as old data): a file of its own, carved exact. A piece of a placed file of its
            # own type (an archive's tail, a sound from a frame in its middle) is no whole file.
            within = [p for p in around if p[0] <= at and at + len(got) <= p[0] + p[2]]
            if inside and not (within and kind_of(within[0][1]) == kind_of(rel)
                               and kind_of(inside) == kind_of(rel)):
                lines.append(f"note: {rel} ({len(got)} bytes at {at}) lies whole inside {inside}")
                continue
            # Carved from no placed file's start (from old data): counted under its own type.
            owner = next((p[1] for p in around if p[0] == at), rel)
            faults.append((kind_of(owner), f"unmarked, not an original: {rel} {len(got)} bytes at {at}; over "
                           + ", ".join(f"{n}{'(cut to %d)' % l if c else ''}@{o}" for o, n, l, c in around)))
    stats = {}  # kind -> [whole placed, whole exact, cut placed, unmarked wrong]

    def stat(kind):
        return stats.setdefault(kind, [0, 0, 0, 0])

    for o, n, l, c in placed:
        st = stat(kind_of(n))
        if c:
            st[2] += 1
            continue
        st[0] += 1
        if any(s_ == l for _, s_ in by_start.get(o, [])):
            st[1] += 1
        else:
            lines.append(f"SHORT whole {n} ({l} bytes) at {o} not carved exact; unmarked there: "
                         f"{by_start.get(o)}, marked there: {marked_at.get(o)}")
    for kind, _ in faults:
        stat(kind)[3] += 1
    exact = sum(v[1] for v in stats.values())
    whole_count = sum(v[0] for v in stats.values())
    pr = photorec_exact(path, placed, files, work) if a.photorec else None
    lines.append(f"image {a.mib} MiB align {a.align} seed {seed}: placed {len(placed)} "
                 f"({sum(1 for p in placed if p[3])} cut), listed {listed} ({guessed_count} marked), "
                 f"whole ones exact {exact} of {whole_count}"
                 + (f" (photorec {pr})" if pr is not None else "")
                 + f", unmarked wrong {len(faults)}, exit {r.returncode}")
    lines += [f"FAULT [{k}] " + f for k, f in faults]
    # Only an image with a fault or a whole file not carved exact is kept (with --keep), not what was
    # carved from it: the rest would fill the disk over many seeds.
    shutil.rmtree(out, ignore_errors=True)
    if not a.keep or (not faults and exact == whole_count):
        os.remove(path)
    return lines, stats, pr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scan_image")
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--align", type=int, default=512)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--seeds", help="a range of seeds, FIRST-LAST, in place of --seed")
    ap.add_argument("--jobs", type=int, default=1, help="images checked at once")
    ap.add_argument("--photorec", action="store_true", help="count photorec's exact whole files too")
    ap.add_argument("--keep")
    a = ap.parse_args()
    scan = os.path.realpath(a.scan_image)
    if a.seeds:
        first, last = (int(x) for x in a.seeds.split("-"))
        seeds = list(range(first, last + 1))
    else:
        seeds = [a.seed]
    work = a.keep or tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    try:
        src = os.path.join(work, "src")
        shutil.rmtree(src, ignore_errors=True)
        os.makedirs(src)
        files = make_files(src, random.Random(99))
        totals = {}
        prs = 0
        with concurrent.futures.ThreadPoolExecutor(max(1, a.jobs)) as pool:
            runs = [pool.submit(check_seed, scan, files, s, a, os.path.join(work, f"seed{s}")) for s in seeds]
            for run_ in runs:
                lines, stats, pr = run_.result()
                print("\n".join(lines), flush=True)
                prs += pr or 0
                for kind, v in stats.items():
                    t = totals.setdefault(kind, [0, 0, 0, 0])
                    for i in range(4):
                        t[i] += v[i]
        whole_sum = sum(v[0] for v in totals.values())
        exact_sum = sum(v[1] for v in totals.values())
        wrong = sum(v[3] for v in totals.values())
        print(f"all {len(seeds)} images, align {a.align}: whole ones exact {exact_sum} of {whole_sum}"
              + (f" (photorec {prs})" if a.photorec else "") + f", unmarked wrong {wrong}")
        print("| type | whole placed | whole not exact | cut placed | unmarked wrong |")
        print("|---|---|---|---|---|")
        for kind in sorted(totals):
            t = totals[kind]
            print(f"| {kind} | {t[0]} | {t[0] - t[1]} | {t[2]} | {t[3]} |")
        return 1 if wrong else 0
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
