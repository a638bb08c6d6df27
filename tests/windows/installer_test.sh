#!/usr/bin/env bash
# The built installer under Wine: a silent install into the shared prefix lands the
# launcher, the uninstaller, the Start-menu entry and the uninstall key; /R with /ARGS
# starts the installed launcher with a play link and an argument with a blank; an
# update in place keeps the user's data; the uninstaller removes what was installed.
# The test installer packs the fake launcher, which records how it was started.
#   installer_test.sh <cross build dir>        (WINEPREFIX set by the caller)
set -euo pipefail
cross=$1
installer=$cross/packaging/Studora-test-installer.exe
real=$cross/packaging/Studora-0.1.2-installer.exe
for file in "$installer" "$real"; do
  [[ -f $file ]] || { echo "missing $file: the windows.build test did not succeed"; exit 1; }
done

fail() { echo "FAIL: $*"; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
wait_for() {  # wait_for <seconds> <test...>
  local limit=$1; shift
  for ((i = 0; i < limit * 5; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}

user_dir=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local | grep -v /Public/ | head -n1)
user_dir=${user_dir%/AppData/Local}
app=$user_dir/AppData/Local/Programs/Studora
menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Studora/Studora.lnk"
data=$user_dir/AppData/Local/Studora/profile/kept.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export STUDORA_RECORD
STUDORA_RECORD=$(winpath "$work/record.txt")

# Any earlier run's install is removed first.
if [[ -f $app/uninstall.exe ]]; then
  wine "$app/uninstall.exe" /S || true
  wait_for 60 test ! -e "$app/uninstall.exe" || true
fi

link="plinthwave://play/brick-park?token=00ff"
echo "== silent install, started afterwards with a play link"
wine "$installer" /S /R /ARGS "$link" "two words" || fail "the installer failed"
[[ -f $app/studora-launcher.exe ]] || fail "launcher not installed in $app"
[[ -f $app/uninstall.exe ]] || fail "uninstaller not installed"
[[ -f $menu ]] || fail "no Start-menu entry at $menu"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Studora' /v DisplayVersion \
  | grep -q '0\.1\.2' || fail "no uninstall key"
wait_for 30 test -f "$work/record.txt" || fail "the installed launcher was not started"
tr -d '\r' < "$work/record.txt" > "$work/got.txt"
grep -qx "arg:$link" "$work/got.txt" || fail "play link not passed through: $(cat "$work/got.txt")"
grep -qx "arg:two words" "$work/got.txt" || fail "argument with a blank not passed through: $(cat "$work/got.txt")"
[[ $(grep -c '^arg:' "$work/got.txt") == 3 ]] || fail "unexpected arguments: $(cat "$work/got.txt")"
grep -q '^module:C:\\users\\.*\\AppData\\Local\\Programs\\Studora\\studora-launcher.exe$' "$work/got.txt" \
  || fail "not the installed launcher: $(cat "$work/got.txt")"

echo "== an update without /R starts nothing"
rm -f "$work/record.txt"
wine "$installer" /S /UPDATE || fail "the update failed"
sleep 2
[[ ! -e $work/record.txt ]] || fail "the launcher was started without /R"

echo "== update in place keeps the user's data"
mkdir -p "$(dirname "$data")"
echo kept > "$data"
wine "$installer" /S /UPDATE /R /ARGS "$link" || fail "the update failed"
wait_for 30 test -f "$work/record.txt" || fail "the updated launcher was not started"
[[ -f $data ]] || fail "the update removed the user's data"

echo "== uninstall"
wine "$app/uninstall.exe" /S || fail "the uninstaller failed"
wait_for 60 test ! -e "$app/studora-launcher.exe" -a ! -e "$app/uninstall.exe" || fail "files left in $app"
wait_for 30 test ! -e "$menu" || fail "Start-menu entry left"
if wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Studora' >/dev/null 2>&1; then
  fail "uninstall key left"
fi
[[ -f $data ]] || fail "the uninstaller removed the user's data"
rm -rf "$user_dir/AppData/Local/Studora"

echo "== the real installer carries the marked launcher"
grep -qa 'STUDORA-INSTALLER-KIND:=NSS' "$cross/packaging/launcher/studora-launcher.exe" || fail "marker not set"
echo "PASS"
