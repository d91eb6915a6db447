#!/usr/bin/env bash
# Deep-scan cost of what a disk holds: images of SIZE_MIB (default 64) filled with zeros, with random
# bytes, and with each seed of the deep searchers' fuzz corpora repeated end to end (the patterns
# that look most like folders, boot sectors and FAT starts), each deep-scanned by scan-image. Prints
# seconds, throughput, peak memory and the time against the zeros; the target is that no pattern
# costs more than a few times zeros (the searchers bound their work per sector). The tree
# builder's pause after announcing a tree is set to 0, so the times are the scan's own.
#
#   bench/recovery/bench-deepscan-patterns.sh SCAN_IMAGE [SIZE_MIB]
set -euo pipefail

scan=${1:?usage: bench-deepscan-patterns.sh SCAN_IMAGE [SIZE_MIB]}
mib=${2:-64}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_image() {  # NAME SOURCE(zero|random|FILE)
  local out=$work/${1//\//_}.img
  case "$2" in
    zero) truncate -s "${mib}M" "$out" ;;
    random) head -c "${mib}M" /dev/urandom >"$out" ;;
    *) python3 -c "import sys; d=open(sys.argv[1],'rb').read(); n=int(sys.argv[2])<<20
open(sys.argv[3],'wb').write((d*(n//max(len(d),1)+1))[:n])" "$2" "$mib" "$out" ;;
  esac
  cat "$out" >/dev/null  # page-cached, as the other deep-scan benchmarks
  echo "$out"
}

run() {  # NAME SOURCE
  local image seconds rss
  image=$(make_image "$1" "$2")
  /usr/bin/time -f "%e %M" -o "$work/time" "$scan" --announce-delay 0 --deep "$image" >/dev/null 2>&1 || true
  read -r seconds rss <"$work/time"
  rm -f "$image"
  echo "$1 $seconds $rss"
}

{
  run zeros zero
  run random random
  for seed in "$src"/fuzz/exfat/corpus/deep_searchers/* "$src"/fuzz/ntfs/corpus/ntfs_deep_search/*; do
    [ -f "$seed" ] || continue
    run "$(basename "$(dirname "$seed")")/$(basename "$seed")" "$seed"
  done
} >"$work/results"

zeros=$(awk '$1 == "zeros" { print $2 }' "$work/results")
printf '%-60s %8s %9s %9s %8s\n' pattern seconds MB/s "peak MiB" "x zeros"
sort -k2 -n -r "$work/results" | while read -r name seconds rss; do
  awk -v n="$name" -v s="$seconds" -v r="$rss" -v z="$zeros" -v m="$mib" 'BEGIN {
    if (s <= 0) s = 0.01; if (z <= 0) z = 0.01
    printf "%-60s %8.2f %9.0f %9.0f %8.1f\n", n, s, m * 1.048576 / s, r / 1024, s / z }'
done
