#!/usr/bin/env bash
# Carving real files against photorec:
#   bench/carver/bench-carve-real.sh SCAN_IMAGE [MAX_PER_TYPE]
# Takes real files of the carved-file catalogue's types from the installed Debian packages
# (/usr/share, /usr/lib; up to MAX_PER_TYPE, default 12, per type, 512 bytes to 8 MiB each). Types
# no installed package ships are made with ImageMagick, ffmpeg, zip and tar and are marked "*"
# in the table. The files are written in a shuffled order into two raw images, one 512-byte and
# one 4 KiB aligned, each file after a gap of random bytes and followed by random slack (old data,
# as on a used disk). On each image it runs our deep scan (scan-image --deep --recover) and
# photorec with every file type, and prints per type: the files placed, the originals each
# recovers byte for byte, the files each writes (by extension), then per image the totals, the
# time and the peak memory of each.
set -euo pipefail
scan=$(realpath "${1:?usage: bench-carve-real.sh SCAN_IMAGE [MAX_PER_TYPE]}")
per=${2:-12}
for tool in photorec python3 /usr/bin/time convert ffmpeg zip tar; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work=$(mktemp -d)
# KV_BENCH_KEEP=1 keeps the images and the recovered files (the folder is printed).
if [ "${KV_BENCH_KEEP:-0}" = 1 ]; then echo "work folder: $work"; else trap 'rm -rf "$work"' EXIT; fi
cd "$work"

# Made files, only for types no installed package ships (the corpus step uses them then).
mkdir made
(
  cd made
  convert -size 640x480 plasma:fractal m1.ppm
  convert -size 320x200 gradient:red-blue m2.ppm
  for i in 1 2; do
    convert m$i.ppm m$i.bmp; convert m$i.ppm m$i.tif; convert m$i.ppm m$i.psd; convert m$i.ppm m$i.gif
    convert m$i.ppm -quality 85 m$i.jpg; convert m$i.ppm m$i.png
  done
  ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=3 -ac 2 m1.wav
  ffmpeg -loglevel error -f lavfi -i sine=frequency=660:duration=2 m1.aiff
  ffmpeg -loglevel error -f lavfi -i sine=frequency=550:duration=4 -c:a libmp3lame m1.mp3 || true
  ffmpeg -loglevel error -f lavfi -i sine=frequency=330:duration=3 -c:a libvorbis m1.ogg || true
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -f lavfi -i sine=duration=2 \
    -shortest -c:v mpeg4 -c:a pcm_s16le m1.avi
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -c:v mpeg4 m1.mp4
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -c:v mpeg4 m1.mov
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -c:v mpeg2video -f vob m1.mpg
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -c:v flv1 m1.flv || true
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -c:v mpeg4 m1.mkv
  head -c 20000 /dev/urandom | base64 > text.txt
  zip -q m1.zip text.txt m1.bmp
  tar -cf m1.tar text.txt m2.bmp
  gzip -c text.txt > m1.gz
  printf '{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard %s\\par}\n' "$(head -c 3000 text.txt | tr -d '\n')" > m1.rtf
  printf '<!DOCTYPE html>\n<html><head><title>made</title></head><body><p>%s</p></body></html>\n' \
    "$(head -c 6000 text.txt)" > m1.html
  rm -f m1.ppm m2.ppm text.txt
)

python3 - "$per" <<'PY'
import hashlib, os, random, sys
per = int(sys.argv[1])
# Extension -> the catalogue's type name.
types = {e: e.upper() for e in (
    '3gp au avi bmp cab chm cur doc dwg dxf emf eps gif gz hlp ico jpg lzh mid mov mp3 mp4 m4a pdf png '
    'ppt psd rar rtf swf tar tif ttf wav wmf xls zip docx xlsx pptx aac aiff ape ogg flv svg mkv mpg dmg '
    'epub odt ods odp mbox plist mobi gpx heic icns').split()}
types.update({'jpeg': 'JPG', 'tiff': 'TIF', 'htm': 'HTM', 'html': 'HTM', 'midi': 'MID', 'mpeg': 'MPG',
              'aif': 'AIFF', 'sf2': 'RIFF', 'webp': 'RIFF', 'oga': 'OGG', 'otf': 'TTF', 'tgz': 'GZ'})
found = {}
seen = set()
roots = ['/usr/share', '/usr/lib']
for root in roots:
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for n in sorted(files):
            ext = n.rsplit('.', 1)[-1].lower() if '.' in n else ''
            t = types.get(ext)
            if not t:
                continue
            p = os.path.join(d, n)
            try:
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                size = os.path.getsize(p)
            except OSError:
                continue
            if 512 <= size <= 8 << 20:
                found.setdefault(t, []).append(p)
rng = random.Random(11)
corpus = []  # (type, made, path)
for t, paths in sorted(found.items()):
    rng.shuffle(paths)
    taken = 0
    for p in paths:
        data = open(p, 'rb').read()
        h = hashlib.sha256(data).hexdigest()
        if h in seen:
            continue
        seen.add(h)
        corpus.append((t, False, p))
        taken += 1
        if taken == per:
            break
