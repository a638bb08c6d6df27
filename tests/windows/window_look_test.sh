#!/usr/bin/env bash
# The window tests of the Windows build: Wine makes real windows only through a window
# system, so the test executable runs on a private Xvfb display here, in the Wine
# prefix the other Windows tests share. Exits 77 (skipped) without Wine or Xvfb.
#   window_look_test.sh <gtest filter>     (STUDORA_WIN_BUILD set by CTest)
set -euo pipefail
build=${STUDORA_WIN_BUILD:?}
exe=$build/cross/windows-tests/windows_tests.exe
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
for tool in wine wineserver Xvfb; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIPPED: $tool is not installed (bash scripts/setup.sh installs it)"; exit 77; }
done
[[ -f $exe ]] || { echo "missing $exe: the windows.build test did not succeed"; exit 1; }

# -displayfd: the server takes the first free display number and writes it on fd 3.
number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$number_file"' EXIT
for _ in $(seq 1 200); do [[ -s $number_file ]] && break; sleep 0.1; done
[[ -s $number_file ]] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n1 "$number_file")

# A Wine server of the prefix still running without a display would keep its desktop.
timeout 60 wineserver -w || wineserver -k
status=0
wine "$exe" --gtest_filter="${1:-*}" --gtest_color=no || status=$?
timeout 60 wineserver -w || wineserver -k
exit $status
