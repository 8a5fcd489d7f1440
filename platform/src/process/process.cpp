// Processes: CreateProcess with fork and execve, the waitable process object,
// exit codes, the command line and start-up information handed to a child.
#include <win/kernel/core.h>
#include <win/kernel/process.h>
#include <winp/base.h>
#include <winp/text.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "core/kobject.h"
#include "core/rootfs.h"
#include "process/cmdline.h"
#include "process/env.h"
#include "process/spawn.h"

extern char** environ;

namespace winp {
namespace {

int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int fd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, info, flags));
}

// What every handle to one process shares. Fields after `pid` change under
// the dispatcher lock.
struct ProcState {
  pid_t pid = 0;
  bool child = false;  // ours: reaped by a reaper thread
  bool self = false;
  int pidfd = -1;      // for a process that is not our child
  bool ended = false;
  DWORD code = STILL_ACTIVE;
  bool terminated = false;  // TerminateProcess sent SIGKILL
  DWORD term_code = 0;

  ~ProcState() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

// Checks whether a process that is not our child has ended. Dispatcher lock held.
bool poll_foreign(ProcState& s) {
  if (s.ended || s.child || s.self) return s.ended;
  bool gone;
  if (s.pidfd >= 0) {
    pollfd p{s.pidfd, POLLIN, 0};
    gone = ::poll(&p, 1, 0) > 0;
  } else {
    gone = ::kill(s.pid, 0) != 0 && errno == ESRCH;
  }
  if (gone) {
    s.ended = true;
    s.code = s.terminated ? s.term_code : 0;
  }
  return s.ended;
}

class ProcessObject : public KObject {
 public:
  ProcessObject(std::shared_ptr<ProcState> s, bool thread) : state(std::move(s)), thread_view(thread) {}
  const char* kind() const override { return thread_view ? "thread" : "process"; }
  bool signaled(DWORD) override { return poll_foreign(*state); }
  bool polled() const override { return !state->child; }

  std::shared_ptr<ProcState> state;
  bool thread_view;
};

// Our children by pid, so OpenProcess on one shares its state.
std::mutex& children_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<pid_t, std::weak_ptr<ProcState>>& children() {
  static auto* m = new std::map<pid_t, std::weak_ptr<ProcState>>;
  return *m;
}

std::shared_ptr<ProcState>& self_state() {
  static auto* s = new std::shared_ptr<ProcState>;
  return *s;
}

std::shared_ptr<KObject> resolve_self() {
  std::shared_ptr<ProcState>& s = self_state();
  {
    std::lock_guard<std::mutex> lk(children_mu());
    if (!s || s->pid != ::getpid()) {
      s = std::make_shared<ProcState>();
      s->pid = ::getpid();
      s->self = true;
    }
  }
  return std::make_shared<ProcessObject>(s, false);
}

// The Windows status standing for a signal that killed a child.
DWORD signal_code(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return 0xC0000094u;
    case SIGINT: return 0xC000013Au;
    case SIGABRT: return 3;
    default: return 1;
  }
}

// Waits for one child, keeps its exit code and wakes the waiters: no zombie
// stays behind even when every handle is closed early.
void reap(std::shared_ptr<ProcState> s, int exit_fd) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(s->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  uint32_t full = 0;
  bool have_full = exit_fd >= 0 && ::read(exit_fd, &full, sizeof full) == static_cast<ssize_t>(sizeof full);
  if (exit_fd >= 0) ::close(exit_fd);
  {
    std::lock_guard<std::mutex> lk(dispatcher_mutex());
    DWORD code = 1;
    if (r < 0) {
      code = 1;
    } else if (WIFEXITED(status)) {
      code = static_cast<DWORD>(WEXITSTATUS(status));
      if (have_full && (full & 0xFF) == code) code = full;
    } else if (WIFSIGNALED(status)) {
      code = (s->terminated && WTERMSIG(status) == SIGKILL) ? s->term_code : signal_code(WTERMSIG(status));
    }
    s->code = code;
    s->ended = true;
  }
  dispatcher_notify();
  std::lock_guard<std::mutex> lk(children_mu());
  children().erase(s->pid);
}

