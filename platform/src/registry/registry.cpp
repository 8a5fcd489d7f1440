// The registry. Each root key is one hive file under $ROOT/registry/:
// HKLM.hive, HKCU-<user>.hive (the user of machine.conf) and HKU.hive;
// HKEY_CLASSES_ROOT is HKLM\Software\Classes.
//
// The hive file's text format is described in hive.h.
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

#include "hive.h"

namespace winp {
namespace {

// Code page number that the A entry points pass to mb_to_u16 and u16_to_mb.
constexpr UINT kCpAcp = 0;
// Limit in UTF-16 units for one path component, not for the whole path. create_key applies it
// before it touches the tree.
constexpr size_t kMaxKeyName = 255;

using hive::bytes_of;
using hive::Key;
using hive::parse;
using hive::serialize;
using hive::units;
using hive::Value;

// HKEY_CLASSES_ROOT has no member here, because target() turns it into hklm plus a path prefix.
enum class Root { hklm, hkcu, hku };

// Cached copy of one hive file. Clearing `loaded` is how other code makes the next refresh() read
// the file again, whatever its stat says.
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

// What a handle stands for. It holds no Key pointer, because refresh() may replace the whole tree;
// each call walks `path` again from the hive's root.
struct Open {
  Root root = Root::hklm;
  std::vector<std::u16string> path;
  REGSAM access = KEY_ALL_ACCESS;
  // Set for the built-in root keys. A missing key then counts as empty, or is made on a change,
  // instead of giving ERROR_KEY_DELETED.
  bool predefined = false;
};

// All shared registry state of the process. `mu` guards every member and also the contents of the
// cached trees, so a Key pointer must not be used after it is released.
struct State {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Hive>> hives;  // by root-relative path
  std::unordered_map<uintptr_t, Open> handles;
  uintptr_t next = 0x1000;
};

// Allocated once and not freed, so calls made during process exit, after static destructors have
// begun, still find a live mutex and maps.
State& state() {
  static auto* s = new State;
  return *s;
}

// Drops the trees but keeps the handles. As these hold a root and a path, they resolve against
// freshly loaded hives on the next call.
void drop_caches() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.hives.clear();
}

// The comma expression runs the registration during static initialization; the bool exists to give
// it a place to run.
[[maybe_unused]] const bool registered = (on_root_reset(drop_caches), true);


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
      // The user name becomes part of a file name, so ASCII characters other than letters, digits,
      // '.', '-' and '_' turn into '_'. Bytes from 0x80 up stay, which keeps UTF-8 names whole. A
      // user "a b/c" gets HKCU-a_b_c.hive.
      for (char c : u16_to_utf8(user_name())) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || (static_cast<unsigned char>(c) >= 0x80);
        name.push_back(ok ? c : '_');
      }
      break;
    }
  }
  path = "registry/" + name + ".hive";  // relative to the root
  // The lock is a file of its own because write_hive replaces the hive by rename. A lock on the
  // hive itself would stay with the old inode and not stop a process that opened the new one.
  lock = "registry/" + name + ".lock";
  return true;
}

