// Helpers shared by the file calls: errors, times, attributes, buffers.
#include "file/filestream.h"

#include <winp/text.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace winp {
namespace {

// Holds the attribute mask as decimal text. set_host_attributes writes it and host_attributes
// parses it, so a change of name or format loses what existing files have stored.
constexpr const char* kAttrName = "user.winattr";
// Attributes kept in the extended attribute; read-only and directory come from the host.
constexpr DWORD kStoredAttrs = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                               FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr long long kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970

}  // namespace

// Codes not listed become ERROR_GEN_FAILURE. ENOENT alone can't tell a missing file from a missing
// folder; callers that must know use missing_error.
DWORD errno_to_win(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;  // a running program's file: Windows holds its image
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EFBIG: return ERROR_DISK_FULL;
    default: return ERROR_GEN_FAILURE;
  }
}

// Call it once a lookup has failed: it doesn't check the file itself, only why it can't be there.
// For c/a/b.txt it opens c/a, and if that is a plain file the path is wrong, otherwise just the
// last name is missing.
DWORD missing_error(const MappedPath& m) {
  if (!m.parent_exists) return ERROR_PATH_NOT_FOUND;
  size_t slash = m.rel.rfind('/');
  struct stat st;
  if (slash != std::string::npos) {
    Fd parent(root_open(std::string_view(m.rel).substr(0, slash), O_PATH));
    if (parent && ::fstat(parent.get(), &st) == 0 && !S_ISDIR(st.st_mode))
      return ERROR_PATH_NOT_FOUND;  // a file stands where a folder should be
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD open_mapped(const MappedPath& m, Fd& fd, struct stat& st) {
  fd.reset(root_open(m.rel, O_PATH));
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    // Saved first, because closing the descriptor may overwrite errno. On failure fd is left empty
    // and st must not be used.
    int e = errno;
    fd.reset();
    return e == ENOENT || e == ENOTDIR ? missing_error(m) : errno_to_win(e);
  }
  return ERROR_SUCCESS;
}

DWORD map_file_path(const WCHAR* name, MappedPath& m, bool keep_link) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string_view v(name, u16len(name));
  size_t start = 0;
  if (v.size() >= 4 && (v[0] == u'\\' || v[0] == u'/') && (v[1] == u'\\' || v[1] == u'/') && v[2] == u'?' &&
      (v[3] == u'\\' || v[3] == u'/'))
    start = 4;
  for (size_t i = start; i < v.size(); ++i)
    if (v[i] == u'*' || v[i] == u'?') return ERROR_INVALID_NAME;
  return keep_link ? map_path_keep_link(v, m) : map_path(v, m);
}

