; Puts the program's AppUserModelID on a shortcut, so a pinned shortcut and the running program
; (which sets the same identity at start-up) share one taskbar button. Debian's NSIS has no
; WinShell plug-in: this goes through the shortcut's IPropertyStore with the System plug-in.
;   !insertmacro GLW_SET_AUMID "<shortcut.lnk>" "<id>"
!macro GLW_SET_AUMID LINK ID
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  ; CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW)
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r0'
  ${If} $0 = 0
    ; IPersistFile: Load(path, STGM_READWRITE)
    System::Call '$1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r2) i .r0'
    ${If} $0 = 0
      System::Call '$2->5(w "${LINK}", i 2) i .r0'
      ; IPropertyStore: SetValue(PKEY_AppUserModel_ID, VT_LPWSTR), Commit
      System::Call '$1->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r3) i .r0'
      ${If} $0 = 0
        System::Call '*(&g16 "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r4'
        System::Call '*(&w128 "${ID}") p .r5'
        System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, p r5, p 0) p .r0'
        System::Call '$3->6(p r4, p r0)'
        System::Call '$3->7()'
        System::Free $0
        System::Free $4
        System::Free $5
        System::Call '$3->2()'
        ; IPersistFile: Save(path, TRUE)
        System::Call '$2->6(w "${LINK}", i 1)'
      ${EndIf}
      System::Call '$2->2()'
    ${EndIf}
    System::Call '$1->2()'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
!macroend
