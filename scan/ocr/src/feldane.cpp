// Feldane: a program without a window that runs the OCR engine on one
// scanned image and ends with exit code 0, whatever happened.
#include <feldane/runner.h>

#include <win/commctrl.h>
#include <win/mfc/afxwin.h>

namespace {

// The program's dialog: built and destroyed at start-up, never shown.
class COCRDlg : public CDialog {
 public:
  COCRDlg() : CDialog(UINT(100)) {}
};

class CFeldaneApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    CWinApp::InitInstance();
    COCRDlg dlg;
    feldane::RunOcr(GetCommandLineW());
    // No message loop: the exit code is ExitInstance's, 0.
    return FALSE;
  }
};

CFeldaneApp theApp;

}  // namespace
