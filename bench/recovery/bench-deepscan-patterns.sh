#!/usr/bin/env bash
# Deep-scan cost of what a disk holds: images filled with zeros, with random bytes, and with each
# seed of the deep searchers' and the carver's fuzz corpora repeated end to end (the patterns that
# look most like folders, boot sectors, FAT starts and file headers), each deep-scanned by
# scan-image. The named patterns (bench/carver/make-pattern-seeds.py: a JPEG/EXIF header without
# an end marker, a compound-document header, a TIFF header with counts of 0x3FFFFFFF, an NTFS volume's
# first 32 KiB, a PDF's first objects without "%%EOF", an MP4 ftyp box, RIFF/WAVE, BMP and AVI headers
# claiming 1 MiB) run repeated end to end at every size, and the compound-document and TIFF headers also
# once in an image of zeros (a sparse file); the corpus seeds run at the first size, and the three
# costliest of them again at each larger size, so a cost that grows with the disk shows. The cost
# is CPU time (user + system, as the kernel counts it for the scan-image child: the machine's load
# makes wall time unfit for a ratio); wall time, throughput and peak memory are printed too. The
# targets: no pattern costs more than 8 times the CPU time of zeros at any size (the searchers bound
# their work per sector), and no scan's peak memory passes 512 MiB (the searchers bound what they
# keep, whatever the disk holds); exit 3 when one is missed. The tree builder's pause after
# announcing a tree is set to 0, so the times are the scan's own.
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

make_image() {  # NAME SOURCE(zero|random|once:FILE|FILE) MIB
  local out=$work/${1//\//_}.img
  case "$2" in
    zero) truncate -s "${3}M" "$out" ;;
    random) head -c "${3}M" /dev/urandom >"$out" ;;
    once:*)  # the seed once, 64 KiB in, the rest never written
      truncate -s "${3}M" "$out"
      dd if="${2#once:}" of="$out" bs=64K seek=1 conv=notrunc status=none ;;
    *) python3 -c "import sys; d=open(sys.argv[1],'rb').read(); n=int(sys.argv[2])<<20
d=d*max(1,(1<<20)//max(len(d),1)+1)
with open(sys.argv[3],'wb') as f:
    while n > 0:
        f.write(d[:min(n,len(d))]); n -= min(n,len(d))" "$2" "$3" "$out" ;;
  esac
  cat "$out" >/dev/null  # page-cached, as the other deep-scan benchmarks
  echo "$out"
}

run() {  # NAME SOURCE MIB: prints NAME SOURCE MIB CPU_SECONDS PEAK_KIB WALL_SECONDS
  local image wall user sys rss cpu
  image=$(make_image "$1" "$2" "$3")
  # A scan that runs past the time limit counts as that long (a miss): a cost that grows with the
  # square of the disk would otherwise hold the benchmark for hours at the larger sizes. The CPU
  # time is the child's own (wait4's resource use), threads included.
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" timeout "$limit" "$scan" --announce-delay 0 --deep "$image" \
    >/dev/null 2>&1 || true
  read -r wall user sys rss < <(tail -1 "$work/time")  # after "Command exited with ..." when it failed
  cpu=$(awk -v u="$user" -v s="$sys" -v w="$wall" -v l="$limit" 'BEGIN { c = u + s; if (w >= l) c = l; print c }')
  rm -f "$image"
  echo "$1 $2 $3 $cpu $rss $wall"
}

named=$work/named
mkdir -p "$named"
python3 "$src/bench/carver/make-pattern-seeds.py" "$named"
patterns=()
for seed in "$named"/*; do
  patterns+=("pattern/$(basename "$seed") $seed")
done
for seed in "$named"/compound-doc "$named"/tiff-counts; do
  [ -f "$seed" ] && patterns+=("once/$(basename "$seed") once:$seed")
done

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
  for entry in "${patterns[@]}"; do
    run ${entry% *} ${entry#* } "$mib" >>"$work/results"
  done
  if [ "$i" -eq 0 ]; then
    for seed in "${seeds[@]}"; do
      run "$(basename "$(dirname "$seed")")/$(basename "$seed")" "$seed" "$mib" >>"$work/results"
    done
    # The costliest seeds at the first size are the ones run at the larger sizes.
    mapfile -t worst < <(awk -v m="$mib" '$3 == m && $2 != "zero" && $2 != "random" && $1 !~ /^(pattern|once)\//' "$work/results" |
                           sort -k4 -g -r | head -3 | awk '{ print $1 " " $2 }')
  else
    for entry in "${worst[@]}"; do
      run ${entry% *} ${entry#* } "$mib" >>"$work/results"
    done
  fi
done

printf '%-60s %6s %8s %8s %9s %9s %8s\n' pattern MiB "CPU s" "wall s" "MB/s wall" "peak MiB" "x zeros"
status=0
for mib in "${sizes[@]}"; do
  zeros=$(awk -v m="$mib" '$1 == "zeros" && $3 == m { print $4 }' "$work/results")
  awk -v m="$mib" '$3 == m' "$work/results" | sort -k4 -g -r | while read -r name _ size cpu rss wall; do
    awk -v n="$name" -v c="$cpu" -v r="$rss" -v z="$zeros" -v m="$size" -v w="$wall" 'BEGIN {
      if (c <= 0) c = 0.01; if (z <= 0) z = 0.01; if (w <= 0) w = 0.01
      printf "%-60s %6d %8.2f %8.2f %9.0f %9.0f %8.1f\n", n, m, c, w, m * 1.048576 / w, r / 1024, c / z }'
  done
  if ! awk -v m="$mib" -v z="$zeros" -v t="$max_times" -v p="$max_peak_mib" '
      BEGIN { if (z <= 0) z = 0.01; bad = 0 }
      $3 == m && ($4 / z > t || $5 / 1024 > p) { bad = 1 }
      END { exit bad }' "$work/results"; then
    status=3
  fi
done
echo "targets: at most ${max_times} x the CPU time of zeros, at most ${max_peak_mib} MiB peak at every size"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
[ $status -eq 0 ] || echo "MISSED: a pattern costs more than the targets"
exit $status