// ---- what a child was handed at start-up ----
struct Startup {
  bool from_parent = false;
  std::u16string cmdline;
  std::string cmdline_a;
  STARTUPINFOW si{};
  STARTUPINFOA si_a{};
  int exit_fd = -1;
};

Startup& startup() {
  static auto* s = new Startup;
  return *s;
}

std::string take_env(const char* name, bool* present) {
  const char* v = std::getenv(name);
  *present = v != nullptr;
  std::string r = v ? v : "";
  if (v) ::unsetenv(name);
  return r;
}

// Runs when the library loads: take the values the parent passed out of band
// and remove them, so that our own children never inherit them by accident.
__attribute__((constructor)) void process_start() {
  Startup& s = startup();
  bool has_cmd = false, has_si = false, has_fd = false;
  std::string cmd = take_env("WINCMDLINE", &has_cmd);
  std::string si = take_env("WINSTARTUP", &has_si);
  std::string fd = take_env("WINSTATUSFD", &has_fd);
  s.si.cb = sizeof(STARTUPINFOW);
  if (has_cmd) {
    s.from_parent = true;
    s.cmdline = utf8_to_u16(cmd);
    env_mark_inherited();
  }
  if (has_si) {
    unsigned v[9] = {};
    if (std::sscanf(si.c_str(), "%u %u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                    &v[7], &v[8]) == 9) {
      s.si.dwFlags = v[0];
      s.si.wShowWindow = static_cast<WORD>(v[1]);
      s.si.dwX = v[2];
      s.si.dwY = v[3];
      s.si.dwXSize = v[4];
      s.si.dwYSize = v[5];
      s.si.dwXCountChars = v[6];
      s.si.dwYCountChars = v[7];
      s.si.dwFillAttribute = v[8];
    }
  }
  if (has_fd) {
    char* end = nullptr;
    long n = std::strtol(fd.c_str(), &end, 10);
    if (end && *end == '\0' && n > 2 && ::fcntl(static_cast<int>(n), F_SETFD, FD_CLOEXEC) == 0) {
      s.exit_fd = static_cast<int>(n);
    }
  }
  set_current_process_resolver(&resolve_self);
}

std::u16string built_command_line() {
  std::string raw;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
    std::fclose(f);
  }
  std::vector<std::u16string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(utf8_to_u16(raw.substr(start, nul - start)));
    start = nul + 1;
  }
  std::u16string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += u" ";
    line += quote_argument(i == 0 ? own_program_path() : args[i], i == 0);
  }
  return line;
}

std::mutex& cmdline_mu() {
  static auto* m = new std::mutex;
  return *m;
}

int exit_status_fd() { return startup().exit_fd; }

