; The Windows installer, kivonet-<version>-setup.exe, built by cmake/WindowsPackage.cmake with makensis:
;   makensis -DVERSION=1.0.0 -DSTAGE=<folder with kivonet.exe, kivonet-config.exe, README.txt>
;            -DOUTFILE=<setup.exe> kivonet.nsi
; Installs into Program Files, adds Start-menu entries, and on request registers the service KIVONet
; with the COM port, TCP ports and password asked for. Silent installation for administrators:
;   kivonet-<version>-setup.exe /S [/SERVICE=1] [/COM=N] [/PORT=N] [/HTTPPORT=N] [/PASSWORD=TEXT]
;                              [/START=0] [/D=FOLDER]
; and removal: uninstall.exe /S [/REMOVEDATA=1] (the service's files in %ProgramData%\KIVONet are kept
; unless asked).
; A 64-bit installer: the programs are 64-bit, and so is the Wine the checks run it under.
Target amd64-unicode
!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

Name "KIVONet ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\KIVONet"
InstallDirRegKey HKLM "Software\KIVONet" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "KIVONet ${VERSION}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KIVONet"

Var Service      ; 1: register the service
Var ComPort      ; 1 to 9
Var TcpPort      ; the line protocol's port
Var HttpPort     ; the web page's port
Var Password     ; the client and web password; empty: the record's default
Var StartNow     ; 1: start the service at the end
Var RemoveData   ; uninstaller: 1 removes %ProgramData%\KIVONet
Var DataDir
Var ServiceBox
Var ComField
Var TcpField
Var HttpField
Var PasswordField
Var RemoveBox

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
Page custom ServicePage ServicePageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "KIVONet needs a 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  StrCpy $DataDir "$APPDATA\KIVONet"
  StrCpy $Service 0
  StrCpy $ComPort 1
  StrCpy $TcpPort 3001
  StrCpy $HttpPort 8080
  StrCpy $Password ""
  StrCpy $StartNow 1
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SERVICE=" $R1
  ${IfNot} ${Errors}
    StrCpy $Service $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/COM=" $R1
  ${IfNot} ${Errors}
    StrCpy $ComPort $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/PORT=" $R1
  ${IfNot} ${Errors}
    StrCpy $TcpPort $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/HTTPPORT=" $R1
  ${IfNot} ${Errors}
    StrCpy $HttpPort $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/PASSWORD=" $R1
  ${IfNot} ${Errors}
    StrCpy $Password $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/START=" $R1
  ${IfNot} ${Errors}
    StrCpy $StartNow $R1
  ${EndIf}
FunctionEnd

Function ServicePage
  !insertmacro MUI_HEADER_TEXT "Windows service" "Run KIVONet unattended, started with Windows."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateCheckbox} 0 0 100% 12u "Install the service KIVONet (headless; no window)"
  Pop $ServiceBox
  ${If} $Service == 1
    ${NSD_Check} $ServiceBox
  ${EndIf}
  ${NSD_CreateLabel} 0 22u 40% 12u "Serial port COM (1 to 9):"
  Pop $0
  ${NSD_CreateNumber} 42% 20u 20% 12u "$ComPort"
  Pop $ComField
  ${NSD_CreateLabel} 0 40u 40% 12u "TCP port of the line protocol:"
  Pop $0
  ${NSD_CreateNumber} 42% 38u 20% 12u "$TcpPort"
  Pop $TcpField
  ${NSD_CreateLabel} 0 58u 40% 12u "Port of the web page:"
  Pop $0
  ${NSD_CreateNumber} 42% 56u 20% 12u "$HttpPort"
  Pop $HttpField
  ${NSD_CreateLabel} 0 76u 40% 12u "Password (empty: keep the default):"
  Pop $0
  ${NSD_CreatePassword} 42% 74u 40% 12u "$Password"
  Pop $PasswordField
  ${NSD_CreateLabel} 0 96u 100% 30u "The configuration record, the state files, the password file and the service's log are kept in $DataDir. The Start-menu entry KIVONet opens the window with the same settings (while the service runs, it finds the serial port in use)."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function ServicePageLeave
  ${NSD_GetState} $ServiceBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Service 1
  ${Else}
    StrCpy $Service 0
  ${EndIf}
  ${NSD_GetText} $ComField $ComPort
  ${NSD_GetText} $TcpField $TcpPort
  ${NSD_GetText} $HttpField $HttpPort
  ${NSD_GetText} $PasswordField $Password
  ${If} $ComPort < 1
  ${OrIf} $ComPort > 9
    MessageBox MB_ICONEXCLAMATION "The serial port is COM1 to COM9."
    Abort
  ${EndIf}
