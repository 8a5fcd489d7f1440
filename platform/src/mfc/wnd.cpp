// Window objects: the permanent and temporary handle maps, subclassing, the
// window procedure that dispatches through message maps, and the window calls.
#include "mfc/afxstate.h"

#include <mutex>

namespace winp::mfc {

namespace {

// Ties window handles to CWnd objects and routes window messages to them. Permanent objects live
// in one process-wide map behind this mutex, while temporaries live in per-thread maps and need no
// lock. SubclassWindow attaches an object and installs AfxWndProc, which looks the object up and
// passes the message through WindowProc to the message maps, then to the earlier procedure if
// nothing handled it. OnNcDestroy undoes the link when the window dies.
std::mutex& perm_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<HWND, CWnd*>& permanent() {
  // Allocated once and not freed, so CWnd objects destroyed during program exit can still use the
  // map.
  static auto* m = new std::unordered_map<HWND, CWnd*>;
  return *m;
}

// Temporaries of windows gone are dropped once the map has grown this far.
constexpr size_t kPruneAt = 256;

}  // namespace

ThreadState& thread_state() {
  static thread_local ThreadState s;
  return s;
}

TempMaps& temp_maps() {
  static thread_local TempMaps m;
  return m;
}

void TempMaps::clear_windows() {
  auto w = std::move(windows);
  windows.clear();
  for (auto& [h, p] : w) {
    // With the handle cleared, ~CWnd leaves the window alone; a temporary does not own it.
    p->m_hWnd = nullptr;
    delete p;
  }
}

TempMaps::~TempMaps() {
  // Runs at thread exit, while the three maps are still alive as members.
  clear_windows();
  clear_dcs();
  clear_gdi();
}

}  // namespace winp::mfc

using winp::mfc::thread_state;

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
  ON_WM_ENDSESSION()
END_MESSAGE_MAP()

CWnd::~CWnd() {
  if (m_hWnd && FromHandlePermanent(m_hWnd) == this) {
    // Only this class's parts are left: the window goes without the derived handlers.
    HWND h = m_hWnd;
    if (::GetWindowThreadProcessId(h, nullptr) == ::GetCurrentThreadId()) ::DestroyWindow(h);
  }
  if (m_hWnd) {
    // Not destroyed (another thread's window): give it back its own procedure.
    if (m_pfnSuper && ::IsWindow(m_hWnd))
      ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    // Removes the map entry that would otherwise point to a deleted object.
    Detach();
  }
}

// The lock covers the lookup only. It does not keep the returned object alive.
CWnd* PASCAL CWnd::FromHandlePermanent(HWND h) {
  if (!h) return nullptr;
  std::lock_guard lk(winp::mfc::perm_mu());
  auto& m = winp::mfc::permanent();
  auto it = m.find(h);
  return it == m.end() ? nullptr : it->second;
}

// Prefers the permanent object and otherwise returns this thread's temporary, making one if
// needed. Don't store a temporary: DeleteTempMap or pruning can delete it.
CWnd* PASCAL CWnd::FromHandle(HWND h) {
  if (!h) return nullptr;
  if (CWnd* p = FromHandlePermanent(h)) return p;
  auto& temps = winp::mfc::temp_maps().windows;
  auto it = temps.find(h);
  if (it != temps.end()) return it->second;
  if (temps.size() >= winp::mfc::kPruneAt) {
    for (auto i = temps.begin(); i != temps.end();) {
      if (::IsWindow(i->first)) {
        ++i;
        continue;
      }
      i->second->m_hWnd = nullptr;
      delete i->second;
      i = temps.erase(i);
    }
  }
  auto* w = new CWnd;
  w->m_hWnd = h;
  temps.emplace(h, w);
  return w;
}

void PASCAL CWnd::DeleteTempMap() { winp::mfc::temp_maps().clear_windows(); }

BOOL CWnd::Attach(HWND h) {
  if (!h || m_hWnd) return FALSE;
  {
    std::lock_guard lk(winp::mfc::perm_mu());
    // A window has at most one permanent object; a second Attach for the same handle fails and
    // leaves m_hWnd null.
    if (!winp::mfc::permanent().emplace(h, this).second) return FALSE;
  }
  m_hWnd = h;
  // A temporary of this thread for the same window would shadow nothing, but
  // it would outlive its use: drop it.
  auto& temps = winp::mfc::temp_maps().windows;
  auto it = temps.find(h);
  if (it != temps.end()) {
    it->second->m_hWnd = nullptr;
    delete it->second;
    temps.erase(it);
  }
  return TRUE;
}

HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (!h) return nullptr;
  {
    std::lock_guard lk(winp::mfc::perm_mu());
    auto& m = winp::mfc::permanent();
    auto it = m.find(h);
    // The entry is erased only if it is this object's, so detaching a temporary does not unlink
    // the permanent one.
    if (it != m.end() && it->second == this) m.erase(it);
  }
  m_hWnd = nullptr;
  return h;
}

BOOL CWnd::SubclassWindow(HWND h) {
  if (!::IsWindow(h) || !Attach(h)) return FALSE;
  ::SetLastError(0);
  auto old = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
  // A zero return may be a valid old value, so the last error, cleared beforehand, tells a failure
  // apart.
  if (!old && ::GetLastError() != 0) {
    Detach();
    return FALSE;
  }
  // If AfxWndProc was already installed it must not become m_pfnSuper, because DefWindowProc would
  // then call back into it without end.
  if (old != &AfxWndProc) m_pfnSuper = old;
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  if (!parent) return FALSE;
  HWND h = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
  return h && SubclassWindow(h);
}

HWND CWnd::UnsubclassWindow() {
  if (!m_hWnd) return nullptr;
  if (m_pfnSuper) ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_pfnSuper = nullptr;
  return Detach();
}

BOOL CWnd::DestroyWindow() {
  HWND h = m_hWnd;
  if (!h) return FALSE;
  // Worked out before the call, since a permanent object may not exist afterwards. OnNcDestroy has
  // detached it by then, whereas a temporary gets no such message and has its handle cleared here.
  bool perm = FromHandlePermanent(h) == this;
  // A permanent object may be deleted by its own PostNcDestroy inside this call.
  BOOL ok = ::DestroyWindow(h);
  if (!perm) m_hWnd = nullptr;
  return ok;
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

void CWnd::DoDataExchange(CDataExchange*) {}

// Only user exceptions are taken as a failed exchange; others pass through to the caller.
BOOL CWnd::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  try {
    DoDataExchange(&dx);
  } catch (CUserException* e) {
    e->Delete();
    return FALSE;
  }
  return TRUE;
}

namespace {

int read_text(HWND h, CString& text) {
  int n = h ? ::GetWindowTextLengthW(h) : 0;
  LPWSTR buf = text.GetBuffer(n);
  int got = h ? ::GetWindowTextW(h, buf, n + 1) : 0;
  // The reported length can exceed what is really copied, so the string is cut to the count
  // returned. For "abc", n is 3 and the call gets 4 to leave room for the terminator. A null
  // window gives an empty string.
  text.ReleaseBuffer(got < 0 ? 0 : got);
  return text.GetLength();
}

}  // namespace

int CWnd::GetDlgItemText(int id, CString& text) const { return read_text(::GetDlgItem(m_hWnd, id), text); }

void CWnd::GetWindowText(CString& text) const { read_text(m_hWnd, text); }

void CWnd::CenterWindow(CWnd* alternate) {
  RECT me{};
  ::GetWindowRect(m_hWnd, &me);
  HWND over = alternate ? alternate->m_hWnd : nullptr;
  // Without an alternate, a child is centred in its parent and a top-level window over its owner.
  if (!over) over = (GetStyle() & WS_CHILD) ? ::GetParent(m_hWnd) : ::GetWindow(m_hWnd, GW_OWNER);
  RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  RECT screen = area;
  // A child's position is relative to its parent's client area, so the client rectangle is used. A
  // hidden or minimized owner is passed over and the screen serves instead.
  if (over && (GetStyle() & WS_CHILD)) {
    ::GetClientRect(over, &area);
  } else if (over && ::IsWindowVisible(over) && !::IsIconic(over)) {
    ::GetWindowRect(over, &area);
  }
  int w = me.right - me.left, h = me.bottom - me.top;
  // For an area from 100 to 500 and a window 200 wide, x is 300 - 100 = 200.
  int x = (area.left + area.right) / 2 - w / 2;
  int y = (area.top + area.bottom) / 2 - h / 2;
  if (!(GetStyle() & WS_CHILD)) {
    // Keep a top-level window on the screen.
    if (x + w > screen.right) x = screen.right - w;
    // Left is checked after right so that it wins for a window wider than the screen: 1200 on 1024
    // gives x = -176, then 0, and the title's start stays visible.
    if (x < screen.left) x = screen.left;
    if (y + h > screen.bottom) y = screen.bottom - h;
    if (y < screen.top) y = screen.top;
  }
  ::SetWindowPos(m_hWnd, nullptr, x, y, -1, -1, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {

BOOL modify(HWND h, int index, DWORD remove, DWORD add, UINT flags) {
  DWORD style = static_cast<DWORD>(::GetWindowLongW(h, index));
  // Bits are removed before others are added, so a bit in both masks ends up set.
  DWORD next = (style & ~remove) | add;
  if (style == next) return FALSE;
  ::SetWindowLongW(h, index, static_cast<LONG>(next));
  // Without flags the style changes but the frame is not refreshed; SWP_FRAMECHANGED makes the
  // window recompute it.
  if (flags) ::SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
  return TRUE;
}

}  // namespace

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) { return modify(m_hWnd, GWL_STYLE, remove, add, flags); }
BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags) {
  return modify(m_hWnd, GWL_EXSTYLE, remove, add, flags);
}

