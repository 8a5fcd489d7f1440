// GlobalAlloc, LocalAlloc and HeapAlloc over one allocator. Every block
// carries a small header with its size and a tag, so a handle can be checked
// and GlobalSize answered. Moveable blocks are fixed here: the handle is the
// pointer, which Windows allows callers to rely on only through GlobalLock.
#include <win/kernel/core.h>
#include <win/kernel/memory.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kTag = 0x574D454D424C4B31ull;  // marks a live block

struct alignas(16) Header {
  uint64_t tag;
  uint64_t size;
};

void* alloc_block(SIZE_T bytes, bool zero) {
  if (bytes > (SIZE_T)1 << 40) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Header* h = static_cast<Header*>(zero ? std::calloc(1, sizeof(Header) + bytes) : std::malloc(sizeof(Header) + bytes));
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  h->tag = kTag;
  h->size = bytes;
  return h + 1;
}

Header* header_of(LPCVOID p) {
  if (!p) return nullptr;
  Header* h = const_cast<Header*>(static_cast<const Header*>(p)) - 1;
  return h->tag == kTag ? h : nullptr;
}

// Returns the block on failure (like Windows), null on success.
void* free_block(void* p) {
  if (!p) return nullptr;
  Header* h = header_of(p);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return p;
  }
  h->tag = 0;
  std::free(h);
  return nullptr;
}

void* realloc_block(void* p, SIZE_T bytes, bool zero) {
  Header* h = header_of(p);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t old = h->size;
  Header* n = static_cast<Header*>(std::realloc(h, sizeof(Header) + bytes));
  if (!n) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  n->size = bytes;
  if (zero && bytes > old) std::memset(reinterpret_cast<char*>(n + 1) + old, 0, bytes - old);
  return n + 1;
}

SIZE_T size_of(LPCVOID p) {
  Header* h = header_of(p);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return h->size;
}

int g_process_heap;  // its address is the heap handle

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return alloc_block(bytes, (flags & GMEM_ZEROINIT) != 0); }
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
  return realloc_block(mem, bytes, (flags & GMEM_ZEROINIT) != 0);
}
LPVOID GlobalLock(HGLOBAL mem) {
  if (!header_of(mem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return mem;
}
BOOL GlobalUnlock(HGLOBAL mem) {
  if (!header_of(mem)) SetLastError(ERROR_INVALID_HANDLE);
  else SetLastError(NO_ERROR);
  return FALSE;  // the lock count is zero afterwards
}
SIZE_T GlobalSize(HGLOBAL mem) { return size_of(mem); }
HGLOBAL GlobalFree(HGLOBAL mem) { return free_block(mem); }
HGLOBAL GlobalHandle(LPCVOID p) { return header_of(p) ? const_cast<LPVOID>(p) : nullptr; }

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return alloc_block(bytes, (flags & LMEM_ZEROINIT) != 0); }
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) {
  return realloc_block(mem, bytes, (flags & LMEM_ZEROINIT) != 0);
}
LPVOID LocalLock(HLOCAL mem) { return GlobalLock(mem); }
BOOL LocalUnlock(HLOCAL mem) { return GlobalUnlock(mem); }
SIZE_T LocalSize(HLOCAL mem) { return size_of(mem); }
HLOCAL LocalFree(HLOCAL mem) { return free_block(mem); }

HANDLE GetProcessHeap(void) { return &g_process_heap; }
LPVOID HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) { return alloc_block(bytes, (flags & HEAP_ZERO_MEMORY) != 0); }
LPVOID HeapReAlloc(HANDLE, DWORD flags, LPVOID p, SIZE_T bytes) {
  return realloc_block(p, bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}
BOOL HeapFree(HANDLE, DWORD, LPVOID p) { return free_block(p) == nullptr; }
SIZE_T HeapSize(HANDLE, DWORD, LPCVOID p) { return header_of(p) ? header_of(p)->size : (SIZE_T)-1; }

}  // extern "C"
