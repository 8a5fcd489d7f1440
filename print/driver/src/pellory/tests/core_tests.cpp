// The driver's entry, its table, the settings it reads from the DEVMODE, the page geometry and
// what it reports to the engine.
#include "driver_test.h"

#include <win/spool.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace pellory;

namespace {

// Version and structure size are refused with different error codes, so each bad call changes one
// argument and leaves the other valid. 0x1FFFF is one below 0x20000, which the next call shows is
// not refused for its version.
TEST(DriverEntry, TableVersionAndErrors) {
  DRVENABLEDATA ded{};
  SetLastError(0);
  EXPECT_FALSE(DrvEnableDriver(0x1FFFF, sizeof ded, &ded));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DRIVER_LEVEL));
  EXPECT_FALSE(DrvEnableDriver(0x20000, 15, &ded));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // A caller that offers a higher level, 0x30000, is accepted, but the table it gets back still
  // states 0x20000, the driver's own level.
  ASSERT_TRUE(DrvEnableDriver(0x30000, sizeof ded, &ded));
  EXPECT_EQ(ded.iDriverVersion, 0x20000u);
  // The count is asserted, not just expected, because the loop below indexes 31 entries and would
  // run off a shorter table.
  ASSERT_EQ(ded.c, 31u);
  // The DDI function indices in the exact order of the table. Moving an entry fails here even when
  // the set of functions stays the same, so a hook that is added or dropped needs this list and
  // the count changed together.
  const ULONG order[31] = {8, 0, 7, 1, 2, 3, 4, 31, 14, 16, 15, 12, 13, 18, 20, 19,
                           70, 71, 68, 74, 17, 37, 23, 32, 33, 35, 34, 57, 58, 75, 24};
  for (ULONG i = 0; i < 31; ++i) {
    EXPECT_EQ(ded.pdrvfn[i].iFunc, order[i]) << "entry " << i;
    EXPECT_NE(ded.pdrvfn[i].pfn, nullptr) << "entry " << i;
  }
}

