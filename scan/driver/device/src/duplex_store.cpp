// The two-sided store: back sides held as records (block record, then its
// bytes) while the front goes to the host, and their replays, in order as one
// page or backwards with every block turned.
#include "reception_io.h"

#include <velkor/base/trace.h>
#include <velkor/device/scanjob.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>

namespace mvScanApi {

namespace {

// Reads the next stored block into `buffer` and announces its record; false
// at the end of the store or at a block that is cut short or too large.
bool replay_block(ScanDevice* d, HANDLE file, DataBlockInfo& info, BYTE* buffer, DWORD size) {
  DWORD got = read_file(file, &info, sizeof info);
  if (got != sizeof info) {
    if (got == 0)
      DebugPrint("DataBlockInfo nRead = 0");
    else
      DebugPrint("nRead(%d) != blocksize(%d)", static_cast<int>(got), static_cast<int>(sizeof info));
    return false;
  }
  if (info.ScanBlockSize > size) {
    DebugPrint("nHasRead(%d) != nDataBufSize(%d)", 0, static_cast<int>(info.ScanBlockSize));
    return false;
  }
  Notify(d, eScnrNotify_readblockinfo, sizeof info, &info);
  got = read_file(file, buffer, info.ScanBlockSize);
  if (got != info.ScanBlockSize) {
    if (got == 0)
      DebugPrint("pDataBuf nHasRead = 0");
    else
      DebugPrint("nHasRead(%d) != nDataBufSize(%d)", static_cast<int>(got), static_cast<int>(info.ScanBlockSize));
    return false;
  }
  return true;
}

}  // namespace

void StoreBackSideBlock(const DataBlockInfo& info, const BYTE* block) {
  Reception& rx = reception();
  if (!rx.store) return;
  bool ok = write_all(rx.store, &info, sizeof info) && write_all(rx.store, block, info.ScanBlockSize);
  if (ok && g_bTellanAutoDuplex && !g_bAutoDuplex) {
    rx.storeOffset += static_cast<uint32_t>(sizeof info) + info.ScanBlockSize;
    rx.storeOffsets.push_back(rx.storeOffset);
  }
}

void RotateBlock180(BYTE* block, DWORD length, DWORD bpr, DWORD bpp) {
  if (!block || bpr == 0 || bpp == 0 || bpp > bpr) return;
  const DWORD rows = length / bpr;
  const DWORD pixels = bpr / bpp;
  BYTE tmp[16];
  if (bpp > sizeof tmp) return;
  // Reverse the pixels of each row, then the order of the rows.
  for (DWORD r = 0; r < rows; ++r) {
    BYTE* row = block + uint64_t(r) * bpr;
    for (DWORD a = 0, b = pixels - 1; a < b; ++a, --b) {
      std::memcpy(tmp, row + a * bpp, bpp);
      std::memmove(row + a * bpp, row + b * bpp, bpp);
      std::memcpy(row + b * bpp, tmp, bpp);
    }
  }
  for (DWORD a = 0, b = rows - 1; rows > 1 && a < b; ++a, --b)
    std::swap_ranges(block + uint64_t(a) * bpr, block + uint64_t(a) * bpr + bpr, block + uint64_t(b) * bpr);
}

void SendAutoDuplexData(ScanDevice* d, HANDLE& file, BYTE* buffer, DWORD size) {
  if (!file) return;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  Notify(d, eScnrNotify_startpage, 0, nullptr);
  DataBlockInfo info{};
  while (replay_block(d, file, info, buffer, size))
    Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), buffer);
  Notify(d, eScnrNotify_endpage, 0, nullptr);
  close_file(file);
}

void SendAutoDuplexData_Tellan(ScanDevice* d, BYTE* buffer, DWORD size) {
  Reception& rx = reception();
  DebugPrint("SendAutoDuplexData_Tellan()<-------------");
  if (!rx.store) return;
  const size_t n = rx.storeOffsets.empty() ? 0 : rx.storeOffsets.size() - 1;
  for (size_t k = n; k-- > 0;) {
    DebugPrint("i = %d \r\n", static_cast<int>(k));
    SetFilePointer(rx.store, static_cast<LONG>(rx.storeOffsets[k]), nullptr, FILE_BEGIN);
    DataBlockInfo info{};
    if (!replay_block(d, rx.store, info, buffer, size)) break;
    RotateBlock180(buffer, info.ScanBlockSize, info.BytesPerRow, info.BytesPerColor);
    Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), buffer);
  }
  CloseDuplexStore();
  DebugPrint("SendAutoDuplexData_Tellan()------------->");
}

void ReopenDuplexStore() {
  Reception& rx = reception();
  CloseDuplexStore();
  rx.store = CreateReceptionTemp("qzAutoDuplex.dat", "Failed to fopen for saving qzAutoDuplex.dat");
  rx.storeOffsets.assign(1, 0);
  rx.storeOffset = 0;
}

void CloseDuplexStore() {
  Reception& rx = reception();
  close_file(rx.store);
  rx.storeOffsets.clear();
  rx.storeOffset = 0;
}

}  // namespace mvScanApi
