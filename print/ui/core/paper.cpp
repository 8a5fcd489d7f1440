/*
 * Answers paper size queries from two fixed tables for standard codes, and through an installed
 * callback for custom ones. GetPaperSize chooses the path by comparing the code with
 * CUSTOM_PAPER_FIRST_CODE. SetCustomPaperSource has to be called before custom papers can be
 * found; until then they get the default size.
 */
#include "paper.h"

#include <cstring>

namespace {

constexpr PaperRow Row(int code, int width, int length) {
  // The landscape half is the portrait half with its sides swapped: Row(9, 4960, 7015) stores a
  // landscape width of 7015 and a length of 4960.
  return PaperRow{static_cast<SHORT>(code),
                  static_cast<SHORT>(width),
                  static_cast<SHORT>(length),
                  {PAPER_MARGIN, PAPER_MARGIN, PAPER_MARGIN, PAPER_MARGIN},
                  static_cast<SHORT>(length),
                  static_cast<SHORT>(width),
                  {PAPER_MARGIN, PAPER_MARGIN, PAPER_MARGIN, PAPER_MARGIN}};
}

CustomPaperSource g_custom_source = nullptr;

}  // namespace

const PaperRow PaperTable[PAPER_TABLE_ROWS] = {
    Row(1, 5100, 6600),   Row(9, 4960, 7015),   Row(5, 5100, 8400),   Row(13, 4299, 6071),
    Row(37, 2325, 4500),  Row(27, 2598, 5197),  Row(28, 3827, 5409),  Row(20, 2475, 5700),
    Row(11, 3496, 4960),  Row(43, 2362, 3496),  Row(264, 4606, 6378), Row(263, 4370, 6141),
    Row(260, 3189, 4606), Row(266, 3071, 4370), Row(70, 2480, 3496),  Row(34, 4157, 5906),
    Row(7, 4350, 6300),   Row(14, 5100, 7800),  Row(269, 5102, 8102), Row(6, 3300, 5100),
    Row(31, 2693, 3827),  Row(270, 2834, 5433), Row(271, 2953, 4157), Row(276, 2480, 5551),
    Row(277, 3496, 4724), Row(278, 2834, 5551), Row(279, 2834, 5551), Row(280, 2692, 3826),
};

const PaperRow ShortPaperTable[SHORT_PAPER_TABLE_ROWS] = {
    Row(9, 4960, 7015),  Row(13, 4299, 6071), Row(11, 3496, 4960), Row(28, 3827, 5409),
    Row(37, 2325, 4500), Row(20, 2475, 5700), Row(27, 2598, 5197), Row(1, 5100, 6600),
    Row(5, 5100, 8400),  Row(14, 5100, 7800), Row(7, 4350, 6300),
};

SHORT PixelsToTenthsMm(int pixels) { return static_cast<SHORT>(pixels * 254.0 / 600.0 + 0.5); }

void SetCustomPaperSource(CustomPaperSource source) { g_custom_source = source; }

bool FindCustomPaper(DWORD code, CustomPaperRecord* out) {
  if (!out || !g_custom_source) return false;
  return g_custom_source(code, out);
}

int GetPaperSize(const void* lookup, DWORD code, DWORD /*unused*/, WORD out[6], BOOL short_table) {
  if (!out) return 0;
  if (code < CUSTOM_PAPER_FIRST_CODE) {
    // Only the value 1 selects the short table; any other nonzero value searches the full one.
    const PaperRow* rows = short_table == 1 ? ShortPaperTable : PaperTable;
    int count = short_table == 1 ? SHORT_PAPER_TABLE_ROWS : PAPER_TABLE_ROWS;
    for (int i = 0; i < count; ++i) {
      // The scan runs on after a match, so codes must stay distinct within a table, or the later
      // row would win.
      if (static_cast<DWORD>(rows[i].code) != code) continue;
      out[0] = static_cast<WORD>(rows[i].width);
      out[1] = static_cast<WORD>(rows[i].length);
      for (int m = 0; m < 4; ++m) out[2 + m] = static_cast<WORD>(rows[i].margins[m]);
    }
    return 0;
  }
  CustomPaperRecord rec;
  std::memset(&rec, 0, sizeof(rec));
  // `lookup` is only a switch: it is tested for null and never read or passed on.
  if (lookup && FindCustomPaper(code, &rec)) {
    out[0] = rec.Width;
    out[1] = rec.Length;
  } else {
    out[0] = 4960;
    out[1] = 7015;
  }
  for (int m = 0; m < 4; ++m) out[2 + m] = PAPER_MARGIN;
  return 0;
}
