#!/usr/bin/env bash
# `cmake --install` of the build tree into a scratch folder lays the files out as a Debian system
# expects them (FHS): the launcher in bin, the application in libexec/kestrova, read-only resources
# in share/kestrova, the desktop entry, the icon and the polkit action, whose exec.path is the
# application's installed path. Usage: install-layout.sh BUILD-DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$root" cmake --install "$build" >/dev/null
top="$root$prefix"
fail=0
for file in bin/kestrova libexec/kestrova/kestrova-app share/kestrova/LocalVersionMessage.plist \
  share/kestrova/FileType.plist share/kestrova/en.lproj/Localizable.strings share/applications/kestrova.desktop \
  share/icons/hicolor/64x64/apps/kestrova.png share/polkit-1/actions/org.kestrova.recovery.policy; do
  [ -f "$top/$file" ] || { echo "missing: $prefix/$file"; fail=1; }
done
for program in bin/kestrova libexec/kestrova/kestrova-app; do
  [ -x "$top/$program" ] || { echo "not executable: $program"; fail=1; }
done
# Nothing outside the prefix, nothing writable by others.
outside=$(cd "$root" && find . -type f | grep -v "^\.$prefix/" || true)
[ -z "$outside" ] || { echo "installed outside $prefix: $outside"; fail=1; }
writable=$(find "$top" -perm -o+w -type f)
[ -z "$writable" ] || { echo "writable by others: $writable"; fail=1; }
policy="$top/share/polkit-1/actions/org.kestrova.recovery.policy"
grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$prefix/libexec/kestrova/kestrova-app</annotate>" "$policy" ||
  { echo "the polkit action does not name $prefix/libexec/kestrova/kestrova-app"; fail=1; }
if command -v desktop-file-validate >/dev/null && command -v xmllint >/dev/null; then
  desktop-file-validate "$top/share/applications/kestrova.desktop" || fail=1
  xmllint --noout "$policy" || fail=1
fi
[ $fail -eq 0 ] && echo "installed layout is as expected under $prefix"
exit $fail
