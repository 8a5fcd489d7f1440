// ShellExecute, CommandLineToArgvW, the special folders and the path helpers.
#include "core/rootfs.h"

#include <win/kernel/core.h>
#include <win/kernel/memory.h>
#include <win/kernel/process.h>
#include <win/shell.h>
#include <winp/base.h>
#include <winp/text.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/cmdline.h"
#include "process/spawn.h"
#include "shell/record.h"

namespace winp {
namespace {

// `rel`: a mapped path's root-relative form.
bool is_dir(const std::string& rel) { return static_cast<bool>(Fd(root_open(rel, O_PATH | O_DIRECTORY))); }

// The length test comes first, so a string shorter than the prefix is refused rather than compared
// in part.
bool starts_with_ci(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && iequal16(s.substr(0, prefix.size()), prefix);
}

// Looks at the scheme only: "HTTPS:x" and "mailto:someone" pass with nothing after the colon
// checked. A drive path such as "C:\x" matches none of the three.
bool is_url(std::u16string_view s) {
  return starts_with_ci(s, u"http:") || starts_with_ci(s, u"https:") || starts_with_ci(s, u"mailto:");
}

// Accepts "C:\x", "C:/x" and "\\server\share". "C:x" depends on the drive's current folder and
// "\x" on the current drive, so neither counts as absolute.
bool is_absolute(std::u16string_view p) {
  return (p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/')) ||
         (p.size() >= 2 && (p[0] == u'\\' || p[0] == u'/') && (p[1] == u'\\' || p[1] == u'/'));
}

// Swaps characters one for one, so the length stays the same. Without it a tab or line end inside
// a field would break the four-column layout of the log.
std::u16string one_line(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (c == u'\t' || c == u'\n' || c == u'\r') c = u' ';
  return r;
}

}  // namespace

// Appends one request to shell/opened.log with a single write, so lines from
// several processes never interleave.
DWORD record_open(std::u16string_view verb, std::u16string_view target, std::u16string_view params, int show) {
  std::string root = root_dir();
  if (root.empty()) return ERROR_BAD_ENVIRONMENT;
  std::string line = u16_to_utf8(one_line(verb)) + "\t" + u16_to_utf8(one_line(target)) + "\t" +
                     u16_to_utf8(one_line(params)) + "\t" + std::to_string(show) + "\n";
  // O_APPEND puts the write at the current end of the log even when another process has added
  // lines since the open.
  int fd = root_create("shell/opened.log", O_WRONLY | O_APPEND, 0644);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  // A short write counts as a failure too, since it leaves a cut line in the log.
  return n == static_cast<ssize_t>(line.size()) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

namespace {

// The ShellExecute result (32 or less) standing for a Windows error.
int se_code(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND: return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED: return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY: return SE_ERR_OOM;
    case ERROR_BAD_EXE_FORMAT: return ERROR_BAD_FORMAT;
    case ERROR_NO_ASSOCIATION: return SE_ERR_NOASSOC;
    // Small codes pass through unchanged; a large one with no case above becomes SE_ERR_NOASSOC
    // (31).
    default: return err <= 32 ? static_cast<int>(err) : SE_ERR_NOASSOC;
  }
}

// Runs or records one request. Returns 0 or a Windows error.
DWORD shell_execute(SHELLEXECUTEINFOW& info) {
  std::u16string verb = (info.lpVerb && *info.lpVerb) ? u16(info.lpVerb) : u"open";
  std::u16string file = u16(info.lpFile);
  std::u16string params = u16(info.lpParameters);
  std::u16string dir = u16(info.lpDirectory);
  // Only the file and the directory are expanded; the parameters go on as given.
  if (info.fMask & SEE_MASK_DOENVSUBST) {
    auto subst = [](std::u16string& s) {
      if (s.empty()) return;
      DWORD n = ExpandEnvironmentStringsW(s.c_str(), nullptr, 0);
      std::u16string out(n, u'\0');
      ExpandEnvironmentStringsW(s.c_str(), out.data(), n);
      // The returned count includes the terminating null, which must not stay inside the string:
      // "C:\x" gives n = 5 and is cut back to 4. A count of 0 leaves an empty string.
      out.resize(n ? n - 1 : 0);
      s = out;
    };
    subst(file);
    subst(dir);
  }
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  // Must come before the path work below, where the colon of a URL would be taken for part of a
  // file path.
  if (is_url(file)) return record_open(verb, file, params, info.nShow);

  std::u16string base = dir.empty() ? current_dir() : dir;
  if (!base.empty() && base.back() != u'\\') base += u"\\";
  // A name holding a separator or a colon says where the file is, so it gets no program search
  // when the mapping does not find it.
  bool has_dir = file.find_first_of(u"\\/:") != std::u16string::npos;
  MappedPath m;
  // Anything with a drive letter or a leading backslash is mapped as it stands; other names are
  // taken relative to the base folder. file[0] is readable because an empty name has returned
  // already.
  DWORD rc = map_path(is_absolute(file) || (file.size() >= 2 && file[1] == u':') || file[0] == u'\\'
                          ? file
                          : base + file,
                      m);
  // Only a bad environment ends the call here. Other mapping errors fall through, so a bare name
  // still gets its program search.
  if (rc == ERROR_BAD_ENVIRONMENT) return rc;
  std::u16string target;
  if (rc == 0 && m.exists) {
    target = m.win;
  } else if (!has_dir) {
    std::string host;
    DWORD prc = resolve_program(file, true, target, host);
    // ERROR_BAD_EXE_FORMAT is let through: the name was resolved, and what becomes of the target
    // is decided by its extension below.
    if (prc != 0 && prc != ERROR_BAD_EXE_FORMAT) return ERROR_FILE_NOT_FOUND;
    // Maps again because m still describes the base folder's candidate, and is_dir() below needs
    // the root-relative form of the target that was found.
    map_path(target, m);
  } else {
    // With "C:\no\a.txt" the missing folder gives ERROR_PATH_NOT_FOUND; if only a.txt is missing
    // the answer is ERROR_FILE_NOT_FOUND.
    return (rc == 0 && !m.parent_exists) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
  }

  // Finds the last dot or backslash, whichever comes later. In "C:\a.exe\notes" that is the
  // backslash, so a dot in a folder name is not read as the extension. A folder that itself ends
  // in ".exe" is recorded, not run.
  size_t dot = target.find_last_of(u".\\");
  bool exe = dot != std::u16string::npos && target[dot] == u'.' && iequal16(target.substr(dot), u".exe") &&
             !is_dir(m.rel);
  if (!exe) return record_open(verb, target, params, info.nShow);

  // A program can be opened or run as administrator, both started the same way here. Another verb,
  // such as "print", has no handler.
  if (!iequal16(verb, u"open") && !iequal16(verb, u"runas")) return ERROR_NO_ASSOCIATION;
  // The quotes keep a path with blanks as one argument: "C:\Program Files\a.exe" would otherwise
  // split after "Program".
  std::u16string cmd = u"\"" + target + u"\"";
  if (!params.empty()) cmd += u" " + params;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the new process ignores wShowWindow.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = static_cast<WORD>(info.nShow);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, hence the modifiable cmd.data(). With no
  // directory given, the child inherits the caller's current one.
  if (!CreateProcessW(target.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return GetLastError();
  }
  CloseHandle(pi.hThread);
  // With this flag the process handle passes to the caller, who must close it. Otherwise it is
  // closed here and info.hProcess stays null.
  if (info.fMask & SEE_MASK_NOCLOSEPROCESS) {
    info.hProcess = pi.hProcess;
  } else {
    CloseHandle(pi.hProcess);
  }
  return ERROR_SUCCESS;
}

// Null and "" both give an empty string, so a caller that must tell them apart has to test the
// pointer itself, as ShellExecuteA does.
std::u16string ansi(const char* s) { return s ? mb_to_u16(0, s) : std::u16string(); }

// ---- special folders ----
bool folder_of(int id, std::u16string& out) {
  std::u16string profile = user_profile_dir();
  std::u16string roaming = profile + u"\\AppData\\Roaming";
  std::u16string menu = u"\\Microsoft\\Windows\\Start Menu";
  switch (id) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: out = profile + u"\\Desktop"; return true;
    case CSIDL_PERSONAL: out = profile + u"\\Documents"; return true;
    case CSIDL_PROFILE: out = profile; return true;
    case CSIDL_APPDATA: out = roaming; return true;
    case CSIDL_LOCAL_APPDATA: out = profile + u"\\AppData\\Local"; return true;
    case CSIDL_STARTMENU: out = roaming + menu; return true;
    case CSIDL_PROGRAMS: out = roaming + menu + u"\\Programs"; return true;
    case CSIDL_COMMON_STARTMENU: out = u"C:\\ProgramData" + menu; return true;
    case CSIDL_COMMON_PROGRAMS: out = u"C:\\ProgramData" + menu + u"\\Programs"; return true;
    case CSIDL_COMMON_DESKTOPDIRECTORY: out = u"C:\\Users\\Public\\Desktop"; return true;
    case CSIDL_COMMON_DOCUMENTS: out = u"C:\\Users\\Public\\Documents"; return true;
    case CSIDL_COMMON_APPDATA: out = u"C:\\ProgramData"; return true;
    case CSIDL_WINDOWS: out = u"C:\\Windows"; return true;
    case CSIDL_SYSTEM: out = u"C:\\Windows\\System32"; return true;
    case CSIDL_PROGRAM_FILES: out = u"C:\\Program Files"; return true;
    case CSIDL_PROGRAM_FILESX86: out = u"C:\\Program Files (x86)"; return true;
    default: return false;
  }
}

// Creates every missing level of a mapped path. Returns 0 or a Windows error.
DWORD make_dirs(const std::string& rel) {
  int e = root_mkdirs(rel);
  if (e == 0) return ERROR_SUCCESS;
  return e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
}

// Shared by the W and A forms; `missing` is what a valid but absent folder gives.
HRESULT folder_path(int csidl, std::u16string& out, HRESULT missing) {
  if (!folder_of(csidl & ~CSIDL_FLAG_MASK, out)) return E_INVALIDARG;
  MappedPath m;
  DWORD rc = map_path(out, m);
  if (rc != 0) return E_FAIL;
  // Hands back the mapped spelling rather than the text built by folder_of().
  out = m.win;
  // CSIDL_FLAG_DONT_VERIFY is tested before CSIDL_FLAG_CREATE, so when both are set nothing is
  // created.
  if (m.exists || (csidl & CSIDL_FLAG_DONT_VERIFY)) return S_OK;
  if (csidl & CSIDL_FLAG_CREATE) return make_dirs(m.rel) == 0 ? S_OK : E_FAIL;
  return missing;
}

// ---- path strings ----
bool sep(char16_t c) { return c == u'\\' || c == u'/'; }

// Length of the root part of a path: "C:\" 3, "C:" 2, "\\server\share" up to
// the share, "\" 1, none 0.
size_t root_len(std::u16string_view p) {
  if (p.size() >= 2 && p[1] == u':') return (p.size() >= 3 && sep(p[2])) ? 3 : 2;
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    size_t a = p.find_first_of(u"\\/", 2);
    if (a == std::u16string_view::npos) return p.size();
    size_t b = p.find_first_of(u"\\/", a + 1);
    return b == std::u16string_view::npos ? p.size() : b;
  }
  if (!p.empty() && sep(p[0])) return 1;
  return 0;
}

// Drops "." and resolves ".." the way PathCanonicalize does.
std::u16string canonicalize(std::u16string_view p) {
  size_t rl = root_len(p);
  std::u16string root(p.substr(0, rl));
  std::vector<std::u16string> parts;
  std::u16string cur;
  // The separator that belongs to the root does not count: "C:\" has nothing after its root, so it
  // is not trailing.
  bool trailing = !p.empty() && p.size() > rl && sep(p.back());
  // Ends one component. A run of separators yields empty components, which are dropped, and ".."
  // with nothing left to remove is dropped too, so the path cannot climb above its root.
  auto flush = [&]() {
    if (cur == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!cur.empty() && cur != u".") {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (size_t i = rl; i < p.size(); ++i) {
    if (sep(p[i])) {
      flush();
    } else {
      cur.push_back(p[i]);
    }
  }
  // The last component has no separator after it, so it is still waiting in cur.
  flush();
  std::u16string r = root;
  if (rl > 0 && !sep(root.back()) && !parts.empty() && root.size() > 2) r += u"\\";  // after a UNC share
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += u"\\";
    r += parts[i];
  }
  if (trailing && !parts.empty()) r += u"\\";
  // A relative path that cancels itself out, such as "a\..", becomes "\" rather than an empty
  // string.
  if (r.empty()) r = u"\\";
  return r;
}

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared first, so that a caller never finds a stale handle when nothing was started or the
  // call failed.
  info->hProcess = nullptr;
  DWORD rc = shell_execute(*info);
  if (rc != 0) {
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(se_code(rc)));
    SetLastError(rc);
    return FALSE;
  }
  // Any value above 32 means success to callers of ShellExecute; 42 is not a real module handle.
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));
  return TRUE;
}

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT show) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.hwnd = hwnd;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = show;
  // The return value can be ignored: cbSize is right, so the call goes on to fill hInstApp on
  // success and on failure.
  ShellExecuteExW(&info);
  return info.hInstApp;
}

HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show) {
  std::u16string v = ansi(verb), f = ansi(file), p = ansi(parameters), d = ansi(directory);
  // A null argument stays null instead of becoming "". The four strings live until the call
  // returns, so the pointers stay good throughout.
  return ShellExecuteW(hwnd, verb ? v.c_str() : nullptr, file ? f.c_str() : nullptr,
                       parameters ? p.c_str() : nullptr, directory ? d.c_str() : nullptr, show);
}

LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* argc) {
  if (argc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string line = u16(command_line);
  // An empty command line gives one argument, the path of the running program.
  std::vector<std::u16string> args = line.empty() ? std::vector<std::u16string>{own_program_path()}
                                                  : split_command_line(line);
  // Pointers and text share one block, so the caller frees the whole result with a single
  // LocalFree. Arguments "a" and "bc" need three 8-byte pointers (one is the closing null) and 2 +
  // 3 characters: 24 + 10 = 34 bytes.
  size_t ptrs = (args.size() + 1) * sizeof(LPWSTR);
  size_t chars = 0;
  for (auto& a : args) chars += a.size() + 1;
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, ptrs + chars * sizeof(WCHAR)));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* argv = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + ptrs);
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
    text += args[i].size() + 1;
  }
  argv[args.size()] = nullptr;
  *argc = static_cast<int>(args.size());
  return argv;
}

