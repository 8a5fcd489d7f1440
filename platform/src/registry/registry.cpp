// The registry. Each root key is one hive file under $ROOT/registry/:
// HKLM.hive, HKCU-<user>.hive (the user of machine.conf) and HKU.hive;
// HKEY_CLASSES_ROOT is HKLM\Software\Classes.
//
// Hive file format (UTF-8 text, one item per line):
//
//   WINPREG 1                     first line, always
//   # comment                     blank lines and lines starting with '#' are ignored
//   [Software\Vendor\Product]     a key, path from the hive's root ("[]" is the root);
//                                 '%' and control characters in names are %XX (never
//                                 NUL or '\' in a key name, NUL in a value name),
//                                 lone surrogates %uXXXX; missing parents are implied
//   "Name"=sz:"text"              a value of the key above; '@' names the default value
//
// A value is NAME=TYPE:DATA. TYPE is none, sz, expand_sz, binary, dword,
// multi_sz, qword or a decimal type number. DATA is one of
//   "text"            sz/expand_sz whose bytes are the text and one terminating NUL
//   ["a","b"]         multi_sz of non-empty strings, each NUL-ended, plus the final NUL
//   0x0000002a        dword (exactly 4 bytes) or qword (16 digits, exactly 8 bytes)
//   hex:01ab          the raw bytes, for anything else ("hex:" is empty)
// Quoted text escapes \\ \" \n \r \t, other control characters as \xHH and lone
// surrogates as \uHHHH; everything else is plain UTF-8.
//
// Values keep their creation order; subkeys are listed alphabetically ignoring
// case. A handle names its key by path, so a key deleted and made again under
// the same name is the same key to open handles.
//
// Every process sees the others' writes: a call reloads the hive when the
// file's inode, size or mtime changed (the loaded file stays open, so its
// inode number cannot be reused by a later file). A change takes an flock on
// $ROOT/registry/<hive>.lock, reloads, edits, writes a temp file, fsyncs and
// renames it over the hive. A hive that does not parse fails every call with
// ERROR_BADDB and is never written.
#include "core/rootfs.h"

#include <win/kernel/core.h>
#include <win/kernel/process.h>
#include <win/registry.h>
#include <winp/base.h>
#include <winp/text.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace winp {
namespace {

constexpr UINT kCpAcp = 0;
constexpr size_t kMaxKeyName = 255;

// Windows orders subkeys by their upper-case form.
char16_t order_unit(char16_t c) {
  c = fold16(c);
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}
struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      char16_t x = order_unit(a[i]), y = order_unit(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::string data;
};

struct Key {
  std::u16string name;
  std::vector<Value> values;
  std::map<std::u16string, std::unique_ptr<Key>, NameLess> subs;  // compared ignoring case

  Value* value(std::u16string_view n) {
    for (Value& v : values)
      if (iequal16(v.name, n)) return &v;
    return nullptr;
  }
  Key* sub(const std::u16string& n) {
    auto it = subs.find(n);
    return it == subs.end() ? nullptr : it->second.get();
  }
  Key* make_sub(const std::u16string& n) {
    auto& slot = subs[n];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = n;
    }
    return slot.get();
  }
};

enum class Root { hklm, hkcu, hku };

struct Hive {
  bool loaded = false;
  bool present = false;  // the file existed when loaded
  struct stat st {};
  int fd = -1;
  std::unique_ptr<Key> root = std::make_unique<Key>();
  std::string bad;  // why the file does not parse
  ~Hive() {
    if (fd >= 0) ::close(fd);
  }
};

struct Open {
  Root root = Root::hklm;
  std::vector<std::u16string> path;
  REGSAM access = KEY_ALL_ACCESS;
  bool predefined = false;
};

struct State {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Hive>> hives;  // by root-relative path
  std::unordered_map<uintptr_t, Open> handles;
  uintptr_t next = 0x1000;
};

State& state() {
  static auto* s = new State;
  return *s;
}

void drop_caches() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.hives.clear();
}

[[maybe_unused]] const bool registered = (on_root_reset(drop_caches), true);

// ---- text form ----

void hex2(std::string& out, unsigned v) {
  static const char* d = "0123456789abcdef";
  out.push_back(d[(v >> 4) & 15]);
  out.push_back(d[v & 15]);
}

void hex4u(std::string& out, char16_t c) {
  hex2(out, c >> 8);
  hex2(out, c & 0xFF);
}

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends UTF-8 of `s`; `esc` writes the units it escapes and says so.
template <class Esc>
void emit_text(std::string& out, std::u16string_view s, Esc esc) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_high(s[i]) && i + 1 < s.size() && is_low(s[i + 1])) {
      out += u16_to_utf8(s.substr(i, 2));
      ++i;
    } else if (!esc(out, s[i])) {
      out += u16_to_utf8(s.substr(i, 1));
    }
  }
}

