#!/usr/bin/env bash
# A deep scan of a failing disk against a deep scan of the same disk healthy:
#   bench/recovery/bench-failing-disk.sh SCAN_IMAGE [SIZE_MIB] [TIMEOUT_MS]
# Makes a raw image of real files (tests/support/make-files-image.sh, default 1024 MiB), page-cached,
# and deep-scans it with scan-image twice: healthy, then with 1 000 failing and 20 stalling sectors
# spread over it at random (fixed seed); both read through the engine's read hook, which injects the
# faults. A stalling
# sector answers only after 3 x TIMEOUT_MS, so the engine gives each such read up; the device read
# timeout is set to TIMEOUT_MS (default 1000 ms, scan-image --read-timeout) instead of the 30 s of
# real disks, so that the run takes seconds. Prints both runs and checks the figures:
#   time of the failing scan <= 2 x the healthy scan + 20 x TIMEOUT_MS (each stall's timeout once),
#   files found >= 99 % of the healthy scan's,
#   unreadable sectors reported = the 1 020 injected exactly (a stall past the timeout is unreadable).
# Exits 3 when a figure is missed.
set -euo pipefail
scan=$(realpath "${1:?usage: bench-failing-disk.sh SCAN_IMAGE [SIZE_MIB] [TIMEOUT_MS]}")
mib=${2:-1024}
timeout_ms=${3:-1000}
src=$(cd "$(dirname "$0")/../.." && pwd)
for tool in python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image=$work/disk.img

echo "making a ${mib} MiB image of real files..."
"$src/tests/support/make-files-image.sh" "$mib" "$image" 7
cat "$image" >/dev/null
sectors=$(( $(stat -c %s "$image") / 512 ))
read -r failing stalling < <(python3 - "$sectors" "$timeout_ms" <<'PY'
import random, sys
sectors, timeout = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(41)
picked = rng.sample(range(sectors), 1020)
fail, stall = sorted(picked[:1000]), sorted(picked[1000:])
print(','.join(str(s) for s in fail), ','.join('%d-%d:%d' % (s, s, 3 * timeout) for s in stall))
PY
)

run() {  # NAME ARGS...
  local name=$1
  shift
  # A deep scan syncs before it reads: what other processes left to write would land in its time.
  sync
  /usr/bin/time -f '%e %M' -o "$work/$name.time" "$scan" --deep "$@" "$image" >"$work/$name.out" 2>"$work/$name.err" || true
  local seconds files unreadable
  seconds=$(tail -1 "$work/$name.time" | cut -d' ' -f1)
  files=$(grep -c '^[DL] .*[^/]$' "$work/$name.out" || true)
  unreadable=$(grep -o 'unreadable: [0-9]* of' "$work/$name.err" | grep -o '[0-9]*' || echo 0)
  printf '%-10s %8.2f s %8d files %8s unreadable sectors   %s\n' "$name" "$seconds" "$files" "$unreadable" \
    "$(grep -o 'stalled reads: [0-9]*' "$work/$name.err" || true)"
  echo "$seconds $files $unreadable" >"$work/$name.result"
}

# The healthy run reads through the same read hook as the failing one (a failing sector past the
# image's end, never read), so that both read alike and only the faults differ.
run healthy --fail-sectors "$sectors"
run failing --read-timeout "$timeout_ms" --fail-sectors "$failing" --stall-sectors "$stalling"
read -r t0 f0 _ <"$work/healthy.result"
read -r t1 f1 u1 <"$work/failing.result"
python3 - "$t0" "$f0" "$t1" "$f1" "$u1" "$timeout_ms" <<'PY'
import sys
t0, f0, t1, f1, u1, timeout = float(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
limit = 2 * t0 + 20 * timeout / 1000
checks = [
    ('time %.2f s <= 2 x %.2f s + 20 x %.1f s = %.2f s' % (t1, t0, timeout / 1000, limit), t1 <= limit),
    ('files %d >= 99 %% of %d' % (f1, f0), f1 * 100 >= 99 * f0),
    ('unreadable %d = 1020 injected' % u1, u1 == 1020),
]
ok = True
for text, good in checks:
    print('%-4s %s' % ('ok' if good else 'MISS', text))
    ok = ok and good
sys.exit(0 if ok else 3)
PY
