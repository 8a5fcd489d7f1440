/*
 * Points descriptor 2 at an unlinked temporary file while a callable runs, then restores it and
 * reads the file back. Working on the descriptor catches raw writes and inherited child output as
 * well as stdio.
 */
#include "stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace winp::testing {

std::string capture_stderr(const std::function<void()>& f) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/stderr-capture-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    f();
    return "(standard error could not be captured)";
  }
  ::unlink(path.c_str());
  // Text buffered earlier belongs to the old destination, so it leaves before the switch.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  // Standard error comes back even when `f` throws.
  struct Restore {
    int saved;
    ~Restore() {
      std::fflush(stderr);
      ::dup2(saved, 2);
      ::close(saved);
    }
  };
  {
    Restore restore{saved};
    f();
  }
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace winp::testing
