// Threads: exit codes, suspended start, ExitThread and the C runtime form,
// the current-thread pseudo handle, priorities and thread-local storage.
#include <win/kernel.h>

#include "root_test.h"

#include <atomic>
#include <thread>

namespace {

// Checks Win32 threads through their public calls: small thread bodies report through a Shared
// block on the test's stack, and the tests wait on the thread handle before they read its plain
// fields or leave the scope. An event in that block decides when a body may finish, so the
// running, suspended and ended states can be observed on purpose. The later tests look at the
// calling thread, the process priority class, TLS slots and the clock instead.
class ThreadTest : public winp::testing::RootTest {};

// Lives on the test's stack, so the thread must have ended before the test returns. The event must
// be set before the thread starts, and seen_tid is not atomic, so read it only after waiting on
// the thread.
struct Shared {
  HANDLE go = nullptr;
  std::atomic<int> ran{0};
  DWORD seen_tid = 0;
};

// Records its id and the run before it blocks, so ran == 1 means the body was entered, not that it
// finished. The returned 42 becomes the exit code.
DWORD WINAPI wait_then_return(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  s->seen_tid = GetCurrentThreadId();
  ++s->ran;
  WaitForSingleObject(s->go, INFINITE);
  return 42;
}

// ExitThread does not return, so the exit code is 77 rather than 1 and ran stays 0.
DWORD WINAPI exits_early(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  ExitThread(77);
  ++s->ran;  // never reached
  return 1;
}

// Has the signature _beginthreadex requires. _endthreadex ends the thread, so the code is 5 and
// not the returned 1.
unsigned __stdcall crt_thread(void* p) {
  static_cast<Shared*>(p)->seen_tid = GetCurrentThreadId();
  _endthreadex(5);
  return 1;
}

TEST_F(ThreadTest, ExitCodeAndThreadId) {
  Shared s;
  // Manual reset and initially unsignalled: the thread stays blocked until SetEvent, so the
  // STILL_ACTIVE and timeout checks cannot race with its exit.
  s.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, wait_then_return, &s, 0, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, GetCurrentThreadId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(s.go);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(s.seen_tid, tid);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  CloseHandle(t);
  CloseHandle(s.go);
}

TEST_F(ThreadTest, SuspendedStartCountsResumes) {
  Shared s;
  // Already signalled, so only the suspend count holds the thread back.
  s.go = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, wait_then_return, &s, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  // CREATE_SUSPENDED starts the count at 1. Suspending returns 1 and leaves 2, the first resume
  // returns 2 and leaves 1, the second returns 1 and leaves 0.
  EXPECT_EQ(SuspendThread(t), 1u);  // previous count
  EXPECT_EQ(ResumeThread(t), 2u);
  EXPECT_EQ(ResumeThread(t), 1u);  // reaches 0: the thread starts now
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(s.ran.load(), 1);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 42u);
  // On an ended thread the count is simply 0; this is not the failure value -1.
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);
  CloseHandle(s.go);
}

TEST_F(ThreadTest, SuspendedThreadHasNotRun) {
  Shared s;
  s.go = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, wait_then_return, &s, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  // The event is signalled, so a thread that had started by mistake would end within these 100 ms
  // and the wait would not time out.
  EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
  EXPECT_EQ(s.ran.load(), 0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(s.ran.load(), 1);
  // A thread that is running (or has run) cannot be suspended here.
  EXPECT_EQ(SuspendThread(t), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(t);
  CloseHandle(s.go);
}

TEST_F(ThreadTest, ExitThreadAndRuntimeForm) {
  Shared s;
  HANDLE t = CreateThread(nullptr, 0, exits_early, &s, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 77u);
  EXPECT_EQ(s.ran.load(), 0);
  CloseHandle(t);

  unsigned tid = 0;
  // Returns an integer, with 0 for failure, hence the cast below. _endthreadex does not close the
  // handle, so the test must.
  uintptr_t h = _beginthreadex(nullptr, 0, crt_thread, &s, 0, &tid);
  ASSERT_NE(h, 0u);
  HANDLE ht = reinterpret_cast<HANDLE>(h);
  ASSERT_EQ(WaitForSingleObject(ht, INFINITE), WAIT_OBJECT_0);
  GetExitCodeThread(ht, &code);
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(s.seen_tid, tid);
  CloseHandle(ht);
}

TEST_F(ThreadTest, CurrentThreadHandleAndPriorities) {
  // The main thread was not made by CreateThread, yet has a thread object.
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));

  const int before = GetThreadPriority(GetCurrentThread());
  for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_ABOVE_NORMAL,
                THREAD_PRIORITY_TIME_CRITICAL}) {
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), p)) << p;
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), p);
  }
  // Not one of the named levels: it falls in the gap between THREAD_PRIORITY_HIGHEST (2) and
  // THREAD_PRIORITY_TIME_CRITICAL (15).
  EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetThreadPriority(GetCurrentThread(), before);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // An open handle of the wrong kind. Real priorities can be negative, so failure needs its own
  // return value.
  EXPECT_EQ(GetThreadPriority(ev), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(ev);

  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x12345));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The class belongs to the whole process, so leaving it high would reach later tests.
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
}

TEST_F(ThreadTest, TlsSlotsArePerThreadAndClearedByFree) {
  const DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 1, theirs = 2;
  // A stale error is planted so that the 0 below proves TlsGetValue cleared it.
  SetLastError(123);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // null is a value, not a failure
  ASSERT_TRUE(TlsSetValue(slot, &mine));
  // Starts non-null, so the null checked later must come from the other thread's own read.
  void* seen_before = &mine;
  void* seen_after = nullptr;
  std::thread other([&] {
    seen_before = TlsGetValue(slot);
    TlsSetValue(slot, &theirs);
    seen_after = TlsGetValue(slot);
  });
  other.join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_after, &theirs);
  EXPECT_EQ(TlsGetValue(slot), &mine);

  ASSERT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TlsSetValue(slot, &mine));
  // A new allocation of the slot starts empty in every thread.
  const DWORD again = TlsAlloc();
  ASSERT_NE(again, TLS_OUT_OF_INDEXES);
  // The next check depends on this: only the same index can show that the old &mine value is gone.
  ASSERT_EQ(again, slot);  // the lowest free index comes back
  EXPECT_EQ(TlsGetValue(again), nullptr);
  TlsFree(again);
  EXPECT_EQ(TlsGetValue(5000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ThreadTest, SleepFollowsTheLayerClock) {
  // Must precede the first reading, so that the ticks and the sleep use the same altered clock.
  // The sleep is five minutes in that clock's time.
  speed_up_clock(10000);
  const ULONGLONG before = GetTickCount64();
  Sleep(300000);
  EXPECT_GE(GetTickCount64() - before, 300000u);
  // An alertable sleep returns 0 when the interval ran out and no queued call interrupted it.
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  EXPECT_TRUE(SwitchToThread());
}

}  // namespace
