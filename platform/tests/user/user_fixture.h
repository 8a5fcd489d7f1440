// A fixture for window tests: a recording window class and clean-up of the
// windows a test leaves behind.
#pragma once

#include <root_test.h>
#include <win/windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace winp::testing {

struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
};

class UserTest : public RootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A window of the recording class; `style` WS_CHILD needs a parent.
  HWND make(DWORD style = WS_OVERLAPPEDWINDOW, HWND parent = nullptr, int id = 0, DWORD ex = 0,
            RECT r = RECT{10, 20, 210, 170}, const char16_t* text = u"w");
  // Messages the recording class saw (only those in `only`, when given).
  std::vector<Seen> seen(std::vector<UINT> only = {});
  std::vector<UINT> seen_msgs(std::vector<UINT> only = {});
  void clear_seen();
  // Pumps what is waiting without blocking.
  void pump();

  // Lets a test answer a message itself: return true to stop the default.
  static std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)> handler;
  static const char16_t* kClass;

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  static std::mutex mu_;
  static std::vector<Seen> log_;
};

}  // namespace winp::testing
