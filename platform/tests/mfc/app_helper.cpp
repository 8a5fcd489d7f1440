// A program built on the application class, started by the tests as a
// process of its own. The first word after the program name picks what
// InitInstance does; every step is appended to C:\app.log.
#include <win/mfc.h>
#include <winp/base.h>

#include <string>

namespace {

void record(const std::string& line) {
  HANDLE f = ::CreateFileW(u"C:\\app.log", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  ::SetFilePointer(f, 0, nullptr, FILE_END);
  std::string l = line + "\n";
  DWORD n = 0;
  ::WriteFile(f, l.data(), DWORD(l.size()), &n, nullptr);
  ::CloseHandle(f);
}

std::string u8(LPCWSTR s) { return s ? winp::u16_to_utf8(std::u16string(s)) : "(null)"; }

class ClosingDlg : public CDialog {
 public:
  ClosingDlg() : CDialog(200) {}

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    PostMessage(WM_CLOSE);
    return TRUE;
  }
};

class HelperApp : public CWinApp {
 public:
  HelperApp() : CWinApp(u"HelperApp") {}
  ~HelperApp() override { record("destroyed"); }

  BOOL InitInstance() override {
    CWinApp::InitInstance();
    AfxEnableControlContainer();
    std::string line = u8(m_lpCmdLine);
    record("init [" + line + "] show " + std::to_string(m_nCmdShow));
    record(std::string("app ") + (AfxGetApp() == this && AfxGetThread() == this ? "found" : "lost") +
           (AfxGetInstanceHandle() == ::GetModuleHandleW(nullptr) ? " instance" : " no instance") +
           (AfxControlContainerEnabled() ? " container" : " no container"));
    if (line.rfind("modal", 0) == 0) {
      ClosingDlg dlg;
      m_pMainWnd = &dlg;
      INT_PTR r = dlg.DoModal();
      record("modal " + std::to_string(r));
      return FALSE;
    }
    if (line.rfind("run", 0) == 0) {
      auto* dlg = new CDialog;
      if (!dlg->Create(201)) return FALSE;
      m_pMainWnd = dlg;
      // The session ends: the main window's loop ends with it.
      dlg->PostMessage(WM_ENDSESSION, TRUE, 0);
      return TRUE;
    }
    return FALSE;
  }

  int ExitInstance() override {
    record(std::string("exit ") + (m_pMainWnd && ::IsWindow(m_pMainWnd->m_hWnd) ? "main alive" : "no main"));
    if (m_pMainWnd) {
      CWnd* main = m_pMainWnd;
      main->DestroyWindow();
      delete main;
    }
    return CWinApp::ExitInstance() + 300;
  }
};

HelperApp theApp;

}  // namespace
