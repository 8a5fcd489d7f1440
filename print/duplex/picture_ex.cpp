/*
 * Loads a picture from a resource or from memory and shows it through an off-screen surface,
 * animated if it is a GIF of several frames. Loading walks the GIF block by block, wraps each
 * frame as a small GIF of its own and has OLE decode it; PrepareSurface then sizes the control and
 * makes the surface. StartAnimation draws a single picture once or starts a thread that renders
 * frame after frame, and OnPaint only copies the surface to the window. Thread and control meet in
 * Shared, whose lock guards the drawing contexts. The frame list is changed only after
 * StopAnimation, so loading must come before starting, and a new load stops the old thread.
 */
#include "picture_ex.h"

#include <algorithm>
#include <cstring>

namespace {

enum BlockKind { kNone, kApplication, kComment, kControl, kPlainText, kImage, kTrailer };

// Bytes of the colour table a packed byte announces (bit 7 set).
DWORD TableSize(BYTE packed) { return (packed & 0x80) ? 3u * (1u << ((packed & 7) + 1)) : 0; }

// Takes the pointer by reference and clears it, so a second call on the same variable does
// nothing.
void Release(IPicture*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The whole source picture, the right way up.
HRESULT RenderWhole(IPicture* p, HDC dc, LONG x, LONG y, LONG cx, LONG cy) {
  OLE_XSIZE_HIMETRIC hw = 0;
  OLE_YSIZE_HIMETRIC hh = 0;
  p->get_Width(&hw);
  p->get_Height(&hh);
  // Picture coordinates run upwards from the bottom edge, so the source starts at the full height
  // and extends by its negative; a positive height would draw it upside down.
  return p->Render(dc, x, y, cx, cy, 0, hh, hw, -hh, nullptr);
}

}  // namespace

BEGIN_MESSAGE_MAP(CPictureEx, CStatic)
ON_WM_PAINT()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CPictureEx::Shared::Shared() {
  InitializeCriticalSection(&lock);
  // A manual-reset event stays set until StopAnimation resets it, so a stop request is not lost if
  // the thread is drawing and not yet waiting.
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CPictureEx::Shared::~Shared() {
  for (FrameInfo& f : frames) Release(f.picture);
  if (save) {
    // The original bitmap goes back in first, because a bitmap still selected into a context
    // cannot be deleted.
    SelectObject(save, save_old);
    DeleteDC(save);
  }
  if (save_bitmap) DeleteObject(save_bitmap);
  if (surface) {
    SelectObject(surface, surface_old);
    DeleteDC(surface);
  }
  if (surface_bitmap) DeleteObject(surface_bitmap);
  if (stop_event) CloseHandle(stop_event);
  DeleteCriticalSection(&lock);
}

CPictureEx::CPictureEx() : m_shared(new Shared) { m_hExitEvent = m_shared->stop_event; }

// ReleasePicture has to come first because it stops the thread. If the thread does not stop in
// time, m_shared is replaced by a new object, so the delete does not hit the one still in use.
CPictureEx::~CPictureEx() {
  ReleasePicture();
  delete m_shared;
}

size_t CPictureEx::FrameCount() const { return m_shared->frames.size(); }

// Exchanging 0 for 0 changes nothing and serves as an atomic read of a value the thread writes.
UINT CPictureEx::CurrentFrame() const { return static_cast<UINT>(InterlockedCompareExchange(&m_shared->frame, 0, 0)); }

bool CPictureEx::IsPlaying() const { return InterlockedCompareExchange(&m_shared->playing, 0, 0) != 0; }

bool CPictureEx::SurfacePixels(std::vector<COLORREF>& out) const {
  out.clear();
  Shared& s = *m_shared;
  EnterCriticalSection(&s.lock);
  if (s.surface) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = s.width;
    // A negative height asks for the top row first; a positive one would give the rows bottom up.
    bmi.bmiHeader.biHeight = -s.height;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> px(static_cast<size_t>(s.width) * s.height);
    // The bitmap leaves the context for the copy and goes back.
    SelectObject(s.surface, s.surface_old);
    if (GetDIBits(s.surface, s.surface_bitmap, 0, static_cast<UINT>(s.height), px.data(), &bmi, DIB_RGB_COLORS) ==
        s.height)
      for (DWORD v : px) out.push_back(RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF));
    SelectObject(s.surface, s.surface_bitmap);
  }
  LeaveCriticalSection(&s.lock);
  return !out.empty();
}

