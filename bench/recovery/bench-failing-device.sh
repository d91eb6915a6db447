#!/usr/bin/env bash
# A failing block device as a dying disk shows it, read by us and by GNU ddrescue:
#   bench/recovery/bench-failing-device.sh SCAN_IMAGE [SIZE_MIB] [SLOW_MS] [SHORT_MS]    (as root)
# Makes a FAT32 image (default 256 MiB) of real files (those of /usr/share, a third of them deleted),
# serves it over FUSE (tests/road/failing_disk.py) with 120 single bad sectors, 3 runs of 64 bad
# sectors and 6 areas of 8 sectors that answer after SLOW_MS (default 1000 ms), all seeded, and reads
# it through a read-only loop device past the loop's own cache (losetup --direct-io), so that every
# request the programs make reaches the server, which logs it. Runs, each in a process of its own
# (the device's page cache dropped before each): a quick scan + recovery of every file, a deep scan
# + recovery of every file, and `ddrescue -d -n` when installed (package gddrescue); with SHORT_MS,
# the quick and the deep scan + recovery again with a read timeout of SHORT_MS (quick-short,
# deep-short: below SLOW_MS, the slow areas' sectors do not answer in time). Prints for each: wall
# time, peak memory (maximum resident set), device requests per bad sector (mean, max) and per slow
# area, single-sector requests per bad area asked (a single bad sector or a run; the reading of a
# failed request a sector at a time, and of the stretch skipped past a bad sector), readable sectors
# called bad (a slow sector given up at a short timeout is not counted), and
# of the files a healthy run recovers exactly: exact, marked (named "not recovered whole"), passed
# whole wrongly. Goals: <= 2 requests per bad sector (mean) and <= 3 (max), <= 2 per slow area
# (each run), <= 150 single-sector requests per bad area asked (quick and deep), 0 readable sectors called bad, 0 files passed whole wrongly; and a deep scan with a read
# timeout of 1.5 x SLOW_MS while every core is busy counts exactly the bad sectors unreadable; the
# short runs call no readable sector bad, pass no file whole wrongly and peak within 1.5 x the memory
# of the same run at the default timeout. Exits 3 when a goal is missed.
# Requests per bad sector count the bad sectors a run asked for at all (a quick scan + recovery reads
# only what files hold). Machine load changes the times: say it beside them. KV_BENCH_KEEP=1 keeps
# the work folder (the request logs).
#
# A disk that dies part-way:
#   bench/recovery/bench-failing-device.sh SCAN_IMAGE dying [SIZE_MIB] [HANG_S]    (as root)
# The same image and device (half of the files deleted), served whole, then with every sector past 40 %
# of the disk failing at once, then (on a fresh server and device for each run) the same sectors never
# answering, then hanging HANG_S seconds (default 200, from the first read left waiting) and answering
# after that, then hanging as long and failing after that. Runs a quick scan + recovery and a deep scan +
# recovery in each case, and `ddrescue -d -n` on the failing and the never-answering device, and prints
# for each: wall time, CPU time, device requests (all, failed, never answered), seconds until standard
# error says the disk failed or stopped answering (from the start, and from the last answered request
# when it stopped answering), the most threads waiting on the device at once, files wholly before the
# point exact, files past it marked (or not listed at all), files passed whole wrongly. "Wholly before"
# counts the directory entry that names a file as well as its data. Goals: a scan + recovery of the
# failing device within the same of the whole one + 3 x ddrescue -n's time, its failed requests <= 2 x
# ddrescue -n's, the disk said to have failed within 60 s of the start; of the never-answering one, said
# within 60 s of the last answered request, and the run then ends with what it has (each run gets 300 s,
# ddrescue 120 s); every file wholly before the point exact (failing; hanging, then answering or failing,
# and never fewer than the failing device's run of the same scan) or exact or marked (never answering:
# a disk that stopped answering answers no later read, wherever it lies), every file past it marked or
# not listed (or exact, once the disk answers again), none passed whole wrongly. Exits 3 when a goal is
# missed. KV_BENCH_CASES picks the cases (default "whole fail hang late gaveup"; the last two take
# HANG_S and more each run). It runs in a mount namespace of its own (unshare -m), so that a mount that
# hangs blocks nothing else on the machine; at the end each server is killed, its mount let go and its
# loop device detached. Needs fiwalk (where the files lie) and ddrescue.
set -euo pipefail
mode=isolated
if [ "${2:-}" = dying ]; then
  mode=dying
  if [ -z "${KV_PRIVATE_MOUNTS:-}" ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root (loop device, FUSE)" >&2; exit 2; }
    KV_PRIVATE_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"
  fi
  set -- "$1" "${@:3}"
fi
scan=$(realpath "${1:?usage: bench-failing-device.sh SCAN_IMAGE [dying] [SIZE_MIB] [SLOW_MS]}")
mib=${2:-256}
slow_ms=${3:-1000}
hang_s=${3:-200}  # dying
short_ms=${4:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root (loop device, FUSE)" >&2; exit 2; }
for tool in python3 mkfs.vfat mcopy mdel losetup blockdev /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
if [ "$mode" = dying ]; then
  for tool in fiwalk ddrescue; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
  done
fi
[ -e /dev/fuse ] || { echo "needs /dev/fuse" >&2; exit 2; }
work=$(mktemp -d)
point=$work/served
loop=
server=
cleanup() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  umount -l "$point" 2>/dev/null || true
  if [ -n "${KV_BENCH_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
image=$work/disk.img

"$src/bench/recovery/failing-image.sh" "$work" "$mib" "$mode" FAILDEV
sectors=$(( $(stat -c %s "$image") / 512 ))

if [ "$mode" = dying ]; then
  dead=$((sectors * 2 / 5))  # the first sector that fails, then hangs
  echo "the healthy image, quick and deep, recovered (the oracle); where its files lie (fiwalk)..."
  "$scan" "$image" --recover "$work/ok-quick" >/dev/null 2>&1 || true
  "$scan" --deep "$image" --recover "$work/ok-deep" >/dev/null 2>&1 || true
  fiwalk -X "$work/files.xml" "$image" >/dev/null 2>&1
  # The connections' "waiting" counts (requests not answered yet), private to this namespace.
  mount -t fusectl fusectl /sys/fs/fuse/connections 2>/dev/null || true
  mkdir -p "$point"
  serve() {  # FAULT-OPTIONS...: a fresh server of the image and a loop device over it
    python3 "$src/tests/road/failing_disk.py" "$image" "$point" "$@" --log "$work/requests.log" --uncached 1
    server=$(pgrep -n -f -- "failing_disk.py $image $point")
    loop=$(losetup --find --show --read-only --direct-io=on "$point/disk.img")
    connection=$(awk -v p="$point" '$5 == p { split($3, d, ":"); print d[2] }' /proc/self/mountinfo)
    echo "device $loop over $point/disk.img (server $server) $*"
  }
  unserve() {
    kill -9 "$server" 2>/dev/null || true
    server=
    umount -l "$point" 2>/dev/null || true
    losetup -d "$loop" 2>/dev/null || true
    loop=
  }
  timed() {  # NAME CAP-S HANGING COMMAND...
    local name=$1 cap=$2 hanging=$3
    shift 3
    blockdev --flushbufs "$loop" 2>/dev/null || true
    : >"$work/requests.log"
    local extra=()
    [ "$hanging" = 1 ] && extra=(--server "$server" --waiting "/sys/fs/fuse/connections/$connection/waiting")
    python3 "$src/bench/recovery/dying_device.py" run "$name" "$work" "$work/requests.log" "$cap" "${extra[@]}" -- "$@"
    cp "$work/requests.log" "$work/$name.log"
  }
  cases=" ${KV_BENCH_CASES:-whole fail hang late gaveup} "
  if [[ $cases == *" whole "* ]]; then
    echo "the whole device, no sector failing..."
    serve
    timed whole-quick 3600 0 "$scan" "$loop" --recover "$work/whole-quick"
    timed whole-deep 3600 0 "$scan" --deep "$loop" --recover "$work/whole-deep"
    unserve
  fi
  if [[ $cases == *" fail "* ]]; then
    echo "every sector from $dead of $sectors failing..."
    serve --bad "$dead-$((sectors - 1))"
    timed fail-quick 3600 0 "$scan" "$loop" --recover "$work/fail-quick"
    timed fail-deep 3600 0 "$scan" --deep "$loop" --recover "$work/fail-deep"
    timed fail-ddrescue 3600 0 ddrescue -d -n "$loop" "$work/rescued.img" "$work/rescued.map"
    rm -f "$work/rescued.img" "$work/rescued.map"
    unserve
  fi
  # Each run gets a fixed time (a run that works ends well within it; ddrescue waits on a read that is
  # never answered for as long as it is not answered), after which its server is killed.
  runs=()
  [[ $cases == *" hang "* ]] && runs+=(hang-quick hang-deep hang-ddrescue)
  [[ $cases == *" late "* ]] && runs+=(late-quick late-deep)
  [[ $cases == *" gaveup "* ]] && runs+=(gaveup-quick gaveup-deep)
  for run in "${runs[@]}"; do
    case ${run%-*} in
      hang) echo "every sector from $dead of $sectors never answering: ${run#*-}..."
        serve --hang "$dead-$((sectors - 1))" ;;
      late) echo "every sector from $dead of $sectors hanging ${hang_s} s, then answering: ${run#*-}..."
        serve --hang "$dead-$((sectors - 1))" --release-after "$hang_s" ;;
      gaveup) echo "every sector from $dead of $sectors hanging ${hang_s} s, then failing: ${run#*-}..."
        serve --hang "$dead-$((sectors - 1))" --release-after "$hang_s:fail" ;;
    esac
    cap=300
    [ "${run%-*}" = hang ] || cap=$((hang_s + 400))
    case ${run#*-} in
      quick) timed "$run" "$cap" 1 "$scan" "$loop" --recover "$work/$run" ;;
      deep) timed "$run" "$cap" 1 "$scan" --deep "$loop" --recover "$work/$run" ;;
      ddrescue) timed "$run" 120 1 ddrescue -d -n "$loop" "$work/rescued.img" "$work/rescued.map" ;;
    esac
    rm -f "$work/rescued.img" "$work/rescued.map"
    unserve
  done
  echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
  status=0
  python3 "$src/bench/recovery/dying_device.py" report "$work" "$dead" || status=$?
  exit $status
