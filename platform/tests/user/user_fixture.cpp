/*
 * Keeps a log of the messages that windows of one shared class receive, and gives a test a clean
 * start and end around it. SetUp() registers the class that make() names, so it has to run first.
 * A message to such a window goes through proc(), which logs it before the test's handler or
 * DefWindowProcW answers, and seen() hands back copies of the log. The log is static and guarded
 * by mu_, so SetUp() empties it for the next test.
 */
#include "user_fixture.h"

#include <winp/ui.h>

#include <cstdlib>

namespace winp::testing {

std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)> UserTest::handler;
const char16_t* UserTest::kClass = u"RecordingWindow";
std::mutex UserTest::mu_;
std::vector<Seen> UserTest::log_;

LRESULT CALLBACK UserTest::proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  {
    // The lock is released before the handler runs: a handler may send messages that enter proc()
    // again, and one thread cannot lock a std::mutex twice.
    std::lock_guard lk(mu_);
    log_.push_back(Seen{h, m, w, l});
  }
  LRESULT r = 0;
  if (handler && handler(h, m, w, l, r)) return r;
  return DefWindowProcW(h, m, w, l);
}

void UserTest::SetUp() {
  RootTest::SetUp();
  ::setenv("WINUI_BOXES", "strict", 1);
  winp::ui::clear_message_boxes();
  handler = nullptr;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = 2 * sizeof(LONG_PTR);
  wc.lpszClassName = kClass;
  WNDCLASSW have;
  // TearDown() leaves the class registered, so a later test in this process must find it instead
  // of registering it again.
  if (!GetClassInfoW(nullptr, kClass, &have)) {
    ASSERT_NE(RegisterClassW(&wc), 0);
  }
  clear_seen();
}

void UserTest::TearDown() {
  handler = nullptr;
  // A box nobody answered fails the test that showed it.
  for (auto& b : winp::ui::message_boxes())
    if (!b.scripted) ADD_FAILURE() << "unanswered message box: " << winp::u16_to_utf8(b.text);
  winp::ui::clear_message_boxes();
  std::vector<HWND> left;
  EnumThreadWindows(
      GetCurrentThreadId(), [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&left));
  // Destroying one window can take its children or owned windows with it, so a handle collected
  // earlier may already be dead here.
  for (HWND h : left)
    if (IsWindow(h)) DestroyWindow(h);
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  RootTest::TearDown();
}

HWND UserTest::make(DWORD style, HWND parent, int id, DWORD ex, RECT r, const char16_t* text) {
  return CreateWindowExW(ex, kClass, text, style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
}

std::vector<Seen> UserTest::seen(std::vector<UINT> only) {
  std::lock_guard lk(mu_);
  if (only.empty()) return log_;
  std::vector<Seen> out;
  for (auto& s : log_)
    for (UINT m : only)
      if (s.msg == m) out.push_back(s);
  return out;
}

std::vector<UINT> UserTest::seen_msgs(std::vector<UINT> only) {
  std::vector<UINT> out;
  for (auto& s : seen(only)) out.push_back(s.msg);
  return out;
}

void UserTest::clear_seen() {
  std::lock_guard lk(mu_);
  log_.clear();
}

void UserTest::pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

}  // namespace winp::testing
