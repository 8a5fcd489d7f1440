// Private-profile files. A file is read whole on each call (they are small),
// kept as its original lines so a write changes only the lines it must, and
// replaced atomically (temp file in the same folder, fsync, rename) under an
// flock held on $ROOT/objects/profile/<hash>.lock, one per file.
//
// Encoding: a file starting with the UTF-16LE BOM is UTF-16LE, one starting
// with the UTF-8 BOM is UTF-8, anything else is the ANSI code page. New files
// are ANSI; characters without an ANSI form become '?', as Windows writes them.
//
// A file that cannot be rewritten safely (NUL bytes, a line longer than
// kMaxLine, an odd-sized UTF-16 file, a file over kMaxFile) is read as far as
// it makes sense (broken lines are skipped), and every write to it fails with
// ERROR_INVALID_DATA and a warning naming the file.
#include "core/rootfs.h"

#include <win/kernel/core.h>
#include <win/kernel/profile.h>
#include <winp/base.h>
#include <winp/text.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace winp {
namespace {

constexpr size_t kMaxFile = size_t{64} << 20;
constexpr size_t kMaxLine = size_t{1} << 20;  // code units
constexpr UINT kCpAcp = 0;

enum class Enc { ansi, utf8, utf16 };

struct Line {
  std::string raw;      // bytes as in the file, line end included
  std::u16string text;  // decoded, line end removed
  bool broken = false;  // holds NUL or is overlong: reads skip it
};

struct Ini {
  bool exists = false;
  Enc enc = Enc::ansi;
  std::string bom;
  std::vector<Line> lines;
  bool crlf = true;     // line end used for new lines
  std::string trouble;  // why the file must not be rewritten
};

enum class Kind { blank, comment, section, entry, broken };

struct Parsed {
  Kind kind = Kind::blank;
  std::u16string name;   // section or key name
  std::u16string value;  // entry value, trimmed, quotes kept
  bool has_eq = false;
};

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string trim(std::u16string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return std::u16string(s.substr(a, b - a));
}

Parsed classify(const Line& l) {
  Parsed p;
  if (l.broken) {
    p.kind = Kind::broken;
    return p;
  }
  std::u16string t = trim(l.text);
  if (t.empty()) return p;
  if (t[0] == u';') {
    p.kind = Kind::comment;
    return p;
  }
  if (t[0] == u'[') {
    p.kind = Kind::section;
    size_t close = t.find(u']');
    p.name = trim(std::u16string_view(t).substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
    return p;
  }
  p.kind = Kind::entry;
  size_t eq = t.find(u'=');
  if (eq == std::u16string::npos) {
    p.name = t;
  } else {
    p.has_eq = true;
    p.name = trim(std::u16string_view(t).substr(0, eq));
    p.value = trim(std::u16string_view(t).substr(eq + 1));
  }
  return p;
}

// Value as a read returns it: matching quotes around it are dropped.
std::u16string unquote(const std::u16string& v) {
  if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
  return v;
}

std::string encode(Enc enc, std::u16string_view text) {
  switch (enc) {
    case Enc::utf16: {
      std::string out;
      out.reserve(text.size() * 2);
      for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
      }
      return out;
    }
    case Enc::utf8:
      return u16_to_utf8(text);
    case Enc::ansi:
      break;
  }
  return u16_to_mb(kCpAcp, text);
}

Line make_line(const Ini& ini, std::u16string text) {
  Line l;
  l.raw = encode(ini.enc, text + (ini.crlf ? u"\r\n" : u"\n"));
  l.text = std::move(text);
  return l;
}

bool ends_line(const Ini& ini, const Line& l) {
  if (ini.enc == Enc::utf16) return l.raw.size() >= 2 && l.raw[l.raw.size() - 2] == '\n' && l.raw.back() == 0;
  return !l.raw.empty() && l.raw.back() == '\n';
}

// Splits decoded units into lines; `unit_bytes` tells how raw bytes map.
void split_utf16(Ini& ini, std::string_view body) {
  size_t units = body.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(body[2 * i]) |
                                 (static_cast<unsigned char>(body[2 * i + 1]) << 8));
  };
  size_t start = 0;
  while (start < units) {
    size_t end = start;
    while (end < units && unit(end) != u'\n') ++end;
    size_t next = end < units ? end + 1 : end;
    Line l;
    l.raw.assign(body.substr(2 * start, 2 * (next - start)));
    size_t text_end = end;
    if (text_end > start && unit(text_end - 1) == u'\r') --text_end;
    if (text_end - start > kMaxLine) {
      l.broken = true;
      ini.trouble = "a line is longer than " + std::to_string(kMaxLine) + " characters";
    } else {
      for (size_t i = start; i < text_end; ++i) {
        char16_t c = unit(i);
        if (c == 0) l.broken = true;
        l.text.push_back(c);
      }
      if (l.broken) ini.trouble = "it holds NUL characters";
    }
    ini.lines.push_back(std::move(l));
    start = next;
  }
}