void quote(std::string& out, std::u16string_view s) {
  out.push_back('"');
  emit_text(out, s, [](std::string& o, char16_t c) {
    switch (c) {
      case u'\\': o += "\\\\"; return true;
      case u'"': o += "\\\""; return true;
      case u'\n': o += "\\n"; return true;
      case u'\r': o += "\\r"; return true;
      case u'\t': o += "\\t"; return true;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      o += "\\x";
      hex2(o, c);
      return true;
    }
    if (is_high(c) || is_low(c)) {
      o += "\\u";
      hex4u(o, c);
      return true;
    }
    return false;
  });
  out.push_back('"');
}

void key_name(std::string& out, std::u16string_view s) {
  emit_text(out, s, [](std::string& o, char16_t c) {
    if (c == u'%' || c < 0x20 || c == 0x7F) {
      o.push_back('%');
      hex2(o, c);
      return true;
    }
    if (is_high(c) || is_low(c)) {
      o += "%u";
      hex4u(o, c);
      return true;
    }
    return false;
  });
}

std::u16string units(const std::string& data) {
  std::u16string u(data.size() / 2, u'\0');
  for (size_t i = 0; i < u.size(); ++i)
    u[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  return u;
}

std::string bytes_of(std::u16string_view u) {
  std::string b;
  b.reserve(u.size() * 2);
  for (char16_t c : u) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}

const char* type_name(DWORD t) {
  switch (t) {
    case REG_NONE: return "none";
    case REG_SZ: return "sz";
    case REG_EXPAND_SZ: return "expand_sz";
    case REG_BINARY: return "binary";
    case REG_DWORD: return "dword";
    case REG_MULTI_SZ: return "multi_sz";
    case REG_QWORD: return "qword";
    default: return nullptr;
  }
}

void emit_value(std::string& out, const Value& v) {
  if (v.name.empty())
    out.push_back('@');
  else
    quote(out, v.name);
  out.push_back('=');
  const char* tn = type_name(v.type);
  out += tn ? tn : std::to_string(v.type);
  out.push_back(':');
  const std::string& d = v.data;
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && d.size() >= 2 && d.size() % 2 == 0) {
    std::u16string u = units(d);
    if (u.back() == 0 && u.find(u'\0') == u.size() - 1) {
      quote(out, std::u16string_view(u).substr(0, u.size() - 1));
      out.push_back('\n');
      return;
    }
  }
  if (v.type == REG_MULTI_SZ && d.size() >= 2 && d.size() % 2 == 0) {
    std::u16string u = units(d);
    bool canonical = u.back() == 0;
    std::vector<std::u16string_view> parts;
    if (canonical && u.size() > 1) {
      std::u16string_view rest(u.data(), u.size() - 1);  // drop the list's closing NUL
      canonical = rest.back() == 0;
      size_t start = 0;
      while (canonical && start < rest.size()) {
        size_t nul = rest.find(u'\0', start);
        if (nul == start) canonical = false;
        parts.push_back(rest.substr(start, nul - start));
        start = nul + 1;
      }
    }
    if (canonical) {
      out.push_back('[');
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back(',');
        quote(out, parts[i]);
      }
      out += "]\n";
      return;
    }
  }
  if ((v.type == REG_DWORD && d.size() == 4) || (v.type == REG_QWORD && d.size() == 8)) {
    out += "0x";
    for (size_t i = d.size(); i-- > 0;) hex2(out, static_cast<unsigned char>(d[i]));
    out.push_back('\n');
    return;
  }
  out += "hex:";
  for (unsigned char c : d) hex2(out, c);
  out.push_back('\n');
}

void emit_key(std::string& out, const Key& k, const std::string& path) {
  if (!path.empty() || !k.values.empty()) {
    out += "[" + path + "]\n";
    for (const Value& v : k.values) emit_value(out, v);
  }
  for (const auto& [name, sub] : k.subs) {
    std::string p = path;
    if (!p.empty()) p.push_back('\\');
    key_name(p, sub->name);
    emit_key(out, *sub, p);
  }
}

std::string serialize(const Key& root) {
  std::string out = "WINPREG 1\n# Registry hive of the platform layer; see registry.cpp for the format.\n";
  emit_key(out, root, "");
  return out;
}

