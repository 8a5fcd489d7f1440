// Calls on files and folders by name, the standard folders, temporary names,
// the current directory and full path names.
#include "file/filestream.h"

#include <win/kernel/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace winp {
namespace {

// Windows accepts both slashes in a path, so the path code here tests through this instead of
// comparing with a backslash alone.
bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// Sets the last error and gives back FALSE, so a BOOL call can report a failure in one return
// statement. Calls that return a length or a number set the error themselves and return 0.
BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

std::u16string windows_dir() { return u"C:\\Windows"; }

// The last component of a Windows path as the caller wrote it.
std::u16string last_component(std::u16string_view win) {
  while (!win.empty() && is_sep(win.back())) win.remove_suffix(1);
  // Trailing separators are already gone, so "C:\a\b\" yields "b" and not an empty name. A path of
  // separators alone yields an empty string.
  size_t i = win.size();
  while (i > 0 && !is_sep(win[i - 1])) --i;
  return std::u16string(win.substr(i));
}

// Copies from the current offset of both descriptors until end of file. A read or write broken off
// by a signal is repeated, and a short write goes on from off, so no bytes are skipped or doubled.
DWORD copy_contents(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_to_win(errno);
    if (r == 0) return ERROR_SUCCESS;
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno_to_win(errno);
      off += w;
    }
  }
}

