/*
 * Shows one modal prompt, its layout picked by language index, or brings an already running prompt
 * forward and quits.
 */
#include "language.h"
#include "ovidra.h"

COvidraApp::COvidraApp() : CWinApp(u"T7415Ovidra") {}

BOOL COvidraApp::InitInstance() {
  HWND running = nullptr;
  EnumWindows(FindRunningPrompt, reinterpret_cast<LPARAM>(&running));
  if (running) {
    ::ShowWindow(running, SW_SHOWNORMAL);
    ::SetForegroundWindow(running);
    return FALSE;
  }
  InitCommonControls();
  CWinApp::InitInstance();

  // The templates name this class: the system dialog class under the prompt's name.
  WNDCLASSW cls{};
  if (GetClassInfoW(nullptr, u"#32770", &cls)) {
    cls.lpszClassName = u"T7415Ovidra";
    RegisterClassW(&cls);
  }

  WCHAR key[64];
  BuildKeyPath(m_lpCmdLine, key);
  WCHAR library[MAX_PATH] = {};
  const int index = GetLanguageDllName(library, key);
  // Arabic (4) and Hebrew (11) are the table's right-to-left languages.
  if (index == 4 || index == 11) {
    COvidraDlgArabic dlg(m_lpCmdLine);
    m_pMainWnd = &dlg;
    dlg.DoModal();
  } else {
    COvidraDlg dlg(m_lpCmdLine);
    m_pMainWnd = &dlg;
    dlg.DoModal();
  }
  // The dialog was local to its branch, so the pointer would dangle.
  m_pMainWnd = nullptr;
  // FALSE skips the application's message loop; DoModal has already run its own.
  return FALSE;
}

COvidraApp theApp;