// ---- parsing ----

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexn(std::string_view s, size_t& i, size_t digits, uint32_t& v) {
  if (i + digits > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < digits; ++k) {
    int h = hexval(s[i + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  i += digits;
  return true;
}

// Decodes the UTF-8 run s[from, to) into out.
bool plain(std::string_view s, size_t from, size_t to, std::u16string& out) {
  if (to <= from) return true;
  std::string_view run = s.substr(from, to - from);
  std::u16string u = utf8_to_u16(run);
  if (u.find(u'\uFFFD') != std::u16string::npos && run.find("\xEF\xBF\xBD") == std::string_view::npos) return false;
  out += u;
  return true;
}

// A quoted string at s[i]; i ends past the closing quote.
bool unquote(std::string_view s, size_t& i, std::u16string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  size_t run = ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      if (!plain(s, run, i, out)) return false;
      ++i;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (!plain(s, run, i, out) || ++i >= s.size()) return false;
    uint32_t v = 0;
    switch (s[i++]) {
      case '\\': out.push_back(u'\\'); break;
      case '"': out.push_back(u'"'); break;
      case 'n': out.push_back(u'\n'); break;
      case 'r': out.push_back(u'\r'); break;
      case 't': out.push_back(u'\t'); break;
      case 'x':
        if (!hexn(s, i, 2, v)) return false;
        out.push_back(static_cast<char16_t>(v));
        break;
      case 'u':
        if (!hexn(s, i, 4, v)) return false;
        out.push_back(static_cast<char16_t>(v));
        break;
      default: return false;
    }
    run = i;
  }
  return false;
}

bool unkey(std::string_view s, std::u16string& out) {
  size_t run = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '%') {
      ++i;
      continue;
    }
    if (!plain(s, run, i, out)) return false;
    ++i;
    uint32_t v = 0;
    if (i < s.size() && s[i] == 'u') {
      ++i;
      if (!hexn(s, i, 4, v)) return false;
    } else if (!hexn(s, i, 2, v)) {
      return false;
    }
    out.push_back(static_cast<char16_t>(v));
    run = i;
  }
  return plain(s, run, i, out);
}

bool parse_value(std::string_view line, Value& v) {
  size_t i = 0;
  if (line.empty()) return false;
  if (line[0] == '@') {
    i = 1;
  } else if (!unquote(line, i, v.name) || v.name.empty() || v.name.find(u'\0') != std::u16string::npos) {
    return false;  // a NUL in a name would cut it short in every call
  }
  if (i >= line.size() || line[i++] != '=') return false;
  size_t colon = line.find(':', i);
  if (colon == std::string_view::npos) return false;
  std::string_view tn = line.substr(i, colon - i);
  bool known = false;
  for (DWORD t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD})
    if (tn == type_name(t)) {
      v.type = t;
      known = true;
    }
  if (!known) {
    if (tn.empty() || tn.size() > 10) return false;
    uint64_t n = 0;
    for (char c : tn) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > 0xFFFFFFFFu) return false;
    v.type = static_cast<DWORD>(n);
  }
  i = colon + 1;
  std::string_view d = line.substr(i);
  if (d.rfind("hex:", 0) == 0) {
    if (d.size() % 2) return false;
    for (size_t k = 4; k < d.size(); k += 2) {
      int a = hexval(d[k]), b = hexval(d[k + 1]);
      if (a < 0 || b < 0) return false;
      v.data.push_back(static_cast<char>(a * 16 + b));
    }
    return true;
  }
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && !d.empty() && d[0] == '"') {
    std::u16string text;
    if (!unquote(line, i, text) || i != line.size()) return false;
    text.push_back(u'\0');
    v.data = bytes_of(text);
    return true;
  }
  if (v.type == REG_MULTI_SZ && !d.empty() && d[0] == '[') {
    std::u16string all;
    ++i;
    if (i < line.size() && line[i] == ']') {
      ++i;
    } else {
      for (;;) {
        std::u16string part;
        if (!unquote(line, i, part) || part.empty()) return false;
        all += part;
        all.push_back(u'\0');
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        if (i < line.size() && line[i] == ']') {
          ++i;
          break;
        }
        return false;
      }
    }
    if (i != line.size()) return false;
    all.push_back(u'\0');
    v.data = bytes_of(all);
    return true;
  }
  size_t digits = v.type == REG_DWORD ? 8 : v.type == REG_QWORD ? 16 : 0;
  if (digits && d.size() == digits + 2 && d.substr(0, 2) == "0x") {
    std::string le(digits / 2, '\0');
    for (size_t k = 0; k < digits / 2; ++k) {
      int a = hexval(d[2 + 2 * k]), b = hexval(d[3 + 2 * k]);
      if (a < 0 || b < 0) return false;
      le[digits / 2 - 1 - k] = static_cast<char>(a * 16 + b);
    }
    v.data = le;
    return true;
  }
  return false;
}

