#!/usr/bin/env bash
# Starts kestrova-app under a real X server (Xvfb, the xcb platform plugin), so a missing plugin or
# library is caught: waits for its main window (its road socket opens once the window is shown; the
# application prints nothing in ordinary use), checks that a second copy refuses in a window, then asks
# the first to quit (SIGTERM takes the Quit menu's path) and expects a clean end with status 0.
# Usage: app-start-xvfb.sh PATH-TO-kestrova-app
set -euo pipefail
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=xcb
unset QT_QPA_FONTDIR
# A lock of this run's own: a copy of the application running elsewhere on the machine (an installed
# one, another test run) holds /run/kestrova.lock and is no business of this test.
export KV_LOCK_DIR=$work
export KV_ROAD_SOCKET=$work/road.sock
# As pkexec starts it: no runtime folder named (as root it takes one of its own, quietly).
unset XDG_RUNTIME_DIR
"$(dirname "$0")/../../support/with-xvfb" -s "-screen 0 1280x800x24" bash -c '
  set -u
  app=$0 work=$1
  "$app" en >"$work/out" 2>"$work/err" &
  pid=$!
  # Up to a minute: a loaded machine (tests side by side, sanitizers) starts Qt slowly.
  for _ in $(seq 300); do
    [ -S "$work/road.sock" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.2
  done
  if ! [ -S "$work/road.sock" ]; then
    echo "no main window:"; cat "$work/err"; kill -9 $pid 2>/dev/null; exit 3
  fi
  # One copy at a time: a second start over the same lock refuses, on standard error and, started
  # directly with a display (not by the launcher), in a window of its own; it ends once that is closed
  # (here by SIGTERM).
  "$app" en >"$work/out2" 2>"$work/err2" &
  second_pid=$!
  shown=0
  for _ in $(seq 150); do
    if xwininfo -root -tree 2>/dev/null | grep -q "Kestrova Data Recovery cannot start"; then shown=1; break; fi
    kill -0 $second_pid 2>/dev/null || break
    sleep 0.2
  done
  kill -TERM $second_pid 2>/dev/null
  set +e
  wait $second_pid; second=$?
  set -e
  if [ $shown -eq 0 ] || [ $second -eq 0 ] || ! grep -q "already running" "$work/err2"; then
    echo "the second copy did not refuse in a window (window $shown, status $second)"; cat "$work/err2"
    kill -9 $pid; exit 4
  fi
  kill -TERM $pid
  status=0
  wait $pid || status=$?
  if [ $status -ne 0 ]; then echo "ended with status $status"; cat "$work/err"; exit 5; fi
  if grep -qiE "could not (load|connect)|cannot load|QXcbConnection" "$work/err"; then
    echo "platform trouble:"; cat "$work/err"; exit 6
  fi
  if [ "$(id -u)" = 0 ] && grep -q "XDG_RUNTIME_DIR" "$work/err"; then
    echo "no runtime folder of its own:"; cat "$work/err"; exit 8
  fi
  # No progress chatter on the terminal: nothing on standard output (the messages go to the log).
  if [ -s "$work/out" ]; then
    echo "printed to the terminal:"; cat "$work/out" "$work/err"; exit 7
  fi
  echo "kestrova-app started and quit under Xvfb"
' "$app" "$work"