fi

# Faults in the data area (past the FATs), seeded: single bad sectors, bad runs, slow areas.
python3 - "$sectors" "$slow_ms" "$work" <<'PY'
import random, sys
sectors, slow_ms, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(5151)
low = sectors // 50
taken = set()
def pick(length):
    while True:
        first = rng.randrange(low, sectors - length)
        span = range(first - 16, first + length + 16)
        if not any(s in taken for s in span):
            taken.update(span)
            return first
singles = sorted(pick(1) for _ in range(120))
runs = sorted(pick(64) for _ in range(3))
slow = sorted(pick(8) for _ in range(6))
with open(work + '/bad.txt', 'w') as f:
    for s in singles:
        f.write('%d-%d\n' % (s, s))
    for s in runs:
        f.write('%d-%d\n' % (s, s + 63))
with open(work + '/slow.txt', 'w') as f:
    f.write(','.join('%d-%d:%d' % (s, s + 7, slow_ms) for s in slow))
PY

echo "the healthy image, quick and deep, recovered (the oracle)..."
"$scan" "$image" --recover "$work/ok-quick" >/dev/null 2>&1 || true
"$scan" --deep "$image" --recover "$work/ok-deep" >/dev/null 2>&1 || true

mkdir -p "$point"
python3 "$src/tests/road/failing_disk.py" "$image" "$point" --bad-file "$work/bad.txt" \
  --slow "$(cat "$work/slow.txt")" --log "$work/requests.log" --uncached 1