void split_bytes(Ini& ini, std::string_view body) {
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    size_t next = nl == std::string_view::npos ? body.size() : nl + 1;
    Line l;
    l.raw.assign(body.substr(start, next - start));
    std::string_view t = body.substr(start, (nl == std::string_view::npos ? body.size() : nl) - start);
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    if (t.size() > kMaxLine) {
      l.broken = true;
      ini.trouble = "a line is longer than " + std::to_string(kMaxLine) + " bytes";
    } else if (t.find('\0') != std::string_view::npos) {
      l.broken = true;
      ini.trouble = "it holds binary data";
    } else {
      l.text = ini.enc == Enc::utf8 ? utf8_to_u16(t) : mb_to_u16(kCpAcp, t);
    }
    ini.lines.push_back(std::move(l));
    start = next;
  }
}

// Reads and splits the file. Returns 0, or the error that made it unreadable.
DWORD load(const std::string& rel, Ini& ini) {
  ini = Ini();
  int fd = root_open(rel, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;  // missing: empty
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  ini.exists = true;
  std::string data;
  char buf[65536];
  while (data.size() < kMaxFile + 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > kMaxFile) {
    data.resize(kMaxFile);
    ini.trouble = "it is larger than " + std::to_string(kMaxFile) + " bytes";
  }
  std::string_view body = data;
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xFE) {
    ini.enc = Enc::utf16;
    ini.bom.assign(body.substr(0, 2));
    body.remove_prefix(2);
    if (body.size() % 2) {
      ini.trouble = "it is UTF-16 with an odd number of bytes";
      body.remove_suffix(1);
    }
    split_utf16(ini, body);
  } else {
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") {
      ini.enc = Enc::utf8;
      ini.bom.assign(body.substr(0, 3));
      body.remove_prefix(3);
    }
    split_bytes(ini, body);
  }
  // New lines follow the file's own line ends.
  if (!ini.lines.empty() && ends_line(ini, ini.lines[0])) {
    const std::string& r = ini.lines[0].raw;
    ini.crlf = ini.enc == Enc::utf16 ? (r.size() >= 4 && r[r.size() - 4] == '\r') : (r.size() >= 2 && r[r.size() - 2] == '\r');
  }
  return ERROR_SUCCESS;
}

// A bare file name lies in the Windows folder.
std::u16string profile_path(const char16_t* file) {
  std::u16string f = u16(file);
  if (f.find_first_of(u"\\/:") == std::u16string::npos) return u"C:\\Windows\\" + f;
  return f;
}

DWORD resolve(const char16_t* file, MappedPath& m) {
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  return map_path(profile_path(file), m);
}

size_t find_section(const Ini& ini, std::u16string_view name, size_t from = 0) {
  for (size_t i = from; i < ini.lines.size(); ++i) {
    Parsed p = classify(ini.lines[i]);
    if (p.kind == Kind::section && iequal16(p.name, name)) return i;
  }
  return std::u16string::npos;
}

size_t section_end(const Ini& ini, size_t header) {
  size_t i = header + 1;
  while (i < ini.lines.size() && classify(ini.lines[i]).kind != Kind::section) ++i;
  return i;
}

void push_unique(std::u16string& list, std::vector<std::u16string>& seen, const std::u16string& name) {
  for (const auto& s : seen)
    if (iequal16(s, name)) return;
  seen.push_back(name);
  list += name;
  list.push_back(u'\0');
}

// What a read hands back before truncation: a value, or a NUL-separated list
// (each name followed by NUL; the closing NUL is added when copying).
struct Answer {
  std::u16string text;
  bool list = false;
};

