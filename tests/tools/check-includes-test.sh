#!/usr/bin/env bash
# scripts/check-includes over a small made-up tree (engine, platform, bridge, interface): the clean tree
# passes; each case below breaks it in one place and must fail with a line that names the place.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The clean tree is made once in $work/clean; each case breaks a copy of it in $work/tree.
make_tree() {
  local work=$work/clean
  mkdir -p "$work"/vaxen/{low,mid,top,side,devices} "$work/platform" "$work"/bridge/{ops,devices,qt} \
    "$work"/UI/{controls,windows,results,shell}
  # The engine: top links mid links low; side links low; devices stands alone.
  echo 'kv_engine_library(kv_low SOURCES a.cpp)' >"$work/vaxen/low/CMakeLists.txt"
  printf 'kv_engine_library(kv_mid\n  SOURCES b.cpp\n  DEPS kv_low)\n' >"$work/vaxen/mid/CMakeLists.txt"
  echo 'kv_engine_library(kv_top SOURCES c.cpp DEPS kv_mid Threads::Threads)' >"$work/vaxen/top/CMakeLists.txt"
  echo 'kv_engine_library(kv_side SOURCES d.cpp DEPS kv_low)' >"$work/vaxen/side/CMakeLists.txt"
  echo 'kv_engine_library(kv_devices SOURCES Enumerator.cpp)' >"$work/vaxen/devices/CMakeLists.txt"
  echo '#include <vector>' >"$work/vaxen/low/a.cpp"
  echo '#include "low/a.h"' >"$work/vaxen/mid/b.cpp"
  # Through mid, top links low as well.
  printf '#include "mid/b.h"\n#include "low/a.h"\n#include "top/c.h"\n' >"$work/vaxen/top/c.cpp"
  echo '#include "low/a.h"' >"$work/vaxen/side/d.cpp"
  touch "$work/vaxen/devices/Enumerator.h"
  # The platform folder, included from the top ("platform/Settings.h").
  printf 'add_library(kv_platform STATIC Settings.cpp)\n# a comment naming kv_ui_shell\n' \
    >"$work/platform/CMakeLists.txt"
  touch "$work/platform/Settings.h"
  # The bridge: ops without Qt over the engine, devices with a header name the engine has a folder
  # for, qt with Qt.
  printf 'add_library(kv_bridge_ops STATIC Op.cpp)\ntarget_link_libraries(kv_bridge_ops PUBLIC kv_top\n  PRIVATE kv_platform)\n' \
    >"$work/bridge/ops/CMakeLists.txt"
  printf '#include "top/c.h"\n#include "low/a.h"\n#include "platform/Settings.h"\n' >"$work/bridge/ops/Op.cpp"
  printf 'add_library(kv_bridge_devices STATIC Disk.cpp)\ntarget_link_libraries(kv_bridge_devices PUBLIC kv_bridge_ops)\n' \
    >"$work/bridge/devices/CMakeLists.txt"
  touch "$work/bridge/devices/Disk.h"
  printf 'add_library(kv_bridge_qt STATIC Notifier.cpp)\ntarget_link_libraries(kv_bridge_qt PUBLIC kv_bridge_devices Qt6::Core)\n' \
    >"$work/bridge/qt/CMakeLists.txt"
  printf '#include <QObject>\n#include "devices/Disk.h"\n' >"$work/bridge/qt/Notifier.cpp"
  # The interface: controls < windows < results < shell; results builds two libraries.
  printf 'add_library(kv_ui_controls STATIC Button.cpp)\ntarget_link_libraries(kv_ui_controls PUBLIC Qt6::Widgets)\n' \
    >"$work/UI/controls/CMakeLists.txt"
  printf 'add_library(kv_ui_windows STATIC Progress.cpp)\ntarget_link_libraries(kv_ui_windows PUBLIC kv_ui_controls kv_bridge_qt)\n' \
    >"$work/UI/windows/CMakeLists.txt"
  touch "$work/UI/windows/Progress.h"
  printf '#include <QWidget>\n#include "controls/Button.h"\n#include "qt/Notifier.h"\n' >"$work/UI/windows/Progress.cpp"
  cat >"$work/UI/results/CMakeLists.txt" <<'CMAKE'
add_library(kv_ui_results_parts STATIC Search.cpp)
target_link_libraries(kv_ui_results_parts PUBLIC kv_ui_controls)
add_library(kv_ui_results STATIC Page.cpp)
target_link_libraries(kv_ui_results PUBLIC kv_ui_results_parts
  kv_ui_windows)
CMAKE
  touch "$work/UI/results/Page.h"
  printf '#include "windows/Progress.h"\n#include "devices/Disk.h"\n#include "results/Search.h"\n' \
    >"$work/UI/results/Page.cpp"
  echo '#include "controls/Button.h"' >"$work/UI/results/Search.cpp"
  printf 'add_library(kv_ui_shell STATIC Root.cpp)\ntarget_link_libraries(kv_ui_shell PUBLIC kv_ui_results kv_platform)\n' \
    >"$work/UI/shell/CMakeLists.txt"
  printf '#include "results/Page.h"\n#include "windows/Progress.h"\n#include "UI/controls/Button.h"\n' \
    >"$work/UI/shell/Root.cpp"
}