BOOL CPictureEx::LoadFromResource(UINT id, LPCWSTR type) {
  HINSTANCE inst = AfxGetResourceHandle();
  HRSRC res = FindResourceW(inst, MAKEINTRESOURCEW(id), type);
  if (!res) return FALSE;
  HGLOBAL data = LoadResource(inst, res);
  const DWORD size = SizeofResource(inst, res);
  const void* bytes = data ? LockResource(data) : nullptr;
  if (!bytes || !size) return FALSE;
  // The bytes are copied because LoadFromMemory needs a global memory handle it can build a stream
  // on, which a locked resource is not.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!mem) return FALSE;
  void* dst = GlobalLock(mem);
  if (!dst) {
    GlobalFree(mem);
    return FALSE;
  }
  std::memcpy(dst, bytes, size);
  GlobalUnlock(mem);
  const BOOL ok = LoadFromMemory(mem, size);
  // LoadFromMemory keeps no pointer into the block once it returns, so it can be freed whether the
  // load worked or not.
  GlobalFree(mem);
  return ok;
}

// The kind and length of the block at `at`; false when the block is none of
// the known ones or does not end inside the data. Sums are 64-bit so no
// length can wrap.
bool CPictureEx::ParseBlocks(DWORD at, DWORD& length, int& kind) const {
  const BYTE* d = m_pRawData;
  const unsigned long long size = m_nDataSize;
  kind = kNone;
  if (at >= size) return false;
  // Sub-blocks from `pos`: each a length byte and that many bytes, up to a zero length byte.
  auto sub_blocks = [&](unsigned long long pos, unsigned long long& sum) {
    sum = 0;
    for (;;) {
      if (pos >= size) return false;
      const BYTE n = d[pos];
      if (n == 0) return true;
      // Counts the length byte as well as its data: 03 a b c 00 gives a sum of 4, and the closing
      // zero is added by the caller as the final + 1.
      sum += n + 1ull;
      pos += n + 1ull;
      if (sum > 0x7FFFFFFE) return false;
    }
  };
  unsigned long long len = 0, sum = 0;
  if (d[at] == 0x21) {
    if (at + 2ull > size) return false;
    switch (d[at + 1]) {
      case 0xFF:
        kind = kApplication;
        // The sub-blocks follow two introducer bytes, a size byte and eleven bytes of application
        // identifier, 14 in all. Plain text has twelve bytes in that place, hence 15 below.
        if (!sub_blocks(at + 14ull, sum)) return false;
        len = 14 + sum + 1;
        break;
      case 0xFE:
        kind = kComment;
        if (!sub_blocks(at + 2ull, sum)) return false;
        len = 2 + sum + 1;
        break;
      case 0xF9:
        kind = kControl;
        if (at + 3ull > size) return false;
        // The usual form is 21 F9 04, four data bytes and a closing zero, which makes 8.
        if (d[at + 2] == 4) {
          len = 8;
        } else {
          // Not the usual four bytes: walked as any extension, so the walk keeps step.
          if (!sub_blocks(at + 2ull, sum)) return false;
          len = 2 + sum + 1;
        }
        break;
      case 0x01:
        kind = kPlainText;
        if (!sub_blocks(at + 15ull, sum)) return false;
        len = 15 + sum + 1;
        break;
      default: return false;
    }
  } else if (d[at] == 0x2C) {
    kind = kImage;
    if (at + 10ull > size) return false;
    // The descriptor takes 10 bytes with its flags in the last one, then come an optional local
    // colour table and one byte of code size. Flags of 0x81 announce 3 * 4 = 12 table bytes, so
    // the sub-blocks start at offset 23.
    const unsigned long long table = TableSize(d[at + 9]);
    if (!sub_blocks(at + 10ull + table + 1, sum)) return false;
    len = 10 + table + 1 + sum + 1;
  } else if (d[at] == 0x3B) {
    kind = kTrailer;
    len = 1;
  } else {
    return false;
  }
  // Checked once for all kinds, so a caller may read anywhere in a block that was accepted and may
  // step over it without leaving the data.
  if (at + len > size) return false;
  length = static_cast<DWORD>(len);
  return true;
}

