// The default family's pure pieces: geometry, margins, row sizes, source
// flags, the threshold remap, the error table and the block conversion.

#include "ctscanner.h"
#include "geometry.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace velkor;

namespace {

// Window edges are in 1/1200 inch: 10200 is 8.5 inches, which at 300 dpi makes 2550 pixels. Source
// 0 is the flatbed and 1 the feeder. Fields not set here keep the defaults of GeometryInput.
GeometryInput window(int res, int mode, int startX, int startY, int endX, int endY, int src) {
  GeometryInput in;
  in.resX = in.resY = res;
  in.colorMode = mode;
  in.startX = startX;
  in.startY = startY;
  in.endX = endX;
  in.endY = endY;
  in.scanSrc = src;
  return in;
}

TEST(DefaultGeometry, SizesWindowsAndMarginsFollowTheWindow) {
  struct Case {
    const char* name;
    GeometryInput in;
    // Expected sizes in pixels, rows and bytes. The "in" values describe what the device delivers
    // and the "out" values what the caller receives; they part where rows are padded or extra rows
    // are scanned.
    DWORD outW, outL, inL, bytesIn, bytesOut, outPage;
    int l, t, r, b;             // device window, 1/100 inch
    int left, top, right, bottom;  // margins
  };
  GeometryInput id = window(300, 1, 0, 0, 2400, 2400, 0);
  id.idScan = 1;
  GeometryInput pirra = window(300, 2, 0, 1200, 2400, 3600, 0);
  pirra.pirra = true;
  // Device edges are the 1/1200 inch values divided by 12, before any limit applies: 2873 becomes
  // 239. In "narrow at limit" the left edge would be 845 and moves to 835. In "cut to limits" only
  // the device window shrinks, to 864 by 1169, while the sizes stay at the 1000 by 1300 asked for.
  // In "short one-bit" the raw rows hold a byte per pixel, 101 in all, and the output packs them
  // into 13.
  const Case cases[] = {
      // Letter on the flatbed at 300 dpi, colour: rows padded to 4 bytes.
      {"flatbed letter", window(300, 2, 0, 0, 10200, 13200, 0), 2550, 3300, 3300, 7652, 7650, 7650 * 3300, 0, 0,
       850, 1100, 17, 23, 0, 0},
      // 10 mm in from the left: the offset swallows the left margin.
      {"offset 10mm", window(300, 1, 473, 0, 2873, 1200, 0), 600, 300, 300, 600, 600, 600 * 300, 39, 0, 239, 100,
       0, 23, 0, 0},
      // Fewer than 96 rows: the device scans 96, the caller gets 50; one bit per pixel.
      {"short one-bit", window(100, 0, 0, 0, 1212, 600, 1), 101, 50, 96, 101, 101, 13 * 50, 0, 0, 101, 96, 5, 9,
       5, 5},
      // A feeder window 5/100 inch wide at the limit 850 moves its left edge.
      {"narrow at limit", window(100, 1, 10140, 0, 10200, 2400, 1), 5, 200, 200, 5, 5, 1000, 835, 0, 850, 200, 0,
       9, 5, 5},
      // Past the flatbed's limits, the edges are cut to them.
      {"cut to limits", window(100, 1, 0, 0, 12000, 15600, 0), 1000, 1300, 1300, 1000, 1000, 1300000, 0, 0, 864,
       1169, 5, 7, 0, 0},
      {"id card", id, 600, 600, 600, 600, 600, 360000, 0, 0, 200, 200, 35, 47, 35, 47},
      // Pirra: no corrections; margins 1.5 mm all round.
      {"pirra", pirra, 600, 600, 600, 1800, 1800, 1800 * 600, 0, 100, 200, 300, 17, 17, 17, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Geometry g = ComputeGeometry(c.in);
    EXPECT_EQ(g.outWidth, c.outW);
    EXPECT_EQ(g.outLength, c.outL);
    EXPECT_EQ(g.inLength, c.inL);
    EXPECT_EQ(g.lineBytesIn, c.bytesIn);
    EXPECT_EQ(g.lineBytesOut, c.bytesOut);
    // The raw page follows the rows the device scans, not those handed out: "short one-bit" needs
    // 101 * 96 = 9696 raw bytes for an output page of 13 * 50 = 650.
    EXPECT_EQ(g.rawPageBytes, c.bytesIn * c.inL);
    EXPECT_EQ(g.outPageBytes, c.outPage);
    EXPECT_EQ(g.window.l, c.l);
    EXPECT_EQ(g.window.t, c.t);
    EXPECT_EQ(g.window.r, c.r);
    EXPECT_EQ(g.window.b, c.b);
    EXPECT_EQ(g.margins.leftLen, c.left);
    EXPECT_EQ(g.margins.TopLen, c.top);
    EXPECT_EQ(g.margins.rightLen, c.right);
    EXPECT_EQ(g.margins.buttomLen, c.bottom);
  }
}

TEST(DefaultGeometry, FillHoleMarginsReplaceTheOthers) {
  GeometryInput in = window(300, 2, 0, 0, 2400, 2400, 1);
  // After the enable value come left, top, right and bottom. At 300 dpi 100 tenths are 10 mm, or
  // 118 pixels with the fraction dropped; 50 give 59 and 254, one inch, give 300. A zero is taken
  // as a margin of 0 and does not bring back the usual one.
  in.fillHole = FillHole{1, 100, 50, 254, 0};  // tenths of a millimetre
  Geometry g = ComputeGeometry(in);
  EXPECT_EQ(g.margins.leftLen, 118);
  EXPECT_EQ(g.margins.TopLen, 59);
  EXPECT_EQ(g.margins.rightLen, 300);
  EXPECT_EQ(g.margins.buttomLen, 0);
  in.fillHole.enable = 2;  // only 1 enables it
  EXPECT_EQ(ComputeGeometry(in).margins.leftLen, 17);
}

TEST(DefaultGeometry, SourceFlagsAndScanType) {
  struct Case {
    int src;
    bool tellan, pirra;
    int flag;
  };
  // Source 3 is the only one listed with a family flag: 0x400 plain, 0x600 with tellan and 0x700
  // with pirra. The unknown source 7 keeps the flag from before.
  const Case cases[] = {{0, false, false, 0x100}, {1, false, false, 0x200}, {2, false, false, 0x300},
                        {3, false, false, 0x400}, {3, true, false, 0x600},  {3, false, true, 0x700},
                        {7, false, false, 0x4321}};
  for (const Case& c : cases) {
    GeometryInput in = window(300, 2, 0, 0, 1200, 1200, c.src);
    in.tellan = c.tellan;
    in.pirra = c.pirra;
    // Set in every case, so the known sources also prove that they replace an earlier flag.
    in.previousSourceFlag = 0x4321;
    EXPECT_EQ(ComputeGeometry(in).sourceFlag, c.flag) << c.src << c.tellan << c.pirra;
  }
  for (int mode : {0, 1, 2, 3})
    EXPECT_EQ(ComputeGeometry(window(300, mode, 0, 0, 1200, 1200, 0)).scanType, mode >= 2 ? 1 : 0);
}

TEST(DefaultGeometry, ScannableAreaCutsRightAndBottom) {
  // The initialisers run top, left, bottom, right: the third value, 1169, is cut to 1100 as the
  // bottom edge and the fourth, 864, to 850 as the right edge.
  mvScanApi::AspRect w{0, 0, 1169, 864}, area{0, 0, 1100, 850};
  ClipToScannable(w, area);
  EXPECT_EQ(w.r, 850);
  EXPECT_EQ(w.b, 1100);
}

TEST(DefaultGeometry, ThresholdRemap) {
  struct Case {
    int t, T, want;
  };
  // The wanted values lie on two straight lines that meet at T, which maps to 255 - T. With T =
  // 72, 0..72 spreads over 0..183, so 36 gives 91.5, rounded to 92; 72..255 is squeezed into
  // 183..255, so 128 gives 183 + 56 * 72 / 183 = 205. A threshold of -1, and any threshold when T
  // is zero or negative, comes back unchanged.
  const Case cases[] = {{128, 72, 205}, {36, 72, 92}, {72, 72, 183}, {0, 72, 0},
                        {255, 72, 255}, {-1, 72, -1}, {100, 0, 100}, {100, -5, 100}};
  for (const Case& c : cases) EXPECT_EQ(RemapThreshold(c.t, c.T), c.want) << c.t << " around " << c.T;
}

TEST(DefaultGeometry, DeviceErrorsMapToStatuses) {
  // Device code first, status second. The last five codes, 0 among them, have no status of their
  // own and fall to 9.
  const std::pair<int, int> table[] = {{1, 12},  {4, 12},  {9, 2},   {10, 3},  {12, 6},  {13, 8},  {14, 15},
                                       {15, 4},  {18, 14}, {19, 7},  {21, 21}, {22, 22}, {23, 27}, {24, 28},
                                       {0, 9},   {3, 9},   {7, 9},   {16, 9},  {99, 9}};
  for (auto [dev, status] : table) EXPECT_EQ(DevErrToAPPErr(dev), status) << dev;
}

// ---- one block into raw rows ----

DataBlockInfo head(DWORD type, DWORD width, DWORD bpr, DWORD bpc, DWORD rows) {
  // Header fields without a parameter here stay zero.
  DataBlockInfo h{};
  h.DataType = type;
  h.ImageWidth = width;
  h.BytesPerRow = bpr;
  h.BytesPerColor = bpc;
  h.DataNumberOfRows = rows;
  return h;
}

// The byte at index i holds i + 1, so an expected output byte names the input position it came
// from. Past 255 bytes the values would wrap.
std::vector<BYTE> counting(size_t n) {
  std::vector<BYTE> v(n);
  std::iota(v.begin(), v.end(), BYTE{1});
  return v;
}

TEST(DefaultBlocks, ConversionsByType) {
  struct Case {
    const char* name;
    DataBlockInfo h;
    // The raw row size each output row must have. In the first case two pixels fill 6 of 8 bytes
    // and the rest becomes 0xFF.
    DWORD lineBytesIn;
    std::vector<BYTE> want;  // of a block counting from 1
  };
  // Mirroring reverses whole pixels, not the bytes inside them: 1 5 3 | 2 6 4 turns into 2 6 4 | 1
  // 5 3. In the mono case only the 3 image bytes turn round, and the fourth byte of each row keeps
  // its place. For xRGB the first three bytes of every four are kept.
  const Case cases[] = {
      // Runs 1 2 | 3 4 | 5 6 -> pixels (run0, run2, run1).
      {"interlaced", head(e_BRGInterlaced, 2, 6, 3, 1), 8, {1, 5, 3, 2, 6, 4, 0xFF, 0xFF}},
      {"interlaced mirrored", head(e_BRGInterlacedMirrored, 2, 6, 3, 1), 6, {2, 6, 4, 1, 5, 3}},
      // Only ImageWidth pixels of the wider row are kept.
      {"xRGB wide row", head(e_xRGBPacked, 2, 12, 4, 1), 6, {1, 2, 3, 5, 6, 7}},
      {"mono mirrored", head(e_MonoDataMirrored, 3, 4, 1, 2), 4, {3, 2, 1, 4, 7, 6, 5, 8}},
      // Passed on; longer rows are cut to the raw row size.
      {"plain cut", head(e_RGBPacked, 1, 4, 3, 2), 3, {1, 2, 3, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> planes[3], out;
    std::vector<BYTE> block = counting(c.h.BytesPerRow * c.h.DataNumberOfRows);
    ASSERT_TRUE(ConvertBlock(c.h, block.data(), block.size(), c.h.DataNumberOfRows, c.lineBytesIn, planes, out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(DefaultBlocks, HeadersThatDoNotFitTheBlockAreRefused) {
  struct Case {
    const char* name;
    DataBlockInfo h;
    size_t bytes;
  };
  // Where 64 bytes are claimed the block is long enough, so the refusal has to come from the row
  // layout itself. Examples: 3 rows of 4 bytes need 12 where 11 are claimed; 3 pixels of 4 bytes
  // need 12 in a row of 8; 6 bytes in three runs leave 2 per run, too few for a width of 3. The
  // xRGB case of width 0 is refused although it has no pixel to read.
  const Case cases[] = {
      {"rows beyond the block", head(e_MonoData, 4, 4, 1, 3), 11},
      {"no bytes per row", head(e_MonoData, 4, 0, 1, 3), 64},
      {"interlaced, no colours", head(e_BRGInterlaced, 2, 6, 0, 1), 6},
      {"interlaced, runs beyond the row", head(e_BRGInterlaced, 2, 6, 1, 1), 64},
      {"interlaced mirrored, wider than a run", head(e_BRGInterlacedMirrored, 3, 6, 3, 1), 6},
      {"xRGB, no bytes per colour", head(e_xRGBPacked, 2, 8, 0, 1), 8},
      {"xRGB, pixels beyond the row", head(e_xRGBPacked, 3, 8, 4, 1), 64},
      {"xRGB, a colour wider than the row", head(e_xRGBPacked, 0, 32, 132, 1), 64},
      {"mono mirrored, wider than the row", head(e_MonoDataMirrored, 9, 8, 1, 1), 8},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> planes[3], out;
    std::vector<BYTE> block(c.bytes + 64, 0);  // room beyond what is claimed, so a miss would not crash
    EXPECT_FALSE(ConvertBlock(c.h, block.data(), c.bytes, c.h.DataNumberOfRows, 8, planes, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(DefaultBlocks, AWiderInterlacedRowGrowsThePlanes) {
  // The planes are kept between the two calls. The first block needs 2 bytes in each, the second
  // 10, so planes sized once for the first block would be overrun.
  std::vector<BYTE> planes[3], out;
  std::vector<BYTE> narrow = counting(6), wide = counting(30);
  ASSERT_TRUE(ConvertBlock(head(e_BRGInterlaced, 2, 6, 3, 1), narrow.data(), 6, 1, 6, planes, out));
  ASSERT_TRUE(ConvertBlock(head(e_BRGInterlaced, 10, 30, 3, 1), wide.data(), 30, 1, 30, planes, out));
  for (auto& p : planes) EXPECT_GE(p.size(), 10u);
  // Index 27 is 9 * 3, counted from the start of the second block: each conversion replaces the
  // contents of out and does not append. The runs start at bytes 0, 10 and 20 of the row, so their
  // byte 9 holds 10, 20 and 30.
  EXPECT_EQ(out[27], 10);  // pixel 9: run0 byte 9, run2 byte 9, run1 byte 9
  EXPECT_EQ(out[28], 30);
  EXPECT_EQ(out[29], 20);
}

}  // namespace
