; The launcher's Windows installer: a per-user install that needs no administrator rights.
;
; Command line (besides NSIS's own /S for silent and /D=<dir>, which must come last):
;   /P        passive: only the progress page, nothing to click
;   /UPDATE   update in place: the user's data is kept (it lives in the profile, not here)
;   /R        start the launcher when the installation is done
;   /ARGS a…  everything after /ARGS is the launcher's command line for /R, passed unchanged
;
; makensis -DLAUNCHER=<studora-launcher.exe> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe> [-DICON=<icon.ico>] installer.nsi

Unicode true
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}

!ifndef VERSION
  !define VERSION "0.1.2"
!endif
!ifndef OUTFILE
  !define OUTFILE "Studora-${VERSION}-installer.exe"
!endif
!ifndef LAUNCHER
  !error "define LAUNCHER as the path of studora-launcher.exe"
!endif

!define PRODUCT "Studora"
!define EXE "studora-launcher.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "studora"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "studora"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif

Var Passive
Var Restart
Var LaunchArgs

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; Splits the command line at " /ARGS": options are read only before it, so a play link
; such as plinthwave://play/… among the launcher's arguments is never taken for /P.
Function .onInit
  ${GetParameters} $0
  StrCpy $0 " $0"      ; so that /ARGS is found also as the very first parameter
  StrCpy $LaunchArgs ""
  ${StrStr} $1 $0 " /ARGS"
  ${If} $1 != ""
    StrLen $2 $1
    StrLen $3 $0
    IntOp $3 $3 - $2
    StrCpy $4 $0 $3      ; the options before /ARGS
    StrCpy $LaunchArgs $1 "" 6
    ; drop the blank that separates /ARGS from the first argument
    StrCpy $5 $LaunchArgs 1
    ${If} $5 == " "
      StrCpy $LaunchArgs $LaunchArgs "" 1
    ${EndIf}
    StrCpy $0 $4
  ${EndIf}
  StrCpy $0 " $0 "
  ${StrStr} $1 $0 " /P "
  ${If} $1 != ""
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ${StrStr} $1 $0 " /R "
  ${If} $1 != ""
    StrCpy $Restart 1
  ${EndIf}
FunctionEnd

Section "Studora" SecMain
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${LAUNCHER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "studora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function .onInstSuccess
  ${If} $Restart == 1
    Exec '"$INSTDIR\${EXE}" $LaunchArgs'
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The link-scheme registration belongs to the launcher; remove it with the program.
  DeleteRegKey HKCU "Software\Classes\plinthwave"
SectionEnd
