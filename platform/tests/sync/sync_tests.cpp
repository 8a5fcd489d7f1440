// Events, mutexes and semaphores (each unnamed and named), critical sections,
// interlocked operations and security descriptors.
#include <win/kernel.h>

#include "root_test.h"

#include <thread>
#include <vector>

namespace {

// Runs `f` on a thread made with CreateThread and returns its exit code.
template <class F>
DWORD run_thread(F f) {
  // The thread entry is a lambda without captures that receives one pointer, so the callable moves
  // to the heap. Ownership goes to the new thread, which deletes it after the call.
  auto* fn = new F(std::move(f));
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        F* g = static_cast<F*>(p);
        DWORD r = (*g)();
        delete g;
        return r;
      },
      fn, 0, nullptr);
  EXPECT_NE(t, nullptr);
  // The exit code is final only once the thread has ended, so this wait has to come before
  // GetExitCodeThread.
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  CloseHandle(t);
  return code;
}

// Each behaviour runs on an unnamed object and on a named one, which take
// different paths (in-process state, lock files).
class ObjectTest : public winp::testing::RootTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A distinct name per call, or null for an unnamed object.
  const char16_t* name() {
    // GetParam() is false in the unnamed run. A null name makes the create calls build an unnamed
    // object.
    if (!GetParam()) return nullptr;
    // The suffix comes from the size before the push, so the first call in a test gives
    // "Local\obja" and the second "Local\objb".
    names_.push_back(u"Local\\obj" + std::u16string(1, static_cast<char16_t>(u'a' + names_.size())));
    // The pointer leads into names_, and a later push may move the strings. Pass it straight to a
    // create call, before name() is called again.
    return names_.back().c_str();
  }
  std::vector<std::u16string> names_;
};

TEST_P(ObjectTest, AutoAndManualResetEvents) {
  // The first flag picks manual reset and the second the initial state: this event is auto-reset
  // and starts unset, the next is manual-reset and starts set.
  HANDLE autoev = CreateEventW(nullptr, FALSE, FALSE, name());
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, name());
  ASSERT_NE(autoev, nullptr);
  ASSERT_NE(manual, nullptr);

  // Manual: stays set for every wait until reset.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  // Auto: one wait takes the signal.
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(autoev));
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT);

  // A pulse with nobody waiting leaves the event reset.
  EXPECT_TRUE(PulseEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(autoev);
  CloseHandle(manual);
}

TEST_P(ObjectTest, WaitForMultipleAnyAndAll) {
  // h[0] is auto-reset and unset, h[1] manual-reset and set. A braced list is evaluated left to
  // right, so each name is used before the next call to name().
  HANDLE h[2] = {CreateEventW(nullptr, FALSE, FALSE, name()), CreateEventW(nullptr, TRUE, TRUE, name())};
  ASSERT_NE(h[0], nullptr);
  ASSERT_NE(h[1], nullptr);

  // Any: the signalled one; with both signalled, the lowest index, which alone is consumed.
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(h[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_OBJECT_0);
  // The wait for any took the signal of h[0]. h[1] is manual-reset, so it would read as set in
  // either case.
  EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_OBJECT_0);

  // All: nothing is consumed while one is missing.
  ResetEvent(h[1]);
  SetEvent(h[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_OBJECT_0);  // still set, taken here

  // A thread waiting for all wakes only once both are set, then the auto one is reset.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The thread gets the address of the local array h, so it has to end before this test returns;
  // the INFINITE wait below sees to that.
  HANDLE waiter = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        HANDLE* hs = static_cast<HANDLE*>(p);
        return WaitForMultipleObjects(2, hs, TRUE, INFINITE);
      },
      h, 0, nullptr);
  ASSERT_NE(waiter, nullptr);
  SetEvent(h[0]);
  // This waits on the thread's handle, not on an event: a timeout means the thread is still
  // blocked. Fifty milliseconds can only catch an early wake that happens within that time.
  EXPECT_EQ(WaitForSingleObject(waiter, 50), WAIT_TIMEOUT);  // h[1] still missing
  SetEvent(h[1]);
  ASSERT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
  // WAIT_OBJECT_0 is 0, so the start value 99 keeps a failed GetExitCodeThread from looking like a
  // successful wait.
  DWORD code = 99;
  GetExitCodeThread(waiter, &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
  // The thread's wait for all reset the auto-reset event and left the manual-reset one set.
  EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_OBJECT_0);
  for (HANDLE x : {h[0], h[1], ready, waiter}) CloseHandle(x);
}

