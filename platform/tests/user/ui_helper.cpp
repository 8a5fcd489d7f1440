// A program the window tests start as a process of its own. "dialog" runs the
// settings dialog modally (its steps come from the root) and exits with the
// dialog's result plus 16 when the auto check box ended checked and 32 when
// the edit reads "xy"; "window" makes a top-level window of class
// UiHelperClass titled by the second argument, with the property "Helper" =
// 77, retitles itself "cancelled" on WM_COMMAND IDCANCEL, and pumps until WM_CLOSE, then exits with the last posted WM_APP's wParam.
// Sent to it: WM_APP + 1 answers the process id of the root's foreground
// window, WM_APP + 2 answers wParam * 2 + lParam, WM_APP + 4 never answers,
// WM_APP + 5 sends WM_APP + 6 to the window wParam names and answers that
// answer + 1.
#include <win/windows.h>
#include <winp/base.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_flags = 0;
WPARAM g_last_app = 0;

INT_PTR CALLBACK settings(HWND h, UINT m, WPARAM w, LPARAM) {
  if (m == WM_INITDIALOG) return TRUE;
  if (m == WM_COMMAND && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL)) {
    if (IsDlgButtonChecked(h, 1003) == BST_CHECKED) g_flags |= 16;
    WCHAR t[32];
    GetDlgItemTextW(h, 1001, t, 32);
    if (std::u16string(reinterpret_cast<char16_t*>(t)) == u"xy") g_flags |= 32;
    if (LOWORD(w) == IDOK && MessageBoxW(h, u"Save?", u"Helper", MB_YESNO) == IDNO) g_flags |= 64;
    EndDialog(h, LOWORD(w));
    return TRUE;
  }
  return FALSE;
}

LRESULT CALLBACK wndproc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_APP) {
    g_last_app = w;
    return 0;
  }
  if (m == WM_APP + 1) {
    DWORD pid = 0;
    GetWindowThreadProcessId(GetForegroundWindow(), &pid);
    return LRESULT(pid);
  }
  if (m == WM_APP + 2) return LRESULT(w * 2 + WPARAM(l));
  if (m == WM_APP + 4) {
    for (;;) Sleep(1000);
  }
  if (m == WM_APP + 5) return SendMessageW(reinterpret_cast<HWND>(w), WM_APP + 6, 0, 0) + 1;
  if (m == WM_COMMAND) {  // a driver's ok or cancel step: the title shows it
    SetWindowTextW(h, LOWORD(w) == IDCANCEL ? u"cancelled" : u"commanded");
    return 0;
  }
  if (m == WM_POWERBROADCAST) {
    g_last_app = 100 + w;
    return TRUE;
  }
  if (m == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dialog") {
    INT_PTR r = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(100), nullptr, settings, 0);
    return int(r) + g_flags;
  }
  if (mode == "window") {
    WNDCLASSW wc{};
    wc.lpfnWndProc = wndproc;
    wc.lpszClassName = u"UiHelperClass";
    RegisterClassW(&wc);
    std::u16string title = winp::utf8_to_u16(argc > 2 ? argv[2] : "helper");
    HWND h = CreateWindowExW(0, u"UiHelperClass", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 5, 6, 300, 200,
                             nullptr, nullptr, nullptr, nullptr);
    if (!h) return 101;
    SetPropW(h, u"Helper", reinterpret_cast<HANDLE>(77));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return int(g_last_app);
  }
  return 100;
}
