/*
 * Gives each test a temporary directory as its machine root, which the process finds through
 * WINROOT. SetUp creates the directory, resets the layer's state and starts the debug capture;
 * TearDown ends the capture before it resets the layer and removes the directory. The file helpers
 * work on host paths, such as those host() maps.
 */
#include "root_test.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace winp::testing {

void RootTest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the template must be
  // writable.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/winroot-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr) << "cannot make a temporary root";
  // Stored before make_root can fail, because TearDown runs even then and must find the directory
  // to remove.
  root_ = made;
  std::string why;
  ASSERT_EQ(make_root(root_, &why), 0u) << why;
  ::setenv("WINROOT", root_.c_str(), 1);
  ::unsetenv("WINCWD");
  root_reset();
  set_clock_scale(1.0);
  debug_capture_begin();
}

void RootTest::TearDown() {
  debug_capture_end();
  set_clock_scale(1.0);
  root_reset();
  const char* keep = std::getenv("WINP_KEEP_ROOT");
  if (!(keep && *keep == '1') && !root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::string RootTest::host(std::u16string_view win) const {
  MappedPath m;
  if (map_path(win, m) != 0) return std::string();
  return m.host;
}

std::string RootTest::debug_output() {
  debug_ += debug_capture_take();
  return debug_;
}

void RootTest::speed_up_clock(double scale) { set_clock_scale(scale); }

void RootTest::write_file(const std::string& host_path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(host_path).parent_path());
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string RootTest::read_file(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool RootTest::exists(const std::string& host_path) {
  std::error_code ec;
  // The link itself is examined, so a dangling symlink exists.
  return std::filesystem::exists(std::filesystem::symlink_status(host_path, ec));
}

}  // namespace winp::testing
