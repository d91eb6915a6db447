#!/usr/bin/env bash
# A healthy FAT32 stick's quick scan + recovery and deep scan + recovery in the application (under
# Xvfb, driven through its road socket), with another stick on the machine whose reads all hang (a
# FUSE-served loop device, attached before the application starts, so that the disk list reads it),
# paired against the same runs without it, the order flipping each pair. Goals: the same time (the
# ratio of the medians at most 1.2; both ratios are printed), no pause and no word about the other
# stick, every live file recovered byte-exact, the healthy stick listed within 3 s of the window.
#   bench-hung-elsewhere.sh APP [PAIRS] [SIZE_MIB]   (root, Xvfb, FUSE; default 3 pairs, 256 MiB)
set -euo pipefail
app=$(realpath "${1:?usage: bench-hung-elsewhere.sh APP [PAIRS] [SIZE_MIB]}")
pairs=${2:-3}
size=${3:-256}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/paired-runs.sh"
[ "$(id -u)" -eq 0 ] || { echo "bench-hung-elsewhere: needs root (loop devices, FUSE)" >&2; exit 2; }
for tool in Xvfb mkfs.vfat mcopy mdel mmd losetup unshare sha256sum; do
  command -v "$tool" >/dev/null || { echo "bench-hung-elsewhere: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d /tmp/kv-bench-hung-XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
tag=HB$(printf '%05d' $(($$ % 100000)))

# The stick: 40 files of 40 KB to 4 MB in two folders and the root, 10 more deleted.
stick=$work/stick.img
mkfs.vfat -C -F 32 -n "$tag" "$stick" $((size * 1024)) >/dev/null
mmd -i "$stick" ::/photos ::/docs
for i in $(seq 1 50); do
  head -c $(((i * 7919) % 4000 * 1000 + 40000)) /dev/urandom >"$work/f$i.bin"
  case $((i % 3)) in 0) where=::/photos/ ;; 1) where=::/docs/ ;; *) where=::/ ;; esac
  mcopy -i "$stick" "$work/f$i.bin" "${where}f$i.bin"
  if ((i > 40)); then mdel -i "$stick" "${where}f$i.bin"; else (cd "$work" && sha256sum "f$i.bin") >>"$work/live.sha256"; fi
  rm "$work/f$i.bin"
done
echo "stick: ${size} MiB FAT32, 40 live files and 10 deleted ($(du -k --apparent-size "$stick" | cut -f1) KiB)"

run_one() {  # run_one OUT [--hung]
  local out=$1
  shift
  if ! python3 "$here/hung_elsewhere.py" "$app" "$stick" "$tag" "$work/live.sha256" "$@" >"$out" 2>"$out.err"; then
    echo "bench-hung-elsewhere: a run failed ($*):" >&2
    cat "$out" "$out.err" >&2
    exit 1
  fi
  grep . "$out" | sed "s/^/  ${1:---alone}: /" >&2
}

for phase in list quick deep; do
  mkdir -p "$work/$phase"
  : >"$work/$phase/ours.times"
  : >"$work/$phase/theirs.times"
  cut -d' ' -f1-3 /proc/loadavg >"$work/$phase/load.before"
done
for ((p = 0; p < pairs; p++)); do
  if ((p % 2 == 0)); then
    run_one "$work/hung.out" --hung
    run_one "$work/alone.out"
  else
    run_one "$work/alone.out"
    run_one "$work/hung.out" --hung
  fi
  for side in hung alone; do
    file=ours.times
    [ $side = alone ] && file=theirs.times
    awk '$1 == "list" { print $2, 0 }' "$work/$side.out" >>"$work/list/$file"
    awk '$1 == "quick" || $1 == "quick-recovery" { t += $2 } END { print t, 0 }' "$work/$side.out" >>"$work/quick/$file"
    awk '$1 == "deep" || $1 == "deep-recovery" { t += $2 } END { print t, 0 }' "$work/$side.out" >>"$work/deep/$file"
  done
done
status=0
echo "== the stick in the disk list, seconds from the window (goal: within 3 s with the hung stick)"
python3 - "$work/list" <<'PY' || status=3
import statistics, sys
times = {side: [float(l.split()[0]) for l in open("%s/%s.times" % (sys.argv[1], side)) if l.strip()]
         for side in ("ours", "theirs")}
print("with a hung stick: median %.3f s (%.3f-%.3f); without: median %.3f s" % (
    statistics.median(times["ours"]), min(times["ours"]), max(times["ours"]), statistics.median(times["theirs"])))
late = max(times["ours"]) > 3
print("within 3 s: %s" % ("NOT met" if late else "met"))
sys.exit(3 if late else 0)
PY
echo "== quick scan + recovery of every file"
paired_report "$work/quick" "with a hung stick" "without" 1.2 0 || status=3
echo "== deep scan + recovery of every file"
paired_report "$work/deep" "with a hung stick" "without" 1.2 0 || status=3
echo "no pause, no word about the hung stick, every live file byte-exact in every run"
exit $status
