// A child program for the process and shell tests. It reports what it was
// handed (command line, argv, start-up information, directory, variables)
// into the file PROBE_OUT names, then behaves as PROBE_MODE says.
#include <win/kernel.h>
#include <win/shell.h>
#include <winp/base.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

static std::string var(const char16_t* name) {
  char16_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  if (n == 0 || n >= 1024) return std::string();
  return winp::u16_to_utf8(std::u16string(buf, n));
}

static std::string own_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::u16string win;
  if (n > 0 && winp::host_to_win(std::string(buf, static_cast<size_t>(n)), win)) return winp::u16_to_utf8(win);
  return std::string();
}

// What a descriptor of ours refers to ("pipe:[...]", a path), or "closed".
static std::string fd_target(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "closed";
}

static UINT exit_code() {
  std::string code = var(u"PROBE_EXIT");
  return code.empty() ? 0u : static_cast<UINT>(std::stoul(code));
}

// A static object whose destructor ends the process again, with another code.
static bool g_exit_again = false;
static struct ExitAgain {
  ~ExitAgain() {
    if (g_exit_again) ExitProcess(5);
  }
} g_exit_again_on_teardown;

static void report(int argc, char** argv) {
  std::string out = var(u"PROBE_OUT");
  if (out.empty()) return;
  winp::MappedPath m;
  if (winp::map_path(winp::utf8_to_u16(out), m) != 0) return;
  // Written aside and renamed, so a reader never sees half a report.
  std::string part = m.host + ".part";
  std::ofstream f(part, std::ios::binary | std::ios::trunc);
  f << "cmdline=" << winp::u16_to_utf8(winp::u16(GetCommandLineW())) << "\n";
  f << "argc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) f << "argv=" << argv[i] << "\n";
  STARTUPINFOW si{};
  GetStartupInfoW(&si);
  f << "cb=" << si.cb << "\nflags=" << si.dwFlags << "\nshow=" << si.wShowWindow << "\n";
  f << "cwd=" << winp::u16_to_utf8(winp::current_dir()) << "\n";
  f << "exe=" << own_exe() << "\n";
  f << "wincmdline_env=" << (std::getenv("WINCMDLINE") ? "present" : "absent") << "\n";
  for (int fd = 0; fd < 3; ++fd) f << "fd" << fd << "=" << fd_target(fd) << "\n";
  std::string names = var(u"PROBE_VARS");
  size_t start = 0;
  while (start < names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    std::string n = names.substr(start, comma - start);
    char16_t buf[1024];
    DWORD len = GetEnvironmentVariableW(winp::utf8_to_u16(n).c_str(), buf, 1024);
    f << "var:" << n << "=" << (len ? winp::u16_to_utf8(std::u16string(buf, len)) : "<missing>") << "\n";
    start = comma + 1;
  }
  f.close();
  std::rename(part.c_str(), m.host.c_str());
}

int main(int argc, char** argv) {
  report(argc, argv);
  std::string mode = var(u"PROBE_MODE");
  if (mode == "sleep") {
    for (;;) ::pause();
  }
  if (mode == "crash") {
    ::signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn the death into exit(1)
    ::raise(SIGSEGV);
  }
  if (mode == "abort") std::abort();
  if (mode == "raise") RaiseException(STATUS_NOT_IMPLEMENTED, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  if (mode == "raise-filtered" || mode == "raise-continued") {
    // The filter sees the exception first: it ends the process itself, or lets a continuable one go on.
    SetUnhandledExceptionFilter([](PEXCEPTION_POINTERS e) -> LONG {
      if (e->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE) ExitProcess(e->ExceptionRecord->ExceptionInformation[0]);
      return EXCEPTION_CONTINUE_EXECUTION;
    });
    const ULONG_PTR argument = 41;
    RaiseException(0xE0000001u, mode == "raise-filtered" ? EXCEPTION_NONCONTINUABLE : 0, 1, &argument);
    return 9;
  }
  if (mode == "return") return 7;
  if (mode == "exit-thread") {
    // A second thread ends the process while main waits for it; main would end it with 9.
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { ExitProcess(exit_code()); }, nullptr, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    return 9;
  }
  g_exit_again = mode == "exit-again";
  if (mode == "spawn") {
    // A grandchild started behind the layer's back, with the environment as it is.
    ::setenv("PROBE_OUT", var(u"PROBE_OUT2").c_str(), 1);
    ::setenv("PROBE_MODE", "report", 1);
    std::string self = "/proc/self/exe";
    const char* gargv[] = {"grandchild", "a b", "q\"uote", "back\\\\", "tr\\\"x", "", "tab\tx", nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(gargv), environ) != 0) ExitProcess(90);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ExitProcess(WIFEXITED(status) ? static_cast<UINT>(WEXITSTATUS(status)) : 91u);
  }
  ExitProcess(exit_code());
}
