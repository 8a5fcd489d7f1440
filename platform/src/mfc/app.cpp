// Threads and the application: the message loop with its idle work and
// message pre-translation, worker threads, and the program's start-up.
#include "mfc/afxstate.h"

#include <atomic>

// Runs message loops and worker threads around one application object and a per-thread record of
// the current thread object. The application's constructor registers it, so it must exist before
// AfxWinMain, which fills in the start-up values and then calls InitInstance and Run. Run
// alternates idle work with PumpMessage, which offers each message to the window objects before
// dispatching it. Temporary wrappers are deleted when idle work begins and again when a thread or
// the program finishes.
IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
END_MESSAGE_MAP()

using winp::mfc::thread_state;

namespace {

// Atomic because any thread may ask for the application, while the current thread object is kept
// per thread.
std::atomic<CWinApp*> g_app{nullptr};
std::atomic<bool> g_container{false};

void delete_temps() {
  CWnd::DeleteTempMap();
  CDC::DeleteTempMap();
  CGdiObject::DeleteTempMap();
}

// Offers `msg` to the window objects from its window up to its top-level
// window (`stop` ends the walk early).
BOOL walk_pretranslate(HWND stop, MSG* msg) {
  for (HWND h = msg->hwnd; h;) {
    CWnd* w = CWnd::FromHandlePermanent(h);
    // Windows without a permanent object are passed over, and the walk goes on to their parent.
    if (w && w->PreTranslateMessage(msg)) return TRUE;
    // The style test ends the walk at a top-level window. GetParent would return the owner of a
    // popup, and the message would leak into another window tree.
    if (h == stop || !(::GetWindowLongW(h, GWL_STYLE) & WS_CHILD)) break;
    h = ::GetParent(h);
  }
  return FALSE;
}

BOOL pretranslate(CWnd* main, MSG* msg) {
  // Messages posted to the thread itself have no window to start from.
  if (!msg->hwnd) return FALSE;
  HWND main_h = main ? main->m_hWnd : nullptr;
  // With a null stop, the walk runs up to the top-level window.
  if (walk_pretranslate(main_h, msg)) return TRUE;
  // The main window has the last word on messages of its thread's other windows.
  if (main && main_h && ::IsWindow(main_h) && ::GetAncestor(msg->hwnd, GA_ROOT) != main_h &&
      ::GetWindowThreadProcessId(main_h, nullptr) == ::GetCurrentThreadId())
    return main->PreTranslateMessage(msg);
  return FALSE;
}

DWORD WINAPI thread_start(LPVOID param) {
  auto* t = static_cast<CWinThread*>(param);
  // Set before the thread procedure runs, so AfxGetThread works inside it.
  thread_state().thread = t;
  UINT code = t->m_pfnThreadProc(t->m_pThreadParams);
  delete_temps();
  thread_state().thread = nullptr;
  // Comes last because it frees the object and closes its handle; the exit code is already in a
  // local.
  if (t->m_bAutoDelete) delete t;
  return code;
}

}  // namespace

// ---- threads ----

CWinThread::~CWinThread() {
  if (m_hThread) ::CloseHandle(m_hThread);
  // The object may be destroyed on a thread other than its own, whose record must stay as it is.
  if (thread_state().thread == this) thread_state().thread = nullptr;
}

BOOL CWinThread::InitInstance() { return FALSE; }

// After the loop ends, the last message is WM_QUIT, whose wParam carries the exit code.
int CWinThread::ExitInstance() { return static_cast<int>(m_msgCur.wParam); }

CWnd* CWinThread::GetMainWnd() { return m_pMainWnd; }

BOOL CWinThread::OnIdle(LONG count) {
  // Only the first call of an idle round has work; FALSE tells Run that the round is over.
  if (count == 0) delete_temps();
  return FALSE;
}

BOOL CWinThread::PreTranslateMessage(MSG* msg) { return pretranslate(GetMainWnd(), msg); }

BOOL CWinThread::PumpMessage() {
  // GetMessageW returns zero for WM_QUIT, which ends the loop in Run.
  if (!::GetMessageW(&m_msgCur, nullptr, 0, 0)) return FALSE;
  if (!PreTranslateMessage(&m_msgCur)) {
    ::TranslateMessage(&m_msgCur);
    ::DispatchMessageW(&m_msgCur);
  }
  return TRUE;
}

int CWinThread::Run() {
  bool idle = true;
  LONG count = 0;
  MSG peek;
  for (;;) {
    // With an empty queue, OnIdle(0) deletes the temporaries and returns FALSE, so idle turns
    // false and PumpMessage blocks until something arrives. An override that returns TRUE is
    // called again with 1, 2 and so on while the queue stays empty.
    while (idle && !::PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE))
      if (!OnIdle(count++)) idle = false;
    // Drains the queue before any idle work is tried again.
    do {
      if (!PumpMessage()) return ExitInstance();
      // Input and paints start a new round of idle work; timers do not.
      if (m_msgCur.message != WM_TIMER && m_msgCur.message != WM_NULL) {
        idle = true;
        count = 0;
      }
    } while (::PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE));
  }
}

