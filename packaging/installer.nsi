; The launcher's Windows installer: a per-user install that needs no administrator rights.
;
; Command line (besides NSIS's own /S for silent and /D=<dir>, which must come last):
;   /P        passive: only the progress page, nothing to click
;   /UPDATE   update in place: the user's data is kept (it lives in the profile, not here)
;   /R        start the launcher when the installation is done
;   /ARGS a…  everything after /ARGS is the launcher's command line for /R (and for the finish
;             page's "Run Studora"), passed unchanged
; Without /D= an update goes to the folder of the earlier install (InstallLocation), else to
; %LOCALAPPDATA%\Programs\Studora. NSIS keeps at most 1,023 characters of its command line:
; a longer one is refused (exit status 2) rather than read cut short.
;
; makensis -DLAUNCHER=<studora-launcher.exe> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe> [-DICON=<icon.ico>] installer.nsi

Unicode true
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
!include "Win\COM.nsh"
!include "Win\Propkey.nsh"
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
; The link scheme, written as the launcher itself writes it on every start.
!define SCHEME_KEY "Software\Classes\plinthwave"
!define LAUNCH_COMMAND '"$INSTDIR\${EXE}" "%1"'
; The taskbar groups the launcher's windows and the Start-menu entry by this ID.
!define APP_ID "com.studora.launcher"
; NSIS's strings hold 1,024 characters with the terminating zero; one of exactly the
; longest length may have been cut.
!define LONGEST_STRING 1022

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An update installs in place, where the user put the first install.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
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
; "Run Studora" at the end of an install the user clicked through; with /P, /S or /R the
; finish page is not shown (/R starts the launcher by itself).
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassiveOrRestart
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncher
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Function SkipWhenPassiveOrRestart
  ${If} $Passive == 1
  ${OrIf} $Restart == 1
    Abort
  ${EndIf}
FunctionEnd

; Ends the installer before it does anything, with exit status 2 and, unless silent, the
; reason in a message box.
!macro Refuse text
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel 2
  Quit
!macroend

; Splits the command line at " /ARGS": options are read only before it, so a play link
; such as plinthwave://play/… among the launcher's arguments is never taken for /P.
Function .onInit
  ; A command line of the longest length may have lost its end, and with it the
  ; launcher's arguments: refuse it rather than start the launcher with a cut link.
  StrLen $0 $CMDLINE
  ${If} $0 > ${LONGEST_STRING}
    !insertmacro Refuse "The installer's command line is too long (more than ${LONGEST_STRING} characters)."
  ${EndIf}
  ; Installs made before InstallLocation was written are found by their program
  ; (DisplayIcon); /D= still has the last word.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "DisplayIcon"
  ${If} $0 == ""
  ${AndIf} $1 != ""
  ${AndIf} $INSTDIR == "$LOCALAPPDATA\Programs\${PRODUCT}"
  ${AndIf} ${FileExists} $1
    ${GetParent} $1 $INSTDIR
  ${EndIf}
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
  Call PlaceLauncher
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${EXE}"
  Push "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Call SetShortcutAppId
  ; Play links work at once, before the launcher has run and registered itself.
  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:Studora game link"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '${LAUNCH_COMMAND}'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "studora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; Last: only a version whose launcher is in place is recorded.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
SectionEnd

; Ends the install as failed: nothing more is written, and the version is not recorded.
!macro FailInstall text
  Delete "$INSTDIR\${EXE}.new"
  DetailPrint "${text}"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel 2
  Abort "${text}"
!macroend

; Puts the new launcher in place. A launcher that is still running keeps its program
; file open, so that it can be neither overwritten nor deleted, but it can be renamed:
; it is moved aside to <exe>.old-<n>, which the launcher deletes when it next starts.
; The new program is written beside it first, so that the old one stays whole and in
; place until the new one can take its name.
Function PlaceLauncher
  Delete "$INSTDIR\${EXE}.new"
  ; Copies moved aside by earlier updates whose launchers have ended since.
  Delete "$INSTDIR\${EXE}.old-*"
  ClearErrors
  SetOverwrite try
  File "/oname=${EXE}.new" "${LAUNCHER}"
  SetOverwrite on
  ${If} ${Errors}
    !insertmacro FailInstall "${PRODUCT} could not be written to $INSTDIR."
  ${EndIf}
  retry:
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    Delete "$INSTDIR\${EXE}"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    StrCpy $R0 1
    ${While} ${FileExists} "$INSTDIR\${EXE}.old-$R0"
      IntOp $R0 $R0 + 1
    ${EndWhile}
    ClearErrors
    Rename "$INSTDIR\${EXE}" "$INSTDIR\${EXE}.old-$R0"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is still running and its program cannot be replaced.$\r$\n$\r$\nClose every ${PRODUCT} window, then choose Retry." \
      /SD IDCANCEL IDRETRY retry
    !insertmacro FailInstall "${PRODUCT} is still running and its program could not be replaced."
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\${EXE}.new" "$INSTDIR\${EXE}"
  ${If} ${Errors}
    !insertmacro FailInstall "${PRODUCT} could not be written to $INSTDIR."
  ${EndIf}
FunctionEnd

; Gives the shortcut on the stack the launcher's AppUserModelID, so that Windows groups
; its windows under it. A failure leaves a plain shortcut.
;   $R1 the shortcut's path, $R2 the shell link, $R3 its IPersistFile, $R4 its
;   IPropertyStore, $R5 a call's result, $R6 the ID text, $R7 the key, $R8 the value
Function SetShortcutAppId
  Exch $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R7
  Push $R8
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r12 ""
  ${If} $R2 P<> 0
    ${IUnknown::QueryInterface} $R2 '("${IID_IPersistFile}",.r13)'
    ${If} $R3 P<> 0
      ${IPersistFile::Load} $R3 '("$R1",${STGM_READWRITE}).r15'
      ${If} $R5 = 0
        ${IUnknown::QueryInterface} $R2 '("${IID_IPropertyStore}",.r14)'
        ${If} $R4 P<> 0
          System::Call '*(&w128 "${APP_ID}")p.r16'
          System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r17'
          System::Call '*${SYSSTRUCT_PROPVARIANT}(${VT_LPWSTR},,p r16)p.r18'
          ${IPropertyStore::SetValue} $R4 '($R7,$R8).r15'
          ${If} $R5 = 0
            ${IPropertyStore::Commit} $R4 ".r15"
          ${EndIf}
          System::Free $R8
          System::Free $R7
          System::Free $R6
          ${IUnknown::Release} $R4 ""
          ${If} $R5 = 0
            ${IPersistFile::Save} $R3 '("$R1",1)'
          ${EndIf}
        ${EndIf}
      ${EndIf}
      ${IUnknown::Release} $R3 ""
    ${EndIf}
    ${IUnknown::Release} $R2 ""
  ${EndIf}
  Pop $R8
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd

; Starts the installed launcher with the arguments after /ARGS, unless that command line
; would not fit in NSIS's strings and so lose its end.
Function StartLauncher
  StrLen $0 "$INSTDIR\${EXE}"
  StrLen $1 $LaunchArgs
  IntOp $0 $0 + $1
  IntOp $0 $0 + 3      ; the quotes and the blank
  ${If} $0 > ${LONGEST_STRING}
    DetailPrint "The launcher's command line is too long to start it."
    MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} is installed, but its command line is too long to start it." /SD IDOK
    Return
  ${EndIf}
  Exec '"$INSTDIR\${EXE}" $LaunchArgs'
FunctionEnd

Function .onInstSuccess
  ${If} $Restart == 1
    Call StartLauncher
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${EXE}.old-*"
  Delete "$INSTDIR\${EXE}.new"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The link scheme goes with the program, unless a copy elsewhere was started last and
  ; holds it now (the launcher registers itself on every start).
  ReadRegStr $0 HKCU "${SCHEME_KEY}\shell\open\command" ""
  ${If} $0 == '${LAUNCH_COMMAND}'
    DeleteRegKey HKCU "${SCHEME_KEY}"
  ${EndIf}
SectionEnd