CDC* CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }

int CWnd::ReleaseDC(CDC* dc) {
  if (!dc) return 0;
  HDC h = dc->m_hDC;
  auto& dcs = winp::mfc::temp_maps().dcs;
  auto it = dcs.find(h);
  if (it != dcs.end() && it->second == dc) {
    dcs.erase(it);
    // ~CDC would delete the context, but one from GetDC has to be released instead.
    dc->m_hDC = nullptr;
    delete dc;
  }
  return ::ReleaseDC(m_hWnd, h);
}

// ---- dispatch ----

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  CWnd* w = CWnd::FromHandlePermanent(hwnd);
  if (!w) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  auto& s = thread_state();
  // Handlers can send messages that re-enter this procedure. Saving and restoring the state keeps
  // Default() in the outer handler working on its own message.
  HWND old_h = s.hwnd;
  UINT old_m = s.message;
  WPARAM old_w = s.wparam;
  LPARAM old_l = s.lparam;
  s.hwnd = hwnd;
  s.message = message;
  s.wparam = wparam;
  s.lparam = lparam;
  // The object may be gone when this returns (a handler that deletes it).
  LRESULT r = w->WindowProc(message, wparam, lparam);
  s.hwnd = old_h;
  s.message = old_m;
  s.wparam = old_w;
  s.lparam = old_l;
  return r;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT r = 0;
  if (!OnWndMsg(message, wparam, lparam, &r)) r = DefWindowProc(message, wparam, lparam);
  return r;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (m_pfnSuper) return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wparam, lparam);
  return ::DefWindowProcW(m_hWnd, message, wparam, lparam);
}

// Repeats the message as it arrived, so changes a handler made to its arguments have no effect
// here.
LRESULT CWnd::Default() {
  auto& s = thread_state();
  return DefWindowProc(s.message, s.wparam, s.lparam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_COMMAND) {
    if (!OnCommand(wparam, lparam)) return FALSE;
    *result = 1;
    return TRUE;
  }
  // Taken before the map search, so the detaching always happens and a map entry for this message
  // is not consulted.
  if (message == WM_NCDESTROY) {
    OnNcDestroy();
    *result = 0;
    return TRUE;
  }
  const AFX_MSGMAP_ENTRY* e = FindMessageEntry(message);
  if (!e) return FALSE;
  // A handler that returns FALSE sends the message on to default processing.
  return e->pfn(this, message, wparam, lparam, result);
}

BOOL CWnd::OnCommand(WPARAM wparam, LPARAM) {
  // The low word is the id and the high word the code: a wparam of 1 is id 1 (IDOK) with code 0, a
  // plain command.
  UINT id = LOWORD(wparam);
  int code = HIWORD(wparam);
  return OnCmdMsg(id, code, nullptr, nullptr);
}

void CWnd::PostNcDestroy() {}

void CWnd::OnPaint() { Default(); }
HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
LRESULT CWnd::OnNcHitTest(CPoint) { return Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
void CWnd::OnClose() { Default(); }

void CWnd::OnEndSession(BOOL ending) {
  Default();
  // The session is over: the main window's thread leaves its message loop.
  CWinThread* t = thread_state().thread;
  if (ending && t && t->m_pMainWnd == this) ::PostQuitMessage(0);
}

void CWnd::OnNcDestroy() {
  CWinThread* t = thread_state().thread;
  if (t && t->m_pMainWnd == this) {
    // The main window going ends the thread's message loop.
    ::PostQuitMessage(0);
    // Cleared so that the thread does not keep a pointer to an object that may soon be deleted.
    t->m_pMainWnd = nullptr;
  }
  HWND h = m_hWnd;
  auto proc = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(h, GWLP_WNDPROC));
  // Must come before Detach, because default processing still needs m_hWnd and m_pfnSuper.
  Default();
  // Hand the window back to its own procedure unless someone subclassed it after us.
  if (m_pfnSuper && reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(h, GWLP_WNDPROC)) == proc)
    ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_pfnSuper = nullptr;
  Detach();
  // Comes last because an override may delete the object; no member may be touched after it.
  PostNcDestroy();
}
