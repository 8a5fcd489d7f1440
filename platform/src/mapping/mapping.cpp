// File mappings over host descriptors and views over mmap.
#include "file/kstream.h"
#include "file/filestream.h"

#include <win/kernel/mapping.h>
#include <winp/text.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace winp {
namespace {

// Turns host descriptors into named or unnamed mapping objects, maps views of them, and reports
// the page and granularity figures those views obey. CreateFileMappingW ends with a descriptor and
// a fixed size behind a handle. MapViewOfFileEx checks each request against that size before
// calling mmap, then records the view's start and length. Unmapping and flushing start from an
// address alone, so they depend on that record. One mutex guards both the views and the names.
constexpr uint64_t kGranularity = 65536;
constexpr uint64_t kPage = 4096;

class Mapping : public KObject {
 public:
  ~Mapping() override {
    // Failed creations after the descriptor is stored also end here, so the early returns need no
    // close of their own.
    if (fd >= 0) ::close(fd);
  }
  const char* kind() const override { return "mapping"; }
  int fd = -1;           // our own descriptor: the mapping outlives the file handle
  // Upper bound for views, fixed at creation; a file that grows later does not widen it.
  uint64_t size = 0;
  bool writable = false;  // PAGE_READWRITE (or execute-readwrite)
};

struct View {
  size_t length;
};

struct State {
  std::mutex mu;
  // Keyed by the address mmap returned. Live views do not overlap, so the nearest key at or below
  // an address is the only view that can hold it.
  std::map<uintptr_t, View> views;
  // Weak, so a name does not keep its mapping alive. An expired entry stays until the name is
  // created again or the names are dropped.
  std::map<std::u16string, std::weak_ptr<Mapping>> names;
};

State& state() {
  // Never deleted, so calls made while static objects are being destroyed still find a live mutex
  // and maps.
  static auto* s = new State;
  return *s;
}

void drop_names() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  // Mappings already open keep working through their handles; only a later lookup by name no
  // longer finds them.
  s.names.clear();
}

