// The Windows environment of the process, and who and what the machine is.
#include <win/kernel/core.h>
#include <win/kernel/process.h>
#include <winp/base.h>
#include <winp/text.h>

#include <cstring>
#include <mutex>

#include "process/env.h"
#include "process/identity.h"

// Keeps a Windows-style environment apart from the host's environ and answers the Win32 calls for
// variables, user name, computer name and version. The variable list is built on first use by
// seed_locked, from environ and machine_vars, and sits behind one mutex; later changes touch only
// that list, not environ. A root reset or env_mark_inherited clears the seeded flag, so the next
// access builds it again and changes made through SetEnvironmentVariable are lost. The user name
// can be overridden per thread, which ScopedIdentity does for the length of a scope.
extern char** environ;

namespace winp {
namespace {

using Vars = std::vector<std::pair<std::u16string, std::u16string>>;

// mu guards the other fields. inherited chooses which source wins when seed_locked builds vars,
// and it survives a root reset.
struct EnvState {
  std::mutex mu;
  bool seeded = false;
  bool inherited = false;
  Vars vars;
};

// Made on first use and never deleted, so it can be used from static constructors and while the
// process exits.
EnvState& es() {
  static auto* s = new EnvState;
  return *s;
}

// A linear scan keeps vars in definition order, which env_snapshot promises. The iterator is good
// only while the lock is held and vars is unchanged.
Vars::iterator find_var(Vars& v, std::u16string_view name) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (iequal16(it->first, name)) return it;
  return v.end();
}

// With replace false the first definition of a name wins, which is how seed_locked ranks its two
// sources.
void put(Vars& v, std::u16string_view name, std::u16string_view value, bool replace) {
  auto it = find_var(v, name);
  if (it == v.end()) {
    v.emplace_back(std::u16string(name), std::u16string(value));
  } else if (replace) {
    it->second = std::u16string(value);
  }
}

// The variables every Windows machine defines, answered from the root.
Vars machine_vars() {
  std::u16string user = user_name();
  std::u16string profile = user_profile_dir();
  std::u16string temp = user_temp_dir();
  return {
      {u"SystemRoot", u"C:\\Windows"},
      {u"windir", u"C:\\Windows"},
      {u"SystemDrive", u"C:"},
      {u"TEMP", temp},
      {u"TMP", temp},
      {u"USERPROFILE", profile},
      {u"APPDATA", profile + u"\\AppData\\Roaming"},
      {u"LOCALAPPDATA", profile + u"\\AppData\\Local"},
      {u"PUBLIC", u"C:\\Users\\Public"},
      {u"ProgramFiles", u"C:\\Program Files"},
      {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
      {u"ProgramData", u"C:\\ProgramData"},
      {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
      {u"COMPUTERNAME", utf8_to_u16(machine_setting("computer", "WINHOST"))},
      {u"USERNAME", user},
  };
}

// The caller holds s.mu. machine_vars runs under that lock, so nothing it calls may come back
// through lookup or env_snapshot: the mutex is not recursive.
void seed_locked(EnvState& s) {
  if (s.seeded) return;
  s.seeded = true;
  s.vars.clear();
  Vars host;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Entries without '=' or with an empty name are skipped. Only the first '=' splits, so "A=b=c"
    // gives the name A and the value b=c.
    if (eq == nullptr || eq == *e) continue;
    std::string name(*e, static_cast<size_t>(eq - *e));
    if (layer_variable(name)) continue;
    host.emplace_back(utf8_to_u16(name), utf8_to_u16(eq + 1));
  }
  if (s.inherited) {
    // The parent's Windows environment as it handed it over; the root only fills gaps.
    s.vars = host;
    for (auto& [k, v] : machine_vars()) put(s.vars, k, v, false);
  } else {
    // Here the root's values win and the host can only add names: a host TEMP is dropped in favour
    // of the root's.
    s.vars = machine_vars();
    for (auto& [k, v] : host) put(s.vars, k, v, false);
  }
}

// Runs on a root reset, because the user, profile and computer values were taken from the old
// root.
void drop_env() {
  EnvState& s = es();
  std::lock_guard<std::mutex> lk(s.mu);
  s.seeded = false;
  s.vars.clear();
}

// The bool exists so that its initializer registers drop_env before main; the comma expression
// supplies its value.
const bool g_hooked = (on_root_reset(&drop_env), true);

// Thread-local, so an identity taken on by one thread does not show in others.
thread_local bool t_has_identity = false;
thread_local std::u16string t_identity;

std::u16string ansi_to_u16(const char* s) { return s ? mb_to_u16(0, s) : std::u16string(); }

// Copies `value` plus NUL into an ANSI buffer with the Windows count rules:
// the length without NUL on success, the size needed with NUL when too small.
DWORD copy_out_a(const std::string& value, LPSTR buf, DWORD size) {
  // A size equal to the length is still too small, as the NUL needs room. For "abc", size 3
  // returns 4 and copies nothing; size 4 copies and returns 3.
  if (buf == nullptr || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buf, value.data(), value.size());
  buf[value.size()] = '\0';
  return static_cast<DWORD>(value.size());
}

DWORD copy_out_w(const std::u16string& value, LPWSTR buf, DWORD size) {
  // Same rules as copy_out_a, with sizes counted in char16_t units; only memcpy needs bytes.
  if (buf == nullptr || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buf, value.data(), value.size() * sizeof(char16_t));
  buf[value.size()] = u'\0';
  return static_cast<DWORD>(value.size());
}

// Copies the value out under the lock, since another thread may change or erase the entry right
// after.
bool lookup(std::u16string_view name, std::u16string& value) {
  EnvState& s = es();
  std::lock_guard<std::mutex> lk(s.mu);
  seed_locked(s);
  auto it = find_var(s.vars, name);
  if (it == s.vars.end()) return false;
  value = it->second;
  return true;
}

// Replacement values are appended without being scanned again, so a '%' inside a value is never
// expanded. The lock is taken per name, not for the whole string.
std::u16string expand(std::u16string_view src) {
  std::u16string out;
  size_t i = 0;
  while (i < src.size()) {
    char16_t c = src[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t close = src.find(u'%', i + 1);
    // A '%' with no partner is ordinary text, and so is all that follows it.
    if (close == std::u16string_view::npos) {
      out.append(src.substr(i));
      break;
    }
    std::u16string value;
    std::u16string_view name = src.substr(i + 1, close - i - 1);
    if (!name.empty() && lookup(name, value)) {
      out += value;
      i = close + 1;
    } else {
      // Unknown: keep "%NAME" and let the closing '%' open the next name.
      out.push_back(u'%');
      out.append(name);
      // With FOO undefined, "%FOO%TEMP%" keeps "%FOO" and then expands "%TEMP%". An empty name
      // takes this path too, so "%%" stays as it is.
      i = close;
    }
  }
  return out;
}

}  // namespace

bool layer_variable(std::string_view name) {
  static const char* const kOwn[] = {"WINROOT", "WINCWD", "WINCLOCK_SCALE", "WINDEBUG", "WINDEBUG_FILE",
                                     "WINCMDLINE", "WINSTARTUP", "WINSTATUSFD"};
  for (const char* k : kOwn)
    if (name == k) return true;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. Names are compared with case.
  return name.rfind("WINP_", 0) == 0;
}

void env_mark_inherited() {
  EnvState& s = es();
  std::lock_guard<std::mutex> lk(s.mu);
  s.inherited = true;
  // Forces a rebuild even if the variables were read earlier, as the sources now rank the other
  // way round.
  s.seeded = false;
}

std::vector<std::pair<std::u16string, std::u16string>> env_snapshot() {
  EnvState& s = es();
  std::lock_guard<std::mutex> lk(s.mu);
  seed_locked(s);
  // Returns a copy, so callers can walk it without the lock.
  return s.vars;
}

std::u16string effective_user() { return t_has_identity ? t_identity : user_name(); }

// An empty name drops the override, and effective_user falls back to user_name().
void set_thread_identity(std::u16string_view user) {
  t_has_identity = !user.empty();
  t_identity = std::u16string(user);
}

// The old identity is saved before the body replaces it, so scopes nest. The object must be
// destroyed on the thread that made it, because the state it restores is thread-local.
ScopedIdentity::ScopedIdentity(std::u16string_view user) : saved_(t_identity), had_(t_has_identity) {
  set_thread_identity(user);
}

ScopedIdentity::~ScopedIdentity() {
  t_has_identity = had_;
  t_identity = saved_;
}

}  // namespace winp

using namespace winp;

extern "C" {

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::u16string value;
  if (name == nullptr || !lookup(u16(name), value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (value.empty()) SetLastError(ERROR_SUCCESS);  // tells an empty value from a missing one
  return copy_out_w(value, buffer, size);
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  std::u16string value;
  if (name == nullptr || !lookup(ansi_to_u16(name), value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (value.empty()) SetLastError(ERROR_SUCCESS);
  // Converted before measuring, so the count is in ANSI bytes, which can differ from the UTF-16
  // length.
  return copy_out_a(u16_to_mb(0, value), buffer, size);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  std::u16string n = u16(name);
  // The search starts at index 1, so a leading '=' is allowed: "=C:" passes and "A=B" is refused.
  if (n.empty() || n.find(u'=', 1) != std::u16string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnvState& s = es();
  std::lock_guard<std::mutex> lk(s.mu);
  seed_locked(s);
  auto it = find_var(s.vars, n);
  // A null value deletes the variable; an empty string keeps it with an empty value.
  if (value == nullptr) {
    if (it == s.vars.end()) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return FALSE;
    }
    s.vars.erase(it);
    return TRUE;
  }
  if (it == s.vars.end()) {
    s.vars.emplace_back(n, u16(value));
  } else {
    // An update keeps the entry's place in the order and the spelling of its name.
    it->second = u16(value);
  }
  return TRUE;
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  std::u16string n = ansi_to_u16(name);
  std::u16string v = ansi_to_u16(value);
  // Nulls are passed on as nulls. ansi_to_u16 makes them empty strings, which would turn a delete
  // into setting an empty value.
  return SetEnvironmentVariableW(name ? n.c_str() : nullptr, value ? v.c_str() : nullptr);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size) {
  if (src == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string out = expand(u16(src));
  DWORD need = static_cast<DWORD>(out.size() + 1);
  // A buffer that is too small is left untouched. The returned count includes the NUL either way,
  // so callers compare it with size to see whether the text was copied.
  if (dst != nullptr && size >= need) {
    std::memcpy(dst, out.c_str(), need * sizeof(char16_t));
  }
  return need;
}

DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR dst, DWORD size) {
  if (src == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string out = u16_to_mb(0, expand(ansi_to_u16(src)));
  DWORD need = static_cast<DWORD>(out.size() + 1);
  if (dst != nullptr && size >= need) std::memcpy(dst, out.c_str(), need);
  return need;
}

// On success the count includes the NUL, unlike most calls.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Follows the thread's identity, whereas the seeded USERNAME variable comes from user_name() and
  // does not change with it.
  std::u16string user = effective_user();
  DWORD need = static_cast<DWORD>(user.size() + 1);
  // A null buffer works as a size query: it fails, but *size then tells how much to allocate.
  if (buffer == nullptr || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, user.c_str(), need * sizeof(char16_t));
  *size = need;
  return TRUE;
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Measured after conversion, so *size counts bytes here.
  std::string user = u16_to_mb(0, effective_user());
  DWORD need = static_cast<DWORD>(user.size() + 1);
  if (buffer == nullptr || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, user.c_str(), need);
  *size = need;
  return TRUE;
}

// On success the count excludes the NUL; too small is ERROR_BUFFER_OVERFLOW.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Reads the same setting that seeds COMPUTERNAME, but a later change to that variable does not
  // affect this call.
  std::u16string name = utf8_to_u16(machine_setting("computer", "WINHOST"));
  // For WINHOST need is 8: a smaller buffer gets 8 back in *size, while success stores 7.
  DWORD need = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < need) {
    *size = need;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), need * sizeof(char16_t));
  *size = need - 1;
  return TRUE;
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = u16_to_mb(0, utf8_to_u16(machine_setting("computer", "WINHOST")));
  DWORD need = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < need) {
    *size = need;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), need);
  *size = need - 1;
  return TRUE;
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  // The size field tells which of the two structures the caller passed, so it must match one
  // exactly before anything is written.
  if (info == nullptr ||
      (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD cb = info->dwOSVersionInfoSize;
  // Clears all but the leading size field, which stays as the caller set it.
  std::memset(reinterpret_cast<BYTE*>(info) + sizeof(DWORD), 0, cb - sizeof(DWORD));
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 19045;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // wProductType exists only in the larger structure; writing it to the smaller one would run past
  // its end.
  if (cb == sizeof(OSVERSIONINFOEXW)) reinterpret_cast<LPOSVERSIONINFOEXW>(info)->wProductType = VER_NT_WORKSTATION;
  return TRUE;
}

}  // extern "C"
