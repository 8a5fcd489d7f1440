// The picture control's load on arbitrary data: the GIF block walk, the frame extraction and the
// decoding of each frame, into a real control window. A load that succeeds has a surface within
// the bounds and at most the frame cap; a failed one leaves the control empty.
#include <win/windows.h>

#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "picture_ex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  static HWND child = [] {
    HWND top = CreateWindowExW(0, u"STATIC", u"fuzz", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    return CreateWindowExW(0, u"STATIC", u"", WS_CHILD, 0, 0, 10, 10, top, nullptr, nullptr, nullptr);
  }();
  FUZZ_CHECK(child != nullptr);
  CPictureEx pic;
  FUZZ_CHECK(pic.SubclassWindow(child));
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
  FUZZ_CHECK(mem != nullptr);
  std::memcpy(GlobalLock(mem), data, size);
  GlobalUnlock(mem);
  const BOOL ok = pic.LoadFromMemory(mem, DWORD(size));
  GlobalFree(mem);
  if (ok) {
    const SIZE s = pic.PictureSize();
    FUZZ_CHECK(s.cx > 0 && s.cy > 0 && s.cx <= CPictureEx::kMaxSide && s.cy <= CPictureEx::kMaxSide);
    FUZZ_CHECK(pic.FrameCount() <= CPictureEx::kMaxFrames);
    // Single pictures are drawn at once; animations are not played here.
    if (pic.FrameCount() < 2) pic.StartAnimation();
  } else {
    FUZZ_CHECK(pic.FrameCount() == 0);
    FUZZ_CHECK(!pic.StartAnimation());
  }
  pic.ReleasePicture();
  pic.UnsubclassWindow();
  return 0;
}
