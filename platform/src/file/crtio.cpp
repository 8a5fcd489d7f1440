// The C runtime's file calls over the file component. Streams are stdio
// FILEs whose reads, writes and seeks go to a file stream object, so they
// honour and take part in share modes.
#include <win/crtio.h>

#include "file/filestream.h"

#include <win/kernel/core.h>

#include <cerrno>
#include <cstring>

namespace winp {
namespace {

// Folds Windows error codes into the smaller errno set, so several causes share one value: a
// sharing violation and a lock violation both become EACCES. Codes not listed become EINVAL, so
// callers that need another answer for a particular code test for it before calling this.
int win_to_errno(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    default: return EINVAL;
  }
}

// Sets errno and yields -1, so a failing call can report and return in one statement.
int fail_errno(int e) {
  errno = e;
  return -1;
}

// Per-stream state handed to stdio as an opaque pointer. It holds a shared reference to the
// stream, so the object stays alive until cookie_close deletes the cookie.
struct Cookie {
  std::shared_ptr<KStream> stream;
  bool append = false;
};

ssize_t cookie_read(void* c, char* buf, size_t n) {
  auto* k = static_cast<Cookie*>(c);
  DWORD done = 0;
  // A DWORD count cannot hold every size_t, so one call moves at most 0x7FFFFFFF bytes. The
  // smaller count goes back to stdio as a short read.
  DWORD rc = k->stream->read(buf, static_cast<DWORD>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), done, nullptr);
  if (rc != ERROR_SUCCESS) {
    errno = win_to_errno(rc);
    return -1;
  }
  return done;
}

ssize_t cookie_write(void* c, const char* buf, size_t n) {
  auto* k = static_cast<Cookie*>(c);
  // Append mode moves to the end before each write reaching the stream, so an earlier fseek by the
  // caller does not decide where the data lands.
  if (k->append) {
    LONGLONG end;
    k->stream->seek(0, FILE_END, end);
  }
  DWORD done = 0;
  DWORD rc = k->stream->write(buf, static_cast<DWORD>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), done, nullptr);
  if (rc != ERROR_SUCCESS) {
    errno = win_to_errno(rc);
    return done ? static_cast<ssize_t>(done) : -1;
  }
  return done;
}

// Maps the stdio origin to the Win32 move method. stdio relies on the resulting absolute position
// being stored back through pos, so it is written only after the seek succeeds.
int cookie_seek(void* c, off64_t* pos, int whence) {
  auto* k = static_cast<Cookie*>(c);
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  LONGLONG np = 0;
  DWORD rc = k->stream->seek(*pos, method, np);
  if (rc != ERROR_SUCCESS) return fail_errno(EINVAL);
  *pos = np;
  return 0;
}

// Runs when stdio closes the FILE. Deleting the cookie drops its reference to the stream, and
// stdio must not use the cookie afterwards.
int cookie_close(void* c) {
  delete static_cast<Cookie*>(c);
  return 0;
}

// Opens a stream the MS way; 0 or an errno value.
int open_stream(const std::u16string& path, const std::u16string& mode, DWORD share, FILE** out) {
  *out = nullptr;
  if (mode.empty()) return EINVAL;
  DWORD disposition;
  bool read = false, write = false, append = false;
  // The first letter fixes both the disposition and the starting access; later characters can
  // widen the access, but only x changes the disposition. For example, "r+" still needs an
  // existing file, while "w+" still empties one.
  switch (mode[0]) {
    case u'r': disposition = OPEN_EXISTING; read = true; break;
    case u'w': disposition = CREATE_ALWAYS; write = true; break;
    case u'a': disposition = OPEN_ALWAYS; write = true; append = true; break;
    default: return EINVAL;
  }
  for (size_t i = 1; i < mode.size(); ++i) {
    char16_t c = mode[i];
    if (c == u'+') {
      read = write = true;
    } else if (c == u'x' && mode[0] == u'w') {
      disposition = CREATE_NEW;
    } else if (c == u'b' || c == u't' || c == u'c' || c == u'n' || c == u'N' || c == u'S' || c == u'R' ||
               c == u'T' || c == u'D' || c == u' ') {
      // binary and text are the same here; the rest are caching hints
    } else {
      return EINVAL;  // includes ",ccs=": no encoding layer here
    }
  }
  if (path.empty()) return EINVAL;
  DWORD access = (read ? GENERIC_READ : 0) | (write ? GENERIC_WRITE : 0);
  std::shared_ptr<KStream> s;
  DWORD rc = open_file(path, access, share, disposition, FILE_ATTRIBUTE_NORMAL, s);
  if (rc != ERROR_SUCCESS) return rc == ERROR_INVALID_NAME ? EINVAL : win_to_errno(rc);
  // The raw pointer belongs to this function until fopencookie succeeds; from then on cookie_close
  // frees it.
  auto* cookie = new Cookie{s, append};
  cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
  // Creation and truncation were settled by open_file, so this mode only tells stdio which
  // directions to allow. Appending also uses "w" or "r+", because cookie_write does the
  // positioning.
  const char* host_mode = read && write ? "r+" : write ? "w" : "r";
  FILE* f = ::fopencookie(cookie, host_mode, io);
  if (f == nullptr) {
    delete cookie;
    return ENOMEM;
  }
  // Puts the starting position at the end, so a position query before the first write reports the
  // existing length.
  if (append) std::fseek(f, 0, SEEK_END);
  *out = f;
  return 0;
}

