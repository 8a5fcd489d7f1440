// Pages per sheet: each page's cell, turned and framed as needed, goes into the store file "pn";
// a full sheet (or the last, partial one) is composed from it into the sheet buffer.
#include "job.h"
#include "raster.h"

#include <win/kernel.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pellory {

namespace {

using Grid = int[3][3];

// Portrait and landscape tables of the order codes 3 to 6, for 4-up and 9-up.
constexpr int kFour[4][2][2][2] = {
    {{{0, 1}, {2, 3}}, {{1, 3}, {0, 2}}},  // 3
    {{{0, 2}, {1, 3}}, {{2, 3}, {0, 1}}},  // 4
    {{{1, 0}, {3, 2}}, {{0, 2}, {1, 3}}},  // 5
    {{{2, 0}, {3, 1}}, {{0, 1}, {2, 3}}},  // 6
};
// Indexed by order code minus 3, then landscape, then row and column; the values are stored-page
// numbers from 0. The landscape tables give the same order on a turned sheet: turn the landscape
// table of code 3 a quarter clockwise and its top row reads 0, 1, 2.
constexpr int kNine[4][2][3][3] = {
    {{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}, {{2, 5, 8}, {1, 4, 7}, {0, 3, 6}}},  // 3
    {{{0, 3, 6}, {1, 4, 7}, {2, 5, 8}}, {{6, 7, 8}, {3, 4, 5}, {0, 1, 2}}},  // 4
    {{{2, 1, 0}, {5, 4, 3}, {8, 7, 6}}, {{0, 3, 6}, {1, 4, 7}, {2, 5, 8}}},  // 5
    {{{6, 3, 0}, {7, 4, 1}, {8, 5, 2}}, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}},  // 6
};

// WriteFile takes a 32-bit length, so larger blocks go out in pieces of at most 1 GiB. Writing
// starts at the current file pointer, which the caller must set.
bool WriteAll(HANDLE file, const BYTE* data, size_t size) {
  while (size) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written != chunk) return false;
    data += chunk;
    size -= chunk;
  }
  return true;
}

// Without a high part the offset is taken as a signed 32-bit value. StoreNupPage keeps the store
// below 2 GiB, so stored offsets stay positive. A short read fails.
bool ReadAt(HANDLE file, DWORD offset, BYTE* data, DWORD size) {
  if (SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  DWORD got = 0;
  return ReadFile(file, data, size, &got, nullptr) && got == size;
}

// Empties the store for the next sheet but keeps the file open; DropJobFile is what removes it.
void EmptyStore(DriverPdev* pdev) {
  pdev->nup_count = 0;
  pdev->nup_offset = 0;
  std::memset(pdev->nup_slots, 0, sizeof pdev->nup_slots);
  if (pdev->nup_file) {
    SetFilePointer(pdev->nup_file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(pdev->nup_file);
  }
}

// The sheet upright for the printer: a landscape document's sheet is turned to portrait.
void PortraitSheet(DriverPdev* pdev) {
  // Starts from the fixed sizes each time, so repeated calls do not swap back and forth. A fixed
  // sheet of 7000 by 5000 becomes 5000 by 7000 in landscape.
  pdev->sheet_width = pdev->fixed_sheet_width;
  pdev->sheet_height = pdev->fixed_sheet_height;
  if (pdev->orientation == DMORIENT_LANDSCAPE) {
    pdev->sheet_width = pdev->fixed_sheet_height;
    pdev->sheet_height = pdev->fixed_sheet_width;
  }
}

}  // namespace

// Page counts other than 2 and 4 are laid out as 9-up, so callers must have limited the count to
// 2, 4 or 9. Entries outside the grid stay -1.
bool NupLayoutFor(DWORD order_code, DWORD pages_per_sheet, DWORD orientation, NupLayout* out) {
  if (order_code < 1 || order_code > 6 || !out) return false;
  bool land = orientation != DMORIENT_PORTRAIT;
  // The one-cell-per-row orders belong to 2-up, the grid orders to 4- and 9-up: each layout
  // takes the order of its own kind that reads in the same direction.
  if (pages_per_sheet == 2 && order_code >= 3) order_code = (order_code == 3 || order_code == 4) ? 1 : 2;
  // For example, order 1 becomes 3 and order 2 becomes 5 on a 4-up sheet, while 2-up turns 3 and 4
  // into 1, and 5 and 6 into 2. The table index below depends on this mapping.
  if (pages_per_sheet != 2 && order_code <= 2) order_code = order_code == 1 ? 3 : 5;
  std::memset(out->page, -1, sizeof out->page);
  if (pages_per_sheet == 2) {
    // Order 1 puts page 0 on top for landscape pages and at the bottom for portrait ones; order 2
    // does the reverse.
    bool first_on_top = (order_code == 1) == land;
    out->rows = 2;
    out->cells = 1;
    out->page[0][0] = first_on_top ? 0 : 1;
    out->page[1][0] = first_on_top ? 1 : 0;
    return true;
  }
  int t = static_cast<int>(order_code) - 3;
  if (pages_per_sheet == 4) {
    out->rows = out->cells = 2;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) out->page[r][c] = kFour[t][land][r][c];
  } else {
    out->rows = out->cells = 3;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) out->page[r][c] = kNine[t][land][r][c];
  }
  return true;
}