// `path` must have room for MAX_PATH characters. It is emptied first, so a failed call leaves an
// empty string. An absent folder gives E_FAIL here but S_FALSE in the A form.
HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = u'\0';
  std::u16string out;
  HRESULT hr = folder_path(csidl, out, E_FAIL);
  if (hr == S_OK) {
    if (out.size() >= MAX_PATH) return E_FAIL;
    std::memcpy(path, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  }
  return hr;
}

HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = '\0';
  std::u16string out;
  HRESULT hr = folder_path(csidl, out, S_FALSE);
  if (hr == S_OK) {
    std::string a = u16_to_mb(0, out);
    // The limit applies to the converted bytes, which can outnumber the UTF-16 characters.
    if (a.size() >= MAX_PATH) return E_FAIL;
    std::memcpy(path, a.c_str(), a.size() + 1);
  }
  return hr;
}

BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR path, int csidl, BOOL create) {
  // Only S_OK counts as success. Without `create`, a folder that does not exist makes this FALSE.
  return SHGetFolderPathW(hwnd, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path) == S_OK;
}

// Returns the error code itself, 0 for success, and also stores it as the last error. Missing
// parent folders are created too. A relative path is refused before it is mapped.
int SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
  std::u16string p = u16(path);
  DWORD rc;
  MappedPath m;
  if (!is_absolute(p)) {
    rc = ERROR_BAD_PATHNAME;
  } else if ((rc = map_path(p, m)) == 0) {
    if (m.exists) {
      // Lets the caller tell a folder that is already there from a file that occupies its name.
      rc = is_dir(m.rel) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    } else {
      rc = make_dirs(m.rel);
    }
  }
  SetLastError(rc);
  return static_cast<int>(rc);
}

