// winui: the windows of the root's running processes (WINROOT names the root).
//   winui list                          every top-level window: handle, process, class, title, state
//   winui post <handle> <msg> [w] [l]   posts an integer message (numbers in decimal or 0x hex)
//   winui step <handle> <step line>     one driver step, played by the window's thread; waits for
//                                       it, prints a query's answer (text, checked, items, ...)
//   winui snap <handle> <file>          the window as a PNG, to a new file of the root (a Windows path)
#include <win/windows.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool number(const char* s, unsigned long long& v) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  v = strtoull(s, &end, 0);
  return errno == 0 && end && *end == 0 && s[0] != '-';
}

int usage() {
  fprintf(stderr, "usage: winui list | post <handle> <msg> [wparam] [lparam] | step <handle> <step> | snap <handle> <file>\n");
  return 2;
}

BOOL CALLBACK print(HWND h, LPARAM) {
  DWORD pid = DWORD(reinterpret_cast<uintptr_t>(h) >> 32);
  if (!pid) pid = GetCurrentProcessId();
  WCHAR cls[256] = {0}, title[512] = {0};
  GetClassNameW(h, cls, 256);
  GetWindowTextW(h, title, 512);
  printf("0x%llx\t%u\t%s\t%s\t%s%s\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)), pid,
         winp::u16_to_utf8(reinterpret_cast<const char16_t*>(cls)).c_str(),
         winp::u16_to_utf8(reinterpret_cast<const char16_t*>(title)).c_str(),
         IsWindowVisible(h) ? "visible" : "hidden", IsIconic(h) ? " minimised" : "");
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "list" && argc == 2) {
    EnumWindows(print, 0);
    return 0;
  }
  unsigned long long h = 0;
  if (argc < 4 || !number(argv[2], h)) return usage();
  HWND hwnd = reinterpret_cast<HWND>(uintptr_t(h));
  if (cmd == "post" && argc <= 6) {
    unsigned long long msg = 0, w = 0, l = 0;
    if (!number(argv[3], msg) || msg > 0xFFFF || (argc > 4 && !number(argv[4], w)) ||
        (argc > 5 && !number(argv[5], l)))
      return usage();
    if (!PostMessageW(hwnd, UINT(msg), WPARAM(w), LPARAM(l))) {
      fprintf(stderr, "winui: post refused (error %u)\n", GetLastError());
      return 1;
    }
    return 0;
  }
  if (cmd == "snap" && argc == 4) {
    std::string line = std::string("snapshot ") + argv[3];
    if (!winp::ui::step_in(hwnd, line)) {
      fprintf(stderr, "winui: no such window, or not a file name: %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  if (cmd == "step") {
    std::string line;
    for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
    std::vector<winp::ui::Step> parsed;
    std::string why;
    if (!winp::ui::parse_steps(line, parsed, &why) || parsed.size() != 1) {
      fprintf(stderr, "winui: not one step: %s\n", line.c_str());
      return 1;
    }
    // Waits until the step was played: a query prints its answer, a failed step says why.
    std::string outcome;
    bool query = parsed[0].is_query();
    if (!winp::ui::step_in(hwnd, line, &outcome)) {
      if (!outcome.empty())
        fprintf(stderr, "winui: %s\n", outcome.c_str());
      else
        fprintf(stderr, "winui: no such window: %s\n", argv[2]);
      return 1;
    }
    if (query) printf("%s\n", outcome.c_str());
    return 0;
  }
  return usage();
}
