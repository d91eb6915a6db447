#!/usr/bin/env bash
# exFAT quick-scan benchmark: a 2 GiB exFAT image (sparse) with 100 000 files in 1 000 folders, 10 %
# of them deleted, written through exfat-fuse on a loop device (needs root), then scanned by
# scan-image and listed by sleuthkit's `fls -r -d` in the same run. Prints both times and their
# ratio; the target is a ratio of at most 1.
#
#   bench/recovery/bench-exfat-quickscan.sh SCAN_IMAGE [IMAGE]
#
# IMAGE, when given and present, is reused; when given and absent, it is made there and kept
# (making it takes several minutes); otherwise it is made in a private temporary folder and removed.
set -euo pipefail

scan=${1:?usage: bench-exfat-quickscan.sh SCAN_IMAGE [IMAGE]}
image=${2:-}
for tool in mkfs.exfat mount.exfat-fuse losetup fls; do
  command -v "$tool" >/dev/null || { echo "bench-exfat-quickscan: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
loop=
cleanup() {
  if mountpoint -q "$work/mnt" 2>/dev/null; then umount "$work/mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop"; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "$image" ]; then image=$work/bench.img; fi

if [ ! -f "$image" ]; then
  echo "making $image ..." >&2
  truncate -s 2G "$image"
  # 4 KiB clusters, so 100 000 small files fit in 2 GiB.
  mkfs.exfat -c 4K -L BENCH "$image" >/dev/null
  loop=$(losetup --find --show "$image")
  mkdir "$work/mnt" "$work/src"
  mount.exfat-fuse "$loop" "$work/mnt"
  for i in $(seq -w 0 99); do
    head -c $((700 + 10#$i * 53)) /dev/urandom >"$work/src/File_$i.dat"
  done
  for d in $(seq -w 0 999); do
    mkdir "$work/mnt/Folder_$d"
    cp "$work"/src/File_*.dat "$work/mnt/Folder_$d/"
  done
  # The first ten files of every folder are deleted: 10 000 in all.
  for d in $(seq -w 0 999); do
    rm "$work/mnt/Folder_$d"/File_0[0-9].dat
  done
  umount "$work/mnt"
  losetup -d "$loop"
  loop=
fi

# Warm the page cache once for both, so neither pays for the first read.
cat "$image" >/dev/null

now() { date +%s.%N; }
t0=$(now)
"$scan" "$image" >"$work/ours.txt" 2>/dev/null
t1=$(now)
fls -r -d "$image" >"$work/fls.txt"
t2=$(now)

ours=$(echo "$t1 - $t0" | bc -l)
theirs=$(echo "$t2 - $t1" | bc -l)
printf 'scan-image: %.3f s (%s)\n' "$ours" "$(grep '^summary:' "$work/ours.txt")"
printf 'fls -r -d:  %.3f s (%d deleted entries)\n' "$theirs" "$(wc -l <"$work/fls.txt")"
printf 'ratio scan-image / fls: %.2f\n' "$(echo "$ours / $theirs" | bc -l)"
