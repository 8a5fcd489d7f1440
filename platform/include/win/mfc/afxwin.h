// The class library's window classes: command targets with message maps,
// windows, dialogs, static and button controls, threads and the application.
//
// A window object handles a window once it is attached and subclassed: its
// message map is searched from the most derived class to the root, the first
// entry for the message wins, and a message no entry takes goes to the
// window's previous procedure (Default). Attached windows sit in one
// permanent map of the process; FromHandle gives other windows a temporary
// wrapper of the calling thread, freed at the thread's next idle time or its
// end. A window object detaches at WM_NCDESTROY and then calls PostNcDestroy,
// which may delete the object.
#pragma once

#include <win/commctrl.h>
#include <win/mfc/afxgdi.h>
#include <win/mfc/afxobject.h>
#include <win/mfc/afxtypes.h>
#include <win/mfc/cstring.h>
#include <win/user.h>

#define afx_msg

#ifndef WM_CTLCOLOR
#define WM_CTLCOLOR 0x0019
#endif
#ifndef WM_ICONERASEBKGND
#define WM_ICONERASEBKGND 0x0027
#endif
#ifndef WM_COMMANDHELP
#define WM_COMMANDHELP 0x0365
#endif
#ifndef ID_HELP
#define ID_HELP 0xE146
#endif
#ifndef HELP_CONTEXT
#define HELP_CONTEXT 0x0001
#define HELP_CONTENTS 0x0003
#endif
#ifndef CN_COMMAND
#define CN_COMMAND 0
#endif

class CCmdTarget;
class CWnd;
class CDataExchange;

// ---- message maps ----
// One entry: a window message, or WM_COMMAND with a code and a range of
// control ids, or (pnRegistered) the number a variable holds at dispatch.
// The thunk calls the handler of the class that wrote the entry.
typedef BOOL (*AFX_PMSG)(CCmdTarget* target, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  UINT nCode;
  UINT nID;
  UINT nLastID;
  const UINT* pnRegistered;
  AFX_PMSG pfn;
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (PASCAL* pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                  \
 protected:                                                    \
  static const AFX_MSGMAP* PASCAL GetThisMessageMap();         \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                     \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap() {                         \
    typedef theClass ThisClass;                                                    \
    typedef baseClass TheBaseClass;                                                \
    static_assert(sizeof(ThisClass) > 0);                                          \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                     \
  {0, 0, 0, 0, nullptr, nullptr}};                                                            \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                                         \
  }

#define AFX_THUNK(body)                                                                               \
  [](CCmdTarget * afx_target, UINT afx_message, WPARAM afx_wparam, LPARAM afx_lparam, LRESULT * afx_result) \
      -> BOOL {                                                                                       \
    ThisClass* afx_this = static_cast<ThisClass*>(afx_target);                                        \
    (void)afx_this;                                                                                   \
    (void)afx_message;                                                                                \
    (void)afx_wparam;                                                                                 \
    (void)afx_lparam;                                                                                 \
    body;                                                                                             \
    return TRUE;                                                                                      \
  }

#define ON_COMMAND(id, memberFxn) \
  {WM_COMMAND, CN_COMMAND, (UINT)(id), (UINT)(id), nullptr, AFX_THUNK((afx_this->*(memberFxn))(); *afx_result = 0)},
#define ON_BN_CLICKED(id, memberFxn) \
  {WM_COMMAND, BN_CLICKED, (UINT)(id), (UINT)(id), nullptr, AFX_THUNK((afx_this->*(memberFxn))(); *afx_result = 0)},
#define ON_MESSAGE(message, memberFxn)                \
  {(UINT)(message), 0, 0, 0, nullptr,                 \
   AFX_THUNK(*afx_result = (afx_this->*(memberFxn))(afx_wparam, afx_lparam))},
#define ON_REGISTERED_MESSAGE(nMessageVariable, memberFxn) \
  {0xC000, 0, 0, 0, &(nMessageVariable),                   \
   AFX_THUNK(*afx_result = (afx_this->*(memberFxn))(afx_wparam, afx_lparam))},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, 0, nullptr, AFX_THUNK(afx_this->OnPaint(); *afx_result = 0)},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, nullptr, AFX_THUNK(afx_this->OnDestroy(); *afx_result = 0)},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, nullptr, AFX_THUNK(afx_this->OnClose(); *afx_result = 0)},
