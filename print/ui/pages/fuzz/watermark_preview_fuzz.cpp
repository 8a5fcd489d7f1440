// The watermark preview from a record of any bytes: the painting of the page's control never
// divides by zero, never tiles without bound and reads the record's texts only within their
// fields; the frame and the white page are always drawn. A picture record draws the rest of the
// input as its file, which the preview's loader either refuses or hands over with its rows
// inside the bytes.
//
// Input: the 816 bytes of a WatermarkRecord (zero-padded), then the picture file's bytes.
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/user.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "driver_devmode.h"
#include "fuzz_check.h"
#include "fuzz_root.h"
#include "watermark_preview.h"

namespace {

constexpr char16_t kPicture[] = u"C:\\fuzz.bmp";

HWND Control(int w, int h) {
  static HWND top =
      CreateWindowExW(0, u"STATIC", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 400, nullptr, nullptr, nullptr, nullptr);
  return CreateWindowExW(0, u"STATIC", u"", WS_CHILD | WS_VISIBLE, 0, 0, w, h, top, nullptr, nullptr, nullptr);
}

// One pixel of the control as 0x00RRGGBB.
uint32_t PixelAt(HWND control, int x, int y) {
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = 1;
  bmi.bmiHeader.biHeight = 1;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  uint32_t* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
  HDC memory = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(memory, bitmap);
  HDC dc = GetDC(control);
  BitBlt(memory, 0, 0, 1, 1, dc, x, y, SRCCOPY);
  ReleaseDC(control, dc);
  const uint32_t pixel = bits ? *bits & 0xFFFFFF : 0xFFFFFFFF;
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(bitmap);
  return pixel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  const std::string& root = winp::fuzz::root();
  WatermarkRecord r{};
  std::memcpy(&r, data, std::min(size, sizeof r));
  const uint8_t* picture = size > sizeof r ? data + sizeof r : nullptr;
  const size_t picture_size = picture ? size - sizeof r : 0;

  // The loader on the picture bytes alone.
  CheckedPicture checked;
  if (CheckPictureBytes(picture, picture_size, &checked)) {
    FUZZ_CHECK(checked.width > 0 && checked.height > 0);
    const size_t stride = (static_cast<size_t>(checked.width) * checked.info.biBitCount + 31) / 32 * 4;
    FUZZ_CHECK(checked.pixels >= picture && checked.pixels + stride * checked.height <= picture + picture_size);
  }

  // A picture record's path names the input's file; a text record keeps its own bytes.
  if (r.Kind == 2) {
    std::ofstream(root + "/c/fuzz.bmp", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(picture), static_cast<std::streamsize>(picture_size));
    if (data[0] & 1) {
      std::memset(r.PicturePath, 0, sizeof r.PicturePath);
      std::memcpy(r.PicturePath, kPicture, sizeof kPicture);
    }
  }
  // Sizes the page gives its previews, and a control too small for any page.
  static const int sizes[][2] = {{117, 163}, {155, 119}, {6, 5}};
  const int* s = sizes[(size > 1 ? data[1] : 0) % 3];
  HWND control = Control(s[0], s[1]);
  FUZZ_CHECK(control);
  PaintWatermarkPreview(control, r);
  if (s[0] > 8 && s[1] > 8) {
    FUZZ_CHECK(PixelAt(control, 2, 2) == WATERMARK_PREVIEW_FRAME);
    FUZZ_CHECK(PixelAt(control, 4, 4) == 0xFFFFFF || r.Kind != 0);
  }
  DestroyWindow(control);
  return 0;
}
