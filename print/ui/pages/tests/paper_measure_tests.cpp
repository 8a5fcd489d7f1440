// The pure parts of the paper pages: the measure conversions and their cut rule, the custom
// paper list texts and the checks on stored records, the paper rules and the lock reasons.
#include "basic_page.h"
#include "custom_paper.h"
#include "paper_page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Each row is a measure, given as dpi, unit, value and decimals, with the result expected in each
// unit. The first row traces as 210 / 25.4 * 600 = 4960.6299, cut to 4960.629, and 210 / 25.4 =
// 8.2677, cut to 8.267. In the 8.5001 inch row the millimetres come from the value before its own
// cut: 8.5001 * 25.4 = 215.9025, cut to 215.902, where 8.5 would give 215.9.
TEST(PaperMeasure, ConversionsApplyTheCutRule) {
  struct Case {
    PaperMeasure m;
    double mm, px, in;
  } cases[] = {
      // 210 x 297 mm at 600 dpi with 2 decimals: the pixels keep three decimals.
      {{600, kMillimetres, 210, 2}, 210, 4960.629, 8.267},
      {{600, kMillimetres, 297, 2}, 297, 7015.748, 11.692},
      // One decimal: nothing is cut.
      {{600, kPixels, 4960.629, 1}, 4960.629 * 25.4 / 600, 4960.629, 4960.629 / 600},
      {{600, kInches, 8.5001, 2}, 215.902, 5100.06, 8.5},
      {{600, kMillimetres, 216.0001, 2}, 216.0, 5102.364, 8.503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.value);
    // The tolerance lies below one unit of the third decimal, so a rounded 4960.630 or an uncut
    // 4960.6299 fails against 4960.629.
    EXPECT_NEAR(c.m.ToMillimetres(), c.mm, 0.0006);
    EXPECT_NEAR(c.m.ToPixels(), c.px, 0.0006);
    EXPECT_NEAR(c.m.ToInches(), c.in, 0.0006);
  }
  // The cut truncates, it does not round: 8.2677 becomes 8.267.
  PaperMeasure inches{600, kPixels, 4960.629, 2};
  // Uncut, the value is 8.26771 and misses by 0.0007, so the narrow tolerance proves that the cut
  // took place.
  EXPECT_NEAR(inches.ToInches(), 8.267, 1e-5);
  char text[64];
  // The text rounds what the cut has truncated: 8.267 is shown as 8.27.
  inches.FormatInches(text);
  EXPECT_STREQ(text, "8.27");
  PaperMeasure mm{600, kPixels, 7015.748, 1};
  // 7015.748 * 25.4 / 600 is just under 297, so a text that truncated would read 296.9.
  mm.FormatMillimetres(text);
  EXPECT_STREQ(text, "297.0");
}

TEST(PaperMeasure, ValuesTheCutCannotHoldAreLeftAsTheyAre) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  PaperMeasure m{600, kPixels, 0, 2};
  // NaN compares unequal to itself, so EXPECT_EQ cannot be used here as it is for infinity below.
  EXPECT_TRUE(std::isnan(m.Cut(nan)));
  EXPECT_EQ(m.Cut(inf), inf);
  EXPECT_EQ(m.Cut(1e30), 1e30);
  EXPECT_FALSE(UsablePixels(nan));
  EXPECT_FALSE(UsablePixels(inf));
  EXPECT_FALSE(UsablePixels(0));
  // A finite, positive value can still be refused for being too large.
  EXPECT_FALSE(UsablePixels(70000));
  EXPECT_TRUE(UsablePixels(4960.629));
}

// 4960.629 pixels are 209.99996 mm, which an exact comparison with 210.0 would reject. With one
// decimal, a difference of 0.1 is already too much.
TEST(PaperMeasure, EqualWithinHalfTheLastDecimal) {
  // 210.0 mm against the pixels of 210 x 297 mm with one decimal.
  PaperMeasure typed{600, kMillimetres, 210.0, 1}, stored{600, kPixels, 4960.629, 1};
  EXPECT_TRUE(MeasuresEqual(typed, stored));
  typed.value = 210.1;
  EXPECT_FALSE(MeasuresEqual(typed, stored));
  // With two decimals the stored value keeps three, so 8.27 against 8.267 counts as different,
  // although both are shown as 8.27.
  PaperMeasure inches{600, kInches, 8.27, 2};
  EXPECT_FALSE(MeasuresEqual(inches, PaperMeasure{600, kPixels, 4960.629, 2}));  // 8.267
  inches.value = 8.267;
  EXPECT_TRUE(MeasuresEqual(inches, PaperMeasure{600, kPixels, 4960.629, 2}));
}

