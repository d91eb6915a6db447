#!/usr/bin/env bash
# Deep-scan cost of what a disk holds: images filled with zeros, with random bytes, and with each
# seed of the deep searchers' and the carver's fuzz corpora repeated end to end (the patterns that
# look most like folders, boot sectors, FAT starts and file headers), each deep-scanned by
# scan-image. Every seed runs at the first size; the three costliest, with zeros and random bytes,
# run again at each larger size, so a cost that grows with the disk shows. Prints seconds,
# throughput, peak memory and the time against the zeros of the same size. The targets: no pattern
# costs more than 8 times zeros at any size (the searchers bound their work per sector), and no
# scan's peak memory passes 512 MiB (the searchers bound what they keep, whatever the disk holds);
# exit 3 when one is missed. The tree builder's pause after announcing a tree is set to 0, so the
# times are the scan's own.
#
#   bench/recovery/bench-deepscan-patterns.sh SCAN_IMAGE [SIZE_MIB...]   (default 64 256 1024)
#   KV_BENCH_SCAN_LIMIT=SECONDS  the longest one scan may take (default 300; past it, a miss)
set -euo pipefail

scan=${1:?usage: bench-deepscan-patterns.sh SCAN_IMAGE [SIZE_MIB...]}
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 256 1024)
max_times=8
max_peak_mib=512
limit=${KV_BENCH_SCAN_LIMIT:-300}  # seconds one scan may take
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_image() {  # NAME SOURCE(zero|random|FILE) MIB
  local out=$work/${1//\//_}.img
  case "$2" in
    zero) truncate -s "${3}M" "$out" ;;
    random) head -c "${3}M" /dev/urandom >"$out" ;;
    *) python3 -c "import sys; d=open(sys.argv[1],'rb').read(); n=int(sys.argv[2])<<20
d=d*max(1,(1<<20)//max(len(d),1)+1)
with open(sys.argv[3],'wb') as f:
    while n > 0:
        f.write(d[:min(n,len(d))]); n -= min(n,len(d))" "$2" "$3" "$out" ;;
  esac
  cat "$out" >/dev/null  # page-cached, as the other deep-scan benchmarks
  echo "$out"
}

run() {  # NAME SOURCE MIB
  local image seconds rss
  image=$(make_image "$1" "$2" "$3")
  # A scan that runs past the time limit counts as that long (a miss): a cost that grows with the
  # square of the disk would otherwise hold the benchmark for hours at the larger sizes.
  /usr/bin/time -f "%e %M" -o "$work/time" timeout "$limit" "$scan" --announce-delay 0 --deep "$image" \
    >/dev/null 2>&1 || true
  read -r seconds rss < <(tail -1 "$work/time")  # after "Command exited with ..." when it failed
  rm -f "$image"
  echo "$1 $2 $3 $seconds $rss"
}

seeds=()
for seed in "$src"/fuzz/exfat/corpus/deep_searchers/* "$src"/fuzz/ntfs/corpus/ntfs_deep_search/* \
            "$src"/fuzz/raw/corpus/raw_registry/*; do
  [ -f "$seed" ] && seeds+=("$seed")
done

: >"$work/results"
for i in "${!sizes[@]}"; do
  mib=${sizes[$i]}
  run zeros zero "$mib" >>"$work/results"
  run random random "$mib" >>"$work/results"
  if [ "$i" -eq 0 ]; then
    for seed in "${seeds[@]}"; do
      run "$(basename "$(dirname "$seed")")/$(basename "$seed")" "$seed" "$mib" >>"$work/results"
    done
    # The costliest seeds at the first size are the ones run at the larger sizes.
    mapfile -t worst < <(awk -v m="$mib" '$3 == m && $2 != "zero" && $2 != "random"' "$work/results" |
                           sort -k4 -g -r | head -3 | awk '{ print $1 " " $2 }')
  else
    for entry in "${worst[@]}"; do
      run ${entry% *} ${entry#* } "$mib" >>"$work/results"
    done
  fi
done

printf '%-60s %6s %8s %9s %9s %8s\n' pattern MiB seconds MB/s "peak MiB" "x zeros"
status=0
for mib in "${sizes[@]}"; do
  zeros=$(awk -v m="$mib" '$1 == "zeros" && $3 == m { print $4 }' "$work/results")
  awk -v m="$mib" '$3 == m' "$work/results" | sort -k4 -g -r | while read -r name _ size seconds rss; do
    awk -v n="$name" -v s="$seconds" -v r="$rss" -v z="$zeros" -v m="$size" 'BEGIN {
      if (s <= 0) s = 0.01; if (z <= 0) z = 0.01
      printf "%-60s %6d %8.2f %9.0f %9.0f %8.1f\n", n, m, s, m * 1.048576 / s, r / 1024, s / z }'
  done
  if ! awk -v m="$mib" -v z="$zeros" -v t="$max_times" -v p="$max_peak_mib" '
      BEGIN { if (z <= 0) z = 0.01; bad = 0 }
      $3 == m && ($4 / z > t || $5 / 1024 > p) { bad = 1 }
      END { exit bad }' "$work/results"; then
    status=3
  fi
done
echo "targets: at most ${max_times} x zeros, at most ${max_peak_mib} MiB peak at every size"
[ $status -eq 0 ] || echo "MISSED: a pattern costs more than the targets"
exit $status
