// Icons compiled by winrc: each .ico becomes a group whose entries name its RT_ICON images, the
// group loads at the size asked for, and a static control of a dialog template shows its icon.
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/resource.h>
#include <win/user.h>
#include <winp/gdi.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies a resource of the running program into a string. A name that is not found gives an empty
// string, so callers can test for absence without touching a null pointer.
std::string bytes(LPCWSTR name, LPCWSTR type) {
  HRSRC r = FindResourceW(nullptr, name, type);
  if (!r) return {};
  const char* p = static_cast<const char*>(LockResource(LoadResource(nullptr, r)));
  return std::string(p, SizeofResource(nullptr, r));
}

struct Canvas {
  HDC dc;
  HBITMAP bm;
  HGDIOBJ old;
  uint32_t* px = nullptr;
  LONG cx;
  Canvas(LONG w, LONG h, uint32_t fill) : cx(w) {
    BITMAPINFO bmi{};
    // The negative height makes the rows run from the top, so px[y * cx + x] is the pixel at (x,
    // y). At 32 bits a row has no padding, and cx alone is the stride.
    bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    bm = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    px = static_cast<uint32_t*>(bits);
    old = SelectObject(dc, bm);
    for (LONG i = 0; i < w * h; ++i) px[i] = fill;
  }
  ~Canvas() {
    // The bitmap has to leave the DC first, because GDI does not delete a bitmap that is still
    // selected.
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
  }
  // The top byte is dropped, since GDI drawing does not keep it at a fixed value.
  uint32_t at(LONG x, LONG y) const { return px[y * cx + x] & 0xFFFFFF; }
};

const uint32_t S = 0x808080;

class IconResource : public winp::testing::RootTest {};

TEST_F(IconResource, GroupsNameTheirImages) {
  for (int group : {7, 8}) {
    SCOPED_TRACE(group);
    std::string g = bytes(MAKEINTRESOURCEW(group), RT_GROUP_ICON);
    // A group is a 6-byte header and 14 bytes for each image, so three images make 48 bytes.
    ASSERT_EQ(g.size(), 6u + 3 * 14);
    EXPECT_EQ(g.substr(0, 6), std::string("\0\0\1\0\3\0", 6));
    for (int i = 0; i < 3; ++i) {
      // The id is the last two bytes of an entry, low byte first. The casts keep a byte of 0x80 or
      // more from being sign-extended into the result.
      int id = (unsigned char)g[6 + i * 14 + 12] | (unsigned char)g[6 + i * 14 + 13] << 8;
      // Ids run on from one group to the next: group 7 names 1, 2 and 3, group 8 names 4, 5 and 6.
      EXPECT_EQ(id, (group - 7) * 3 + i + 1);
      uint32_t size = 0;
      // The byte count at offset 8 of the entry must equal the size of the RT_ICON resource it
      // names. It is copied out because the field need not be aligned.
      std::memcpy(&size, &g[6 + i * 14 + 8], 4);
      EXPECT_EQ(bytes(MAKEINTRESOURCEW(id), RT_ICON).size(), size);
    }
  }
  EXPECT_TRUE(bytes(MAKEINTRESOURCEW(7), RT_ICON).empty());  // the group's name is no image
}

TEST_F(IconResource, TheGroupLoadsAtTheSizeAskedFor) {
  // The 4 x 4 image: red, green and white over see-through mask bits, blue.
  HICON ic = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(8), IMAGE_ICON, 4, 4, 0));
  ASSERT_NE(ic, nullptr) << GetLastError();
  Canvas cv(4, 4, S);
  // Zero width and height without DI_DEFAULTSIZE draw the icon at its own size, here 4 x 4.
  ASSERT_TRUE(DrawIconEx(cv.dc, 0, 0, ic, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(cv.at(0, 0), 0xFF0000u);
  EXPECT_EQ(cv.at(1, 0), 0x807F80u);  // green xored over grey
  EXPECT_EQ(cv.at(2, 0), 0x0000FFu);
  EXPECT_EQ(cv.at(3, 0), 0x7F7F7Fu);
  DestroyIcon(ic);
}

TEST_F(IconResource, AStaticControlOfATemplateShowsItsIcon) {
  HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(300), nullptr, nullptr, 0);
  ASSERT_NE(dlg, nullptr) << GetLastError();
  HWND st = GetDlgItem(dlg, 1000);
  ASSERT_NE(st, nullptr);
  HICON ic = reinterpret_cast<HICON>(SendMessageW(st, STM_GETICON, 0, 0));
  // LoadIconW gives the same handle for the same resource each time, so equal handles show that
  // the control holds the shared icon and not a copy.
  EXPECT_EQ(ic, LoadIconW(nullptr, MAKEINTRESOURCEW(7)));  // the shared icon of the module
  Canvas cv(32, 32, S);
  RECT area{0, 0, 32, 32};
  ASSERT_TRUE(winp::ui::draw_image(cv.dc, area, ic, IMAGE_ICON, false));
  EXPECT_NE(cv.at(16, 16), S);
  WCHAR text[8] = {1};
  EXPECT_EQ(GetWindowTextW(st, text, 8), 0);  // the ordinal is no label
  DestroyWindow(dlg);
}

