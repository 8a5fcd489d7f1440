// Waits on several objects at once.
#include <gtest/gtest.h>
#include <win/kernel.h>

#include "core/kobject.h"

namespace {

// An object a peer process wins the first time it is taken, as a named
// object can be.
class LosesOnce : public winp::KObject {
 public:
  const char* kind() const override { return "test"; }
  bool polled() const override { return true; }
  winp::Acquired acquire(DWORD) override {
    ++attempts;
    return attempts == 1 ? winp::Acquired::lost : winp::Acquired::ok;
  }
  int attempts = 0;
};

TEST(WaitAll, WhatAPassTookIsGivenBackWhenAPeerWinsOne) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);  // auto-reset, set
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  auto peer = std::make_shared<LosesOnce>();
  HANDLE contested = winp::handle_insert(peer);
  const HANDLE all[] = {event, mutex, sem, contested};

  EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(peer->attempts, 2);
  // Exactly one acquisition of each remains: the mutex is released once, the
  // event and the semaphore are consumed.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (HANDLE h : all) CloseHandle(h);
}

TEST(WaitAny, ReportsTheFirstSignalledAndBadHandles) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  const HANDLE both[] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(a);
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
