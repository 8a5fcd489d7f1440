// Reaching files inside the machine root by descriptor. Every name is a host
// path relative to the root ("c/Windows/T7415.ini", "registry/HKLM.hive");
// the kernel resolves it from a descriptor of the root held open, with
// RESOLVE_IN_ROOT, at the moment of use, so no link swapped in at any time
// leads out of the root. Internal to the platform library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace winp {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `rel` inside the root (empty or "." is the root itself). A descriptor,
// or -1 with errno (ENOENT while the root is unusable).
int root_open(std::string_view rel, int flags, mode_t mode = 0);

// root_open with O_CREAT that first makes the missing folders of `rel` when
// the file's folder is not there (the layer's own folders).
int root_create(std::string_view rel, int flags, mode_t mode, mode_t dir_mode = 0755);

// The folder holding `rel`, opened O_PATH through root_open, and the last
// component, for the *at calls that act on a name (unlinkat, mkdirat,
// renameat, fstatat with AT_SYMLINK_NOFOLLOW, linkat, openat with O_EXCL).
struct RootAt {
  Fd dir;
  std::string leaf;
};
// 0 or an errno value.
int root_at(std::string_view rel, RootAt& out);

// Makes every missing folder of `rel` (like mkdir -p), each through a
// descriptor of its parent. 0 or an errno value.
int root_mkdirs(std::string_view rel, mode_t mode = 0755);

// Removes `rel` (a folder when `dir`) when it still is the file (dev, ino),
// never what took its place.
void root_unlink_same(std::string_view rel, dev_t dev, ino_t ino, bool dir = false);

// A name for calls that take no descriptor (dlopen, xattr and chmod on an
// O_PATH descriptor, connect): the process's own link to the open file.
std::string fd_path(int fd);

// The root-relative form of a host path under root_dir() (the layer's own
// files named by host path); empty when it lies elsewhere.
std::string root_rel(std::string_view host);

// The names in the folder `dir` (any descriptor of it, O_PATH will do), without "." and "..";
// false when it cannot be listed.
bool list_names(int dir, std::vector<std::string>& out);

// Reads a whole small file inside the root; false when it cannot be opened.
bool root_read(std::string_view rel, std::string& out);

}  // namespace winp
