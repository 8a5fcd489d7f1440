// Queues: retrieval order, sends across threads, posting limits, timers on
// the layer clock, painting, nesting limits and waits that include the queue.
#include "user_fixture.h"

#include <atomic>
#include <thread>

using winp::testing::Seen;
using winp::testing::UserTest;

class Messages : public UserTest {};

namespace {

// A thread with a window of its own that pumps until told to stop.
struct UiThread {
  std::thread t;
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<DWORD> tid{0};
  std::atomic<bool> pumping{false};
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  // `pump_after_go`: the thread makes its window, then waits for `go` before pumping.
  explicit UiThread(const char16_t* cls, bool pump_after_go = false) {
    t = std::thread([this, cls, pump_after_go] {
      tid = GetCurrentThreadId();
      hwnd = CreateWindowExW(0, cls, u"ui", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
      SetEvent(ready);
      if (pump_after_go) WaitForSingleObject(go, INFINITE);
      pumping = true;
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    WaitForSingleObject(ready, INFINITE);
  }
  void quit() {
    SetEvent(go);
    PostThreadMessageW(tid, WM_QUIT, 0, 0);
  }
  ~UiThread() {
    SetEvent(go);
    PostThreadMessageW(tid, WM_QUIT, 0, 0);
    if (t.joinable()) t.join();
    CloseHandle(go);
    CloseHandle(ready);
  }
};

}  // namespace

TEST_F(Messages, RetrievalOrderSentPostedQuitPaintTimer) {
  speed_up_clock(20);
  HWND h = make(WS_POPUP | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 50, 50});
  pump();
  SetTimer(h, 7, 10, nullptr);
  Sleep(50);  // the timer is due
  InvalidateRect(h, nullptr, FALSE);
  PostQuitMessage(3);
  PostMessageW(h, WM_USER + 1, 0, 0);
  PostMessageW(h, WM_USER + 2, 0, 0);
  // A message sent from another thread is handled inside the first retrieval,
  // before anything posted comes out.
  std::thread other([&] { SendMessageW(h, WM_USER + 9, 0, 0); });
  while (GetQueueStatus(QS_SENDMESSAGE) == 0) Sleep(1);
  clear_seen();
  std::vector<UINT> got;
  MSG m;
  for (int i = 0; i < 5; ++i) {
    if (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) break;
    got.push_back(m.message);
    if (m.message == WM_USER + 1) {
      EXPECT_EQ(seen_msgs({WM_USER + 9}).size(), 1u);
    }
    if (m.message == WM_QUIT) {
      EXPECT_EQ(m.wParam, 3u);
    }
    if (m.message == WM_PAINT) DispatchMessageW(&m);  // validates
  }
  other.join();
  EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_QUIT, WM_PAINT, WM_TIMER}));
  KillTimer(h, 7);
}

