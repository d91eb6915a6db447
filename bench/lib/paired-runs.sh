# Paired timing for the quick-scan benchmarks, sourced by them (bash).
#
#   paired_runs WORK PAIRS OURS_OUT THEIRS_OUT -- OURS_COMMAND... -- THEIRS_COMMAND...
#       runs both commands PAIRS times, the order flipping each pair; their standard output goes to
#       OURS_OUT and THEIRS_OUT, times and peak memory to WORK/ours.times and WORK/theirs.times.
#   paired_report WORK OURS_NAME THEIRS_NAME RATIO_GOAL PEAK_GOAL_MIB
#       prints medians and ranges, the machine's load at the start and now, the ratio of the medians
#       and the peak against the goals (a peak goal of 0 is not checked); returns 3 when one is not met.
#
# Each timed run starts after a sync: a quick scan syncs before it reads, and on a shared machine that
# sync would otherwise wait for whatever other programs (or the benchmark's own image maker) left to
# write. Times to the microsecond (time's own %e counts hundredths, a few percent of a run here).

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
  local work=$1 pairs=$2 ours_out=$3 theirs_out=$4 p
  shift 5
  local ours=() theirs=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  theirs=("$@")
  : >"$work/ours.times"
  : >"$work/theirs.times"
  cut -d' ' -f1-3 /proc/loadavg >"$work/load.before"
  for ((p = 0; p < pairs; p++)); do
    if ((p % 2 == 0)); then
      paired_timed "$work/ours.times" "$ours_out" "$work/peak" "${ours[@]}"
      paired_timed "$work/theirs.times" "$theirs_out" "$work/peak" "${theirs[@]}"
    else
      paired_timed "$work/theirs.times" "$theirs_out" "$work/peak" "${theirs[@]}"
      paired_timed "$work/ours.times" "$ours_out" "$work/peak" "${ours[@]}"
    fi
  done
}

paired_report() {
  python3 - "$1/ours.times" "$1/theirs.times" "$(cat "$1/load.before")" "$(cut -d' ' -f1-3 /proc/loadavg)" \
    "$2" "$3" "$4" "$5" <<'PY'
import statistics, sys
ours_path, theirs_path, load_before, load_after, ours_name, theirs_name, ratio_goal, peak_goal = sys.argv[1:]
def rows(path):
    return [l.split() for l in open(path) if l.strip() and l.split()[0][0].isdigit()]
o, t = rows(ours_path), rows(theirs_path)
ot, tt = [float(r[0]) for r in o], [float(r[0]) for r in t]
peak = max(int(r[1]) for r in o) / 1024
ratio = statistics.median(ot) / statistics.median(tt)
ratio_ok = ratio <= float(ratio_goal)
peak_ok = float(peak_goal) == 0 or peak <= float(peak_goal)
met = lambda ok: "met" if ok else "NOT met"
print(f"{len(ot)} pairs (load {load_before} before, {load_after} after): {ours_name} {statistics.median(ot):.3f} s "
      f"({min(ot):.3f}-{max(ot):.3f}), {theirs_name} {statistics.median(tt):.3f} s ({min(tt):.3f}-{max(tt):.3f})")
line = f"ratio {ours_name} / {theirs_name}: {ratio:.2f} (goal <= {ratio_goal}: {met(ratio_ok)}); peak {peak:.1f} MiB"
if float(peak_goal) > 0:
    line += f" (goal <= {peak_goal}: {met(peak_ok)})"
print(line)
sys.exit(0 if ratio_ok and peak_ok else 3)
PY
}
