// The machine root: WINROOT, the mapping of Windows paths into it, the current
// directory and machine.conf.
#include <winp/base.h>

#include "core/reset_hooks.h"
#include "core/rootfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace winp {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}
Fd::~Fd() { reset(); }
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

// The root's descriptor, shared so a reset while another thread opens
// something closes it only after that open.
struct RootFd {
  int fd = -1;
  std::string dir;
  ~RootFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct RootState {
  std::mutex mu;
  bool loaded = false;
  bool ok = false;
  std::string dir;  // realpath of the root
  std::shared_ptr<RootFd> fd;
  std::string why;
  bool cwd_loaded = false;
  std::u16string cwd;
  bool conf_loaded = false;
  std::map<std::string, std::string> conf;
};

RootState& state() {
  static auto* s = new RootState;
  return *s;
}

void load_root_locked(RootState& s) {
  if (s.loaded) return;
  s.loaded = true;
  s.ok = false;
  s.fd.reset();
  const char* env = std::getenv("WINROOT");
  if (env == nullptr || *env == '\0') {
    s.why = "WINROOT is not set: it must name the folder that stands for the Windows machine";
    return;
  }
  struct stat st;
  if (::stat(env, &st) != 0) {
    s.why = std::string("WINROOT names ") + env + ", which does not exist (" + std::strerror(errno) + ")";
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    s.why = std::string("WINROOT names ") + env + ", which is not a folder";
    return;
  }
  char buf[PATH_MAX];
  if (::realpath(env, buf) == nullptr) {
    s.why = std::string("WINROOT ") + env + " cannot be resolved (" + std::strerror(errno) + ")";
    return;
  }
  auto fd = std::make_shared<RootFd>();
  fd->fd = ::open(buf, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd->fd < 0) {
    s.why = std::string("WINROOT ") + env + " cannot be opened (" + std::strerror(errno) + ")";
    return;
  }
  s.dir = buf;
  if (s.dir.size() > 1 && s.dir.back() == '/') s.dir.pop_back();
  fd->dir = s.dir;
  s.fd = std::move(fd);
  s.ok = true;
}

std::shared_ptr<RootFd> root_handle() {
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  load_root_locked(s);
  return s.ok ? s.fd : nullptr;
}

int openat2_in(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) ? mode : 0;  // else openat2 refuses it
  how.resolve = resolve;
  // EAGAIN: a rename raced a ".." of the lookup; a bounded number of tries,
  // so renames without end cannot hold a call for ever.
  for (int tries = 0;; ++tries) {
    long r = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR && (errno != EAGAIN || tries >= 64)) return -1;
  }
}

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_drive_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Characters Windows never allows in a file name (wildcards are left to the callers).
bool bad_name_char(char16_t c) { return c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u':'; }

