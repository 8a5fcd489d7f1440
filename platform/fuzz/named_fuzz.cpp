// A named object's files as another process may leave them: its description (<name>.obj, what
// kind of object it is) and its state (<name>.state: a mutex's abandoned mark, an event's
// signal, a semaphore's count), read back when a second process opens the object. The harness
// holds the description's lock itself, so the object counts as held by someone else.
// Whatever the files hold, opening refuses or gives a handle on which waits and releases keep
// to their rules: a semaphore's count stays within 0 and its maximum.
//
// Input: one byte (the kind of object, an event's flags, the release count), then the
// description, a line "====", the state.
#include <win/kernel.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_root.h"

namespace {

void Put(const std::string& path, std::string_view bytes) {
  winp::fuzz::replace_file(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void Mutex() {
  HANDLE h = CreateMutexW(nullptr, FALSE, u"Local\\fuzz");
  if (!h) return;
  DWORD w = WaitForSingleObject(h, 0);
  FUZZ_CHECK(w == WAIT_OBJECT_0 || w == WAIT_ABANDONED || w == WAIT_TIMEOUT);
  if (w != WAIT_TIMEOUT) FUZZ_CHECK(ReleaseMutex(h));
  FUZZ_CHECK(CloseHandle(h));
}

void Event(uint8_t op) {
  HANDLE h = CreateEventW(nullptr, op & 2, op & 4, u"Local\\fuzz");
  if (!h) return;
  DWORD w = WaitForSingleObject(h, 0);
  FUZZ_CHECK(w == WAIT_OBJECT_0 || w == WAIT_TIMEOUT);
  FUZZ_CHECK(SetEvent(h));
  FUZZ_CHECK(WaitForSingleObject(h, 0) == WAIT_OBJECT_0);
  FUZZ_CHECK(ResetEvent(h));
  FUZZ_CHECK(CloseHandle(h));
}

void Semaphore(uint8_t op) {
  HANDLE h = CreateSemaphoreW(nullptr, 1, 5, u"Local\\fuzz");
  if (!h) return;
  DWORD w = WaitForSingleObject(h, 0);
  FUZZ_CHECK(w == WAIT_OBJECT_0 || w == WAIT_TIMEOUT);
  static const LONG kCounts[] = {1, 2, 0x7FFFFFFF, 0x40000000};
  LONG previous = -1;
  if (ReleaseSemaphore(h, kCounts[(op >> 3) & 3], &previous)) FUZZ_CHECK(previous >= 0);
  if (w == WAIT_OBJECT_0 && ReleaseSemaphore(h, 1, &previous)) FUZZ_CHECK(previous >= 0);
  FUZZ_CHECK(CloseHandle(h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput || size < 1) return 0;
  static const std::string dir = winp::fuzz::root() + "/objects/Local/";
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = in.find("\n====\n");
  Put(dir + "fuzz.obj", in.substr(0, cut));
  Put(dir + "fuzz.state", cut == std::string_view::npos ? std::string_view() : in.substr(cut + 6));
  int held = ::open((dir + "fuzz.obj").c_str(), O_RDWR | O_CLOEXEC);
  FUZZ_CHECK(held >= 0);
  FUZZ_CHECK(::flock(held, LOCK_SH) == 0);
  switch (data[0] % 3) {
    case 0: Mutex(); break;
    case 1: Event(data[0]); break;
    default: Semaphore(data[0]); break;
  }
  ::close(held);
  return 0;
}