make_tree
out=$(bash "$script" "$work/clean" 2>&1) || { echo "FAIL: the clean tree was refused: $out"; exit 1; }
echo "$out"

# what | how to break the clean tree | the place named | the words expected
cases=(
  "engine include from above|echo '#include \"top/c.h\"' >>vaxen/low/a.cpp|vaxen/low/a.cpp:2|a folder above it"
  "engine include not linked|echo '  #  include \"side/d.h\"' >>vaxen/mid/b.cpp|vaxen/mid/b.cpp:2|does not link"
  "Qt in the engine|echo '#include <QString>' >vaxen/side/d.h|vaxen/side/d.h:1|the engine includes Qt"
  "Qt in a bridge folder without Qt|echo '#include <QString>' >>bridge/ops/Op.cpp|bridge/ops/Op.cpp:4|includes Qt, which it does not link"
  "interface include from above|echo '#include \"results/Page.h\"' >>UI/windows/Progress.cpp|UI/windows/Progress.cpp:4|UI/results, a folder above it"
  "controls reach into the bridge|echo '#include \"ops/Op.h\"' >>UI/controls/Button.cpp|UI/controls/Button.cpp:1|UI/controls includes bridge/ops, which it does not link"
  "bridge includes the interface from the top|echo '#include \"UI/controls/Button.h\"' >>bridge/ops/Op.cpp|bridge/ops/Op.cpp:4|bridge/ops includes UI/controls"
  "header name found in the engine, not the bridge|touch vaxen/devices/List.h; echo '#include \"devices/List.h\"' >>UI/results/Page.cpp|UI/results/Page.cpp:4|includes vaxen/devices"
  "one name, two headers|touch vaxen/devices/Disk.h|UI/results/Page.cpp:2|names headers in"
  "two folders link in a ring|echo 'target_link_libraries(kv_ui_results_parts PUBLIC kv_ui_shell)' >>UI/results/CMakeLists.txt|UI/results and UI/shell|link each other"
  "a ring through the bridge|echo 'target_link_libraries(kv_bridge_ops PRIVATE kv_bridge_qt)' >>bridge/ops/CMakeLists.txt|bridge/ops and bridge/qt|link each other"
)
for case in "${cases[@]}"; do
  IFS='|' read -r what change place words <<<"$case"
  rm -rf "${work:?}/tree"
  cp -a "$work/clean" "$work/tree"
  (cd "$work/tree" && eval "$change")
  if out=$(bash "$script" "$work/tree" 2>&1); then
    echo "FAIL ($what): passed"; exit 1
  fi
  grep -F "$place" <<<"$out" | grep -qF "$words" || { echo "FAIL ($what): $out"; exit 1; }
done
echo "check-includes: all ${#cases[@]} cases as expected"
