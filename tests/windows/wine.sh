#!/usr/bin/env bash
# Runs one step of the Windows tests (registered in CMakeLists.txt):
#   build             cross-builds the launcher, the installers and the test programs
#   prefix            makes the Wine prefix the tests share (once per build folder)
#   unit <filter>     runs the Windows test executable under Wine
#   unit-unicode <filter>
#                     the same, as a user whose folders hold letters of several
#                     scripts and a blank: the local application data and temporary
#                     folders moved under C:\users\Łukasz Ünal 测试 (as the shell and the
#                     environment name them), the test programs installed there too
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
  unit-unicode)
    [[ -f $cross/windows-tests/windows_tests.exe ]] || { echo "missing windows_tests.exe: the windows.build test did not succeed"; exit 1; }
    name='Łukasz Ünal 测试'
    home=$WINEPREFIX/drive_c/users/$name
    win_home="C:\\users\\$name"
    folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
    # The programs as an install would lay them out, the launcher beside the tests.
    rm -rf "$home"
    mkdir -p "$home/AppData/Local/Temp" "$home/AppData/Roaming" "$home/Programs/Studora tests/packaging"
    cp -r "$cross/windows-tests" "$home/Programs/Studora tests/windows-tests"
    cp -r "$cross/packaging/launcher" "$home/Programs/Studora tests/packaging/launcher"
    # What the shell and the environment say now, put back at the end.
    value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -nE "s/^ +$2 +REG_[A-Z_]+ +//p"; }
    old_local=$(value "$folders" 'Local AppData')
    old_temp=$(value 'HKCU\Environment' TEMP)
    old_tmp=$(value 'HKCU\Environment' TMP)
    restore() {
      wine reg add "$folders" /v 'Local AppData' /t REG_EXPAND_SZ /d "${old_local:-%USERPROFILE%\AppData\Local}" /f >/dev/null 2>&1
      wine reg add 'HKCU\Environment' /v TEMP /d "$old_temp" /f >/dev/null 2>&1
      wine reg add 'HKCU\Environment' /v TMP /d "$old_tmp" /f >/dev/null 2>&1
      timeout 60 wineserver -w || wineserver -k
      rm -rf "$home"
    }
    trap restore EXIT
    wine reg add "$folders" /v 'Local AppData' /t REG_EXPAND_SZ /d "$win_home\AppData\Local" /f >/dev/null
    wine reg add 'HKCU\Environment' /v TEMP /d "$win_home\AppData\Local\Temp" /f >/dev/null
    wine reg add 'HKCU\Environment' /v TMP /d "$win_home\AppData\Local\Temp" /f >/dev/null
    status=0
    wine "$home/Programs/Studora tests/windows-tests/windows_tests.exe" --gtest_filter="${2:-*}" --gtest_color=no || status=$?
    exit $status
    ;;
  https)
    exe=$cross/windows-tests/windows_tests.exe
    [[ -f $exe ]] || { echo "missing $exe: the windows.build test did not succeed"; exit 1; }
    command -v node >/dev/null 2>&1 || { echo "SKIPPED: node is not installed"; exit 77; }
    # One run: sites with certificates made for it (Wine keeps what it learnt of a
    # certificate's revocation), until their standard input closes.
    https_run() {
      coproc sites { node "$root/tests/windows/tls.mjs" "$build/tls"; }
      read -r -t 60 sites_json <&"${sites[0]}" || { echo "the HTTPS sites did not start"; return 1; }
      wine "$cross/windows-tests/studora_trust_root.exe" "$(winpath "$build/tls/ca.pem")"
      local run_status=0
      STUDORA_TLS_SITES=$sites_json wine "$exe" --gtest_filter="${1:-*}" --gtest_color=no || run_status=$?
      kill "$sites_PID" 2>/dev/null || true
      wait "$sites_PID" 2>/dev/null || true
      return $run_status
    }
    status=0
    https_run "${2:-*}" || status=$?
    if ((status != 0)); then
      # Now and then, under load, Wine refuses a trusted site's certificate once (error
      # 12157) and accepts it in the next run; a fault of ours fails both runs.
      echo "wine.sh: the HTTPS tests failed; running them once more with new certificates"
      status=0
      https_run "${2:-*}" || status=$?
    fi
    timeout 60 wineserver -w || wineserver -k
    exit $status
    ;;
  installer)
    exec bash "$root/tests/windows/installer_test.sh" "$cross"
    ;;
  *)
    echo "usage: wine.sh build|prefix|unit <filter>|unit-unicode <filter>|https <filter>|installer|stop" >&2
    exit 2
    ;;
esac