// Builds a stored record whose whole-pixel and raw sizes can be set apart from each other, because
// the list text and the tenths depend on which of them is used.
CustomPaperRecord Record(DWORD code, DWORD unit, WORD width, WORD length, float raw_width, float raw_length) {
  CustomPaperRecord r{};
  const char16_t name[] = u"Label1";
  // The loop does not copy the closing zero; it is there because the record starts out zeroed.
  for (int i = 0; name[i]; ++i) r.Name[i] = name[i];
  r.PaperCode = code;
  r.Unit = unit;
  r.Width = width;
  r.Length = length;
  r.RawWidth = raw_width;
  r.RawLength = raw_length;
  return r;
}

// The text normally comes from the raw size: 4960.629 pixels give 210.0 mm. The record with raw
// sizes of 0 falls back to the whole pixels, 65535 * 25.4 / 600 = 2774.3 mm. A length of 8420 is
// the exception, as plain conversion would give 14.03 in. Codes 287 and 352 lie just outside the
// accepted range, and 0xFFFFFFFF would be -1 if it were read as signed.
TEST(CustomPaperList, TextsOfStoredRecords) {
  struct Case {
    CustomPaperRecord record;
    bool comma;
    const char16_t* text;  // null: left out of the list
  } cases[] = {
      {Record(288, 1, 4961, 7016, 4960.629f, 7015.748f), false, u"Label1(210.0 \u00D7 297.0 mm)"},
      {Record(288, 1, 4961, 7016, 4960.629f, 7015.748f), true, u"Label1(210,0 \u00D7 297,0 mm)"},
      {Record(351, 2, 5100, 8420, 5100, 8420), false, u"Label1(8.50 \u00D7 14.00 in)"},  // shown as 8402
      {Record(300, 2, 5100, 8400, 5100, 8400), true, u"Label1(8,50 \u00D7 14,00 in)"},
      {Record(300, 7, 65535, 65535, 0, 0), false, u"Label1(2774.3 \u00D7 2774.3 mm)"},  // any unit but 2
      {Record(287, 1, 4961, 7016, 4960.629f, 7015.748f), false, nullptr},
      {Record(352, 1, 4961, 7016, 4960.629f, 7015.748f), false, nullptr},
      {Record(0xFFFFFFFFu, 1, 4961, 7016, 4960.629f, 7015.748f), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.PaperCode);
    WCHAR text[PAPER_LIST_TEXT_CHARS];
    EXPECT_EQ(CustomPaperListText(c.record, c.comma, u"mm", u"in", text), c.text != nullptr);
    // The buffer is read only when a text is expected; for a record left out, the false result is
    // all that counts.
    if (c.text) {
      EXPECT_EQ(std::u16string(text), c.text);
    }
  }
}

TEST(CustomPaperList, ANameWithoutItsZeroAndALongUnitStayBounded) {
  CustomPaperRecord r = Record(288, 1, 4961, 7016, 4960.629f, 7015.748f);
  for (WCHAR& ch : r.Name) ch = u'N';  // the file left out the zero
  // An overrun of the name would show up as an X after the 25 letters, where the opening bracket
  // is expected.
  r.Unused = u'X';
  std::u16string unit(600, u'u');
  // The eight extra characters keep their # unless the function writes past the length it is
  // allowed.
  WCHAR text[PAPER_LIST_TEXT_CHARS + 8];
  for (WCHAR& ch : text) ch = u'#';
  // A unit of 600 characters cannot fit, yet the call still succeeds and shortens the text instead
  // of leaving the record out.
  ASSERT_TRUE(CustomPaperListText(r, false, unit.c_str(), u"in", text));
  const std::u16string shown(text);
  EXPECT_EQ(shown.size(), PAPER_LIST_TEXT_CHARS - 1u);  // cut to 255
  EXPECT_EQ(shown.substr(0, 26), std::u16string(25, u'N') + u"(");
  EXPECT_EQ(text[PAPER_LIST_TEXT_CHARS], u'#');  // nothing past the buffer
}