#define ON_WM_TIMER() \
  {WM_TIMER, 0, 0, 0, nullptr, AFX_THUNK(afx_this->OnTimer(static_cast<UINT_PTR>(afx_wparam)); *afx_result = 0)},
#define ON_WM_SYSCOMMAND()             \
  {WM_SYSCOMMAND, 0, 0, 0, nullptr,    \
   AFX_THUNK(afx_this->OnSysCommand(static_cast<UINT>(afx_wparam), afx_lparam); *afx_result = 0)},
#define ON_WM_QUERYDRAGICON()          \
  {WM_QUERYDRAGICON, 0, 0, 0, nullptr, \
   AFX_THUNK(*afx_result = reinterpret_cast<LRESULT>(afx_this->OnQueryDragIcon()))},
#define ON_WM_NCHITTEST() \
  {WM_NCHITTEST, 0, 0, 0, nullptr, AFX_THUNK(*afx_result = afx_this->OnNcHitTest(CPoint(afx_lparam)))},
#define ON_WM_ENDSESSION() \
  {WM_ENDSESSION, 0, 0, 0, nullptr, AFX_THUNK(afx_this->OnEndSession(afx_wparam != 0); *afx_result = 0)},
// Every WM_CTLCOLOR* message; the handler gets the control kind (CTLCOLOR_*).
#define ON_WM_CTLCOLOR()                                                                                 \
  {WM_CTLCOLOR, 0, 0, 0, nullptr,                                                                        \
   AFX_THUNK(*afx_result = reinterpret_cast<LRESULT>(afx_this->OnCtlColor(                               \
                 CDC::FromHandle(reinterpret_cast<HDC>(afx_wparam)),                                      \
                 CWnd::FromHandle(reinterpret_cast<HWND>(afx_lparam)), afx_message - WM_CTLCOLORMSGBOX)))},

#define CTLCOLOR_MSGBOX 0
#define CTLCOLOR_EDIT 1
#define CTLCOLOR_LISTBOX 2
#define CTLCOLOR_BTN 3
#define CTLCOLOR_DLG 4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC 6

// ---- command targets ----
class WINP_API CCmdTarget : public CObject {
  DECLARE_DYNAMIC(CCmdTarget)
 public:
  CCmdTarget() = default;
  ~CCmdTarget() override;

 protected:
  // The message-map query is the first virtual a command target adds.
  static const AFX_MSGMAP* PASCAL GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

 public:
  // Runs the first WM_COMMAND entry for (id, code) in the map chain; TRUE
  // when one did.
  virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo);

 protected:
  // The first entry of the chain that takes `message` (not WM_COMMAND), or null.
  const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message) const;
};

// Thrown by a data exchange that fails; UpdateData catches it.
class WINP_API CUserException : public CException {
 public:
  CUserException() = default;
  ~CUserException() override;
};
[[noreturn]] WINP_API void AFXAPI AfxThrowUserException();

// ---- windows ----
class WINP_API CWnd : public CCmdTarget {
  DECLARE_DYNAMIC(CWnd)
 public:
  CWnd() = default;
  // A window still attached is destroyed (its derived handlers are gone by then).
  ~CWnd() override;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = nullptr;
  operator HWND() const { return m_hWnd; }
  HWND GetSafeHwnd() const { return m_hWnd; }

  static CWnd* PASCAL FromHandle(HWND h);
  static CWnd* PASCAL FromHandlePermanent(HWND h);
  static void PASCAL DeleteTempMap();

  // Puts the object in the permanent map for h (without subclassing).
  BOOL Attach(HWND h);
  HWND Detach();
  // Attaches and routes the window's messages through the object.
  BOOL SubclassWindow(HWND h);
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  HWND UnsubclassWindow();