// One frame from `at`: its first block, the end of its last block and what
// its graphic control extension and image descriptor say. False when no
// further frame is there.
bool CPictureEx::WalkFrame(DWORD& at, FrameInfo* info, DWORD* first, DWORD* end) const {
  DWORD len = 0;
  int kind = kNone;
  for (;;) {
    if (!ParseBlocks(at, len, kind)) return false;
    if (kind == kApplication || kind == kComment) {
      at += len;
      continue;
    }
    break;
  }
  // A trailer ends the walk here, which is how the normal end of a GIF is reported.
  if (kind != kControl && kind != kImage && kind != kPlainText) return false;
  FrameInfo f;
  // Set before the control block is stepped over, so the range cut out for the frame includes its
  // transparency and timing.
  if (first) *first = at;
  if (kind == kControl) {
    // A control block of unusual size may be too short to hold these fields; an empty one has a
    // length of 3. The defaults then stay.
    if (len >= 8) {
      f.delay = m_pRawData[at + 4] | (m_pRawData[at + 5] << 8);
      // Bits 2 to 4 hold the disposal: a flag byte of 0x09 gives (9 >> 2) & 7 = 2.
      f.disposal = (m_pRawData[at + 3] >> 2) & 7;
    }
    at += len;
    for (;;) {
      if (!ParseBlocks(at, len, kind)) return false;
      // Further control blocks are stepped over as well, so the delay and disposal of the first
      // one stand.
      if (kind == kApplication || kind == kComment || kind == kControl) {
        at += len;
        continue;
      }
      break;
    }
    if (kind != kImage && kind != kPlainText) return false;
  }
  if (kind == kImage) {
    // Two-byte values are stored low byte first: 40 01 is 0x0140, or 320. A plain text frame skips
    // this and keeps a size of 0, which LoadFromMemory fills in later.
    const BYTE* b = m_pRawData + at;
    f.left = b[1] | (b[2] << 8);
    f.top = b[3] | (b[4] << 8);
    f.width = b[5] | (b[6] << 8);
    f.height = b[7] | (b[8] << 8);
  }
  // The offset moves past the frame, so the next call with the same variable finds the next one.
  at += len;
  if (end) *end = at;
  if (info) *info = f;
  return true;
}

bool CPictureEx::DecodeWhole(HGLOBAL mem, DWORD size, IPicture** out) const {
  *out = nullptr;
  IStream* stream = nullptr;
  // FALSE leaves the memory with the caller when the stream is released. The picture handed out
  // belongs to the caller, who must release it.
  if (FAILED(CreateStreamOnHGlobal(mem, FALSE, &stream)) || !stream) return false;
  const HRESULT hr = OleLoadPicture(stream, static_cast<LONG>(size), FALSE, IID_IPicture, reinterpret_cast<void**>(out));
  stream->Release();
  if (FAILED(hr)) *out = nullptr;
  return *out != nullptr;
}

