// A GoogleTest fixture that gives each test a fresh machine root (WINROOT),
// captures the debug output and can run the layer's clock faster.
#pragma once

#include <gtest/gtest.h>
#include <winp/base.h>

#include <string>

namespace winp::testing {

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Host path of the root folder.
  const std::string& root() const { return root_; }
  // Host path of a Windows path inside the root (it need not exist).
  std::string host(std::u16string_view win) const;
  // Everything written to the debug output since the test began (UTF-8).
  std::string debug_output();
  // Runs the layer's clock `scale` times faster for the rest of the test.
  void speed_up_clock(double scale);

  static void write_file(const std::string& host_path, std::string_view bytes);
  static std::string read_file(const std::string& host_path);
  static bool exists(const std::string& host_path);

 private:
  std::string root_;
  std::string debug_;
};

}  // namespace winp::testing