// Turns a deny flag into the access still granted to other openers: denying writes leaves
// FILE_SHARE_READ. For an unknown flag, share is left untouched and EINVAL is returned.
int share_of(int flag, DWORD& share) {
  switch (flag) {
    case _SH_DENYRW: share = 0; return 0;
    case _SH_DENYWR: share = FILE_SHARE_READ; return 0;
    case _SH_DENYRD: share = FILE_SHARE_WRITE; return 0;
    case _SH_DENYNO: share = FILE_SHARE_READ | FILE_SHARE_WRITE; return 0;
    default: return EINVAL;
  }
}

// Shared by both stat variants; the template lets each structure keep its own field widths. It
// works from the path's attributes without opening a stream here.
template <class Stat>
int stat_path(const WCHAR* path, Stat* out) {
  if (path == nullptr || out == nullptr) return fail_errno(EINVAL);
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &d)) {
    DWORD e = GetLastError();
    // An ill-formed name counts as a missing file here, where win_to_errno alone would give
    // EINVAL.
    return fail_errno(e == ERROR_INVALID_NAME ? ENOENT : win_to_errno(e));
  }
  std::memset(out, 0, sizeof *out);
  bool dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  unsigned mode = dir ? (_S_IFDIR | _S_IEXEC) : _S_IFREG;
  mode |= _S_IREAD;
  if (!(d.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) mode |= _S_IWRITE;
  if (!dir) {
    std::u16string p = u16(path);
    // Only a suffix that ends the whole path can match. A dot in a folder name, as in "a.exe\b",
    // yields ".exe\b" and adds no execute bit.
    size_t dot = p.rfind(u'.');
    if (dot != std::u16string::npos) {
      std::u16string ext = p.substr(dot);
      if (iequal16(ext, u".exe") || iequal16(ext, u".com") || iequal16(ext, u".bat") || iequal16(ext, u".cmd"))
        mode |= _S_IEXEC;
    }
  }
  // Both shifts read just the owner bits, so the order is harmless: a writable plain file goes
  // from 0600 to 0660 to 0666, and a read-only .exe from 0500 to 0555.
  mode |= (mode & 0700) >> 3;  // the runtime repeats the owner bits for group and others
  mode |= (mode & 0700) >> 6;
  out->st_mode = static_cast<unsigned short>(mode);
  std::u16string full;
  WCHAR buf[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(path, MAX_PATH * 4, buf, nullptr);
  // Drives count from zero at A, so "C:" gives 2, which is also the fallback when the full path
  // has no drive letter or does not fit the buffer.
  unsigned drive = 2;
  if (n > 0 && n < MAX_PATH * 4 && buf[1] == u':') drive = static_cast<unsigned>(fold16(buf[0]) - u'a');
  out->st_dev = out->st_rdev = drive;
  out->st_nlink = 1;
  // The high half is widened before shifting; a 32-bit shift by 32 would be undefined.
  uint64_t size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  out->st_size = static_cast<decltype(out->st_size)>(size);
  auto secs = [](const FILETIME& ft) { return static_cast<__time64_t>(from_filetime(ft).tv_sec); };
  out->st_atime = secs(d.ftLastAccessTime);
  out->st_mtime = secs(d.ftLastWriteTime);
  out->st_ctime = secs(d.ftCreationTime);
  return 0;
}

}  // namespace
}  // namespace winp

