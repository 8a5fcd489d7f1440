/*
 * Checks the two paper tables row by row, then the size lookup that goes with them. GetPaperSize
 * fills six words, width, length and four margins, from a table row or from a custom paper record
 * reached through a replaceable lookup function. That function is set with SetCustomPaperSource
 * and stays set across tests, so a test that sets one puts null back at its end.
 */
#include "paper.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The paper sizes the driver offers, in table order (600-dpi pixels).
struct Paper {
  int code, width, length;
};
const Paper kPapers[PAPER_TABLE_ROWS] = {
    {1, 5100, 6600},   {9, 4960, 7015},   {5, 5100, 8400},   {13, 4299, 6071},  {37, 2325, 4500},
    {27, 2598, 5197},  {28, 3827, 5409},  {20, 2475, 5700},  {11, 3496, 4960},  {43, 2362, 3496},
    {264, 4606, 6378}, {263, 4370, 6141}, {260, 3189, 4606}, {266, 3071, 4370}, {70, 2480, 3496},
    {34, 4157, 5906},  {7, 4350, 6300},   {14, 5100, 7800},  {269, 5102, 8102}, {6, 3300, 5100},
    {31, 2693, 3827},  {270, 2834, 5433}, {271, 2953, 4157}, {276, 2480, 5551}, {277, 3496, 4724},
    {278, 2834, 5551}, {279, 2834, 5551}, {280, 2692, 3826},
};

TEST(UiCorePaper, TableRowsWithLandscapeAndMargins) {
  for (int i = 0; i < PAPER_TABLE_ROWS; ++i) {
    SCOPED_TRACE(i);
    const PaperRow& r = PaperTable[i];
    EXPECT_EQ(r.code, kPapers[i].code);
    EXPECT_EQ(r.width, kPapers[i].width);
    EXPECT_EQ(r.length, kPapers[i].length);
    EXPECT_EQ(r.landscape_width, kPapers[i].length);
    EXPECT_EQ(r.landscape_length, kPapers[i].width);
    for (int m = 0; m < 4; ++m) {
      EXPECT_EQ(r.margins[m], 95);
      EXPECT_EQ(r.landscape_margins[m], 95);
    }
  }
  const int short_codes[SHORT_PAPER_TABLE_ROWS] = {9, 13, 11, 28, 37, 20, 27, 1, 5, 14, 7};
  for (int i = 0; i < SHORT_PAPER_TABLE_ROWS; ++i) {
    SCOPED_TRACE(short_codes[i]);
    EXPECT_EQ(ShortPaperTable[i].code, short_codes[i]);
    for (const PaperRow& r : PaperTable) {
      // The short table has an order of its own, so its rows are matched to the full table by code
      // and not by index.
      if (r.code == short_codes[i]) {
        EXPECT_EQ(std::memcmp(&r, &ShortPaperTable[i], 14), 0);
      }
    }
  }
}

// A custom paper store of two records for the lookup to find.
bool TwoCustomPapers(DWORD code, CustomPaperRecord* out) {
  // Cleared before the code is checked, so a miss also leaves a zeroed record.
  std::memset(out, 0, sizeof(*out));
  if (code != 290 && code != 300) return false;
  out->Width = code == 290 ? 3000 : 4000;
  out->Length = 5000;
  out->PaperCode = code;
  return true;
}

TEST(UiCorePaper, SizesByCode) {
  struct Case {
    const char* name;
    DWORD code;
    BOOL short_table;
    bool lookup;
    int width, length, margin;  // -1: left as it was
  } cases[] = {
      {"Letter", 1, 0, false, 5100, 6600, 95},
      {"A5 from the short table", 11, 1, false, 3496, 4960, 95},
      {"own size 263", 263, 0, false, 4370, 6141, 95},
      {"263 is not in the short table", 263, 1, false, -1, -1, -1},
      {"unknown standard code", 8, 0, false, -1, -1, -1},
      {"stored custom paper", 290, 0, true, 3000, 5000, 95},
      {"custom paper without lookup", 290, 0, false, 4960, 7015, 95},
      {"unknown custom paper", 291, 0, true, 4960, 7015, 95},
  };
  SetCustomPaperSource(&TwoCustomPapers);
  // Only its address matters here: a non-null first argument lets custom codes reach the lookup.
  // With null, 290 gets 4960 by 7015, the size of code 9, although the store knows it.
  int anchor = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GetPaperSize returns 0 for unknown codes too, so these marker values are what shows whether
    // it wrote anything.
    WORD out[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(GetPaperSize(c.lookup ? &anchor : nullptr, c.code, 0, out, c.short_table), 0);
    if (c.width < 0) {
      const WORD untouched[6] = {1, 2, 3, 4, 5, 6};
      EXPECT_EQ(std::memcmp(out, untouched, sizeof(out)), 0);
      continue;
    }
    EXPECT_EQ(out[0], c.width);
    EXPECT_EQ(out[1], c.length);
    for (int m = 2; m < 6; ++m) EXPECT_EQ(out[m], c.margin);
  }
  SetCustomPaperSource(nullptr);
}

TEST(UiCorePaper, FindCustomPaperUsesTheStore) {
  CustomPaperRecord rec;
  EXPECT_FALSE(FindCustomPaper(300, &rec));  // no store yet
  SetCustomPaperSource(&TwoCustomPapers);
  ASSERT_TRUE(FindCustomPaper(300, &rec));
  EXPECT_EQ(rec.Width, 4000);
  EXPECT_FALSE(FindCustomPaper(301, &rec));
  SetCustomPaperSource(nullptr);
}

TEST(UiCorePaper, TenthsOfAMillimetre) {
  // At 600 dpi a pixel is 254/600 tenths of a millimetre: 4370 * 254 / 600 is 1849.97, so cutting
  // off the fraction would give 1849 instead of 1850. 5100 comes out at exactly 2159.
  EXPECT_EQ(PixelsToTenthsMm(4370), 1850);
  EXPECT_EQ(PixelsToTenthsMm(6141), 2600);
  EXPECT_EQ(PixelsToTenthsMm(4960), 2100);
  EXPECT_EQ(PixelsToTenthsMm(5100), 2159);
}

}  // namespace