for n in sorted(os.listdir('made')):
    t = types.get(n.rsplit('.', 1)[-1].lower())
    if not t or t in found:
        continue
    p = os.path.join('made', n)
    h = hashlib.sha256(open(p, 'rb').read()).hexdigest()
    if h not in seen:
        seen.add(h)
        corpus.append((t, True, p))
with open('corpus.txt', 'w') as out:
    for t, made, p in corpus:
        out.write(f"{t}\t{int(made)}\t{hashlib.sha256(open(p, 'rb').read()).hexdigest()}\t{p}\n")
for align in (512, 4096):
    order = list(corpus)
    random.Random(align).shuffle(order)
    with open(f'image{align}.bin', 'wb') as img:
        for t, made, p in order:
            img.write(os.urandom(align * rng.randrange(1, 17)))
            data = open(p, 'rb').read()
            img.write(data)
            img.write(os.urandom((-len(data)) % align))
        img.write(os.urandom(1 << 20))
print(f"corpus: {len(corpus)} files of {len({c[0] for c in corpus})} types "
      f"({sum(1 for c in corpus if c[1])} made), {sum(os.path.getsize(c[2]) for c in corpus) >> 20} MiB")
PY

for align in 512 4096; do
  img=image$align.bin
  cat "$img" > /dev/null
  rm -rf ours$align pr$align && mkdir pr$align
  /usr/bin/time -f '%e %M' -o ours$align.time "$scan" --deep "$img" --recover ours$align >ours$align.log 2>&1 || true
  /usr/bin/time -f '%e %M' -o pr$align.time photorec /d pr$align/f /cmd "$img" \
    partition_none,options,paranoid,fileopt,everything,enable,search >/dev/null 2>&1 || true
done

python3 - <<'PY'
import collections, hashlib, os
corpus = [l.rstrip('\n').split('\t') for l in open('corpus.txt')]
types = {e: e.upper() for e in (
    '3gp au avi bmp cab chm cur doc dwg dxf emf eps gif gz hlp ico jpg lzh mid mov mp3 mp4 m4a pdf png '
    'ppt psd rar rtf swf tar tif ttf wav wmf xls zip docx xlsx pptx aac aiff ape ogg flv svg mkv mpg dmg '
    'epub odt ods odp mbox plist mobi gpx heic icns').split()}
types.update({'jpeg': 'JPG', 'tiff': 'TIF', 'htm': 'HTM', 'html': 'HTM', 'midi': 'MID', 'mpeg': 'MPG',
              'aif': 'AIFF', 'sf2': 'RIFF', 'webp': 'RIFF', 'oga': 'OGG', 'otf': 'TTF', 'tgz': 'GZ',
              'riff': 'RIFF', 'mpga': 'MP3'})
def scan(folder):
    hashes, written = set(), collections.Counter()
    total = 0
    for d, _, files in os.walk(folder):
        for n in files:
            if n in ('report.xml',):
                continue
            p = os.path.join(d, n)
            total += 1
            written[types.get(n.rsplit('.', 1)[-1].lower(), '?')] += 1
            h = hashlib.sha256()
            with open(p, 'rb') as f:
                for chunk in iter(lambda: f.read(1 << 20), b''):
                    h.update(chunk)
            hashes.add(h.hexdigest())
    return hashes, written, total
made = {t for t, m, _, _ in corpus if m == '1'}
placed = collections.Counter(t for t, _, _, _ in corpus)
for align in (512, 4096):
    oh, ow, ot = scan(f'ours{align}')
    ph, pw, pt = scan(f'pr{align}')
    eo, ep = collections.Counter(), collections.Counter()
    for t, _, h, _ in corpus:
        eo[t] += h in oh
        ep[t] += h in ph
    print(f"\n{align}-byte aligned image ({os.path.getsize(f'image{align}.bin') >> 20} MiB)")
    print(f"{'type':8} {'placed':>6} {'exact ours':>10} {'exact pr':>9} {'written ours':>12} {'written pr':>10}")
    worse = []
    for t in sorted(placed):
        mark = '*' if t in made else ''
        print(f"{t + mark:8} {placed[t]:6} {eo[t]:10} {ep[t]:9} {ow[t]:12} {pw[t]:10}")
        if ep[t] and eo[t] < ep[t]:
            worse.append(t)
    to = open(f'ours{align}.time').read().split('\n')[-2].split()
    tp = open(f'pr{align}.time').read().split('\n')[-2].split()
    print(f"{'total':8} {sum(placed.values()):6} {sum(eo.values()):10} {sum(ep.values()):9} {ot:12} {pt:10}")
    print(f"time: ours {float(to[0]):.1f} s, photorec {float(tp[0]):.1f} s; peak memory: ours {int(to[1]) >> 10} MiB, "
          f"photorec {int(tp[1]) >> 10} MiB")
    print("types where photorec is exact on more: " + (' '.join(worse) if worse else 'none'))
PY
