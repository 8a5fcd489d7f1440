// The runtime's 64-bit stream positions.
#include <win/crtio.h>

#include <sys/types.h>

#include <cerrno>
#include <cstdio>

// Checks the arguments first, so a null stream or unknown origin gives EINVAL without reaching
// fseeko.
int _fseeki64(FILE* stream, int64_t offset, int origin) {
  if (stream == nullptr || (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)) {
    errno = EINVAL;
    return -1;
  }
  return ::fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

// Returns -1 with EINVAL for a null stream; otherwise passes on ftello's result.
int64_t _ftelli64(FILE* stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int64_t>(::ftello(stream));
}
