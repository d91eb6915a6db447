#!/usr/bin/env bash
# Deep-scan carving against photorec and dd on one page-cached image:
#   bench/carver/bench-carve.sh SCAN_IMAGE [SIZE_MIB]
# Makes an image (default 1024 MiB) of random and zero stretches holding JPEG pictures
# (ImageMagick, cjpeg progressive, exiftool EXIF) and HTML pages at known sectors, reads it once
# into the page cache, then times: our deep scan with every searcher (scan-image --deep),
# photorec with every file type enabled, and dd bs=4M, in rounds (KV_BENCH_ROUNDS, default 3).
# Prints median and range of the throughput, peak memory (maximum resident set), the number of
# JPEGs each recovers byte for byte, and the targets as shipped (at least 5x photorec's throughput, at least
# 1 GB/s, a peak of at most 64 MiB). As root it then scans the image as a block device (a read-only
# loop device) against the image file, prints which read path each took, and the target for the
# device (at most 1.2 times the file's time).
# KV_BENCH_CPUS (a taskset list, e.g. 0,1) pins every timed tool to those processors.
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

# The scan is timed alone; a second run writes the carved files out to count the exact ones.
# Rounds take turns between the tools (the machine may be shared), the order flipping each
# round; each figure is the median and range of the rounds. Our scan runs twice a round:
# as shipped (no pause after a tree is announced) and with the fixed 1 s pause scans once
# took there (--announce-delay 1000), for comparison.
rounds=${KV_BENCH_ROUNDS:-3}
pin=()
if [ -n "${KV_BENCH_CPUS:-}" ]; then
  command -v taskset >/dev/null || { echo "KV_BENCH_CPUS needs taskset" >&2; exit 2; }
  pin=(taskset -c "$KV_BENCH_CPUS")
fi
"$scan" --deep image.bin --recover ours >/dev/null 2>&1 || true
mkdir pr
: > ours.times; : > ours0.times; : > pr.times; : > dd.times
run_ours() { /usr/bin/time -f '%e %M' -a -o ours.times "${pin[@]}" "$scan" --deep image.bin >ours.log 2>&1 || true; }
run_ours0() {
  /usr/bin/time -f '%e %M' -a -o ours0.times "${pin[@]}" "$scan" --announce-delay 1000 --deep image.bin >/dev/null 2>&1 || true
}
run_pr() {
  rm -rf pr/f.*
  /usr/bin/time -f '%e %M' -a -o pr.times "${pin[@]}" photorec /d pr/f /cmd image.bin \
    partition_none,options,paranoid,fileopt,everything,enable,search >/dev/null 2>&1 || true
}
run_dd() { /usr/bin/time -f '%e %M' -a -o dd.times "${pin[@]}" dd if=image.bin of=/dev/null bs=4M status=none; }
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then run_ours; run_ours0; run_pr; run_dd; else run_dd; run_pr; run_ours0; run_ours; fi
done
# Keep the last photorec round's files for the exact count.
bytes=$(stat -c %s image.bin)
summary() { # times file -> "median s  MB/s (range lo-hi MB/s)  peak MiB"
  python3 - "$1" "$bytes" <<'PYS'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1]) if l.strip() and l.split()[0][0].isdigit()]
t = [float(r[0]) for r in rows]; kb = max(int(r[1]) for r in rows)
b = int(sys.argv[2]) / 1e6
m = statistics.median(t)
print(f"{m:6.2f} s  {b / m:5.0f} MB/s (range {b / max(t):.0f}-{b / min(t):.0f})  peak {kb // 1024} MiB")
PYS
}
mbps() { python3 - "$1" "$bytes" <<'PYS'
import sys, statistics
t = [float(l.split()[0]) for l in open(sys.argv[1]) if l.strip() and l.split()[0][0].isdigit()]
print(int(sys.argv[2]) / 1e6 / statistics.median(t))
PYS
}
echo "image: $((bytes >> 20)) MiB, page-cached; $rounds rounds, median and range;${KV_BENCH_CPUS:+ processors $KV_BENCH_CPUS;} load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'deep scan (all searchers):     %s  exact JPEGs %d\n' "$(summary ours.times)" "$(count_exact ours)"
printf 'deep scan, former 1 s pause:   %s\n' "$(summary ours0.times)"
printf 'photorec (everything):         %s  exact JPEGs %d\n' "$(summary pr.times)" "$(count_exact pr)"
printf 'dd bs=4M:                      %s\n' "$(summary dd.times)"
peak=$(awk '$1 ~ /^[0-9]/ {if ($2 > m) m = $2} END {print int(m / 1024)}' ours.times)
# An image file is never mapped (it could shrink under the scan): its blocks are copied.
echo "image file, $(grep -o 'read path: .*' ours.log | head -1)"
python3 - "$(mbps ours.times)" "$(mbps ours0.times)" "$(mbps pr.times)" "$peak" <<'PYS'
import sys
ours, paused, pr = map(float, sys.argv[1:4]); peak = int(sys.argv[4])
met = lambda ok: "met" if ok else "NOT met"
print(f"targets as shipped: >= 5x photorec: {ours / pr:.1f}x {met(ours >= 5 * pr)}; "
      f">= 1 GB/s: {ours / 1000:.2f} GB/s {met(ours >= 1000)}; peak <= 64 MiB: {peak} MiB {met(peak <= 64)}")
print(f"with the former 1 s pause: {paused / 1000:.2f} GB/s, {paused / pr:.1f}x photorec")
PYS

# The same image as a block device (as root): a read-only loop device over it, scanned in turns
# with the image file. The device's own page cache goes when its last opener closes it, so each
# scan reads the device (whose bytes come from the image file's cached pages). Target: at most
# 1.2 times the image file's time.
if [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null; then
  loop=$(losetup --read-only --find --show image.bin)
  trap 'losetup --detach "$loop"; rm -rf "$work"' EXIT
  : > dev.times; : > file.times
  for ((r = 0; r < rounds; r++)); do
    /usr/bin/time -f '%e %M' -a -o file.times "${pin[@]}" "$scan" --deep image.bin >/dev/null 2>&1 || true
    /usr/bin/time -f '%e %M' -a -o dev.times "${pin[@]}" "$scan" --deep "$loop" >dev.log 2>&1 || true
  done
  printf 'deep scan, image file:         %s\n' "$(summary file.times)"
  printf 'deep scan, block device:       %s  (%s)\n' "$(summary dev.times)" "$loop"
  echo "block device, $(grep -o 'read path: .*' dev.log | head -1)"
  python3 - "$(mbps file.times)" "$(mbps dev.times)" <<'PYS'
import sys
f, d = map(float, sys.argv[1:3])
print(f"block device / image file time: {f / d:.2f}x; target <= 1.2x: {'met' if f / d <= 1.2 else 'NOT met'}")
PYS
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
