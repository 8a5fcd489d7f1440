// Streams over global memory blocks (CreateStreamOnHGlobal): a read/write position over the
// block, which grows on writes past its end; clones share the block.
#include <win/kernel.h>
#include <win/kernel/memory.h>
#include <win/olectl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
// Implements IStream over a global memory block. Each HGlobalStream keeps its own position, while
// the handle, logical size and mutex live in a Block that clones share through a shared_ptr. Reads
// are cut at the logical size; writes and SetSize go through grow when they need more, which may
// reallocate only while the handle has not been given out. CreateStreamOnHGlobal builds the first
// stream, and GetHGlobalFromStream hands out the handle and so ends reallocation.
const IID IID_ISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace {

const IID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The block and its logical size, shared by a stream and its clones.
struct Block {
  std::mutex mu;
  HGLOBAL mem = nullptr;
  // Bytes of content, which can be less than GlobalSize(mem): a block made here starts with 256
  // bytes allocated and size 0.
  uint64_t size = 0;
  // Takes effect when the last stream sharing the block goes, not when the first one is released.
  bool free_on_release = false;
  bool may_move = false;  // made by the stream: nobody else holds the handle yet
  ~Block() {
    if (free_on_release && mem) GlobalFree(mem);
  }
};

class HGlobalStream final : public IStream {
 public:
  explicit HGlobalStream(std::shared_ptr<Block> b) : b_(std::move(b)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == kUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> l(b_->mu);
    // A position at or past the end reads nothing. With size 100, position 90 and cb 20, n is 10
    // and the result is S_FALSE.
    uint64_t n = pos_ < b_->size ? std::min<uint64_t>(cb, b_->size - pos_) : 0;
    if (n) std::memcpy(pv, static_cast<BYTE*>(GlobalLock(b_->mem)) + pos_, (size_t)n);
    pos_ += n;
    if (read) *read = (ULONG)n;
    return n == cb ? S_OK : S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> l(b_->mu);
    // Growing comes before the copy and before pos_ moves, so a refused write changes neither
    // content nor position.
    if (pos_ + cb > b_->size && !grow(pos_ + cb)) return STG_E_MEDIUMFULL;
    if (cb) std::memcpy(static_cast<BYTE*>(GlobalLock(b_->mem)) + pos_, pv, cb);
    pos_ += cb;
    b_->size = std::max(b_->size, pos_);
    if (written) *written = cb;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* out) override {
    std::lock_guard<std::mutex> l(b_->mu);
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = (int64_t)pos_; break;
      case STREAM_SEEK_END: base = (int64_t)b_->size; break;
      default: return STG_E_INVALIDFUNCTION;
    }
    int64_t to;
    // The position may lie past the end, where a read gives nothing and a write grows the block. A
    // negative or overflowing target is refused with pos_ unchanged.
    if (__builtin_add_overflow(base, move.QuadPart, &to) || to < 0) return STG_E_INVALIDFUNCTION;
    pos_ = (uint64_t)to;
    if (out) out->QuadPart = pos_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
    std::lock_guard<std::mutex> l(b_->mu);
    // Shrinking changes only the logical size: the memory stays allocated, and positions beyond
    // the new end stay where they are.
    if (size.QuadPart > b_->size && !grow(size.QuadPart)) return STG_E_MEDIUMFULL;
    b_->size = size.QuadPart;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override {
    if (!to) return STG_E_INVALIDPOINTER;
    uint64_t done_r = 0, done_w = 0;
    BYTE buf[16384];
    // No lock is held across the loop. Read and Write each take the block's mutex, which is not
    // recursive, so holding it here would deadlock on the first Read, and again when the target is
    // a clone. A cb larger than the content ends at the first empty read.
    while (done_r < cb.QuadPart) {
      ULONG got = 0, put = 0;
      HRESULT hr = Read(buf, (ULONG)std::min<uint64_t>(sizeof buf, cb.QuadPart - done_r), &got);
      if (FAILED(hr)) return hr;
      if (!got) break;
      done_r += got;
      hr = to->Write(buf, got, &put);
      done_w += put;
      if (FAILED(hr)) return hr;
    }
    if (read) read->QuadPart = done_r;
    if (written) written->QuadPart = done_w;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT STDMETHODCALLTYPE Stat(STATSTG* out, DWORD) override {
    if (!out) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> l(b_->mu);
    *out = STATSTG{};
    out->type = STGTY_STREAM;
    out->cbSize.QuadPart = b_->size;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    // The clone starts with one reference, which belongs to the caller. It begins at this stream's
    // position and moves independently afterwards.
    auto* c = new HGlobalStream(b_);
    c->pos_ = pos_;
    *out = c;
    return S_OK;
  }

  // Clearing may_move under the lock means no grow can replace the handle once it is returned.
  // Later writes through this stream or a clone then fit only within GlobalSize.
  HGLOBAL block() const {
    std::lock_guard<std::mutex> l(b_->mu);
    b_->may_move = false;  // the caller holds the handle from now on
    return b_->mem;
  }

 private:
  ~HGlobalStream() = default;

  // Only a block the stream made may move: a caller's handle stays valid.
  bool grow(uint64_t want) {
    // Called with b_->mu held, since it reads and replaces the shared handle.
    if (want > 0x7FFFFFFFull) return false;
    if (!b_->may_move) return GlobalSize(b_->mem) >= want;
    if (GlobalSize(b_->mem) >= want) return true;
    // Doubling keeps a run of small writes from reallocating each time. In a 256-byte block, a
    // want of 310 gives a capacity of 512, while a want of 1000 gives 1000.
    SIZE_T cap = std::max<SIZE_T>((SIZE_T)want, GlobalSize(b_->mem) * 2);
    HGLOBAL m = GlobalReAlloc(b_->mem, cap, GMEM_MOVEABLE);
    if (!m) return false;
    b_->mem = m;
    return true;
  }

  std::shared_ptr<Block> b_;
  // Starts at 1 for the creator, so neither Clone nor CreateStreamOnHGlobal calls AddRef.
  std::atomic<ULONG> refs_{1};
  uint64_t pos_ = 0;
};

}  // namespace

extern "C" {

HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL mem, BOOL delete_on_release, LPSTREAM* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  auto b = std::make_shared<Block>();
  if (mem) {
    if (!GlobalLock(mem)) return E_INVALIDARG;
    // A caller's block counts as full of content from the start, and may_move stays false, so its
    // handle is never replaced.
    b->size = GlobalSize(mem);
  } else {
    mem = GlobalAlloc(GMEM_MOVEABLE, 256);
    if (!mem) return E_OUTOFMEMORY;
    b->size = 0;
    b->may_move = true;
  }
  b->mem = mem;
  b->free_on_release = delete_on_release != FALSE;
  *out = new HGlobalStream(std::move(b));
  return S_OK;
}

HRESULT WINAPI GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* out) {
  if (!stream || !out) return E_INVALIDARG;
  // Other implementations of IStream have no Block to take a handle from, so they are refused.
  auto* s = dynamic_cast<HGlobalStream*>(stream);
  if (!s) return E_INVALIDARG;
  *out = s->block();
  return S_OK;
}

}  // extern "C"