// A writer's rename brings a new inode, so two writes of the same size within one clock tick still
// compare as different.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Brings the cached hive up to date with its file. Called with the state lock.
LONG refresh(Hive& h, const std::string& path) {
  struct stat st;
  // O_PATH is enough for fstat, so an unchanged hive costs no open for reading.
  Fd probe(root_open(path, O_PATH));
  if (!probe || ::fstat(probe.get(), &st) != 0) {
    // A hive that does not exist yet is an empty tree and not an error; any other failure leaves
    // the cache as it was.
    if (errno != ENOENT) return ERROR_REGISTRY_IO_FAILED;
    // Skipped when the cache already stands for an absent file, so the empty tree is not rebuilt
    // on each call.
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
    // ENOENT here means the file went away after the probe, so the check starts over and normally
    // ends in the absent branch above.
    if (fd < 0) return errno == ENOENT ? refresh(h, path) : ERROR_REGISTRY_IO_FAILED;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        // The cache keeps its old tree and stat, so the next call sees the mismatch again and
        // retries the read.
        return ERROR_REGISTRY_IO_FAILED;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (h.fd >= 0) ::close(h.fd);
    // The stat kept with the tree comes from the descriptor that was read, not from the probe. A
    // rename between the two would otherwise pair this text with another file's identity.
    h.fd = fd;
    ::fstat(fd, &h.st);
    h.present = true;
    h.loaded = true;
    // Parsing into a separate tree keeps a half-parsed one out of the cache when parse() fails.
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
  // Also reached when the file is unchanged: a malformed hive is not parsed again, but calls keep
  // failing until the file changes.
  if (!h.bad.empty()) {
    warn_once("registry hive " + root_dir() + "/" + path + " is malformed (" + h.bad +
              "); calls on it fail and it is not written");
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

// Makes an unloaded entry on first use, so refresh() must run before the tree is read. Call with
// the state lock; the reference lasts until drop_caches().
Hive& hive_for(const std::string& path) {
  auto& slot = state().hives[path];
  if (!slot) slot = std::make_unique<Hive>();
  return *slot;
}

// Temp files of this hive that writers killed mid-write left behind. Only
// called under the hive's lock, so no live writer owns one.
void remove_stale_temps(int dir, const std::string& prefix) {
  std::vector<std::string> names;
  // Cleaning up is optional, so a directory that cannot be listed does not stop the write.
  if (!list_names(dir, names)) return;
  for (const std::string& name : names)
    if (name.compare(0, prefix.size(), prefix) == 0) ::unlinkat(dir, name.c_str(), 0);
}

// The caller must hold the state lock and the hive's flock, and must have refreshed after taking
// the flock. Otherwise the rename would discard what another process wrote in between.
LONG write_hive(Hive& h, const std::string& path) {
  std::string text = serialize(*h.root);
  RootAt at;
  if (root_at(path, at) != 0) return ERROR_REGISTRY_IO_FAILED;
  // The temp file sits in the hive's own directory because rename is atomic only within one
  // filesystem. For HKLM a full name looks like .HKLM.hive.tmp.1234.0, with the process id and a
  // counter.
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
    // A write that accepts zero bytes counts as a failure, so the loop cannot spin without
    // progress.
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so after a crash the hive's name leads to either the old
  // text or the complete new one.
  ok = ok && ::fsync(fd) == 0 && ::renameat(at.dir.get(), tmp.c_str(), at.dir.get(), at.leaf.c_str()) == 0;
  if (!ok) {
    ::close(fd);
    ::unlinkat(at.dir.get(), tmp.c_str(), 0);
    h.loaded = false;  // memory no longer matches the file
    return ERROR_REGISTRY_IO_FAILED;
  }
  // The rename is a change to the directory, so the directory is synced as well to make the new
  // name durable.
  int dfd = ::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Keeping the new file's descriptor and stat makes the next refresh() see a match, so the
  // process does not parse its own write again.
  if (h.fd >= 0) ::close(h.fd);
  h.fd = fd;
  ::fstat(fd, &h.st);
  h.present = true;
  return ERROR_SUCCESS;
}

// ---- handles ----

REGSAM normalize(REGSAM sam) {
  // Rights are granted as asked. The generic bits stay set beside the specific ones, which is
  // harmless because callers test just the bits they need.
  if (sam & (MAXIMUM_ALLOWED | GENERIC_ALL)) sam |= KEY_ALL_ACCESS;
  if (sam & GENERIC_READ) sam |= KEY_READ;
  if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
  return sam;
}

// Resolves a handle to what it names. Called with the state lock.
LONG target(HKEY key, Open& out) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  // The defaults give the predefined keys KEY_ALL_ACCESS and an empty path, which is the hive's
  // root.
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
  // Covers a null handle and one already closed, since handle numbers start at 0x1000 and closing
  // erases the entry.
  if (it == state().handles.end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

// Call with the state lock. Numbers go up by 4 (0x1000, 0x1004, ...) and closed ones are not
// handed out again, so a stale handle fails instead of naming a newer key.
HKEY new_handle(const Open& o) {
  State& s = state();
  uintptr_t v = s.next;
  s.next += 4;
  s.handles[v] = o;
  return reinterpret_cast<HKEY>(v);
}

// Appends to `out` without clearing it, so open_key can extend a handle's path in place. Empty
// components are dropped: "\A\\B\" yields A and B. A null or empty `sub` adds nothing and so means
// the key itself.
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

// An empty path returns `k` itself; the first missing component gives null.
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

// Readers take no flock. Since writers swap in finished files by rename, refresh() sees the old
// hive or the new one, not a partial write. Call with the state lock.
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
  // The mutex is not recursive and stays held while `fn` runs, so `fn` must not call anything that
  // locks it, such as open_key or RegCloseKey.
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
    // The key existed when the handle was opened and has since been deleted, perhaps by another
    // process.
    if (!o.predefined) return ERROR_KEY_DELETED;
    k = &empty;  // HKCR before anything made Software\Classes
  }
  return fn(*k, o, *b.hive);
}

// Changes the key a handle names under the hive's cross-process lock and
// writes the hive when `fn` sets `changed`.
LONG change_key(HKEY key, REGSAM need, const std::function<LONG(Key&, Key&, const Open&, bool&)>& fn) {
  // The order is state lock, flock, refresh, edit, write. As in with_key, `fn` runs under the
  // state lock. It must set `changed` as soon as it edits the tree, even if it fails later, so
  // that the edit can be undone.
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
  // A signal can interrupt the wait for another process, so EINTR tries again.
  while (::flock(lfd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lfd);
      return ERROR_REGISTRY_IO_FAILED;
    }
  }
  b.hive = &hive_for(b.path);
  // This has to come after the flock: a tree read earlier could lack another process's latest
  // write, and saving it would lose that write.
  rc = refresh(*b.hive, b.path);
  if (rc == 0) {
    Key* root = b.hive->root.get();
    Key* k = walk(root, o.path);
    bool made_prefix = false;
    // Makes Software\Classes on the first change through HKEY_CLASSES_ROOT.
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
      // Two cases leave memory ahead of the file: a failed call that had edited the tree, and a
      // prefix made for a call that then changed nothing. Deleting an absent value under a missing
      // HKEY_CLASSES_ROOT is the second case.
      if ((rc != 0 && changed) || (made_prefix && !changed)) b.hive->loaded = false;  // reload what the file holds
    }
  }
  ::close(lfd);
  return rc;
}