using namespace winp;

FILE* _wfsopen(const WCHAR* path, const WCHAR* mode, int share_flag) {
  DWORD share = 0;
  int e = share_of(share_flag, share);
  // Null pointers are rejected before u16 converts them, and an invalid share flag takes
  // precedence.
  if (e == 0 && (path == nullptr || mode == nullptr)) e = EINVAL;
  FILE* f = nullptr;
  if (e == 0) e = open_stream(u16(path), u16(mode), share, &f);
  if (e != 0) errno = e;
  return f;
}

FILE* _wfopen(const WCHAR* path, const WCHAR* mode) { return _wfsopen(path, mode, _SH_DENYNO); }

// Clears the result before checking the other arguments, so failures past the first check leave
// the caller with a null stream. The error is both returned and stored in errno.
errno_t _wfopen_s(FILE** out, const WCHAR* path, const WCHAR* mode) {
  if (out == nullptr) return errno = EINVAL;
  *out = nullptr;
  if (path == nullptr || mode == nullptr) return errno = EINVAL;
  int e = open_stream(u16(path), u16(mode), FILE_SHARE_READ | FILE_SHARE_WRITE, out);
  if (e != 0) errno = e;
  return e;
}

errno_t fopen_s(FILE** out, const char* path, const char* mode) {
  if (out == nullptr) return errno = EINVAL;
  *out = nullptr;
  if (path == nullptr || mode == nullptr) return errno = EINVAL;
  std::u16string m;
  // Mode characters are widened one by one; going through unsigned char keeps bytes above 0x7F
  // from sign-extending.
  for (const char* p = mode; *p; ++p) m.push_back(static_cast<unsigned char>(*p));
  return _wfopen_s(out, from_acp(path).c_str(), m.c_str());
}

int _wunlink(const WCHAR* path) {
  if (path == nullptr) return fail_errno(EINVAL);
  if (!DeleteFileW(path)) return fail_errno(win_to_errno(GetLastError()));
  return 0;
}

int _wremove(const WCHAR* path) { return _wunlink(path); }

int _wrename(const WCHAR* old_name, const WCHAR* new_name) {
  if (old_name == nullptr || new_name == nullptr) return fail_errno(EINVAL);
  // Without a replace flag, an existing target makes the move fail. That case is reported as
  // EACCES rather than the EEXIST that win_to_errno would give.
  if (MoveFileExW(old_name, new_name, MOVEFILE_COPY_ALLOWED)) return 0;
  DWORD e = GetLastError();
  return fail_errno(e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? EACCES : win_to_errno(e));
}

int _waccess(const WCHAR* path, int mode) {
  // Accepts 0, 2, 4 and 6 only. Existence is enough for 0 and 4; the write bit, 2, also requires
  // the read-only attribute to be clear.
  if (path == nullptr || (mode & ~6) != 0) return fail_errno(EINVAL);
  DWORD attrs = GetFileAttributesW(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return fail_errno(e == ERROR_INVALID_NAME ? ENOENT : win_to_errno(e));
  }
  if ((mode & 2) && (attrs & FILE_ATTRIBUTE_READONLY)) return fail_errno(EACCES);
  return 0;
}

int _wmkdir(const WCHAR* path) {
  if (path == nullptr) return fail_errno(EINVAL);
  if (!CreateDirectoryW(path, nullptr)) return fail_errno(win_to_errno(GetLastError()));
  return 0;
}

int _wrmdir(const WCHAR* path) {
  if (path == nullptr) return fail_errno(EINVAL);
  if (RemoveDirectoryW(path)) return 0;
  DWORD e = GetLastError();
  // The runtime reports a non-folder and a folder in use as "not empty".
  if (e == ERROR_DIRECTORY || e == ERROR_SHARING_VIOLATION) return fail_errno(ENOTEMPTY);
  return fail_errno(win_to_errno(e));
}

int _wstat64(const WCHAR* path, struct _stat64* out) { return stat_path(path, out); }
int _wstat(const WCHAR* path, struct _stat* out) { return stat_path(path, out); }
