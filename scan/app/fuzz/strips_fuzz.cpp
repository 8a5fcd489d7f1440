// The scan dialog's memory transfer of one page against strips from outside:
// the memory-transfer sizes, the image information and each strip's answer
// (its code, row length, rows and bytes written) come from the input. The
// page buffer and the transfer buffer are exactly as large as the dialog
// makes them, so a copy past either shows under the address sanitizer.
//
// Input: MinBufSize, MaxBufSize, Preferred (4 bytes each), width and length
// (2 bytes each, signed), a depth choice, then strips of 11 bytes: a code
// choice, BytesPerRow (4), Rows (2), BytesWritten (4).
#include <quillon_dlg.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

struct Strip {
  TW_UINT16 rc;
  TW_UINT32 bytes_per_row, rows, written;
};
std::vector<Strip> g_strips;
size_t g_next = 0;
TW_SETUPMEMXFER g_setup{};

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

TW_UINT16 WINAPI Entry(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16, TW_MEMREF data) {
  if (dat == DAT_SETUPMEMXFER) {
    *static_cast<pTW_SETUPMEMXFER>(data) = g_setup;
    return TWRC_SUCCESS;
  }
  if (dat != DAT_IMAGEMEMXFER) return TWRC_SUCCESS;
  auto* x = static_cast<pTW_IMAGEMEMXFER>(data);
  const Strip s = g_next < g_strips.size() ? g_strips[g_next] : Strip{TWRC_SUCCESS, 0, 0, 0};
  ++g_next;
  x->BytesPerRow = s.bytes_per_row;
  x->Rows = s.rows;
  x->BytesWritten = s.written;
  // What a source writes stays inside the buffer it was given.
  std::memset(x->Memory.TheMem, 0x5A, std::min<uint64_t>(s.written, x->Memory.Length));
  return s.rc;
}

class Dialog : public CQuillonDlg {
 public:
  Dialog() {
    m_hDSMLib = reinterpret_cast<HMODULE>(this);
    m_pDSMProc = &Entry;
    m_bDSMOpen = m_bSourceOpen = m_bSourceEnabled = TRUE;
  }
  ~Dialog() override {
    m_bDSMOpen = m_bSourceOpen = m_bSourceEnabled = FALSE;
    m_hDSMLib = nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  // Sizes kept small enough that a page stays a few megabytes.
  g_setup = {Le32(data) % (1u << 22), Le32(data + 4) % (1u << 22), Le32(data + 8) % (1u << 22)};
  TW_IMAGEINFO info{};
  info.ImageWidth = static_cast<int16_t>(data[12] | data[13] << 8) % 2048;
  info.ImageLength = static_cast<int16_t>(data[14] | data[15] << 8) % 2048;
  static const TW_INT16 kBits[] = {1, 8, 24, 0, 16, 32, -8};
  info.BitsPerPixel = kBits[data[16] % 7];
  g_strips.clear();
  g_next = 0;
  static const TW_UINT16 kCodes[] = {TWRC_SUCCESS, TWRC_XFERDONE, TWRC_FAILURE, TWRC_CANCEL};
  for (size_t at = 17; at + 11 <= size; at += 11)
    g_strips.push_back({kCodes[data[at] % 4], Le32(data + at + 1), TW_UINT32(data[at + 5] | data[at + 6] << 8),
                        Le32(data + at + 7)});

  DWORD row = 0, page_bytes = 0;
  const DWORD buffer = PageBufferSize(info, &row, &page_bytes);
  if (!buffer) return 0;
  FUZZ_CHECK(row % 4 == 0 && page_bytes == uint64_t(row) * uint32_t(info.ImageLength));
  APP page;
  if (!page.Create(buffer, nullptr)) return 0;
  Dialog dialog;
  dialog.m_rc = TWRC_SUCCESS;
  LONG bytes_per_row = 0;
  const TW_UINT16 rc = dialog.TransferPage(info, page, page_bytes, &bytes_per_row);
  FUZZ_CHECK(bytes_per_row == LONG(row));
  // Never more strips than rows + 1.
  FUZZ_CHECK(g_next <= size_t(info.ImageLength) + 1);
  FUZZ_CHECK(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE || rc == TWRC_FAILURE || rc == TWRC_CANCEL);
  page.Close();
  return 0;
}