FunctionEnd

Section "KIVONet"
  SetOutPath "$INSTDIR"
  ; An upgrade: the running service holds kivonet.exe.
  IfFileExists "$INSTDIR\kivonet.exe" 0 +2
    nsExec::Exec '"$INSTDIR\kivonet.exe" --uninstall-service'
  File "${STAGE}\kivonet.exe"
  File "${STAGE}\kivonet-config.exe"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The service's files and the window's: a folder that users may write to, so that the window and
  ; kivonet-config run without administrator rights (the password file keeps its own access list).
  CreateDirectory "$DataDir"
  nsExec::Exec 'icacls "$DataDir" /grant *S-1-5-32-545:(OI)(CI)M'
  ; The record's other settings are kept from an earlier installation.
  nsExec::ExecToLog '"$INSTDIR\kivonet-config.exe" set "$DataDir\KIVONetCFG.txt" --com $ComPort --tcp-port $TcpPort'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION "The configuration record could not be written (status $0)." /SD IDOK
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\KIVONet"
  ; The window with the same record; its own state file, since a running service holds its own.
  CreateShortcut "$SMPROGRAMS\KIVONet\KIVONet.lnk" "$INSTDIR\kivonet.exe" \
    "--config $\"$DataDir\KIVONetCFG.txt$\" --state-file $\"$DataDir\window.state$\" --http-port $HttpPort"
  CreateShortcut "$SMPROGRAMS\KIVONet\README.lnk" "$INSTDIR\README.txt"
  WriteINIStr "$SMPROGRAMS\KIVONet\KIVONet web page.url" "InternetShortcut" "URL" "http://localhost:$HttpPort/"

  WriteRegStr HKLM "Software\KIVONet" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "KIVONet ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} $Service == 1
    StrCpy $1 "--http-port $HttpPort"
    ${If} $Password != ""
      ; In a file only the system and administrators may read: a service's command line is on show.
      FileOpen $2 "$DataDir\password.txt" w
      FileWrite $2 "$Password$\r$\n"
      FileClose $2
      nsExec::Exec 'icacls "$DataDir\password.txt" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F'
      StrCpy $1 "$1 --password-file $\"$DataDir\password.txt$\""
    ${EndIf}
    nsExec::ExecToLog '"$INSTDIR\kivonet.exe" --install-service $1'
    Pop $0
    ${If} $0 != 0
      MessageBox MB_ICONEXCLAMATION "The service could not be installed (status $0)." /SD IDOK
    ${ElseIf} $StartNow == 1
      nsExec::ExecToLog '"$SYSDIR\net.exe" start KIVONet'
    ${EndIf}
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $DataDir "$APPDATA\KIVONet"
  StrCpy $RemoveData 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA=" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveData $R1
  ${EndIf}
FunctionEnd

Function un.DataPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateCheckbox} 0 0 100% 24u "Also remove the service's configuration record, state file, password and log in $DataDir"
  Pop $RemoveBox
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $RemoveBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  nsExec::ExecToLog '"$INSTDIR\kivonet.exe" --uninstall-service'
  Delete "$INSTDIR\kivonet.exe"
  Delete "$INSTDIR\kivonet-config.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\KIVONet\KIVONet.lnk"
  Delete "$SMPROGRAMS\KIVONet\README.lnk"
  Delete "$SMPROGRAMS\KIVONet\KIVONet web page.url"
  RMDir "$SMPROGRAMS\KIVONet"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\KIVONet"
  ${If} $RemoveData == 1
    RMDir /r "$DataDir"
  ${EndIf}
SectionEnd
