// Test support: what a piece of code writes to the process's standard error.
#pragma once

#include <functional>
#include <string>

namespace winp::testing {

// Runs `f` with standard error sent to a temporary file and returns what it wrote there.
std::string capture_stderr(const std::function<void()>& f);

}  // namespace winp::testing