TEST_P(ObjectTest, MutexOwnershipRecursionAndNonOwnerRelease) {
  // TRUE makes this thread the owner at once, with a count of 1, so two releases are needed after
  // the wait below.
  HANDLE m = CreateMutexW(nullptr, TRUE, name());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion: count 2
  // The probe has to run on another thread, because a wait by the owner succeeds and raises the
  // count.
  EXPECT_EQ(run_thread([m] { return WaitForSingleObject(m, 0); }), WAIT_TIMEOUT);
  // The last error is kept per thread, so the failing thread reads it itself and hands it back as
  // its exit code; 0 would mean that the release succeeded.
  EXPECT_EQ(run_thread([m]() -> DWORD { return ReleaseMutex(m) ? 0 : GetLastError(); }), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(run_thread([m] { return WaitForSingleObject(m, 0); }), WAIT_TIMEOUT);  // still owned once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // Free now: another thread takes it (and abandons it by ending).
  EXPECT_EQ(run_thread([m] { return WaitForSingleObject(m, 0); }), WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST_P(ObjectTest, MutexAbandonedByEndingThread) {
  HANDLE m = CreateMutexW(nullptr, FALSE, name());
  ASSERT_NE(m, nullptr);
  // The thread ends while it owns the mutex, which is what abandons it.
  EXPECT_EQ(run_thread([m] { return WaitForSingleObject(m, INFINITE); }), WAIT_OBJECT_0);
  // The limit of 5000 turns an abandonment that is never noticed into a failed check instead of a
  // hang.
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));  // the abandoned wait did make us the owner
  // Abandonment is reported to one owner only: after the release above, a wait gives the ordinary
  // result.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  // Released before ending: not abandoned.
  EXPECT_EQ(run_thread([m]() -> DWORD {
              // The wait's result is kept across ReleaseMutex, so the exit code still tells how
              // the mutex was obtained.
              DWORD r = WaitForSingleObject(m, INFINITE);
              ReleaseMutex(m);
              return r;
            }),
            WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST_P(ObjectTest, SemaphoreCountAndLimit) {
  HANDLE s = CreateSemaphoreW(nullptr, 1, 3, name());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  // The count is 0 here, so adding 3 reaches the maximum exactly, and prev receives the count from
  // before the release.
  EXPECT_TRUE(ReleaseSemaphore(s, 3, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  // Exactly three waits succeed, which shows that the refused release added nothing to the count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(s);
}

// Bool() yields false and true, so each TEST_P above runs twice, and the lambda gives the two runs
// readable suffixes.
INSTANTIATE_TEST_SUITE_P(Sync, ObjectTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Named" : "Unnamed"; });

class SyncTest : public winp::testing::RootTest {};

TEST_F(SyncTest, TimedWaitRunsOnTheLayerClock) {
  // The clock is sped up before the first reading, so both tick counts and the timeout of 120000
  // ms between them run at the same rate.
  speed_up_clock(10000);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const ULONGLONG before = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(ev, 120000), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount64() - before, 120000u);
  CloseHandle(ev);
}

TEST_F(SyncTest, SemaphoreRejectsBadCounts) {
  // A valid pair has a maximum of at least 1 and an initial count from 0 to that maximum. Each row
  // breaks this: {2, 1} starts above its maximum, {0, 0} has no room at all.
  struct {
    LONG initial, maximum;
  } bad[] = {{0, 0}, {-1, 1}, {2, 1}, {0, -5}};
  for (auto b : bad) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, b.initial, b.maximum, nullptr), nullptr) << b.initial << "/" << b.maximum;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  // The semaphore has room for one more, so the refusal comes from the release count of 0 and not
  // from the limit.
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(s);
}

TEST_F(SyncTest, WrongHandleKinds) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  // The handles in this test are open and valid; only their kind does not fit the call.
  EXPECT_FALSE(ReleaseMutex(ev));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseSemaphore(ev, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(ev);
  CloseHandle(m);
}

TEST_F(SyncTest, CriticalSectionRecursionAndOwnership) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EXPECT_EQ(cs.RecursionCount, 2);
  // OwningThread has a handle type but holds the thread's id, hence the cast.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cs.OwningThread), GetCurrentThreadId());
  // Returns 1 if the calling thread could enter. It leaves again at once, so a successful probe
  // does not keep the section held.
  auto other_try = [&cs]() -> DWORD {
    if (!TryEnterCriticalSection(&cs)) return 0;
    LeaveCriticalSection(&cs);
    return 1;
  };
  EXPECT_EQ(run_thread(other_try), 0u);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(run_thread(other_try), 0u);  // still held once
  LeaveCriticalSection(&cs);
  EXPECT_EQ(cs.OwningThread, nullptr);
  EXPECT_EQ(run_thread(other_try), 1u);
  // The call returns the previous spin count: first the 0 from initialization, then the 4000 set
  // here.
  EXPECT_EQ(SetCriticalSectionSpinCount(&cs, 4000), 0u);
  EXPECT_EQ(SetCriticalSectionSpinCount(&cs, 0), 4000u);
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, CriticalSectionExcludesUnderContention) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 1000));
  long counter = 0;  // deliberately not atomic
  int inside = 0;
  bool overlap = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&cs);
        // The second entry makes every pass recursive, so leaving once must not let another thread
        // in.
        EnterCriticalSection(&cs);
        // inside is raised once per pass despite the two entries, so any value but 1 means that
        // two threads overlapped.
        if (++inside != 1) overlap = true;
        counter = counter + 1;
        --inside;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  }
  for (auto& t : threads) t.join();
  // An update lost to a race would leave the sum below 160000.
  EXPECT_EQ(counter, 8 * 20000);
  EXPECT_FALSE(overlap);
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, InterlockedOperations) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  // Increment and decrement return the new value, while the exchange calls return the old one: 5
  // comes back and v becomes 15.
  EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 5);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(InterlockedExchange(&v, -1), 15);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 3), -1);  // no match: unchanged
  EXPECT_EQ(v, -1);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, -1), -1);
  EXPECT_EQ(v, 7);

  // The start value fills the low 32 bits, so the increment has to carry into the high half; a
  // 32-bit operation would give 0.
  LONGLONG w = 0xFFFFFFFFLL;
  EXPECT_EQ(InterlockedIncrement64(&w), 0x100000000LL);
  // This returns the old value and leaves 0x200000000, which the next call matches and replaces
  // with 1.
  EXPECT_EQ(InterlockedExchangeAdd64(&w, 0x100000000LL), 0x100000000LL);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 1, 0x200000000LL), 0x200000000LL);
  EXPECT_EQ(InterlockedDecrement64(&w), 0);
  EXPECT_EQ(InterlockedExchange64(&w, -7), 0);

  int a = 0, b = 0;
  PVOID p = &a;
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);  // no match
  EXPECT_EQ(p, &b);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &b), &b);
  EXPECT_EQ(p, nullptr);

  LONG shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) InterlockedIncrement(&shared);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 200000);
}