rm -f "$image"  # the server holds it in memory
loop=$(losetup --find --show --read-only --direct-io=on "$point/disk.img")
echo "device $loop over $point/disk.img"

run() {  # NAME COMMAND...
  local name=$1
  shift
  blockdev --flushbufs "$loop"
  : >"$work/requests.log"
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f %M -o "$work/$name.rss" "$@" >"$work/$name.out" 2>"$work/$name.err" || true
  end=$(date +%s.%N)
  cp "$work/requests.log" "$work/$name.log"
  echo "$start $end" >"$work/$name.time"
}

run quick "$scan" --known-unreadable "$loop" --recover "$work/quick"
run deep "$scan" --known-unreadable --deep "$loop" --recover "$work/deep"
if [ -n "$short_ms" ]; then
  run quick-short "$scan" --known-unreadable --read-timeout "$short_ms" "$loop" --recover "$work/quick-short"
  run deep-short "$scan" --known-unreadable --deep --read-timeout "$short_ms" "$loop" --recover "$work/deep-short"
fi
# The deep scan again with a read timeout of 1.5 s (the slow areas answer within it) while every core
# is kept busy: no readable sector may be counted unreadable.
busy=()
for ((i = 0; i < $(nproc); i++)); do
  timeout 300 sh -c 'while :; do :; done' &
  busy+=($!)