// Keys carry no time of their own, so every key of a hive reports the file's mtime, or zero if
// there is no file. A FILETIME counts 100 ns ticks from 1601, which is 11644473600 seconds before
// 1970. An mtime of 1 s and 500 ns gives 116444736010000005.
FILETIME file_time(const Hive& h) {
  FILETIME ft{0, 0};
  if (!h.present) return ft;
  uint64_t t = (static_cast<uint64_t>(h.st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(h.st.st_mtim.tv_nsec) / 100;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// Null stays distinct from the empty string, because create_key rejects a null subkey but takes an
// empty one as the key itself.
std::optional<std::u16string> a_to_w(const char* s) {
  if (!s) return std::nullopt;
  return mb_to_u16(kCpAcp, s);
}
// The pointer leads into the optional, so callers keep that in a local variable until the call is
// done.
const char16_t* ptr(const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; }

// The types whose data is text: converted for the A functions and terminated by RegGetValueW.
bool string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// Hands stored bytes out with the size protocol of RegQueryValueEx.
LONG deliver(const std::string& bytes, LPBYTE data, LPDWORD cb) {
  // With 10 stored bytes and *cb = 4, the buffer is left alone, *cb becomes 10 and the result is
  // ERROR_MORE_DATA. With null `data` the size is reported as success. Callers have already
  // refused `data` without `cb`.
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
  // The new handle gets the rights asked for here, not those of the handle it was opened from.
  o.access = normalize(sam);
  // Even a predefined key opened with an empty subkey becomes an ordinary handle, which reports
  // ERROR_KEY_DELETED once its key is gone.
  o.predefined = false;
  *result = new_handle(o);
  return ERROR_SUCCESS;
}

LONG create_key(HKEY key, const char16_t* sub, REGSAM sam, PHKEY result, LPDWORD disposition) {
  if (!result || !sub) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::u16string> rel;
  split_path(sub, rel);
  // Checking every component first means a too long name cannot leave part of the chain created.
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
  // Another process may create the key after the look above, so this changes to "created" only
  // when the callback makes a component itself.
  DWORD disp = REG_OPENED_EXISTING_KEY;
  Open made;
  // No right is demanded up front, because the callback may find that the key now exists. It asks
  // for KEY_CREATE_SUB_KEY at the first missing component, before any edit.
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
  // change_key has released the lock by now, and new_handle needs it, so it is taken again. That
  // is why the callback hands its result out through `made`.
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
    // A null name means the empty name, which is the key's default value.
    Value* v = k.value(name ? std::u16string_view(name, u16len(name)) : std::u16string_view());
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    // Text is converted before it is measured, so an A caller's `cb` counts ANSI bytes and not the
    // stored UTF-16 bytes.
    if (ansi && string_type(v->type)) return deliver(u16_to_mb(kCpAcp, units(v->data)), data, cb);
    return deliver(v->data, data, cb);
  });
}

// Overwriting keeps the value's place and its name as first stored; a new value goes to the end,
// which keeps creation order. Bytes are stored as given, with no terminator added.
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
  // The API needs a terminated string, which a view does not promise, hence the copy.
  std::u16string in(s);
  DWORD need = ExpandEnvironmentStringsW(in.c_str(), nullptr, 0);
  if (need == 0) return in;
  std::u16string out(need, u'\0');
  DWORD got = ExpandEnvironmentStringsW(in.c_str(), out.data(), need);
  // The environment can grow between the two calls, and then the result no longer fits; the text
  // is returned unexpanded.
  if (got == 0 || got > need) return in;
  // The count includes the terminator: "abc" reports 4 and is cut to 3.
  out.resize(got - 1);
  return out;
}

