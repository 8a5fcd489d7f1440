// The application object: everything before and after the hidden scan dialog.
#include <app_trace.h>
#include <quillon_app.h>
#include <quillon_dlg.h>
#include <win/kernel.h>
#include <win/shell.h>
#include <win/user.h>

#include <cstring>

namespace {
CQuillonApp* g_app = nullptr;
}

BEGIN_MESSAGE_MAP(CQuillonApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CQuillonApp::CQuillonApp() { g_app = this; }

CQuillonApp* QuillonApp() { return g_app; }

// Returns FALSE on every path, so the framework goes on to ExitInstance without a message loop;
// the dialog's whole life is inside RunScanDialog. The language is set before the busy message,
// whose text is loaded from the resources.
BOOL CQuillonApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  CWinApp::InitInstance();
  AfxEnableControlContainer();
  SetUnhandledExceptionFilter(QuillonExceptionFilter);
  RemoveStaleMailCopies();

  // The key: the first argument, else the command line after the program name, else (a moment
  // later) the whole command line.
  CString key;
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    if (argc > 1) key = argv[1];
    // The array and its strings are one block, so a single call frees them; the key was copied
    // before.
    LocalFree(argv);
  }
  if (key.IsEmpty() && m_lpCmdLine) key = m_lpCmdLine;
  Sleep(300);
  if (key.IsEmpty()) key = GetCommandLineW();
  AppTraceW(key);

  WCHAR ini[MAX_PATH] = {};
  GetIniFilePath(ini);
  // An empty key is looked up as the empty key: a null one would list the section's keys.
  WCHAR by_key[MAX_PATH] = {};
  GetPrivateProfileStringW(u"Data Source", key, u"", by_key, MAX_PATH, ini);
  WCHAR by_device[50] = {};
  // The name from GetTWAINSourceName wins; the entry found under the key is used only when that
  // call reports none.
  NarrowSourceName(GetTWAINSourceName(ini, by_device) ? by_device : by_key, m_szSourceName);

  WCHAR prefix[MAX_PATH] = {};
  GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", prefix, MAX_PATH, ini);
  CString name;
  name.Format(u"Global\\%s_sign", prefix);
  // Opened only to learn whether the mutex exists. It is not waited on, and null means not busy.
  HANDLE busy = OpenMutexW(READ_CONTROL, FALSE, name);

  const int index = Language();
  const LANGID language = LanguageIndexToLangId(index);
  AppTrace("oslanid is %x, landis is %d", language, index);
  OSVERSIONINFOW version{};
  // GetVersionExW fails unless the size is set beforehand.
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExW(&version) && version.dwMajorVersion < 6)
    SetThreadLocale(MAKELCID(language, SORT_DEFAULT));
  else
    SetThreadUILanguage(language);

  if (busy) {
    CloseHandle(busy);
    CString text;
    text.LoadString(IDS_OPEN_SOURCE_FAILED);
    g_strRelabelOK.LoadString(IDS_RELABEL_OK);
    g_strRelabelTitle.LoadString(IDS_RELABEL_ERROR);
    InstallRelabelHook();
    MessageBoxW(nullptr, text, nullptr, MB_OK | MessageBoxReading());
    return FALSE;
  }

  WCHAR flag[16] = {};
  GetPrivateProfileStringW(u"TWAIN", u"HasIDCardScanNoImageProcess", u"", flag, 16, ini);
  // Five characters include the terminator, so "TRUE" matches but "TRUE1" and "true" do not.
  if (std::char_traits<char16_t>::compare(flag, u"TRUE", 5) == 0) {
    m_bIDCardNoImageProcess = TRUE;
    AppTrace("the id card without image processing!");
  }

  name.Format(u"Local\\%s_SCANAPPFLAG", prefix);
  m_hSingleInstance = CreateMutexW(nullptr, TRUE, name);
  // Must directly follow CreateMutexW: an existing mutex also yields a valid handle, and only the
  // error code tells the two apart.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CString window_class;
    window_class.Format(u"%s%s", prefix, u"UIFLAG");
    if (HWND other = FindWindowW(window_class, nullptr)) {
      if (IsIconic(other)) ShowWindow(other, SW_RESTORE);
      // Gives the other instance's open popup, or the window itself if it has none.
      SetForegroundWindow(GetLastActivePopup(other));
    }
    return FALSE;
  }

  RunScanDialog(*this);
  return FALSE;
}

// The mutex handle is held until here, so a second start during the dialog finds it.
int CQuillonApp::ExitInstance() {
  if (m_hSingleInstance && m_hSingleInstance != INVALID_HANDLE_VALUE) CloseHandle(m_hSingleInstance);
  m_hSingleInstance = nullptr;
  return CWinApp::ExitInstance();
}
