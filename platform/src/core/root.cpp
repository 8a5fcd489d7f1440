// The machine root: WINROOT, the mapping of Windows paths into it, the current
// directory and machine.conf.
#include <winp/base.h>

#include "core/reset_hooks.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace winp {
namespace {

struct RootState {
  std::mutex mu;
  bool loaded = false;
  bool ok = false;
  std::string dir;  // realpath of the root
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
  s.dir = buf;
  if (s.dir.size() > 1 && s.dir.back() == '/') s.dir.pop_back();
  s.ok = true;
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

bool path_exists(const std::string& p, bool follow = false) {
  struct stat st;
  return (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Finds `name` in host folder `dir` the way Windows would: exact first, then
// ignoring case. Several case variants: the first in byte order wins, so the
// choice is stable.
bool find_ci(const std::string& dir, const std::u16string& name, std::string& found) {
  std::string exact = u16_to_utf8(name);
  if (path_exists(dir + "/" + exact)) {
    found = exact;
    return true;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::set<std::string> matches;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (iequal16(utf8_to_u16(e->d_name), name)) matches.insert(e->d_name);
  }
  ::closedir(d);
  if (matches.empty()) return false;
  found = *matches.begin();
  return true;
}

bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// True when every existing part of `host` resolves inside the root.
bool stays_inside(const std::string& host, const std::string& root) {
  // Walk up to the deepest existing prefix and resolve it.
  std::string p = host;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      char buf[PATH_MAX];
      if (::realpath(p.c_str(), buf) == nullptr) return false;  // a dangling link: refuse
      return under(buf, root);
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    p.resize(slash);
    if (p.size() < root.size()) return false;
  }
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

// machine.conf: key=value lines, blanks around both trimmed; '#' starts a comment line.
void read_conf(const std::string& path, std::map<std::string, std::string>& out) {
  std::ifstream in(path);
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
  read_conf(s.dir + "/machine.conf", s.conf);
}

}  // namespace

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
  // The user's folders under the name the calls will answer with.
  std::map<std::string, std::string> settings;
  read_conf(dir + "/machine.conf", settings);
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
    std::string p = dir + "/" + f;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
      if (why) *why = "cannot create " + p + ": " + std::strerror(errno);
      return ERROR_CANNOT_MAKE;
    }
  }
  std::string conf = dir + "/machine.conf";
  if (!path_exists(conf)) {
    std::ofstream out(conf);
    out << "# The machine this folder stands for.\n"
        << "user=" << user << "\n"
        << "computer=WINHOST\n"
        << "acp=1252\n"
        << "oemcp=437\n"
        << "locale=1033\n";
    if (!out) {
      if (why) *why = "cannot write " + conf;
      return ERROR_CANTWRITE;
    }
  }
  return ERROR_SUCCESS;
}

std::u16string current_dir() {
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.cwd_loaded) {
    s.cwd_loaded = true;
    const char* env = std::getenv("WINCWD");
    s.cwd = (env && *env) ? utf8_to_u16(env) : u"C:\\";
  }
  return s.cwd;
}

DWORD set_current_dir(std::u16string_view win) {
  MappedPath m;
  DWORD rc = map_path(win, m);
  if (rc != 0) return rc;
  if (!m.exists) return m.parent_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  if (!is_dir(m.host)) return ERROR_DIRECTORY;
  RootState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.cwd_loaded = true;
  s.cwd = m.win;
  return ERROR_SUCCESS;
}

DWORD map_path(std::u16string_view win, MappedPath& out) {
  out = MappedPath();
  std::string why;
  if (!root_ok(&why)) {
    warn_once(why);
    return ERROR_BAD_ENVIRONMENT;
  }
  const std::string root = root_dir();
  if (win.empty()) return ERROR_PATH_NOT_FOUND;

  // Split off the prefix: drive, device, UNC, or nothing (relative).
  std::string host_base;    // host folder the components are relative to
  std::u16string win_base;  // its Windows form
  std::u16string_view rest;
  size_t n = win.size();
  if (n >= 4 && is_sep(win[0]) && is_sep(win[1]) && (win[2] == u'.' || win[2] == u'?') && is_sep(win[3])) {
    std::u16string_view tail = win.substr(4);
    if (tail.size() >= 2 && is_drive_letter(tail[0]) && tail[1] == u':') {
      return map_path(tail, out);  // \\?\C:\x is C:\x
    }
    out.device = true;
    host_base = root + "/devices";
    win_base = u"\\\\.";
    rest = tail;
  } else if (n >= 2 && is_sep(win[0]) && is_sep(win[1])) {
    host_base = root + "/unc";
    win_base = u"\\";
    rest = win.substr(2);
    if (split(rest).size() < 2) return ERROR_BAD_NETPATH;
  } else if (n >= 2 && is_drive_letter(win[0]) && win[1] == u':') {
    char16_t drive = fold16(win[0]);
    std::u16string_view tail = win.substr(2);
    if (!tail.empty() && is_sep(tail[0])) {
      rest = tail;
      host_base = root + "/" + static_cast<char>(drive);
      win_base = std::u16string(1, static_cast<char16_t>(drive - 32)) + u":";
    } else {
      // Drive-relative: relative to the current directory when it is on that drive.
      std::u16string cwd = current_dir();
      if (!cwd.empty() && fold16(cwd[0]) == drive) {
        return map_path(cwd + u"\\" + std::u16string(tail), out);
      }
      return map_path(std::u16string(1, drive) + u":\\" + std::u16string(tail), out);
    }
  } else if (is_sep(win[0])) {
    std::u16string cwd = current_dir();
    if (cwd.size() < 2 || cwd[1] != u':') return ERROR_PATH_NOT_FOUND;
    return map_path(cwd.substr(0, 2) + std::u16string(win), out);
  } else {
    std::u16string cwd = current_dir();
    if (cwd.size() < 3 || !is_drive_letter(cwd[0]) || cwd[1] != u':' || !is_sep(cwd[2])) return ERROR_PATH_NOT_FOUND;
    std::u16string joined = cwd;
    if (!is_sep(joined.back())) joined += u"\\";
    joined += win;
    return map_path(joined, out);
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

  // Resolve each component case-insensitively as far as the folders exist.
  std::string host = host_base;
  std::u16string wpath = win_base;
  bool exists = path_exists(host);
  bool parent_exists = exists;
  for (size_t i = 0; i < comps.size(); ++i) {
    parent_exists = exists;
    std::string found;
    if (exists && find_ci(host, comps[i], found)) {
      host += "/" + found;
    } else {
      host += "/" + u16_to_utf8(comps[i]);
      exists = false;
    }
    wpath += u"\\" + comps[i];
  }
  if (comps.empty()) {
    parent_exists = exists;
    if (win_base.size() == 2) wpath += u"\\";  // "C:" becomes "C:\"
  }
  if (!stays_inside(host, root)) return ERROR_ACCESS_DENIED;
  out.host = host;
  out.win = wpath;
  out.exists = exists;
  out.parent_exists = parent_exists;
  return ERROR_SUCCESS;
}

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
