// A second process for the named-object tests. Uses only the API, reports
// "ready <GetLastError()>" on standard output once its object is set up, then
// stays until killed (hold, own) or until the event is signalled (wait).
//   named_helper hold <name>   create a mutex and keep a handle
//   named_helper own <name>    create a mutex owned by this process
//   named_helper wait <name>   open an event and wait for it; exit 0 when signalled
#include <win/kernel.h>
#include <winp/base.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::u16string name = winp::utf8_to_u16(argv[2]);
  HANDLE h = nullptr;
  if (std::strcmp(argv[1], "hold") == 0 || std::strcmp(argv[1], "own") == 0) {
    h = CreateMutexW(nullptr, std::strcmp(argv[1], "own") == 0, name.c_str());
  } else if (std::strcmp(argv[1], "wait") == 0) {
    h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  } else {
    return 2;
  }
  std::printf("ready %u\n", static_cast<unsigned>(h ? GetLastError() : 0xFFFFFFFFu));
  std::fflush(stdout);
  if (!h) return 3;
  if (std::strcmp(argv[1], "wait") == 0) return WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 ? 0 : 4;
  for (;;) pause();
}