// True for folders as well as files. A path that cannot be mapped is reported as
// ERROR_FILE_NOT_FOUND like one that is absent.
BOOL PathFileExistsW(LPCWSTR path) {
  MappedPath m;
  if (path == nullptr || *path == 0 || map_path(u16(path), m) != 0 || !m.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL PathFileExistsA(LPCSTR path) {
  if (path == nullptr) return PathFileExistsW(nullptr);
  std::u16string w = ansi(path);
  return PathFileExistsW(w.c_str());
}

BOOL PathIsDirectoryW(LPCWSTR path) {
  MappedPath m;
  if (path == nullptr || map_path(u16(path), m) != 0 || !m.exists || !is_dir(m.rel)) return FALSE;
  // The true value is the attribute bit (16), so callers should test for non-zero, not compare
  // with TRUE.
  return FILE_ATTRIBUTE_DIRECTORY;
}

LPWSTR PathFindFileNameW(LPCWSTR path) {
  if (path == nullptr) return nullptr;
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p; ++p) {
    // A separator starts a new name only if a character other than a separator follows, so "C:\a\"
    // yields "a\" and not an empty name.
    if ((sep(*p) || *p == u':') && p[1] && !sep(p[1])) name = p + 1;
  }
  return const_cast<LPWSTR>(name);
}

LPWSTR PathFindExtensionW(LPCWSTR path) {
  if (path == nullptr) return nullptr;
  const WCHAR* dot = nullptr;
  const WCHAR* p = path;
  for (; *p; ++p) {
    if (sep(*p)) {
      // A dot in a folder name does not count: "C:\a.b\c" has no extension.
      dot = nullptr;
    } else if (*p == u'.') {
      dot = p;
    }
  }
  // With no extension the result points at the terminating null, not at nothing.
  // PathRenameExtensionW relies on this to append.
  return const_cast<LPWSTR>(dot ? dot : p);
}

// "C:\a\b.txt" is cut at index 4 to "C:\a"; "C:\a" is cut at 3 to "C:\", which keeps its root. A
// second call on "C:\" has nothing left to cut and returns FALSE.
BOOL PathRemoveFileSpecW(LPWSTR path) {
  if (path == nullptr || *path == 0) return FALSE;
  std::u16string s = u16(path);
  size_t rl = root_len(s);
  size_t last = s.find_last_of(u"\\/");
  size_t cut;
  if (last == std::u16string::npos || last < rl) {
    cut = rl;  // only a name after the root: keep the root ("C:\", "C:", "\" or nothing)
  } else if (last + 1 == rl) {
    cut = rl;
  } else {
    cut = last;
  }
  if (cut >= s.size()) return FALSE;
  path[cut] = u'\0';
  return TRUE;
}

LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
  if (dest == nullptr || (dir == nullptr && file == nullptr)) {
    if (dest) dest[0] = u'\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Both inputs are copied before dest is written, so dest may be the same buffer as dir or file.
  std::u16string d = u16(dir), f = u16(file);
  std::u16string joined;
  if (f.empty()) {
    joined = d;
  } else if (d.empty() || is_absolute(f) || (f.size() >= 2 && f[1] == u':')) {
    joined = f;
  } else if (sep(f[0])) {
    // A file that starts with one separator replaces all but the root of dir: "C:\a" with "\x"
    // gives "C:\x". The root's own separator is dropped first so that it is not doubled.
    size_t rl = root_len(d);
    std::u16string root = d.substr(0, rl);
    while (!root.empty() && sep(root.back())) root.pop_back();
    joined = root + f;
  } else {
    joined = d;
    if (!sep(joined.back())) joined += u"\\";
    joined += f;
  }
  std::u16string r = canonicalize(joined);
  // Leaves room for the terminating null. On failure dest is emptied, so after a PathAppendW that
  // grows too long the original path is gone.
  if (r.size() >= MAX_PATH) {
    dest[0] = u'\0';
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::memcpy(dest, r.c_str(), (r.size() + 1) * sizeof(WCHAR));
  return dest;
}

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  if (path == nullptr || more == nullptr) return FALSE;
  const WCHAR* m = more;
  // A UNC path keeps its two leading separators, so PathCombineW sees it as absolute and it
  // replaces the path.
  if (!(sep(m[0]) && sep(m[1]))) {
    while (sep(*m)) ++m;  // "\sub" is appended, not taken from the root
  }
  std::u16string base = u16(path);
  return PathCombineW(path, base.c_str(), m) != nullptr;
}

LPWSTR PathAddBackslashW(LPWSTR path) {
  if (path == nullptr) return nullptr;
  size_t n = u16len(path);
  if (n > 0 && !sep(path[n - 1])) {
    // The buffer is taken to hold MAX_PATH (260) characters: a path of 258 can still take the
    // backslash and its null, one of 259 cannot.
    if (n + 1 >= MAX_PATH) return nullptr;
    path[n++] = u'\\';
    path[n] = u'\0';
  }
  return path + n;
}

LPWSTR PathRemoveBackslashW(LPWSTR path) {
  if (path == nullptr) return nullptr;
  size_t n = u16len(path);
  if (n == 0) return path;
  std::u16string_view s(path, n);
  // The backslash of a root stays, since "C:" means something else than "C:\". "C:\a\" loses its
  // last character because its root length 3 is less than 5.
  if (path[n - 1] == u'\\' && root_len(s) < n) {
    path[n - 1] = u'\0';
    return path + n - 1;
  }
  return path + n - 1;
}

BOOL PathRenameExtensionW(LPWSTR path, LPCWSTR ext) {
  if (path == nullptr || ext == nullptr) return FALSE;
  LPWSTR dot = PathFindExtensionW(path);
  // Length of the part that is kept, up to the dot or to the end of the path. `ext` brings its own
  // dot, and an empty one removes the extension.
  size_t keep = static_cast<size_t>(dot - path);
  size_t n = u16len(ext);
  if (keep + n >= MAX_PATH) return FALSE;
  std::memcpy(dot, ext, (n + 1) * sizeof(WCHAR));
  return TRUE;
}

}  // extern "C"