TEST_F(Messages, FiltersAndNoRemove) {
  HWND a = make(WS_POPUP);
  HWND b = make(WS_POPUP);
  PostMessageW(a, WM_USER + 1, 0, 0);
  PostMessageW(b, WM_USER + 2, 0, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 3, 0, 0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, UINT(WM_USER + 2));
  ASSERT_TRUE(PeekMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread messages only
  EXPECT_EQ(m.message, UINT(WM_USER + 3));
  EXPECT_EQ(m.hwnd, nullptr);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
  EXPECT_EQ(m.hwnd, b);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, UINT(WM_USER + 1));
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  // Posted messages of a window die with it.
  PostMessageW(a, WM_USER, 0, 0);
  DestroyWindow(a);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  SetLastError(0);
  EXPECT_EQ(GetMessageW(&m, a, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Messages, PostingLimitsAndUnknownThreads) {
  HWND h = make(WS_POPUP);
  int posted = 0;
  while (PostMessageW(h, WM_USER, 0, 0)) ++posted;
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_EQ(posted, 10000);
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(Messages, SendAcrossThreadsWaitsForThePumpAndServesSendsBack) {
  HWND mine = make(WS_POPUP);
  std::atomic<DWORD> handled_on{0};
  std::atomic<bool> nested_done{false};
  handler = [&](HWND h, UINT m, WPARAM w, LPARAM, LRESULT& r) {
    if (m == WM_USER + 5) {
      handled_on = GetCurrentThreadId();
      if (h != mine) {
        // On the other thread: send back to the waiting thread.
        r = SendMessageW(mine, WM_USER + 6, w, 0) + 1;
        nested_done = true;
      }
      return true;
    }
    if (m == WM_USER + 6) {
      EXPECT_EQ(h, mine);
      r = LRESULT(w) * 10;
      return true;
    }
    return false;
  };
  UiThread ui(kClass, /*pump_after_go=*/true);
  std::atomic<LRESULT> result{-1};
  std::thread releaser([&] {
    Sleep(50);
    EXPECT_EQ(result.load(), -1);  // still waiting: the other thread does not pump yet
    SetEvent(ui.go);
  });
  result = SendMessageW(ui.hwnd, WM_USER + 5, 4, 0);
  releaser.join();
  EXPECT_EQ(result.load(), 41);
  EXPECT_TRUE(nested_done);
  EXPECT_EQ(handled_on.load(), ui.tid.load());
}

TEST_F(Messages, AThreadThatEndsTakesItsWindowsAndFailsWaitingSends) {
  HWND theirs;
  {
    UiThread ui(kClass);
    theirs = ui.hwnd;
    ASSERT_TRUE(IsWindow(theirs));
  }
  EXPECT_FALSE(IsWindow(theirs));
  SetLastError(0);
  EXPECT_EQ(SendMessageW(theirs, WM_USER, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // A send waiting when the thread ends returns 0 instead of hanging.
  handler = [](HWND, UINT m, WPARAM, LPARAM, LRESULT& r) {
    if (m != WM_USER + 1) return false;
    r = 5;
    return true;
  };
  std::atomic<HWND> h{nullptr};
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE leave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread t([&] {
    h = CreateWindowExW(0, kClass, u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    SetEvent(made);
    WaitForSingleObject(leave, INFINITE);  // never pumps
  });
  WaitForSingleObject(made, INFINITE);
  std::thread ender([&] {
    Sleep(30);
    SetEvent(leave);
  });
  EXPECT_EQ(SendMessageW(h, WM_USER + 1, 0, 0), 0);
  t.join();
  ender.join();
  CloseHandle(made);
  CloseHandle(leave);
}

TEST_F(Messages, InvalidateFromAnotherThreadWakesTheOwnerWithoutSending) {
  speed_up_clock(10);
  HWND h = make(WS_POPUP | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 80, 40});
  pump();
  clear_seen();
  std::atomic<DWORD> painter{0};
  std::thread t([&] {
    Sleep(20);
    RECT r{10, 10, 20, 20};
    InvalidateRect(h, &r, TRUE);
    painter = GetCurrentThreadId();
  });
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  t.join();
  EXPECT_EQ(m.message, UINT(WM_PAINT));
  EXPECT_TRUE(seen().empty());  // nothing reached the window on the other thread
  RECT u;
  ASSERT_TRUE(GetUpdateRect(h, &u, FALSE));
  EXPECT_EQ(u.left, 10);
  EXPECT_EQ(u.bottom, 20);
  PAINTSTRUCT ps;
  BeginPaint(h, &ps);
  EXPECT_EQ(ps.rcPaint.left, 10);
  EXPECT_TRUE(ps.fErase);
  EndPaint(h, &ps);
  EXPECT_FALSE(GetUpdateRect(h, &u, FALSE));
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  // A hidden window is never painted.
  ShowWindow(h, SW_HIDE);
  InvalidateRect(h, nullptr, TRUE);
  EXPECT_FALSE(GetUpdateRect(h, &u, FALSE));
}

TEST_F(Messages, UnhandledPaintIsValidatedByTheDefault) {
  HWND h = make(WS_POPUP | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 80, 40});
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE));
  // WM_PAINT stays until the window validates.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE));
  EXPECT_EQ(m.hwnd, h);
  DispatchMessageW(&m);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE));
  ValidateRect(h, nullptr);
  RECT r{0, 0, 80, 10};
  InvalidateRect(h, nullptr, FALSE);
  ValidateRect(h, &r);  // trims the top band
  RECT u;
  ASSERT_TRUE(GetUpdateRect(h, &u, FALSE));
  EXPECT_EQ(u.top, 10);
  UpdateWindow(h);  // paints at once, through the procedure
  EXPECT_FALSE(GetUpdateRect(h, &u, FALSE));
  EXPECT_EQ(seen_msgs({WM_PAINT}).size(), 2u);
}

