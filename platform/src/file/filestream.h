// Host files and folders behind HANDLEs, and the helpers the file calls share.
// Internal to the platform library.
#pragma once

#include "core/rootfs.h"
#include "file/kstream.h"
#include "file/share.h"

#include <winp/base.h>

#include <sys/stat.h>

#include <memory>
#include <string>

namespace winp {

class FileStream : public KStream {
 public:
  ~FileStream() override;
  const char* kind() const override { return "file"; }

  DWORD read(void* buf, DWORD n, DWORD& done, LPOVERLAPPED ov) override;
  DWORD write(const void* buf, DWORD n, DWORD& done, LPOVERLAPPED ov) override;
  DWORD seek(LONGLONG distance, DWORD method, LONGLONG& new_position) override;
  DWORD size(ULONGLONG& out) override;
  DWORD set_end() override;
  DWORD flush() override;
  DWORD file_type() const override { return FILE_TYPE_DISK; }
  int host_fd() const override { return fd; }

  int fd = -1;
  bool can_read = false;
  bool can_write = false;
  bool append_only = false;  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
  bool can_write_attributes = false;
  bool is_dir = false;
  bool overlapped = false;
  bool delete_on_close = false;
  std::string rel;  // root-relative host path, for delete on close
  dev_t dev = 0;
  ino_t ino = 0;
  std::unique_ptr<ShareLock> share;
};

// Opens a file, folder or device the way CreateFileW does. `existed` tells
// whether the file was there before. Returns 0 or a Windows error number.
DWORD open_file(std::u16string_view name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                std::shared_ptr<KStream>& out, bool* existed = nullptr);

// The Windows error for a failed host call.
DWORD errno_to_win(int e);
// The error for a path that does not exist: 2 when its folder exists, else 3.
DWORD missing_error(const MappedPath& m);
// Opens a mapped path as O_PATH (following a last link inside the root) and
// stats it; 0 or the Windows error for a missing path.
DWORD open_mapped(const MappedPath& m, Fd& fd, struct stat& st);
// Maps a path for a file call: null, wildcards and the root's refusals fail.
// keep_link: a link named by the last component is mapped as itself (see map_path_keep_link).
DWORD map_file_path(const WCHAR* name, MappedPath& m, bool keep_link = false);

FILETIME to_filetime(const struct timespec& ts);
struct timespec from_filetime(const FILETIME& ft);
// The times and attributes of the file open as `fd` (O_PATH descriptors too).
FILETIME creation_time(int fd, const struct stat& st);

// Windows attributes of a host file: read-only from the write permission,
// the rest from an extended attribute.
DWORD host_attributes(int fd, const struct stat& st);
// Records attributes (read-only as permission bits). Returns 0 or an error.
DWORD set_host_attributes(int fd, DWORD attributes);
inline bool read_only(const struct stat& st) { return !S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

// Count-and-buffer rule: on success the count without the terminator, when
// the buffer is too small the size needed including it.
DWORD copy_out(std::u16string_view s, WCHAR* buf, DWORD size);
DWORD copy_out_a(std::u16string_view s, CHAR* buf, DWORD size);  // in CP_ACP
std::u16string from_acp(const CHAR* s);
std::string to_acp(std::u16string_view s);

}  // namespace winp