TEST_F(SyncTest, SecurityDescriptors) {
  SECURITY_DESCRIPTOR sd;
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(sd.Control & SE_DACL_PRESENT, 0);
  // A DACL can be present and null at once: the flag is set while the pointer stays null.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  EXPECT_EQ(sd.Control & SE_DACL_PRESENT, SE_DACL_PRESENT);
  EXPECT_EQ(sd.Dacl, nullptr);
  // Accepted by the object calls (not enforced).
  SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
  HANDLE m = CreateMutexW(&sa, FALSE, u"Global\\Open");
  ASSERT_NE(m, nullptr);
  CloseHandle(m);

  PSECURITY_DESCRIPTOR rel = nullptr;
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;GA;;;WD)(A;;GR;;;BU)", SDDL_REVISION_1,
                                                                   &rel, &size));
  ASSERT_NE(rel, nullptr);
  // In the self-relative form Dacl is a byte offset from the start of the block, not a pointer, so
  // the ACL's address is computed from rel below.
  const auto* hdr = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(rel);
  EXPECT_EQ(hdr->Revision, SECURITY_DESCRIPTOR_REVISION);
  EXPECT_EQ(hdr->Control & (SE_SELF_RELATIVE | SE_DACL_PRESENT), SE_SELF_RELATIVE | SE_DACL_PRESENT);
  ASSERT_NE(hdr->Dacl, 0u);
  // The ACL header has to lie within the returned size before AceCount may be read.
  ASSERT_LE(hdr->Dacl + sizeof(ACL), size);
  const auto* acl = reinterpret_cast<const ACL*>(static_cast<const BYTE*>(rel) + hdr->Dacl);
  EXPECT_EQ(acl->AceCount, 2);
  // The caller owns the converted descriptor and frees it with LocalFree, which returns null on
  // success.
  EXPECT_EQ(LocalFree(rel), nullptr);

  // The first three texts are malformed: an unclosed entry, an unknown tag, too few fields. The
  // last is well formed, so only its revision can be the reason for the refusal.
  struct {
    const char16_t* text;
    DWORD revision;
    DWORD error;
  } bad[] = {{u"D:(A;;GA", 1, ERROR_INVALID_PARAMETER},
             {u"X:junk", 1, ERROR_INVALID_PARAMETER},
             {u"D:(A;GA)", 1, ERROR_INVALID_PARAMETER},
             {u"D:(A;;GA;;;WD)", 2, ERROR_UNKNOWN_REVISION}};
  for (auto b : bad) {
    // Cleared on each pass, so the last check shows that a failed call left no pointer behind.
    rel = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(b.text, b.revision, &rel, nullptr))
        << winp::u16_to_utf8(b.text);
    EXPECT_EQ(GetLastError(), b.error);
    EXPECT_EQ(rel, nullptr);
  }
}

}  // namespace
