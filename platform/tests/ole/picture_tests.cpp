// Pictures through OleLoadPicture: GIF (its transparent index kept out of the drawing, interlaced
// rows in order), JPEG, BMP and ICO decoded to the pixels of the fixtures, HIMETRIC sizes at the
// screen's dots per inch, Render's upright and flipped sources, refusals, and streams on memory.
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/kernel.h>
#include <win/kernel/memory.h>
#include <win/olectl.h>
#include <win/user.h>
#include <winp/base.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string and no error, so a caller that needs the data
// has to check for that.
std::string fixture(const char* name) {
  std::ifstream f(std::string(OLE_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A movable block has an address only while locked, hence the lock around the copy. TRUE hands the
// block to the stream, which frees it on its final release; callers release the stream and never
// touch the block.
IStream* stream_of(const std::string& bytes) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  std::memcpy(GlobalLock(mem), bytes.data(), bytes.size());
  GlobalUnlock(mem);
  IStream* s = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(mem, TRUE, &s), S_OK);
  return s;
}

// A negative size stands for the whole string, while 0 and above are passed on as given. The
// stream is released before returning, so a picture has to stay usable without the caller's
// reference.
HRESULT load(const std::string& bytes, IPicture** out, LONG size = -1) {
  IStream* s = stream_of(bytes);
  HRESULT hr = OleLoadPicture(s, size < 0 ? (LONG)bytes.size() : size, FALSE, IID_IPicture,
                              reinterpret_cast<void**>(out));
  s->Release();
  return hr;
}

// A memory device context with a 32-bit bitmap selected into it, whose pixels the tests read
// straight from px. The bitmap owns that memory, so px is valid only while the Canvas lives.
struct Canvas {
  HDC dc;
  HBITMAP bm;
  HGDIOBJ old;
  uint32_t* px = nullptr;
  LONG cx, cy;
  Canvas(LONG w, LONG h, uint32_t fill) : cx(w), cy(h) {
    BITMAPINFO bmi{};
    // The negative height makes the rows run top down, so px[0] is the top left pixel and px[y *
    // cx + x] addresses the rest.
    bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    bm = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    px = static_cast<uint32_t*>(bits);
    old = SelectObject(dc, bm);
    for (LONG i = 0; i < w * h; ++i) px[i] = fill;
  }
  ~Canvas() {
    // A bitmap cannot be deleted properly while selected, so the original one goes back first.
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
  }
  std::vector<uint32_t> all() const {
    std::vector<uint32_t> v;
    // The top byte of a BI_RGB pixel carries no colour and drawing may leave anything there, so it
    // is masked off before comparing.
    for (LONG i = 0; i < cx * cy; ++i) v.push_back(px[i] & 0xFFFFFF);
    return v;
  }
};

// Draws the whole picture at its pixel size, upright (or as given).
std::vector<uint32_t> render(IPicture* p, LONG w, LONG h, uint32_t key, bool upright = true) {
  // The canvas is filled with key first, so a pixel the picture leaves undrawn shows up as key in
  // the result.
  Canvas cv(w, h, key);
  LONG hw = 0, hh = 0;
  p->get_Width(&hw);
  p->get_Height(&hh);
  // The source rectangle is in HIMETRIC with y growing upwards. Upright drawing therefore starts
  // at the top edge, hh, and runs down by -hh; starting at 0 with a positive height turns the
  // picture over.
  EXPECT_EQ(p->Render(cv.dc, 0, 0, w, h, 0, upright ? hh : 0, hw, upright ? -hh : hh, nullptr), S_OK);
  return cv.all();
}

// Red sits in the high byte, as in the canvas's 32-bit pixels and unlike a COLORREF. S is the grey
// background that shows where nothing is drawn.
const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, K = 0x000000, S = 0x808080;

// Low byte first, as these file formats store numbers: 0x0128 is appended as 28 01.
void put16(std::string& s, uint32_t v) { s += (char)(v & 255), s += (char)(v >> 8 & 255); }
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A 2 x 2 24-bit .bmp: top row R G, bottom row B W.
std::string bmp() {
  std::string f = "BM";
  // Two pixels of 3 bytes make 6, padded to 8 per row, so two rows take 16 bytes and the file 70.
  put32(f, 14 + 40 + 16);
  put32(f, 0);
  // The pixels start after the 14-byte file header and the 40-byte info header.
  put32(f, 54);
  put32(f, 40);
  put32(f, 2);
  put32(f, 2);
  put16(f, 1);
  put16(f, 24);
  // The fields so far fill 16 of the info header's 40 bytes; six zero words supply the other 24.
  for (int i = 0; i < 6; ++i) put32(f, 0);
  // Pixels are stored blue, green, red. The explicit length is needed because the data holds zero
  // bytes, at which a plain string literal would end.
  f += std::string("\xFF\x00\x00\xFF\xFF\xFF\0\0", 8);  // bottom row first: B W
  f += std::string("\x00\x00\xFF\x00\xFF\x00\0\0", 8);  // R G
  return f;
}

// A one-image .ico of 2 x 2 at 24 bits: R, see-through, B, W; its mask rows follow.
std::string ico() {
  std::string img;
  put32(img, 40);
  put32(img, 2);
  // An icon's header counts the colour rows and the mask rows together, so 2 rows of picture are
  // given as 4.
  put32(img, 4);
  put16(img, 1);
  put16(img, 24);
  for (int i = 0; i < 6; ++i) put32(img, 0);
  img += std::string("\xFF\x00\x00\xFF\xFF\xFF\0\0", 8);  // B W
  img += std::string("\x00\x00\xFF\x00\x00\x00\0\0", 8);  // R, black
  img += std::string("\x00\0\0\0", 4);                    // bottom mask row: both show
  // Mask bits run from the high bit down, so 0x40 marks the second pixel. Its colour above is
  // black, which leaves the background unchanged. Each mask row is padded to 4 bytes.
  img += std::string("\x40\0\0\0", 4);                    // top: the second lets through
  // The directory is built after the image because it records the image's size, here 40 + 16 + 8 =
  // 64.
  std::string f;
  put16(f, 0);
  put16(f, 1);
  put16(f, 1);
  f += std::string("\x02\x02\x00\x00", 4);
  put16(f, 1);
  put16(f, 24);
  put32(f, img.size());
  // The image follows the 6-byte header and one 16-byte directory entry.
  put32(f, 22);
  return f + img;
}

class OlePictureTest : public winp::testing::RootTest {};

TEST_F(OlePictureTest, EveryFormatDecodesToItsPixels) {
  struct Case {
    const char* what;
    std::string bytes;
    LONG w, h;
    SHORT type;
    DWORD attributes;
    std::vector<uint32_t> want;  // over a grey background
  } cases[] = {
      {"GIF with a transparent index", fixture("clear.gif"), 4, 3, PICTYPE_BITMAP, PICTURE_TRANSPARENT,
       {R, G, B, W, S, R, S, G, B, B, W, R}},
      {"interlaced GIF", fixture("interlaced.gif"), 2, 8, PICTYPE_BITMAP, 0,
       {R, R, G, G, B, B, 0xFFFF00, 0xFFFF00, 0x00FFFF, 0x00FFFF, 0xFF00FF, 0xFF00FF, W, W, K, K}},
      {"BMP", bmp(), 2, 2, PICTYPE_BITMAP, 0, {R, G, B, W}},
      {"ICO", ico(), 2, 2, PICTYPE_ICON, PICTURE_TRANSPARENT, {R, S, B, W}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Catches a missing fixture here, before it could pass for a decoding failure.
    ASSERT_FALSE(c.bytes.empty());
    IPicture* p = nullptr;
    ASSERT_EQ(load(c.bytes, &p), S_OK);
    // Neither starting value is expected in a row, so a getter that wrote nothing would fail the
    // comparison.
    SHORT type = -1;
    DWORD attr = 99;
    EXPECT_EQ(p->get_Type(&type), S_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(p->get_Attributes(&attr), S_OK);
    EXPECT_EQ(attr, c.attributes);
    LONG hw = 0, hh = 0;
    p->get_Width(&hw);
    p->get_Height(&hh);
    // HIMETRIC at 96 dots per inch, rounded: 2540 per inch.
    EXPECT_EQ(hw, (c.w * 2540 + 48) / 96);
    EXPECT_EQ(hh, (c.h * 2540 + 48) / 96);
    EXPECT_EQ(render(p, c.w, c.h, S), c.want);
    // A count of 0 shows that neither the getters nor Render kept a reference.
    EXPECT_EQ(p->Release(), 0u);
  }
}

TEST_F(OlePictureTest, JpegDecodesWithinItsLoss) {
  IPicture* p = nullptr;
  ASSERT_EQ(load(fixture("halves.jpg"), &p), S_OK);
  std::vector<uint32_t> px = render(p, 16, 16, S);
  // Compares blue, green and red in turn and allows each to be off by 8. The casts to int matter,
  // since an unsigned difference would wrap round where it should be negative.
  auto near = [](uint32_t a, uint32_t b) {
    for (int sh : {0, 8, 16})
      if (std::abs((int)((a >> sh) & 255) - (int)((b >> sh) & 255)) > 8) return false;
    return true;
  };
  // The columns sampled stay clear of 7 and 8, on either side of the edge between red and blue.
  for (int y = 0; y < 16; ++y)
    for (int x : {0, 5, 10, 15}) EXPECT_TRUE(near(px[y * 16 + x], x < 8 ? R : B)) << x << "," << y << " " << std::hex << px[y * 16 + x];
  p->Release();
}

TEST_F(OlePictureTest, RenderFlipsAndStretchesBySource) {
  IPicture* p = nullptr;
  ASSERT_EQ(load(bmp(), &p), S_OK);
  EXPECT_EQ(render(p, 2, 2, S, false), (std::vector<uint32_t>{B, W, R, G}));  // positive height: upside down
  {
    // Doubling both sides turns each source pixel into a 2 x 2 block.
    Canvas cv(4, 4, S);
    LONG hw = 0, hh = 0;
    p->get_Width(&hw);
    p->get_Height(&hh);
    ASSERT_EQ(p->Render(cv.dc, 0, 0, 4, 4, 0, hh, hw, -hh, nullptr), S_OK);
    EXPECT_EQ(cv.all(), (std::vector<uint32_t>{R, R, G, G, R, R, G, G, B, B, W, W, B, B, W, W}));
    // The right half of the source alone, upright, into one column.
    Canvas one(1, 2, S);
    // An odd width does not halve evenly: 53 splits into 26 and 27, so the width is taken as hw -
    // hw / 2 to end exactly at the right edge.
    ASSERT_EQ(p->Render(one.dc, 0, 0, 1, 2, hw / 2, hh, hw - hw / 2, -hh, nullptr), S_OK);
    EXPECT_EQ(one.all(), (std::vector<uint32_t>{G, W}));
    EXPECT_EQ(p->Render(nullptr, 0, 0, 1, 1, 0, hh, hw, -hh, nullptr), E_INVALIDARG);
    // A destination with no width is refused, even with a valid device context.
    EXPECT_EQ(p->Render(cv.dc, 0, 0, 0, 1, 0, hh, hw, -hh, nullptr), E_INVALIDARG);
  }
  p->Release();
}

TEST_F(OlePictureTest, SizesFollowTheScreensDotsPerInch) {
  // The leading newline keeps the setting off an unfinished last line. The temporary stream closes
  // at the end of this statement, so the text is in the file before root_reset runs.
  std::ofstream(root() + "/machine.conf", std::ios::app) << "\ndpi = 192\n";
  winp::root_reset();
  HDC screen = GetDC(nullptr);
  // Confirms that the new setting took effect; the sizes below would mean nothing at another
  // density.
  ASSERT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 192);
  ReleaseDC(nullptr, screen);
  IPicture* p = nullptr;
  ASSERT_EQ(load(fixture("clear.gif"), &p), S_OK);
  LONG hw = 0, hh = 0;
  p->get_Width(&hw);
  p->get_Height(&hh);
  EXPECT_EQ(hw, 53);  // 4 pixels = 4 / 192 inch = 52.9 HIMETRIC
  EXPECT_EQ(hh, 40);  // 3 pixels: 39.7
  // Back to pixels as callers convert (x dpi / 2540, rounded): the picture's size.
  EXPECT_EQ((hw * 192 + 1270) / 2540, 4);
  EXPECT_EQ((hh * 192 + 1270) / 2540, 3);
  p->Release();
}

TEST_F(OlePictureTest, BadDataAndArgumentsAreRefused) {
  std::string gif = fixture("clear.gif");
  std::string wide_gif = gif, huge_gif = gif;
  wide_gif[0x32] = (char)0xFF;  // the image descriptor's width: 255 pixels, more than its data
  huge_gif[0x33] = (char)0xFF;  // 0xFF04 pixels: beyond the side limit
  std::string huge_jpeg = fixture("halves.jpg");
  // The cuts fall at chosen places: 60 bytes of the BMP keep its 54 bytes of headers and 6 of 16
  // pixel bytes, and 22 bytes of the ICO end exactly where its image should begin.
  struct Case {
    const char* what;
    std::string bytes;
    LONG size;
  } cases[] = {
      {"not a picture", "hello, world", -1},
      {"empty", "", -1},
      {"GIF header alone", gif.substr(0, 13), -1},
      {"GIF rows cut short", gif.substr(0, gif.size() - 8), -1},
      {"GIF image wider than its data", wide_gif, -1},
      {"GIF image beyond the limits", huge_gif, -1},
      {"JPEG cut in its header", huge_jpeg.substr(0, 40), -1},
      {"BMP rows cut short", bmp().substr(0, 60), -1},
      {"ICO directory alone", ico().substr(0, 22), -1},
      {"fewer bytes asked for than the picture has", gif, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Non-null at first, so the null check proves that a refused load clears the pointer.
    IPicture* p = reinterpret_cast<IPicture*>(1);
    EXPECT_EQ(load(c.bytes, &p, c.size), CTL_E_INVALIDPICTURE);
    EXPECT_EQ(p, nullptr);
  }
  // One stream serves the refused calls and then a successful load, so the refusals must not use
  // up its data.
  IStream* s = stream_of(gif);
  void* out = nullptr;
  EXPECT_EQ(OleLoadPicture(s, 0, FALSE, IID_IStream, &out), E_NOINTERFACE);
  EXPECT_EQ(OleLoadPicture(s, 0, FALSE, IID_IPicture, nullptr), E_POINTER);
  EXPECT_EQ(OleLoadPicture(nullptr, 0, FALSE, IID_IPicture, &out), E_POINTER);
  // Size 0 reads to the stream's end.
  ASSERT_EQ(OleLoadPicture(s, 0, FALSE, IID_IPicture, &out), S_OK);
  static_cast<IPicture*>(out)->Release();
  s->Release();
}

TEST_F(OlePictureTest, PicturesOwnTheirObjectsUntilReleased) {
  HANDLE self = GetCurrentProcess();
  // Later counts are compared with these, so objects that already existed do not matter.
  DWORD gdi = GetGuiResources(self, GR_GDIOBJECTS), user = GetGuiResources(self, GR_USEROBJECTS);
  IPicture *a = nullptr, *b = nullptr;
  ASSERT_EQ(load(fixture("clear.gif"), &a), S_OK);
  ASSERT_EQ(load(ico(), &b), S_OK);
  // Measured with both pictures loaded: the transparent GIF accounts for the two GDI objects and
  // the icon for the one user object.
  EXPECT_EQ(GetGuiResources(self, GR_GDIOBJECTS), gdi + 2);  // colour and mask
  EXPECT_EQ(GetGuiResources(self, GR_USEROBJECTS), user + 1);
  OLE_HANDLE h = 0;
  // The handle still belongs to the picture, so it is inspected here and not deleted.
  a->get_Handle(&h);
  EXPECT_EQ(GetObjectType(reinterpret_cast<HGDIOBJ>(h)), (DWORD)OBJ_BITMAP);
  IUnknown* u = nullptr;
  EXPECT_EQ(a->QueryInterface(IID_IPicture, reinterpret_cast<void**>(&u)), S_OK);
  // QueryInterface added a second reference, so this release leaves 1 and the picture lives until
  // u is released.
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(u->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_EQ(GetGuiResources(self, GR_GDIOBJECTS), gdi);
  EXPECT_EQ(GetGuiResources(self, GR_USEROBJECTS), user);
}

TEST_F(OlePictureTest, StreamsReadSeekWriteAndClone) {
  IStream* s = stream_of("abcdef");
  char buf[8] = {};
  ULONG got = 0;
  EXPECT_EQ(s->Read(buf, 4, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "abcd");
  EXPECT_EQ(s->Read(buf, 4, &got), S_FALSE);  // only two left
  // The length has to come from got, because buf still holds "cd" from the first read after these
  // two characters.
  EXPECT_EQ(std::string(buf, got), "ef");
  LARGE_INTEGER to{};
  to.QuadPart = -3;
  ULARGE_INTEGER pos{};
  EXPECT_EQ(s->Seek(to, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 3u);
  to.QuadPart = -10;
  // From position 3 this would land at -7. The refused seek must leave the position at 3, where
  // the clone and the next read start.
  EXPECT_EQ(s->Seek(to, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  IStream* c = nullptr;
  ASSERT_EQ(s->Clone(&c), S_OK);
  // Overwrites "de", making the block "abcXYf"; the original stream, still at 3, then reads the
  // new bytes.
  EXPECT_EQ(c->Write("XY", 2, &got), S_OK);  // the clone shares the block, not the position
  EXPECT_EQ(s->Read(buf, 3, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "XYf");
  // The caller's block never moves: a write past its end is refused.
  EXPECT_EQ(s->Write("more", 4, &got), STG_E_MEDIUMFULL);
  c->Release();
  s->Release();

  IStream* grown = nullptr;
  // With no block given the stream allocates its own, which can grow. FALSE leaves that block
  // alive after the stream's release, so the test has to free it.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, FALSE, &grown), S_OK);
  std::string big(100000, 'z');
  EXPECT_EQ(grown->Write(big.data(), big.size(), &got), S_OK);
  STATSTG st{};
  EXPECT_EQ(grown->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, big.size());
  HGLOBAL mem = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(grown, &mem), S_OK);
  // An allocation may be rounded up, so the block can be larger than the stream's exact size from
  // Stat.
  EXPECT_GE(GlobalSize(mem), big.size());
  EXPECT_EQ(std::memcmp(GlobalLock(mem), big.data(), big.size()), 0);
  grown->Release();
  GlobalFree(mem);  // not the stream's to free
}

}  // namespace
