// Private mount namespaces and small tmpfs disks for tests: unshare(2), mount(2).
#include "smalldisk.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace winp::testing {
namespace {

struct Outcome {
  bool ok = false;
  // This text is what callers get when no MountnsSetup was ever constructed.
  std::string why = "no MountnsSetup in this test program";
};

Outcome& outcome() {
  // Being function-local, the object is built on first use, even when a static MountnsSetup in
  // another source file asks for it.
  static Outcome o;
  return o;
}

}  // namespace

MountnsSetup::MountnsSetup() {
  Outcome& o = outcome();
  if (::unshare(CLONE_NEWNS) != 0) {
    o.why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno) + " (needs root or CAP_SYS_ADMIN)";
    return;
  }
  // Mounts made here must not propagate back to the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    o.why = std::string("making / private: ") + std::strerror(errno);
    return;
  }
  o.ok = true;
  o.why.clear();
}

bool mountns_ready(std::string* why) {
  if (why) *why = outcome().why;
  return outcome().ok;
}

SmallDisk::SmallDisk(std::string dir, size_t bytes) : dir_(std::move(dir)) {
  if (!mountns_ready(&why_)) {
    // On failure why_ already holds the reason from mountns_ready; on success that call left it
    // empty.
    why_ = "no private mount namespace: " + why_;
    return;
  }
  std::error_code ec;
  // The error code is dropped because a folder that could not be made shows up as a failing mount
  // just below.
  std::filesystem::create_directories(dir_, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("smalldisk", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = "mounting a tmpfs on " + dir_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the disk out of the tree even while files on it are open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace winp::testing
