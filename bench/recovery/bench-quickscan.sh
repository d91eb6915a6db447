#!/usr/bin/env bash
# Quick-scan benchmark: a 2 GiB FAT32 image (sparse) with 100 000 files in 1 000 folders, 10 % of
# them deleted, scanned by scan-image and listed by sleuthkit's `fls -r -d` in the same run.
# Prints, over several pairs of runs in alternating order (KV_BENCH_PAIRS, default 5), the median
# and range of the time ratio, as shipped (no pause after a tree is announced) and with the fixed
# 1 s pause scans once took there (--announce-delay 1000), for comparison; the target is a median
# ratio as shipped of at most 0.3 (with --busy as well: one busy loop per processor beside both tools
# for all the timed pairs). Then the device reads of both tools (strace); the target is no more than
# fls's.
#
#   bench/recovery/bench-quickscan.sh SCAN_IMAGE [--busy] [IMAGE]
#
# SCAN_IMAGE is the built tests/tools/scan-image. IMAGE, when given and present, is reused; when
# given and absent, it is made there and kept (making it takes a few minutes); otherwise it is made
# in a private temporary folder and removed.
set -euo pipefail

. "$(dirname "$0")/../lib/paired-runs.sh"
paired_busy_option "$@"
set -- "${paired_args[@]}"
scan=${1:?usage: bench-quickscan.sh SCAN_IMAGE [--busy] [IMAGE]}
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

pairs=${KV_BENCH_PAIRS:-5}
now() { date +%s.%N; }
# Seconds of one run of a command, its output in $work/out.txt.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >"$work/out.txt" 2>/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
# Median and range of the numbers on standard input.
stats() { sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2;
  printf "median %.2f, range %.2f-%.2f", m, v[1], v[NR]}'; }

: >"$work/real.txt"; : >"$work/paused.txt"; : >"$work/fls.txt"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
[ -z "$paired_busy" ] || paired_busy_start
for pair in $(seq 1 "$pairs"); do
  # The order alternates, so that neither tool always runs first after the other.
  if [ $((pair % 2)) -eq 1 ]; then
    f=$(timed fls -r -d "$image"); r=$(timed "$scan" "$image"); z=$(timed "$scan" --announce-delay 1000 "$image")
  else
    z=$(timed "$scan" --announce-delay 1000 "$image"); r=$(timed "$scan" "$image"); f=$(timed fls -r -d "$image")
  fi
  echo "$f" >>"$work/fls.txt"
  echo "$r / $f" | bc -l >>"$work/real.txt"
  echo "$z / $f" | bc -l >>"$work/paused.txt"
done
paired_busy_stop
busy=
[ -z "$paired_busy" ] || busy=", $(nproc) busy loops beside both"
echo "load $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after$busy"
"$scan" "$image" >"$work/ours.txt" 2>/dev/null
fls -r -d "$image" >"$work/deleted.txt"
printf 'scan-image: %s; fls -r -d: %d deleted entries; %d pairs, fls %s s\n' \
  "$(grep '^summary:' "$work/ours.txt")" "$(wc -l <"$work/deleted.txt")" "$pairs" "$(stats <"$work/fls.txt")"
printf 'ratio scan-image / fls, as shipped (no pause):      %s\n' "$(stats <"$work/real.txt")"
printf 'ratio scan-image / fls, with the former 1 s pause:  %s\n' "$(stats <"$work/paused.txt")"
met=$(stats <"$work/real.txt" | awk '{print ($2 <= 0.3) ? "met" : "NOT met"}')
echo "target: median ratio as shipped at most 0.3: $met"

# Device reads of each tool on the image (strace, page-cached): every read call on the
# image's descriptor; ours tries the page cache first (preadv2 RWF_NOWAIT) and reads the
# device only when that comes back short, so a pread64 after it is the same read.
if command -v strace >/dev/null; then
  reads() { # TRACE IMAGE
    local fds
    fds=$(grep -F "\"$2\"" "$1" | grep 'openat(' | sed -n 's/.*= \([0-9][0-9]*\)$/\1/p' | tr '\n' ' ')
    sed -n 's/^[0-9]*  *\(read\|pread64\|preadv2\)(\([0-9]*\),.*/\1 \2/p' "$1" |
      awk -v fds="$fds" 'BEGIN { split(fds, f, " "); for (i in f) want[f[i]] = 1 }
        ($2 in want) && !($1 == "pread64" && last == "preadv2") { n++ } { last = $1 } END { print n + 0 }'
  }
  strace -f -qq -e trace=openat,read,pread64,preadv2 -o "$work/ours.trace" "$scan" "$image" >/dev/null 2>"$work/ours.strace-err" || true
  strace -f -qq -e trace=openat,read,pread64,preadv2 -o "$work/fls.trace" fls -r -d "$image" >/dev/null 2>"$work/fls.strace-err" || true
  # A trace without the image's open is no count (strace could not follow the program). strace pads
  # the process ID that starts each line to a width of its own, so the syscall may follow several
  # spaces.
  if grep -qF "\"$image\"" "$work/ours.trace" 2>/dev/null && grep -qF "\"$image\"" "$work/fls.trace" 2>/dev/null; then
    o=$(reads "$work/ours.trace" "$image"); t=$(reads "$work/fls.trace" "$image")
    echo "device reads: scan-image $o, fls $t; target at most fls's: $([ "$o" -le "$t" ] && echo met || echo 'NOT met')"
  else
    echo "device reads: not counted, strace left no trace of the image: $(cat "$work/ours.strace-err" "$work/fls.strace-err" 2>/dev/null | head -2 | tr '\n' ' ')"
  fi
else
  echo "device reads: strace not installed"
fi
