// Dialog objects: modal dialogs in a loop of their own, modeless dialogs,
// dialog data exchange, and the static and button controls.
#include "mfc/afxstate.h"
#include "user/wm.h"

// Runs dialogs on windows built from templates. DoModal and Create both go through create_dialog,
// which parks the object in per-thread state until AfxDlgProc subclasses the new window with it,
// so m_hWnd is set before OnInitDialog runs. Create then returns, while DoModal pumps messages
// until EndDialog clears kContinueModal or the window goes. Data exchange runs at init and again
// on OK; a failure is thrown as a user exception, which UpdateData turns into FALSE.
IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)

CStatic::~CStatic() = default;
CButton::~CButton() = default;

BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, &CDialog::OnOK)
  ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

namespace {

constexpr UINT kContinueModal = 0x0001;

// Creates the dialog from its template with AfxDlgProc, which attaches `dlg`
// at the first message the new window's dialog procedure gets.
HWND create_dialog(CDialog* dlg, LPCTSTR name, HWND parent) {
  auto& s = winp::mfc::thread_state();
  CDialog* saved = s.pending_dialog;
  s.pending_dialog = dlg;
  HWND h = ::CreateDialogParamW(AfxGetResourceHandle(), name, parent, &AfxDlgProc, 0);
  // Still pending means no dialog procedure call claimed the object, as when creation fails.
  // Restoring the previous value keeps a later dialog from attaching to this one.
  if (s.pending_dialog == dlg) s.pending_dialog = saved;
  return h;
}

}  // namespace

INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  CWnd* w = CWnd::FromHandlePermanent(hwnd);
  auto& s = winp::mfc::thread_state();
  if (!w && s.pending_dialog) {
    CDialog* d = s.pending_dialog;
    // Cleared before subclassing, so that a further dialog window created on this thread cannot
    // claim the same object.
    s.pending_dialog = nullptr;
    if (d->SubclassWindow(hwnd)) w = d;
  }
  if (message != WM_INITDIALOG) return FALSE;
  CDialog* d = DYNAMIC_DOWNCAST(CDialog, w);
  return d ? d->OnInitDialog() : TRUE;
}

CDialog::CDialog(UINT id_template, CWnd* parent)
    : m_lpszTemplateName(MAKEINTRESOURCEW(id_template)), m_pParentWnd(parent) {}

CDialog::CDialog(LPCTSTR template_name, CWnd* parent) : m_lpszTemplateName(template_name), m_pParentWnd(parent) {}

// Destroying here lets CDialog's own handlers still see the closing messages; in ~CWnd they would
// be gone. The thread test is needed because a window can be destroyed only by the thread that
// created it.
CDialog::~CDialog() {
  if (m_hWnd && FromHandlePermanent(m_hWnd) == this &&
      ::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId())
    DestroyWindow();
}

