#!/usr/bin/env bash
# The built installer under Wine: a silent install into the shared prefix lands the
# launcher, the uninstaller, the Start-menu entry, the uninstall key and the play-link
# scheme, whose registered command then starts the launcher with a link as the shell
# does; /R with /ARGS starts the installed launcher with a play link and an argument
# with a blank; an update in place keeps the user's data and replaces a launcher that
# is still running (or, when its program is held, fails without recording its version,
# or waits for the user); a command line NSIS would cut is refused; an install in a
# folder of the user's choice is updated there; the uninstaller removes what was
# installed. The test installers pack the fake launcher, which records how it was
# started; the updates pack copies of it that differ in their last bytes.
#   installer_test.sh <cross build dir>        (WINEPREFIX set by the caller)
set -euo pipefail
cross=$1
installer=$cross/packaging/Studora-test-installer.exe
real=$cross/packaging/Studora-0.1.2-installer.exe
fake=$cross/windows-tests/studora_fake.exe
script=$(cd "$(dirname "$0")/../.." && pwd)/packaging/installer.nsi
for file in "$installer" "$real" "$fake"; do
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
user=${user_dir##*/}
app=$user_dir/AppData/Local/Programs/Studora
app_win="C:\\users\\$user\\AppData\\Local\\Programs\\Studora"
menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Studora/Studora.lnk"
data=$user_dir/AppData/Local/Studora/profile/kept.txt
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Studora'
scheme_key='HKCU\Software\Classes\plinthwave'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export STUDORA_RECORD
STUDORA_RECORD=$(winpath "$work/record.txt")

# reg_value <key> <value name, or empty for the default value>: its data, or nothing.
reg_value() {
  local out
  if [[ -z $2 ]]; then
    out=$(wine reg query "$1" /ve 2>/dev/null) || return 0
    tr -d '\r' <<< "$out" | sed -n 's/^ *(Default) *REG_SZ *//p'
  else
    out=$(wine reg query "$1" /v "$2" 2>/dev/null) || return 0
    tr -d '\r' <<< "$out" | sed -n "s/^ *$2 *REG_[A-Z]* *//p"
  fi
}
installed_version() { reg_value "$uninstall_key" DisplayVersion; }

# release <version>: an installer of that version whose launcher is the fake program
# with the version appended, at $work/<version>.exe, the launcher at $work/<version>.bin.
release() {
  { cat "$fake"; printf 'release %s\n' "$1"; } > "$work/$1.bin"
  makensis -V1 "-DLAUNCHER=$work/$1.bin" "-DVERSION=$1" "-DOUTFILE=$work/$1.exe" "$script" >/dev/null
}

# fake <program> <mode> [VAR=value...]: starts a copy of the fake program in that mode
# in the background, recording to $work/<mode>.txt, and waits for its record.
fake() {
  local program=$1 mode=$2; shift 2
  rm -f "$work/$mode.txt"
  env STUDORA_FAKE_MODE="$mode" STUDORA_RECORD="$(winpath "$work/$mode.txt")" "$@" wine "$program" &
  wait_for 30 test -f "$work/$mode.txt" || fail "the fake program in mode $mode did not start"
}
end_pids() {  # end_pids <record>: ends the Windows processes whose "pid:" lines it holds
  local pid
  for pid in $(tr -d '\r' < "$1" | sed -n 's/^pid://p'); do wine taskkill /f /pid "$pid" >/dev/null 2>&1 || true; done
}

uninstall_all() {
  local folder
  for folder in "$@"; do
    if [[ -f $folder/uninstall.exe ]]; then
      wine "$folder/uninstall.exe" /S || true
      wait_for 60 test ! -e "$folder/uninstall.exe" || true
    fi
  done
}

other="$WINEPREFIX/drive_c/Spiele mit Blank/Studora"
other_win='C:\Spiele mit Blank\Studora'
# Any earlier run's install is removed first.
uninstall_all "$app" "$other"

link="plinthwave://play/brick-park?token=00ff"
echo "== silent install, started afterwards with a play link"
wine "$installer" /S /R /ARGS "$link" "two words" || fail "the installer failed"
[[ -f $app/studora-launcher.exe ]] || fail "launcher not installed in $app"
[[ -f $app/uninstall.exe ]] || fail "uninstaller not installed"
[[ -f $menu ]] || fail "no Start-menu entry at $menu"
[[ $(installed_version) == 0.1.2 ]] || fail "no uninstall key"
[[ $(reg_value "$uninstall_key" InstallLocation) == "$app_win" ]] || fail "no install location"
wait_for 30 test -f "$work/record.txt" || fail "the installed launcher was not started"
tr -d '\r' < "$work/record.txt" > "$work/got.txt"
grep -qx "arg:$link" "$work/got.txt" || fail "play link not passed through: $(cat "$work/got.txt")"
grep -qx "arg:two words" "$work/got.txt" || fail "argument with a blank not passed through: $(cat "$work/got.txt")"
[[ $(grep -c '^arg:' "$work/got.txt") == 3 ]] || fail "unexpected arguments: $(cat "$work/got.txt")"
grep -q '^module:C:\\users\\.*\\AppData\\Local\\Programs\\Studora\\studora-launcher.exe$' "$work/got.txt" \
  || fail "not the installed launcher: $(cat "$work/got.txt")"

echo "== play links work at once: the scheme is registered as the launcher registers it"
[[ $(reg_value "$scheme_key" "") == "URL:Studora game link" ]] || fail "scheme name: $(reg_value "$scheme_key" "")"
wine reg query "$scheme_key" /v "URL Protocol" 2>/dev/null | tr -d '\r' | grep -qE '^ *URL Protocol *REG_SZ *$' \
  || fail "no empty URL Protocol value"
command=$(reg_value "$scheme_key\\shell\\open\\command" "")
[[ $command == "\"$app_win\\studora-launcher.exe\" \"%1\"" ]] || fail "launch command: $command"
# The shell puts the link in place of %1 and starts the line as it is.
rm -f "$work/record.txt"
placeholder=%1
STUDORA_FAKE_MODE=run STUDORA_RUN="${command//"$placeholder"/"$link"}" wine "$fake" || fail "the registered command failed"
wait_for 30 test -f "$work/record.txt" || fail "the registered command started nothing"
tr -d '\r' < "$work/record.txt" > "$work/got.txt"
[[ $(grep '^arg:' "$work/got.txt" | tail -n +2) == "arg:$link" ]] || fail "the link is not its argument: $(cat "$work/got.txt")"
grep -qxF "module:$app_win\\studora-launcher.exe" "$work/got.txt" || fail "not the installed launcher: $(cat "$work/got.txt")"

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

echo "== an update while a launcher runs moves it aside and puts the new one in its place"
release 0.1.3
release 0.1.4
fake "$app/studora-launcher.exe" hang
wine "$work/0.1.3.exe" /S /UPDATE || fail "the update failed beside a running launcher"
cmp -s "$work/0.1.3.bin" "$app/studora-launcher.exe" || fail "the running launcher was not replaced"
[[ $(installed_version) == 0.1.3 ]] || fail "version $(installed_version) recorded"
moved=("$app"/studora-launcher.exe.old-*)
[[ ${#moved[@]} == 1 && -f ${moved[0]} ]] || fail "the running launcher was not moved aside: $(ls "$app")"
[[ ! -e $app/studora-launcher.exe.new ]] || fail "the new launcher was left beside the old"
end_pids "$work/hang.txt"

echo "== a launcher whose program is held: a silent update fails and records nothing"
fake "$fake" lock STUDORA_LOCK="$app_win\\studora-launcher.exe"
status=0
wine "$work/0.1.4.exe" /S /UPDATE || status=$?
[[ $status == 2 ]] || fail "the update ended with status $status"
[[ $(installed_version) == 0.1.3 ]] || fail "version $(installed_version) recorded for a launcher not installed"
cmp -s "$work/0.1.3.bin" "$app/studora-launcher.exe" || fail "the old launcher was damaged"
[[ ! -e $app/studora-launcher.exe.new ]] || fail "the new launcher was left beside the old"

echo "== ... and a passive one says so and waits until the user has closed it"
wine "$work/0.1.4.exe" /P /UPDATE &
update=$!
fake "$fake" close-box STUDORA_BOX_TITLE="Studora Setup" STUDORA_BOX_BUTTON=4 STUDORA_BOX_GO="$(winpath "$work/go")"
grep -q "Studora is still running" "$work/close-box.txt" || fail "no clear message: $(cat "$work/close-box.txt")"
end_pids "$work/lock.txt"
touch "$work/go"   # Retry
wait "$update" || fail "the update failed after Retry"
cmp -s "$work/0.1.4.bin" "$app/studora-launcher.exe" || fail "the launcher was not replaced after Retry"
[[ $(installed_version) == 0.1.4 ]] || fail "version $(installed_version) recorded"

echo "== the next update deletes the copies moved aside whose launchers have ended"
wine "$installer" /S /UPDATE || fail "the update failed"
ls "$app"/studora-launcher.exe.old-* >/dev/null 2>&1 && fail "moved-aside copies left: $(ls "$app")"

echo "== a command line longer than NSIS keeps is refused, not cut"
rm -f "$work/record.txt"
long="plinthwave://play/brick-park?token=$(printf 'a%.0s' {1..1000})"
status=0
wine "$work/0.1.3.exe" /S /UPDATE /R /ARGS "$long" || status=$?
[[ $status == 2 ]] || fail "a cut command line ended with status $status"
[[ $(installed_version) == 0.1.2 ]] || fail "version $(installed_version) recorded"
sleep 2
[[ ! -e $work/record.txt ]] || fail "the launcher was started with a cut link: $(cat "$work/record.txt")"

echo "== uninstall"
wine "$app/uninstall.exe" /S || fail "the uninstaller failed"
wait_for 60 test ! -e "$app/studora-launcher.exe" -a ! -e "$app/uninstall.exe" || fail "files left in $app"
wait_for 30 test ! -e "$menu" || fail "Start-menu entry left"
if wine reg query "$uninstall_key" >/dev/null 2>&1; then
  fail "uninstall key left"
fi
if wine reg query "$scheme_key" >/dev/null 2>&1; then
  fail "play-link scheme left"
fi
[[ -f $data ]] || fail "the uninstaller removed the user's data"
rm -rf "$user_dir/AppData/Local/Studora"

echo "== clicked through, the installer ends on a page whose Run Studora starts the launcher"
rm -f "$work/record.txt"
wine "$installer" &
wizard=$!
fake "$fake" click-through STUDORA_BOX_TITLE="Studora Setup"
wait "$wizard" || fail "the installer clicked through failed"
grep -qx "button:Run Studora" <(tr -d '\r' < "$work/click-through.txt") \
  || fail "no Run Studora on the finish page: $(cat "$work/click-through.txt")"
wait_for 30 test -f "$work/record.txt" || fail "Run Studora started nothing"
tr -d '\r' < "$work/record.txt" > "$work/got.txt"
grep -qxF "module:$app_win\\studora-launcher.exe" "$work/got.txt" || fail "not the installed launcher: $(cat "$work/got.txt")"
[[ $(grep -c '^arg:' "$work/got.txt") == 1 ]] || fail "Run Studora passed arguments: $(cat "$work/got.txt")"
wine "$app/uninstall.exe" /S || fail "the uninstaller failed"
wait_for 60 test ! -e "$app/uninstall.exe" || fail "files left in $app"

echo "== a folder of the user's choice is remembered, and updates install there"
# /D= is written without quotes, blanks and all, as NSIS wants it: a line as it is.
STUDORA_FAKE_MODE=run STUDORA_RUN="\"$(winpath "$installer")\" /S /D=$other_win" wine "$fake" \
  || fail "the install into $other_win failed"
[[ -f $other/studora-launcher.exe ]] || fail "launcher not installed in $other"
[[ $(reg_value "$uninstall_key" InstallLocation) == "$other_win" ]] || fail "install location not recorded"
rm -f "$work/record.txt"
wine "$work/0.1.3.exe" /S /UPDATE /R /ARGS "$link" || fail "the update failed"
cmp -s "$work/0.1.3.bin" "$other/studora-launcher.exe" || fail "the update did not land in $other"
[[ ! -e $app/studora-launcher.exe ]] || fail "the update installed a second copy in $app"
wait_for 30 test -f "$work/record.txt" || fail "the updated launcher was not started"
grep -qxF "module:$other_win\\studora-launcher.exe" <(tr -d '\r' < "$work/record.txt") \
  || fail "not the launcher in the chosen folder: $(cat "$work/record.txt")"
[[ $(reg_value "$scheme_key\\shell\\open\\command" "") == "\"$other_win\\studora-launcher.exe\" \"%1\"" ]] \
  || fail "the scheme does not start the launcher in the chosen folder"
strings -el "$menu" | grep -qF "$other_win" || fail "the Start-menu entry does not point into $other_win"
# An install made before the folder was recorded is found by its program.
wine reg delete "$uninstall_key" /v InstallLocation /f >/dev/null
wine "$work/0.1.4.exe" /S /UPDATE || fail "the update failed"
cmp -s "$work/0.1.4.bin" "$other/studora-launcher.exe" || fail "the update of an older install did not land in $other"
[[ ! -e $app/studora-launcher.exe ]] || fail "the update of an older install made a second copy in $app"
[[ $(reg_value "$uninstall_key" InstallLocation) == "$other_win" ]] || fail "install location not recorded"

echo "== uninstall keeps the scheme when another copy was started last and holds it"
other_copy='"C:\Portable\studora-launcher.exe" "%1"'
wine reg add "$scheme_key\\shell\\open\\command" /ve /d "$other_copy" /f >/dev/null
wine "$other/uninstall.exe" /S || fail "the uninstaller failed"
wait_for 60 test ! -e "$other/uninstall.exe" || fail "files left in $other"
[[ $(reg_value "$scheme_key\\shell\\open\\command" "") == "$other_copy" ]] || fail "another copy's scheme was removed"
wine reg delete "$scheme_key" /f >/dev/null
rm -rf "$WINEPREFIX/drive_c/Spiele mit Blank"

echo "== the real installer carries the marked launcher"
grep -qa 'STUDORA-INSTALLER-KIND:=NSS' "$cross/packaging/launcher/studora-launcher.exe" || fail "marker not set"
echo "PASS"