TEST_F(Messages, TimersRunOnTheLayerClockCoalescedAndOwned) {
  speed_up_clock(50);
  HWND h = make(WS_POPUP);
  uint64_t t0 = winp::clock_ms();  // before the timer starts: its period counts from SetTimer
  ASSERT_EQ(SetTimer(h, 9, 1000, nullptr), 9u);
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  uint64_t waited = winp::clock_ms() - t0;
  EXPECT_EQ(m.message, UINT(WM_TIMER));
  EXPECT_EQ(m.wParam, 9u);
  EXPECT_GE(waited, 1000u);
  // Missed periods give one message, not a backlog.
  Sleep(5000);
  int timers = 0;
  const uint64_t drain = winp::clock_ms();
  while (PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) ++timers;
  // A period that passes while the queue is read (a loaded machine) may add one more.
  EXPECT_GE(timers, 1);
  EXPECT_LE(timers, 1 + int((winp::clock_ms() - drain) / 1000));
  ASSERT_TRUE(KillTimer(h, 9));
  EXPECT_FALSE(KillTimer(h, 9));

  // A timer procedure is called by DispatchMessageW; a posted WM_TIMER naming
  // some other address is not.
  static int calls;
  calls = 0;
  TIMERPROC proc = [](HWND, UINT, UINT_PTR, DWORD) { ++calls; };
  t0 = winp::clock_ms();
  UINT_PTR id = SetTimer(nullptr, 0, 1, proc);  // below the minimum: 10 ms
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_GE(winp::clock_ms() - t0, 10u);
  EXPECT_EQ(m.hwnd, nullptr);
  DispatchMessageW(&m);
  EXPECT_EQ(calls, 1);
  MSG fake{nullptr, WM_TIMER, id + 1, reinterpret_cast<LPARAM>(proc), 0, {}};
  DispatchMessageW(&fake);
  EXPECT_EQ(calls, 1);
  KillTimer(nullptr, id);

  // A window's timers go with it.
  SetTimer(h, 1, 10, nullptr);
  DestroyWindow(h);
  Sleep(100);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
}

TEST_F(Messages, SendsNestAtMost256Deep) {
  HWND h = make(WS_POPUP);
  static int deepest;
  deepest = 0;
  handler = [h](HWND, UINT m, WPARAM w, LPARAM, LRESULT& r) {
    if (m != WM_USER) return false;
    deepest = std::max<int>(deepest, int(w));
    SetLastError(0);
    r = SendMessageW(h, WM_USER, w + 1, 0);
    if (r == 0 && GetLastError() == ERROR_STACK_OVERFLOW) r = LRESULT(w);
    return true;
  };
  LRESULT r = SendMessageW(h, WM_USER, 1, 0);
  EXPECT_EQ(deepest, 256);
  EXPECT_EQ(r, 256);
  EXPECT_NE(debug_output().find("nest too deep"), std::string::npos);
}

TEST_F(Messages, MsgWaitWakesForObjectsInputAndTimers) {
  speed_up_clock(20);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 50, QS_ALLINPUT), DWORD(WAIT_TIMEOUT));
  SetEvent(ev);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 50, QS_ALLINPUT), WAIT_OBJECT_0);
  ResetEvent(ev);
  DWORD me = GetCurrentThreadId();
  std::thread t([me] {
    Sleep(20);
    PostThreadMessageW(me, WM_USER, 0, 0);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  t.join();
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, UINT(WM_USER));
  UINT_PTR id = SetTimer(nullptr, 0, 100, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  KillTimer(nullptr, id);
  CloseHandle(ev);
}

TEST_F(Messages, TranslateMakesCharactersAndDispatchReachesTheWindow) {
  HWND h = make(WS_POPUP);
  MSG key{h, WM_KEYDOWN, 'Q', 0, 0, {}};
  EXPECT_TRUE(TranslateMessage(&key));
  MSG shift{h, WM_KEYDOWN, VK_SHIFT, 0, 0, {}};
  EXPECT_FALSE(TranslateMessage(&shift));
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, UINT(WM_CHAR));
  EXPECT_EQ(m.wParam, WPARAM(u'q'));
  clear_seen();
  DispatchMessageW(&m);
  ASSERT_EQ(seen_msgs({WM_CHAR}).size(), 1u);
  // A window of another thread is not dispatched to here.
  UiThread ui(kClass);
  MSG foreign{ui.hwnd, WM_USER, 0, 0, 0, {}};
  SetLastError(0);
  EXPECT_EQ(DispatchMessageW(&foreign), 0);
  EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);
}
