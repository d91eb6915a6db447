#!/usr/bin/env bash
# A raw image of real files, as a deep scan meets them on a used disk:
#   tests/support/make-files-image.sh SIZE_MIB IMAGE [SEED]
# Makes pictures with ImageMagick (JPEG, PNG, GIF, BMP, TIFF), PDF documents with Ghostscript, ZIP
# and gzip archives of text, and WAV sound with ffmpeg, then fills the image with copies of them in a shuffled order, each starting on a sector after a gap of random bytes (old
# data). Writes IMAGE.files beside it: one line per placed file, "FIRST_SECTOR SIZE NAME".
set -euo pipefail
size_mib=${1:?usage: make-files-image.sh SIZE_MIB IMAGE [SEED]}
image=${2:?usage: make-files-image.sh SIZE_MIB IMAGE [SEED]}
seed=${3:-1}
for tool in convert gs zip gzip python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
made=$(mktemp -d)
trap 'rm -rf "$made"' EXIT
(
  cd "$made"
  for i in 1 2 3; do
    w=$((200 + 160 * i)); h=$((150 + 120 * i))
    convert -size ${w}x${h} -seed $((seed * 10 + i)) plasma:fractal p$i.ppm
    convert p$i.ppm -quality $((70 + 8 * i)) pic$i.jpg
    convert p$i.ppm pic$i.png
    convert p$i.ppm pic$i.gif
  done
  convert p1.ppm pic1.bmp
  convert p2.ppm -compress lzw pic2.tif
  python3 -c "
import random, sys
random.seed($seed)
words = 'disk sector file folder recovery scan cluster volume partition record table block'.split()
for n in (1, 2):
    with open('text%d.txt' % n, 'w') as out:
        for line in range(3000 * n):
            out.write(' '.join(random.choice(words) for _ in range(12)) + '\n')
"
  for n in 1 2; do
    {
      for page in $(seq 1 $((n * 6))); do
        echo "/Helvetica findfont 11 scalefont setfont"
        for y in $(seq 760 -14 60); do echo "40 $y moveto (page $page line $y seed $seed of a document) show"; done
        echo "showpage"
      done
    } > doc$n.ps
    gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o doc$n.pdf doc$n.ps
    rm doc$n.ps
  done
  zip -q arch1.zip text1.txt pic1.bmp
  gzip -9 -c text2.txt > text2.gz
  if command -v ffmpeg >/dev/null; then
    ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=2 -ac 1 tone.wav
  fi
  rm -f p?.ppm text1.txt text2.txt
)
python3 - "$size_mib" "$image" "$seed" "$made" <<'PY'
import os, random, sys
size_mib, image, seed, made = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
rng = random.Random(seed)
files = sorted(os.listdir(made))
blobs = {name: open(os.path.join(made, name), 'rb').read() for name in files}
total = size_mib << 20
placed = []
with open(image, 'wb') as out:
    at = 0
    order = []
    while True:
        if not order:
            order = files[:]
            rng.shuffle(order)
        name = order.pop()
        gap = rng.randrange(1, 256) * 512 + rng.randrange(0, 512)
        start = (at + gap + 511) // 512 * 512
        if start + len(blobs[name]) + 512 > total:
            break
        out.write(rng.randbytes(start - at))
        out.write(blobs[name])
        placed.append((start // 512, len(blobs[name]), name))
        at = start + len(blobs[name])
    out.write(rng.randbytes(total - at))
with open(image + '.files', 'w') as listing:
    for first, size, name in placed:
        listing.write('%d %d %s\n' % (first, size, name))
PY
