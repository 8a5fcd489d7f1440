// Picture data as OleLoadPicture reads it from a stream on global memory (GIF, JPEG, BMP, ICO):
// the readers stay within the bytes and either give a picture of a sane size that renders, or
// refuse with CTL_E_INVALIDPICTURE; a released picture leaves no GDI or user object behind.
#include <win/kernel.h>
#include <win/kernel/memory.h>
#include <win/olectl.h>
#include <win/user.h>

#include <cstdint>
#include <cstring>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  HANDLE self = GetCurrentProcess();
  DWORD gdi = GetGuiResources(self, GR_GDIOBJECTS), user = GetGuiResources(self, GR_USEROBJECTS);
  // The block has the input's exact size, so a read past it is caught.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  FUZZ_CHECK(mem != nullptr || size == 0);
  if (!mem) return 0;
  if (size) std::memcpy(GlobalLock(mem), data, size);
  IStream* s = nullptr;
  FUZZ_CHECK(CreateStreamOnHGlobal(mem, TRUE, &s) == S_OK);
  IPicture* p = nullptr;
  HRESULT hr = OleLoadPicture(s, (LONG)size, FALSE, IID_IPicture, reinterpret_cast<void**>(&p));
  s->Release();
  if (hr != S_OK) {
    FUZZ_CHECK(hr == CTL_E_INVALIDPICTURE && p == nullptr);
    return 0;
  }
  LONG w = 0, h = 0;
  FUZZ_CHECK(p->get_Width(&w) == S_OK && p->get_Height(&h) == S_OK);
  FUZZ_CHECK(w > 0 && h > 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bm = CreateBitmap(8, 8, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bm);
  FUZZ_CHECK(p->Render(dc, 0, 0, 8, 8, 0, h, w, -h, nullptr) == S_OK);
  SelectObject(dc, old);
  DeleteObject(bm);
  DeleteDC(dc);
  FUZZ_CHECK(p->Release() == 0);
  FUZZ_CHECK(GetGuiResources(self, GR_GDIOBJECTS) == gdi);
  FUZZ_CHECK(GetGuiResources(self, GR_USEROBJECTS) == user);
  return 0;
}