Answer query(const char16_t* app, const char16_t* key, const char16_t* dflt, const char16_t* file) {
  Answer a;
  MappedPath m;
  DWORD rc = resolve(file, m);
  Ini ini;
  if (rc == 0) rc = load(m.rel, ini);
  bool found = false;
  if (!app || !key) {
    a.list = true;
    std::vector<std::u16string> seen;
    if (!app) {
      for (const Line& l : ini.lines) {
        Parsed p = classify(l);
        if (p.kind == Kind::section) push_unique(a.text, seen, p.name);
      }
      found = ini.exists;
    } else if (size_t s = find_section(ini, u16(app)); s != std::u16string::npos) {
      found = true;
      for (size_t i = s + 1, e = section_end(ini, s); i < e; ++i) {
        Parsed p = classify(ini.lines[i]);
        if (p.kind == Kind::entry) push_unique(a.text, seen, p.name);
      }
    }
  } else if (size_t s = find_section(ini, u16(app)); s != std::u16string::npos) {
    std::u16string k = u16(key);
    for (size_t i = s + 1, e = section_end(ini, s); i < e; ++i) {
      Parsed p = classify(ini.lines[i]);
      if (p.kind == Kind::entry && iequal16(p.name, k)) {
        a.text = unquote(p.value);
        found = true;
        break;
      }
    }
  }
  if (!found && !a.list) {
    a.text = u16(dflt);
    while (!a.text.empty() && blank(a.text.back())) a.text.pop_back();
  }
  SetLastError(rc != 0 && rc != ERROR_FILE_NOT_FOUND ? rc : found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return a;
}

// Copies with the Windows truncation rules: a value keeps nSize-1 characters;
// a list that does not fit ends with two NULs and returns nSize-2.
template <class C>
DWORD deliver(const std::basic_string<C>& s, bool list, C* out, DWORD size) {
  if (!out || size == 0) return 0;
  if (!list) {
    size_t n = s.size() < size ? s.size() : size - 1;
    std::copy(s.begin(), s.begin() + static_cast<ptrdiff_t>(n), out);
    out[n] = 0;
    return static_cast<DWORD>(n);
  }
  if (s.size() + 1 <= size) {
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    if (s.empty() && size >= 2) out[1] = 0;
    return static_cast<DWORD>(s.size());
  }
  if (size < 2) {
    out[0] = 0;
    return 0;
  }
  std::copy(s.begin(), s.begin() + (size - 2), out);
  out[size - 2] = 0;
  out[size - 1] = 0;
  return size - 2;
}

std::optional<std::u16string> a_to_w(const char* s) {
  if (!s) return std::nullopt;
  return mb_to_u16(kCpAcp, s);
}
const char16_t* ptr(const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; }

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

DWORD errno_error(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// Holds the file's cross-process lock for the life of the object.
class FileLock {
 public:
  explicit FileLock(const std::u16string& win_path) {
    std::u16string folded;
    for (char16_t c : win_path) folded.push_back(fold16(c));
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.lock", static_cast<unsigned long long>(fnv1a(u16_to_utf8(folded))));
    fd_ = root_create(std::string("objects/profile") + name, O_RDWR, 0644);
    if (fd_ < 0) {
      error_ = errno_error(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = ERROR_LOCK_VIOLATION;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = 0;
};

DWORD write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno_error(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Temporaries of this file whose writer was killed before its rename. A
// name carries its writer's process id; one whose process still runs (this
// one included) may be in the middle of a write and stays.
void remove_stale_temps(int dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (!list_names(dir, names)) return;
  const pid_t self = ::getpid();
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* p = name.c_str() + prefix.size();
    char* end = nullptr;
    long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '.' || pid <= 0 || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(dir, name.c_str(), 0);
  }
}

// Writes the file's new bytes beside it and renames them over it, in the
// folder as the root resolves it.
DWORD replace_file(const std::string& rel, const std::string& bytes, bool existed) {
  RootAt at;
  if (int e = root_at(rel, at)) return errno_error(e);
  const std::string prefix = "." + at.leaf + ".tmp.";
  remove_stale_temps(at.dir.get(), prefix);
  static std::atomic<unsigned> counter{0};
  std::string tmp = prefix + std::to_string(::getpid()) + "." + std::to_string(counter++);
  mode_t mode = 0644;
  struct stat st;
  if (existed) {
    Fd cur(root_open(rel, O_PATH));
    if (cur && ::fstat(cur.get(), &st) == 0) mode = st.st_mode & 07777;
  }
  int fd = ::openat(at.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error(errno);
  DWORD rc = write_all(fd, bytes);
  if (rc == 0 && existed) ::fchmod(fd, mode);
  if (rc == 0 && ::fsync(fd) != 0) rc = errno_error(errno);
  if (::close(fd) != 0 && rc == 0) rc = errno_error(errno);
  if (rc == 0 && ::renameat(at.dir.get(), tmp.c_str(), at.dir.get(), at.leaf.c_str()) != 0) rc = errno_error(errno);
  if (rc != 0) {
    ::unlinkat(at.dir.get(), tmp.c_str(), 0);
    return rc;
  }
  int dfd = ::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// Runs `edit` on the file under its lock and writes the result when it
// reports a change. `creates`: the edit adds text, so a missing file is made.
BOOL modify(const char16_t* file, bool creates, const std::function<bool(Ini&)>& edit) {
  MappedPath m;
  DWORD rc = resolve(file, m);
  if (rc != 0) {
    SetLastError(rc);
    return FALSE;
  }
  if (m.device) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  FileLock lock(m.win);
  if (lock.error()) {
    SetLastError(lock.error());
    return FALSE;
  }
  // Another process may have made the file meanwhile, in another case.
  std::u16string win = m.win;
  if ((rc = map_path(win, m)) != 0) {
    SetLastError(rc);
    return FALSE;
  }
  if (!m.parent_exists) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  Ini ini;
  if ((rc = load(m.rel, ini)) != 0) {
    SetLastError(rc);
    return FALSE;
  }
  if (!ini.trouble.empty()) {
    warn_once("profile file " + m.host + " is not rewritten: " + ini.trouble);
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (!ini.exists && !creates) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  Fd cur(ini.exists ? root_open(m.rel, O_PATH) : -1);
  if (ini.exists && (!cur || ::access(fd_path(cur.get()).c_str(), W_OK) != 0)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!edit(ini)) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  std::string bytes = ini.bom;
  for (const Line& l : ini.lines) bytes += l.raw;
  if ((rc = replace_file(m.rel, bytes, ini.exists)) != 0) {
    SetLastError(rc);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Inserts `lines` at `at`, giving the line before them a line end if it lacks one.
void insert_lines(Ini& ini, size_t at, std::vector<Line> lines) {
  if (at > 0 && !ends_line(ini, ini.lines[at - 1])) {
    // A last line ending in a bare CR (which reading dropped from its text)
    // takes only the LF: another CR would become part of its text.
    std::string& raw = ini.lines[at - 1].raw;
    const bool cr = ini.enc == Enc::utf16 ? raw.size() >= 2 && raw[raw.size() - 2] == '\r' && raw.back() == 0
                                          : !raw.empty() && raw.back() == '\r';
    raw += encode(ini.enc, cr || !ini.crlf ? u"\n" : u"\r\n");
  }
  ini.lines.insert(ini.lines.begin() + static_cast<ptrdiff_t>(at), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
}

bool delete_sections(Ini& ini, std::u16string_view app) {
  bool changed = false;
  for (size_t s; (s = find_section(ini, app)) != std::u16string::npos; changed = true) {
    size_t e = section_end(ini, s);
    ini.lines.erase(ini.lines.begin() + static_cast<ptrdiff_t>(s), ini.lines.begin() + static_cast<ptrdiff_t>(e));
  }
  return changed;
}

// Index of the section's header, appending the section when it is missing.
size_t ensure_section(Ini& ini, const std::u16string& app) {
  size_t s = find_section(ini, app);
  if (s != std::u16string::npos) return s;
  insert_lines(ini, ini.lines.size(), {make_line(ini, u"[" + app + u"]")});
  return ini.lines.size() - 1;
}

BOOL write_string(const char16_t* app, const char16_t* key, const char16_t* value, const char16_t* file) {
  if (!app) {
    // All NULL flushes the cache Windows keeps; there is none here.
    if (!key && !value) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string a = u16(app);
  if (!key) return modify(file, false, [&](Ini& ini) { return delete_sections(ini, a); });
  std::u16string k = u16(key);
  if (!value) {
    return modify(file, false, [&](Ini& ini) {
      size_t s = find_section(ini, a);
      if (s == std::u16string::npos) return false;
      bool changed = false;
      for (size_t i = s + 1; i < section_end(ini, s);) {
        Parsed p = classify(ini.lines[i]);
        if (p.kind == Kind::entry && iequal16(p.name, k)) {
          ini.lines.erase(ini.lines.begin() + static_cast<ptrdiff_t>(i));
          changed = true;
        } else {
          ++i;
        }
      }
      return changed;
    });
  }
  std::u16string v = u16(value);
  return modify(file, true, [&](Ini& ini) {
    size_t s = ensure_section(ini, a);
    size_t last_entry = s;
    for (size_t i = s + 1, e = section_end(ini, s); i < e; ++i) {
      Parsed p = classify(ini.lines[i]);
      if (p.kind != Kind::entry) continue;
      if (iequal16(p.name, k)) {
        // Keep the key as the file spells it and the line's own ending.
        Line& l = ini.lines[i];
        bool ended = ends_line(ini, l);
        l = make_line(ini, p.name + u"=" + v);
        if (!ended) l.raw = encode(ini.enc, l.text);
        return true;
      }
      last_entry = i;
    }
    insert_lines(ini, last_entry + 1, {make_line(ini, k + u"=" + v)});
    return true;
  });
}

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

DWORD GetPrivateProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR dflt, LPWSTR out, DWORD size, LPCWSTR file) {
  Answer a = query(app, key, dflt, file);
  DWORD err = GetLastError();
  DWORD n = deliver(a.text, a.list, out, size);
  SetLastError(err);
  return n;
}

DWORD GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR dflt, LPSTR out, DWORD size, LPCSTR file) {
  auto wa = a_to_w(app), wk = a_to_w(key), wd = a_to_w(dflt), wf = a_to_w(file);
  Answer a = query(ptr(wa), ptr(wk), ptr(wd), ptr(wf));
  DWORD err = GetLastError();
  DWORD n = deliver(u16_to_mb(kCpAcp, a.text), a.list, out, size);
  SetLastError(err);
  return n;
}

UINT GetPrivateProfileIntW(LPCWSTR app, LPCWSTR key, INT dflt, LPCWSTR file) {
  if (!app || !key) return static_cast<UINT>(dflt);
  Answer a = query(app, key, nullptr, file);
  if (GetLastError() != ERROR_SUCCESS || a.text.empty()) return static_cast<UINT>(dflt);
  // Decimal with an optional sign, up to the first other character.
  size_t i = 0;
  bool neg = false;
  if (a.text[0] == u'-' || a.text[0] == u'+') {
    neg = a.text[0] == u'-';
    ++i;
  }
  uint32_t v = 0;
  for (; i < a.text.size() && a.text[i] >= u'0' && a.text[i] <= u'9'; ++i) v = v * 10u + (a.text[i] - u'0');
  return neg ? 0u - v : v;
}

UINT GetPrivateProfileIntA(LPCSTR app, LPCSTR key, INT dflt, LPCSTR file) {
  auto wa = a_to_w(app), wk = a_to_w(key), wf = a_to_w(file);
  return GetPrivateProfileIntW(ptr(wa), ptr(wk), dflt, ptr(wf));
}

BOOL WritePrivateProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
  return write_string(app, key, value, file);
}

BOOL WritePrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR value, LPCSTR file) {
  auto wa = a_to_w(app), wk = a_to_w(key), wv = a_to_w(value), wf = a_to_w(file);
  return write_string(ptr(wa), ptr(wk), ptr(wv), ptr(wf));
}

DWORD GetPrivateProfileSectionW(LPCWSTR app, LPWSTR out, DWORD size, LPCWSTR file) {
  std::u16string list;
  MappedPath m;
  DWORD rc = app ? resolve(file, m) : ERROR_INVALID_PARAMETER;
  Ini ini;
  if (rc == 0) rc = load(m.rel, ini);
  bool found = false;
  if (rc == 0) {
    if (size_t s = find_section(ini, u16(app)); s != std::u16string::npos) {
      found = true;
      for (size_t i = s + 1, e = section_end(ini, s); i < e; ++i) {
        Parsed p = classify(ini.lines[i]);
        if (p.kind != Kind::entry) continue;
        list += p.has_eq ? p.name + u"=" + p.value : p.name;
        list.push_back(u'\0');
      }
    }
  }
  DWORD n = deliver(list, true, out, size);
  SetLastError(rc != 0 ? rc : found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return n;
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR out, DWORD size, LPCWSTR file) {
  return GetPrivateProfileStringW(nullptr, nullptr, nullptr, out, size, file);
}

BOOL WritePrivateProfileSectionW(LPCWSTR app, LPCWSTR lines, LPCWSTR file) {
  if (!app) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string a = u16(app);
  if (!lines) return modify(file, false, [&](Ini& ini) { return delete_sections(ini, a); });
  std::vector<std::u16string> entries;
  for (const char16_t* p = lines; *p; p += u16len(p) + 1) entries.emplace_back(p);
  return modify(file, true, [&](Ini& ini) {
    size_t s = ensure_section(ini, a);
    size_t e = section_end(ini, s);
    ini.lines.erase(ini.lines.begin() + static_cast<ptrdiff_t>(s + 1), ini.lines.begin() + static_cast<ptrdiff_t>(e));
    std::vector<Line> fresh;
    for (const auto& en : entries) fresh.push_back(make_line(ini, en));
    insert_lines(ini, s + 1, std::move(fresh));
    return true;
  });
}

}  // extern "C"
