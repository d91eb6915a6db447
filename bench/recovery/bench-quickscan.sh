#!/usr/bin/env bash
# Quick-scan benchmark: a 2 GiB FAT32 image (sparse) with 100 000 files in 1 000 folders, 10 % of
# them deleted, scanned by scan-image and listed by sleuthkit's `fls -r -d` in the same run.
# Prints both times and their ratio; the target is a ratio of at most 1.
#
#   bench/recovery/bench-quickscan.sh SCAN_IMAGE [IMAGE]
#
# SCAN_IMAGE is the built tests/tools/scan-image. IMAGE, when given and present, is reused; when
# given and absent, it is made there and kept (making it takes a few minutes); otherwise it is made
# in a private temporary folder and removed.
set -euo pipefail

scan=${1:?usage: bench-quickscan.sh SCAN_IMAGE [IMAGE]}
image=${2:-}
for tool in mkfs.vfat mmd mcopy mdel fls; do
  command -v "$tool" >/dev/null || { echo "bench-quickscan: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$image" ]; then image=$work/bench.img; fi

if [ ! -f "$image" ]; then
  echo "making $image ..." >&2
  truncate -s 2G "$image"
  mkfs.vfat -F 32 -n BENCH "$image" >/dev/null
  mkdir "$work/src"
  for i in $(seq -w 0 99); do
    head -c $((700 + 10#$i * 53)) /dev/urandom >"$work/src/File_$i.dat"
  done
  dirs=()
  for d in $(seq -w 0 999); do dirs+=("::/Folder_$d"); done
  mmd -i "$image" "${dirs[@]}"
  # One mcopy per folder with all of its files.
  for d in $(seq -w 0 999); do
    mcopy -i "$image" "$work"/src/File_*.dat "::/Folder_$d/"
  done
  # The first ten files of every folder are deleted: 10 000 in all.
  gone=()
  for d in $(seq -w 0 999); do
    for i in 00 01 02 03 04 05 06 07 08 09; do gone+=("::/Folder_$d/File_$i.dat"); done
  done
  mdel -i "$image" "${gone[@]}"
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
