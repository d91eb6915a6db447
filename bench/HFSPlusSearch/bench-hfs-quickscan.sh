#!/usr/bin/env bash
# HFS+ quick-scan benchmark: a generated HFS+ volume whose catalog holds 100 000 file and thread
# records (50 000 files in 500 folders), scanned by scan-image and listed by sleuthkit's
# `fls -r -f hfs` in the same run. Prints both times and their ratio; the target is at most 1.
#
#   bench/HFSPlusSearch/bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [IMAGE]
set -euo pipefail

scan=${1:?usage: bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [IMAGE]}
make=${2:?usage: bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [IMAGE]}
image=${3:-}
command -v fls >/dev/null || { echo "bench-hfs-quickscan: needs fls" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$image" ]; then image=$work/bench-hfs.img; fi
if [ ! -f "$image" ]; then
  echo "making $image ..." >&2
  "$make" "$image"
fi
cat "$image" >/dev/null

now() { date +%s.%N; }
t0=$(now)
"$scan" "$image" >"$work/ours.txt" 2>/dev/null
t1=$(now)
fls -r -f hfs "$image" >"$work/fls.txt"
t2=$(now)

ours=$(echo "$t1 - $t0" | bc -l)
theirs=$(echo "$t2 - $t1" | bc -l)
printf 'scan-image:     %.3f s (%s)\n' "$ours" "$(grep '^summary:' "$work/ours.txt")"
printf 'fls -r -f hfs:  %.3f s (%d entries)\n' "$theirs" "$(wc -l <"$work/fls.txt")"
printf 'ratio scan-image / fls: %.2f\n' "$(echo "$ours / $theirs" | bc -l)"
