// VirtualAlloc and VirtualFree over anonymous mappings; large pages through the host's
// transparent large pages.
#include <win/kernel/core.h>
#include <win/kernel/memory.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace {

// Every region VirtualAlloc gave, by its address: the mapping's own start and length (a large-page
// region is cut from a larger mapping to align it).
struct Region {
  // What munmap must receive. For a large-page region it can lie below the address the caller
  // holds.
  void* map;
  // Counts the extra large page too, so one munmap releases the slack on both sides.
  size_t length;
};
// Guards regions(); the mmap and munmap calls run outside it.
std::mutex g_mu;
std::map<void*, Region>& regions() {
  // Never deleted, so memory can still be released while static objects are destroyed.
  static auto* m = new std::map<void*, Region>;
  return *m;
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t large_page_size() {
  // Read once and kept. A missing or unreadable file leaves 0, which makes VirtualAlloc refuse
  // large pages.
  static const size_t size = [] {
    size_t v = 0;
    if (FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r")) {
      unsigned long long n = 0;
      if (std::fscanf(f, "%llu", &n) == 1) v = static_cast<size_t>(n);
      std::fclose(f);
    }
    return v;
  }();
  return size;
}

int protection(DWORD protect) {
  switch (protect) {
    case PAGE_READWRITE: return PROT_READ | PROT_WRITE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_NOACCESS: return PROT_NONE;
    // No valid protection is negative, so the caller can tell this from PROT_NONE. Executable
    // protections end up here.
    default: return -1;
  }
}

}  // namespace

extern "C" {

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
  // Placement at a chosen address is not offered, so committing inside an earlier region fails as
  // well.
  if (address) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  const bool large = (type & MEM_LARGE_PAGES) != 0;
  const DWORD kinds = type & ~DWORD(MEM_LARGE_PAGES);
  const int prot = protection(protect);
  const size_t large_size = large_page_size();
  // A reserve without a commit is refused, while a commit alone allocates a fresh region. Large
  // pages need both flags and a size that is a multiple of the large page.
  if (size == 0 || prot < 0 || (kinds != MEM_COMMIT && kinds != (MEM_COMMIT | MEM_RESERVE)) ||
      (large && (kinds != (MEM_COMMIT | MEM_RESERVE) || large_size == 0 || size % large_size != 0))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t page = page_size();
  // With 4096-byte pages, 5000 becomes 8192. A size near the top of the range wraps to a smaller
  // number, which the next test catches.
  size_t length = (size + page - 1) / page * page;
  if (length < size) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A large-page region starts on a large-page boundary: map one large page more and cut.
  const size_t extra = large ? large_size : 0;
  void* map = ::mmap(nullptr, length + extra, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  char* start = static_cast<char*>(map);
  if (large) {
    uintptr_t at = reinterpret_cast<uintptr_t>(map);
    // With 2 MiB large pages, a mapping at 0x101000 gives a start of 0x200000. The extra page
    // guarantees that the full length still fits after this shift.
    start = reinterpret_cast<char*>((at + large_size - 1) / large_size * large_size);
    ::madvise(start, length, MADV_HUGEPAGE);
  }
  std::lock_guard<std::mutex> lk(g_mu);
  regions()[start] = Region{map, length + extra};
  return start;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
  // A region is released only as a whole; decommitting or freeing a part is refused.
  if (type != MEM_RELEASE || size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Region r{};
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = regions().find(address);
    if (it == regions().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    r = it->second;
    // Erased before the munmap, so a thread that is handed the same address next does not lose its
    // new entry.
    regions().erase(it);
  }
  ::munmap(r.map, r.length);
  return TRUE;
}

SIZE_T WINAPI GetLargePageMinimum(void) { return large_page_size(); }

}  // extern "C"
