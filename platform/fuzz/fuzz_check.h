// The checks that stop the fuzzer, shared by the harnesses.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace winp::fuzz {

constexpr size_t kMaxInput = 64 * 1024;

// A violated expectation: report where and abort, which the fuzzer records as a crash.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: harness check failed: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::winp::fuzz::fail(#cond, __FILE__, __LINE__))

}  // namespace winp::fuzz