// A type without a flag maps to 0, so RegGetValueW refuses it with ERROR_UNSUPPORTED_TYPE even
// under RRF_RT_ANY.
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
  // create_key refuses a null subkey, so null becomes the empty path and yields a handle to `key`
  // itself.
  return create_key(key, sub ? sub : u"", MAXIMUM_ALLOWED, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
  std::lock_guard<std::mutex> lk(state().mu);
  Open o;
  if (target(key, o) != 0) return ERROR_INVALID_HANDLE;
  // Closing a predefined key erases nothing and succeeds, so it can still be used afterwards.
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
  // At least one type must be asked for. Asking for REG_EXPAND_SZ by name needs RRF_NOEXPAND,
  // since an expanded value is returned as REG_SZ.
  if (!want || (data && !cb) ||
      ((want & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND) && want != RRF_RT_ANY))
    return ERROR_INVALID_PARAMETER;
  // deliver() overwrites *cb with the size needed, so the buffer's real size is saved for zero().
  // With an 8-byte buffer and a 20-byte value, *cb becomes 20 but 8 bytes are cleared.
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
  // The value is copied out so that expansion and RegCloseKey run after the state lock is
  // released.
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
      // The type changes before the filter below, so a stored REG_EXPAND_SZ satisfies a caller who
      // asked for REG_SZ.
      t = REG_SZ;
    }
    // Strings come back terminated, lists double-terminated.
    if (u.empty() || u.back() != 0) u.push_back(u'\0');
    // A list stored as "a" plus one null gets a second. An empty one got its first null above and
    // gets another here.
    if (t == REG_MULTI_SZ && (u.size() < 2 || u[u.size() - 2] != 0)) u.push_back(u'\0');
    bytes = bytes_of(u);
  }
  if (rc == 0 && !(type_flag(t) & want)) rc = ERROR_UNSUPPORTED_TYPE;
  // Applies when the caller wants a number but also accepts binary and nothing else: the data must
  // then be 4 bytes, or 8 for a QWORD. Three bytes of REG_BINARY give ERROR_DATATYPE_MISMATCH.
  if (rc == 0 && t == REG_BINARY && !(want & ~(RRF_RT_REG_BINARY | RRF_RT_REG_DWORD | RRF_RT_REG_QWORD)) &&
      (want & (RRF_RT_REG_DWORD | RRF_RT_REG_QWORD))) {
    size_t need = (want & RRF_RT_REG_DWORD) ? 4 : 8;
    if (bytes.size() != need) rc = ERROR_DATATYPE_MISMATCH;
  }
  if (rc == 0) {
    // Set before deliver(), so the caller learns the type even when the buffer is too small.
    if (type) *type = t;
    rc = deliver(bytes, static_cast<LPBYTE>(data), cb);
  }
  if (rc != 0) zero();
  return rc;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cb) {
  (void)reserved;
  // Null data with a zero count is allowed and stores an empty value.
  if (!data && cb) return ERROR_NOACCESS;
  return set_value(key, name, type, std::string(reinterpret_cast<const char*>(data), data ? cb : 0));
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cb) {
  (void)reserved;
  if (!data && cb) return ERROR_NOACCESS;
  auto w = a_to_w(name);
  std::string bytes(reinterpret_cast<const char*>(data), data ? cb : 0);
  // Text is stored as UTF-16 whichever entry point wrote it, so the size on disk can differ from
  // `cb`.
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
    // `changed` is still false here, so the hive is not written.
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
    // A hive's root and the predefined keys cannot be deleted through their own handles.
    if (full.empty() || (rel.empty() && o.predefined)) return ERROR_ACCESS_DENIED;
    if (rel.empty() && !(o.access & DELETE)) return ERROR_ACCESS_DENIED;
    Key* victim = walk(&k, rel);
    if (!victim) return ERROR_FILE_NOT_FOUND;
    // A key that still has subkeys is refused, so a tree has to be deleted from the leaves up.
    if (!victim->subs.empty()) return ERROR_ACCESS_DENIED;
    // The victim may be the handle's own key, whose parent is not below `k`, so the parent is
    // walked from the hive's root. It must exist, because the victim was just found under it.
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
    // The index is a position in the list, so deleting a value moves the later ones down by one.
    if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k.values[index];
    // The count includes the terminator on the way in but not on the way out: "abc" needs 4 and
    // reports 3.
    if (v.name.size() + 1 > *cch_name) return ERROR_MORE_DATA;
    std::copy(v.name.begin(), v.name.end(), name);
    name[v.name.size()] = 0;
    *cch_name = static_cast<DWORD>(v.name.size());
    if (type) *type = v.type;
    // The name and type are already filled in when this returns ERROR_MORE_DATA.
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
    // Key classes are not stored, so the class is reported as empty.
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
    // Name lengths are in UTF-16 units without the terminator, and data lengths are in bytes. A
    // longest value name of 3 therefore calls for a buffer of 4 in RegEnumValueW.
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
