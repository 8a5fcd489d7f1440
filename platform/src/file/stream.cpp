// The stream base, the device openers and DeviceIoControl.
#include "file/kstream.h"

#include <winp/base.h>

#include <mutex>
#include <string>
#include <vector>

namespace winp {
namespace {

struct Opener {
  std::u16string prefix;
  DeviceOpener fn;
};

struct Openers {
  std::mutex mu;
  std::vector<Opener> list;
};

Openers& openers() {
  static auto* o = new Openers;
  return *o;
}

bool starts_with_ci(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && iequal16(s.substr(0, prefix.size()), prefix);
}

}  // namespace

DWORD KStream::read(void*, DWORD, DWORD& done, LPOVERLAPPED) {
  done = 0;
  return ERROR_INVALID_FUNCTION;
}
DWORD KStream::write(const void*, DWORD, DWORD& done, LPOVERLAPPED) {
  done = 0;
  return ERROR_INVALID_FUNCTION;
}
DWORD KStream::seek(LONGLONG, DWORD, LONGLONG&) { return ERROR_INVALID_FUNCTION; }
DWORD KStream::size(ULONGLONG&) { return ERROR_INVALID_FUNCTION; }
DWORD KStream::set_end() { return ERROR_INVALID_FUNCTION; }
DWORD KStream::flush() { return ERROR_INVALID_FUNCTION; }
DWORD KStream::device_io_control(DWORD, const void*, DWORD, void*, DWORD, DWORD& returned, LPOVERLAPPED) {
  returned = 0;
  return ERROR_INVALID_FUNCTION;
}

namespace {

// NTSTATUS for Internal: the usual codes where GetOverlappedResult knows them,
// else the Win32 facility form that keeps the error exact.
ULONG_PTR ntstatus_of(DWORD error) {
  switch (error) {
    case 0: return 0;
    case ERROR_OPERATION_ABORTED: return 0xC0000120u;
    case ERROR_HANDLE_EOF: return 0xC0000011u;
    case ERROR_GEN_FAILURE: return 0xC0000001u;
    default: return 0xC0070000u | (error & 0xFFFFu);
  }
}

std::mutex& completion_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

void complete_overlapped(LPOVERLAPPED ov, DWORD error, DWORD bytes) {
  if (ov == nullptr) return;
  // Status and event change as one step, as the kernel's completion does:
  // whoever saw the status may reuse the OVERLAPPED, and a late signal would
  // then fire its next request's event.
  std::lock_guard<std::mutex> lk(completion_mutex());
  ov->InternalHigh = bytes;
  __atomic_store_n(&ov->Internal, ntstatus_of(error), __ATOMIC_RELEASE);
  // The low bit of hEvent only asks Windows not to post to a completion port.
  HANDLE ev = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
  if (ev != nullptr) {
    if (std::shared_ptr<KObject> obj = handle_lookup(ev)) obj->signal();
  }
}

void settle_overlapped() { std::lock_guard<std::mutex> lk(completion_mutex()); }

void register_device_opener(std::u16string_view prefix, DeviceOpener fn) {
  Openers& o = openers();
  std::lock_guard<std::mutex> lk(o.mu);
  o.list.push_back(Opener{std::u16string(prefix), std::move(fn)});
}

DWORD open_device(std::u16string_view name, DWORD access, DWORD share, DWORD flags, std::shared_ptr<KStream>& out) {
  std::vector<DeviceOpener> matching;
  {
    Openers& o = openers();
    std::lock_guard<std::mutex> lk(o.mu);
    for (const Opener& op : o.list)
      if (starts_with_ci(name, op.prefix)) matching.push_back(op.fn);
  }
  // Openers run unlocked: they may talk to a device for a while.
  for (const DeviceOpener& fn : matching) {
    std::shared_ptr<KStream> s;
    DWORD rc = fn(name, access, share, flags, s);
    if (rc == ERROR_SUCCESS && s) {
      out = std::move(s);
      return ERROR_SUCCESS;
    }
    if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace winp

using namespace winp;

extern "C" BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                LPDWORD returned, LPOVERLAPPED ov) {
  std::shared_ptr<KStream> s = handle_as<KStream>(device);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD got = 0;
  DWORD rc = s->device_io_control(code, in, in_size, out, out_size, got, ov);
  if (returned) *returned = got;
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}
