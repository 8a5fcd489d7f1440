// The ID-card merges over cards of any size, depth, row length and
// resolution, with buffers that may hold fewer bytes than the card claims,
// in any layout and output type. The save step is a check in place of the
// encoder: the sheet it gets is described within its own buffer.
//
// Input: a layout byte, a type byte, a merge choice, then per card 12 bytes
// (width, height, bytes per row and buffer rows as 2 bytes each, bits, dpi
// choice) and a fill byte.
#include <analysis.h>

#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

BOOL WINAPI CheckSheet(APP* page, LPCWSTR) {
  FUZZ_CHECK(page && page->m_nWidth > 0 && page->m_nHeight > 0);
  FUZZ_CHECK(int64_t(page->m_nBytesPerRow) * page->m_nHeight <= int64_t(page->m_dwSize));
  return TRUE;
}
BOOL WINAPI CheckJpeg(APP* page, LPCWSTR path, int) { return CheckSheet(page, path); }
BOOL WINAPI CheckTiff(APP* page, LPCWSTR path, int) { return CheckSheet(page, path); }
BOOL WINAPI NoPage(APP* page, CString* name, int) {
  CheckSheet(page, nullptr);
  *name = u"C:\\missing.jpg";
  return FALSE;
}

int Resolution(uint8_t choice) {
  static const int kTable[] = {75, 100, 150, 0, -75, 1200, 601, 120};
  return kTable[choice % 8];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 + 13 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  IDCardStore store;
  store.SaveAsBMP = CheckSheet;
  store.SaveAsJPG = CheckJpeg;
  store.SaveAsTIFF = CheckTiff;
  store.PDF_AddPage = NoPage;
  const int layout = static_cast<int8_t>(data[0]) % 6;
  store.m_ImgTypeIDCard = data[1] % 9;
  const bool plain = data[2] & 1;
  size_t at = 3;
  for (int k = 0; k < 2 && at + 13 <= size; ++k, at += 13) {
    auto u16 = [&](size_t i) { return int(data[at + i] | data[at + i + 1] << 8); };
    const int width = u16(0) % 2048, height = u16(2) % 2048;
    const int bits = (const int[]){1, 8, 24, 0, 32}[data[at + 8] % 5];
    const int row = plain ? u16(4) % 8192 : (width * bits + 31) / 32 * 4;
    const int64_t rows = std::min<int64_t>(u16(6) % 2100, height);
    const int64_t bytes = std::max<int64_t>(1, rows * row);
    if (bytes > (32 << 20)) continue;
    APP* card = new APP;
    FUZZ_CHECK(card->Create(static_cast<DWORD>(bytes), u""));
    card->SetInfo(width, height, bits, row, Resolution(data[at + 9]));
    LPBYTE pixels = nullptr;
    LPVOID view = card->GetDataHandle(0, static_cast<DWORD>(bytes), &pixels);
    FUZZ_CHECK(view);
    std::memset(pixels, data[at + 12], static_cast<size_t>(bytes));
    UnmapViewOfFile(view);
    store.m_pIDCard[store.m_nIDCardNum++] = card;
  }
  if (plain)
    IDCardMergewithoutDeskew(store, u"C:\\out.bmp");
  else
    IDCardMerge(store, u"C:\\out.bmp", layout);
  // Every path releases the cards.
  FUZZ_CHECK(store.m_pIDCard[0] == nullptr && store.m_pIDCard[1] == nullptr);
  return 0;
}
