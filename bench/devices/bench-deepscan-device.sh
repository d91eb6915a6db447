#!/usr/bin/env bash
# Deep scan of a block device against the same image read as a file (as root):
#   bench/devices/bench-deepscan-device.sh SCAN_IMAGE [--busy] [SIZE_MIB]
# Makes an image (default 2048 MiB) of random and zero stretches, reads it once into the page cache,
# attaches it as a read-only loop device and times `scan-image --deep` of the device against the
# same scan of the image file, in pairs whose order flips (KV_BENCH_PAIRS, default 5). The device's
# own page cache goes when its last opener closes it, so each device scan reads the device, whose
# bytes come from the image file's cached pages. Prints medians, ranges, the load, which read path
# each took and the goal: the device at most 1.2 times the file's time. With --busy one busy loop per
# processor runs beside both sides. The loop device is detached at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/paired-runs.sh
. "$here/../lib/paired-runs.sh"
scan=$(realpath "${1:?usage: bench-deepscan-device.sh SCAN_IMAGE [--busy] [SIZE_MIB]}")
shift
paired_busy_option "$@"
mib=${paired_args[0]:-2048}
[[ "$mib" =~ ^[0-9]+$ ]] && ((mib >= 64)) || { echo "SIZE_MIB: a number of at least 64" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "bench-deepscan-device: needs root (a loop device)" >&2; exit 2; }
for tool in losetup python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench-deepscan-device: needs $tool" >&2; exit 2; }
done
pairs=${KV_BENCH_PAIRS:-5}

work=$(mktemp -d)
loop=
cleanup() {
  if [ -n "$loop" ]; then losetup --detach "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Alternate 8 MiB stretches of random bytes and zeros, as a disk that was partly written.
python3 - "$work/image.bin" "$mib" <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2]) << 20
stretch = 8 << 20
with open(path, 'wb') as out:
    out.truncate(size)
    for pos in range(0, size - stretch + 1, 2 * stretch):
        out.seek(pos)
        out.write(os.urandom(stretch))
PY
cat "$work/image.bin" >/dev/null
loop=$(losetup --read-only --find --show "$work/image.bin")
echo "image: $mib MiB, page-cached; device $loop ($(cat /sys/block/"${loop#/dev/}"/queue/read_ahead_kb) KiB read-ahead)"

paired_runs $paired_busy "$work" "$pairs" "$work/dev.log" "$work/file.log" -- \
  "$scan" --deep "$loop" -- "$scan" --deep "$work/image.bin"
# One more run of each with the engine's log kept tells which read path it took.
"$scan" --log "$work/devlog" --deep "$loop" >/dev/null 2>&1 || true
"$scan" --log "$work/filelog" --deep "$work/image.bin" >/dev/null 2>&1 || true
echo "block device, $(grep -ho 'read path: .*' "$work/devlog"/*.log 2>/dev/null | tail -1)"
echo "image file, $(grep -ho 'read path: .*' "$work/filelog"/*.log 2>/dev/null | tail -1)"
paired_report "$work" "device" "file" 1.2 0