// Parses a hive file. Returns false with `why` for anything it does not know.
bool parse(std::string_view text, Key& root, std::string& why) {
  size_t pos = 0, lineno = 0;
  Key* cur = nullptr;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fail = [&](const char* what) {
      why = std::string(what) + " at line " + std::to_string(lineno);
      return false;
    };
    if (lineno == 1) {
      if (line != "WINPREG 1") return fail("no WINPREG 1 header");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail("unclosed key line");
      std::string_view path = line.substr(1, line.size() - 2);
      cur = &root;
      size_t start = 0;
      while (start < path.size()) {
        size_t bs = path.find('\\', start);
        if (bs == std::string_view::npos) bs = path.size();
        std::u16string name;
        // An escaped NUL or backslash would make a name no call can pass.
        if (bs == start || !unkey(path.substr(start, bs - start), name) ||
            name.find_first_of(std::u16string_view(u"\0\\", 2)) != std::u16string::npos)
          return fail("bad key name");
        cur = cur->make_sub(name);
        start = bs + 1;
        if (bs + 1 == path.size()) return fail("bad key name");
      }
      continue;
    }
    Value v;
    if (!cur) return fail("value outside a key");
    if (!parse_value(line, v)) return fail("bad value line");
    if (cur->value(v.name)) return fail("repeated value");
    cur->values.push_back(std::move(v));
  }
  if (lineno == 0) {
    why = "the file is empty";
    return false;
  }
  return true;
}

// ---- hive files ----