  virtual BOOL DestroyWindow();
  virtual BOOL PreTranslateMessage(MSG* msg);
  virtual void DoDataExchange(CDataExchange* dx);
  // Runs DoDataExchange: `save` TRUE reads the controls, FALSE fills them.
  BOOL UpdateData(BOOL save = TRUE);

  // ---- the window calls ----
  CWnd* GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  void SetDlgItemText(int id, LPCTSTR text) { ::SetDlgItemTextW(m_hWnd, id, text); }
  int GetDlgItemText(int id, CString& text) const;
  void SetWindowText(LPCTSTR text) { ::SetWindowTextW(m_hWnd, text); }
  int GetWindowText(LPTSTR text, int count) const { return ::GetWindowTextW(m_hWnd, text, count); }
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }

  BOOL ShowWindow(int cmd) { return ::ShowWindow(m_hWnd, cmd); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
  void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE) { ::MoveWindow(m_hWnd, x, y, cx, cy, repaint); }
  void MoveWindow(LPCRECT rc, BOOL repaint = TRUE) {
    ::MoveWindow(m_hWnd, rc->left, rc->top, rc->right - rc->left, rc->bottom - rc->top, repaint);
  }
  BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
    return ::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
  }
  BOOL SetWindowPlacement(const WINDOWPLACEMENT* wp) { return ::SetWindowPlacement(m_hWnd, wp); }
  BOOL GetWindowPlacement(WINDOWPLACEMENT* wp) const { return ::GetWindowPlacement(m_hWnd, wp); }
  void GetClientRect(LPRECT rc) const { ::GetClientRect(m_hWnd, rc); }
  void GetWindowRect(LPRECT rc) const { ::GetWindowRect(m_hWnd, rc); }
  void ScreenToClient(LPPOINT p) const { ::ScreenToClient(m_hWnd, p); }
  void ScreenToClient(LPRECT rc) const { ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<LPPOINT>(rc), 2); }
  void ClientToScreen(LPPOINT p) const { ::ClientToScreen(m_hWnd, p); }
  void ClientToScreen(LPRECT rc) const { ::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<LPPOINT>(rc), 2); }
  // Centres the window over `alternate`, else its owner or parent, else the
  // screen, keeping it on the screen.
  void CenterWindow(CWnd* alternate = nullptr);

  DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }
  DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
  BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);

  void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
  void InvalidateRect(LPCRECT rc, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, rc, erase); }
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }

  LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
    return ::SendMessageW(m_hWnd, message, wparam, lparam);
  }
  BOOL PostMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
    return ::PostMessageW(m_hWnd, message, wparam, lparam);
  }
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) { return ::SetTimer(m_hWnd, id, elapse, proc); }
  BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

  HICON SetIcon(HICON icon, BOOL big) {
    return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
  }
  HICON GetIcon(BOOL big) const {
    return reinterpret_cast<HICON>(::SendMessageW(m_hWnd, WM_GETICON, big ? ICON_BIG : ICON_SMALL, 0));
  }

  CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
  CWnd* GetWindow(UINT cmd) const { return FromHandle(::GetWindow(m_hWnd, cmd)); }
  CWnd* GetLastActivePopup() const { return FromHandle(::GetLastActivePopup(m_hWnd)); }
  CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
  BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
  static CWnd* PASCAL GetFocus() { return FromHandle(::GetFocus()); }
  static CWnd* PASCAL GetActiveWindow() { return FromHandle(::GetActiveWindow()); }
  static CWnd* PASCAL GetForegroundWindow() { return FromHandle(::GetForegroundWindow()); }
  int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = MB_OK) {
    return ::MessageBoxW(m_hWnd, text, caption, type);
  }

  // The window's context as a temporary; give it back with ReleaseDC.
  CDC* GetDC();
  int ReleaseDC(CDC* dc);

  // ---- dispatch ----
  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  // The window's previous procedure (or DefWindowProcW) for any message.
  virtual LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  // The message being handled, passed on unchanged to DefWindowProc.
  LRESULT Default();

 protected:
  virtual BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
  // After the window is gone and detached; the object may delete itself here.
  virtual void PostNcDestroy();

  afx_msg void OnPaint();
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctl_color);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg LRESULT OnNcHitTest(CPoint point);
  afx_msg void OnDestroy();
  afx_msg void OnSysCommand(UINT id, LPARAM lparam);
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnClose();
  afx_msg void OnEndSession(BOOL ending);
  afx_msg void OnNcDestroy();

  WNDPROC m_pfnSuper = nullptr;
  UINT m_nFlags = 0;

  friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()
};