HANDLE fail(DWORD e) {
  SetLastError(e);
  return nullptr;
}

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD size_high, DWORD size_low,
                          LPCWSTR name) {
  static std::once_flag once;
  std::call_once(once, [] { on_root_reset(drop_names); });
  // The page protection is in the low byte; higher bits, such as section attributes, are ignored.
  DWORD page = protect & 0xFF;
  bool writable = page == PAGE_READWRITE || page == PAGE_EXECUTE_READWRITE;
  if (!writable && page != PAGE_WRITECOPY && page != PAGE_READONLY && page != PAGE_EXECUTE_READ)
    return fail(ERROR_INVALID_PARAMETER);
  // A high part of 1 and a low part of 0 ask for 4 GiB.
  uint64_t want = (static_cast<uint64_t>(size_high) << 32) | size_low;
  std::u16string key = name ? u16(name) : std::u16string();

  State& s = state();
  // Held until the return, so two threads creating the same name cannot both miss it and make
  // separate mappings.
  std::lock_guard<std::mutex> lk(s.mu);
  if (!key.empty()) {
    auto it = s.names.find(key);
    if (it != s.names.end()) {
      // An existing name wins before the file and size are looked at: the caller gets a new handle
      // to the old mapping with its old size and access.
      if (std::shared_ptr<Mapping> existing = it->second.lock()) {
        HANDLE h = handle_insert(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
      }
    }
  }

  auto m = std::make_shared<Mapping>();
  m->writable = writable;
  if (file == INVALID_HANDLE_VALUE) {
    // Without a file there is no length to fall back on, so the size must be given.
    if (want == 0) return fail(ERROR_INVALID_PARAMETER);
    int fd = ::memfd_create("winp-mapping", MFD_CLOEXEC);
    if (fd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    // Stored before ftruncate, so that a failure there closes the descriptor through the
    // destructor.
    m->fd = fd;
    if (::ftruncate(fd, static_cast<off_t>(want)) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    m->size = want;
  } else {
    std::shared_ptr<KStream> stream = handle_as<KStream>(file);
    if (!stream) return fail(ERROR_INVALID_HANDLE);
    auto f = std::dynamic_pointer_cast<FileStream>(stream);
    if (!f || f->is_dir) return fail(ERROR_INVALID_HANDLE);
    // PAGE_WRITECOPY does not count as writable, so a file opened for reading is enough for it.
    if (!f->can_read || (writable && !f->can_write)) return fail(ERROR_ACCESS_DENIED);
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return fail(errno_to_win(errno));
    uint64_t have = static_cast<uint64_t>(st.st_size);
    // Zero means the whole file at its present length, and an empty file has nothing to map.
    if (want == 0) {
      if (have == 0) return fail(ERROR_FILE_INVALID);
      want = have;
    } else if (want > have) {
      // Only a writable mapping may grow its file.
      if (!writable) return fail(ERROR_NOT_ENOUGH_MEMORY);
      // The grown part gets its blocks now, as Windows extends the file: a sparse tail on a
      // full disk would fail only when a view is written, with SIGBUS.
      if (int e = ::posix_fallocate(f->fd, static_cast<off_t>(have), static_cast<off_t>(want - have))) {
        const int undone = ::ftruncate(f->fd, static_cast<off_t>(have));  // a part it may have added
        (void)undone;
        // posix_fallocate returns its error number instead of setting errno, so the ftruncate
        // above cannot disturb it.
        return fail(errno_to_win(e));
      }
    }
    // Close-on-exec keeps the copy out of programs this process starts.
    m->fd = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (m->fd < 0) return fail(errno_to_win(errno));
    m->size = want;
  }
  // Reached only when every step succeeded, so a failed creation leaves no name behind.
  if (!key.empty()) s.names[key] = m;
  HANDLE h = handle_insert(m);
  // Clears the last error, because callers tell a new mapping from an existing one by
  // ERROR_ALREADY_EXISTS.
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high, DWORD size_low,
                          LPCSTR name) {
  if (name == nullptr) return CreateFileMappingW(file, sa, protect, size_high, size_low, nullptr);
  return CreateFileMappingW(file, sa, protect, size_high, size_low, from_acp(name).c_str());
}

LPVOID MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes,
                       LPVOID base) {
  std::shared_ptr<Mapping> m = handle_as<Mapping>(mapping);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
  // An offset of 65536 passes and 4096 does not, although mmap itself would accept any page
  // multiple.
  if (offset % kGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  if (base != nullptr && reinterpret_cast<uintptr_t>(base) % kGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  // FILE_MAP_ALL_ACCESS contains the copy bit as well, so the full set has to be ruled out before
  // that bit means a private view.
  bool copy = (access & FILE_MAP_COPY) != 0 && (access & FILE_MAP_ALL_ACCESS) != FILE_MAP_ALL_ACCESS;
  bool write = !copy && (access & FILE_MAP_WRITE) != 0;
  // Copy-on-write views are allowed on every mapping: changes stay private.
  if (write && !m->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Comparing with the remainder avoids overflow in offset + bytes. With a size of 100000 and an
  // offset of 65536, at most 34464 bytes fit, and a byte count of 0 maps exactly those.
  if (offset >= m->size || bytes > m->size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  size_t length = bytes ? bytes : static_cast<size_t>(m->size - offset);
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
  int flags = (copy ? MAP_PRIVATE : MAP_SHARED) | (base ? MAP_FIXED_NOREPLACE : 0);
  void* p = ::mmap(base, length, prot, flags, m->fd, static_cast<off_t>(offset));
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the base as a hint and may map
  // elsewhere; such a view is undone and reported as a bad address.
  if (p == MAP_FAILED || (base && p != base)) {
    if (p != MAP_FAILED) ::munmap(p, length);
    SetLastError(base ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.views[reinterpret_cast<uintptr_t>(p)] = View{length};
  return p;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  return MapViewOfFileEx(mapping, access, offset_high, offset_low, bytes, nullptr);
}

BOOL UnmapViewOfFile(LPCVOID base) {
  State& s = state();
  size_t length;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    // Only the exact start of a view is accepted; an address inside one fails.
    auto it = s.views.find(reinterpret_cast<uintptr_t>(base));
    if (it == s.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second.length;
    // The record goes before the munmap. In the other order, another thread could be given the
    // same address in between and have its new record erased here.
    s.views.erase(it);
  }
  ::munmap(const_cast<void*>(base), length);
  return TRUE;
}

BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes) {
  uintptr_t a = reinterpret_cast<uintptr_t>(base);
  uintptr_t start, end;
  {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    // Finds the first view starting above the address, so the candidate is the one before it; at
    // begin() there is none.
    auto it = s.views.upper_bound(a);
    if (it == s.views.begin()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    --it;
    uintptr_t vend = it->first + it->second.length;
    if (a >= vend) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    start = a & ~(kPage - 1);
    // For a view at 0x10000 of length 0x3000, flushing 0x100 bytes at 0x11234 gives start 0x11000,
    // which msync needs page-aligned, and end 0x11334. Zero or too many bytes run to the view's
    // end.
    end = bytes == 0 || bytes > vend - a ? vend : a + bytes;
  }
  if (::msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
    SetLastError(errno_to_win(errno));
    return FALSE;
  }
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  *info = SYSTEM_INFO{};
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = static_cast<DWORD>(kPage);
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  unsigned n = std::thread::hardware_concurrency();
  // The library may return 0 when the count is unknown. The upper limit is the number of bits in
  // the mask below.
  if (n == 0) n = 1;
  if (n > 64) n = 64;
  info->dwNumberOfProcessors = n;
  // Eight processors give 0xFF. Shifting a 64-bit value by 64 is undefined, so that case is
  // handled apart.
  info->dwActiveProcessorMask = n >= 64 ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << n) - 1);
  info->dwProcessorType = PROCESSOR_AMD_X8664;
  info->dwAllocationGranularity = static_cast<DWORD>(kGranularity);
  info->wProcessorLevel = 6;
  info->wProcessorRevision = 0;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) { GetSystemInfo(info); }

}  // extern "C"