CWinThread* AFXAPI AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority, UINT stack_size, DWORD flags,
                                  LPSECURITY_ATTRIBUTES security) {
  if (!proc) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* t = new CWinThread;
  t->m_pfnThreadProc = proc;
  t->m_pThreadParams = param;
  // Created suspended so that the handle, the id and the priority are all set before thread_start
  // can run and perhaps delete the object.
  t->m_hThread = ::CreateThread(security, stack_size, &thread_start, t, CREATE_SUSPENDED, &t->m_nThreadID);
  if (!t->m_hThread) {
    delete t;
    return nullptr;
  }
  t->SetThreadPriority(priority);
  // Once running, an auto-deleting thread may be gone at any moment.
  if (!(flags & CREATE_SUSPENDED)) ::ResumeThread(t->m_hThread);
  return t;
}

// ---- the application ----

CWinApp::CWinApp(LPCTSTR app_name) {
  g_app.store(this);
  thread_state().thread = this;
  m_hInstance = ::GetModuleHandleW(nullptr);
  if (app_name) {
    m_app_name = app_name;
  } else {
    WCHAR path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut off, so an empty name is used instead.
    CString p(path, static_cast<int>(n < MAX_PATH ? n : 0));
    int slash = p.ReverseFind(u'\\');
    CString file = p.Mid(slash + 1);
    int dot = file.ReverseFind(u'.');
    // "C:\bin\tool.exe" gives "tool". A dot in first place is not taken as an extension, so
    // ".tool" stays whole.
    m_app_name = dot > 0 ? file.Left(dot) : file;
  }
  // Points into m_app_name, so changing that string would leave this pointer stale.
  m_pszAppName = m_app_name.GetString();
}

CWinApp::~CWinApp() {
  CWinApp* me = this;
  // Clears the registration only if it still names this object, not one constructed later.
  g_app.compare_exchange_strong(me, nullptr);
  // The main thread's handle is not ours to close.
  m_hThread = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return CWinThread::ExitInstance(); }

void CWinApp::OnHelp() {
  HWND target = ::GetActiveWindow();
  if (!target) {
    CWnd* main = AfxGetMainWnd();
    target = main ? main->m_hWnd : nullptr;
  }
  // A nonzero answer means a window handled the request, and WinHelp is not called.
  if (target && ::SendMessageW(target, WM_COMMANDHELP, 0, 0)) return;
  WinHelp(0, HELP_CONTENTS);
}

void CWinApp::WinHelp(DWORD_PTR, UINT) {
  // The layer has no help viewer: the request ends here.
  ::OutputDebugStringW(u"help requested; no help viewer\n");
}

CWinApp* AFXAPI AfxGetApp() { return g_app.load(); }

CWinThread* AFXAPI AfxGetThread() { return thread_state().thread; }

CWnd* AFXAPI AfxGetMainWnd() {
  CWinThread* t = thread_state().thread;
  return t ? t->GetMainWnd() : nullptr;
}

HINSTANCE AFXAPI AfxGetInstanceHandle() {
  CWinApp* app = AfxGetApp();
  return app && app->m_hInstance ? app->m_hInstance : ::GetModuleHandleW(nullptr);
}

HINSTANCE AFXAPI AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

BOOL AFXAPI AfxPreTranslateMessage(MSG* msg) {
  if (CWinThread* t = thread_state().thread) return t->PreTranslateMessage(msg);
  // A thread without a thread object still gets the walk over its windows, but no main window.
  return pretranslate(nullptr, msg);
}

void AFXAPI AfxEnableControlContainer() { g_container.store(true); }
BOOL AFXAPI AfxControlContainerEnabled() { return g_container.load(); }

// Returns a pointer into the given line, not a copy: "C:\my dir\a.exe" in quotes followed by /x
// yields /x. A line with only the program name yields the empty string at its end.
LPTSTR AFXAPI AfxCommandLineTail(LPTSTR line) {
  if (!line) return nullptr;
  LPTSTR p = line;
  // The program name ends at its closing quote, else at the first blank.
  if (*p == u'"') {
    ++p;
    while (*p && *p != u'"') ++p;
    if (*p == u'"') ++p;
  } else {
    while (*p && *p != u' ' && *p != u'\t') ++p;
  }
  while (*p == u' ' || *p == u'\t') ++p;
  return p;
}

BOOL AFXAPI AfxWinInit(HINSTANCE instance, HINSTANCE, LPTSTR cmd_line, int show) {
  CWinApp* app = AfxGetApp();
  if (!app) return FALSE;
  app->m_hInstance = instance ? instance : ::GetModuleHandleW(nullptr);
  app->m_cmd_line = cmd_line ? cmd_line : u"";
  // Points into m_cmd_line, which the application keeps, so the caller's buffer need not outlive
  // this call.
  app->m_lpCmdLine = const_cast<LPTSTR>(app->m_cmd_line.GetString());
  app->m_nCmdShow = show;
  app->m_nThreadID = ::GetCurrentThreadId();
  // This is a pseudo handle, which means the calling thread wherever it is used and needs no
  // closing.
  app->m_hThread = ::GetCurrentThread();
  thread_state().thread = app;
  return TRUE;
}

int AFXAPI AfxWinMain(HINSTANCE instance, HINSTANCE prev, LPTSTR cmd_line, int show) {
  if (!AfxWinInit(instance, prev, cmd_line, show)) return -1;
  CWinApp* app = AfxGetApp();
  int code;
  // When start-up fails, the loop never runs, so ExitInstance is called here; on the other path
  // Run calls it.
  if (!app->InitInstance()) {
    if (app->m_pMainWnd && app->m_pMainWnd->m_hWnd) app->m_pMainWnd->DestroyWindow();
    code = app->ExitInstance();
  } else {
    code = app->Run();
  }
  delete_temps();
  return code;
}