// The static paints its icon itself: what its window shows is what the icon draws.
TEST_F(IconResource, AStaticControlPaintsItsIcon) {
  HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(300), nullptr, nullptr, 0);
  ASSERT_NE(dlg, nullptr) << GetLastError();
  ShowWindow(dlg, SW_SHOW);
  // UpdateWindow has the pending paint done at once. No message loop runs here, so without these
  // calls the pixels could be read before anything was drawn.
  UpdateWindow(dlg);
  HWND st = GetDlgItem(dlg, 1000);
  ASSERT_NE(st, nullptr);
  UpdateWindow(st);
  HICON ic = reinterpret_cast<HICON>(SendMessageW(st, STM_GETICON, 0, 0));
  RECT rc;
  GetClientRect(st, &rc);
  ASSERT_GE(rc.right, 32);
  ASSERT_GE(rc.bottom, 32);
  Canvas want(32, 32, S), got(32, 32, S);
  // The expected picture over the static's own background.
  HDC wdc = GetDC(st);
  ASSERT_TRUE(BitBlt(want.dc, 0, 0, 32, 32, wdc, 0, 0, SRCCOPY));
  RECT area{0, 0, 32, 32};
  HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
  // The fill covers whatever was copied from the window, so the expected picture rests on the face
  // colour and the icon alone.
  FillRect(want.dc, &area, face);
  ASSERT_TRUE(winp::ui::draw_image(want.dc, area, ic, IMAGE_ICON, false));
  ASSERT_TRUE(BitBlt(got.dc, 0, 0, 32, 32, wdc, 0, 0, SRCCOPY));
  ReleaseDC(st, wdc);
  // Mismatches are summed, so a wrong picture gives one failure with a count and not up to 1024 of
  // them.
  int differ = 0;
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 32; ++x) differ += got.at(x, y) != want.at(x, y);
  EXPECT_EQ(differ, 0);
  EXPECT_NE(got.at(16, 16), GetSysColor(COLOR_BTNFACE) & 0xFFFFFF) << "the icon, not the background";
  DestroyWindow(dlg);
}

TEST_F(IconResource, AStaticControlDeletesTheBitmapItLoaded) {
  HANDLE self = GetCurrentProcess();
  // The counts below are compared with this starting value, because the process may already own
  // GDI objects.
  DWORD gdi = GetGuiResources(self, GR_GDIOBJECTS);
  HWND dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(300), nullptr, nullptr, 0);
  ASSERT_NE(dlg, nullptr);
  HWND st = GetDlgItem(dlg, 1001);
  HGDIOBJ bm = reinterpret_cast<HGDIOBJ>(SendMessageW(st, STM_GETIMAGE, IMAGE_BITMAP, 0));
  ASSERT_EQ(GetObjectType(bm), (DWORD)OBJ_BITMAP);
  EXPECT_EQ(GetGuiResources(self, GR_GDIOBJECTS), gdi + 1);
  {
    // The inner block ends the canvas before the next count, which its DC and bitmap would
    // otherwise raise.
    Canvas cv(2, 2, S);
    RECT area{0, 0, 2, 2};
    ASSERT_TRUE(winp::ui::draw_image(cv.dc, area, bm, IMAGE_BITMAP, false));
    EXPECT_EQ(cv.at(0, 0), 0xFF0000u);
    EXPECT_EQ(cv.at(1, 1), 0xFFFFFFu);
  }
  // Destroying the dialog destroys its controls too, and the count must then fall back to the
  // start.
  DestroyWindow(dlg);
  EXPECT_EQ(GetGuiResources(self, GR_GDIOBJECTS), gdi);
  // One handed out by STM_SETIMAGE is the caller's to delete.
  dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(300), nullptr, nullptr, 0);
  st = GetDlgItem(dlg, 1001);
  HGDIOBJ mine = CreateBitmap(1, 1, 1, 32, nullptr);
  // STM_SETIMAGE returns the image it replaces, here the one loaded from the template. From then
  // on the test owns both bitmaps, and both must outlive the dialog.
  HGDIOBJ loaded = reinterpret_cast<HGDIOBJ>(SendMessageW(st, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(mine)));
  DestroyWindow(dlg);
  EXPECT_EQ(GetObjectType(mine), (DWORD)OBJ_BITMAP);
  EXPECT_EQ(GetObjectType(loaded), (DWORD)OBJ_BITMAP);
  DeleteObject(mine);
  DeleteObject(loaded);
  EXPECT_EQ(GetGuiResources(self, GR_GDIOBJECTS), gdi);
}

}  // namespace