// Counts 100 ns steps from 1601. The offset is added while the seconds are signed, so dates
// between 1601 and 1970 work. 0 s and 500 ns become 116444736000000005; a remainder below 100 ns
// is dropped.
FILETIME to_filetime(const struct timespec& ts) {
  unsigned long long t = (static_cast<unsigned long long>(ts.tv_sec + kEpochDiff)) * 10000000ULL +
                         static_cast<unsigned long long>(ts.tv_nsec) / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// The reverse of to_filetime: 116444736000000005 gives 11644473600 s and 5 steps, hence 0 s and
// 500 ns. The offset is subtracted after the cast to a signed type, so times before 1970 come out
// negative.
struct timespec from_filetime(const FILETIME& ft) {
  unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(t / 10000000ULL) - kEpochDiff;
  ts.tv_nsec = static_cast<long>(t % 10000000ULL) * 100;
  return ts;
}

FILETIME creation_time(int fd, const struct stat& st) {
  struct statx sx;
  int rc = ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx);
  // statx can succeed without knowing the birth time, so the returned mask decides, not the return
  // code alone.
  if (rc == 0 && (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts;
    ts.tv_sec = sx.stx_btime.tv_sec;
    ts.tv_nsec = sx.stx_btime.tv_nsec;
    return to_filetime(ts);
  }
  return to_filetime(st.st_mtim);  // no birth time on this file system
}

// Joins the stored mask with what the host knows. Stored "34" (hidden and archive) on a read-only
// file gives 35; stored "0" on a writable file gives NORMAL, as Windows never reports a file with
// no attributes.
DWORD host_attributes(int fd, const struct stat& st) {
  DWORD attrs = 0;
  char buf[32];
  ssize_t n = ::fgetxattr(fd, kAttrName, buf, sizeof buf - 1);
  // An O_PATH descriptor, as open_mapped gives, can't be used for attribute calls and fails with
  // EBADF. The same file is then reached through its descriptor path.
  if (n < 0 && errno == EBADF) n = ::getxattr(fd_path(fd).c_str(), kAttrName, buf, sizeof buf - 1);  // O_PATH
  bool stored = n > 0;
  if (stored) {
    buf[n] = '\0';
    attrs = static_cast<DWORD>(std::strtoul(buf, nullptr, 10)) & kStoredAttrs;
  }
  if (S_ISDIR(st.st_mode)) return (attrs & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE)) | FILE_ATTRIBUTE_DIRECTORY;
  if (!stored) attrs = FILE_ATTRIBUTE_ARCHIVE;  // what Windows gives a newly written file
  if (read_only(st)) attrs = (attrs & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  return attrs;
}

// Splits the mask: read-only goes to the mode bits, the rest to the extended attribute. A
// directory bit from the caller is ignored.
DWORD set_host_attributes(int fd, DWORD attributes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_to_win(errno);
  DWORD keep = attributes & kStoredAttrs;
  // For example, 130 (NORMAL and hidden) is stored as 2.
  if (keep & ~FILE_ATTRIBUTE_NORMAL) keep &= ~FILE_ATTRIBUTE_NORMAL;  // NORMAL only stands alone
  std::string text = std::to_string(keep);
  // Best effort: a file system without user attributes keeps only read-only.
  if (::fsetxattr(fd, kAttrName, text.data(), text.size(), 0) != 0 && errno == EBADF)  // O_PATH
    ::setxattr(fd_path(fd).c_str(), kAttrName, text.data(), text.size(), 0);
  // Folders keep their mode, since without write permission no entries could be added to them.
  if (!S_ISDIR(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    // Read-only clears all three write bits, 0664 to 0444. Clearing it gives back the owner's bit
    // only, 0444 to 0644.
    mode_t want = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    if (want != mode && ::fchmod(fd, want) != 0 && (errno != EBADF || ::chmod(fd_path(fd).c_str(), want) != 0))
      return errno_to_win(errno);
  }
  return ERROR_SUCCESS;
}

// A result below size means the text was copied. "C:\Windows" has 10 characters: size 11 copies it
// and returns 10, size 10 writes nothing and returns 11, the size to ask for next.
DWORD copy_out(std::u16string_view s, WCHAR* buf, DWORD size) {
  if (buf == nullptr || size <= s.size()) return static_cast<DWORD>(s.size() + 1);
  std::memcpy(buf, s.data(), s.size() * sizeof(WCHAR));
  buf[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

// Same contract as copy_out, but counted in bytes after the conversion, which may be more than the
// number of wide characters.
DWORD copy_out_a(std::u16string_view s, CHAR* buf, DWORD size) {
  std::string a = to_acp(s);
  if (buf == nullptr || size <= a.size()) return static_cast<DWORD>(a.size() + 1);
  std::memcpy(buf, a.data(), a.size());
  buf[a.size()] = 0;
  return static_cast<DWORD>(a.size());
}

std::u16string from_acp(const CHAR* s) { return s ? mb_to_u16(0, s) : std::u16string(); }
std::string to_acp(std::u16string_view s) { return u16_to_mb(0, s); }

}  // namespace winp