std::vector<std::u16string> split(std::u16string_view s) {
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : s) {
    if (is_sep(c)) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

std::vector<std::string> split_host(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > start) parts.emplace_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Finds `name` in the folder open as `dir` the way Windows would: exact
// first, then ignoring case. Several case variants: the first in byte order
// wins, so the choice is stable.
bool find_ci(int dir, const std::string& exact, const std::u16string& name, std::string& found, struct stat& st) {
  if (::fstatat(dir, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    found = exact;
    return true;
  }
  if (errno == ENOTDIR) return false;
  std::vector<std::string> names;
  if (!list_names(dir, names)) return false;
  std::set<std::string> matches;
  for (const std::string& n : names)
    if (iequal16(utf8_to_u16(n), name)) matches.insert(n);
  if (matches.empty()) return false;
  found = *matches.begin();
  return ::fstatat(dir, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// A current directory must be an absolute drive path; anything else (a
// drive-relative or relative one) would make every relative name relative to
// itself.
bool absolute_drive_path(std::u16string_view p) {
  return p.size() >= 3 && is_drive_letter(p[0]) && p[1] == u':' && is_sep(p[2]);
}

// The user names a single folder under c/Users, in UTF-8 (the calls answer in UTF-16); anything
// else stands for the default user.
std::string usable_user(std::string name) {
  bool utf8 = true;
  utf8_to_u16(name, &utf8);
  if (!utf8 || name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return "user";
  return name;
}

// machine.conf in the folder `dir`, read through the kernel's in-root resolution.
std::string conf_text(int dir) {
  std::string text;
  int fd = openat2_in(dir, "machine.conf", O_RDONLY | O_CLOEXEC, 0, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  return text;
}

// machine.conf: key=value lines, blanks around both trimmed; '#' starts a comment line.
void read_conf(const std::string& text, std::map<std::string, std::string>& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string v) {
      size_t a = v.find_first_not_of(" \t");
      size_t b = v.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    };
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
}

void load_conf_locked(RootState& s) {
  if (s.conf_loaded) return;
  s.conf_loaded = true;
  s.conf.clear();
  load_root_locked(s);
  if (!s.ok) return;
  read_conf(conf_text(s.fd->fd), s.conf);
}

}  // namespace

bool list_names(int dir, std::vector<std::string>& out) {
  out.clear();
  int lfd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lfd < 0) return false;
  DIR* d = ::fdopendir(lfd);
  if (d == nullptr) {
    ::close(lfd);
    return false;
  }
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  ::closedir(d);
  return true;
}

int root_open(std::string_view rel, int flags, mode_t mode) {
  std::shared_ptr<RootFd> r = root_handle();
  if (!r) {
    errno = ENOENT;
    return -1;
  }
  std::string p = rel.empty() ? std::string(".") : std::string(rel);
  return openat2_in(r->fd, p.c_str(), flags | O_CLOEXEC, mode, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
}

int root_create(std::string_view rel, int flags, mode_t mode, mode_t dir_mode) {
  int fd = root_open(rel, flags | O_CREAT, mode);
  if (fd >= 0 || errno != ENOENT) return fd;
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return -1;
  if (int e = root_mkdirs(rel.substr(0, slash), dir_mode)) {
    errno = e;
    return -1;
  }
  return root_open(rel, flags | O_CREAT, mode);
}

int root_at(std::string_view rel, RootAt& out) {
  out.dir.reset();
  out.leaf.clear();
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  out.leaf = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (out.leaf.empty() || out.leaf == "." || out.leaf == "..") return EINVAL;
  int fd = root_open(parent, O_PATH | O_DIRECTORY);
  if (fd < 0) return errno;
  out.dir.reset(fd);
  return 0;
}

int root_mkdirs(std::string_view rel, mode_t mode) {
  std::shared_ptr<RootFd> r = root_handle();
  if (!r) return ENOENT;
  std::vector<std::string> parts = split_host(rel);
  Fd cur(openat2_in(r->fd, ".", O_PATH | O_DIRECTORY, 0, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
  if (!cur) return errno;
  std::string done;
  for (const std::string& p : parts) {
    if (::mkdirat(cur.get(), p.c_str(), mode) != 0 && errno != EEXIST) return errno;
    done += (done.empty() ? "" : "/") + p;
    // Reopened from the root: the name just made may meanwhile be a link.
    Fd next(openat2_in(r->fd, done.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                       RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
    if (!next) return errno;
    cur = std::move(next);
  }
  return 0;
}

std::string root_rel(std::string_view host) {
  std::string root = root_dir();
  if (root.empty() || host.size() <= root.size() + 1 || host.compare(0, root.size(), root) != 0 ||
      host[root.size()] != '/')
    return std::string();
  return std::string(host.substr(root.size() + 1));
}

void root_unlink_same(std::string_view rel, dev_t dev, ino_t ino, bool dir) {
  RootAt at;
  if (root_at(rel, at) != 0) return;
  struct stat st;
  if (::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino)
    ::unlinkat(at.dir.get(), at.leaf.c_str(), dir ? AT_REMOVEDIR : 0);
}

bool root_read(std::string_view rel, std::string& out) {
  out.clear();
  Fd fd(root_open(rel, O_RDONLY));
  if (!fd) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

void warn_once(const std::string& message) {
  static std::mutex mu;
  static std::set<std::string>* seen = new std::set<std::string>;
  std::lock_guard<std::mutex> lk(mu);
  if (seen->insert(message).second) std::cerr << "winplatform: " << message << std::endl;
}

bool root_ok(std::string* why) {
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  load_root_locked(s);
  if (!s.ok && why) *why = s.why;
  return s.ok;
}

std::string root_dir() {
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  load_root_locked(s);
  return s.ok ? s.dir : std::string();
}

void root_reset() {
  run_root_reset_hooks();
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.loaded = false;
  s.ok = false;
  s.dir.clear();
  s.fd.reset();
  s.why.clear();
  s.cwd_loaded = false;
  s.cwd.clear();
  s.conf_loaded = false;
  s.conf.clear();
}

DWORD make_root(const std::string& dir, std::string* why) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      if (why) *why = dir + " exists and is not a folder";
      return ERROR_DIRECTORY;
    }
  } else if (::mkdir(dir.c_str(), 0755) != 0) {
    if (why) *why = "cannot create " + dir + ": " + std::strerror(errno);
    return ERROR_CANNOT_MAKE;
  }
  Fd top(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    if (why) *why = "cannot open " + dir + ": " + std::strerror(errno);
    return ERROR_CANNOT_MAKE;
  }
  const uint64_t in_root = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  // The user's folders under the name the calls will answer with.
  std::map<std::string, std::string> settings;
  read_conf(conf_text(top.get()), settings);
  const std::string user = usable_user(settings.count("user") ? settings["user"] : "user");
  const std::vector<std::string> folders = {
      "c", "c/Windows", "c/Windows/System32", "c/Windows/twain_32", "c/Windows/Temp", "c/Windows/inf",
      "c/Windows/System32/spool", "c/Windows/System32/spool/drivers", "c/Program Files",
      "c/Program Files (x86)", "c/ProgramData", "c/Users", "c/Users/Public", "c/Users/Public/Documents",
      "c/Users/" + user, "c/Users/" + user + "/AppData", "c/Users/" + user + "/AppData/Roaming",
      "c/Users/" + user + "/AppData/Local", "c/Users/" + user + "/AppData/Local/Temp",
      "c/Users/" + user + "/Desktop", "c/Users/" + user + "/Documents", "registry", "objects", "objects/Global",
      "objects/Local", "devices", "spool", "shell"};
  for (const std::string& f : folders) {
    size_t slash = f.rfind('/');
    std::string parent = slash == std::string::npos ? "." : f.substr(0, slash);
    std::string leaf = slash == std::string::npos ? f : f.substr(slash + 1);
    Fd pfd(openat2_in(top.get(), parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, in_root));
    if (!pfd || (::mkdirat(pfd.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST)) {
      if (why) *why = "cannot create " + dir + "/" + f + ": " + std::strerror(errno);
      return ERROR_CANNOT_MAKE;
    }
  }
  struct stat cst;
  if (::fstatat(top.get(), "machine.conf", &cst, AT_SYMLINK_NOFOLLOW) != 0) {
    std::string text = "# The machine this folder stands for.\nuser=" + user +
                       "\ncomputer=WINHOST\nacp=1252\noemcp=437\nlocale=1033\n";
    int fd = ::openat(top.get(), "machine.conf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      if (why) *why = "cannot write " + dir + "/machine.conf";
      return ERROR_CANTWRITE;
    }
  }
  return ERROR_SUCCESS;
}

// The Windows form of a current directory: an absolute drive path with "."
// and ".." resolved, no trailing separator but for a drive's root; empty when
// `p` is not absolute or climbs above its drive.
static std::u16string normal_current_dir(std::u16string_view p) {
  if (!absolute_drive_path(p)) return std::u16string();
  std::vector<std::u16string> comps;
  for (std::u16string& c : split(p.substr(2))) {
    if (c == u".") continue;
    if (c == u"..") {
      if (comps.empty()) return std::u16string();
      comps.pop_back();
      continue;
    }
    comps.push_back(std::move(c));
  }
  std::u16string out(p.substr(0, 2));
  for (const std::u16string& c : comps) out += u"\\" + c;
  if (comps.empty()) out += u"\\";
  return out;
}

std::u16string current_dir() {
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.cwd_loaded) {
    s.cwd_loaded = true;
    const char* env = std::getenv("WINCWD");
    s.cwd = u"C:\\";
    if (env && *env) {
      std::u16string cwd = normal_current_dir(utf8_to_u16(env));
      if (cwd.empty())
        warn_once(std::string("WINCWD ") + env + " is not an absolute drive path; the current directory is C:\\");
      else
        s.cwd = cwd;
    }
  }
  return s.cwd;
}

DWORD set_current_dir(std::u16string_view win) {
  MappedPath m;
  DWORD rc = map_path(win, m);
  if (rc != 0) return rc;
  if (!m.exists) return m.parent_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  Fd dir(root_open(m.rel, O_PATH | O_DIRECTORY));
  if (!dir) return ERROR_DIRECTORY;
  std::u16string cwd = normal_current_dir(m.win);
  if (cwd.empty()) return ERROR_DIRECTORY;  // a device or share cannot be the current directory
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.cwd_loaded = true;
  s.cwd = cwd;
  return ERROR_SUCCESS;
}

namespace {

// One component still to resolve: from the caller's name, or from the target
// of a link met on the way (which must then exist).
struct Pending {
  std::u16string name;
  bool from_link = false;
};

constexpr int kMaxLinks = 40;

}  // namespace

namespace {

// keep_last_link: a link named by the last component is the result itself, not its target.
DWORD map_path_impl(std::u16string_view win, MappedPath& out, bool keep_last_link) {
  out = MappedPath();
  std::shared_ptr<RootFd> rfd = root_handle();
  if (!rfd) {
    std::string why;
    root_ok(&why);
    warn_once(why);
    return ERROR_BAD_ENVIRONMENT;
  }
  const std::string& root = rfd->dir;
  if (win.empty()) return ERROR_PATH_NOT_FOUND;

  // Split off the prefix: drive, device, UNC, or nothing (relative). Every
  // other form is turned into an absolute drive path first, so this recurses
  // at most twice.
  std::string base;         // root-relative host folder the components are relative to
  std::u16string win_base;  // its Windows form
  std::u16string_view rest;
  size_t n = win.size();
  if (n >= 4 && is_sep(win[0]) && is_sep(win[1]) && (win[2] == u'.' || win[2] == u'?') && is_sep(win[3])) {
    std::u16string_view tail = win.substr(4);
    if (tail.size() >= 2 && is_drive_letter(tail[0]) && tail[1] == u':') {
      return map_path_impl(tail, out, keep_last_link);  // \\?\C:\x is C:\x
    }
    out.device = true;
    base = "devices";
    win_base = u"\\\\.";
    rest = tail;
  } else if (n >= 2 && is_sep(win[0]) && is_sep(win[1])) {
    base = "unc";
    win_base = u"\\";
    rest = win.substr(2);
    if (split(rest).size() < 2) return ERROR_BAD_NETPATH;
  } else if (n >= 2 && is_drive_letter(win[0]) && win[1] == u':') {
    char16_t drive = fold16(win[0]);
    std::u16string_view tail = win.substr(2);
    if (!tail.empty() && is_sep(tail[0])) {
      rest = tail;
      base = std::string(1, static_cast<char>(drive));
      win_base = std::u16string(1, static_cast<char16_t>(drive - 32)) + u":";
    } else {
      // Drive-relative: relative to the current directory when it is on that drive.
      std::u16string cwd = current_dir();
      if (absolute_drive_path(cwd) && fold16(cwd[0]) == drive)
        return map_path_impl(cwd + u"\\" + std::u16string(tail), out, keep_last_link);
      return map_path_impl(std::u16string(1, drive) + u":\\" + std::u16string(tail), out, keep_last_link);
    }
  } else if (is_sep(win[0])) {
    std::u16string cwd = current_dir();
    if (!absolute_drive_path(cwd)) return ERROR_PATH_NOT_FOUND;
    return map_path_impl(cwd.substr(0, 2) + std::u16string(win), out, keep_last_link);
  } else {
    std::u16string cwd = current_dir();
    if (!absolute_drive_path(cwd)) return ERROR_PATH_NOT_FOUND;
    std::u16string joined = cwd;
    if (!is_sep(joined.back())) joined += u"\\";
    joined += win;
    return map_path_impl(joined, out, keep_last_link);
  }

  // Normalise the components: "." vanishes, ".." climbs but never above the base.
  std::vector<std::u16string> comps;
  for (std::u16string& c : split(rest)) {
    if (c == u".") continue;
    if (c == u"..") {
      if (comps.empty() || (out.device && comps.size() <= 1)) return ERROR_ACCESS_DENIED;
      comps.pop_back();
      continue;
    }
    // Windows drops trailing dots and blanks of a component.
    while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.pop_back();
    if (c.empty()) return ERROR_INVALID_NAME;
    for (char16_t ch : c)
      if (bad_name_char(ch)) return ERROR_INVALID_NAME;
    comps.push_back(c);
  }
  std::u16string wpath = win_base;
  for (const std::u16string& c : comps) wpath += u"\\" + c;
  if (comps.empty() && win_base.size() == 2) wpath += u"\\";  // "C:" becomes "C:\"

  // Resolve each component case-insensitively, folder by folder through
  // descriptors, as far as the folders exist. A link met on the way is
  // replaced by its target (a link leading out of the root, or to nothing,
  // is refused), so the host path holds no link; the kernel still resolves
  // it inside the root whenever a call uses it.
  const uint64_t in_root = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  std::string rel;  // the host path so far, relative to the root
  auto push = [&](const std::string& name) {
    if (!rel.empty()) rel += '/';
    rel += name;
  };
  // The components still to resolve, the next one last.
  const bool no_comps = comps.empty();
  std::vector<Pending> todo;
  todo.reserve(comps.size() + 1);
  for (auto it = comps.rbegin(); it != comps.rend(); ++it) todo.push_back({std::move(*it), false});
  todo.push_back({utf8_to_u16(base), false});  // a drive's folder may be a link as well
  Fd held;             // the folder reached so far, when below the root
  int cur = rfd->fd;   // held, or the root
  bool exists = true;
  bool parent_exists = exists;
  int links = 0;
  auto reopen = [&]() {
    held.reset(openat2_in(rfd->fd, rel.empty() ? "." : rel.c_str(), O_PATH | O_CLOEXEC, 0, in_root));
    cur = held.get();
    exists = static_cast<bool>(held);
  };
  while (!todo.empty()) {
    Pending p = std::move(todo.back());
    todo.pop_back();
    if (p.from_link && (p.name == u"." || p.name == u"..")) {
      if (p.name == u"..") {
        if (rel.empty()) return ERROR_ACCESS_DENIED;
        size_t slash = rel.rfind('/');
        rel.resize(slash == std::string::npos ? 0 : slash);
        reopen();
      }
      continue;
    }
    parent_exists = exists;
    std::string exact = u16_to_utf8(p.name);
    std::string found;
    struct stat st;
    if (!exists || !find_ci(cur, exact, p.name, found, st)) {
      if (p.from_link) return ERROR_ACCESS_DENIED;  // a link to nothing could be made through later
      push(exact);
      exists = false;
      held.reset();
      cur = -1;
      continue;
    }
    if (S_ISLNK(st.st_mode) && !(keep_last_link && todo.empty() && !p.from_link)) {
      if (++links > kMaxLinks) return ERROR_ACCESS_DENIED;
      char buf[PATH_MAX];
      ssize_t len = ::readlinkat(cur, found.c_str(), buf, sizeof buf - 1);
      if (len <= 0) return ERROR_ACCESS_DENIED;
      std::string target(buf, static_cast<size_t>(len));
      if (target[0] == '/') {
        if (!under(target, root)) return ERROR_ACCESS_DENIED;
        target = target.substr(root.size());
        rel.clear();
      }
      std::vector<std::string> tparts = split_host(target);
      for (auto it = tparts.rbegin(); it != tparts.rend(); ++it) todo.push_back({utf8_to_u16(*it), true});
      reopen();
      continue;
    }
    if (!todo.empty()) {  // the last component needs no descriptor
      held.reset(::openat(cur, found.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      cur = held.get();
      exists = static_cast<bool>(held);
    }
    push(found);
  }
  if (rel.empty()) return ERROR_ACCESS_DENIED;  // the root itself is no Windows path
  if (no_comps) parent_exists = exists;
  out.host = root + "/" + rel;
  out.rel = std::move(rel);
  out.win = std::move(wpath);
  out.exists = exists;
  out.parent_exists = parent_exists;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD map_path(std::u16string_view win, MappedPath& out) { return map_path_impl(win, out, false); }

DWORD map_path_keep_link(std::u16string_view win, MappedPath& out) { return map_path_impl(win, out, true); }

bool host_to_win(const std::string& host, std::u16string& win) {
  std::string root = root_dir();
  if (root.empty()) return false;
  char buf[PATH_MAX];
  std::string real = ::realpath(host.c_str(), buf) ? std::string(buf) : host;
  if (!under(real, root) || real == root) return false;
  std::string rel = real.substr(root.size() + 1);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > start) parts.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) return false;
  std::u16string w;
  size_t first = 1;
  if (parts[0].size() == 1 && parts[0][0] >= 'a' && parts[0][0] <= 'z') {
    w = std::u16string(1, static_cast<char16_t>(parts[0][0] - 32)) + u":";
    if (parts.size() == 1) w += u"\\";
  } else if (parts[0] == "devices") {
    w = u"\\\\.";
  } else if (parts[0] == "unc") {
    w = u"\\";
  } else {
    return false;
  }
  for (size_t i = first; i < parts.size(); ++i) w += u"\\" + utf8_to_u16(parts[i]);
  win = w;
  return true;
}

std::string machine_setting(std::string_view key, std::string_view dflt) {
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  load_conf_locked(s);
  auto it = s.conf.find(std::string(key));
  return it == s.conf.end() ? std::string(dflt) : it->second;
}

std::u16string user_name() { return utf8_to_u16(usable_user(machine_setting("user", "user"))); }

std::u16string user_profile_dir() { return u"C:\\Users\\" + user_name(); }

std::u16string user_temp_dir() { return user_profile_dir() + u"\\AppData\\Local\\Temp"; }

}  // namespace winp
