// CreateFile and the calls on open file handles.
#include "file/filestream.h"

#include <win/crt.h>
#include <win/kernel/core.h>
#include <winp/base.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace winp {
namespace {

// Turns CreateFile requests into host descriptors and carries out the Windows file calls on the
// streams behind handles. open_file hands device names to the registered openers and maps other
// names to a host path, then probes, opens and re-checks the file before it takes the share lock,
// truncates or sets attributes. The finished stream goes behind a handle, and later calls look it
// up through stream_of or file_of and turn its error number into a last error and a failure value.
// The file position lives in the host descriptor, so unpositioned reads and writes, seek and
// set_end all work from the same one.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// FILE_APPEND_DATA grants data writes but is absent here, so an append-only handle cannot set file
// times unless it also asks for FILE_WRITE_ATTRIBUTES.
constexpr DWORD kAttrRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES;
constexpr DWORD kDeleteRights = DELETE | GENERIC_ALL;

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// `\\.\NAME` and `\\?\NAME` with a NAME that is not a drive path.
bool device_name(std::u16string_view v, std::u16string_view& name) {
  // Five characters are the four of the prefix plus at least one of the name. `\\.\COM1` yields
  // `COM1`.
  if (v.size() < 5 || !is_sep(v[0]) || !is_sep(v[1]) || (v[2] != u'.' && v[2] != u'?') || !is_sep(v[3])) return false;
  std::u16string_view tail = v.substr(4);
  // A colon in second place marks a drive path: `\\?\C:\x` leaves the tail `C:\x`, so the name
  // goes on to path mapping instead of the device openers.
  if (tail.size() >= 2 && tail[1] == u':') return false;
  name = tail;
  return true;
}

// Loops because a host read may return less than asked. With 6 bytes left and n = 10 it gets 6,
// then 0, and returns 6; a short count therefore means end of file or an error after some
// progress. `at` counts only when `positioned` is set; otherwise the descriptor's own position is
// used and moved.
ssize_t read_all(int fd, void* buf, size_t n, off_t at, bool positioned) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = positioned ? ::pread(fd, static_cast<char*>(buf) + done, n - done, at + static_cast<off_t>(done))
                           : ::read(fd, static_cast<char*>(buf) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    // Bytes already read are reported as a success, since the caller has them in its buffer; -1
    // with errno set is kept for a failure before the first byte.
    if (r < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// The writing twin of read_all, except that an error after partial progress still returns -1, so a
// non-negative result means all n bytes were written.
ssize_t write_all(int fd, const void* buf, size_t n, off_t at, bool positioned) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = positioned
                    ? ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, at + static_cast<off_t>(done))
                    : ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

off_t ov_offset(const OVERLAPPED* ov) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // OffsetHigh = 1 and Offset = 0x10 give 0x100000010.
  return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

}  // namespace

// The order matters: the unlink comes while the descriptor still pins the inode, so its number
// cannot pass to another file before dev and ino are used. The share lock goes last, once the name
// has been dealt with and the descriptor is closed.
FileStream::~FileStream() {
  if (delete_on_close && !rel.empty()) root_unlink_same(rel, dev, ino, is_dir);
  if (fd >= 0) ::close(fd);
  share.reset();
}

// Without `ov` the read starts at the descriptor's position and end of file is a success with done
// = 0. With `ov` it starts at the given offset, finishes before returning, and end of file is an
// error.
DWORD FileStream::read(void* buf, DWORD n, DWORD& done, LPOVERLAPPED ov) {
  done = 0;
  if (is_dir) return ERROR_INVALID_FUNCTION;
  if (!can_read) return ERROR_ACCESS_DENIED;
  // Requests on an overlapped handle must bring their own offset, so one without an OVERLAPPED is
  // refused before any I/O.
  if (overlapped && ov == nullptr) return ERROR_INVALID_PARAMETER;
  if (n > 0 && buf == nullptr) return ERROR_NOACCESS;
  if (ov == nullptr) {
    ssize_t r = read_all(fd, buf, n, 0, false);
    if (r < 0) return errno_to_win(errno);
    done = static_cast<DWORD>(r);
    return ERROR_SUCCESS;
  }
  off_t at = ov_offset(ov);
  ssize_t r = read_all(fd, buf, n, at, true);
  if (r < 0) {
    // errno is translated first because complete_overlapped may make calls that change it.
    DWORD e = errno_to_win(errno);
    complete_overlapped(ov, e, 0);
    return e;
  }
  done = static_cast<DWORD>(r);
  // A synchronous handle's position follows a positioned request.
  if (!overlapped) ::lseek(fd, at + r, SEEK_SET);
  // A request for zero bytes also reads nothing but is not at end of file, hence the test on n.
  if (r == 0 && n > 0) {
    complete_overlapped(ov, ERROR_HANDLE_EOF, 0);
    return ERROR_HANDLE_EOF;
  }
  complete_overlapped(ov, ERROR_SUCCESS, done);
  return ERROR_SUCCESS;
}

// Same argument checks and completion rules as read, with the append cases deciding where the data
// goes.
DWORD FileStream::write(const void* buf, DWORD n, DWORD& done, LPOVERLAPPED ov) {
  done = 0;
  if (is_dir) return ERROR_INVALID_FUNCTION;
  if (!can_write) return ERROR_ACCESS_DENIED;
  if (overlapped && ov == nullptr) return ERROR_INVALID_PARAMETER;
  if (n > 0 && buf == nullptr) return ERROR_NOACCESS;
  if (ov == nullptr) {
    // The position may have been moved by a seek or a read, so an append-only handle goes back to
    // the end before each unpositioned write.
    if (append_only && ::lseek(fd, 0, SEEK_END) < 0) return errno_to_win(errno);
    ssize_t r = write_all(fd, buf, n, 0, false);
    if (r < 0) return errno_to_win(errno);
    done = static_cast<DWORD>(r);
    return ERROR_SUCCESS;
  }
  off_t at = ov_offset(ov);
  // An append-only handle ignores the offset it is given; on other handles both halves set to all
  // ones ask for the same thing.
  if (append_only || (ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu)) {  // append at the end
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_to_win(errno);
    at = st.st_size;
  }
  ssize_t r = write_all(fd, buf, n, at, true);
  if (r < 0) {
    DWORD e = errno_to_win(errno);
    complete_overlapped(ov, e, 0);
    return e;
  }
  done = static_cast<DWORD>(r);
  // Leaves a synchronous handle just behind the data: 20 bytes written at offset 100 put the
  // position at 120. Overlapped handles keep theirs untouched.
  if (!overlapped) ::lseek(fd, at + r, SEEK_SET);
  complete_overlapped(ov, ERROR_SUCCESS, done);
  return ERROR_SUCCESS;
}

// Works out the absolute target first and moves only when it is valid, so a refused seek leaves
// the position and `new_position` as they were. In a 100-byte file, FILE_END with -120 gives -20
// and ERROR_NEGATIVE_SEEK. A target beyond the end is accepted and does not grow the file.
DWORD FileStream::seek(LONGLONG distance, DWORD method, LONGLONG& new_position) {
  LONGLONG base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    base = ::lseek(fd, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_to_win(errno);
    base = st.st_size;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  if (base < 0) return errno_to_win(errno);
  LONGLONG target;
  // A sum beyond 64 bits must be caught here, as signed overflow is undefined and could not be
  // tested for afterwards.
  if (__builtin_add_overflow(base, distance, &target)) return ERROR_INVALID_PARAMETER;
  if (target < 0) return ERROR_NEGATIVE_SEEK;
  if (::lseek(fd, static_cast<off_t>(target), SEEK_SET) < 0) return errno_to_win(errno);
  new_position = target;
  return ERROR_SUCCESS;
}

DWORD FileStream::size(ULONGLONG& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_to_win(errno);
  // The host reports some st_size for folders too; callers see 0 instead.
  out = is_dir ? 0 : static_cast<ULONGLONG>(st.st_size);
  return ERROR_SUCCESS;
}

// Cuts or extends the file to the current position: at position 100, a 40-byte file grows to 100
// with zeros and a 300-byte file loses its last 200 bytes. Callers seek first.
DWORD FileStream::set_end() {
  if (is_dir) return ERROR_INVALID_FUNCTION;
  if (!can_write) return ERROR_ACCESS_DENIED;
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(fd, pos) != 0) return errno_to_win(errno);
  return ERROR_SUCCESS;
}

DWORD FileStream::flush() {
  if (!can_write) return ERROR_ACCESS_DENIED;
  // EINVAL means the descriptor's kind does not support syncing, such as a pipe, and counts as
  // flushed.
  if (::fsync(fd) != 0 && errno != EINVAL) return errno_to_win(errno);
  return ERROR_SUCCESS;
}

// On success `out` holds the stream and 0 is returned; on failure the error number is returned and
// no handle exists yet. The checks run from those that touch nothing to those that change the
// file, so most refusals leave the disk as it was.
DWORD open_file(std::u16string_view name, DWORD access, DWORD share_mode, DWORD disposition, DWORD flags,
                std::shared_ptr<KStream>& out, bool* existed_out) {
  out.reset();
  if (existed_out) *existed_out = false;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  const bool want_read = (access & kReadRights) != 0;
  const bool want_write = (access & kWriteRights) != 0;
  const bool delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  // Delete on close counts as delete access even if DELETE was not requested, so the share check
  // below sees it.
  const bool want_delete = (access & kDeleteRights) != 0 || delete_on_close;
  if (disposition == TRUNCATE_EXISTING && !want_write) return ERROR_INVALID_PARAMETER;

  std::u16string_view dev_name;
  // Devices take no disposition, and `existed_out` stays false for them.
  if (device_name(name, dev_name)) return open_device(dev_name, access, share_mode, flags, out);

  std::u16string owned(name);
  MappedPath m;
  DWORD rc = map_file_path(owned.c_str(), m);
  if (rc != ERROR_SUCCESS) return rc;
  if (m.device) return ERROR_FILE_NOT_FOUND;

  // With FILE_FLAG_OPEN_REPARSE_POINT a link is never followed: its target is
  // neither read nor written, and opening the link itself is refused. The
  // mapping resolves links, so a name that is a link maps somewhere else than
  // into its own folder under its own name.
  const bool no_follow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  if (no_follow) {
    // Maps the folder part by itself and compares it with the folder of the full mapping. For
    // `X\link` leading to `Y\f`, the last part is `f` rather than `link`, which gives it away; a
    // target with the same name in another folder is caught by the folder comparison.
    const size_t cut = owned.find_last_of(u"\\/");
    MappedPath parent;
    if (cut != std::u16string::npos && cut + 1 < owned.size() &&
        map_file_path(owned.substr(0, cut).c_str(), parent) == ERROR_SUCCESS) {
      const size_t slash = m.rel.rfind('/');
      const std::string dir = slash == std::string::npos ? std::string() : m.rel.substr(0, slash);
      const std::u16string base = utf8_to_u16(slash == std::string::npos ? m.rel : m.rel.substr(slash + 1));
      const std::u16string asked = owned.substr(cut + 1);
      if (dir != parent.rel || _wcsicmp(base.c_str(), asked.c_str()) != 0)
        return ERROR_ACCESS_DENIED;
    }
  }
  // The look and the open are separate steps, so another process can change the name between them.
  // Each `continue` starts over with a fresh look, three times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    // O_PATH looks at the file without opening it for data, so a pipe does not block here.
    // Together with O_NOFOLLOW it opens a link itself, which lets the S_ISLNK test below see it.
    Fd probe(root_open(m.rel, O_PATH | (no_follow ? O_NOFOLLOW : 0)));
    bool exists = probe && ::fstat(probe.get(), &st) == 0;
    probe.reset();
    if (exists && S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
    int oflags = O_CLOEXEC | (want_write ? O_RDWR : O_RDONLY) | (no_follow ? O_NOFOLLOW : 0);
    bool is_dir = false;
    if (exists) {
      if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
      if (S_ISDIR(st.st_mode)) {
        // Folders open only with FILE_FLAG_BACKUP_SEMANTICS and for purposes that neither write
        // nor replace data.
        if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || want_write || disposition == CREATE_ALWAYS ||
            disposition == TRUNCATE_EXISTING)
          return ERROR_ACCESS_DENIED;
        is_dir = true;
        oflags = O_CLOEXEC | O_RDONLY | O_DIRECTORY;
      } else if (read_only(st) &&
                 (want_write || delete_on_close || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        return ERROR_ACCESS_DENIED;
      }
    } else {
      if (!m.exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) return missing_error(m);
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
      // Only the last component may be missing when creating. ERROR_FILE_NOT_FOUND means its
      // folder exists and the file can be made; ERROR_PATH_NOT_FOUND ends the call.
      DWORD missing = missing_error(m);
      if (missing == ERROR_PATH_NOT_FOUND) return missing;
      // O_EXCL makes the open fail with EEXIST if someone else creates the name first, so
      // `created` below is true only for a file made by this call and the cleanup cannot remove
      // another's.
      oflags |= O_CREAT | O_EXCL;
      // can_write still follows the requested access, so the stream refuses writes even though its
      // descriptor would allow them.
      if (!want_write) oflags = (oflags & ~O_RDONLY) | O_RDWR;  // a new file is made through a writable descriptor
    }
    // A pipe is opened without waiting for its other end, as a named pipe without a server
    // fails at once, rather than holding the caller in open.
    if (exists && S_ISFIFO(st.st_mode)) oflags |= O_NONBLOCK;
    int fd = root_open(m.rel, oflags, 0666);
    if (fd < 0) {
      if (errno == EEXIST && !exists) continue;  // created meanwhile: look again
      if (errno == ENOENT && exists) continue;   // removed meanwhile
      return errno == ENOENT ? missing_error(m) : errno_to_win(errno);
    }
    const bool created = !exists;
    struct stat fst;
    if (::fstat(fd, &fst) != 0) {
      DWORD e = errno_to_win(errno);
      ::close(fd);
      return e;
    }
    // The folder, read-only and pipe decisions were made from `st`; they hold only if the opened
    // file has the same device and inode.
    if (exists && (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino)) {
      ::close(fd);  // replaced between the look and the open: look again
      continue;
    }
    // From here on the stream owns the descriptor, and each early return closes it through the
    // destructor.
    auto s = std::make_shared<FileStream>();
    s->fd = fd;
    s->rel = m.rel;
    s->dev = fst.st_dev;
    s->ino = fst.st_ino;
    s->is_dir = is_dir;
    // These flags, not the descriptor's mode, decide what read and write allow. A handle opened
    // for attributes alone has an O_RDONLY descriptor but can_read = false.
    s->can_read = want_read;
    s->can_write = want_write;
    // Any right to write data in general cancels append-only: FILE_APPEND_DATA alone sets it,
    // FILE_APPEND_DATA with GENERIC_WRITE does not.
    s->append_only = (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
    s->can_write_attributes = (access & kAttrRights) != 0;
    s->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    // What this open does with the file, to be weighed with `share_mode`, what it lets others do.
    // GENERIC_READ with delete on close gives kShareRead | kShareDelete.
    unsigned kinds = (want_read ? kShareRead : 0) | (want_write ? kShareWrite : 0) | (want_delete ? kShareDelete : 0);
    rc = share_acquire(fst.st_dev, fst.st_ino, kinds, share_mode, s->share);
    if (rc != ERROR_SUCCESS) {
      // A refused open must not leave behind the empty file it has just made.
      if (created) root_unlink_same(m.rel, fst.st_dev, fst.st_ino, false);
      return rc;  // s closes the descriptor
    }
    // Truncation only after the share check passed, so a refused open loses nothing.
    bool replace = exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if (replace && ::ftruncate(fd, 0) != 0) return errno_to_win(errno);
    // TRUNCATE_EXISTING is left out: it empties the file but keeps its attributes.
    if (created || (exists && disposition == CREATE_ALWAYS)) {
      // The attributes share the argument with the FILE_FLAG_ bits, which sit above the low 16.
      // FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_READONLY leaves just the read-only bit; when nothing
      // is left, the archive attribute is used.
      DWORD attrs = flags & 0xFFFF & ~FILE_ATTRIBUTE_DIRECTORY;
      rc = set_host_attributes(fd, attrs ? attrs : FILE_ATTRIBUTE_ARCHIVE);
      if (rc != ERROR_SUCCESS) {
        if (created) root_unlink_same(m.rel, fst.st_dev, fst.st_ino, false);
        return rc;
      }
    }
    // Set last on purpose: the destructor also runs on the failed returns above, and with the flag
    // already set it would delete an existing file whose open was refused.
    s->delete_on_close = delete_on_close;
    if (existed_out) *existed_out = exists;
    out = std::move(s);
    return ERROR_SUCCESS;
  }
  return ERROR_SHARING_VIOLATION;  // the file kept appearing and vanishing under us
}

}  // namespace winp

using namespace winp;

namespace {

// The returned pointer keeps the stream alive for the length of the call, even if the handle is
// closed meanwhile. Null means the last error is already set.
std::shared_ptr<KStream> stream_of(HANDLE h) {
  std::shared_ptr<KStream> s = handle_as<KStream>(h);
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

// For calls that need a host file's own fields. A live handle to another kind of stream gives
// ERROR_INVALID_FUNCTION rather than ERROR_INVALID_HANDLE.
std::shared_ptr<FileStream> file_of(HANDLE h) {
  std::shared_ptr<KStream> s = handle_as<KStream>(h);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto f = std::dynamic_pointer_cast<FileStream>(s);
  if (!f) SetLastError(ERROR_INVALID_FUNCTION);
  return f;
}

BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

}  // namespace

extern "C" {

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<KStream> s;
  bool existed = false;
  DWORD rc = open_file(std::u16string_view(name, u16len(name)), access, share, disposition, flags, s, &existed);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = handle_insert(std::move(s));
  // Success sets the last error too, as callers tell a new file from an old one by it: OPEN_ALWAYS
  // on an existing file returns a valid handle and ERROR_ALREADY_EXISTS.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return h;
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE tmpl) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string w = from_acp(name);
  return CreateFileW(w.c_str(), access, share, sa, disposition, flags, tmpl);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED ov) {
  // Cleared before the handle is checked, so a caller that ignores the result does not act on an
  // old count.
  if (read) *read = 0;
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return FALSE;
  // With neither a count nor an OVERLAPPED there is nowhere to report how much was read.
  if (read == nullptr && ov == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  DWORD rc = s->read(buffer, to_read, done, ov);
  if (read) *read = done;
  // ERROR_IO_PENDING from a stream that finishes later takes this way as well: FALSE with that
  // last error means the request is under way.
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED ov) {
  if (written) *written = 0;
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return FALSE;
  if (written == nullptr && ov == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  DWORD rc = s->write(buffer, to_write, done, ov);
  if (written) *written = done;
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method) {
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return INVALID_SET_FILE_POINTER;
  // With a high part the two halves form one signed 64-bit distance, so the low half must not be
  // sign-extended: high -1 and low -1 give -1, high 0 and low -1 give 4294967295. Without it,
  // `distance` alone is signed.
  LONGLONG dist = distance_high
                      ? static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                              static_cast<uint32_t>(distance))
                      : static_cast<LONGLONG>(distance);
  LONGLONG old = 0;
  // Remembered so the move can be undone if the result does not fit.
  if (!distance_high) s->seek(0, FILE_CURRENT, old);
  LONGLONG np = 0;
  DWORD rc = s->seek(dist, method, np);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return INVALID_SET_FILE_POINTER;
  }
  // The limit is 0xFFFFFFFE because 0xFFFFFFFF is the failure value, which a caller without a high
  // part could not tell from a position.
  if (!distance_high && np > 0xFFFFFFFELL) {
    // Without a high part the new position must fit in 32 bits; stay put.
    s->seek(old, FILE_BEGIN, np);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<uint64_t>(np) >> 32);
  DWORD low = static_cast<DWORD>(np);
  // Position 0x1FFFFFFFF has a low half equal to the failure value; the cleared last error tells
  // the caller that it succeeded.
  if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return low;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method) {
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return FALSE;
  LONGLONG np = 0;
  DWORD rc = s->seek(distance.QuadPart, method, np);
  if (rc != ERROR_SUCCESS) return fail(rc);
  if (new_position) new_position->QuadPart = np;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return INVALID_FILE_SIZE;
  ULONGLONG n = 0;
  DWORD rc = s->size(n);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return INVALID_FILE_SIZE;
  }
  if (size_high) *size_high = static_cast<DWORD>(n >> 32);
  DWORD low = static_cast<DWORD>(n);
  // As in SetFilePointer, a size whose low half is 0xFFFFFFFF is marked as a success by clearing
  // the last error.
  if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return low;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return FALSE;
  if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  ULONGLONG n = 0;
  DWORD rc = s->size(n);
  if (rc != ERROR_SUCCESS) return fail(rc);
  size->QuadPart = static_cast<LONGLONG>(n);
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return FALSE;
  DWORD rc = s->set_end();
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL FlushFileBuffers(HANDLE file) {
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return FALSE;
  DWORD rc = s->flush();
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

// FILE_TYPE_UNKNOWN comes with a last error only when the handle is not a stream.
DWORD GetFileType(HANDLE file) {
  std::shared_ptr<KStream> s = stream_of(file);
  if (!s) return FILE_TYPE_UNKNOWN;
  return s->file_type();
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access, LPFILETIME last_write) {
  std::shared_ptr<FileStream> f = file_of(file);
  if (!f) return FALSE;
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return fail(errno_to_win(errno));
  if (creation) *creation = creation_time(f->fd, st);
  if (last_access) *last_access = to_filetime(st.st_atim);
  if (last_write) *last_write = to_filetime(st.st_mtim);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write) {
  (void)creation;  // the host keeps no settable creation time
  std::shared_ptr<FileStream> f = file_of(file);
  if (!f) return FALSE;
  // Checked from the rights given at open, since the host would judge by file ownership and not by
  // the handle's access.
  if (!f->can_write_attributes) return fail(ERROR_ACCESS_DENIED);
  auto pick = [](const FILETIME* ft, struct timespec& ts) {
    // Null, zero and all-ones leave the time as it is.
    if (ft == nullptr || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
        (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu)) {
      ts.tv_sec = 0;
      // UTIME_OMIT makes futimens skip this entry, so one time can be set without reading and
      // rewriting the other.
      ts.tv_nsec = UTIME_OMIT;
    } else {
      ts = from_filetime(*ft);
    }
  };
  // futimens expects the access time first and the modification time second.
  struct timespec times[2];
  pick(last_access, times[0]);
  pick(last_write, times[1]);
  if (::futimens(f->fd, times) != 0) return fail(errno_to_win(errno));
  return TRUE;
}

}  // extern "C"
