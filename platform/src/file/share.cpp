// Share-mode bookkeeping in lock files (see share.h). Byte 0 of a lock file is
// the gate, held while a check and its registration (or a delete) run; bytes
// 1-3 mean "has read/write/delete access", bytes 4-6 "denies read/write/delete".
#include "file/share.h"

#include "core/rootfs.h"

#include <winp/base.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace winp {
namespace {

constexpr off_t kGate = 0;
constexpr off_t kHold = 1;
constexpr off_t kDeny = 4;

int lock_range(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, cmd, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether another descriptor holds a lock on any of bytes [start, start+len).
bool others_hold(int fd, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: be safe
  return fl.l_type != F_UNLCK;
}

// Root-relative name of the lock file.
std::string lock_path(dev_t dev, ino_t ino) {
  char name[64];
  std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(dev),
                static_cast<unsigned long long>(ino));
  return std::string("objects/files") + name;
}

bool same_file(int fd, const std::string& path) {
  struct stat a, b;
  Fd now(root_open(path, O_PATH));
  return ::fstat(fd, &a) == 0 && now && ::fstat(now.get(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the lock file and takes its gate. A lock file removed by its last
// user between our open and the gate is no longer the one others see: retry.
int open_gated(const std::string& path, bool create) {
  for (;;) {
    int fd = create ? root_create(path, O_RDWR, 0644) : root_open(path, O_RDWR);
    if (fd < 0) return -1;
    if (lock_range(fd, F_OFD_SETLKW, F_WRLCK, kGate, 1) != 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    if (same_file(fd, path)) return fd;
    ::close(fd);
    if (!create) {
      errno = ENOENT;
      return -1;
    }
  }
}

bool conflicts(int fd, unsigned want, unsigned share) {
  for (unsigned k = 0; k < 3; ++k) {
    unsigned bit = 1u << k;
    if ((want & bit) && others_hold(fd, kDeny + k, 1)) return true;
    if (!(share & bit) && others_hold(fd, kHold + k, 1)) return true;
  }
  return false;
}

// Drops the lock file when no handle uses it any more; called with the gate held.
void drop_if_unused(int fd, const std::string& path) {
  struct stat st;
  if (!others_hold(fd, kHold, 6) && ::fstat(fd, &st) == 0) root_unlink_same(path, st.st_dev, st.st_ino);
}

}  // namespace

ShareLock::~ShareLock() {
  if (lock_range(fd_, F_OFD_SETLKW, F_WRLCK, kGate, 1) == 0) {
    lock_range(fd_, F_OFD_SETLK, F_UNLCK, kHold, 6);
    drop_if_unused(fd_, path_);
  }
  ::close(fd_);
}

DWORD share_acquire(dev_t dev, ino_t ino, unsigned want, unsigned share, std::unique_ptr<ShareLock>& out) {
  out.reset();
  want &= kShareAll;
  share &= kShareAll;
  // A handle without data access takes no part in sharing (it may still query and set attributes).
  if (want == 0) return ERROR_SUCCESS;
  std::string path = lock_path(dev, ino);
  int fd = open_gated(path, true);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_OPEN_FAILED;
  if (conflicts(fd, want, share)) {
    drop_if_unused(fd, path);
    ::close(fd);
    return ERROR_SHARING_VIOLATION;
  }
  for (unsigned k = 0; k < 3; ++k) {
    unsigned bit = 1u << k;
    if (want & bit) lock_range(fd, F_OFD_SETLK, F_RDLCK, kHold + k, 1);
    if (!(share & bit)) lock_range(fd, F_OFD_SETLK, F_RDLCK, kDeny + k, 1);
  }
  lock_range(fd, F_OFD_SETLK, F_UNLCK, kGate, 1);
  out = std::make_unique<ShareLock>(fd, path);
  return ERROR_SUCCESS;
}

DWORD share_guarded(dev_t dev, ino_t ino, unsigned want, const std::function<DWORD()>& op) {
  std::string path = lock_path(dev, ino);
  int fd = open_gated(path, false);
  if (fd < 0) return op();  // no lock file: no handle is open
  if (conflicts(fd, want & kShareAll, kShareAll)) {
    ::close(fd);
    return ERROR_SHARING_VIOLATION;
  }
  DWORD rc = op();
  drop_if_unused(fd, path);
  ::close(fd);
  return rc;
}

}  // namespace winp