// Copies data, access and write times, and attributes. The source is opened and examined before
// the target is touched, so a missing or locked source never truncates an existing target.
DWORD copy_file(const WCHAR* existing, const WCHAR* target, bool fail_if_exists) {
  if (existing == nullptr || target == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KStream> in_s, out_s;
  DWORD rc = open_file(u16(existing), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0, in_s);
  if (rc != ERROR_SUCCESS) return rc;
  auto in = std::static_pointer_cast<FileStream>(in_s);
  struct stat st;
  if (::fstat(in->fd, &st) != 0) return errno_to_win(errno);
  // Attributes are taken from the source before the copy and put on the target last, through the
  // descriptor that is already open, so a read-only source does not get in the way of writing the
  // data.
  DWORD attrs = host_attributes(in->fd, st);
  bool existed = false;
  rc = open_file(u16(target), GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                 out_s, &existed);
  if (rc != ERROR_SUCCESS) return rc;
  auto out = std::static_pointer_cast<FileStream>(out_s);
  rc = copy_contents(in->fd, out->fd);
  if (rc != ERROR_SUCCESS) {
    // Only a target that this call created is marked for removal after a failed copy. One that
    // existed before keeps its name, though its old contents are already gone.
    if (!existed) out->delete_on_close = true;
    return rc;
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out->fd, times);  // a copy keeps the original's write time
  return set_host_attributes(out->fd, attrs);
}

// Renames within a file system, or copies and deletes across two when the flags allow it. All
// checks on the target come first, then the rename runs under the share guard of the source and,
// when a file is replaced, under that of the target too.
DWORD move_file(const WCHAR* existing, const WCHAR* target, DWORD flags) {
  if (existing == nullptr || target == nullptr) return ERROR_INVALID_PARAMETER;
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return ERROR_INVALID_PARAMETER;
  MappedPath src, dst;
  DWORD rc = map_file_path(existing, src);
  if (rc != ERROR_SUCCESS) return rc;
  rc = map_file_path(target, dst);
  if (rc != ERROR_SUCCESS) return rc;
  struct stat sst, dstst;
  RootAt sat, dat;
  if (root_at(src.rel, sat) != 0 || ::fstatat(sat.dir.get(), sat.leaf.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0)
    return missing_error(src);
  if (root_at(dst.rel, dat) != 0) return ERROR_PATH_NOT_FOUND;
  std::string to = dat.leaf;
  bool replace = false;
  if (::fstatat(dat.dir.get(), dat.leaf.c_str(), &dstst, AT_SYMLINK_NOFOLLOW) == 0) {
    // Equal device and inode mean the target name leads to the source itself, as when Readme.txt
    // is renamed to README.TXT. The mapped leaf would then be the old spelling and the rename
    // would change nothing, so the new name comes from the path as the caller wrote it.
    if (dstst.st_dev == sst.st_dev && dstst.st_ino == sst.st_ino) {
      to = u16_to_utf8(last_component(dst.win));  // a change of case only
    } else {
      if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
      // Replacing works between files only: a folder on either side, or a read-only target, is
      // refused even with the replace flag.
      if (S_ISDIR(dstst.st_mode) || S_ISDIR(sst.st_mode) || read_only(dstst)) return ERROR_ACCESS_DENIED;
      replace = true;
    }
  } else {
    // A missing target is the normal case for a move. Only a missing folder above it stops the
    // call.
    DWORD missing = missing_error(dst);
    if (missing == ERROR_PATH_NOT_FOUND) return missing;
  }
  // Runs inside the guards below. EXDEV means source and target are on different file systems,
  // where a rename cannot work. A file is then copied and the source unlinked only after the copy
  // succeeded; a folder is refused.
  auto do_rename = [&]() -> DWORD {
    if (::renameat(sat.dir.get(), sat.leaf.c_str(), dat.dir.get(), to.c_str()) == 0) return ERROR_SUCCESS;
    if (errno != EXDEV) return errno_to_win(errno);
    if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(sst.st_mode)) return ERROR_NOT_SAME_DEVICE;
    DWORD c = copy_file(existing, target, false);
    if (c == ERROR_SUCCESS && ::unlinkat(sat.dir.get(), sat.leaf.c_str(), 0) != 0) return errno_to_win(errno);
    return c;
  };
  return share_guarded(sst.st_dev, sst.st_ino, kShareDelete, [&]() -> DWORD {
    if (!replace) return do_rename();
    // The second guard is needed only when another file is about to lose its name. dstst is filled
    // in whenever replace is set.
    DWORD r = share_guarded(dstst.st_dev, dstst.st_ino, kShareDelete, do_rename);
    return r == ERROR_SHARING_VIOLATION ? ERROR_ACCESS_DENIED : r;  // a target in use is refused like this
  });
}

// Lexical full path: relative names against the current directory, "." and
// ".." resolved, trailing dots and blanks of components dropped.
DWORD full_path(std::u16string_view in, std::u16string& out) {
  if (in.empty()) return ERROR_INVALID_NAME;
  if (in.size() >= 4 && is_sep(in[0]) && is_sep(in[1]) && (in[2] == u'.' || in[2] == u'?') && is_sep(in[3])) {
    out.assign(in);
    for (char16_t& c : out)
      if (c == u'/') c = u'\\';
    return ERROR_SUCCESS;
  }
  // The prefix is the part that ".." can never climb above: a drive or \\server\share. Only rest
  // is split into components.
  std::u16string prefix;
  std::u16string rest;
  std::u16string cwd = current_dir();
  auto drive_of = [](const std::u16string& p) { return p.size() >= 2 && p[1] == u':' ? p.substr(0, 2) : u"C:"; };
  // The loop stops at the separator after the share name. For \\srv\pub\x\y the prefix is
  // \\srv\pub and rest is \x\y. With no share or nothing after it, rest stays empty.
  if (in.size() >= 2 && is_sep(in[0]) && is_sep(in[1])) {  // \\server\share\...
    size_t i = 2;
    int seps = 0;
    while (i < in.size() && seps < 2) {
      if (is_sep(in[i])) ++seps;
      if (seps < 2) ++i;
    }
    prefix = u"\\\\" + std::u16string(in.substr(2, i - 2));
    for (char16_t& c : prefix)
      if (c == u'/') c = u'\\';
    if (i < in.size()) rest = std::u16string(in.substr(i));
  } else if (in.size() >= 2 && in[1] == u':') {
    prefix = std::u16string(in.substr(0, 2));
    if (in.size() >= 3 && is_sep(in[2])) {
      // The path is already absolute on its drive, so the current directory plays no part.
      rest = std::u16string(in.substr(2));
    } else if (fold16(cwd.empty() ? 0 : cwd[0]) == fold16(in[0])) {
      // A name such as c:a.txt is relative to the current directory of its drive. With C:\work
      // current it becomes c:\work\a.txt, keeping the drive letter as the caller typed it.
      rest = cwd.substr(2) + u"\\" + std::u16string(in.substr(2));
    } else {
      // There is one current directory, not one for each drive, so a relative name on another
      // drive starts at that drive's root.
      rest = u"\\" + std::u16string(in.substr(2));
    }
  } else if (is_sep(in[0])) {
    prefix = drive_of(cwd);
    rest = std::u16string(in);
  } else {
    prefix = drive_of(cwd);
    rest = cwd.substr(prefix.size()) + u"\\" + std::u16string(in);
  }
  std::vector<std::u16string> comps;
  std::u16string cur;
  // Closes one component. Empty ones come from doubled separators and are skipped, as is ".". A
  // ".." at the root has nothing to remove and is ignored. "a.txt. " is stored as "a.txt", and a
  // name of three dots is stripped to nothing and dropped.
  auto push = [&]() {
    if (cur.empty() || cur == u".") {
    } else if (cur == u"..") {
      if (!comps.empty()) comps.pop_back();
    } else {
      while (!cur.empty() && (cur.back() == u'.' || cur.back() == u' ')) cur.pop_back();
      if (!cur.empty()) comps.push_back(cur);
    }
    cur.clear();
  };
  for (char16_t c : rest) {
    if (is_sep(c))
      push();
    else
      cur.push_back(c);
  }
  // The last component has no separator after it, so it must be pushed here. With C:\work current,
  // "..\tmp\.\x.txt" gives rest \work\..\tmp\.\x.txt, leaves tmp and x.txt, and ends as
  // C:\tmp\x.txt.
  push();
  out = prefix;
  for (const std::u16string& c : comps) out += u"\\" + c;
  // A root needs its backslash, since "C:" alone would mean the current directory on that drive.
  // Elsewhere a trailing separator is kept only if the caller wrote one.
  if (comps.empty() || is_sep(in.back())) out += u"\\";
  return ERROR_SUCCESS;
}

// Accepts just "X:" or "X:\"; a longer path such as C:\dir is no root. A null root stands for the
// drive of the current directory.
DWORD drive_type(const WCHAR* root) {
  std::u16string r = root ? u16(root) : current_dir().substr(0, 3);
  if (r.size() < 2 || r[1] != u':' || r.size() > 3 || (r.size() == 3 && !is_sep(r[2]))) return DRIVE_NO_ROOT_DIR;
  char16_t d = fold16(r[0]);
  if (d < u'a' || d > u'z') return DRIVE_NO_ROOT_DIR;
  std::string dir = root_dir();
  if (dir.empty()) return DRIVE_UNKNOWN;
  // A drive exists when the root holds a folder named by its lower-case letter, which is why the
  // letter is folded and range-checked first. Each drive found is reported as fixed.
  Fd drive(root_open(std::string(1, static_cast<char>(d)), O_PATH | O_DIRECTORY));
  if (!drive) return DRIVE_NO_ROOT_DIR;
  return DRIVE_FIXED;
}

// Shared by all threads of the process. Zero means not yet seeded.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

BOOL DeleteFileW(LPCWSTR name) {
  // A symbolic link is deleted itself, as Windows does, never the file it names.
  MappedPath m;
  DWORD rc = map_file_path(name, m, true);
  if (rc != ERROR_SUCCESS) return fail(rc);
  struct stat st;
  RootAt at;
  if (root_at(m.rel, at) != 0 || ::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(missing_error(m));
  // Windows refuses both cases, whereas unlinkat looks at the permissions of the folder and would
  // remove a read-only file.
  if (S_ISDIR(st.st_mode) || read_only(st)) return fail(ERROR_ACCESS_DENIED);
  // The unlink runs under the guard so that an open handle which does not share delete access
  // blocks it, and no new handle can register in between while a lock file exists.
  rc = share_guarded(st.st_dev, st.st_ino, kShareDelete, [&]() -> DWORD {
    return ::unlinkat(at.dir.get(), at.leaf.c_str(), 0) == 0 ? 0 : errno_to_win(errno);
  });
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL DeleteFileA(LPCSTR name) {
  // from_acp turns null into an empty string, so null has to be caught here to be reported as a
  // bad parameter. The other narrow calls check for the same reason.
  if (!name) return fail(ERROR_INVALID_PARAMETER);
  return DeleteFileW(from_acp(name).c_str());
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL fail_if_exists) {
  DWORD rc = copy_file(existing, target, fail_if_exists != FALSE);
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists) {
  if (!existing || !target) return fail(ERROR_INVALID_PARAMETER);
  return CopyFileW(from_acp(existing).c_str(), from_acp(target).c_str(), fail_if_exists);
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  DWORD rc = move_file(existing, target, flags);
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

// Without the replace flag an existing target fails with ERROR_ALREADY_EXISTS. A file may still
// cross file systems by copy and delete.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR target) { return MoveFileExW(existing, target, MOVEFILE_COPY_ALLOWED); }

BOOL MoveFileA(LPCSTR existing, LPCSTR target) {
  if (!existing || !target) return fail(ERROR_INVALID_PARAMETER);
  return MoveFileW(from_acp(existing).c_str(), from_acp(target).c_str());
}

// Creates one level only; a missing parent is an error. The security attributes are ignored.
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  MappedPath m;
  DWORD rc = map_file_path(name, m);
  if (rc != ERROR_SUCCESS) return fail(rc);
  if (m.exists) return fail(ERROR_ALREADY_EXISTS);
  if (missing_error(m) == ERROR_PATH_NOT_FOUND) return fail(ERROR_PATH_NOT_FOUND);
  RootAt at;
  if (root_at(m.rel, at) != 0) return fail(ERROR_PATH_NOT_FOUND);
  // The parent can vanish after the checks above. ENOENT from mkdirat is about the parent, so it
  // is reported as a missing path instead of the missing file errno_to_win would give.
  if (::mkdirat(at.dir.get(), at.leaf.c_str(), 0755) != 0)
    return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errno_to_win(errno));
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa) {
  if (!name) return fail(ERROR_INVALID_PARAMETER);
  return CreateDirectoryW(from_acp(name).c_str(), sa);
}

BOOL RemoveDirectoryW(LPCWSTR name) {
  MappedPath m;
  DWORD rc = map_file_path(name, m);
  if (rc != ERROR_SUCCESS) return fail(rc);
  struct stat st;
  RootAt at;
  if (root_at(m.rel, at) != 0 || ::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(missing_error(m));
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  MappedPath cwd;
  // Windows keeps the current directory open, so removing it fails as a sharing violation.
  // Comparing mapped paths catches different spellings of the same folder.
  if (map_path(current_dir(), cwd) == ERROR_SUCCESS && cwd.rel == m.rel) return fail(ERROR_SHARING_VIOLATION);
  rc = share_guarded(st.st_dev, st.st_ino, kShareDelete, [&]() -> DWORD {
    if (::unlinkat(at.dir.get(), at.leaf.c_str(), AT_REMOVEDIR) == 0) return ERROR_SUCCESS;
    // POSIX lets a system report a folder with entries by either code, and errno_to_win would turn
    // EEXIST into "already exists".
    return errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : errno_to_win(errno);
  });
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL RemoveDirectoryA(LPCSTR name) {
  if (!name) return fail(ERROR_INVALID_PARAMETER);
  return RemoveDirectoryW(from_acp(name).c_str());
}

// Failure is INVALID_FILE_ATTRIBUTES, not 0. The file is opened with O_PATH, so its attributes can
// be asked for without permission to read its data.
DWORD GetFileAttributesW(LPCWSTR name) {
  MappedPath m;
  DWORD rc = map_file_path(name, m);
  struct stat st;
  Fd fd;
  if (rc == ERROR_SUCCESS) rc = open_mapped(m, fd, st);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return INVALID_FILE_ATTRIBUTES;
  }
  return host_attributes(fd.get(), st);
}

DWORD GetFileAttributesA(LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesW(from_acp(name).c_str());
}

BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard) return fail(ERROR_INVALID_LEVEL);
  if (info == nullptr) return fail(ERROR_INVALID_PARAMETER);
  MappedPath m;
  DWORD rc = map_file_path(name, m);
  if (rc != ERROR_SUCCESS) return fail(rc);
  struct stat st;
  Fd fd;
  if ((rc = open_mapped(m, fd, st)) != ERROR_SUCCESS) return fail(rc);
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = host_attributes(fd.get(), st);
  d->ftCreationTime = creation_time(fd.get(), st);
  d->ftLastAccessTime = to_filetime(st.st_atim);
  d->ftLastWriteTime = to_filetime(st.st_mtim);
  // Folders report size 0 whatever the host says. The size is split in two halves: 5 GiB, or
  // 0x140000000, gives high 1 and low 0x40000000.
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  MappedPath m;
  DWORD rc = map_file_path(name, m);
  if (rc != ERROR_SUCCESS) return fail(rc);
  struct stat st;
  Fd fd;
  if ((rc = open_mapped(m, fd, st)) != ERROR_SUCCESS) return fail(rc);
  rc = set_host_attributes(fd.get(), attributes);
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

// Returns the length without the terminator when the text fits, else the size needed with it. See
// copy_out.
DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  return copy_out(user_temp_dir() + u"\\", buffer, size);
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  return copy_out_a(user_temp_dir() + u"\\", buffer, size);
}

// With a nonzero unique it only builds the name and neither creates nor looks for the file. With
// zero it tries numbers until it has created a new empty file. Returns the number used, or 0 on
// failure.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (path == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MappedPath m;
  DWORD rc = map_file_path(path, m);
  // The path must be an existing folder. The descriptor serves only as a test and closes at the
  // end of the condition.
  if (rc == ERROR_SUCCESS && !Fd(root_open(m.rel, O_PATH | O_DIRECTORY))) rc = ERROR_DIRECTORY;
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  std::u16string base = u16(path);
  if (!base.empty() && !is_sep(base.back())) base += u"\\";
  base += u16(prefix).substr(0, 3);
  // Writes the number in upper-case hex without leading zeros. For C:\Temp, prefix "abcdef" and 47
  // the result is C:\Temp\abc2F.tmp, as only three characters of the prefix count.
  auto name_for = [&](UINT n) {
    static const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string digits;
    do {
      digits.insert(digits.begin(), hex[n & 15]);
      n >>= 4;
    } while (n);
    return base + digits + u".tmp";
  };
  // The caller's buffer must hold MAX_PATH characters, terminator included, so a name may have at
  // most MAX_PATH - 1.
  auto emit = [&](const std::u16string& name) {
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return false;
    }
    copy_out(name, out, MAX_PATH);
    return true;
  };
  if (unique != 0) {
    unique &= 0xFFFF;
    return emit(name_for(unique)) ? unique : 0;
  }
  // Start somewhere different in each process; CREATE_NEW settles races.
  if (g_temp_counter.load() == 0) {
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(clock_ms());
    unsigned zero = 0;
    // If several threads arrive together, only the first seed is stored and the others go on with
    // it. Setting the low bit keeps the seed from being zero, which would read as unseeded.
    g_temp_counter.compare_exchange_strong(zero, seed | 1);
  }
  for (unsigned tries = 0; tries < 0x10000; ++tries) {
    UINT n = g_temp_counter.fetch_add(1) & 0xFFFF;
    // Zero is the failure result, so it can't be handed out as a number.
    if (n == 0) continue;
    std::u16string name = name_for(n);
    // Checked before the file is created, so a name too long to return leaves no file behind.
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::shared_ptr<KStream> s;
    rc = open_file(name, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, s);
    // The name is taken or in use by someone else, so the next number is tried. Other errors would
    // repeat with each number and end the search.
    if (rc == ERROR_FILE_EXISTS || rc == ERROR_SHARING_VIOLATION) continue;
    if (rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return 0;
    }
    // The file was opened without any sharing. It has to be closed before returning, or the caller
    // could not open it by the name received.
    s.reset();
    emit(name);
    return n;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out) {
  if (path == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WCHAR wide[MAX_PATH];
  UINT n = GetTempFileNameW(from_acp(path).c_str(), prefix ? from_acp(prefix).c_str() : nullptr, unique, wide);
  if (n == 0) return 0;
  std::string a = to_acp(u16(wide));
  // The converted name can need more bytes than the wide one has characters, so its length is
  // checked again.
  if (a.size() >= MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  copy_out_a(u16(wide), out, MAX_PATH);
  return n;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return copy_out(windows_dir(), buffer, size); }
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) { return copy_out_a(windows_dir(), buffer, size); }
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return copy_out(windows_dir() + u"\\System32", buffer, size); }
UINT GetSystemDirectoryA(LPSTR buffer, UINT size) { return copy_out_a(windows_dir() + u"\\System32", buffer, size); }
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) { return copy_out(windows_dir(), buffer, size); }