// Any earlier store is dropped first. The slots are zeroed because ComposeNupSheet takes a zero
// row_bytes as an empty slot.
BOOL OpenNupFile(DriverPdev* pdev) {
  DropJobFile(&pdev->nup_file, pdev->nup_path);
  pdev->nup_offset = pdev->nup_count = 0;
  std::memset(pdev->nup_slots, 0, sizeof pdev->nup_slots);
  HANDLE h = CreateJobFile("pn", pdev->nup_path, sizeof pdev->nup_path);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  pdev->nup_file = h;
  return TRUE;
}

// Brings the page in the surface to its final cell shape, appends it to the store and records it
// in the next slot. The page counts as stored only when TRUE is returned.
BOOL StoreNupPage(DriverPdev* pdev) {
  BYTE* cell = pdev->surface_bits;
  LONG w = pdev->surface_width, h = pdev->surface_height;
  if (!pdev->nup_file || !cell || w <= 0 || h <= 0 || pdev->nup_count >= 9 ||
      pdev->nup_count >= pdev->pages_per_sheet)
    return FALSE;
  // Drawn before any turning, so the frame turns with the page.
  if (pdev->cell_border) DrawCellBorder(cell, w, h, 8, 5, 1, 0);
  // Sets the sheet size that the 2-up blocks below and ComposeNupSheet work with, so it must come
  // before both.
  PortraitSheet(pdev);
  std::vector<BYTE> block;
  const BYTE* data = cell;
  LONG row_bytes = w, rows = h;
  if (pdev->pages_per_sheet == 2) {
    DWORD code = pdev->two_up_code;
    if (code == 1 || code == 2) {
      // The turn happens in place and leaves the cell h wide and w high, which is why the centring
      // calls below take h before w.
      if (!RotateQuarter(cell, w, h, FALSE)) return FALSE;
      if (code == 1) {  // H wide, half a sheet high, the cell centred vertically
        row_bytes = h;
        rows = pdev->sheet_height / 2;
        block.resize(static_cast<size_t>(row_bytes) * static_cast<size_t>(rows));
        if (!CentreRows(cell, h, w, block.data(), rows)) return FALSE;
      } else {  // a sheet wide, W high, centred horizontally
        row_bytes = pdev->sheet_width;
        rows = w;
        block.resize(static_cast<size_t>(row_bytes) * static_cast<size_t>(rows));
        if (!CentreColumns(cell, h, w, block.data(), row_bytes)) return FALSE;
      }
    } else if (code == 4) {
      // The page is not turned here: it keeps its width and is centred in half a sheet's height.
      row_bytes = w;
      rows = pdev->sheet_height / 2;
      block.resize(static_cast<size_t>(row_bytes) * static_cast<size_t>(rows));
      if (!CentreRows(cell, w, h, block.data(), rows)) return FALSE;
    } else if (code == 3) {
      // Also unturned, but padded to the sheet's full width and kept at its own height.
      row_bytes = pdev->sheet_width;
      rows = h;
      block.resize(static_cast<size_t>(row_bytes) * static_cast<size_t>(rows));
      if (!CentreColumns(cell, w, h, block.data(), row_bytes)) return FALSE;
    } else {
      return FALSE;
    }
    data = block.data();
  } else if (pdev->orientation == DMORIENT_LANDSCAPE) {
    // Cells of 4-up and 9-up need no padding; ComposeNupSheet centres the whole grid instead.
    if (!RotateQuarter(cell, w, h, FALSE)) return FALSE;
    row_bytes = h;
    rows = w;
  }
  size_t bytes = static_cast<size_t>(row_bytes) * static_cast<size_t>(rows);
  // File offsets must fit a positive signed 32-bit value, since both seeks pass them as LONG.
  if (bytes == 0 || pdev->nup_offset + bytes > 0x7FFFFFFFu) return FALSE;
  if (SetFilePointer(pdev->nup_file, static_cast<LONG>(pdev->nup_offset), nullptr, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER ||
      !WriteAll(pdev->nup_file, data, bytes))
    return FALSE;
  // The slot is filled after the whole block is written. A failed write leaves count and offset as
  // they were, so the next page overwrites the remains.
  DriverPdev::NupSlot& slot = pdev->nup_slots[pdev->nup_count];
  slot.row_bytes = static_cast<DWORD>(row_bytes);
  slot.rows = static_cast<DWORD>(rows);
  slot.bytes = static_cast<DWORD>(bytes);
  slot.offset = pdev->nup_offset;
  slot.orientation = static_cast<DWORD>(pdev->orientation);
  pdev->nup_offset += static_cast<DWORD>(bytes);
  ++pdev->nup_count;
  return TRUE;
}

// Walks the sheet from top to bottom with q as the running byte offset, reading one row of cells
// at a time. A FALSE can leave the sheet half filled; NupSheetDue then whitens it.
BOOL ComposeNupSheet(DriverPdev* pdev) {
  if (!pdev->nup_file || !pdev->sheet_bits || pdev->nup_count == 0) return FALSE;
  NupLayout layout;
  if (!NupLayoutFor(pdev->page_order, pdev->pages_per_sheet, pdev->nup_slots[0].orientation, &layout)) return FALSE;
  const long long F = pdev->sheet_width, G = pdev->sheet_height;
  // Every copy is checked against the sheet buffer: the stored cells come from a file.
  const long long limit = static_cast<long long>(pdev->fixed_sheet_width) * pdev->fixed_sheet_height;
  if (F <= 0 || G <= 0 || F * G > limit) return FALSE;
  const long long grid = layout.rows;
  long long q = 0;
  std::vector<BYTE> cells[3];
  for (int r = 0; r < layout.rows; ++r) {
    // The first cell present in a row gives the width and height for that row, so gaps can be
    // skipped at the same size.
    const DriverPdev::NupSlot* first = nullptr;
    const DriverPdev::NupSlot* slot[3] = {};
    for (int c = 0; c < layout.cells; ++c) {
      int page = layout.page[r][c];
      if (page >= 0 && static_cast<DWORD>(page) < pdev->nup_count && pdev->nup_slots[page].row_bytes) {
        slot[c] = &pdev->nup_slots[page];
        if (!first) first = slot[c];
      }
    }
    if (!first) {
      // A row without pages still takes its share of the height. With only page 0 stored and its
      // place at the bottom of a 2-up sheet, q moves half a sheet down first.
      q += (G / grid) * F;
      continue;
    }
    const long long b = first->row_bytes, c_rows = first->rows;
    // Negative values are spare columns and rows. Three cells of 1600 on a sheet 5000 wide give d
    // = -200.
    const long long d = layout.cells * b - F;
    const long long e = grid * c_rows - G;
    // Half of the spare rows go above the grid: a sheet of 7000 lines with three rows of 2300
    // starts 50 lines down.
    if (e < 0 && r == 0) q += (-e / 2) * F;
    for (int c = 0; c < layout.cells; ++c) {
      if (!slot[c]) continue;
      // The recorded size must agree with the dimensions, or the line copies below could read past
      // the loaded cell.
      if (static_cast<unsigned long long>(slot[c]->row_bytes) * slot[c]->rows != slot[c]->bytes) return FALSE;
      cells[c].resize(slot[c]->bytes);
      if (!ReadAt(pdev->nup_file, slot[c]->offset, cells[c].data(), slot[c]->bytes)) return FALSE;
    }
    for (long long line = 0; line < c_rows; ++line) {
      // Half of the spare columns go on the left and the rest follow after the cells. With five to
      // spare that is 2 and 3, so each line advances by exactly the sheet width.
      if (d < 0) q += -d / 2;
      for (int c = 0; c < layout.cells; ++c) {
        if (!slot[c]) {
          q += b;
          continue;
        }
        long long n = slot[c]->row_bytes;
        // A cell shorter than the first one leaves the remaining lines as they are, but q still
        // moves on to keep its neighbours in place.
        if (line < slot[c]->rows) {
          if (q < 0 || q + n > F * G) return FALSE;
          std::memcpy(pdev->sheet_bits + q, cells[c].data() + line * n, static_cast<size_t>(n));
        }
        q += n;
      }
      if (d < 0) q += -d - (-d / 2);
    }
  }
  return TRUE;
}

// Composes a sheet when it is full, or when a partial one must go out because the document ends or
// the layout changes. With six pages at 4-up, the fourth page triggers the first sheet and the end
// of the document the second, holding two pages.
BOOL NupSheetDue(DriverPdev* pdev, int reason) {
  bool compose = ((reason == 1 || reason == 3) && pdev->nup_count >= pdev->pages_per_sheet) ||
                 ((reason == 2 || reason == 3) && pdev->nup_count >= 1);
  if (!compose) return FALSE;
  BOOL ok = ComposeNupSheet(pdev);
  // The store never holds more than one sheet: a sheet that cannot be composed is dropped.
  EmptyStore(pdev);
  if (!ok && pdev->sheet_bits)
    std::memset(pdev->sheet_bits, 0xFF,
                static_cast<size_t>(pdev->fixed_sheet_width) * static_cast<size_t>(pdev->fixed_sheet_height));
  return ok;
}

}  // namespace pellory
