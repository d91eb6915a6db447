# Paired timing for the quick-scan benchmarks, sourced by them (bash).
#
#   paired_runs [--busy] WORK PAIRS OURS_OUT THEIRS_OUT -- OURS_COMMAND... -- THEIRS_COMMAND...
#       runs both commands PAIRS times, the order flipping each pair; their standard output goes to
#       OURS_OUT and THEIRS_OUT, times and peak memory to WORK/ours.times and WORK/theirs.times.
#       --busy: one busy loop per processor runs from before the first run to after the last, so both
#       sides meet the same load (paired_busy_start and paired_busy_stop).
#   paired_report WORK OURS_NAME THEIRS_NAME RATIO_GOAL PEAK_GOAL_MIB
#       prints medians and ranges, the machine's load at the start and now, the ratio of the medians
#       and the peak against the goals (a peak goal of 0 is not checked); returns 3 when one is not met.
#   paired_busy_option ARGS...
#       sets paired_busy to --busy when ARGS hold --busy (empty otherwise), and paired_args to the
#       other ARGS in their order: a benchmark takes --busy anywhere among its arguments.
#   paired_busy_start / paired_busy_stop
#       start one busy loop per processor (nproc) and stop them again, for benchmarks that time their
#       runs themselves.
#
# Each timed run starts after a sync: a quick scan syncs before it reads, and on a shared machine that
# sync would otherwise wait for whatever other programs (or the benchmark's own image maker) left to
# write. Times to the microsecond (time's own %e counts hundredths, a few percent of a run here).
#
# The busy loops are stopped on every way out: at the end of the runs, on Ctrl+C (INT), TERM and HUP
# (the benchmark then exits 130, 143 or 129 after its own EXIT trap ran), on any other exit (they are
# stopped before the benchmark's own EXIT trap runs), and should the benchmark be killed outright each
# loop sees within a fraction of a second that the benchmark is gone and ends itself.

paired_busy=
paired_args=()
paired_busy_pids=()
paired_busy_exit=

paired_busy_option() {
  paired_busy=
  paired_args=()
  local a
  for a in "$@"; do
    if [ "$a" = --busy ]; then paired_busy=--busy; else paired_args+=("$a"); fi
  done
}

# One loop: spins in user space and looks now and then whether it is still the benchmark's child (a
# benchmark killed outright leaves its children to another parent, even while it waits to be reaped).
paired_busy_loop() {
  local owner=$1 i stat
  while :; do
    for ((i = 0; i < 20000; i++)); do :; done
    read -r stat </proc/"$BASHPID"/stat || return 0
    stat=${stat##*) }  # after the command name: state, parent, ...
    stat=${stat#* }
    [ "${stat%% *}" = "$owner" ] || return 0
  done
}

paired_busy_start() {
  local n i owner=$$ old
  ((${#paired_busy_pids[@]} == 0)) || return 0
  n=$(nproc)
  # The benchmark's own EXIT trap (removing its work folder, unmounting) runs after the loops stop.
  old=$(trap -p EXIT)
  paired_busy_exit=
  if [ -n "$old" ]; then
    eval "set -- $old"
    paired_busy_exit=$3
  fi
  trap 'paired_busy_stop; eval "$paired_busy_exit"' EXIT
  trap 'paired_busy_stop; exit 130' INT
  trap 'paired_busy_stop; exit 143' TERM
  trap 'paired_busy_stop; exit 129' HUP
  for ((i = 0; i < n; i++)); do
    paired_busy_loop "$owner" </dev/null >/dev/null 2>&1 &
    paired_busy_pids+=("$!")
  done
  sleep 0.5  # every loop on a processor before the first timed run
  echo "busy: $n loops beside both sides (load $(cut -d' ' -f1-3 /proc/loadavg) as they start)" >&2
}

paired_busy_stop() {
  local p
  ((${#paired_busy_pids[@]} > 0)) || return 0
  for p in "${paired_busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${paired_busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  paired_busy_pids=()
  trap - INT TERM HUP
  if [ -n "$paired_busy_exit" ]; then trap -- "$paired_busy_exit" EXIT; else trap - EXIT; fi
}

paired_timed() {
  local times=$1 out=$2 peak=$3 t0 t1
  shift 3
  sync
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$peak" "$@" >"$out" 2>/dev/null
  t1=$EPOCHREALTIME
  printf '%.6f %s\n' "$(echo "$t1 - $t0" | bc -l)" "$(tail -1 "$peak")" >>"$times"
}

paired_runs() {
  local busy=
  if [ "$1" = --busy ]; then busy=1; shift; fi
  local work=$1 pairs=$2 ours_out=$3 theirs_out=$4 p
  shift 5
  local ours=() theirs=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  theirs=("$@")
  : >"$work/ours.times"
  : >"$work/theirs.times"
  cut -d' ' -f1-3 /proc/loadavg >"$work/load.before"
  : >"$work/busy"
  if [ -n "$busy" ]; then
    paired_busy_start
    nproc >"$work/busy"
  fi
  for ((p = 0; p < pairs; p++)); do
    if ((p % 2 == 0)); then
      paired_timed "$work/ours.times" "$ours_out" "$work/peak" "${ours[@]}"
      paired_timed "$work/theirs.times" "$theirs_out" "$work/peak" "${theirs[@]}"
    else
      paired_timed "$work/theirs.times" "$theirs_out" "$work/peak" "${theirs[@]}"
      paired_timed "$work/ours.times" "$ours_out" "$work/peak" "${ours[@]}"
    fi
  done
  paired_busy_stop
}

paired_report() {
  python3 - "$1/ours.times" "$1/theirs.times" "$(cat "$1/load.before")" "$(cut -d' ' -f1-3 /proc/loadavg)" \
    "$2" "$3" "$4" "$5" "$(cat "$1/busy" 2>/dev/null || true)" <<'PY'
import statistics, sys
ours_path, theirs_path, load_before, load_after, ours_name, theirs_name, ratio_goal, peak_goal, busy = sys.argv[1:]
def rows(path):
    return [l.split() for l in open(path) if l.strip() and l.split()[0][0].isdigit()]
o, t = rows(ours_path), rows(theirs_path)
ot, tt = [float(r[0]) for r in o], [float(r[0]) for r in t]
peak = max(int(r[1]) for r in o) / 1024
ratio = statistics.median(ot) / statistics.median(tt)
ratio_ok = ratio <= float(ratio_goal)
peak_ok = float(peak_goal) == 0 or peak <= float(peak_goal)
met = lambda ok: "met" if ok else "NOT met"
busy = f", {busy} busy loops beside both" if busy else ""
print(f"{len(ot)} pairs (load {load_before} before, {load_after} after{busy}): {ours_name} {statistics.median(ot):.3f} s "
      f"({min(ot):.3f}-{max(ot):.3f}), {theirs_name} {statistics.median(tt):.3f} s ({min(tt):.3f}-{max(tt):.3f})")
line = f"ratio {ours_name} / {theirs_name}: {ratio:.2f} (goal <= {ratio_goal}: {met(ratio_ok)}); peak {peak:.1f} MiB"
if float(peak_goal) > 0:
    line += f" (goal <= {peak_goal}: {met(peak_ok)})"
print(line)
sys.exit(0 if ratio_ok and peak_ok else 3)
PY
}