// A null folder means the current directory, and each of the three results may be null.
BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                         PULARGE_INTEGER total_free) {
  std::u16string d = dir ? u16(dir) : current_dir();
  MappedPath m;
  DWORD rc = map_path(d, m);
  if (rc != ERROR_SUCCESS) return fail(rc);
  if (!m.exists) return fail(ERROR_PATH_NOT_FOUND);
  struct statvfs vs;
  Fd fd(root_open(m.rel, O_PATH));
  if (!fd || ::fstatvfs(fd.get(), &vs) != 0) return fail(errno_to_win(errno));
  // f_bavail leaves out blocks reserved for privileged users, while f_bfree below counts them.
  // Both are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. The cast makes the
  // product 64 bits wide.
  if (free_to_caller) free_to_caller->QuadPart = static_cast<ULONGLONG>(vs.f_bavail) * vs.f_frsize;
  if (total) total->QuadPart = static_cast<ULONGLONG>(vs.f_blocks) * vs.f_frsize;
  if (total_free) total_free->QuadPart = static_cast<ULONGLONG>(vs.f_bfree) * vs.f_frsize;
  return TRUE;
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) { return copy_out(current_dir(), buffer, size); }
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) { return copy_out_a(current_dir(), buffer, size); }

BOOL SetCurrentDirectoryW(LPCWSTR dir) {
  if (dir == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DWORD rc = set_current_dir(u16(dir));
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL SetCurrentDirectoryA(LPCSTR dir) {
  if (dir == nullptr) return fail(ERROR_INVALID_PARAMETER);
  return SetCurrentDirectoryW(from_acp(dir).c_str());
}

// Works on the text alone, so the file need not exist.
DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  DWORD rc = full_path(u16(name), full);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  DWORD n = copy_out(full, buffer, size);
  // n < size holds only when the text was copied, since a buffer too small yields the needed size,
  // which is larger than size. A path ending in a backslash has no file part and gives null.
  if (file_part && buffer && n < size) {
    size_t slash = full.find_last_of(u"\\");
    *file_part = (slash == std::u16string::npos || slash + 1 == full.size()) ? nullptr : buffer + slash + 1;
  }
  return n;
}

DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* file_part) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  DWORD rc = full_path(from_acp(name), full);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  DWORD n = copy_out_a(full, buffer, size);
  if (file_part && buffer && n < size) {
    // The file part is searched in the converted bytes because its offset there can differ from
    // the one in the wide string.
    std::string a(buffer, n);
    size_t slash = a.find_last_of('\\');
    *file_part = (slash == std::string::npos || slash + 1 == a.size()) ? nullptr : buffer + slash + 1;
  }
  return n;
}

// Checks that the file exists and then returns the name as the caller wrote it, with no component
// rewritten. GetShortPathNameW gives the same result.
DWORD GetLongPathNameW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  MappedPath m;
  DWORD rc = map_file_path(name, m);
  if (rc == ERROR_SUCCESS && !m.exists) rc = missing_error(m);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  return copy_out(u16(name), buffer, size);
}

DWORD GetShortPathNameW(LPCWSTR name, LPWSTR buffer, DWORD size) { return GetLongPathNameW(name, buffer, size); }

UINT GetDriveTypeW(LPCWSTR root) { return drive_type(root); }

}  // extern "C"