// Drops the former picture, then decodes other formats and GIFs of one frame as a whole and cuts
// up GIFs of several. The control must already have its window, or PrepareSurface refuses. On
// FALSE the former picture is gone too.
BOOL CPictureEx::LoadFromMemory(HGLOBAL mem, DWORD size) {
  ReleasePicture();
  const BYTE* data = mem ? static_cast<const BYTE*>(GlobalLock(mem)) : nullptr;
  if (!data) return FALSE;
  m_nDataSize = size;
  m_pRawData = data;
  m_pGIFHeader = data;
  auto unlock = [&] {
    GlobalUnlock(mem);
    m_pRawData = m_pGIFHeader = m_pGIFLSDescriptor = nullptr;
  };
  const bool gif = size >= 6 && std::memcmp(data, "GIF", 3) == 0 &&
                   (std::memcmp(data + 3, "87a", 3) == 0 || std::memcmp(data + 3, "89a", 3) == 0);
  if (!gif) {
    unlock();
    IPicture* pic = nullptr;
    if (!DecodeWhole(mem, size, &pic)) return FALSE;
    OLE_XSIZE_HIMETRIC hw = 0;
    OLE_YSIZE_HIMETRIC hh = 0;
    pic->get_Width(&hw);
    pic->get_Height(&hh);
    HDC dc = ::GetDC(m_hWnd);
    const int dpi_x = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    const int dpi_y = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ::ReleaseDC(m_hWnd, dc);
    m_pPicture = pic;
    // Picture sizes come in hundredths of a millimetre, 2540 to the inch, and adding 1270 rounds
    // to the nearest pixel. At 96 dpi a width of 1000 gives 97270 / 2540 = 38.
    m_width = static_cast<LONG>((static_cast<long long>(hw) * dpi_x + 1270) / 2540);
    m_height = static_cast<LONG>((static_cast<long long>(hh) * dpi_y + 1270) / 2540);
    if (!PrepareSurface(m_width, m_height)) {
      ReleasePicture();
      return FALSE;
    }
    return TRUE;
  }
  // Header, logical screen descriptor and the global colour table, all inside the data.
  if (size < 13 || 13ull + TableSize(data[10]) > size) {
    unlock();
    ReleasePicture();
    return FALSE;
  }
  m_bIsGif = TRUE;
  m_pGIFLSDescriptor = data + 6;
  m_nGlobalCTSize = TableSize(data[10]);
  m_width = data[6] | (data[7] << 8);
  m_height = data[8] | (data[9] << 8);
  const DWORD start = 13 + m_nGlobalCTSize;

  size_t count = 0;
  // A first pass only counts, before anything is decoded. It stops at kMaxFrames + 1, which is
  // enough to tell that there are too many.
  for (DWORD at = start; count <= kMaxFrames && WalkFrame(at, nullptr, nullptr, nullptr);) ++count;
  if (count == 0 || count > kMaxFrames || m_width > kMaxSide || m_height > kMaxSide) {
    unlock();
    ReleasePicture();
    return FALSE;
  }
  if (count == 1) {
    unlock();
    if (!DecodeWhole(mem, size, &m_pPicture)) {
      ReleasePicture();
      return FALSE;
    }
  } else {
    unsigned long long decoded = 0;
    bool over = false;
    DWORD at = start;
    m_nCurrOffset = start;
    FrameInfo f;
    DWORD first = 0, end = 0;
    // WalkFrame has already moved `at` on when the body runs, so each `continue` below leaves out
    // one frame and cannot repeat it.
    while (!over && WalkFrame(at, &f, &first, &end)) {
      m_nCurrOffset = at;
      const size_t frame_len = end - first;
      // Header and screen descriptor, global colour table, the frame's blocks and a trailer byte.
      // With a table of 768 bytes and a frame of 500 that is 13 + 768 + 500 + 1 = 1282.
      const size_t total = 13 + m_nGlobalCTSize + frame_len + 1;
      HGLOBAL one = GlobalAlloc(GMEM_FIXED, total);
      if (!one) continue;
      BYTE* p = static_cast<BYTE*>(GlobalLock(one));
      std::memcpy(p, data, 13 + m_nGlobalCTSize);
      std::memcpy(p + 13 + m_nGlobalCTSize, data + first, frame_len);
      p[total - 1] = 0x3B;
      GlobalUnlock(one);
      IStream* stream = nullptr;
      // TRUE hands the block over to the stream, so it is freed here only when no stream was made.
      if (FAILED(CreateStreamOnHGlobal(one, TRUE, &stream)) || !stream) {
        GlobalFree(one);
        continue;
      }
      IPicture* pic = nullptr;
      const HRESULT hr =
          OleLoadPicture(stream, static_cast<LONG>(total), FALSE, IID_IPicture, reinterpret_cast<void**>(&pic));
      stream->Release();  // frees the one-frame block
      if (FAILED(hr) || !pic) continue;
      // A frame without an image descriptor takes the decoded picture's own size.
      if (f.width == 0 || f.height == 0) {
        OLE_XSIZE_HIMETRIC hw = 0;
        OLE_YSIZE_HIMETRIC hh = 0;
        pic->get_Width(&hw);
        pic->get_Height(&hh);
        f.width = static_cast<LONG>((static_cast<long long>(hw) * 96 + 1270) / 2540);
        f.height = static_cast<LONG>((static_cast<long long>(hh) * 96 + 1270) / 2540);
      }
      // Frames are drawn only within the logical screen; one wholly outside it is left out.
      if (f.left >= m_width || f.top >= m_height || f.width <= 0 || f.height <= 0) {
        pic->Release();
        continue;
      }
      // Counted at four bytes a pixel over all frames kept. Frames of 320 by 240 take 307200 bytes
      // each, so the 874th passes the limit of 256 MiB and the whole load fails.
      decoded += static_cast<unsigned long long>(f.width) * f.height * 4;
      if (decoded > kMaxDecodedBytes) {
        pic->Release();
        over = true;
        break;
      }
      // The list now owns the picture; ReleasePicture or the destructor of Shared releases it.
      f.picture = pic;
      m_shared->frames.push_back(f);
    }
    unlock();
    if (over || m_shared->frames.empty()) {
      ReleasePicture();
      return FALSE;
    }
  }
  if (!PrepareSurface(m_width, m_height)) {
    ReleasePicture();
    return FALSE;
  }
  return TRUE;
}