WINP_API LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// ---- dialog data exchange ----
class WINP_API CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL save) : m_bSaveAndValidate(save), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  // The control's window; a missing one fails the exchange.
  HWND PrepareCtrl(int id);
  [[noreturn]] void Fail();
};

// Binds `control` to the dialog's control `id` (subclassing it) the first
// time; later exchanges leave it bound.
WINP_API void AFXAPI DDX_Control(CDataExchange* dx, int id, CWnd& control);

// ---- dialogs ----
class WINP_API CDialog : public CWnd {
  DECLARE_DYNAMIC(CDialog)
 public:
  CDialog() = default;
  explicit CDialog(UINT id_template, CWnd* parent = nullptr);
  explicit CDialog(LPCTSTR template_name, CWnd* parent = nullptr);
  ~CDialog() override;

  // Runs the dialog from its template in AfxGetResourceHandle() in a loop of
  // its own (messages pass PreTranslateMessage); the owner (the parent, else
  // the main window) is disabled meanwhile. The EndDialog result, or -1 when
  // the dialog could not be made.
  virtual INT_PTR DoModal();
  // A modeless dialog; shown when its template says WS_VISIBLE.
  BOOL Create(LPCTSTR template_name, CWnd* parent = nullptr);
  BOOL Create(UINT id_template, CWnd* parent = nullptr) { return Create(MAKEINTRESOURCEW(id_template), parent); }

  // Fills the controls (UpdateData(FALSE)); TRUE lets the layer set the focus.
  virtual BOOL OnInitDialog();
  void EndDialog(int result);
  // Dialog keys and navigation (IsDialogMessageW) for keyboard and mouse input.
  BOOL PreTranslateMessage(MSG* msg) override;
  // Commands go on to the parent, the thread and the application.
  BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo) override;

  LPCTSTR m_lpszTemplateName = nullptr;
  CWnd* m_pParentWnd = nullptr;

 protected:
  virtual void OnOK();
  virtual void OnCancel();

  INT_PTR m_nModalResult = -1;

  friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()
};

WINP_API INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// ---- controls ----
class WINP_API CStatic : public CWnd {
  DECLARE_DYNAMIC(CStatic)
 public:
  CStatic() = default;
  ~CStatic() override;
};

