// Icons: .ico files and group resources decoded to the pixels written here, the choice of image by
// size, drawing by mask and colour with the DI_ flags and stretching, the system's pictures, the
// refusal of damaged files, and the objects counted by GetGuiResources.
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/resource.h>
#include <win/user.h>
#include <winp/gdi.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>
#include <string>
#include <vector>

namespace {

// Writes the low byte first, as .ico files and DIB headers need: 0x1234 becomes 34 12. Higher bits
// are dropped.
void put16(std::string& s, uint32_t v) { s += (char)(v & 255), s += (char)(v >> 8 & 255); }
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// One icon image: a bottom-up DIB of twice the height, colour rows then mask rows.
struct Image {
  int w = 2, h = 2, bpp = 24;
  // Must hold w * h values. At 8 bits a value is a palette index, not a colour, and only its low
  // byte is written.
  std::vector<uint32_t> px;  // top row first, 0xAARRGGBB
  std::vector<int> mask;     // top row first, 1 = see-through; empty: no mask rows at all
  std::vector<uint32_t> palette;
  std::string bytes() const {
    std::string s;
    put32(s, 40);
    put32(s, w);
    // The height is doubled even when mask is empty, so such an image announces mask rows that it
    // does not carry.
    put32(s, h * 2);
    put16(s, 1);
    put16(s, bpp);
    put32(s, 0);
    put32(s, 0);
    put32(s, 0);
    put32(s, 0);
    put32(s, palette.size());
    put32(s, 0);
    for (uint32_t c : palette) put32(s, c);
    // Rows are padded to whole 32-bit words. Two pixels at 24 bits are 48 bits, so (48 + 31) / 32
    // = 2 words, or 8 bytes; their mask row takes 4 bytes.
    size_t stride = ((w * bpp + 31) / 32) * 4, mstride = ((w + 31) / 32) * 4;
    // Starting at the last row turns the top-first px into the bottom-up order of the DIB.
    for (int y = h - 1; y >= 0; --y) {
      std::string row(stride, '\0');
      for (int x = 0; x < w; ++x) {
        uint32_t c = px[y * w + x];
        if (bpp == 32) std::memcpy(&row[x * 4], &c, 4);
        // On a little-endian machine the first three bytes of 0x00RRGGBB are blue, green, red,
        // which is the order a DIB wants.
        if (bpp == 24) std::memcpy(&row[x * 3], &c, 3);
        if (bpp == 8) row[x] = (char)c;
      }
      s += row;
    }
    if (!mask.empty())
      for (int y = h - 1; y >= 0; --y) {
        std::string row(mstride, '\0');
        // The leftmost pixel is the highest bit of its byte: x = 0 sets 0x80, x = 1 sets 0x40.
        for (int x = 0; x < w; ++x)
          if (mask[y * w + x]) row[x / 8] |= (char)(0x80 >> (x % 8));
        s += row;
      }
    return s;
  }
};

// An .ico file of the images, in order.
std::string ico(const std::vector<Image>& images) {
  // The directory and the image data grow side by side and are joined at the end, since each entry
  // needs the size and position of its image.
  std::string dir, data;
  put16(dir, 0);
  put16(dir, 1);
  put16(dir, images.size());
  // The first image starts after the 6-byte header and one 16-byte entry for each image: at 22 for
  // one image, at 54 for three.
  size_t off = 6 + 16 * images.size();
  for (const Image& im : images) {
    std::string b = im.bytes();
    // The directory has one byte for the width, so a larger value is cut: 40000 is stored as 0x40.
    // The image's own header keeps the full number.
    dir += (char)im.w;
    dir += (char)im.h;
    dir += '\0';
    dir += '\0';
    put16(dir, 1);
    put16(dir, im.bpp);
    put32(dir, b.size());
    // data does not yet include b here, so its size is where this image begins. Appending first
    // would give the end instead.
    put32(dir, off + data.size());
    data += b;
  }
  return dir + data;
}

// Makes an n x n image of one colour with a mask of zeros, so every pixel shows.
Image solid(int n, uint32_t c) {
  Image im;
  im.w = im.h = n;
  im.px.assign(n * n, c);
  im.mask.assign(n * n, 0);
  return im;
}

// A 32-bit canvas filled with one colour.
struct Canvas {
  HDC dc;
  HBITMAP bm;
  HGDIOBJ old;
  uint32_t* px = nullptr;
  LONG cx, cy;
  Canvas(LONG w, LONG h, uint32_t fill) : cx(w), cy(h) {
    BITMAPINFO bmi{};
    // A negative height asks for top-down rows, which lets at() and all() index px from the top
    // left.
    bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    bm = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    px = static_cast<uint32_t*>(bits);
    old = SelectObject(dc, bm);
    for (LONG i = 0; i < w * h; ++i) px[i] = fill;
  }
  ~Canvas() {
    // The old bitmap goes back in first, because a bitmap still selected into a DC cannot be
    // deleted.
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
  }
  uint32_t at(LONG x, LONG y) const { return px[y * cx + x] & 0xFFFFFF; }
  // Lists the pixels row by row from the top without their top byte, so a test can compare the
  // whole canvas with a written list.
  std::vector<uint32_t> all() const {
    std::vector<uint32_t> v;
    for (LONG i = 0; i < cx * cy; ++i) v.push_back(px[i] & 0xFFFFFF);
    return v;
  }
};

const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, K = 0x000000, S = 0x808080;

class IconTest : public winp::testing::RootTest {
 protected:
  // Each call overwrites the same file, and the icon is loaded through the file path rather than
  // from memory. The handle is not shared, so the caller destroys it.
  HICON from_file(const std::string& bytes, int cx, int cy, UINT flags = 0) {
    write_file(host(u"C:\\icon.ico"), bytes);
    return static_cast<HICON>(LoadImageW(nullptr, u"C:\\icon.ico", IMAGE_ICON, cx, cy, flags | LR_LOADFROMFILE));
  }
};

// The 2 x 2 picture: red shows, green is see-through (its colour 0), blue shows, and a white
// pixel over a set mask bit inverts the screen.
Image mixed() {
  Image im;
  im.px = {R, 0, B, W};
  im.mask = {0, 1, 0, 1};
  return im;
}

TEST_F(IconTest, DrawsByMaskThenColourWithTheFlags) {
  HICON ic = from_file(ico({mixed()}), 0, 0);
  ASSERT_NE(ic, nullptr) << GetLastError();
  // All cases draw over grey. Normal drawing keeps the grey under mask 1 with colour 0 and flips
  // it under white: 0x80 xor 0xFF is 0x7F. The mask alone comes out as black and white, and the
  // colour alone replaces the canvas whatever the mask says.
  struct Case {
    const char* what;
    UINT flags;
    std::vector<uint32_t> want;
  } cases[] = {
      {"normal", DI_NORMAL, {R, S, B, 0x7F7F7F}},
      {"mask alone", DI_MASK, {K, W, K, W}},
      {"colour alone", DI_IMAGE, {R, K, B, W}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Canvas cv(2, 2, S);
    SetTextColor(cv.dc, RGB(1, 2, 3));  // the DC's own colours take no part
    SetBkColor(cv.dc, RGB(4, 5, 6));
    ASSERT_TRUE(DrawIconEx(cv.dc, 0, 0, ic, 0, 0, 0, nullptr, c.flags));
    EXPECT_EQ(cv.all(), c.want);
    // Blits from monochrome bitmaps take the DC's text and background colours. Drawing may change
    // them on the way but must leave them as the caller set them.
    EXPECT_EQ(GetTextColor(cv.dc), RGB(1, 2, 3));
    EXPECT_EQ(GetBkColor(cv.dc), RGB(4, 5, 6));
  }
  {
    Canvas cv(4, 4, S);  // stretched to 4 x 4 at (0, 0): each pixel a 2 x 2 block
    ASSERT_TRUE(DrawIconEx(cv.dc, 0, 0, ic, 4, 4, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(cv.all(), (std::vector<uint32_t>{R, R, S, S, R, R, S, S, B, B, 0x7F7F7F, 0x7F7F7F, B, B, 0x7F7F7F,
                                               0x7F7F7F}));
  }
  {
    // The icon covers the 2 x 2 box at (1, 1), so row 0 and column 0 stay grey. Inside the box the
    // see-through pixel shows the brush's green, and white inverts that green to 0xFF00FF.
    Canvas cv(3, 3, S);  // a flicker-free brush fills the box first
    HBRUSH g = CreateSolidBrush(RGB(0, 255, 0));
    ASSERT_TRUE(DrawIconEx(cv.dc, 1, 1, ic, 0, 0, 0, g, DI_NORMAL));
    DeleteObject(g);
    EXPECT_EQ(cv.all(), (std::vector<uint32_t>{S, S, S, S, R, G, S, B, 0xFF00FF}));
  }
  Canvas cv(2, 2, S);
  // Without DI_MASK or DI_IMAGE there is nothing to draw, and the call must fail.
  EXPECT_FALSE(DrawIconEx(cv.dc, 0, 0, ic, 0, 0, 0, nullptr, 0));
  EXPECT_TRUE(DestroyIcon(ic));
  // A destroyed handle must be refused both by drawing and by a second DestroyIcon.
  EXPECT_FALSE(DrawIconEx(cv.dc, 0, 0, ic, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DestroyIcon(ic));
}

TEST_F(IconTest, TakesTheImageNearestTheSizeAndScalesIt) {
  Image a16 = solid(16, R), b32 = solid(32, G), c48 = solid(48, B);
  // The sizes are out of order, so taking the first or last entry would not pass. Each size has
  // its own colour, which tells the images apart after scaling.
  std::string file = ico({c48, a16, b32});
  struct Case {
    const char* what;
    int cx, cy;
    UINT flags;
    uint32_t colour;  // of the image taken
    LONG size;        // of the icon made
  } cases[] = {
      {"exact 16", 16, 16, 0, R, 16},
      {"18 takes the next larger, scaled down", 18, 18, 0, G, 18},
      {"64 takes the largest, scaled up", 64, 64, 0, B, 64},
      {"default size", 0, 0, LR_DEFAULTSIZE, G, 32},
      {"own size of the entry nearest the default", 0, 0, 0, G, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HICON ic = from_file(file, c.cx, c.cy, c.flags);
    ASSERT_NE(ic, nullptr);
    // The canvas is larger than the biggest icon, 64, so there is always grey left to test just
    // outside it.
    Canvas cv(70, 70, S);
    ASSERT_TRUE(DrawIconEx(cv.dc, 0, 0, ic, 0, 0, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(cv.at(0, 0), c.colour);
    // The last pixel inside and its neighbours outside pin the size down: for 18, (17, 17) is
    // coloured while (18, 17) and (17, 18) are still grey.
    EXPECT_EQ(cv.at(c.size - 1, c.size - 1), c.colour);
    EXPECT_EQ(cv.at(c.size, c.size - 1), S);
    EXPECT_EQ(cv.at(c.size - 1, c.size), S);
    DestroyIcon(ic);
  }
  // DrawIcon draws at SM_CXICON x SM_CYICON, whatever the icon's own size.
  HICON ic = from_file(file, 16, 16);
  // The 16 x 16 icon must be stretched to 32 x 32, so (31, 31) is red and (32, 31) is untouched.
  Canvas cv(40, 40, S);
  ASSERT_TRUE(DrawIcon(cv.dc, 0, 0, ic));
  EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
  EXPECT_EQ(GetSystemMetrics(SM_CYICON), 32);
  EXPECT_EQ(cv.at(31, 31), R);
  EXPECT_EQ(cv.at(32, 31), S);
  DestroyIcon(ic);
}

TEST_F(IconTest, AlphaPicturesAndPalettesDecode) {
  Image a;  // 32 bits: alpha decides, no mask rows needed
  a.bpp = 32;
  // Alpha acts as a switch at 0x80 and nothing is blended: 0xFF and 0x80 show their full colour,
  // while 0x7F and 0x00 leave the grey canvas.
  a.px = {0xFF0000FF, 0x00FFFFFF, 0x80FF0000, 0x7F00FF00};
  a.mask.clear();
  Image p;  // 8 bits through a palette
  p.bpp = 8;
  p.palette = {R, G, B};
  // These are palette indices, so 2, 1, 0, 2 must come out as blue, green, red, blue.
  p.px = {2, 1, 0, 2};
  p.mask = {0, 0, 0, 0};
  struct Case {
    const char* what;
    Image im;
    std::vector<uint32_t> want;
  } cases[] = {{"alpha", a, {B, S, R, S}}, {"palette", p, {B, G, R, B}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HICON ic = from_file(ico({c.im}), 0, 0);
    ASSERT_NE(ic, nullptr) << GetLastError();
    Canvas cv(2, 2, S);
    ASSERT_TRUE(DrawIconEx(cv.dc, 0, 0, ic, 0, 0, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(cv.all(), c.want);
    DestroyIcon(ic);
  }
}

TEST_F(IconTest, PngImagesDecode) {
  std::ifstream f(std::string(GDI_DATA_DIR) + "/dot3.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(png.empty());
  // The directory is written by hand because Image can only produce DIBs. A PNG is stored whole,
  // with no DIB header before it.
  std::string file;
  put16(file, 0);
  put16(file, 1);
  put16(file, 1);
  file += std::string("\x03\x03\x00\x00", 4);
  put16(file, 1);
  put16(file, 32);
  put32(file, png.size());
  // The picture starts right after the 6-byte header and the single 16-byte entry.
  put32(file, 22);
  HICON ic = from_file(file + png, 0, 0);
  ASSERT_NE(ic, nullptr) << GetLastError();
  Canvas cv(3, 3, S);
  ASSERT_TRUE(DrawIconEx(cv.dc, 0, 0, ic, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(cv.all(), (std::vector<uint32_t>{R, G, B, K, W, 0x090909, 0x010203, 0x040506, 0x070809}));
  DestroyIcon(ic);
}

TEST_F(IconTest, DamagedFilesAreRefused) {
  std::string good = ico({mixed()});
  // The undamaged file must load, or the refusals below would prove nothing about the damage.
  ASSERT_NE(from_file(good, 0, 0), nullptr);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", ""});
  // The header still announces one entry, but the file ends before it.
  cases.push_back({"directory alone", good.substr(0, 6)});
  {
    std::string f = good;
    f[4] = 9;  // nine entries in a file that holds one
    cases.push_back({"more entries than the file", f});
  }
  {
    std::string f = good;
    f[2] = 2;  // a cursor file
    cases.push_back({"not an icon", f});
  }
  {
    std::string f = good;
    // Byte 18 is the low byte of the entry's offset. It turns 22 into 240, while the file is only
    // 86 bytes long.
    f[18] = (char)0xF0;  // the image's offset past the end
    cases.push_back({"offset past the end", f});
  }
  {
    std::string f = good;
    // Bytes 14 and 15 are the low half of the entry's size, which goes from 64 to 65535.
    f[14] = (char)0xFF;  // the image's size past the end
    f[15] = (char)0xFF;
    cases.push_back({"size past the end", f});
  }
  {
    Image im = mixed();
    std::string f = ico({im});
    // The two mask rows take 4 bytes each. Shrinking the entry's size from 64 to 56 as well keeps
    // the directory consistent, so the missing mask is the only damage.
    f.resize(f.size() - 8);  // the mask rows cut off, the entry's size shrunk to match
    uint32_t n = im.bytes().size() - 8;
    std::memcpy(&f[14], &n, 4);
    cases.push_back({"24 bits without the mask", f});
  }
  {
    Image im = mixed();
    im.w = 40000;
    im.px.assign(im.w * im.h, R);
    im.mask.assign(im.w * im.h, 0);
    cases.push_back({"too wide", ico({im})});
  }
  {
    std::string f = good;
    // Offset 22 is the first byte of the image. The signature marks it as a PNG, but what follows
    // is still the rest of a DIB.
    f.replace(22, 8, std::string("\x89PNG\r\n\x1A\n", 8));  // a PNG signature over a DIB
    cases.push_back({"broken PNG", f});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that an error left by an earlier case cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(from_file(c.bytes, 0, 0), nullptr);
    EXPECT_NE(GetLastError(), 0u);
  }
}

// RT_GROUP_ICON 5 with images 11 (16 x 16 red) and 12 (32 x 32 green) of this program.
std::string g_group, g_img11, g_img12;
// The second value is the type, 14 for RT_GROUP_ICON and 3 for RT_ICON, and the fourth is the id.
// Data and size stay empty until register_group sets them.
WinpResource g_entries[3] = {{nullptr, 14, nullptr, 5, nullptr, 0},
                             {nullptr, 3, nullptr, 11, nullptr, 0},
                             {nullptr, 3, nullptr, 12, nullptr, 0}};
const WinpResourceTable g_table{g_entries, 3};

void register_group() {
  // The static initializer registers the table once, however often this function is called. The
  // entries are filled after that, so the table's contents have to be read at lookup.
  static bool once = (winp_resources_register(&g_table), true);
  (void)once;
  // The images are built anew on each call, because a test may have overwritten their bytes.
  g_img11 = solid(16, R).bytes();
  g_img12 = solid(32, G).bytes();
  g_group.clear();
  put16(g_group, 0);
  put16(g_group, 1);
  put16(g_group, 2);
  // A group entry resembles a file entry but ends in a 2-byte image id instead of a 4-byte offset,
  // which makes it 14 bytes long.
  for (auto [n, id, len] : {std::tuple{16, 11, g_img11.size()}, std::tuple{32, 12, g_img12.size()}}) {
    g_group += (char)n;
    g_group += (char)n;
    g_group += std::string("\0\0", 2);
    put16(g_group, 1);
    put16(g_group, 24);
    put32(g_group, len);
    put16(g_group, id);
  }
  // The pointers are taken only now, since appending to a string can move its buffer. The strings
  // are globals, so the bytes stay in place after the function returns.
  g_entries[0].data = g_group.data();
  g_entries[0].size = g_group.size();
  g_entries[1].data = g_img11.data();
  g_entries[1].size = g_img11.size();
  g_entries[2].data = g_img12.data();
  g_entries[2].size = g_img12.size();
}

TEST_F(IconTest, GroupResourcesLoadAndTheIconOwnsItsPixels) {
  register_group();
  HICON big = LoadIconW(nullptr, MAKEINTRESOURCEW(5));
  ASSERT_NE(big, nullptr) << GetLastError();
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(5)), big);  // shared
  // A size of 18 without LR_SHARED makes a separate icon that the test must destroy.
  HICON small = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(5), IMAGE_ICON, 18, 18, 0));
  ASSERT_NE(small, nullptr);
  EXPECT_NE(small, big);
  // The module's bytes go away (as when a library is freed): the icons keep their pictures.
  std::fill(g_img11.begin(), g_img11.end(), '\0');
  std::fill(g_img12.begin(), g_img12.end(), '\0');
  // The wide canvas holds both icons side by side: the large one in columns 0 to 31, the small one
  // in 40 to 57, with grey between them.
  Canvas cv(60, 40, S);
  ASSERT_TRUE(DrawIcon(cv.dc, 0, 0, big));
  ASSERT_TRUE(DrawIconEx(cv.dc, 40, 0, small, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(cv.at(31, 31), G);
  EXPECT_EQ(cv.at(32, 0), S);
  EXPECT_EQ(cv.at(57, 17), G);  // 18 x 18: the 32 x 32 image, scaled
  EXPECT_EQ(cv.at(58, 17), S);
  EXPECT_TRUE(DestroyIcon(small));
  EXPECT_TRUE(DestroyIcon(big));  // a shared icon stays
  EXPECT_TRUE(DrawIcon(cv.dc, 0, 0, big));
  SetLastError(0);
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(6)), nullptr);
  EXPECT_NE(GetLastError(), 0u);
}

TEST_F(IconTest, SystemIconsArePlainSharedPictures) {
  LPCWSTR ids[] = {IDI_APPLICATION, IDI_ERROR, IDI_QUESTION, IDI_WARNING, IDI_INFORMATION, IDI_WINLOGO, IDI_SHIELD};
  std::vector<std::vector<uint32_t>> seen;
  for (LPCWSTR id : ids) {
    HICON ic = LoadIconW(nullptr, id);
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(LoadIconW(nullptr, id), ic);
    EXPECT_TRUE(DestroyIcon(ic));
    // An unusual background colour, so that the pixels which still have it can be counted as
    // untouched by the icon.
    Canvas cv(32, 32, 0x123456);
    ASSERT_TRUE(DrawIcon(cv.dc, 0, 0, ic));
    std::vector<uint32_t> px = cv.all();
    size_t kept = std::count(px.begin(), px.end(), 0x123456u);
    EXPECT_GT(kept, 0u);  // a shape over the background, not a filled square
    EXPECT_LT(kept, px.size() / 2);
    // IDI_WINLOGO is left out of the comparison below, so it may look like another icon. The other
    // six must differ from each other.
    if (id != IDI_WINLOGO) seen.push_back(px);
  }
  for (size_t i = 0; i < seen.size(); ++i)
    for (size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
}

TEST_F(IconTest, ThreadsDrawOneSharedIconTogether) {
  HICON ic = LoadIconW(nullptr, IDI_WARNING);
  ASSERT_NE(ic, nullptr);
  std::atomic<int> failed{0};
  // Each thread draws on its own canvas, so the icon is the only GDI object they share. Failures
  // go into an atomic counter that is checked after the joins.
  auto draw = [&] {
    Canvas cv(32, 32, S);
    for (int i = 0; i < 300; ++i)
      if (!DrawIcon(cv.dc, 0, 0, ic)) ++failed;
  };
  std::thread a(draw), b(draw), c(draw);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(IconTest, GuiResourcesCountLiveObjects) {
  HANDLE self = GetCurrentProcess();
  // Both counts are taken first, and later values are compared with them, because the process may
  // already own objects.
  DWORD gdi = GetGuiResources(self, GR_GDIOBJECTS), user = GetGuiResources(self, GR_USEROBJECTS);
  HBRUSH br = CreateSolidBrush(RGB(1, 2, 3));
  HDC dc = CreateCompatibleDC(nullptr);
  EXPECT_EQ(GetGuiResources(self, GR_GDIOBJECTS), gdi + 2);
  HICON ic = from_file(ico({mixed()}), 0, 0);
  ASSERT_NE(ic, nullptr);
  // An icon counts as one USER object, whatever bitmaps it holds inside.
  EXPECT_EQ(GetGuiResources(self, GR_USEROBJECTS), user + 1);
  EXPECT_EQ(GetGuiResources(self, GR_GDIOBJECTS), gdi + 2);  // its own bitmaps are part of it
  DestroyIcon(ic);
  DeleteObject(br);
  DeleteDC(dc);
  EXPECT_NE(LoadIconW(nullptr, IDI_SHIELD), nullptr);  // the system's own, not the process's
  EXPECT_EQ(GetGuiResources(self, GR_GDIOBJECTS), gdi);
  EXPECT_EQ(GetGuiResources(self, GR_USEROBJECTS), user);
  // A flag that stands for neither kind of object gives 0.
  EXPECT_EQ(GetGuiResources(self, 7), 0u);
}

TEST_F(IconTest, ScreenDcDrawsOnTheDesktopsSurface) {
  HDC dc = GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(GetDeviceCaps(dc, VERTRES), GetSystemMetrics(SM_CYSCREEN));
  RECT r{0, 0, 10, 10};
  EXPECT_TRUE(FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bm = CreateCompatibleBitmap(dc, 4, 4);
  BITMAP info{};
  GetObjectW(bm, sizeof info, &info);
  EXPECT_EQ(info.bmBitsPixel, 32);
  EXPECT_EQ(SelectObject(dc, bm), nullptr);  // the screen keeps its surface
  // A DC from GetDC is given back with ReleaseDC. DeleteDC must refuse it and leave it usable, as
  // the successful release at the end shows.
  EXPECT_FALSE(DeleteDC(dc));
  DeleteObject(bm);
  DeleteDC(mem);
  EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
}

TEST_F(IconTest, ControlsPictureDrawsIconsAndBitmaps) {
  HICON ic = from_file(ico({mixed()}), 0, 0);
  Canvas cv(6, 4, S);
  // The 2 x 2 icon in a 6 x 4 area leaves margins of (6 - 2) / 2 = 2 and (4 - 2) / 2 = 1.
  RECT area{0, 0, 6, 4};
  ASSERT_TRUE(winp::ui::draw_image(cv.dc, area, ic, IMAGE_ICON, true));  // centred: at (2, 1)
  EXPECT_EQ(cv.at(2, 1), R);
  EXPECT_EQ(cv.at(3, 1), S);
  EXPECT_EQ(cv.at(2, 2), B);
  EXPECT_EQ(cv.at(1, 1), S);
  // The kind passed must match the handle: an icon given as a bitmap is refused, and so is a
  // bitmap given as an icon further down.
  EXPECT_FALSE(winp::ui::draw_image(cv.dc, area, ic, IMAGE_BITMAP, false));
  HBITMAP bm = CreateBitmap(1, 1, 1, 32, nullptr);
  ASSERT_TRUE(winp::ui::draw_image(cv.dc, area, bm, IMAGE_BITMAP, false));
  EXPECT_EQ(cv.at(0, 0), K);
  EXPECT_FALSE(winp::ui::draw_image(cv.dc, area, bm, IMAGE_ICON, false));
  DeleteObject(bm);
  DestroyIcon(ic);
}

}  // namespace