BOOL CPictureEx::PrepareSurface(LONG width, LONG height) {
  // Refused while a thread handle is held, because that thread draws on the surface that would be
  // replaced here.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || !m_hWnd || m_hThread) return FALSE;
  SetWindowPos(nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
  HDC dc = ::GetDC(m_hWnd);
  if (!dc) return FALSE;
  Shared& s = *m_shared;
  EnterCriticalSection(&s.lock);
  HDC mem = CreateCompatibleDC(dc);
  // Made to match the window's context, as a fresh memory context would give a monochrome bitmap.
  HBITMAP bm = mem ? CreateCompatibleBitmap(dc, width, height) : nullptr;
  bool ok = mem && bm;
  if (ok) {
    // A surface prepared before goes first.
    if (s.surface) {
      SelectObject(s.surface, s.surface_old);
      DeleteDC(s.surface);
      DeleteObject(s.surface_bitmap);
    }
    s.surface = mem;
    s.surface_bitmap = bm;
    s.surface_old = SelectObject(mem, bm);
    s.width = width;
    s.height = height;
    s.hwnd = m_hWnd;
    m_clrBackground = s.background = GetSysColor(COLOR_BTNFACE);
    RECT all{0, 0, width, height};
    FillRect(mem, &all, GetSysColorBrush(COLOR_MENU));
  } else {
    if (bm) DeleteObject(bm);
    if (mem) DeleteDC(mem);
  }
  LeaveCriticalSection(&s.lock);
  ::ReleaseDC(m_hWnd, dc);
  m_bIsInitialized = ok ? TRUE : FALSE;
  return ok ? TRUE : FALSE;
}

// Needs a successful load first. The result is FALSE even when the thread starts, so callers must
// use HasThread or IsPlaying to learn about an animation.
BOOL CPictureEx::StartAnimation() {
  if (!m_bIsInitialized) return FALSE;
  Shared& s = *m_shared;
  if (m_bIsGif && s.frames.size() >= 2) {
    if (m_hThread) return FALSE;  // already playing
    s.stop = 0;
    s.frame = 0;
    DWORD id = 0;
    // The thread gets only Shared and not the control, so it can outlive the control if it fails
    // to stop.
    m_hThread = CreateThread(nullptr, 0, &CPictureEx::AnimationThread, &s, CREATE_SUSPENDED, &id);
    if (m_hThread) {
      m_bIsPlaying = TRUE;
      ResumeThread(m_hThread);
    }
    return FALSE;
  }
  if (!m_pPicture) return FALSE;
  EnterCriticalSection(&s.lock);
  const bool drawn = SUCCEEDED(RenderWhole(m_pPicture, s.surface, 0, 0, m_width, m_height));
  LeaveCriticalSection(&s.lock);
  if (!drawn) return FALSE;
  ::InvalidateRect(m_hWnd, nullptr, FALSE);
  return TRUE;
}

// The caller must hold the lock. The rectangle is cut at the surface's edges: a frame at left 300
// and 50 wide on a surface of 320 is filled up to 320.
void CPictureEx::FillFrame(Shared& s, const FrameInfo& f, COLORREF color) {
  HBRUSH brush = CreateSolidBrush(color);
  RECT r{f.left, f.top, std::min(f.left + f.width, s.width), std::min(f.top + f.height, s.height)};
  FillRect(s.surface, &r, brush);
  DeleteObject(brush);
}

// Draws a frame, waits for its delay, undoes it as its disposal asks and moves on. The lock is
// held while drawing but not while waiting, so painting goes on between frames. The frame list is
// read without the lock, which relies on ReleasePicture stopping the thread before it changes the
// list.
DWORD WINAPI CPictureEx::AnimationThread(LPVOID param) {
  Shared& s = *static_cast<Shared*>(param);
  InterlockedExchange(&s.playing, 1);
  auto stopped = [&] { return InterlockedCompareExchange(&s.stop, 0, 0) != 0; };
  const size_t n = s.frames.size();
  size_t i = static_cast<size_t>(InterlockedCompareExchange(&s.frame, 0, 0)) % n;
  if (s.frames[i].disposal == 2) {
    EnterCriticalSection(&s.lock);
    FillFrame(s, s.frames[i], s.background);
    LeaveCriticalSection(&s.lock);
  }
  while (!stopped()) {
    const FrameInfo& f = s.frames[i];
    EnterCriticalSection(&s.lock);
    // Disposal 3 means that the area returns to what it was before the frame, so it is copied away
    // before drawing.
    if (f.disposal == 3) {
      s.save = CreateCompatibleDC(s.surface);
      s.save_bitmap = s.save ? CreateCompatibleBitmap(s.surface, f.width, f.height) : nullptr;
      if (s.save_bitmap) {
        s.save_old = SelectObject(s.save, s.save_bitmap);
        BitBlt(s.save, 0, 0, f.width, f.height, s.surface, f.left, f.top, SRCCOPY);
      }
    }
    const bool drawn = SUCCEEDED(RenderWhole(f.picture, s.surface, f.left, f.top, f.width, f.height));
    LeaveCriticalSection(&s.lock);
    if (drawn) ::InvalidateRect(s.hwnd, nullptr, FALSE);
    if (stopped()) break;
    // A frame without its own delay (or a delay too short to see) is shown for 100 ms.
    WaitForSingleObject(s.stop_event, f.delay >= 5 ? static_cast<DWORD>(f.delay) * 10 : 100);
    // Leaving here skips the disposal, so the last frame stays on the surface; a saved copy still
    // held is freed by ReleasePicture.
    if (stopped()) break;
    EnterCriticalSection(&s.lock);
    if (f.disposal == 2) {
      FillFrame(s, f, s.background);
    } else if (f.disposal == 3 && s.save) {
      if (s.save_bitmap) {
        BitBlt(s.surface, f.left, f.top, f.width, f.height, s.save, 0, 0, SRCCOPY);
        SelectObject(s.save, s.save_old);
        DeleteObject(s.save_bitmap);
      }
      DeleteDC(s.save);
      s.save = nullptr;
      s.save_bitmap = nullptr;
      s.save_old = nullptr;
    }
    i = (i + 1) % n;
    // After the last frame the whole surface is cleared, so a new round does not build on what the
    // previous one left.
    if (i == 0) {
      HBRUSH brush = CreateSolidBrush(s.background);
      RECT all{0, 0, s.width, s.height};
      FillRect(s.surface, &all, brush);
      DeleteObject(brush);
    }
    InterlockedExchange(&s.frame, static_cast<LONG>(i));
    LeaveCriticalSection(&s.lock);
  }
  InterlockedExchange(&s.playing, 0);
  return 0;
}

// Also works without a thread. It must not be called with the lock held, because the thread needs
// the lock to finish its frame and the wait would run to its full 5000 ms.
void CPictureEx::StopAnimation() {
  Shared& s = *m_shared;
  m_bIsPlaying = FALSE;
  m_bExitThread = TRUE;
  // The flag is set before the event, so a thread woken by the event finds it.
  InterlockedExchange(&s.stop, 1);
  SetEvent(s.stop_event);
  if (m_hThread) {
    const DWORD r = WaitForSingleObject(m_hThread, 5000);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    if (r != WAIT_OBJECT_0) {
      // The thread still draws: it keeps the surface and frames for good, the control starts afresh.
      OutputDebugStringW(u"CPictureEx: the animation thread did not stop within 5000 ms; its surface is kept\n");
      m_shared = new Shared;
      m_hExitEvent = m_shared->stop_event;
      m_bIsInitialized = FALSE;
      m_pPicture = nullptr;
    }
  }
  // Made ready for the next start. After a timeout this touches the new Shared only, so the old
  // one keeps its stop request and the late thread still ends at its next check.
  ResetEvent(m_shared->stop_event);
  InterlockedExchange(&m_shared->stop, 0);
  m_bExitThread = FALSE;
}

void CPictureEx::ReleasePicture() {
  // Must come first: the thread uses the pictures and contexts freed below.
  StopAnimation();
  Release(m_pPicture);
  Shared& s = *m_shared;
  EnterCriticalSection(&s.lock);
  for (FrameInfo& f : s.frames) Release(f.picture);
  s.frames.clear();
  if (s.save) {
    // The save context can exist without a bitmap in it if creating that bitmap failed, and then
    // there is nothing to put back.
    if (s.save_old) SelectObject(s.save, s.save_old);
    DeleteDC(s.save);
  }
  if (s.save_bitmap) DeleteObject(s.save_bitmap);
  if (s.surface) {
    SelectObject(s.surface, s.surface_old);
    DeleteDC(s.surface);
  }
  if (s.surface_bitmap) DeleteObject(s.surface_bitmap);
  // Cleared so that neither a second call nor the destructor of Shared frees them again.
  s.save = s.surface = nullptr;
  s.save_bitmap = s.surface_bitmap = nullptr;
  s.save_old = s.surface_old = nullptr;
  s.width = s.height = 0;
  s.frame = 0;
  s.background = 0xFFFFFF;
  LeaveCriticalSection(&s.lock);
  m_pGIFHeader = m_pRawData = m_pGIFLSDescriptor = nullptr;
  m_bIsGif = m_bIsPlaying = m_bExitThread = m_bIsInitialized = FALSE;
  m_nCurrFrame = 0;
  m_nCurrOffset = 0;
  m_nDataSize = 0;
  m_nGlobalCTSize = 0;
  m_width = m_height = 0;
  m_clrBackground = 0xFFFFFF;
}

void CPictureEx::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hWnd, &ps);
  Shared& s = *m_shared;
  EnterCriticalSection(&s.lock);
  if (dc && s.surface) {
    RECT client;
    ::GetClientRect(m_hWnd, &client);
    // The copy is limited to the smaller of picture and client area, and the lock keeps the thread
    // from drawing meanwhile. Without a surface the handler still validates the window, or paint
    // messages would keep coming.
    BitBlt(dc, 0, 0, std::min<LONG>(m_width, client.right), std::min<LONG>(m_height, client.bottom), s.surface, 0, 0,
           SRCCOPY);
  }
  LeaveCriticalSection(&s.lock);
  ::EndPaint(m_hWnd, &ps);
}

void CPictureEx::OnDestroy() {
  // Stopped while the window still exists, because the thread invalidates it after each frame it
  // draws. The decoded frames stay until ReleasePicture or the destructor.
  StopAnimation();
  CStatic::OnDestroy();
}