TEST(DriverEntry, QueryDriverInfoAnswersUserMode) {
  DWORD value = 0, needed = 0;
  ASSERT_TRUE(DrvQueryDriverInfo(DRVQUERY_USERMODE, &value, sizeof value, &needed));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(needed, 4u);
  // Cleared so that the 4 found after the failed call must come from that call: a buffer one byte
  // short of a DWORD is refused, yet the needed size is still reported.
  needed = 0;
  EXPECT_FALSE(DrvQueryDriverInfo(DRVQUERY_USERMODE, &value, 3, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, 4u);
  EXPECT_FALSE(DrvQueryDriverInfo(2, &value, sizeof value, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// One DEVMODE setting and the geometry, paper codes and capabilities it must give.
struct GeometryCase {
  const char* name;
  // Applied to a fresh MakeDevmode() before the driver is enabled, so a case states just what
  // differs from the default A4 portrait page.
  std::function<void(DriverDevmode&)> setup;
  // Whole paper in 600-dpi pixels, swapped for landscape but not zoomed: A4 is 210 / 25.4 * 600 =
  // 4960.6, cut to 4960. A zoom shows up in phys_w and phys_h instead.
  LONG paper_w, paper_h;
  LONG surface_w, surface_h;  // the page surface (GDIINFO resolution)
  // The sheet follows the zoom only from 25 up to below 100 percent and outside n-up. At 150
  // percent, as poster or with several pages per sheet it keeps its full size, 4736 x 6784 for A4.
  LONG sheet_w, sheet_h;
  // The paper table's printer code, or 0 for a paper the table does not hold.
  WORD printer_code;
  BOOL banding;
  // One value serves both axes because FillGdiInfo starts them equal. It is truncated, not
  // rounded: nine-up gives 600 * 33.3333 / 100 = 199.9998, hence 199.
  ULONG log_pixels;
  // Surface size in millimetres, worked back from the rounded pixels and cut to whole numbers, so
  // it can differ from paper less margins: at 60 percent 4096 * 25.4 / 360 = 288.99 gives 288,
  // where full size gives 287.
  ULONG size_mm_x, size_mm_y;
  // The paper scaled by the zoom, and half of what the surface leaves free on each axis. At 60
  // percent the width is 2976 and the offset (2976 - 2848) / 2 = 64; an odd remainder such as 4209
  // - 4096 = 113 is halved down to 56.
  LONG phys_w, phys_h, offset_x, offset_y;
};

// WithParamInterface adds only GetParam(). TestWithParam would bring in a second testing::Test
// base beside the one the fixture already has.
class Geometry : public PelloryTest, public ::testing::WithParamInterface<GeometryCase> {};

// Follows one DEVMODE through the whole chain: the geometry kept in the record, the surface made
// from it, then GDIINFO, DEVINFO and the band query, which must all agree with the same row of the
// table.
TEST_P(Geometry, SurfaceAndCapabilitiesFollowTheDevmode) {
  const GeometryCase& c = GetParam();
  DriverDevmode d = MakeDevmode();
  c.setup(d);
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  const DriverPdev& p = *e->pdev;
  EXPECT_EQ(p.paper_width, c.paper_w);
  EXPECT_EQ(p.paper_height, c.paper_h);
  EXPECT_EQ(p.printable_width, c.surface_w);
  EXPECT_EQ(p.printable_height, c.surface_h);
  EXPECT_EQ(p.fixed_sheet_width, c.sheet_w);
  EXPECT_EQ(p.fixed_sheet_height, c.sheet_h);
  EXPECT_EQ(p.sheet_width, c.sheet_w);
  EXPECT_EQ(p.printer_paper_code, c.printer_code);
  EXPECT_EQ(p.banding, c.banding);

  // The surface: the sheet when banding, else the page; 8-bit grey, top-down, white.
  LONG sw = c.banding ? c.sheet_w : c.surface_w, sh = c.banding ? c.sheet_h : c.surface_h;
  EXPECT_EQ(e->so->sizlBitmap.cx, sw);
  EXPECT_EQ(e->so->sizlBitmap.cy, sh);
  EXPECT_EQ(e->so->iType, STYPE_DEVICE);
  EXPECT_EQ(e->so->iBitmapFormat, static_cast<ULONG>(BMF_8BPP));
  EXPECT_EQ(winp::ddi::surface_hooks(e->so), 0x385FFu);
  EXPECT_EQ(winp::ddi::is_banding_surface(e->so), c.banding != FALSE);
  ASSERT_NE(p.bitmap_so, nullptr);
  // One byte per pixel and no padding, so the stride equals the width. That works because surface
  // widths are rounded to multiples of 32, or of 8 for n-up, and so already end on a DWORD
  // boundary.
  EXPECT_EQ(p.bitmap_so->lDelta, sw);
  EXPECT_TRUE(p.bitmap_so->fjBitmap & BMF_TOPDOWN);
  EXPECT_EQ(p.surface_bytes, static_cast<size_t>(sw) * sh);
  // The first and last bytes stand for the whole fill: a fill that stops short of surface_bytes
  // shows at the end.
  EXPECT_EQ(p.surface_bits[0], 0xFF);
  EXPECT_EQ(p.surface_bits[p.surface_bytes - 1], 0xFF);

  const GDIINFO& g = e->gdi;
  EXPECT_EQ(g.ulVersion, 0x500u);
  EXPECT_EQ(g.ulTechnology, static_cast<ULONG>(DT_RASPRINTER));
  EXPECT_EQ(g.ulHorzRes, static_cast<ULONG>(c.surface_w));
  EXPECT_EQ(g.ulVertRes, static_cast<ULONG>(c.surface_h));
  EXPECT_EQ(g.ulLogPixelsX, c.log_pixels);
  EXPECT_EQ(g.ulLogPixelsY, c.log_pixels);
  EXPECT_EQ(g.ulDevicePelsDPI, c.log_pixels);
  EXPECT_EQ(g.ulHorzSize, c.size_mm_x);
  EXPECT_EQ(g.ulVertSize, c.size_mm_y);
  EXPECT_EQ(g.szlPhysSize.cx, c.phys_w);
  EXPECT_EQ(g.szlPhysSize.cy, c.phys_h);
  EXPECT_EQ(g.ptlPhysOffset.x, c.offset_x);
  EXPECT_EQ(g.ptlPhysOffset.y, c.offset_y);
  EXPECT_EQ(g.ulAspectX, 600u);
  EXPECT_EQ(g.ulAspectY, 600u);
  // 600 * 1414 / 1000 in integers, the diagonal of a 600 x 600 square with the fraction dropped.
  EXPECT_EQ(g.ulAspectXY, 848u);
  EXPECT_EQ(g.cBitsPixel, 8u);
  EXPECT_EQ(g.cPlanes, 1u);
  EXPECT_EQ(g.ulHTOutputFormat, static_cast<ULONG>(HT_FORMAT_8BPP));
  EXPECT_EQ(g.xStyleStep, 1);
  // Integer division, as in FillGdiInfo: 600 gives 24 and the two-up 417 gives 16.
  EXPECT_EQ(g.denStyleStep, static_cast<LONG>(c.log_pixels / 25));
  EXPECT_EQ(g.ulNumColors, 0u);

  const DEVINFO& di = e->dev;
  EXPECT_EQ(di.flGraphicsCaps, 0xF0008410u);
  EXPECT_EQ(di.cFonts, 0u);
  EXPECT_EQ(di.iDitherFormat, static_cast<ULONG>(BMF_8BPP));
  EXPECT_EQ(di.cxDither, 8);
  EXPECT_EQ(di.cyDither, 8);
  ASSERT_NE(di.hpalDefault, nullptr);
  // The palette is a grey ramp in which index i has all three channels equal to i, so a surface
  // byte is itself the grey level.
  EXPECT_EQ(winp::ddi::index_to_color(e->so, 0), 0x000000u);
  EXPECT_EQ(winp::ddi::index_to_color(e->so, 128), 0x808080u);
  EXPECT_EQ(winp::ddi::index_to_color(e->so, 255), 0xFFFFFFu);

  PERBANDINFO band{};
  ASSERT_TRUE(DrvQueryPerBandInfo(e->so, &band));
  EXPECT_FALSE(band.bRepeatThisBand);
  // The band is the sheet's size even for a page that does not band, while the resolution below is
  // that of the whole zoomed page.
  EXPECT_EQ(band.szlBand.cx, c.sheet_w);
  EXPECT_EQ(band.szlBand.cy, c.sheet_h);
  EXPECT_EQ(band.ulHorzRes, static_cast<ULONG>(c.surface_w));
  EXPECT_EQ(band.ulVertRes, static_cast<ULONG>(c.surface_h));
}

// A4 less two 5 mm margins is 200 mm, or 4724 pixels, rounded up to a multiple of 32: 4736. Zooms
// apply before the rounding: 60 percent gives 2834, then 2848; 150 percent gives 7086, then 7104.
// N-up cells round down to a multiple of 8 instead: four-up 2362 becomes 2360. Two-up takes 4724 *
// 4724 / 6779 = 3291 as cell width, a zoom of about 69.67 percent, which gives 3288 x 4720 and 417
// dpi.
const GeometryCase kGeometry[] = {
    {"A4Portrait", [](DriverDevmode&) {}, 4960, 7015, 4736, 6784, 4736, 6784, 1, FALSE, 600, 200, 287, 4960, 7015,
     112, 115},
    {"A4Landscape", [](DriverDevmode& d) { d.dm.dmOrientation = DMORIENT_LANDSCAPE; }, 7015, 4960, 6784, 4736, 6784,
     4736, 1, FALSE, 600, 287, 200, 7015, 4960, 115, 112},
    {"Letter", [](DriverDevmode& d) { d.dm.dmPaperSize = DMPAPER_LETTER; }, 5100, 6600, 4864, 6368, 4864, 6368, 2,
     FALSE, 600, 205, 269, 5100, 6600, 118, 116},
    {"LetterLandscape",
     [](DriverDevmode& d) {
       d.dm.dmPaperSize = DMPAPER_LETTER;
       d.dm.dmOrientation = DMORIENT_LANDSCAPE;
     },
     6600, 5100, 6368, 4864, 6368, 4864, 2, FALSE, 600, 269, 205, 6600, 5100, 116, 118},
    {"A5FeedShortEdge",
     [](DriverDevmode& d) {
       d.dm.dmPaperSize = DMPAPER_A5;
       // Changes just the code sent to the printer, 18 in place of 11; the page keeps the pixel
       // sizes of the next case.
       d.priv.FeedOrient = 2;
     },
     3496, 4960, 3264, 4736, 3264, 4736, 18, FALSE, 600, 138, 200, 3496, 4960, 116, 112},
    {"A5FeedLongEdge", [](DriverDevmode& d) { d.dm.dmPaperSize = DMPAPER_A5; }, 3496, 4960, 3264, 4736, 3264, 4736,
     11, FALSE, 600, 138, 200, 3496, 4960, 116, 112},
    {"CustomLikeA4",
     [](DriverDevmode& d) {
       // A code missing from the paper table, so the DEVMODE's own width and length count. With
       // A4's measures the page must equal A4 in all but the printer code.
       d.dm.dmPaperSize = 300;
       d.dm.dmPaperWidth = 2100;
       d.dm.dmPaperLength = 2970;
     },
     4960, 7015, 4736, 6784, 4736, 6784, 0, FALSE, 600, 200, 287, 4960, 7015, 112, 115},
    {"CustomTooNarrowIsRepaired",
     [](DriverDevmode& d) {
       d.dm.dmPaperSize = 300;
       // Below the least custom width of 750 tenths of a millimetre, so the repair puts in 2100;
       // the length is in range and stays.
       d.dm.dmPaperWidth = 700;
       d.dm.dmPaperLength = 2970;
     },
     4960, 7015, 4736, 6784, 4736, 6784, 0, FALSE, 600, 200, 287, 4960, 7015, 112, 115},
    {"Dpi1200", [](DriverDevmode& d) { d.dm.dmPrintQuality = 1200; }, 4960, 7015, 4736, 6784, 4736, 6784, 1, FALSE,
     600, 200, 287, 4960, 7015, 112, 115},
    {"Zoom60", [](DriverDevmode& d) { d.priv.scale = 60; }, 4960, 7015, 2848, 4096, 2848, 4096, 1, FALSE, 360, 200,
     288, 2976, 4209, 64, 56},
    {"Zoom150Bands", [](DriverDevmode& d) { d.priv.scale = 150; }, 4960, 7015, 7104, 10176, 4736, 6784, 1, TRUE, 900,
     200, 287, 7440, 10522, 168, 173},
    {"Poster", [](DriverDevmode& d) { d.priv.MultipleUp = 22; }, 4960, 7015, 9472, 13568, 4736, 6784, 1, TRUE, 1200,
     200, 287, 9920, 14030, 224, 231},
    {"FourUp", [](DriverDevmode& d) { d.priv.MultipleUp = 4; }, 4960, 7015, 2360, 3384, 4736, 6784, 1, FALSE, 300,
     199, 286, 2480, 3507, 60, 61},
    {"NineUp", [](DriverDevmode& d) { d.priv.MultipleUp = 9; }, 4960, 7015, 1568, 2256, 4736, 6784, 1, FALSE, 199,
     200, 287, 1653, 2338, 42, 41},
    {"TwoUp", [](DriverDevmode& d) { d.priv.MultipleUp = 2; }, 4960, 7015, 3288, 4720, 4736, 6784, 1, FALSE, 417,
     200, 287, 3455, 4887, 83, 83},
};

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Pages, Geometry, ::testing::ValuesIn(kGeometry),
                         [](const auto& info) { return std::string(info.param.name); });

class Settings : public PelloryTest {};

// The values are chosen so that the repair changes none of them; otherwise the byte comparison at
// the end could not hold. Out-of-range values such as the scale of 5 are replaced only in the
// fields derived from the DEVMODE.
TEST_F(Settings, ReadFromTheDevmode) {
  DriverDevmode d = MakeDevmode();
  d.dm.dmCopies = 3;
  d.dm.dmCollate = 1;
  d.dm.dmDuplex = 3;
  d.dm.dmDefaultSource = DMBIN_UPPER;
  d.dm.dmScale = 5;
  d.dm.dmMediaType = 259;
  d.priv.Mirror = 1;
  d.priv.Negative = 1;
  // Above 5, so the page order falls back by pages per sheet: 1 for two-up, else 3, as here with
  // one page.
  d.priv.PageOrder = 7;
  d.priv.PageBorder = 1;
  d.priv.option_Opposite = 2;
  d.priv.Thickness = 2;
  Enabled* e = Enable(&d.dm, false);
  ASSERT_NE(e, nullptr);
  const DriverPdev& p = *e->pdev;
  EXPECT_EQ(p.head, kPdevHead);
  EXPECT_EQ(p.size, sizeof(DriverPdev));
  EXPECT_EQ(p.tail, kPdevTail);
  EXPECT_EQ(p.printer, printer_);
  EXPECT_EQ(p.hdev, e->hdev);
  EXPECT_EQ(p.copies, 3);
  EXPECT_TRUE(p.collate);
  EXPECT_EQ(p.duplex_mode, 1u);
  EXPECT_EQ(p.paper_source, 2u);
  EXPECT_EQ(p.public_scale, 100.0);
  EXPECT_EQ(p.media_type, 259);
  EXPECT_EQ(p.effects, kEffectMirror | kEffectNegative);
  EXPECT_EQ(p.page_order, 3u);
  EXPECT_TRUE(p.cell_border);
  EXPECT_TRUE(p.reverse_order);
  EXPECT_EQ(p.density, 4);
  EXPECT_FALSE(p.dpi1200);
  EXPECT_EQ(p.x_res, 600);
  EXPECT_EQ(p.watermark.kind, 0u);
  EXPECT_EQ(std::memcmp(&p.devmode, &d, sizeof d), 0) << "the record keeps the DEVMODE it read";
}

TEST_F(Settings, DensityAndTextWatermark) {
  struct {
    WORD thickness, toner;
    BYTE density;
  } cases[] = {{3, 0, 1}, {4, 1, 1}, {2, 0, 4}, {1, 1, 0}, {0, 0, 0}};
  for (auto& c : cases) {
    DriverDevmode d = MakeDevmode();
    d.priv.Thickness = c.thickness;
    d.priv.TonerSavingMode = c.toner;
    Enabled* e = Enable(&d.dm, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pdev->density, c.density) << "thickness " << c.thickness << " toner " << c.toner;
  }

  DriverDevmode d = MakeDevmode();
  WatermarkRecord& w = d.priv.WatermarkData;
  w.Kind = 1;
  // 64 characters before the terminator, one more than the reader takes, so the text must come
  // back cut to 63 and still terminated.
  for (int i = 0; i < 64; ++i) w.Text[i] = u'A' + (i % 26);
  w.Text[64] = 0;
  std::u16string face = u"DejaVu Sans";
  std::memcpy(w.FontName, face.c_str(), (face.size() + 1) * 2);
  w.Angle = -45;
  w.FontSize = 54;
  w.Darkness = 3;
  w.Bold = 1;
  w.Italic = 0;
  // Any position other than 5 makes the two percent offsets count.
  w.Position = 10;
  w.OffsetX = 20;
  w.OffsetY = 70;
  d.priv.FirstPageOnly = 1;
  Enabled* e = Enable(&d.dm, false);
  ASSERT_NE(e, nullptr);
  const WatermarkSettings& s = e->pdev->watermark;
  EXPECT_EQ(s.kind, 1u);
  EXPECT_EQ(std::u16string(s.text).size(), 63u);
  EXPECT_EQ(std::u16string(s.face), face);
  EXPECT_EQ(s.angle, -45);
  EXPECT_EQ(s.darkness, 70);
  EXPECT_EQ(s.style, 1u);
  EXPECT_TRUE(s.custom_position);
  EXPECT_EQ(s.x_percent, 20);
  EXPECT_EQ(s.y_percent, 70);
  EXPECT_TRUE(s.first_page_only);
}

TEST_F(Settings, RepairInPlace) {
  DriverDevmode d = MakeDevmode();
  // With the driver's own signature in place the fields are repaired one by one. A foreign
  // signature would reset the whole private part first and hide what the single checks do.
  d.priv.Signature = PRIVATE_DEVMODE_SIGNATURE;
  d.priv.ColorMode = 0;
  d.priv.Duplex = 3;
  // This and the scale of 24 lie just outside the range of 25 to 400, so an error of one in either
  // limit shows.
  d.priv.ScaleRadio = 401;
  d.priv.MultipleUp = 3;
  d.priv.Thickness = 5;
  d.priv.scale = 24;
  d.dm.dmPaperSize = DMPAPER_ENV_10;  // fed by hand
  d.dm.dmDefaultSource = DMBIN_AUTO;
  ASSERT_TRUE(RepairPrivateDevmode(&d.dm));
  EXPECT_EQ(d.priv.ColorMode, 1);
  EXPECT_EQ(d.priv.Duplex, 1);
  EXPECT_EQ(d.priv.ScaleRadio, 100);
  EXPECT_EQ(d.priv.MultipleUp, 1);
  EXPECT_EQ(d.priv.Thickness, 2);
  EXPECT_EQ(d.priv.scale, 100);
  EXPECT_EQ(d.dm.dmDefaultSource, DMBIN_MANUAL);

  DriverDevmode folio = MakeDevmode();
  folio.dm.dmPaperSize = DMPAPER_FOLIO;
  folio.dm.dmDefaultSource = DMBIN_UPPER;
  // The other accepted value besides 1, so the repair must leave it alone. Folio is in the table
  // without manual feed, so its paper source must stay too.
  folio.priv.Duplex = 5;
  ASSERT_TRUE(RepairPrivateDevmode(&folio.dm));
  EXPECT_EQ(folio.dm.dmDefaultSource, DMBIN_UPPER);
  EXPECT_EQ(folio.priv.Duplex, 5);

  DriverDevmode custom = MakeDevmode();
  custom.dm.dmPaperSize = 300;
  custom.dm.dmPaperWidth = 0;
  // One above the longest custom length, 3560. Width and length are repaired separately, each to
  // its A4 value.
  custom.dm.dmPaperLength = 3561;
  ASSERT_TRUE(RepairPrivateDevmode(&custom.dm));
  EXPECT_EQ(custom.dm.dmPaperWidth, 2100);
  EXPECT_EQ(custom.dm.dmPaperLength, 2970);
}

// A public-only DEVMODE must not be read or written past its end; the private settings come
// from the printer's default.
TEST_F(Settings, ShortDevmodeIsNotReadPastItsEnd) {
  DriverDevmode def = MakeDevmode();
  def.priv.Mirror = 1;
  AddQueue(Bytes(def));

  // Allocated at exactly the public size, so that a memory checker can catch any access to a
  // private part that is not there.
  auto* dm = static_cast<DEVMODEW*>(std::malloc(sizeof(DEVMODEW)));
  DriverDevmode src = MakeDevmode();
  std::memcpy(dm, &src.dm, sizeof(DEVMODEW));
  dm->dmDriverExtra = 0;
  dm->dmOrientation = DMORIENT_LANDSCAPE;
  dm->dmCopies = 2;
  Enabled* e = Enable(dm);
  ASSERT_NE(e, nullptr);
  // Orientation and copies come from the caller's DEVMODE, which is laid over the printer's
  // default, while the mirror effect can only come from that default's private part.
  EXPECT_EQ(e->pdev->orientation, DMORIENT_LANDSCAPE);
  EXPECT_EQ(e->pdev->copies, 2);
  EXPECT_EQ(e->pdev->effects, kEffectMirror);
  EXPECT_EQ(e->pdev->printable_width, 6784);
  // The record's copy is always made whole, whatever the caller passed, so later readers need not
  // check its sizes.
  EXPECT_EQ(e->pdev->devmode.dm.dmDriverExtra, PRIVATE_DEVMODE_SIZE);
  std::free(dm);
}

TEST_F(Settings, ShortDevmodeWithoutDefaultTakesBuiltInDefaults) {
  AddQueue({}, kDriverName);
  std::vector<BYTE> raw(sizeof(DEVMODEW) + 16, 0);
  auto* dm = reinterpret_cast<DEVMODEW*>(raw.data());
  DriverDevmode src = MakeDevmode();
  std::memcpy(dm, &src.dm, sizeof(DEVMODEW));
  // Too few bytes for the private part, so the repair must leave them alone; the marker byte
  // behind the public part shows if it does not.
  dm->dmDriverExtra = 16;
  raw[sizeof(DEVMODEW)] = 'X';
  // The queue stores no default, so nothing but the built-in defaults is left.
  Enabled* e = Enable(dm);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(raw[sizeof(DEVMODEW)], 'X') << "the bytes after a short private part stay as they were";
  EXPECT_EQ(e->pdev->zoom, 100.0);
  EXPECT_EQ(e->pdev->pages_per_sheet, 1u);
  EXPECT_EQ(e->pdev->printable_width, 4736);
}

TEST_F(Settings, ForeignPrivatePartStartsFromDefaults) {
  DriverDevmode d = MakeDevmode();
  // No field holds a usable setting and the signature does not match, so the private part is reset
  // before the field checks run.
  std::memset(&d.priv, 0x7F, sizeof d.priv);
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  // Read from the caller's own structure: the repair writes back into the DEVMODE passed in, not
  // just into the driver's copy.
  EXPECT_EQ(d.priv.Signature, PRIVATE_DEVMODE_SIGNATURE);
  EXPECT_EQ(d.priv.scale, 100);
  EXPECT_EQ(d.priv.MultipleUp, 1);
  EXPECT_EQ(e->pdev->effects, 0u);
  EXPECT_EQ(e->pdev->watermark.kind, 0u);
  EXPECT_EQ(e->pdev->printable_width, 4736);
}

TEST_F(Settings, NoDevmodeTakesTheRepairedDefault) {
  DriverDevmode def = MakeDevmode();
  def.dm.dmPaperSize = DMPAPER_LETTER;
  def.priv.scale = 10;  // below the range: must not shrink the surface below its sheet
  AddQueue(Bytes(def));
  Enabled* e = Enable(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pdev->paper_code, DMPAPER_LETTER);
  EXPECT_EQ(e->pdev->zoom, 100.0);
  // Unrepaired, 10 percent would give a surface of 486 pixels rounded up to 512, while the sheet
  // would stay at 4864, since it shrinks only from 25 percent up.
  EXPECT_EQ(e->pdev->printable_width, 4864);
  EXPECT_EQ(e->pdev->fixed_sheet_width, 4864);
  EXPECT_EQ(e->so->sizlBitmap.cx, 4864);

  DriverDevmode zero = MakeDevmode();
  zero.dm.dmPaperSize = 300;
  zero.dm.dmPaperWidth = 0;
  zero.dm.dmPaperLength = 0;
  AddQueue(Bytes(zero));
  e = Enable(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pdev->printable_width, 4736);
  EXPECT_EQ(e->pdev->printable_height, 6784);
}

// Built-in defaults only fill in behind a DEVMODE that the caller or the printer supplies. With
// neither, enabling must fail and not print with made-up settings.
TEST_F(Settings, NoDevmodeAndNoDefaultFails) {
  winp::DriverSetup driver;
  driver.name = u"No UI Driver";
  driver.driver_file = u"Pellory.dll";
  ASSERT_EQ(winp::add_printer_driver(driver), 0u);
  AddQueue({}, u"No UI Driver");
  EXPECT_EQ(Enable(nullptr, false), nullptr);
  EXPECT_EQ(FetchDefaultDevmode(printer_), nullptr);
}

TEST_F(Settings, BackendDirectoryAndDriverBaseName) {
  WCHAR dir[300], base[64];
  ASSERT_TRUE(GetBackendDirectory(dir, 300));
  EXPECT_EQ(std::u16string(dir), winp::printer_driver_dir() + u"\\3");
  ASSERT_TRUE(GetDriverBaseName(printer_, base, 64));
  EXPECT_EQ(std::u16string(base), u"Pellory");
  // Four characters cannot hold the directory, so the call must fail instead of returning a cut
  // path.
  EXPECT_FALSE(GetBackendDirectory(dir, 4));
}

TEST_F(Settings, SurfaceRecordIsChecked) {
  DriverDevmode d = MakeDevmode();
  Enabled* e = Enable(&d.dm);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(PdevFromSurface(e->so), e->pdev);
  EXPECT_EQ(e->pdev->last_surface, e->so);

  // Spoils the end marker that ReadDevmodeSettings wrote, so the record no longer passes as this
  // driver's. It is put back afterwards so that the next case fails for the abort alone.
  e->pdev->tail = 0;
  SetLastError(0);
  EXPECT_EQ(PdevFromSurface(e->so), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  e->pdev->tail = kPdevTail;

  winp::ddi::set_aborted(e->hdev, true);
  // An aborted job also yields no record but sets no error, which lets a caller tell it from a bad
  // handle.
  SetLastError(0);
  EXPECT_EQ(PdevFromSurface(e->so), nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  winp::ddi::set_aborted(e->hdev, false);

  // A plain engine bitmap that was not made through this driver's enable calls, so there is no
  // record of ours behind it.
  HBITMAP foreign = EngCreateBitmap(SIZEL{8, 8}, 8, BMF_8BPP, BMF_TOPDOWN, nullptr);
  SURFOBJ* fso = EngLockSurface(reinterpret_cast<HSURF>(foreign));
  EXPECT_EQ(PdevFromSurface(fso), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EngUnlockSurface(fso);
  EngDeleteSurface(reinterpret_cast<HSURF>(foreign));
}

}  // namespace
