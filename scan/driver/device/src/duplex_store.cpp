// The two-sided store: back sides held as records (block record, then its
// bytes) while the front goes to the host, and their replays, in order as one
// page or backwards with every block turned, resampled as the fronts are.
#include "reception_io.h"

#include <velkor/base/trace.h>
#include <velkor/device/scanjob.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace mvScanApi {

namespace {

// No block the reception stores comes near this: a record announcing more is
// taken for a broken store.
constexpr DWORD kMaxRecord = 768u << 20;

// Reads the next stored block; `data` points at its bytes, in `buffer` or, for
// a block larger than it (interleaved colour planes), in `big`. False at the
// end of the store or at a block that is cut short or too large.
bool replay_block(HANDLE file, DataBlockInfo& info, BYTE* buffer, DWORD size, std::vector<BYTE>& big,
                  BYTE*& data) {
  DWORD got = read_file(file, &info, sizeof info);
  if (got != sizeof info) {
    if (got == 0)
      DebugPrint("DataBlockInfo nRead = 0");
    else
      DebugPrint("nRead(%d) != blocksize(%d)", static_cast<int>(got), static_cast<int>(sizeof info));
    return false;
  }
  if (info.ScanBlockSize > kMaxRecord) {
    DebugPrint("nHasRead(%d) != nDataBufSize(%d)", 0, static_cast<int>(info.ScanBlockSize));
    return false;
  }
  data = buffer;
  if (info.ScanBlockSize > size) {
    big.resize(info.ScanBlockSize);
    data = big.data();
  }
  got = read_file(file, data, info.ScanBlockSize);
  if (got != info.ScanBlockSize) {
    if (got == 0)
      DebugPrint("pDataBuf nHasRead = 0");
    else
      DebugPrint("nHasRead(%d) != nDataBufSize(%d)", static_cast<int>(got), static_cast<int>(info.ScanBlockSize));
    return false;
  }
  return true;
}

// A replayed block goes to the host resampled as a front block is.
void send_replayed(ScanDevice* d, DataBlockInfo info, BYTE* data) {
  if (d->m_bResolutionMapped) ResampleBlock(d, data, &info, &reception().phase);
  Notify(d, eScnrNotify_readblockinfo, sizeof info, &info);
  Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), data);
}

}  // namespace

void StoreBackSideBlock(const DataBlockInfo& info, const BYTE* block) {
  Reception& rx = reception();
  if (!rx.store) return;
  bool ok = write_all(rx.store, &info, sizeof info) && write_all(rx.store, block, info.ScanBlockSize);
  if (ok) ++rx.storeRecords;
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
  NotifyPageStart(d);
  DataBlockInfo info{};
  std::vector<BYTE> big;
  BYTE* data = nullptr;
  while (replay_block(file, info, buffer, size, big, data)) send_replayed(d, info, data);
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
    std::vector<BYTE> big;
    BYTE* data = nullptr;
    if (!replay_block(rx.store, info, buffer, size, big, data)) break;
    RotateBlock180(data, info.ScanBlockSize, info.BytesPerRow, info.BytesPerColor);
    send_replayed(d, info, data);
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
  rx.storeRecords = 0;
}

void CloseDuplexStore() {
  Reception& rx = reception();
  close_file(rx.store);
  rx.storeOffsets.clear();
  rx.storeOffset = 0;
  rx.storeRecords = 0;
}

}  // namespace mvScanApi
