#!/usr/bin/env bash
# Runs one step of the Windows tests (registered in CMakeLists.txt):
#   build             cross-builds the launcher, the installers and the test programs
#   prefix            makes the Wine prefix the tests share (once per build folder)
#   unit <filter>     runs the Windows test executable under Wine
#   https <filter>    the same, with HTTPS sites on this machine whose CA the prefix trusts
#   installer         installs, starts and uninstalls the test installer under Wine
#   stop              ends the prefix's Wine processes
# Exits 77 (skipped) when mingw-w64, Wine or makensis is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${STUDORA_WIN_BUILD:?}
cross=$build/cross
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko installers while the prefix is made; the tests need neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY

need() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIPPED: $tool is not installed (bash scripts/setup.sh installs the Windows build tools)"
      exit 77
    fi
  done
}
need x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres makensis wine wineserver

# A Unix path as Wine's drive Z: sees it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

case ${1:-} in
  build)
    exec bash "$root/scripts/windows/build.sh" "$build"
    ;;
  prefix)
    if [[ ! -f $WINEPREFIX/.studora-ready ]]; then
      wineserver -k >/dev/null 2>&1 || true
      rm -rf "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.studora-ready"
    fi
    # No display: windows (message boxes, the installer's progress) are made with
    # Wine's null driver, so that tests can find and read them.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    echo "wine prefix ready: $WINEPREFIX"
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 || true
    ;;
  unit)
    exe=$cross/windows-tests/windows_tests.exe
    [[ -f $exe ]] || { echo "missing $exe: the windows.build test did not succeed"; exit 1; }
    status=0
    wine "$exe" --gtest_filter="${2:-*}" --gtest_color=no || status=$?
    # Whatever the tests left running is ended with them.
    timeout 60 wineserver -w || wineserver -k
    exit $status
    ;;
  https)
    exe=$cross/windows-tests/windows_tests.exe
    [[ -f $exe ]] || { echo "missing $exe: the windows.build test did not succeed"; exit 1; }
    command -v node >/dev/null 2>&1 || { echo "SKIPPED: node is not installed"; exit 77; }
    # The sites run until their standard input closes, with this step.
    coproc sites { node "$root/tests/windows/tls.mjs" "$build/tls"; }
    read -r -t 60 sites_json <&"${sites[0]}" || { echo "the HTTPS sites did not start"; exit 1; }
    wine "$cross/windows-tests/studora_trust_root.exe" "$(winpath "$build/tls/ca.pem")"
    status=0
    STUDORA_TLS_SITES=$sites_json wine "$exe" --gtest_filter="${2:-*}" --gtest_color=no || status=$?
    kill "$sites_PID" 2>/dev/null || true
    timeout 60 wineserver -w || wineserver -k
    exit $status
    ;;
  installer)
    exec bash "$root/tests/windows/installer_test.sh" "$cross"
    ;;
  *)
    echo "usage: wine.sh build|prefix|unit <filter>|https <filter>|installer|stop" >&2
    exit 2
    ;;
esac
