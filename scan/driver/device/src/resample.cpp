// Resampling of image blocks from the device's resolution to the one the host
// asked for (nearest pixel), for devices that scan only at fixed resolutions.
#include <velkor/base/trace.h>
#include <velkor/device/scanjob.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace mvScanApi {

namespace {

// Output row i of the page is device row trunc(i × x); the phase carries i
// and the device rows before this block from one block to the next, so each
// output row goes out with the block that holds its device row. A block on its
// own gives H / x rows, truncated.
void ResampleRows(ScanDevice* d, BYTE* block, DataBlockInfo* info, RowPhase* phase, bool alone) {
  const int R = d->m_RequestedResolution, V = d->m_DeviceResolution;
  if (R <= 0 || V <= 0 || info->BytesPerRow == 0 || info->BytesPerColor == 0) return;
  const float x = static_cast<float>(V) / static_cast<float>(R);
  const DWORD W = info->ImageWidth, P = info->BytesPerColor;
  const DWORD H = info->ScanBlockSize / info->BytesPerRow;
  // Input rows are W × P apart; they must lie inside the block.
  if (uint64_t(W) * P * H > info->ScanBlockSize || W == 0 || H == 0) return;
  DebugPrint(
      "nDstRes = %d, nSrcRes = %d, nSrcWidth = %d, nSrcHeight = %d, nBytePerPixel = %d, BytesPerRow = %d\r\n",
      R, V, static_cast<int>(W), static_cast<int>(H), static_cast<int>(P),
      static_cast<int>(info->BytesPerRow));
  DebugPrint("DataNumberOfRows = %d, ScanBlockSize = %d \r\n", static_cast<int>(info->DataNumberOfRows),
             static_cast<int>(info->ScanBlockSize));
  const DWORD W2 = static_cast<DWORD>(static_cast<float>(W) / x);
  const uint64_t first_in = phase->in;
  const uint64_t first_out = phase->out;
  DWORD H2 = 0;
  const DWORD most = alone ? static_cast<DWORD>(static_cast<float>(H) / x) : H;
  while (H2 < most && static_cast<uint64_t>(static_cast<double>(first_out + H2) * x) < first_in + H) ++H2;
  DebugPrint(
      "fRate = %0.2f, nDstWidth = %d, nDstHeight = %d, nSrcWidth = %d, nSrcHeight = %d, nBytePerPixel = "
      "%d\r\n",
      static_cast<double>(x), static_cast<int>(W2), static_cast<int>(H2), static_cast<int>(W),
      static_cast<int>(H), static_cast<int>(P));
  const uint64_t out_bytes = uint64_t(W2) * H2 * P;
  if (out_bytes > info->ScanBlockSize) return;
  std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[out_bytes ? out_bytes : 1]);
  if (!work) return;
  BYTE* o = work.get();
  for (DWORD i = 0; i < H2; ++i) {
    const uint64_t page_row = static_cast<uint64_t>(static_cast<double>(first_out + i) * x);
    DWORD sr = static_cast<DWORD>(std::min<uint64_t>(page_row - first_in, H - 1));
    const BYTE* in = block + uint64_t(sr) * W * P;
    for (DWORD j = 0; j < W2; ++j) {
      DWORD sc = std::min(static_cast<DWORD>(static_cast<float>(j) * x), W - 1);
      std::memcpy(o, in + uint64_t(sc) * P, P);
      o += P;
    }
  }
  std::memcpy(block, work.get(), out_bytes);
  phase->in += H;
  phase->out += H2;
  info->ImageWidth = W2;
  info->BytesPerRow = P * W2;
  info->ScanBlockSize = static_cast<DWORD>(out_bytes);
  info->DataNumberOfRows = H2;
}

}  // namespace

void ResampleBlock(ScanDevice* d, BYTE* block, DataBlockInfo* info) {
  RowPhase fresh;
  ResampleRows(d, block, info, &fresh, true);
}

void ResampleBlock(ScanDevice* d, BYTE* block, DataBlockInfo* info, RowPhase* phase) {
  ResampleRows(d, block, info, phase, false);
}

}  // namespace mvScanApi