bool hive_file(Root r, std::string& path, std::string& lock) {
  std::string dir = root_dir();
  if (dir.empty()) return false;
  std::string name;
  switch (r) {
    case Root::hklm: name = "HKLM"; break;
    case Root::hku: name = "HKU"; break;
    case Root::hkcu: {
      name = "HKCU-";
      for (char c : u16_to_utf8(user_name())) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || (static_cast<unsigned char>(c) >= 0x80);
        name.push_back(ok ? c : '_');
      }
      break;
    }
  }
  path = "registry/" + name + ".hive";  // relative to the root
  lock = "registry/" + name + ".lock";
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Brings the cached hive up to date with its file. Called with the state lock.
LONG refresh(Hive& h, const std::string& path) {
  struct stat st;
  Fd probe(root_open(path, O_PATH));
  if (!probe || ::fstat(probe.get(), &st) != 0) {
    if (errno != ENOENT) return ERROR_REGISTRY_IO_FAILED;
    if (!h.loaded || h.present) {
      if (h.fd >= 0) ::close(h.fd);
      h.fd = -1;
      h.present = false;
      h.bad.clear();
      h.root = std::make_unique<Key>();
      h.loaded = true;
    }
    return ERROR_SUCCESS;
  }
  if (!(h.loaded && h.present && same_file(st, h.st))) {
    int fd = root_open(path, O_RDONLY);
    if (fd < 0) return errno == ENOENT ? refresh(h, path) : ERROR_REGISTRY_IO_FAILED;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return ERROR_REGISTRY_IO_FAILED;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (h.fd >= 0) ::close(h.fd);
    h.fd = fd;
    ::fstat(fd, &h.st);
    h.present = true;
    h.loaded = true;
    auto root = std::make_unique<Key>();
    std::string why;
    if (parse(text, *root, why)) {
      h.root = std::move(root);
      h.bad.clear();
    } else {
      h.root = std::make_unique<Key>();
      h.bad = why;
    }
  }
  if (!h.bad.empty()) {
    warn_once("registry hive " + root_dir() + "/" + path + " is malformed (" + h.bad +
              "); calls on it fail and it is not written");
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

Hive& hive_for(const std::string& path) {
  auto& slot = state().hives[path];
  if (!slot) slot = std::make_unique<Hive>();
  return *slot;
}

// Temp files of this hive that writers killed mid-write left behind. Only
// called under the hive's lock, so no live writer owns one.
void remove_stale_temps(int dir, const std::string& prefix) {
  int lfd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lfd < 0) return;
  DIR* d = ::fdopendir(lfd);
  if (!d) {
    ::close(lfd);
    return;
  }
  while (struct dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ::unlinkat(::dirfd(d), e->d_name, 0);
  ::closedir(d);
}

LONG write_hive(Hive& h, const std::string& path) {
  std::string text = serialize(*h.root);
  RootAt at;
  if (root_at(path, at) != 0) return ERROR_REGISTRY_IO_FAILED;
  std::string prefix = "." + at.leaf + ".tmp.";
  remove_stale_temps(at.dir.get(), prefix);
  static std::atomic<unsigned> counter{0};
  std::string tmp = prefix + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::openat(at.dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ERROR_REGISTRY_IO_FAILED;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0 && ::renameat(at.dir.get(), tmp.c_str(), at.dir.get(), at.leaf.c_str()) == 0;
  if (!ok) {
    ::close(fd);
    ::unlinkat(at.dir.get(), tmp.c_str(), 0);
    h.loaded = false;  // memory no longer matches the file
    return ERROR_REGISTRY_IO_FAILED;
  }
  int dfd = ::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (h.fd >= 0) ::close(h.fd);
  h.fd = fd;
  ::fstat(fd, &h.st);
  h.present = true;
  return ERROR_SUCCESS;
}

// ---- handles ----

REGSAM normalize(REGSAM sam) {
  if (sam & (MAXIMUM_ALLOWED | GENERIC_ALL)) sam |= KEY_ALL_ACCESS;
  if (sam & GENERIC_READ) sam |= KEY_READ;
  if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
  return sam;
}

// Resolves a handle to what it names. Called with the state lock.
LONG target(HKEY key, Open& out) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  out = Open();
  if (v == reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT)) {
    out.root = Root::hklm;
    out.path = {u"Software", u"Classes"};
    out.predefined = true;
    return ERROR_SUCCESS;
  }
  if (v == reinterpret_cast<uintptr_t>(HKEY_CURRENT_USER) || v == reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE) ||
      v == reinterpret_cast<uintptr_t>(HKEY_USERS)) {
    out.root = v == reinterpret_cast<uintptr_t>(HKEY_CURRENT_USER)    ? Root::hkcu
               : v == reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE) ? Root::hklm
                                                                      : Root::hku;
    out.predefined = true;
    return ERROR_SUCCESS;
  }
  auto it = state().handles.find(v);
  if (it == state().handles.end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

HKEY new_handle(const Open& o) {
  State& s = state();
  uintptr_t v = s.next;
  s.next += 4;
  s.handles[v] = o;
  return reinterpret_cast<HKEY>(v);
}

LONG split_path(const char16_t* sub, std::vector<std::u16string>& out) {
  if (!sub) return ERROR_SUCCESS;
  std::u16string_view s(sub, u16len(sub));
  size_t start = 0;
  while (start <= s.size()) {
    size_t bs = s.find(u'\\', start);
    if (bs == std::u16string_view::npos) bs = s.size();
    if (bs > start) out.emplace_back(s.substr(start, bs - start));
    start = bs + 1;
  }
  return ERROR_SUCCESS;
}

Key* walk(Key* k, const std::vector<std::u16string>& path) {
  for (const auto& c : path) {
    if (!k) return nullptr;
    k = k->sub(c);
  }
  return k;
}

// The hive file and cached tree behind a handle's root.
struct Bound {
  Hive* hive = nullptr;
  std::string path;
  std::string lock;
};

LONG bind(Root r, Bound& b) {
  std::string why;
  if (!root_ok(&why)) {
    warn_once(why);
    return ERROR_BAD_ENVIRONMENT;
  }
  if (!hive_file(r, b.path, b.lock)) return ERROR_BAD_ENVIRONMENT;
  b.hive = &hive_for(b.path);
  return refresh(*b.hive, b.path);
}

// Reads the key a handle names (plus `sub`) into `fn`. Holds the state lock.
LONG with_key(HKEY key, REGSAM need, const std::function<LONG(Key&, const Open&, Hive&)>& fn) {
  std::lock_guard<std::mutex> lk(state().mu);
  Open o;
  LONG rc = target(key, o);
  if (rc) return rc;
  if ((o.access & need) != need) return ERROR_ACCESS_DENIED;
  Bound b;
  if ((rc = bind(o.root, b)) != 0) return rc;
  Key* k = walk(b.hive->root.get(), o.path);
  Key empty;
  if (!k) {
    if (!o.predefined) return ERROR_KEY_DELETED;
    k = &empty;  // HKCR before anything made Software\Classes
  }
  return fn(*k, o, *b.hive);
}

// Changes the key a handle names under the hive's cross-process lock and
// writes the hive when `fn` sets `changed`.
LONG change_key(HKEY key, REGSAM need, const std::function<LONG(Key&, Key&, const Open&, bool&)>& fn) {
  std::lock_guard<std::mutex> lk(state().mu);
  Open o;
  LONG rc = target(key, o);
  if (rc) return rc;
  if ((o.access & need) != need) return ERROR_ACCESS_DENIED;
  std::string why;
  if (!root_ok(&why)) {
    warn_once(why);
    return ERROR_BAD_ENVIRONMENT;
  }
  Bound b;
  if (!hive_file(o.root, b.path, b.lock)) return ERROR_BAD_ENVIRONMENT;
  int lfd = root_create(b.lock, O_RDWR, 0644);
  if (lfd < 0) return ERROR_REGISTRY_IO_FAILED;
  while (::flock(lfd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lfd);
      return ERROR_REGISTRY_IO_FAILED;
    }
  }
  b.hive = &hive_for(b.path);
  rc = refresh(*b.hive, b.path);
  if (rc == 0) {
    Key* root = b.hive->root.get();
    Key* k = walk(root, o.path);
    bool made_prefix = false;
    if (!k && o.predefined) {
      k = root;
      for (const auto& c : o.path) k = k->make_sub(c);
      made_prefix = true;
    }
    if (!k) {
      rc = ERROR_KEY_DELETED;
    } else {
      bool changed = false;
      rc = fn(*root, *k, o, changed);
      if (rc == 0 && changed) rc = write_hive(*b.hive, b.path);
      if ((rc != 0 && changed) || (made_prefix && !changed)) b.hive->loaded = false;  // reload what the file holds
    }
  }
  ::close(lfd);
  return rc;
}

