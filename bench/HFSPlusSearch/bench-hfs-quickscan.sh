#!/usr/bin/env bash
# HFS+ quick-scan benchmark: a generated HFS+ volume whose catalog holds 100 000 file and thread
# records (50 000 files in 500 folders), scanned by scan-image and listed by sleuthkit's
# `fls -r -f hfs` in KV_BENCH_PAIRS pairs (default 5, the order flipping each pair, every run after a
# sync): medians and ranges of both times, the machine's load beside them, the peak resident memory of
# scan-image, and the goals: at most 0.5 x fls's time (0.6 with --busy: one busy loop per processor
# beside both sides for the whole run) and at most 400 bytes of peak memory per file (exit 3 when one
# is not met).
#
#   bench/HFSPlusSearch/bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [--busy] [IMAGE]
set -euo pipefail

. "$(dirname "$0")/../lib/paired-runs.sh"
paired_busy_option "$@"
set -- "${paired_args[@]}"
scan=${1:?usage: bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [--busy] [IMAGE]}
make=${2:?usage: bench-hfs-quickscan.sh SCAN_IMAGE MAKE_HFS [--busy] [IMAGE]}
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

paired_runs $paired_busy "$work" "${KV_BENCH_PAIRS:-5}" "$work/ours.txt" "$work/fls.txt" -- "$scan" "$image" -- fls -r -f hfs "$image"
printf 'scan-image:     %s\n' "$(grep '^summary:' "$work/ours.txt")"
printf 'fls -r -f hfs:  %d entries\n' "$(wc -l <"$work/fls.txt")"
# The memory goal in MiB: 400 bytes for each file the scan lists.
files=$(sed -n 's/^summary: \([0-9]*\) files.*/\1/p' "$work/ours.txt")
peak_goal=$(echo "scale=1; ${files:-0} * 400 / 1048576" | bc -l)
goal=0.5
[ -z "$paired_busy" ] || goal=0.6
paired_report "$work" scan-image "fls -r -f hfs" "$goal" "$peak_goal"