// ---- spawning ----
bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// `host`: a mapped path inside the root, reached by descriptor.
DWORD check_exe(const std::string& host) {
  struct stat st;
  Fd probe(root_open(root_rel(host), O_PATH));
  if (!probe || ::fstat(probe.get(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) return ERROR_BAD_EXE_FORMAT;
  int fd = ::open(fd_path(probe.get()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  char magic[4] = {};
  ssize_t n = ::read(fd, magic, 4);
  // Windows has no execute bit: an ELF file written as data (CreateFileW and
  // WriteFile) starts like any other, so it gets the bit here.
  const bool elf = n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  if (elf && !(st.st_mode & S_IXUSR)) ::fchmod(fd, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
  ::close(fd);
  if (!elf) return ERROR_BAD_EXE_FORMAT;
  if (::access(fd_path(probe.get()).c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

std::string env_entry(std::u16string_view name, std::u16string_view value) {
  return u16_to_utf8(name) + "=" + u16_to_utf8(value);
}

// Parses a caller's environment block: "name=value" strings ending with an empty one.
std::vector<std::pair<std::u16string, std::u16string>> parse_block(const void* block, bool unicode) {
  std::vector<std::pair<std::u16string, std::u16string>> vars;
  auto add = [&](std::u16string e) {
    size_t eq = e.find(u'=', 1);
    if (e.empty() || e[0] == u'=' || eq == std::u16string::npos) return;
    vars.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  };
  if (unicode) {
    for (const char16_t* p = static_cast<const char16_t*>(block); *p; p += u16len(p) + 1) add(u16(p));
  } else {
    for (const char* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1) add(mb_to_u16(0, p));
  }
  return vars;
}

struct SpawnResult {
  DWORD error = 0;
  std::shared_ptr<ProcState> state;
};

// Moves a descriptor that took one of the standard slots (ours were closed)
// above them, so that setting up the child's 0-2 cannot overwrite it.
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Which of our standard input, output and error (0-2) the child holds, as
// Windows would give them: a terminal is the console, which a child shares
// unless it is detached or given a console of its own; a pipe or a file is a
// handle, which it holds only when it inherits handles. The handles
// STARTF_USESTDHANDLES names are not carried, and ours are not what it asked for.
void child_std_fds(BOOL inherit, DWORD flags, const STARTUPINFOW* si, bool keep[3]) {
  const bool own_handles = si && (si->dwFlags & STARTF_USESTDHANDLES);
  const bool console = !(flags & (DETACHED_PROCESS | CREATE_NEW_CONSOLE | CREATE_NO_WINDOW));
  for (int fd = 0; fd < 3; ++fd) {
    const bool open = ::fcntl(fd, F_GETFD) >= 0;
    keep[fd] = open && !own_handles && (::isatty(fd) ? console : inherit != FALSE);
  }
}

SpawnResult spawn(const std::string& host_exe, const std::u16string& cmdline,
                  const std::vector<std::pair<std::u16string, std::u16string>>& vars, bool explicit_env,
                  const std::u16string& win_cwd, const std::string& host_cwd, const STARTUPINFOW* si,
                  BOOL inherit, DWORD flags) {
  SpawnResult res;
  bool keep_std[3];
  child_std_fds(inherit, flags, si, keep_std);
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::u16string> args = split_command_line(cmdline);
  std::vector<std::string> argv_s;
  for (auto& a : args) argv_s.push_back(u16_to_utf8(a));
  if (argv_s.empty()) argv_s.push_back(host_exe);

  int exit_pipe[2], err_pipe[2];
  if (::pipe2(exit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    res.error = ERROR_NOT_ENOUGH_MEMORY;
    return res;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(exit_pipe[0]);
    ::close(exit_pipe[1]);
    res.error = ERROR_NOT_ENOUGH_MEMORY;
    return res;
  }
  for (int* fd : {&exit_pipe[0], &exit_pipe[1], &err_pipe[0], &err_pipe[1]}) *fd = above_std(*fd);
  // What stands in for a standard handle the child does not hold.
  Fd null_fd(above_std(::open("/dev/null", O_RDWR | O_CLOEXEC)));

  std::vector<std::string> env_s;
  for (auto& [k, v] : vars) {
    std::string n = u16_to_utf8(k);
    if (layer_variable(n)) continue;
    env_s.push_back(env_entry(k, v));
  }
  if (explicit_env) {
    // The runtime's own settings must reach the child even through a caller's block.
    for (const char* keep : {"LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* v = std::getenv(keep);
      bool given = false;
      for (auto& [k, val] : vars) given = given || u16_to_utf8(k) == keep;
      if (v && !given) env_s.push_back(std::string(keep) + "=" + v);
    }
  }
  env_s.push_back("WINROOT=" + root_dir());
  char scale[64];
  std::snprintf(scale, sizeof scale, "%.17g", clock_scale());
  env_s.push_back(std::string("WINCLOCK_SCALE=") + scale);
  for (const char* pass : {"WINDEBUG", "WINDEBUG_FILE", "WINP_KEEP_ROOT"})
    if (const char* v = std::getenv(pass)) env_s.push_back(std::string(pass) + "=" + v);
  env_s.push_back("WINCWD=" + u16_to_utf8(win_cwd));
  env_s.push_back("WINCMDLINE=" + u16_to_utf8(cmdline));
  char sibuf[160];
  std::snprintf(sibuf, sizeof sibuf, "WINSTARTUP=%u %u %u %u %u %u %u %u %u", si ? si->dwFlags : 0u,
                si ? static_cast<unsigned>(si->wShowWindow) : 0u, si ? si->dwX : 0u, si ? si->dwY : 0u,
                si ? si->dwXSize : 0u, si ? si->dwYSize : 0u, si ? si->dwXCountChars : 0u,
                si ? si->dwYCountChars : 0u, si ? si->dwFillAttribute : 0u);
  env_s.push_back(sibuf);
  env_s.push_back("WINSTATUSFD=" + std::to_string(exit_pipe[1]));

  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program and folder are opened here, inside the root, and the child
  // runs and enters what was opened.
  Fd exe_fd(above_std(root_open(root_rel(host_exe), O_PATH)));
  Fd cwd_fd(host_cwd.empty() ? -1 : above_std(root_open(root_rel(host_cwd), O_PATH | O_DIRECTORY)));
  const int exe = exe_fd.get();
  const int cwd = cwd_fd.get();
  const int nul = null_fd.get();
  const int exit_w = exit_pipe[1];
  const int err_w = err_pipe[1];

  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int e = 0;
    if (exe < 0 || (!host_cwd.empty() && cwd < 0)) e = ENOENT;
    if (e == 0 && cwd >= 0 && ::fchdir(cwd) != 0) e = errno;
    if (e == 0 && ::fcntl(exit_w, F_SETFD, 0) != 0) e = errno;
    for (int fd = 0; e == 0 && fd < 3; ++fd) {
      if (keep_std[fd]) continue;
      if (nul < 0) {
        ::close(fd);
      } else if (::dup2(nul, fd) < 0) {
        e = errno;
      }
    }
    if (e == 0) {
      ::syscall(SYS_execveat, exe, "", argv.data(), envp.data(), AT_EMPTY_PATH);
      e = errno;
    }
    ssize_t w = ::write(err_w, &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::close(exit_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(exit_pipe[0]);
    ::close(err_pipe[0]);
    res.error = ERROR_NOT_ENOUGH_MEMORY;
    return res;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(exit_pipe[0]);
    switch (child_errno) {
      case ENOENT: res.error = ERROR_FILE_NOT_FOUND; break;
      case EACCES:
      case EPERM: res.error = ERROR_ACCESS_DENIED; break;
      case ENOEXEC: res.error = ERROR_BAD_EXE_FORMAT; break;
      case ENOTDIR: res.error = ERROR_DIRECTORY; break;
      default: res.error = ERROR_NOT_ENOUGH_MEMORY; break;
    }
    return res;
  }
  auto st = std::make_shared<ProcState>();
  st->pid = pid;
  st->child = true;
  {
    std::lock_guard<std::mutex> lk(children_mu());
    children()[pid] = st;
  }
  std::thread(reap, st, exit_pipe[0]).detach();
  res.state = st;
  return res;
}

std::shared_ptr<ProcState> state_of(HANDLE h, bool allow_thread = false) {
  auto obj = handle_as<ProcessObject>(h);
  if (!obj || (obj->thread_view && !allow_thread)) return nullptr;
  return obj->state;
}

}  // namespace

// Async-signal-safe: the fault handler calls it.
void write_full_exit_code(UINT code) {
  int fd = exit_status_fd();
  if (fd < 0) return;
  uint32_t c = code;
  ssize_t w = ::write(fd, &c, sizeof c);
  (void)w;
}

std::u16string own_program_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::u16string();
  std::string host(buf, static_cast<size_t>(n));
  std::u16string win;
  if (host_to_win(host, win)) return win;
  return utf8_to_u16(host);
}

DWORD resolve_program(std::u16string_view name, bool search, std::u16string& win, std::string& host) {
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  std::u16string fname(name);
  bool has_dir = fname.find_first_of(u"\\/:") != std::u16string::npos;
  size_t base = fname.find_last_of(u"\\/:");
  std::u16string leaf = base == std::u16string::npos ? fname : fname.substr(base + 1);
  if (search && leaf.find(u'.') == std::u16string::npos) fname += u".exe";

  auto take = [&](const MappedPath& m) {
    win = m.win;
    host = m.host;
    return check_exe(host);
  };
  if (!search || has_dir) {
    MappedPath m;
    DWORD rc = map_path(fname, m);
    if (rc != 0) return rc == ERROR_INVALID_NAME ? ERROR_FILE_NOT_FOUND : rc;
    if (!m.exists) return m.parent_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return take(m);
  }
  std::vector<std::u16string> dirs;
  std::u16string own = own_program_path();
  size_t slash = own.find_last_of(u'\\');
  if (own.size() > 2 && own[1] == u':' && slash != std::u16string::npos) dirs.push_back(own.substr(0, slash));
  dirs.push_back(current_dir());
  dirs.push_back(u"C:\\Windows\\System32");
  dirs.push_back(u"C:\\Windows");
  for (const std::u16string& d : dirs) {
    MappedPath m;
    std::u16string p = d;
    if (p.empty() || p.back() != u'\\') p += u"\\";
    p += fname;
    if (map_path(p, m) == 0 && m.exists) return take(m);
  }
  std::string why;
  return root_ok(&why) ? ERROR_FILE_NOT_FOUND : ERROR_BAD_ENVIRONMENT;
}

}  // namespace winp

using namespace winp;

namespace {
constexpr size_t kMaxCommandLine = 32766;
}

extern "C" {

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inherit_handles, DWORD flags, LPVOID environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION info) {
  if ((application == nullptr && command_line == nullptr) || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & CREATE_SUSPENDED) {
    warn_once("CreateProcess: CREATE_SUSPENDED is not supported by this layer");
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::u16string cmdline = command_line ? u16(command_line) : u16(application);
  // Windows takes at most 32767 characters, the terminator included.
  if (cmdline.size() > kMaxCommandLine) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }

  // The program: lpApplicationName as given, or the first token of the
  // command line, searched for. An unquoted first token with blanks is tried
  // at each blank in turn, as Windows does.
  std::u16string win_exe;
  std::string host_exe;
  DWORD rc;
  if (application) {
    rc = resolve_program(u16(application), false, win_exe, host_exe);
  } else if (!cmdline.empty() && cmdline[0] == u'"') {
    size_t close = cmdline.find(u'"', 1);
    rc = resolve_program(cmdline.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1), true,
                         win_exe, host_exe);
  } else {
    rc = ERROR_FILE_NOT_FOUND;
    bool first = true;
    for (size_t i = 0; i <= cmdline.size(); ++i) {
      if (i < cmdline.size() && !is_blank(cmdline[i])) continue;
      if (i == 0) break;
      DWORD r = resolve_program(cmdline.substr(0, i), true, win_exe, host_exe);
      if (first || r == 0) rc = r;
      first = false;
      if (r == 0 || r == ERROR_BAD_ENVIRONMENT) break;
    }
  }
  if (rc != 0) {
    SetLastError(rc);
    return FALSE;
  }

  std::u16string win_cwd = current_directory ? u16(current_directory) : current_dir();
  std::string host_cwd;
  {
    MappedPath m;
    DWORD mrc = map_path(win_cwd, m);
    bool dir = mrc == 0 && m.exists && Fd(root_open(m.rel, O_PATH | O_DIRECTORY));
    if (current_directory && !dir) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    if (dir) {
      win_cwd = m.win;
      host_cwd = m.host;
    }
  }

  std::vector<std::pair<std::u16string, std::u16string>> vars =
      environment ? parse_block(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0) : env_snapshot();
  SpawnResult sr = spawn(host_exe, cmdline, vars, environment != nullptr, win_cwd, host_cwd, startup_info,
                         inherit_handles, flags);
  if (sr.error != 0) {
    SetLastError(sr.error);
    return FALSE;
  }
  info->hProcess = handle_insert(std::make_shared<ProcessObject>(sr.state, false));
  info->hThread = handle_insert(std::make_shared<ProcessObject>(sr.state, true));
  info->dwProcessId = static_cast<DWORD>(sr.state->pid);
  info->dwThreadId = static_cast<DWORD>(sr.state->pid);  // the main thread's id is the pid
  return TRUE;
}

BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES psa, LPSECURITY_ATTRIBUTES tsa,
                    BOOL inherit, DWORD flags, LPVOID environment, LPCSTR current_directory,
                    LPSTARTUPINFOA startup_info, LPPROCESS_INFORMATION info) {
  std::u16string app = application ? mb_to_u16(0, application) : std::u16string();
  std::u16string cmd = command_line ? mb_to_u16(0, command_line) : std::u16string();
  std::u16string cwd = current_directory ? mb_to_u16(0, current_directory) : std::u16string();
  STARTUPINFOW siw{};
  if (startup_info) {
    // The numeric fields line up; the strings are not carried.
    std::memcpy(&siw, startup_info, sizeof siw);
    siw.lpReserved = siw.lpDesktop = siw.lpTitle = nullptr;
  }
  return CreateProcessW(application ? app.c_str() : nullptr, command_line ? cmd.data() : nullptr, psa, tsa, inherit,
                        flags, environment, current_directory ? cwd.c_str() : nullptr,
                        startup_info ? &siw : nullptr, info);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD code) {
  auto s = state_of(process);
  if (!s || code == nullptr) {
    SetLastError(s ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(dispatcher_mutex());
  *code = poll_foreign(*s) ? s->code : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT code) {
  auto s = state_of(process);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (s->self) {
    write_full_exit_code(code);
    std::fflush(nullptr);
    ::_exit(static_cast<int>(code & 0xFF));
  }
  int rc;
  {
    std::lock_guard<std::mutex> lk(dispatcher_mutex());
    if (poll_foreign(*s)) {
      SetLastError(ERROR_ACCESS_DENIED);  // what Windows says for a process that has ended
      return FALSE;
    }
    s->terminated = true;
    s->term_code = code;
    rc = s->pidfd >= 0 ? pidfd_send_signal(s->pidfd, SIGKILL, nullptr, 0) : ::kill(s->pid, SIGKILL);
  }
  if (rc != 0 && errno != ESRCH) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD pid) {
  if (pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (static_cast<pid_t>(pid) == ::getpid()) return handle_insert(resolve_self());
  {
    std::lock_guard<std::mutex> lk(children_mu());
    auto it = children().find(static_cast<pid_t>(pid));
    if (it != children().end()) {
      if (auto st = it->second.lock()) return handle_insert(std::make_shared<ProcessObject>(st, false));
    }
  }
  auto st = std::make_shared<ProcState>();
  st->pid = static_cast<pid_t>(pid);
  st->pidfd = pidfd_open(st->pid, 0);
  if (st->pidfd < 0) {
    if (errno == ESRCH || (::kill(st->pid, 0) != 0 && errno == ESRCH)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  } else {
    ::fcntl(st->pidfd, F_SETFD, FD_CLOEXEC);
  }
  return handle_insert(std::make_shared<ProcessObject>(st, false));
}

DWORD GetProcessId(HANDLE process) {
  auto s = state_of(process);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(s->pid);
}

void ExitProcess(UINT code) {
  // Windows stops every other thread first, so the first caller's code is the
  // process's. Here a later caller waits for the first to end the process.
  static std::atomic<long> ender{0};
  static UINT first_code = 0;
  const long tid = ::syscall(SYS_gettid);
  long none = 0;
  if (!ender.compare_exchange_strong(none, tid)) {
    // Called again by the thread already ending it (a static object's
    // destructor): it ends now, with the first code.
    if (none == tid) {
      std::fflush(nullptr);
      ::_exit(static_cast<int>(first_code & 0xFF));
    }
    for (;;) ::pause();
  }
  first_code = code;
  write_full_exit_code(code);
  // From the main thread the static objects are destroyed, as when main returns.
  if (tid == ::getpid()) std::exit(static_cast<int>(code & 0xFF));
  // From another thread std::exit would end this thread's objects (waking whoever
  // waits for it) and run the exit handlers while main goes on, and main could
  // end the process first with a code of its own; so it ends here at once.
  std::fflush(nullptr);
  ::_exit(static_cast<int>(code & 0xFF));
}

void GetStartupInfoW(LPSTARTUPINFOW info) {
  if (info) *info = startup().si;
}

void GetStartupInfoA(LPSTARTUPINFOA info) {
  if (!info) return;
  std::memcpy(info, &startup().si, sizeof *info);
  info->lpReserved = info->lpDesktop = info->lpTitle = nullptr;
}

LPWSTR GetCommandLineW(void) {
  Startup& s = startup();
  std::lock_guard<std::mutex> lk(cmdline_mu());
  if (!s.from_parent && s.cmdline.empty()) s.cmdline = built_command_line();
  return s.cmdline.data();
}

LPSTR GetCommandLineA(void) {
  Startup& s = startup();
  GetCommandLineW();
  std::lock_guard<std::mutex> lk(cmdline_mu());
  if (s.cmdline_a.empty()) s.cmdline_a = u16_to_mb(0, s.cmdline);
  return s.cmdline_a.data();
}

}  // extern "C"