class WINP_API CButton : public CWnd {
  DECLARE_DYNAMIC(CButton)
 public:
  CButton() = default;
  ~CButton() override;
  HBITMAP SetBitmap(HBITMAP bitmap) {
    return reinterpret_cast<HBITMAP>(SendMessage(BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
  }
  HBITMAP GetBitmap() const {
    return reinterpret_cast<HBITMAP>(::SendMessageW(m_hWnd, BM_GETIMAGE, IMAGE_BITMAP, 0));
  }
  int GetCheck() const { return static_cast<int>(::SendMessageW(m_hWnd, BM_GETCHECK, 0, 0)); }
  void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
};

// ---- threads and the application ----
WINP_API BOOL AFXAPI AfxWinInit(HINSTANCE instance, HINSTANCE prev, LPTSTR cmd_line, int show);
typedef UINT(AFX_CDECL* AFX_THREADPROC)(LPVOID);

class WINP_API CWinThread : public CCmdTarget {
  DECLARE_DYNAMIC(CWinThread)
 public:
  CWinThread() = default;
  // Closes the thread handle.
  ~CWinThread() override;

  CWnd* m_pMainWnd = nullptr;
  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  // Deleted by the thread itself when its function returns.
  BOOL m_bAutoDelete = TRUE;
  MSG m_msgCur{};

  operator HANDLE() const { return m_hThread; }
  int GetThreadPriority() { return ::GetThreadPriority(m_hThread); }
  BOOL SetThreadPriority(int priority) { return ::SetThreadPriority(m_hThread, priority); }
  DWORD ResumeThread() { return ::ResumeThread(m_hThread); }

  virtual BOOL InitInstance();
  // The exit code: the last WM_QUIT's (0 before any).
  virtual int ExitInstance();
  // The message loop: idle work when the queue is empty, ExitInstance at WM_QUIT.
  virtual int Run();
  // Offers the message to the window objects from its window up to its
  // top-level window, then to the main window.
  virtual BOOL PreTranslateMessage(MSG* msg);
  // Frees the temporary wrappers; FALSE: no more idle work.
  virtual BOOL OnIdle(LONG count);
  virtual BOOL PumpMessage();
  virtual CWnd* GetMainWnd();

  // The worker function and its argument (AfxBeginThread).
  AFX_THREADPROC m_pfnThreadProc = nullptr;
  LPVOID m_pThreadParams = nullptr;
};

class WINP_API CWinApp : public CWinThread {
  DECLARE_DYNAMIC(CWinApp)
 public:
  // The process's one application object; AfxGetApp() finds it.
  explicit CWinApp(LPCTSTR app_name = nullptr);
  ~CWinApp() override;

  HINSTANCE m_hInstance = nullptr;
  // The command line after the program name and the blanks after it.
  LPTSTR m_lpCmdLine = nullptr;
  int m_nCmdShow = SW_SHOWNORMAL;
  LPCTSTR m_pszAppName = nullptr;

  BOOL InitInstance() override;
  int ExitInstance() override;

  HICON LoadIcon(LPCTSTR name) const { return ::LoadIconW(m_hInstance, name); }
  HICON LoadIcon(UINT id) const { return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(id)); }

  // The Help command: WM_COMMANDHELP to the active window (else the main
  // window); unanswered, WinHelp for the contents.
  afx_msg void OnHelp();
  virtual void WinHelp(DWORD_PTR data, UINT cmd = HELP_CONTEXT);

 private:
  CString m_app_name;
  CString m_cmd_line;
  friend BOOL AFXAPI AfxWinInit(HINSTANCE, HINSTANCE, LPTSTR, int);
  DECLARE_MESSAGE_MAP()
};

WINP_API CWinApp* AFXAPI AfxGetApp();
// The calling thread's thread object (the application on the main thread).
WINP_API CWinThread* AFXAPI AfxGetThread();
WINP_API CWnd* AFXAPI AfxGetMainWnd();
WINP_API HINSTANCE AFXAPI AfxGetInstanceHandle();
WINP_API HINSTANCE AFXAPI AfxGetResourceHandle();
// The calling thread's PreTranslateMessage, or the plain walk when the thread has no object.
WINP_API BOOL AFXAPI AfxPreTranslateMessage(MSG* msg);
// Marks the control container on; no template of the package holds a
// control that needs more.
WINP_API void AFXAPI AfxEnableControlContainer();
WINP_API BOOL AFXAPI AfxControlContainerEnabled();

// A worker thread running `proc(param)` with the stack size (0: the
// default) and priority; CREATE_SUSPENDED leaves it for ResumeThread. Null
// when the thread cannot be made.
WINP_API CWinThread* AFXAPI AfxBeginThread(AFX_THREADPROC proc, LPVOID param,
                                           int priority = THREAD_PRIORITY_NORMAL, UINT stack_size = 0,
                                           DWORD flags = 0, LPSECURITY_ATTRIBUTES security = nullptr);

// Start-up of a program: AfxWinInit gives the application its instance and
// command line; AfxWinMain runs InitInstance, then Run when it succeeded
// (else destroys the main window and calls ExitInstance), and returns the
// exit code. The library `winmfcmain` supplies main() calling AfxWinMain.
WINP_API int AFXAPI AfxWinMain(HINSTANCE instance, HINSTANCE prev, LPTSTR cmd_line, int show);
// The part of a command line after the program name and the blanks after it.
WINP_API LPTSTR AFXAPI AfxCommandLineTail(LPTSTR line);
