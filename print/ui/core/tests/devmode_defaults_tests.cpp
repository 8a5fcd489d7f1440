/*
 * Builds default settings records and runs the private-part validator, checking the results field
 * by field and byte by byte. The default tests first set the user locale, the language library or
 * the driver's registry key, because paper and texts follow them, and then build a record. The
 * validation tests share one default private record, copy it, spoil a value at a raw byte offset
 * and compare the whole copy with what should come out. Texts read from the language library run
 * through both halves, so some tests remove or replace the library before the call under test.
 */
#include "devmode_model.h"
#include "language.h"
#include "ui_helpers.h"
#include "ui_test.h"

#include <win/kernel.h>
#include <win/registry.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Stops at max characters, so a field without a NUL gives a string of full length instead of a
// read past its end. The Strings test depends on this: a 33-character name reads back as 32
// characters only if a NUL stands in its last place. The pointer must not be null.
std::u16string Text(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return std::u16string(s, n);
}

using UiCoreDefaults = UiCoreTest;

// Runs the public-part builder once per locale and checks that paper code, size and form name
// change together. The rows put width before length, while DEVMODEW stores the length first.
TEST_F(UiCoreDefaults, PaperFollowsTheUsersCountry) {
  struct Case {
    const char* locale;
    int country;
    // Sizes are in tenths of a millimetre. Letter is 8.5 by 11 inches, so 8.5 x 254 = 2159 and 11
    // x 254 = 2794; A4 is 210 by 297 mm, so 2100 and 2970.
    short paper, width, length;
    const char16_t* form;
  } cases[] = {
      {"0x0409", 1, DMPAPER_LETTER, 2159, 2794, u"Letter"},   // United States
      {"0x0407", 49, DMPAPER_A4, 2100, 2970, u"A4"},          // Germany
      {"0x1009", 2, DMPAPER_LETTER, 2159, 2794, u"Letter"},   // Canada
      {"0x080A", 52, DMPAPER_LETTER, 2159, 2794, u"Letter"},  // Mexico
      {"0x0411", 81, DMPAPER_A4, 2100, 2970, u"A4"},          // Japan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // The locale must be set before the builder runs, since the builder looks the country up
    // during the call.
    machine_setting(std::string("user_locale=") + c.locale);
    WCHAR country[8] = {};
    ASSERT_GT(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, country, 8), 0);
    // The country code is read back before the builder is called. A row whose locale does not give
    // the expected code stops here and is not mistaken for a wrong choice of paper.
    ASSERT_EQ(Text(country, 8), winp::utf8_to_u16(std::to_string(c.country)));
    DEVMODEW dm;
    ASSERT_EQ(SetDefaultPublicDevmode(&dm, u"TESSARO T7415 Series"), S_OK);
    EXPECT_EQ(dm.dmPaperSize, c.paper);
    EXPECT_EQ(dm.dmPaperWidth, c.width);
    EXPECT_EQ(dm.dmPaperLength, c.length);
    EXPECT_EQ(Text(dm.dmFormName, 32), c.form);
  }
}

// The rows stand on both sides of the edges: 50, 59, 500 and 599 are not A4, while their
// neighbours 49, 60, 499 and 600 are. Code 10 is A4, so a leading 1 alone does not decide, and 49x
// shows that trailing text does not spoil a code. A null code, used when the country cannot be
// read, answers false.
TEST(UiCoreCountry, LetterCountriesAndUnreadableCodes) {
  struct Case {
    const char16_t* code;
    bool a4;
  } cases[] = {
      {u"1", false},  {u"2", false}, {u"49", true},    {u"49x", true},  {u"50", false},
      {u"59", false}, {u"60", true}, {u"499", true},   {u"500", false}, {u"599", false},
      {u"600", true}, {u"10", true}, {nullptr, false},
  };
  for (const Case& c : cases) {
    // The null row has no text to convert, so it gets a label of its own.
    SCOPED_TRACE(c.code ? winp::u16_to_utf8(c.code) : "unreadable");
    EXPECT_EQ(CountryUsesA4(c.code), c.a4);
  }
}

