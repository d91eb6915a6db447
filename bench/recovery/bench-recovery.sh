#!/usr/bin/env bash
# Recovery benchmark: a FAT32 image holding one 1 GiB file and 2 000 small files in 20 folders,
# recovered whole by scan-image (quick scan, then the engine's data recovery), by sleuthkit's
# `tsk_recover -a`, and copied with `cp -r` from the source folder the image was filled from.
# Every recovered file is checked by sha256 against the source. Prints, over several runs in
# alternating order (KV_BENCH_PAIRS, default 3), the median and range of each tool's throughput
# and of our throughput over tsk_recover's; the target is a median of at least 1.0.
#
#   bench/recovery/bench-recovery.sh SCAN_IMAGE [IMAGE]
#
# IMAGE, when given and present, is reused (its source folder IMAGE.src beside it too); when
# given and absent, both are made there and kept; otherwise they are made in a private temporary
# folder and removed. KV_BENCH_BIG_MB sets the large file's size (default 1024).
set -euo pipefail

scan=${1:?usage: bench-recovery.sh SCAN_IMAGE [IMAGE]}
image=${2:-}
for tool in mkfs.vfat mmd mcopy tsk_recover sha256sum bc; do
  command -v "$tool" >/dev/null || { echo "bench-recovery: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kv-bench-recovery-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -z "$image" ]; then image=$work/bench.img; fi
src=$image.src
big_mb=${KV_BENCH_BIG_MB:-1024}

if [ ! -f "$image" ]; then
  echo "making $image ..." >&2
  rm -rf "$src"
  mkdir -p "$src"
  head -c $((big_mb << 20)) /dev/urandom >"$src/Big.bin"
  for d in $(seq -w 0 19); do
    mkdir "$src/Folder_$d"
    for i in $(seq -w 0 99); do
      head -c $((1000 + (10#$d * 100 + 10#$i) * 37 % 60000)) /dev/urandom >"$src/Folder_$d/File_$i.dat"
    done
  done
  truncate -s $(((big_mb + 512) << 20)) "$image"
  mkfs.vfat -F 32 -n BENCH "$image" >/dev/null
  mcopy -i "$image" "$src/Big.bin" ::/
  for d in $(seq -w 0 19); do
    mmd -i "$image" "::/Folder_$d"
    mcopy -i "$image" "$src/Folder_$d"/* "::/Folder_$d/"
  done
fi
[ -d "$src" ] || { echo "bench-recovery: no source folder $src beside the image" >&2; exit 1; }

bytes=$(find "$src" -type f -printf '%s\n' | awk '{n += $1} END {print n}')
files=$(find "$src" -type f | wc -l)
# "sha256 size" of every file under a folder, sorted: the trees' layouts differ, their contents not.
digest() { (cd "$1" && find . -type f -print0 | xargs -0 sha256sum | awk '{print $1}' | sort); }
want=$(digest "$src")

now() { date +%s.%N; }
run() { # NAME OUT: recovers into OUT, prints seconds
  local t0 t1
  rm -rf "$2"
  t0=$(now)
  case "$1" in
    ours) "$scan" --announce-delay 0 "$image" --recover "$2" >/dev/null 2>&1 || true ;;
    tsk) mkdir -p "$2"; tsk_recover -a "$image" "$2" >/dev/null 2>&1 ;;
    cp) cp -r "$src" "$2" ;;
  esac
  sync -f "$2" 2>/dev/null || sync
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
check() { # NAME OUT
  local got
  got=$(digest "$2")
  if [ "$got" != "$want" ]; then
    echo "bench-recovery: $1 recovered other bytes ($(echo "$got" | wc -l) files, $files expected)" >&2
    return 1
  fi
}
stats() { sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2;
  printf "median %.2f, range %.2f-%.2f", m, v[1], v[NR]}'; }

cat "$image" >/dev/null  # page-cached for every tool alike
pairs=${KV_BENCH_PAIRS:-3}
: >"$work/ours.txt"; : >"$work/tsk.txt"; : >"$work/cp.txt"; : >"$work/ratio.txt"
ok=1
for pair in $(seq 1 "$pairs"); do
  order="ours tsk cp"
  [ $((pair % 2)) -eq 0 ] && order="cp tsk ours"
  declare -A secs=()
  for tool in $order; do
    secs[$tool]=$(run "$tool" "$work/out-$tool")
    check "$tool" "$work/out-$tool" || ok=0
    rm -rf "$work/out-$tool"
    echo "$bytes / ${secs[$tool]} / 1000000" | bc -l >>"$work/$tool.txt"
  done
  echo "${secs[tsk]} / ${secs[ours]}" | bc -l >>"$work/ratio.txt"
done
printf '%d files, %d MB; %d runs each, MB/s\n' "$files" $((bytes / 1000000)) "$pairs"
printf 'scan-image --recover: %s\n' "$(stats <"$work/ours.txt")"
printf 'tsk_recover -a:       %s\n' "$(stats <"$work/tsk.txt")"
printf 'cp -r (source):       %s\n' "$(stats <"$work/cp.txt")"
ratio=$(stats <"$work/ratio.txt")
printf 'throughput scan-image / tsk_recover: %s (target at least 1.0: %s)\n' "$ratio" \
  "$(echo "$ratio" | awk '{print ($2 >= 1.0) ? "met" : "NOT met"}')"
[ "$ok" -eq 1 ] || { echo "bench-recovery: some recovered files differ from the source" >&2; exit 2; }
