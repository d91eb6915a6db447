#!/usr/bin/env bash
# HFS+ quick-scan benchmark: a generated HFS+ volume whose catalog holds 100 000 file and thread
# records (50 000 files in 500 folders), scanned by scan-image and listed by sleuthkit's
# `fls -r -f hfs` in KV_BENCH_PAIRS pairs (default 5, the order flipping each pair, every run after a
# sync): medians and ranges of both times, the machine's load beside them, and the goal: at most
# 0.5 x fls's time (exit 3 when not met).
#
#   bench/HFSPlusSearch/bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [IMAGE]
set -euo pipefail

scan=${1:?usage: bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [IMAGE]}
make=${2:?usage: bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [IMAGE]}
image=${3:-}
for tool in fls python3 bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench-hfs-quickscan: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$image" ]; then image=$work/bench-hfs.img; fi
if [ ! -f "$image" ]; then
  echo "making $image ..." >&2
  "$make" "$image"
fi
cat "$image" >/dev/null  # both sides read it from the page cache

. "$(dirname "$0")/../lib/paired-runs.sh"
paired_runs "$work" "${KV_BENCH_PAIRS:-5}" "$work/ours.txt" "$work/fls.txt" -- "$scan" "$image" -- fls -r -f hfs "$image"
printf 'scan-image:     %s\n' "$(grep '^summary:' "$work/ours.txt")"
printf 'fls -r -f hfs:  %d entries\n' "$(wc -l <"$work/fls.txt")"
paired_report "$work" scan-image "fls -r -f hfs" 0.5 0
