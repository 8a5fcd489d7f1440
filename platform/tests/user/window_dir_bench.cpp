// The window directory's publisher, measured: with 200 top-level windows,
//   1. how long a title change takes to reach the process's table in the root
//      (the publisher rewrites it about every 50 ms), over 40 changes;
//   2. the processor time the process spends per second while nothing changes;
//   3. how long another process takes to read the directory whole
//      (EnumWindows, as FindWindowW does for windows it does not own).
// Each figure is printed beside its target; the exit code is 1 when one is missed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win/windows.h>
#include <winp/base.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// The reader: EnumWindows over the directory, 50 times, counting the owner's windows.
int read_directory(DWORD owner) {
  struct Count {
    DWORD owner;
    int n = 0;
  };
  auto r0 = clk::now();
  bool all = true;
  for (int i = 0; i < 50; ++i) {
    Count c{owner};
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
          auto* c = reinterpret_cast<Count*>(p);
          if (DWORD(reinterpret_cast<uintptr_t>(h) >> 32) == c->owner) ++c->n;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&c));
    all = all && c.n == 200;
  }
  double each = std::chrono::duration<double, std::milli>(clk::now() - r0).count() / 50;
  std::printf("reading the 200-window table in another process: %.2f ms a pass (target <= 10 ms)%s\n", each,
              all ? "" : " [windows missing]");
  return each <= 10.0 && all ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read_directory(DWORD(std::atoi(argv[2])));
  char tmpl[] = "/tmp/windir-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  std::string root = tmpl, why;
  if (winp::make_root(root, &why) != 0) {
    std::fprintf(stderr, "cannot make the root: %s\n", why.c_str());
    return 2;
  }
  ::setenv("WINROOT", root.c_str(), 1);
  winp::root_reset();

  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"BenchWindow";
  RegisterClassW(&wc);
  std::vector<HWND> windows;
  for (int i = 0; i < 200; ++i)
    windows.push_back(CreateWindowExW(0, u"BenchWindow", u"window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, i, i, 300, 200,
                                      nullptr, nullptr, nullptr, nullptr));
  std::string table = root + "/windows/dir/" + std::to_string(getpid()) + ".txt";

  // 1. A change to the table in the root.
  std::vector<double> waits;
  for (int i = 0; i < 40; ++i) {
    std::string mark = "changed-" + std::to_string(i);
    std::u16string title = winp::utf8_to_u16(mark);
    auto t0 = clk::now();
    SetWindowTextW(windows[size_t(i) % windows.size()], title.c_str());
    while (slurp(table).find(mark + "\t") == std::string::npos) {
      if (clk::now() - t0 > std::chrono::seconds(2)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    waits.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
  }
  std::sort(waits.begin(), waits.end());
  double median = waits[waits.size() / 2], worst = waits.back();

  // 2. Idle cost: the publisher looks every 50 ms and writes nothing.
  double c0 = cpu_seconds();
  auto w0 = clk::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double idle = (cpu_seconds() - c0) / std::chrono::duration<double>(clk::now() - w0).count();

  // 3. Reading the table whole as a reader does, from a process of its own.
  pid_t reader = fork();
  if (reader == 0) {
    std::string owner = std::to_string(getppid());
    execl("/proc/self/exe", "window_dir_bench", "read", owner.c_str(), static_cast<char*>(nullptr));
    _exit(3);
  }
  int status = 0;
  waitpid(reader, &status, 0);

  std::printf("a title change in the root's table: median %.1f ms, worst %.1f ms (target <= 100 ms)\n", median,
              worst);
  std::printf("processor time while idle: %.2f %% of one core (target <= 2 %%)\n", idle * 100);
  for (HWND h : windows) DestroyWindow(h);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  bool ok = worst <= 100.0 && idle <= 0.02 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ok ? 0 : 1;
}
