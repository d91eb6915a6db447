#!/usr/bin/env bash
# scripts/check-includes over small made-up engines: a clean one passes; an include of a folder above,
# of a folder not linked, and of Qt each fail with a line that names the file.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_engine() {
  rm -rf "$work/vaxen"
  mkdir -p "$work/vaxen/low" "$work/vaxen/mid" "$work/vaxen/top" "$work/vaxen/side"
  echo 'kv_engine_library(kv_low SOURCES a.cpp)' >"$work/vaxen/low/CMakeLists.txt"
  printf 'kv_engine_library(kv_mid\n  SOURCES b.cpp\n  DEPS kv_low)\n' >"$work/vaxen/mid/CMakeLists.txt"
  echo 'kv_engine_library(kv_top SOURCES c.cpp DEPS kv_mid Threads::Threads)' >"$work/vaxen/top/CMakeLists.txt"
  echo 'kv_engine_library(kv_side SOURCES d.cpp DEPS kv_low)' >"$work/vaxen/side/CMakeLists.txt"
  echo '#include <vector>' >"$work/vaxen/low/a.cpp"
  echo '#include "low/a.h"' >"$work/vaxen/mid/b.cpp"
  # Through mid, top links low as well.
  printf '#include "mid/b.h"\n#include "low/a.h"\n#include "top/c.h"\n' >"$work/vaxen/top/c.cpp"
  echo '#include "low/a.h"' >"$work/vaxen/side/d.cpp"
}

expect_fail() {  # what, file, line, expected text
  local out
  if out=$(bash "$script" "$work" 2>&1); then
    echo "FAIL ($1): passed"; exit 1
  fi
  grep -qF "$2" <<<"$out" && grep -qF "$3" <<<"$out" || { echo "FAIL ($1): $out"; exit 1; }
}

make_engine
bash "$script" "$work" || { echo "FAIL: a clean engine was refused"; exit 1; }

make_engine
echo '#include "top/c.h"' >>"$work/vaxen/low/a.cpp"
expect_fail "include from above" "vaxen/low/a.cpp:2" "a folder above it"

make_engine
echo '  #  include "side/d.h"' >>"$work/vaxen/mid/b.cpp"
expect_fail "include of a folder not linked" "vaxen/mid/b.cpp:2" "does not link"

make_engine
echo '#include <QString>' >"$work/vaxen/side/d.h"
expect_fail "Qt in the engine" "vaxen/side/d.h:1" "includes Qt"
echo "check-includes: all cases as expected"