TEST(CustomPaperList, TenthsOfAMillimetreOfUsableRecordsOnly) {
  SHORT width = 1, length = 1;
  // The width's millimetres are cut to three decimals first: 209.999 becomes 2100.
  ASSERT_TRUE(CustomPaperTenths(Record(288, 1, 4961, 7016, 4960.629f, 7015.748f), &width, &length));
  EXPECT_EQ(width, 2100);
  EXPECT_EQ(length, 2970);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (auto [w, l] : {std::pair{nan, 7000.f}, {5000.f, inf}, {-5.f, 7000.f}, {5000.f, 3e9f}}) {
    // Both results start at 77 so that a write to just one of them, before the other side is
    // refused, is noticed.
    width = length = 77;
    EXPECT_FALSE(CustomPaperTenths(Record(288, 1, 1, 1, w, l), &width, &length));
    EXPECT_EQ(width, 77);
    EXPECT_EQ(length, 77);
  }
  DEVMODEW dm{};
  // A refused record has to leave the paper already in the devmode alone, so it is set to a known
  // value first.
  dm.dmPaperSize = 9;
  EXPECT_FALSE(WriteCustomPaperDevmode(Record(288, 1, 1, 1, nan, nan), &dm));
  EXPECT_EQ(dm.dmPaperSize, 9);
  EXPECT_TRUE(WriteCustomPaperDevmode(Record(289, 1, 4961, 7016, 4960.629f, 7015.748f), &dm));
  EXPECT_EQ(dm.dmPaperSize, 289);
}

TEST(CustomPaperCodes, TheLowestFreeCodeInRange) {
  // Only the code matters to the search, so the other fields get filler values.
  auto with = [](std::initializer_list<DWORD> codes) {
    std::vector<CustomPaperRecord> v;
    for (DWORD c : codes) v.push_back(Record(c, 1, 1, 1, 1, 1));
    return v;
  };
  EXPECT_EQ(NextFreePaperCode({}), 288);
  // 290 is the first gap, although a higher code is in use.
  EXPECT_EQ(NextFreePaperCode(with({288, 289, 291})), 290);
  EXPECT_EQ(NextFreePaperCode(with({289})), 288);
  std::vector<CustomPaperRecord> full;
  // With 288 to 303 all taken the answer is -1, even though the list shows stored records with
  // codes up to 351. The two ranges are not the same.
  for (DWORD c = 288; c < 304; ++c) full.push_back(Record(c, 1, 1, 1, 1, 1));
  EXPECT_EQ(NextFreePaperCode(full), -1);
}

TEST(PaperRules, HandFedEnvelopeBookletAndTwoSided) {
  // For these papers the three rules go together: fed by hand, no choice of source and no
  // two-sided printing.
  for (int code : {20, 27, 28, 31, 37, 43, 270}) {
    EXPECT_TRUE(IsHandFedPaper(code)) << code;
    EXPECT_FALSE(IsSourceSelectablePaper(code)) << code;
    EXPECT_FALSE(PaperAllowsDuplex(code)) << code;
  }
  // Being an envelope does not by itself bring the hand-fed limits: these two codes keep the
  // source choice and two-sided printing.
  for (int code : {276, 280}) {
    EXPECT_TRUE(IsEnvelopePaper(code));
    EXPECT_TRUE(IsSourceSelectablePaper(code));
    EXPECT_TRUE(PaperAllowsDuplex(code));
  }
  for (int code : {1, 5, 9, 14, 263, 269}) EXPECT_TRUE(IsBookletPaper(code)) << code;
  EXPECT_FALSE(IsBookletPaper(7));
  // 288 has a row of the paper index (23) but no two-sided flag: the custom range decides.
  EXPECT_FALSE(PaperAllowsDuplex(288));
  // 308 and 309 are the two sides of the limit, so the codes without two-sided printing end well
  // below 351.
  EXPECT_FALSE(PaperAllowsDuplex(308));
  EXPECT_TRUE(PaperAllowsDuplex(309));
  EXPECT_TRUE(PaperAllowsDuplex(9));
  // A code that belongs to no known paper, negative or very large, is not restricted.
  EXPECT_TRUE(PaperAllowsDuplex(-4));
  EXPECT_TRUE(PaperAllowsDuplex(70000));
}

TEST(BasicPicture, TwoSidedPictureByOrientationAndDuplex) {
  // When the second argument is 1, the first gives 902 for 2 and 905 for 5, but 631 for 1, so the
  // id cannot be worked out by adding to a base.
  EXPECT_EQ(DuplexPictureId(1, 1), 631);
  EXPECT_EQ(DuplexPictureId(2, 1), 902);
  EXPECT_EQ(DuplexPictureId(5, 1), 905);
  // With 2 or 0 as the second argument the ids come from another group, and not in the order of
  // the first argument: 2 gives 1058 and 3 gives 1057.
  EXPECT_EQ(DuplexPictureId(1, 2), 1056);
  EXPECT_EQ(DuplexPictureId(2, 0), 1058);
  EXPECT_EQ(DuplexPictureId(3, 2), 1057);
}

}  // namespace
