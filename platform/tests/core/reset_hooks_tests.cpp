// Root-reset handlers that libraries add and withdraw.
#include <root_test.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using winp::testing::RootTest;

std::atomic<int> g_counted{0};
// Handlers take no arguments, so each test sees what ran through file-level counters. They are
// atomic because a reset may run on another thread.
void Count() { ++g_counted; }

std::atomic<int> g_second{0};
void Second() { ++g_second; }
// Runs inside a reset and takes out another handler that has not had its turn yet.
void WithdrawSecond() { SetRootResetHandler(&Second, FALSE); }

std::atomic<int> g_self{0};
void WithdrawSelf() {
  ++g_self;
  SetRootResetHandler(&WithdrawSelf, FALSE);
}

class RootResetHandler : public RootTest {};

TEST_F(RootResetHandler, RunsOnceEachResetUntilRemoved) {
  g_counted = 0;
  EXPECT_TRUE(SetRootResetHandler(&Count, TRUE));
  EXPECT_TRUE(SetRootResetHandler(&Count, TRUE));  // added once, however often asked
  winp::root_reset();
  EXPECT_EQ(g_counted, 1);
  winp::root_reset();
  EXPECT_EQ(g_counted, 2);
  EXPECT_TRUE(SetRootResetHandler(&Count, FALSE));
  winp::root_reset();
  EXPECT_EQ(g_counted, 2);

  for (BOOL add : {TRUE, FALSE}) {
    // Clearing the last error first proves that the code checked below was set by this call and
    // not left by an earlier one.
    SetLastError(0);
    EXPECT_FALSE(SetRootResetHandler(nullptr, add));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  SetLastError(0);
  EXPECT_FALSE(SetRootResetHandler(&Count, FALSE));  // no longer there
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(RootResetHandler, OneRemovedDuringAResetDoesNotRun) {
  g_second = 0;
  g_self = 0;
  // WithdrawSecond is added before Second because the expected zero holds only if it runs first.
  ASSERT_TRUE(SetRootResetHandler(&WithdrawSecond, TRUE));
  ASSERT_TRUE(SetRootResetHandler(&Second, TRUE));
  ASSERT_TRUE(SetRootResetHandler(&WithdrawSelf, TRUE));
  winp::root_reset();
  EXPECT_EQ(g_second, 0);
  EXPECT_EQ(g_self, 1);
  // WithdrawSelf took itself out in the first reset, so its count stays at 1.
  winp::root_reset();
  EXPECT_EQ(g_self, 1);
  EXPECT_TRUE(SetRootResetHandler(&WithdrawSecond, FALSE));
}

std::atomic<bool> g_started{false};
std::atomic<bool> g_finished{false};
void Slow() {
  g_started = true;
  // Keeps the handler busy while the test thread notices g_started and asks for the removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g_finished = true;
}

// A library withdraws its handler at unload: the removal must not return while the handler runs.
TEST_F(RootResetHandler, RemovalWaitsForAHandlerThatIsRunning) {
  g_started = false;
  g_finished = false;
  ASSERT_TRUE(SetRootResetHandler(&Slow, TRUE));
  std::thread reset([] { winp::root_reset(); });
  for (int i = 0; i < 2000 && !g_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(g_started);
  EXPECT_TRUE(SetRootResetHandler(&Slow, FALSE));
  // Must be checked before the join, which would make it true even if the removal had not waited.
  EXPECT_TRUE(g_finished);
  reset.join();
}

}  // namespace
