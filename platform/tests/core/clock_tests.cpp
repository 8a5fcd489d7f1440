/*
 * Checks that the layer's clock and sleep follow the scale that is set: at 1000, sleeping 5000
 * layer milliseconds takes about 5 real ones, and going back to 1.0 must not turn the clock back.
 */
#include <gtest/gtest.h>
#include <winp/base.h>

#include <chrono>

TEST(Clock, ScaledClockRunsFasterAndStaysMonotonic) {
  winp::set_clock_scale(1.0);
  uint64_t before = winp::clock_ms();
  winp::set_clock_scale(1000.0);
  auto real_start = std::chrono::steady_clock::now();
  winp::clock_sleep(5000);  // five layer seconds
  auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real_start);
  uint64_t after = winp::clock_ms();
  winp::set_clock_scale(1.0);
  EXPECT_GE(after, before + 5000);
  EXPECT_LT(real_ms.count(), 1000);  // far less than five real seconds
  EXPECT_GE(winp::clock_ms(), after);
}
