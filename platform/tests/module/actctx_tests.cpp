/*
 * Checks that activation contexts form a stack for each thread. Activating pushes a handle and
 * gives back a cookie, and deactivating needs the cookie of the top entry unless it is forced. The
 * handles are just addresses of local variables, because the calls tested here only pass them
 * around.
 */
#include <gtest/gtest.h>
#include <win/kernel/core.h>
#include <win/kernel/module.h>

#include <thread>

namespace {

// Starts from a value that is not null, so a call that wrote nothing could not pass for the
// process default.
HANDLE current() {
  HANDLE h = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(GetCurrentActCtx(&h));
  return h;
}

TEST(ActivationContext, NestsPerThreadAndDeactivatesFromTheTop) {
  int record_a = 0, record_b = 0;  // stand for the caller's records; never read
  HANDLE a = &record_a, b = &record_b;
  EXPECT_EQ(current(), nullptr);
  ULONG_PTR ca = 0, cb = 0, cn = 0;
  ASSERT_TRUE(ActivateActCtx(a, &ca));
  ASSERT_TRUE(ActivateActCtx(b, &cb));
  EXPECT_NE(ca, cb);
  EXPECT_EQ(current(), b);

  // Another thread's stack is its own.
  std::thread([&] {
    EXPECT_EQ(current(), nullptr);
    // Clears the error, so the check sees one set by the call itself.
    SetLastError(0);
    EXPECT_FALSE(DeactivateActCtx(0, cb));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SXS_INVALID_DEACTIVATION));
  }).join();

  // Out of order: refused and nothing changes.
  EXPECT_FALSE(DeactivateActCtx(0, ca));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SXS_EARLY_DEACTIVATION));
  EXPECT_EQ(current(), b);
  EXPECT_TRUE(DeactivateActCtx(0, cb));
  EXPECT_EQ(current(), a);
  EXPECT_FALSE(DeactivateActCtx(0, cb));  // already gone
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SXS_INVALID_DEACTIVATION));

  // The process default (null) may be pushed over a context, and forcing pops through.
  ASSERT_TRUE(ActivateActCtx(nullptr, &cn));
  EXPECT_EQ(current(), nullptr);
  ASSERT_TRUE(ActivateActCtx(b, &cb));
  // cn lies below the second activation of b. Forcing removes that one together with the null
  // entry, which leaves a on top.
  EXPECT_TRUE(DeactivateActCtx(DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION, cn));
  EXPECT_EQ(current(), a);
  EXPECT_TRUE(DeactivateActCtx(0, ca));
  EXPECT_EQ(current(), nullptr);
}

TEST(ActivationContext, RefusesBadArguments) {
  int record = 0;
  ULONG_PTR c = 0;
  EXPECT_FALSE(ActivateActCtx(INVALID_HANDLE_VALUE, &c));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ActivateActCtx(&record, nullptr));
  EXPECT_FALSE(DeactivateActCtx(0, 0));
  ASSERT_TRUE(ActivateActCtx(&record, &c));
  // An unknown flag is refused without popping anything, as the next deactivation with the same
  // cookie still succeeds.
  EXPECT_FALSE(DeactivateActCtx(0x10, c));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(DeactivateActCtx(0, c));
  EXPECT_FALSE(GetCurrentActCtx(nullptr));
}

}  // namespace
