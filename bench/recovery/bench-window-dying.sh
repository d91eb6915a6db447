#!/usr/bin/env bash
# A disk that dies part-way, in the application's window (kestrova-app under Xvfb, driven through its
# road socket as the road does): the 1 000 real files of bench-failing-device.sh's dying mode (half of
# them deleted) on a FAT32 stick, served by FUSE through a loop device (tests/road/failing_disk.py)
# whose every sector past 40 % fails at once ("fail"), or hangs HANG_S seconds from the first read left
# waiting and then answers ("late"; with the deep scan, the disk starts hanging as the deep scan starts,
# after a quick scan of it whole, so that the deep scan itself meets the point). Each run starts the
# application afresh: a quick scan, or a quick and a deep scan, then a recovery of every file listed;
# whenever the page or the recovery's progress window says the disk stopped answering, the run waits
# until the disk answers again and presses Go on. The files recovered are compared with the healthy
# image's (recovered by scan-image) and with the files as written; where each lies comes from fiwalk
# (bench/recovery/dying_device.py counts them). Prints per run: wall time, seconds until the pause is
# said (and from the last answered request), Go on presses, seconds until the page says the disk
# failed, files wholly before the point exact or marked, files past it exact, marked or not listed,
# files passed as whole with wrong bytes. Goals, quick and deep alike: hanging then answering, the
# pause said within 60 s of the last answered request, every file wholly before the point exact, never
# fewer of them exact than the same disk failing at once; failing at once, no pause and every file
# before the point exact; nothing wrong passed as whole. Exits 3 when a goal is missed.
#   bench-window-dying.sh APP SCAN_IMAGE [SIZE_MIB] [HANG_S]   (root, Xvfb, FUSE, fiwalk; default 1024 MiB, 200 s)
# KV_BENCH_CASES picks the cases (default "fail late"); KV_BENCH_KEEP=1 keeps the work folder (the
# runs' json, recovered files, pictures of the window and the application's logs).
set -euo pipefail
app=$(realpath "${1:?usage: bench-window-dying.sh APP SCAN_IMAGE [SIZE_MIB] [HANG_S]}")
scan=$(realpath "${2:?usage: bench-window-dying.sh APP SCAN_IMAGE [SIZE_MIB] [HANG_S]}")
mib=${3:-1024}
hang_s=${4:-200}
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "bench-window-dying: needs root (loop devices, FUSE)" >&2; exit 2; }
for tool in Xvfb xauth python3 fiwalk mkfs.vfat mcopy mdel losetup unshare; do
  command -v "$tool" >/dev/null || { echo "bench-window-dying: $tool is missing" >&2; exit 2; }
done
[ -e /dev/fuse ] || { echo "bench-window-dying: needs /dev/fuse" >&2; exit 2; }
work=$(mktemp -d /tmp/kv-bench-window-XXXXXX)
cleanup() {
  if [ -n "${KV_BENCH_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
tag=WD$(printf '%05d' $(($$ % 100000)))

"$here/failing-image.sh" "$work" "$mib" dying "$tag"
echo "the healthy image, quick and deep, recovered by scan-image (the oracle); where its files lie (fiwalk)..."
"$scan" "$work/disk.img" --recover "$work/ok-quick" >/dev/null 2>&1 || true
"$scan" --deep "$work/disk.img" --recover "$work/ok-deep" >/dev/null 2>&1 || true
fiwalk -X "$work/files.xml" "$work/disk.img" >/dev/null 2>&1
names=()
for case in ${KV_BENCH_CASES:-fail late}; do names+=("$case-quick" "$case-deep"); done
echo "runs: ${names[*]} (stick $tag, ${mib} MiB, hanging ${hang_s} s)"
python3 "$here/window_dying.py" run "$app" "$work" "$tag" "$hang_s" "${names[@]}"
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
status=0
python3 "$here/window_dying.py" report "$work" "${names[@]}" || status=$?
exit $status
