// A small file system of a test's own, to see what a full disk does.
//
// The test process moves into a private mount namespace (with private
// propagation, so nothing it mounts is seen outside it), where a SmallDisk
// mounts a tmpfs of a given size on a folder. Child processes the test starts
// inherit the namespace and see the same small disk.
//
// A namespace belongs to threads, so the process must enter it before any
// thread starts: declare the setup once per test program at namespace scope,
//
//     static winp::testing::MountnsSetup mountns;
//
// and skip with the reason when a SmallDisk could not be mounted (no root, no
// CAP_SYS_ADMIN).
#pragma once

#include <cstddef>
#include <string>

namespace winp::testing {

// Enters the private mount namespace during static initialisation.
class MountnsSetup {
 public:
  MountnsSetup();
};

// Whether the process is in its private mount namespace; the reason when not.
bool mountns_ready(std::string* why);

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `dir` (made when missing).
  SmallDisk(std::string dir, size_t bytes);
  ~SmallDisk();  // unmounts, so the folder can be removed
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

}  // namespace winp::testing