done
run busy "$scan" --known-unreadable --deep --read-timeout $((slow_ms * 3 / 2)) "$loop"
kill "${busy[@]}" 2>/dev/null || true
wait "${busy[@]}" 2>/dev/null || true
if command -v ddrescue >/dev/null; then
  run ddrescue ddrescue -d -n "$loop" "$work/rescued.img" "$work/rescued.map"
  rm -f "$work/rescued.img"
fi

python3 - "$work" "$slow_ms" "$src/bench/recovery" <<'PY'
import bisect, hashlib, os, re, sys
work, slow_ms = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, sys.argv[3])
from dying_device import digest, tree  # noqa: E402 - the folder is known only at run time
bad = []
for line in open(work + '/bad.txt'):
    a, b = line.split('-')
    bad.extend(range(int(a), int(b) + 1))
bad_set = set(bad)
run_sectors = set()
bad_areas = []
for line in open(work + '/bad.txt'):
    a, b = map(int, line.split('-'))
    bad_areas.append((a, b))
    if b > a:
        run_sectors.update(range(a, b + 1))
slow = [tuple(map(int, part.split(':')[0].split('-'))) for part in open(work + '/slow.txt').read().split(',')]
slow_set = set(s for a, b in slow for s in range(a, b + 1))
peaks = {}

ok = True
def check(text, good):
    global ok
    print('   %-4s %s' % ('ok' if good else 'MISS', text))
    ok = ok and good

print('%-11s %8s %8s %6s %9s %9s %9s %9s %11s %10s %7s %7s %7s' % (
    'run', 'time s', 'peak MiB', 'asked', 'req/bad', 'max', 'run max', 'req/slow', '1-sect/area', 'good->bad',
    'exact', 'marked', 'wrong'))
