// Share modes between every handle of a file in every process of the root.
// Each open handle holds shared byte locks (open-file-description locks) in a
// lock file named after the file's device and inode under objects/files: one
// byte per access it has and one per access it denies. Locks vanish with the
// descriptor, so a crashed process never leaves a file locked.
#pragma once

#include <win/types.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace winp {

// Access kinds as share checks see them.
constexpr unsigned kShareRead = 1, kShareWrite = 2, kShareDelete = 4, kShareAll = 7;

class ShareLock {
 public:
  ShareLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ShareLock(const ShareLock&) = delete;
  ShareLock& operator=(const ShareLock&) = delete;
  ~ShareLock();

 private:
  int fd_;
  std::string path_;
};

// Registers a handle with access kinds `want` sharing `share` on file
// (dev, ino). 0 with `out` set (null when the handle neither uses nor denies
// anything), ERROR_SHARING_VIOLATION, or another error.
DWORD share_acquire(dev_t dev, ino_t ino, unsigned want, unsigned share, std::unique_ptr<ShareLock>& out);

// Runs `op` (a delete or rename) while no new handle can open the file, when
// no open handle denies the access kinds `want`; ERROR_SHARING_VIOLATION
// otherwise.
DWORD share_guarded(dev_t dev, ino_t ino, unsigned want, const std::function<DWORD()>& op);

}  // namespace winp
