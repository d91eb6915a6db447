#!/usr/bin/env bash
# Deep-scan carving against photorec and dd on one page-cached image:
#   bench/carver/bench-carve.sh SCAN_IMAGE [SIZE_MIB]
# Makes an image (default 1024 MiB) of random and zero stretches holding JPEG pictures
# (ImageMagick, cjpeg progressive, exiftool EXIF) and HTML pages at known sectors, reads it once
# into the page cache, then times: our deep scan with every searcher (scan-image --deep),
# photorec with every file type enabled, and dd bs=4M. Prints throughput, peak memory
# and the number of JPEGs each recovers byte for byte.
set -euo pipefail
scan=$(realpath "${1:?usage: bench-carve.sh SCAN_IMAGE [SIZE_MIB]}")
mib=${2:-1024}
for tool in convert cjpeg exiftool photorec python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A few distinct pictures and pages.
convert -size 1600x1200 plasma:fractal -quality 90 a.jpg
convert -size 800x600 plasma:fractal -quality 80 b.ppm
cjpeg -progressive -outfile c.jpg b.ppm
convert b.ppm -quality 75 d.jpg
exiftool -q -overwrite_original -Make=Bench -Model="Bench Cam" -DateTimeOriginal="2020:01:02 03:04:05" d.jpg
convert -size 320x240 gradient:blue-yellow e.jpg
printf '<!DOCTYPE html>\n<html><head><title>bench</title></head><body>%s</body></html>\n' \
  "$(head -c 30000 /dev/urandom | base64 -w 100)" > p.html

python3 - "$mib" <<'PY'
import os, random, sys, hashlib
size = int(sys.argv[1]) << 20
files = [open(n, 'rb').read() for n in ('a.jpg', 'c.jpg', 'd.jpg', 'e.jpg', 'p.html')]
rng = random.Random(7)
with open('image.bin', 'wb') as out:
    out.truncate(size)
    pos = 0
    stretch = 8 << 20
    placed = []
    while pos + stretch <= size:
        # Alternate random and zero stretches; files go into both, sector-aligned.
        if (pos // stretch) % 2 == 0:
            out.seek(pos)
            out.write(os.urandom(stretch))
        at = pos + rng.randrange(0, stretch // 2) // 512 * 512
        for f in rng.sample(files, 3):
            if at + len(f) + 512 > pos + stretch:
                break
            out.seek(at)
            out.write(f)
            # Zero the rest of the last sector, as a file system leaves slack.
            tail = (-len(f)) % 512
            out.write(b'\0' * tail)
            placed.append(f)
            at += len(f) + tail + rng.randrange(1, 64) * 512
        pos += stretch
with open('originals.txt', 'w') as o:
    for f in set(files[:4]):
        o.write(hashlib.sha256(f).hexdigest() + '\n')
print('placed files:', len(placed), ' of which JPEG:', sum(1 for f in placed if f[:2] == b'\xff\xd8'))
PY

cat image.bin > /dev/null
count_exact() { # folder -> number of recovered files equal to an original JPEG
  find "$1" -type f -print0 | xargs -0r sha256sum | awk '{print $1}' | grep -cFxf originals.txt || true
}
bytes=$(stat -c %s image.bin)
rate() { python3 -c "print(f'{$bytes / 1e6 / $1:.0f} MB/s')"; }

# The scan is timed alone; a second run writes the carved files out to count the exact ones.
/usr/bin/time -f '%e %M' -o ours.time "$scan" --deep image.bin >/dev/null 2>&1 || true
"$scan" --deep image.bin --recover ours >/dev/null 2>&1 || true
mkdir pr
/usr/bin/time -f '%e %M' -o pr.time photorec /d pr/f /cmd image.bin \
  partition_none,options,paranoid,fileopt,everything,enable,search >/dev/null 2>&1 || true
/usr/bin/time -f '%e %M' -o dd.time dd if=image.bin of=/dev/null bs=4M status=none

read -r ours_s ours_kb < ours.time
read -r pr_s pr_kb < pr.time
read -r dd_s dd_kb < dd.time
echo "image: $((bytes >> 20)) MiB, page-cached"
printf 'deep scan (all searchers): %6.2f s  %s  peak %d MiB  exact JPEGs %d\n' "$ours_s" "$(rate "$ours_s")" \
  $((ours_kb / 1024)) "$(count_exact ours)"
printf 'photorec (everything):     %6.2f s  %s  peak %d MiB  exact JPEGs %d\n' "$pr_s" "$(rate "$pr_s")" \
  $((pr_kb / 1024)) "$(count_exact pr)"
printf 'dd bs=4M:                  %6.2f s  %s  peak %d MiB\n' "$dd_s" "$(rate "$dd_s")" $((dd_kb / 1024))