INT_PTR CDialog::DoModal() {
  // The owner: the parent's top-level window, else the main window when that is another window.
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  if (!owner) {
    CWnd* main = AfxGetMainWnd();
    if (main && main != this && ::IsWindow(main->m_hWnd)) owner = main->m_hWnd;
  }
  // A parent may be a child window, but the whole top-level window has to be blocked.
  if (owner) owner = ::GetAncestor(owner, GA_ROOT);
  bool enable_owner = false;
  // An owner that is already disabled, say by an outer modal dialog, is left so and is not enabled
  // at the end.
  if (owner && ::IsWindowEnabled(owner)) {
    ::EnableWindow(owner, FALSE);
    enable_owner = true;
  }
  m_nModalResult = -1;
  // Set before creation, because OnInitDialog runs inside create_dialog and may call EndDialog.
  // The cleared flag then skips the loop, and the result it stored is returned.
  m_nFlags |= kContinueModal;
  HWND h = create_dialog(this, m_lpszTemplateName, owner);
  bool quit = false;
  WPARAM quit_code = 0;
  if (h && m_hWnd == h && (m_nFlags & kContinueModal)) {
    if (!::IsWindowVisible(h)) ::ShowWindow(h, SW_SHOWNORMAL);
    ++winp::user::modal_depth();
    winp::user::modal_entered();
    MSG msg;
    // The IsWindow test ends the loop when the dialog is destroyed without EndDialog; the result
    // then stays -1.
    while ((m_nFlags & kContinueModal) && ::IsWindow(h)) {
      BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
      if (r <= 0) {
        quit = r == 0;
        quit_code = msg.wParam;
        break;
      }
      if (!AfxPreTranslateMessage(&msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    --winp::user::modal_depth();
  }
  m_nFlags &= ~kContinueModal;
  if (quit) m_nModalResult = -1;
  // The owner comes back before the dialog goes, so activation returns to it.
  bool was_active = m_hWnd && ::GetActiveWindow() == m_hWnd;
  if (m_hWnd && ::IsWindow(m_hWnd))
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                   SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
  if (enable_owner) ::EnableWindow(owner, TRUE);
  if (owner && was_active) ::SetActiveWindow(owner);
  if (m_hWnd) DestroyWindow();
  // WM_QUIT was taken by this inner loop, so it is posted again with its exit code for the loop
  // outside.
  if (quit) ::PostQuitMessage(static_cast<int>(quit_code));
  return m_nModalResult;
}

BOOL CDialog::Create(LPCTSTR template_name, CWnd* parent) {
  if (m_hWnd) return FALSE;
  m_lpszTemplateName = template_name;
  m_pParentWnd = parent;
  HWND h = create_dialog(this, template_name, parent ? parent->m_hWnd : nullptr);
  // A window alone is not enough: the object must also have been attached to it.
  return h && m_hWnd == h;
}

BOOL CDialog::OnInitDialog() {
  if (!UpdateData(FALSE)) {
    EndDialog(-1);
    return FALSE;
  }
  return TRUE;
}

// The first result wins. After EndDialog(IDOK) the flag is clear, so a following
// EndDialog(IDCANCEL) leaves m_nModalResult at IDOK.
void CDialog::EndDialog(int result) {
  if (m_nFlags & kContinueModal) {
    m_nModalResult = result;
    m_nFlags &= ~kContinueModal;
  }
  ::EndDialog(m_hWnd, result);
}

void CDialog::OnOK() {
  // A failed exchange keeps the dialog open so that the user can correct the input.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::PreTranslateMessage(MSG* msg) {
  if (CWnd::PreTranslateMessage(msg)) return TRUE;
  bool input = (msg->message >= WM_KEYFIRST && msg->message <= WM_KEYLAST) ||
               (msg->message >= WM_MOUSEFIRST && msg->message <= WM_MOUSELAST);
  // IsDialogMessageW gives the dialog its Tab, arrow, Enter and Esc handling. When it returns TRUE
  // it has already dispatched the message, so the loop must not do so again.
  return input && m_hWnd && ::IsDialogMessageW(m_hWnd, msg);
}

// Tries the dialog's own message maps, then the parent, the current thread and finally the
// application. The application is skipped when it is the current thread, which would otherwise be
// asked twice.
BOOL CDialog::OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo) {
  if (CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo)) return TRUE;
  // Only plain commands travel on, and never system commands.
  if (nCode != CN_COMMAND || nID == 0 || nID >= 0xF000) return FALSE;
  if (CWnd* owner = GetParent())
    if (owner != this && owner->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo)) return TRUE;
  CWinThread* thread = winp::mfc::thread_state().thread;
  if (thread && thread->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo)) return TRUE;
  CWinApp* app = AfxGetApp();
  return app && static_cast<CWinThread*>(app) != thread && app->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

// ---- data exchange ----

HWND CDataExchange::PrepareCtrl(int id) {
  HWND h = m_pDlgWnd ? ::GetDlgItem(m_pDlgWnd->m_hWnd, id) : nullptr;
  if (!h) {
    ::OutputDebugStringW(u"DDX: no control with that id in the dialog\n");
    Fail();
  }
  return h;
}

void CDataExchange::Fail() { AfxThrowUserException(); }

void AFXAPI DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // The exchange runs again on each UpdateData, but a control is subclassed just once.
  if (control.m_hWnd) return;
  HWND h = dx->PrepareCtrl(id);
  if (!control.SubclassWindow(h)) dx->Fail();
}
