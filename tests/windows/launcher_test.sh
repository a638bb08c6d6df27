#!/usr/bin/env bash
# The cross-built launcher itself under Wine, started from a folder with blanks by a play
# link: it registers the link scheme for its own path, and without an Edge (or Chrome)
# install it stops with its start-up error and a failure status instead of hanging.
#   launcher_test.sh <cross build dir>        (WINEPREFIX set by the caller)
set -euo pipefail
cross=$1
launcher=$cross/packaging/launcher/studora-launcher.exe
[[ -f $launcher ]] || { echo "missing $launcher: the windows.build test did not succeed"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Studora Games"
cp "$launcher" "$work/Studora Games/studora-launcher.exe"
wine reg delete 'HKCU\Software\Classes\plinthwave' /f >/dev/null 2>&1 || true

status=0
wine "$work/Studora Games/studora-launcher.exe" "plinthwave://play/demo?token=ab" >"$work/out.txt" 2>&1 || status=$?
tr -d '\r' < "$work/out.txt" > "$work/got.txt"
[[ $status != 0 ]] || fail "the launcher reported success without a browser: $(cat "$work/got.txt")"
grep -q '^the launcher could not start: no Chromium, Chrome or Edge browser is installed' "$work/got.txt" \
  || fail "unexpected output: $(cat "$work/got.txt")"

want="\"Z:${work//\//\\}\\Studora Games\\studora-launcher.exe\" \"%1\""
wine reg query 'HKCU\Software\Classes\plinthwave\shell\open\command' /ve | tr -d '\r' > "$work/reg.txt"
grep -qF "REG_SZ    $want" "$work/reg.txt" || fail "registered command is not [$want]: $(cat "$work/reg.txt")"
wine reg query 'HKCU\Software\Classes\plinthwave' /ve | tr -d '\r' | grep -qF 'REG_SZ    URL:Studora game link' \
  || fail "scheme name not registered"
wine reg delete 'HKCU\Software\Classes\plinthwave' /f >/dev/null 2>&1 || true
echo "PASS"