TEST_F(UiCoreDefaults, FreshPublicPart) {
  machine_setting("user_locale=0x0407");
  DEVMODEW dm;
  // The pattern makes any field the builder leaves alone visible: an unwritten 16-bit field would
  // read 0x5A5A.
  std::memset(&dm, 0x5A, sizeof(dm));
  ASSERT_EQ(SetDefaultPublicDevmode(&dm, u"TESSARO T7415 Series"), S_OK);
  EXPECT_EQ(Text(dm.dmDeviceName, 32), u"TESSARO T7415 Series");
  EXPECT_EQ(dm.dmSpecVersion, 0x0401);
  EXPECT_EQ(dm.dmDriverVersion, 0x0600);
  // The two sizes describe the whole record: 220 public bytes followed by 4848 private ones, 5068
  // together.
  EXPECT_EQ(dm.dmSize, 220);
  EXPECT_EQ(dm.dmDriverExtra, 4848);
  // DM_MEDIATYPE, DM_FORMNAME and DM_TTOPTION stay clear although those fields hold values.
  EXPECT_EQ(dm.dmFields, 0xBF1Fu);
  // The value splits into 0x001F for orientation to scale, 0x3F00 for copies to vertical
  // resolution and 0x8000 for collation. The gap at 0x4000 is DM_TTOPTION, and DM_FORMNAME and
  // DM_MEDIATYPE lie above the low 16 bits.
  EXPECT_EQ(dm.dmFields & (DM_MEDIATYPE | DM_FORMNAME | DM_TTOPTION), 0u);
  EXPECT_EQ(dm.dmOrientation, 1);
  EXPECT_EQ(dm.dmScale, 100);
  EXPECT_EQ(dm.dmCopies, 1);
  EXPECT_EQ(dm.dmDefaultSource, DMBIN_AUTO);
  EXPECT_EQ(dm.dmPrintQuality, 600);
  EXPECT_EQ(dm.dmColor, 1);
  EXPECT_EQ(dm.dmDuplex, 1);
  EXPECT_EQ(dm.dmYResolution, 600);
  EXPECT_EQ(dm.dmTTOption, 1);
  EXPECT_EQ(dm.dmCollate, 0);
  EXPECT_EQ(dm.dmMediaType, 1u);
  EXPECT_EQ(dm.dmDitherType, 0u);
  // Everything else is zero: the name's tail, the form name's tail and the fields after it.
  const BYTE* b = reinterpret_cast<const BYTE*>(&dm);
  // The device name has 20 characters, so its text and NUL take 2 x 20 + 2 = 42 bytes of the 64;
  // the rest must be cleared.
  for (size_t i = 2 * 20 + 2; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  // The German locale set above gives the form name A4, which takes 6 bytes with its NUL. From
  // there the loop runs over the display fields up to dmMediaType, the next field with a value.
  for (size_t i = offsetof(DEVMODEW, dmFormName) + 6; i < offsetof(DEVMODEW, dmMediaType); ++i)
    EXPECT_EQ(b[i], 0) << i;
  for (size_t i = offsetof(DEVMODEW, dmDitherType); i < 220; ++i) EXPECT_EQ(b[i], 0) << i;

  // A long driver name keeps its first 31 characters; no name leaves the field empty.
  std::u16string long_name(40, u'N');
  ASSERT_EQ(SetDefaultPublicDevmode(&dm, long_name.c_str()), S_OK);
  EXPECT_EQ(Text(dm.dmDeviceName, 32), long_name.substr(0, 31));
  // The buffer still holds the long name from the call before, so a zero first character proves
  // that the field was written and not just left alone.
  ASSERT_EQ(SetDefaultPublicDevmode(&dm, nullptr), S_OK);
  EXPECT_EQ(dm.dmDeviceName[0], 0);
}

// Checks the defaults with a value one by one, then proves that nothing else in the private part
// is set. A new non-zero default therefore has to be added in two places: to the checks and to the
// list of cleared fields at the end.
TEST_F(UiCoreDefaults, FreshPrivatePart) {
  auto rec = std::make_unique<DriverDevmode>();
  std::memset(rec.get(), 0x5A, sizeof(*rec));
  // This builder answers 1 for success and 0 for a null record, unlike the builders of the single
  // parts, which return an HRESULT.
  ASSERT_EQ(SetDefaultDevmode(rec.get(), u"TESSARO T7415 Series"), 1);
  const PrivateDevmode& p = rec->priv;
  // The signature is compared as bytes in memory. Read as a little-endian number, the same four
  // letters are 0x56495250, the value the validator test below expects.
  EXPECT_EQ(std::memcmp(&p.Signature, "PRIV", 4), 0);
  EXPECT_EQ(p.ColorMode, 1);
  EXPECT_EQ(p.Duplex, 1);
  EXPECT_EQ(p.ScaleRadio, 100);
  EXPECT_EQ(p.MultipleUp, 1);
  EXPECT_EQ(p.FeedOrient, 1);
  EXPECT_EQ(p.MarginsAutoFit, 1);
  EXPECT_EQ(p.FavoriteIndex, 26);
  EXPECT_EQ(p.ColorTemperature, 1);
  EXPECT_EQ(p.GammaCorrection, 3);
  EXPECT_EQ(p.Thickness, 1);
  EXPECT_EQ(p.scale, 100);
  EXPECT_EQ(Text(p.FavoriteName, 256), u"Factory defaults");
  EXPECT_EQ(Text(p.HeaderFontName, 32), u"Times New Roman");
  EXPECT_EQ(p.HeaderFontSize, 9);
  EXPECT_EQ(p.HeaderBold, 1);

  // The default watermark, named from the language library.
  const WatermarkRecord& w = p.WatermarkData;
  EXPECT_EQ(Text(w.Name, 33), u"No watermark");
  EXPECT_EQ(Text(w.FontName, 32), u"Times New Roman");
  EXPECT_EQ(w.FontSize, 54);
  EXPECT_EQ(w.PictureScale, 100);
  EXPECT_EQ(w.Position, 5);
  EXPECT_EQ(w.OffsetX, 50);
  EXPECT_EQ(w.OffsetY, 50);
  EXPECT_EQ(w.Darkness, 1);
  EXPECT_EQ(w.Kind, 0);
  EXPECT_EQ(w.Color, 0u);
  // Comparing all bytes with the shared default watermark also covers the fields that are not
  // checked singly above.
  EXPECT_EQ(std::memcmp(&w, &DefaultWatermark(), sizeof(w)), 0);

  for (int i = 0; i < CUSTOM_PAPER_RECORDS; ++i) {
    SCOPED_TRACE(i);
    const CustomPaperRecord& r = p.CustomPaperSize[i];
    // This is A4 in dots at 600 dpi, rounded down: 210 x 600 / 25.4 = 4960.6 and 297 x 600 / 25.4
    // = 7015.7.
    EXPECT_EQ(r.Width, 4960);
    EXPECT_EQ(r.Length, 7015);
    // The names count from 1 while the array counts from 0, so record 4 is called Custom 5.
    EXPECT_EQ(Text(r.Name, 25), u"Custom " + winp::utf8_to_u16(std::to_string(i + 1)));
    EXPECT_EQ(r.PaperCode, 0u);
  }

  // Every value the table does not name is zero.
  auto zero = std::make_unique<PrivateDevmode>();
  std::memset(zero.get(), 0, sizeof(*zero));
  // Works on a copy of the built record in which each default checked above is set back to zero.
  // Whatever still differs from an all-zero record is a value the builder sets and this test does
  // not know.
  auto blank = std::make_unique<PrivateDevmode>(p);
  blank->Signature = 0;
  blank->ColorMode = blank->Duplex = 0;
  blank->ScaleRadio = 0;
  blank->MultipleUp = blank->FeedOrient = blank->MarginsAutoFit = blank->FavoriteIndex = 0;
  blank->ColorTemperature = blank->GammaCorrection = blank->Thickness = blank->scale = 0;
  std::memset(blank->FavoriteName, 0, sizeof(blank->FavoriteName));
  std::memset(&blank->WatermarkData, 0, sizeof(blank->WatermarkData));
  std::memset(blank->HeaderFontName, 0, sizeof(blank->HeaderFontName));
  blank->HeaderFontSize = blank->HeaderBold = 0;
  std::memset(blank->CustomPaperSize, 0, sizeof(blank->CustomPaperSize));
  EXPECT_EQ(std::memcmp(blank.get(), zero.get(), sizeof(PrivateDevmode)), 0);
}

// The two library texts fail in different ways: the favourite name becomes empty, while the
// watermark name becomes a placeholder with the string's id. The library has to be gone before the
// first record is built, because the watermark name obtained then is kept for later records.
TEST_F(UiCoreDefaults, MissingLanguageLibrary) {
  remove_language_library();
  auto rec = std::make_unique<DriverDevmode>();
  ASSERT_EQ(SetDefaultDevmode(rec.get(), u"TESSARO T7415 Series"), 1);
  EXPECT_EQ(rec->priv.FavoriteName[0], 0);
  EXPECT_EQ(Text(rec->priv.WatermarkData.Name, 33), u"id:146 missing!");

  // The placeholder stays the default watermark's name; the favourite name is read each time.
  install_language_library();
  ASSERT_EQ(SetDefaultDevmode(rec.get(), u"TESSARO T7415 Series"), 1);
  EXPECT_EQ(Text(rec->priv.FavoriteName, 256), u"Factory defaults");
  EXPECT_EQ(Text(rec->priv.WatermarkData.Name, 33), u"id:146 missing!");
}

// The driver name selects the key under Software, and the Language value there selects the
// library. The name has to be set and the value written before the record is built.
TEST_F(UiCoreDefaults, LanguageChosenByTheDriversKey) {
  SetCurrentDriverName(u"TESSARO T7415 Series");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TESSARO T7415 Series", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // An array rather than a pointer, so that sizeof counts the NUL as well: 7 characters of 2
  // bytes, 14 in all, as REG_SZ data is stored with its terminator.
  const char16_t german[] = u"German";
  ASSERT_EQ(
      RegSetValueExW(key, u"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(german), sizeof(german)),
      ERROR_SUCCESS);
  RegCloseKey(key);
  install_language_library("T7415de.dll");
  // The expected text is the same as in the English tests, so the text alone would not show which
  // library was read. With the English one removed, it can only come from the German one.
  remove_language_library("T7415enus.dll");
  auto rec = std::make_unique<DriverDevmode>();
  ASSERT_EQ(SetDefaultDevmode(rec.get(), u"TESSARO T7415 Series"), 1);
  EXPECT_EQ(Text(rec->priv.FavoriteName, 256), u"Factory defaults");
  EXPECT_TRUE(LanguageUsesDecimalComma());
  EXPECT_FALSE(LanguageIsRightToLeft());
  // The driver name outlives the record, so it is cleared here to keep later tests from looking
  // under this key.
  SetCurrentDriverName(nullptr);
}

// Each entry point refuses a null record with its own value: 0, E_FAIL or 0x8000000A. Callers
// cannot test all of them in one way, since 0 means failure for the first but equals S_OK for the
// others.
TEST(UiCoreDefaultsNull, NullRecordsAreRefused) {
  EXPECT_EQ(SetDefaultDevmode(nullptr, u"x"), 0);
  EXPECT_EQ(SetDefaultPublicDevmode(nullptr, u"x"), E_FAIL);
  EXPECT_EQ(SetDefaultPrivateDevmode(nullptr), static_cast<HRESULT>(0x8000000A));
  EXPECT_EQ(ValidatePrivateDevmode(nullptr), static_cast<HRESULT>(0x8000000A));
}

// ---- validation: one row per rule, each checked against a fresh record ----

enum Kind { kSigned16, kSigned32, kColor };

// One range rule of the validator: a value from lo to hi, both included, stays, and one outside
// becomes repl. The kind decides how many bytes are written, two for kSigned16 and four otherwise,
// and which values outside the range are tried.
struct Rule {
  const char* name;
  // The offset is a plain number and not taken from the struct, so a field that moves makes its
  // row fail.
  size_t offset;  // in the private part, as the layout documents it
  Kind kind;
  // The replacement need not be the default. The watermark font size starts as 54 but is repaired
  // to 72, and the picture scale starts as 100 but is repaired to 0.
  long lo, hi, repl;
};

// Arrays are covered by their first and last elements: Brightness starts at 860, so element 3 is
// at 860 + 3 x 2 = 866, and custom paper 19 starts at 3404 + 19 x 72 = 4772. Watermark rows add
// the offset inside the watermark to its start at 1960. ImageType is one 32-bit field with two
// rows, because each half has a range of its own.
const Rule kRules[] = {
    {"OutputSize", 268, kSigned32, 0, INT32_MAX, 0},
    {"ScaleFlag", 272, kSigned32, 0, 2, 0},
    {"ScaleRadio", 276, kSigned32, 25, 400, 100},
    {"MultipleUp", 280, kSigned16, 1, 23, 1},
    {"PageOrder", 282, kSigned16, 0, 5, 0},
    {"PageBorder", 284, kSigned16, 0, 1, 0},
    {"MixedOrient", 286, kSigned16, 0, 2, 0},
    {"PosterPrint", 290, kSigned16, 0, 1, 0},
    {"PosterType", 292, kSigned16, 0, 2, 0},
    {"CropMarks", 294, kSigned16, 0, 1, 0},
    {"SourceTray", 296, kSigned16, 0, 2, 0},
    {"Rotate", 298, kSigned16, 0, 3, 0},
    {"FeedOrient", 300, kSigned16, 1, 2, 1},
    {"ManualDuplex", 302, kSigned16, 0, 1, 0},
    {"ImageShift", 320, kSigned16, 0, 8, 0},
    {"MarginsAutoFit", 322, kSigned16, 0, 1, 1},
    {"Side", 324, kSigned16, 0, 1181, 0},
    {"Side2", 326, kSigned16, 0, 1181, 0},
    {"PrintPosition", 328, kSigned16, 0, 4, 0},
    {"AdjustPrintPosition", 330, kSigned16, 0, 1, 0},
    {"LeftRight", 332, kSigned16, -1181, 1181, 0},
    {"UpDown", 334, kSigned16, -1181, 1181, 0},
    {"FavoriteIndex", 848, kSigned16, 0, 29, 26},
    {"ImageAdjustMode", 850, kSigned16, 0, 2, 0},
    {"ImageType low half", 852, kSigned16, 0, 2, 0},
    {"ImageType high half", 854, kSigned16, 0, 3, 0},
    {"ApplyElements", 856, kSigned16, 0, 1, 0},
    {"DocumentElement", 858, kSigned16, 0, 2, 0},
    {"Brightness[0]", 860, kSigned16, -100, 100, 0},
    {"Brightness[3]", 866, kSigned16, -100, 100, 0},
    {"Constrast[0]", 868, kSigned16, -100, 100, 0},
    {"Constrast[3]", 874, kSigned16, -100, 100, 0},
    {"Saturation[0]", 876, kSigned16, -100, 100, 0},
    {"Saturation[3]", 882, kSigned16, -100, 100, 0},
    {"AdjustBalance", 884, kSigned16, 0, 1, 0},
    {"TargetColor", 886, kSigned16, 0, 3, 0},
    {"Highlights[0]", 888, kSigned16, -3, 3, 0},
    {"Highlights[3]", 894, kSigned16, -3, 3, 0},
    {"Midtones[0]", 896, kSigned16, -3, 3, 0},
    {"Midtones[3]", 902, kSigned16, -3, 3, 0},
    {"Shadows[0]", 904, kSigned16, -3, 3, 0},
    {"Shadows[3]", 910, kSigned16, -3, 3, 0},
    {"Profile", 912, kSigned16, 0, 2, 0},
    {"ColorTemperature", 914, kSigned16, 0, 2, 1},
    {"GammaCorrection", 916, kSigned16, 0, 4, 3},
    {"ImageInputIndex", 918, kSigned16, 0, 2, 0},
    {"ScreenType", 1944, kSigned16, 0, 3, 0},
    {"TonerSavingMode", 1946, kSigned16, 0, 3, 0},
    {"Rotate180", 1948, kSigned16, 0, 1, 0},
    {"Mirror", 1950, kSigned16, 0, 1, 0},
    {"Thickness", 1952, kSigned16, 0, 2, 1},
    {"Negative", 1954, kSigned16, 0, 1, 0},
    {"FirstPageOnly", 1958, kSigned16, 0, 1, 0},
    {"watermark index", 1960 + 0, kSigned16, 0, 32, 0},
    {"watermark kind", 1960 + 2, kSigned16, 0, 2, 0},
    {"watermark font size", 1960 + 784, kSigned16, 6, 600, 72},
    {"watermark bold", 1960 + 786, kSigned16, 0, 1, 0},
    {"watermark italic", 1960 + 788, kSigned16, 0, 1, 0},
    {"watermark transparent", 1960 + 790, kSigned16, 0, 1, 0},
    {"watermark border", 1960 + 792, kSigned16, 0, 2, 0},
    {"watermark angle", 1960 + 794, kSigned16, -90, 90, 0},
    {"watermark picture scale", 1960 + 796, kSigned16, 0, 1000, 0},
    {"watermark position", 1960 + 798, kSigned16, 0, 10, 0},
    {"watermark repeat", 1960 + 800, kSigned16, 0, 1, 0},
    {"watermark colour", 1960 + 804, kColor, 0, 0xFFFFFF, 0x0033FF},
    {"watermark u16 at 808", 1960 + 808, kSigned16, 0, 7, 0},
    {"HeaderFontSize", 3366, kSigned16, 5, 24, 9},
    {"HeaderBold", 3368, kSigned16, 0, 1, 1},
    {"HeaderItalic", 3370, kSigned16, 0, 1, 0},
    {"HeaderColor", 3372, kColor, 0, 0xFFFFFF, 0},
    {"HeaderColorIndex", 3376, kSigned16, 0, 6, 0},
    {"PrintItems[0].on", 3378, kSigned16, 0, 1, 0},
    {"PrintItems[0].position", 3380, kSigned16, 0, 5, 0},
    {"PrintItems[5].on", 3398, kSigned16, 0, 1, 0},
    {"PrintItems[5].position", 3400, kSigned16, 0, 5, 0},
    {"custom paper 0 width", 3404, kSigned16, 1800, 5100, 4960},
    {"custom paper 0 length", 3406, kSigned16, 3000, 8400, 7015},
    {"custom paper 19 width", 3404 + 19 * 72, kSigned16, 1800, 5100, 4960},
    {"custom paper 19 length", 3406 + 19 * 72, kSigned16, 3000, 8400, 7015},
    {"Duplex", 6, kSigned16, 1, 5, 1},
    {"DuplexIndex", 8, kSigned16, 0, 2, 0},
};

// Holds one default private record per test. Tests change copies of it and leave the original
// alone, since it is also the base of the expected result.
class UiCoreValidate : public UiCoreTest {
 protected:
  void SetUp() override {
    UiCoreTest::SetUp();
    fresh_ = std::make_unique<PrivateDevmode>();
    // A fatal failure in SetUp keeps the test body from running, so no test works on a record that
    // was not built.
    ASSERT_EQ(SetDefaultPrivateDevmode(fresh_.get()), S_OK);
  }
  // Writes the low two or four bytes of a value at a byte offset. The narrowing keeps the two's
  // complement form, so -101 is stored as 0xFF9B. The caller must keep offset plus width inside
  // the record, as nothing is checked here.
  static void Put(PrivateDevmode& p, size_t offset, Kind kind, long v) {
    BYTE* b = reinterpret_cast<BYTE*>(&p) + offset;
    if (kind == kSigned16) {
      uint16_t u = static_cast<uint16_t>(v);
      std::memcpy(b, &u, 2);
    } else {
      uint32_t u = static_cast<uint32_t>(v);
      std::memcpy(b, &u, 4);
    }
  }
  // Validates a fresh record with one value changed; the result must be the fresh record with
  // `expected` in that place and nothing else touched.
  void Expect(size_t offset, Kind kind, long value, long expected) {
    auto p = std::make_unique<PrivateDevmode>(*fresh_);
    Put(*p, offset, kind, value);
    // A failed assertion leaves only this helper, so the calling test goes on with its next value.
    ASSERT_EQ(ValidatePrivateDevmode(p.get()), S_OK);
    auto want = std::make_unique<PrivateDevmode>(*fresh_);
    // The expected record is built by the same writer at the same place, so the comparison of all
    // bytes also reveals a repair that touches a neighbouring field.
    Put(*want, offset, kind, expected);
    EXPECT_EQ(std::memcmp(p.get(), want.get(), sizeof(PrivateDevmode)), 0) << "value " << value;
  }
  std::unique_ptr<PrivateDevmode> fresh_;
};

// The other validator tests rest on this: if a default were itself out of range, each comparison
// with the fresh record would fail whatever field was being tried.
TEST_F(UiCoreValidate, FreshRecordIsValid) {
  auto p = std::make_unique<PrivateDevmode>(*fresh_);
  ASSERT_EQ(ValidatePrivateDevmode(p.get()), S_OK);
  EXPECT_EQ(std::memcmp(p.get(), fresh_.get(), sizeof(PrivateDevmode)), 0);
}

// Tries both ends of each range, which must stay, and then values just outside, which must become
// the replacement.
TEST_F(UiCoreValidate, EveryRangeAndItsReplacement) {
  for (const Rule& r : kRules) {
    SCOPED_TRACE(r.name);
    Expect(r.offset, r.kind, r.lo, r.lo);
    Expect(r.offset, r.kind, r.hi, r.hi);
    if (r.kind == kColor) {
      // A colour is valid while its top byte is zero. The first value is the smallest that breaks
      // this, 0xFFFFFF + 1, and the second has all bits set.
      Expect(r.offset, r.kind, 0x01000000, r.repl);
      Expect(r.offset, r.kind, 0xFFFFFFFFL, r.repl);
      continue;
    }
    // With INT32_MAX as the upper end, no larger value fits the field, so only the lower side can
    // be left.
    if (r.kind == kSigned32 && r.hi == INT32_MAX) {
      Expect(r.offset, r.kind, -1, r.repl);
      continue;
    }
    // For MultipleUp, with its range of 1 to 23, this tries 0 and 24, and both must become 1. The
    // top-bit try that follows skips ranges starting below zero: a negative lo such as -1181
    // already has that bit set, so the try would only repeat a valid value.
    Expect(r.offset, r.kind, r.lo - 1, r.repl);
    Expect(r.offset, r.kind, r.hi + 1, r.repl);
    // 16-bit fields compare as signed values: the top bit reads as a negative number.
    if (r.kind == kSigned16 && r.lo >= 0) Expect(r.offset, r.kind, 0x8000 | r.lo, r.repl);
  }
}

// The first two rows come back with a fixed value whatever was stored. The other rows hold fields
// the validator passes through, so code that uses them cannot rely on validation to limit them.
TEST_F(UiCoreValidate, ForcedAndUncheckedFields) {
  struct Case {
    const char* name;
    size_t offset;
    Kind kind;
    long value, expected;
  } cases[] = {
      {"signature", 0, kSigned32, 0x12345678, 0x56495250},
      {"ColorMode", 4, kSigned16, 2, 1},
      {"option_Opposite", 10, kSigned16, 7, 7},
      {"Mismatch", 304, kSigned16, 999, 999},
      {"BookletPrint", 306, kSigned16, 9, 9},
      {"BoookletMargins", 318, kSigned16, -5, -5},
      {"scale", 1956, kSigned16, 5000, 5000},
      {"watermark u16 at 802", 1960 + 802, kSigned16, 77, 77},
      {"watermark offset x", 1960 + 810, kSigned16, 900, 900},
      {"watermark darkness", 1960 + 814, kSigned16, 9, 9},
      {"OverlayFlag", 2780, kSigned16, 3, 3},
      {"custom paper code", 3404 + 56, kSigned32, 300, 300},
      {"custom paper unit", 3404 + 60, kSigned32, 7, 7},
      {"BookletFlag", 4844, kSigned16, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(c.offset, c.kind, c.value, c.expected);
  }
}

// Shows that parts of a compound field are judged separately, so one bad part does not reset its
// neighbours. The same record is used throughout and keeps the earlier changes.
TEST_F(UiCoreValidate, ImageTypeHalvesAndArrays) {
  auto p = std::make_unique<PrivateDevmode>(*fresh_);
  p->ImageType = 0x00030002;
  ValidatePrivateDevmode(p.get());
  EXPECT_EQ(p->ImageType, 0x00030002u);
  // The high half is 4, above its limit of 3, and becomes 0; the low half 2 is allowed and stays,
  // which leaves 0x00000002.
  p->ImageType = 0x00040002;
  ValidatePrivateDevmode(p.get());
  EXPECT_EQ(p->ImageType, 0x00000002u);

  // The outer two values lie beyond -100 to 100 and become 0, while the inner two are exactly the
  // limits and stay.
  const SHORT in[4] = {150, -100, 100, -101};
  std::memcpy(p->Brightness, in, sizeof(in));
  ValidatePrivateDevmode(p.get());
  EXPECT_EQ(p->Brightness[0], 0);
  EXPECT_EQ(p->Brightness[1], -100);
  EXPECT_EQ(p->Brightness[2], 100);
  EXPECT_EQ(p->Brightness[3], 0);

  // A custom paper out of range gets the A4 size and keeps its name and code.
  CustomPaperRecord& r = p->CustomPaperSize[4];
  // Both values miss their range by one: the width starts at 1800 and the length ends at 8400.
  r.Width = 1799;
  r.Length = 8401;
  r.PaperCode = 290;
  ValidatePrivateDevmode(p.get());
  EXPECT_EQ(r.Width, 4960);
  EXPECT_EQ(r.Length, 7015);
  EXPECT_EQ(r.PaperCode, 290u);
  EXPECT_EQ(Text(r.Name, 25), u"Custom 5");
}

// Text fields follow three different policies: an overlong favourite name is replaced, two fields
// without a NUL are emptied, and the embedded names are only cut.
TEST_F(UiCoreValidate, Strings) {
  auto p = std::make_unique<PrivateDevmode>(*fresh_);
  // FavoriteName: 32 characters are kept, 33 give string 202.
  std::u16string n32(32, u'f');
  lstrcpynW(p->FavoriteName, n32.c_str(), 256);
  ValidatePrivateDevmode(p.get());
  EXPECT_EQ(Text(p->FavoriteName, 256), n32);
  std::u16string n33(33, u'f');
  lstrcpynW(p->FavoriteName, n33.c_str(), 256);
  ValidatePrivateDevmode(p.get());
  EXPECT_EQ(Text(p->FavoriteName, 256), u"Factory defaults");
  // A name filling the whole field is cut at its last character, then replaced as too long.
  for (WCHAR& c : p->FavoriteName) c = u'g';
  // The forced NUL leaves 255 characters, still more than 32, so the replacement applies.
  ValidatePrivateDevmode(p.get());
  EXPECT_EQ(Text(p->FavoriteName, 256), u"Factory defaults");

  // Monitor and InputImage without a NUL are emptied; with one they stay.
  for (WCHAR& c : p->Monitor) c = u'm';
  lstrcpynW(p->InputImage, u"scan.png", 256);
  ValidatePrivateDevmode(p.get());
  // Each character is checked, since emptying here means clearing the whole field and not just its
  // first place.
  for (WCHAR c : p->Monitor) ASSERT_EQ(c, 0);
  EXPECT_EQ(Text(p->InputImage, 256), u"scan.png");

  // The embedded names get a NUL at their last place and keep the rest.
  WatermarkRecord& w = p->WatermarkData;
  for (WCHAR& c : w.Name) c = u'n';
  for (WCHAR& c : w.Text) c = u't';
  for (WCHAR& c : w.FontName) c = u'f';
  for (WCHAR& c : w.PicturePath) c = u'p';
  for (WCHAR& c : p->HeaderFontName) c = u'h';
  for (WCHAR& c : p->CustomPaperSize[0].Name) c = u'c';
  ValidatePrivateDevmode(p.get());
  // Each expected length is one less than the field, because the last place goes to the NUL: 33
  // gives 32, 65 gives 64 and 260 gives 259.
  EXPECT_EQ(Text(w.Name, 33), std::u16string(32, u'n'));
  EXPECT_EQ(Text(w.Text, 65), std::u16string(64, u't'));
  EXPECT_EQ(Text(w.FontName, 32), std::u16string(31, u'f'));
  EXPECT_EQ(Text(w.PicturePath, 260), std::u16string(259, u'p'));
  EXPECT_EQ(Text(p->HeaderFontName, 32), std::u16string(31, u'h'));
  EXPECT_EQ(Text(p->CustomPaperSize[0].Name, 25), std::u16string(24, u'c'));
}

// The fresh record was built in SetUp, before the library is removed here. The overlong name is
// still rejected, and with no replacement text to read it ends up empty.
TEST_F(UiCoreValidate, LongFavoriteNameWithoutLanguageLibrary) {
  remove_language_library();
  auto p = std::make_unique<PrivateDevmode>(*fresh_);
  std::u16string n40(40, u'f');
  lstrcpynW(p->FavoriteName, n40.c_str(), 256);
  ValidatePrivateDevmode(p.get());
  EXPECT_EQ(p->FavoriteName[0], 0);
}

}  // namespace