FILETIME file_time(const Hive& h) {
  FILETIME ft{0, 0};
  if (!h.present) return ft;
  uint64_t t = (static_cast<uint64_t>(h.st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(h.st.st_mtim.tv_nsec) / 100;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

std::optional<std::u16string> a_to_w(const char* s) {
  if (!s) return std::nullopt;
  return mb_to_u16(kCpAcp, s);
}
const char16_t* ptr(const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; }

bool string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// Hands stored bytes out with the size protocol of RegQueryValueEx.
LONG deliver(const std::string& bytes, LPBYTE data, LPDWORD cb) {
  DWORD need = static_cast<DWORD>(bytes.size());
  if (!cb) return ERROR_SUCCESS;
  if (data) {
    if (*cb < need) {
      *cb = need;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
  }
  *cb = need;
  return ERROR_SUCCESS;
}

LONG open_key(HKEY key, const char16_t* sub, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> lk(state().mu);
  Open o;
  LONG rc = target(key, o);
  if (rc) return rc;
  split_path(sub, o.path);
  Bound b;
  if ((rc = bind(o.root, b)) != 0) return rc;
  if (!walk(b.hive->root.get(), o.path)) return ERROR_FILE_NOT_FOUND;
  o.access = normalize(sam);
  o.predefined = false;
  *result = new_handle(o);
  return ERROR_SUCCESS;
}

LONG create_key(HKEY key, const char16_t* sub, REGSAM sam, PHKEY result, LPDWORD disposition) {
  if (!result || !sub) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::u16string> rel;
  split_path(sub, rel);
  for (const auto& c : rel)
    if (c.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
  {
    // Opening an existing key needs no rights on the parent and no write.
    std::lock_guard<std::mutex> lk(state().mu);
    Open o;
    LONG rc = target(key, o);
    if (rc) return rc;
    Bound b;
    if ((rc = bind(o.root, b)) != 0) return rc;
    o.path.insert(o.path.end(), rel.begin(), rel.end());
    if (walk(b.hive->root.get(), o.path)) {
      o.access = normalize(sam);
      o.predefined = false;
      *result = new_handle(o);
      if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
      return ERROR_SUCCESS;
    }
  }
  DWORD disp = REG_OPENED_EXISTING_KEY;
  Open made;
  LONG rc = change_key(key, 0, [&](Key&, Key& k, const Open& o, bool& changed) -> LONG {
    Key* cur = &k;
    for (const auto& c : rel) {
      Key* next = cur->sub(c);
      if (!next) {
        if (!(o.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        next = cur->make_sub(c);
        changed = true;
        disp = REG_CREATED_NEW_KEY;
      }
      cur = next;
    }
    made = o;
    made.path.insert(made.path.end(), rel.begin(), rel.end());
    return ERROR_SUCCESS;
  });
  if (rc) return rc;
  std::lock_guard<std::mutex> lk(state().mu);
  made.access = normalize(sam);
  made.predefined = false;
  *result = new_handle(made);
  if (disposition) *disposition = disp;
  return ERROR_SUCCESS;
}

LONG query_value(HKEY key, const char16_t* name, LPDWORD type, LPBYTE data, LPDWORD cb, bool ansi) {
  if (data && !cb) return ERROR_INVALID_PARAMETER;
  return with_key(key, KEY_QUERY_VALUE, [&](Key& k, const Open&, Hive&) -> LONG {
    Value* v = k.value(name ? std::u16string_view(name, u16len(name)) : std::u16string_view());
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    if (ansi && string_type(v->type)) return deliver(u16_to_mb(kCpAcp, units(v->data)), data, cb);
    return deliver(v->data, data, cb);
  });
}

LONG set_value(HKEY key, const char16_t* name, DWORD type, std::string bytes) {
  std::u16string n = u16(name);
  return change_key(key, KEY_SET_VALUE, [&](Key&, Key& k, const Open&, bool& changed) -> LONG {
    Value* v = k.value(n);
    if (!v) {
      k.values.push_back(Value{n, type, bytes});
    } else {
      v->type = type;
      v->data = bytes;
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

// %NAME% from the process's Windows environment; unknown names stay as written.
std::u16string expand(std::u16string_view s) {
  std::u16string in(s);
  DWORD need = ExpandEnvironmentStringsW(in.c_str(), nullptr, 0);
  if (need == 0) return in;
  std::u16string out(need, u'\0');
  DWORD got = ExpandEnvironmentStringsW(in.c_str(), out.data(), need);
  if (got == 0 || got > need) return in;
  out.resize(got - 1);
  return out;
}

DWORD type_flag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY result) {
  (void)options;
  return open_key(key, sub, sam, result);
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY result) {
  (void)options;
  auto w = a_to_w(sub);
  return open_key(key, ptr(w), sam, result);
}

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR sub, PHKEY result) { return open_key(key, sub, MAXIMUM_ALLOWED, result); }

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub, DWORD reserved, LPWSTR cls, DWORD options, REGSAM sam,
                        const SECURITY_ATTRIBUTES* sa, PHKEY result, LPDWORD disposition) {
  (void)reserved, (void)cls, (void)options, (void)sa;
  return create_key(key, sub, sam, result, disposition);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                        const SECURITY_ATTRIBUTES* sa, PHKEY result, LPDWORD disposition) {
  (void)reserved, (void)cls, (void)options, (void)sa;
  auto w = a_to_w(sub);
  return create_key(key, ptr(w), sam, result, disposition);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR sub, PHKEY result) {
  return create_key(key, sub ? sub : u"", MAXIMUM_ALLOWED, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
  std::lock_guard<std::mutex> lk(state().mu);
  Open o;
  if (target(key, o) != 0) return ERROR_INVALID_HANDLE;
  state().handles.erase(reinterpret_cast<uintptr_t>(key));
  return ERROR_SUCCESS;
}

// Every change is on disk when its call returns.
LSTATUS RegFlushKey(HKEY key) {
  std::lock_guard<std::mutex> lk(state().mu);
  Open o;
  return target(key, o);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cb) {
  (void)reserved;
  return query_value(key, name, type, data, cb, false);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cb) {
  (void)reserved;
  auto w = a_to_w(name);
  return query_value(key, ptr(w), type, data, cb, true);
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR sub, LPCWSTR name, DWORD flags, LPDWORD type, PVOID data, LPDWORD cb) {
  DWORD want = flags & RRF_RT_ANY;
  if (!want || (data && !cb) ||
      ((want & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND) && want != RRF_RT_ANY))
    return ERROR_INVALID_PARAMETER;
  DWORD given = cb ? *cb : 0;
  auto zero = [&] {
    if ((flags & RRF_ZEROONFAILURE) && data && given) std::memset(data, 0, given);
  };
  HKEY k = key;
  if (sub && *sub) {
    LONG rc = open_key(key, sub, KEY_QUERY_VALUE, &k);
    if (rc) {
      zero();
      return rc;
    }
  }
  DWORD t = REG_NONE;
  std::string bytes;
  LONG rc = with_key(k, KEY_QUERY_VALUE, [&](Key& kk, const Open&, Hive&) -> LONG {
    Value* v = kk.value(name ? std::u16string_view(name, u16len(name)) : std::u16string_view());
    if (!v) return ERROR_FILE_NOT_FOUND;
    t = v->type;
    bytes = v->data;
    return ERROR_SUCCESS;
  });
  if (k != key) RegCloseKey(k);
  if (rc == 0 && string_type(t)) {
    std::u16string u = units(bytes);
    if (t == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
      size_t nul = u.find(u'\0');
      u = expand(std::u16string_view(u).substr(0, nul));
      u.push_back(u'\0');
      t = REG_SZ;
    }
    // Strings come back terminated, lists double-terminated.
    if (u.empty() || u.back() != 0) u.push_back(u'\0');
    if (t == REG_MULTI_SZ && (u.size() < 2 || u[u.size() - 2] != 0)) u.push_back(u'\0');
    bytes = bytes_of(u);
  }
  if (rc == 0 && !(type_flag(t) & want)) rc = ERROR_UNSUPPORTED_TYPE;
  if (rc == 0 && t == REG_BINARY && !(want & ~(RRF_RT_REG_BINARY | RRF_RT_REG_DWORD | RRF_RT_REG_QWORD)) &&
      (want & (RRF_RT_REG_DWORD | RRF_RT_REG_QWORD))) {
    size_t need = (want & RRF_RT_REG_DWORD) ? 4 : 8;
    if (bytes.size() != need) rc = ERROR_DATATYPE_MISMATCH;
  }
  if (rc == 0) {
    if (type) *type = t;
    rc = deliver(bytes, static_cast<LPBYTE>(data), cb);
  }
  if (rc != 0) zero();
  return rc;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cb) {
  (void)reserved;
  if (!data && cb) return ERROR_NOACCESS;
  return set_value(key, name, type, std::string(reinterpret_cast<const char*>(data), data ? cb : 0));
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cb) {
  (void)reserved;
  if (!data && cb) return ERROR_NOACCESS;
  auto w = a_to_w(name);
  std::string bytes(reinterpret_cast<const char*>(data), data ? cb : 0);
  if (string_type(type)) bytes = bytes_of(mb_to_u16(kCpAcp, bytes));
  return set_value(key, ptr(w), type, std::move(bytes));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  std::u16string n = u16(name);
  return change_key(key, KEY_SET_VALUE, [&](Key&, Key& k, const Open&, bool& changed) -> LONG {
    for (size_t i = 0; i < k.values.size(); ++i)
      if (iequal16(k.values[i].name, n)) {
        k.values.erase(k.values.begin() + static_cast<ptrdiff_t>(i));
        changed = true;
        return ERROR_SUCCESS;
      }
    return ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub) {
  if (!sub) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> rel;
  split_path(sub, rel);
  return change_key(key, 0, [&](Key& root, Key& k, const Open& o, bool& changed) -> LONG {
    std::vector<std::u16string> full = o.path;
    full.insert(full.end(), rel.begin(), rel.end());
    if (full.empty() || (rel.empty() && o.predefined)) return ERROR_ACCESS_DENIED;
    if (rel.empty() && !(o.access & DELETE)) return ERROR_ACCESS_DENIED;
    Key* victim = walk(&k, rel);
    if (!victim) return ERROR_FILE_NOT_FOUND;
    if (!victim->subs.empty()) return ERROR_ACCESS_DENIED;
    std::vector<std::u16string> parent_path(full.begin(), full.end() - 1);
    Key* parent = walk(&root, parent_path);
    parent->subs.erase(full.back());
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cch_name, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD cb) {
  (void)reserved;
  if (!name || !cch_name || (data && !cb)) return ERROR_INVALID_PARAMETER;
  return with_key(key, KEY_QUERY_VALUE, [&](Key& k, const Open&, Hive&) -> LONG {
    if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k.values[index];
    if (v.name.size() + 1 > *cch_name) return ERROR_MORE_DATA;
    std::copy(v.name.begin(), v.name.end(), name);
    name[v.name.size()] = 0;
    *cch_name = static_cast<DWORD>(v.name.size());
    if (type) *type = v.type;
    return deliver(v.data, data, cb);
  });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cch_name, LPDWORD reserved, LPWSTR cls,
                      LPDWORD cch_class, PFILETIME last_write) {
  (void)reserved;
  if (!name || !cch_name) return ERROR_INVALID_PARAMETER;
  return with_key(key, KEY_ENUMERATE_SUB_KEYS, [&](Key& k, const Open&, Hive& h) -> LONG {
    if (index >= k.subs.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k.subs.begin();
    std::advance(it, index);
    const std::u16string& n = it->second->name;
    if (n.size() + 1 > *cch_name) return ERROR_MORE_DATA;
    std::copy(n.begin(), n.end(), name);
    name[n.size()] = 0;
    *cch_name = static_cast<DWORD>(n.size());
    if (cls && cch_class && *cch_class) *cls = 0;
    if (cch_class) *cch_class = 0;
    if (last_write) *last_write = file_time(h);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD cch_class, LPDWORD reserved, LPDWORD subkeys,
                         LPDWORD max_subkey_len, LPDWORD max_class_len, LPDWORD values, LPDWORD max_value_name_len,
                         LPDWORD max_value_len, LPDWORD security_len, PFILETIME last_write) {
  (void)reserved;
  return with_key(key, KEY_QUERY_VALUE, [&](Key& k, const Open&, Hive& h) -> LONG {
    if (cls && cch_class && *cch_class) *cls = 0;
    if (cch_class) *cch_class = 0;
    size_t msk = 0, mvn = 0, mvl = 0;
    for (const auto& [n, s] : k.subs) msk = std::max(msk, s->name.size());
    for (const Value& v : k.values) {
      mvn = std::max(mvn, v.name.size());
      mvl = std::max(mvl, v.data.size());
    }
    if (subkeys) *subkeys = static_cast<DWORD>(k.subs.size());
    if (max_subkey_len) *max_subkey_len = static_cast<DWORD>(msk);
    if (max_class_len) *max_class_len = 0;
    if (values) *values = static_cast<DWORD>(k.values.size());
    if (max_value_name_len) *max_value_name_len = static_cast<DWORD>(mvn);
    if (max_value_len) *max_value_len = static_cast<DWORD>(mvl);
    if (security_len) *security_len = 0;
    if (last_write) *last_write = file_time(h);
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