for name in ('quick', 'deep', 'quick-short', 'deep-short', 'busy', 'ddrescue'):
    if not os.path.exists('%s/%s.log' % (work, name)):
        continue
    start, end = map(float, open('%s/%s.time' % (work, name)).read().split())
    # GNU time's last line is the figure (a command killed by a signal gets a line before it).
    peak = int(open('%s/%s.rss' % (work, name)).read().split()[-1]) / 1024
    peaks[name] = peak
    touches = {s: 0 for s in bad}
    slow_touches = [0] * len(slow)
    singles = 0  # requests for one sector alone
    for line in open('%s/%s.log' % (work, name)):
        offset, size, _ = map(int, line.split())
        if size == 512:
            singles += 1
        first, last = offset // 512, (offset + size - 1) // 512
        lo = bisect.bisect_left(bad, first)
        hi = bisect.bisect_right(bad, last)
        for s in set(bad[lo:hi]):
            touches[s] += 1
        for i, (a, b) in enumerate(slow):
            if first <= b and a <= last:
                slow_touches[i] += 1
    asked = {s: n for s, n in touches.items() if n > 0}
    single = [n for s, n in asked.items() if s not in run_sectors]
    in_runs = [n for s, n in asked.items() if s in run_sectors]
    mean = sum(asked.values()) / max(1, len(asked))
    areas = sum(1 for a, b in bad_areas if any(s in asked for s in range(a, b + 1)))
    singles_per_area = singles / max(1, areas)
    called = 0
    exact = marked = wrong = 0
    if name != 'ddrescue':
        err = open('%s/%s.err' % (work, name), errors='replace').read()
        m = re.search(r'known unreadable: (\d+) sectors: (\S*)', err)
        known = set()
        if m and m.group(2):
            for part in m.group(2).split(','):
                a, b = map(int, part.split('-'))
                known.update(range(a, b + 1))
        # A slow sector that did not answer within a short timeout is rightly given up on.
        called = len(known - bad_set - (slow_set if name.endswith('-short') else set()))
        if name == 'busy':
            m = re.search(r'unreadable: (\d+) of', err)
            counted = int(m.group(1)) if m else 0
            called = max(0, counted - len(bad_set))
        marked_names = set(re.findall(r'scan-image: (.*) not recovered whole', err))
        oracle = tree('%s/ok-%s' % (work, name.split('-')[0]))
        got = tree('%s/%s' % (work, name))
        for rel, path in oracle.items():
            want = digest(path)
            if rel not in got:
                continue
            copy = got[rel]
            if digest(copy) == want:
                exact += 1
            elif copy in marked_names or any(n.endswith(rel) for n in marked_names):
                marked += 1
            else:
                wrong += 1
    print('%-11s %8.1f %8.0f %6d %9.3f %9d %9d %9s %11.1f %10s %7s %7s %7s' % (
        name, end - start, peak, len(asked), mean, max(single or [0]), max(in_runs or [0]),
        '%d' % max(slow_touches), singles_per_area, called if name != 'ddrescue' else '-', exact if name != 'ddrescue' else '-',
        marked if name != 'ddrescue' else '-', wrong if name != 'ddrescue' else '-'))
    if name == 'ddrescue':
        continue
    if name == 'busy':
        check('busy: sectors counted unreadable beyond the %d bad ones: %d = 0 (all cores busy)' % (len(bad_set), called),
              called == 0)
        continue
    if name.endswith('-short'):
        base = peaks[name[:-len('-short')]]
        check('%s: peak memory %.0f MiB <= 1.5 x %.0f MiB (the same run at the default timeout)' % (name, peak, base),
              peak <= 1.5 * base)
        check('%s: readable sectors called bad %d = 0' % (name, called), called == 0)
        # Sectors said not to answer in time: only slow ones may be among them.
        unanswered = max([int(a or b) for a, b in re.findall(
            r'(\d+) did not answer in|did not answer in [^:]*: (\d+) sectors', err)] or [0])
        check('%s: sectors that did not answer %d <= %d slow ones' % (name, unanswered, len(slow_set)),
              unanswered <= len(slow_set))
        check('%s: files passed whole wrongly %d = 0' % (name, wrong), wrong == 0)
        continue
    check('%s: requests per bad sector %.3f <= 2 (mean)' % (name, mean), mean <= 2)
    check('%s: requests per single bad sector %d <= 3 (max)' % (name, max(single or [0])), max(single or [0]) <= 3)
    check('%s: requests per sector of a bad run %d <= 3 (max)' % (name, max(in_runs or [0])), max(in_runs or [0]) <= 3)
    check('%s: requests per slow area %d <= 2 (max)' % (name, max(slow_touches)), max(slow_touches) <= 2)
    check('%s: single-sector requests per bad area %.1f <= 150' % (name, singles_per_area), singles_per_area <= 150)
    check('%s: readable sectors called bad %d = 0' % (name, called), called == 0)
    check('%s: files passed whole wrongly %d = 0' % (name, wrong), wrong == 0)
sys.exit(0 if ok else 3)
PY
