// A window table as another process of the root may leave it in
// windows/dir/<pid>.txt, its owner alive (the harness holds the lock file).
// Whatever the table holds, EnumWindows, FindWindowW, IsWindow,
// GetWindowTextW, GetPropW and IsIconic answer within their rules: every
// handle names the other process, a title copy keeps count - 1 characters and
// the NUL, and a table that does not parse shows no window at all.
#include <win/windows.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

constexpr DWORD kPid = 0x7FFFFF00;  // no real process of this test

BOOL CALLBACK collect(HWND h, LPARAM p) {
  reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  static int held = [] {
    std::string dir = winp::fuzz::root() + "/windows";
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/dir").c_str(), 0700);
    int fd = ::open((dir + "/dir/" + std::to_string(kPid) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::flock(fd, LOCK_EX) == 0);  // the owner is alive
    return fd;
  }();
  (void)held;
  winp::fuzz::replace_file(winp::fuzz::root() + "/windows/dir/" + std::to_string(kPid) + ".txt", data, size);

  std::vector<HWND> all;
  FUZZ_CHECK(EnumWindows(collect, reinterpret_cast<LPARAM>(&all)));
  for (HWND h : all) {
    uint64_t v = reinterpret_cast<uintptr_t>(h);
    FUZZ_CHECK((v >> 32) == kPid && (v & 0xFFFFFFFFu) != 0);
    FUZZ_CHECK(IsWindow(h));
    WCHAR t[8];
    for (int i = 0; i < 8; ++i) t[i] = 0x7777;
    int n = GetWindowTextW(h, t, 4);
    FUZZ_CHECK(n >= 0 && n <= 3 && t[n] == 0 && t[4] == 0x7777);
    WCHAR big[1100];
    int full = GetWindowTextW(h, big, 1100);
    FUZZ_CHECK(full >= n && full < 1100 && big[full] == 0);
    (void)GetPropW(h, u"Helper");
    (void)IsIconic(h);
    (void)IsWindowVisible(h);
    HWND popup = GetLastActivePopup(h);
    FUZZ_CHECK(popup == nullptr || (reinterpret_cast<uintptr_t>(popup) >> 32) == kPid);
    if (full > 0 && std::char_traits<WCHAR>::length(big) == size_t(full)) {
      std::u16string title(reinterpret_cast<char16_t*>(big), size_t(full));
      HWND f = FindWindowW(nullptr, reinterpret_cast<LPCWSTR>(title.c_str()));
      FUZZ_CHECK(f != nullptr && (reinterpret_cast<uintptr_t>(f) >> 32) == kPid);
    }
  }
  return 0;
}
