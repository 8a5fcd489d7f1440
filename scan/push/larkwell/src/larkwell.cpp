// Larkwell: a program without a visible window that watches the still-image
// USB ports for the scan button and starts the push-scan program.
#include <larkwell/monitor.h>

#include <win/commctrl.h>
#include <win/mfc/afxwin.h>

namespace {

// The hidden main window: it keeps the message loop alive and takes the power broadcasts.
class CLarkwellDlg : public CDialog {
 public:
  // The number 102 is the dialog resource; Create in InitInstance asks for the same one.
  CLarkwellDlg() : CDialog(UINT(102)) {}

 protected:
  LRESULT OnPowerBroadcast(WPARAM event, LPARAM) {
    if (event == PBT_APMSUSPEND) larkwell::g_paused = true;
    // Windows sends the automatic resume on each wake, with or without a user present, so a pause
    // set at suspend does not outlast the sleep.
    if (event == PBT_APMRESUMEAUTOMATIC) larkwell::g_paused = false;
    return TRUE;
  }
  void OnEndSession(bool ending) {
    if (ending) PostQuitMessage(0);
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CLarkwellDlg, CDialog)
ON_MESSAGE(WM_POWERBROADCAST, &CLarkwellDlg::OnPowerBroadcast)
ON_WM_ENDSESSION()
END_MESSAGE_MAP()

class CLarkwellApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    CWinApp::InitInstance();
    push::Log(u"Larkwell===>Enter");
    WCHAR ini[push::kPathChars];
    larkwell::GetIniFilePath(ini);
    push::Log(u"ini path: %s", ini);

    WCHAR prefix[push::kPathChars] = {};
    GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", prefix, push::kPathChars, ini);
    WCHAR name[push::kPathChars + 32];
    // A file prefix of abc gives Local\abc_SCANMONITOR, so there is one monitor for each prefix in
    // a logon session.
    swprintf_s(name, sizeof name / sizeof name[0], u"Local\\%s_SCANMONITOR", prefix);
    push::Log(u"mutex name: %s", name);
    mutex_ = CreateMutexW(nullptr, TRUE, name);
    // The error is read before the next log call can overwrite it. CreateMutexW returns a handle
    // for an existing mutex too, so the error alone tells a second copy that it must leave.
    const DWORD error = GetLastError();
    push::Log(u"hMutex is %p, the last error is %d", mutex_, static_cast<int>(error));
    if (error == ERROR_ALREADY_EXISTS) {
      push::Log(u"Larkwell===>Leave");
      return FALSE;
    }
    if (!dlg_.Create(UINT(102))) return FALSE;
    m_pMainWnd = &dlg_;
    // The sweep never returns, so it needs a thread beside the message loop. Closing the handle
    // does not stop the thread.
    HANDLE thread = CreateThread(nullptr, 0, larkwell::StartMonitor2, nullptr, 0, nullptr);
    if (thread) CloseHandle(thread);
    return TRUE;
  }
  int ExitInstance() override {
    if (mutex_) CloseHandle(mutex_);
    mutex_ = nullptr;
    return CWinApp::ExitInstance();
  }

 private:
  HANDLE mutex_ = nullptr;
  CLarkwellDlg dlg_;
};

CLarkwellApp theApp;

}  // namespace
