// Stream objects behind file and device HANDLEs. ReadFile, WriteFile,
// SetFilePointer, DeviceIoControl and the rest route to the stream the handle
// names, so device components (still-image USB ports, sockets) plug in their
// own streams. Internal to the platform library.
#pragma once

#include "core/kobject.h"

#include <win/kernel/file.h>

#include <functional>
#include <memory>
#include <string_view>

namespace winp {

// Every operation returns 0 or a Windows error number. With `ov` the caller
// passed an OVERLAPPED; a stream that finishes at once completes it with
// complete_overlapped, one that does not returns ERROR_IO_PENDING and
// completes it later.
class KStream : public KObject {
 public:
  const char* kind() const override { return "stream"; }

  virtual DWORD read(void* buf, DWORD n, DWORD& done, LPOVERLAPPED ov);
  virtual DWORD write(const void* buf, DWORD n, DWORD& done, LPOVERLAPPED ov);
  // Moves the position; `method` is FILE_BEGIN, FILE_CURRENT or FILE_END.
  virtual DWORD seek(LONGLONG distance, DWORD method, LONGLONG& new_position);
  virtual DWORD size(ULONGLONG& out);
  virtual DWORD set_end();
  virtual DWORD flush();
  virtual DWORD device_io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                                  DWORD& returned, LPOVERLAPPED ov);
  virtual DWORD file_type() const { return FILE_TYPE_CHAR; }
  // The host descriptor behind the stream, or -1 (file mappings need one).
  virtual int host_fd() const { return -1; }
};

// Sets the OVERLAPPED's status and count and signals its event, as a finished
// request does.
void complete_overlapped(LPOVERLAPPED ov, DWORD error, DWORD bytes);
// Returns once a completion whose status was seen has also signalled its event.
void settle_overlapped();

// Opens `\\.\NAME` devices whose NAME starts with the opener's prefix (compared
// ignoring case). `name` is NAME as the caller wrote it. Returns 0 with `out`
// set, ERROR_FILE_NOT_FOUND when the name is not the opener's (the next
// matching opener is asked), or another error that CreateFile reports.
using DeviceOpener =
    std::function<DWORD(std::u16string_view name, DWORD access, DWORD share, DWORD flags, std::shared_ptr<KStream>& out)>;
void register_device_opener(std::u16string_view prefix, DeviceOpener fn);
// Asks the registered openers; ERROR_FILE_NOT_FOUND when none accepts.
DWORD open_device(std::u16string_view name, DWORD access, DWORD share, DWORD flags, std::shared_ptr<KStream>& out);

}  // namespace winp
