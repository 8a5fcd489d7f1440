// The default family's block conversion: each block of image data the device
// library hands over is fitted to the raw page's rows (de-interlaced, xRGB
// narrowed, mirrored rows turned back) and put into the raw page pool.
#include "ctscanner.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace velkor {

using namespace mvScanApi;

bool ConvertBlock(const DataBlockInfo& head, const BYTE* data, size_t bytes, DWORD rows, DWORD lineBytesIn,
                  std::vector<BYTE> planes[3], std::vector<BYTE>& out) {
  out.clear();
  const uint64_t bpr = head.BytesPerRow, width = head.ImageWidth, bpc = head.BytesPerColor;
  if (rows == 0 || !data || bpr == 0 || uint64_t{rows} * bpr > bytes) return false;
  uint64_t rowLen = bpr;
  const DWORD type = head.DataType;
  if (type == e_BRGInterlaced || type == e_BRGInterlacedMirrored) {
    if (bpc == 0) return false;
    const uint64_t run = bpr / bpc;
    if (run * 3 > bpr || run == 0) return false;
    if (type == e_BRGInterlacedMirrored && width > run) return false;
    rowLen = run * 3;
  } else if (type == e_xRGBPacked) {
    if (bpc == 0 || width * 4 > bpr) return false;
    rowLen = bpr / bpc * 3;
    if (rowLen < width * 3) rowLen = width * 3;
    if (rowLen == 0) return false;  // a colour wider than the row
  } else if (type == e_MonoDataMirrored) {
    if (width > bpr) return false;
  }
  try {
    out.assign(uint64_t{rows} * lineBytesIn, 0xFF);
    std::vector<BYTE> row(rowLen, 0xFF);
    if (type == e_BRGInterlaced || type == e_BRGInterlacedMirrored) {
      const size_t run = rowLen / 3;
      for (int p = 0; p < 3; ++p)
        if (planes[p].size() < run) planes[p].resize(run);
    }
    for (DWORD y = 0; y < rows; ++y) {
      const BYTE* src = data + uint64_t{y} * bpr;
      const BYTE* converted = src;
      if (type == e_BRGInterlaced || type == e_BRGInterlacedMirrored) {
        const size_t run = rowLen / 3;
        for (int p = 0; p < 3; ++p) std::memcpy(planes[p].data(), src + p * run, run);
        for (size_t i = 0; i < run; ++i) {
          row[i * 3] = planes[0][i];
          row[i * 3 + 1] = planes[2][i];
          row[i * 3 + 2] = planes[1][i];
        }
        if (type == e_BRGInterlacedMirrored)
          for (size_t a = 0, b = width ? width - 1 : 0; a < b; ++a, --b)
            std::swap_ranges(row.begin() + a * 3, row.begin() + a * 3 + 3, row.begin() + b * 3);
        converted = row.data();
      } else if (type == e_xRGBPacked) {
        std::fill(row.begin(), row.end(), 0xFF);
        for (uint64_t i = 0; i < width; ++i) std::memcpy(&row[i * 3], src + i * 4, 3);
        converted = row.data();
      } else if (type == e_MonoDataMirrored) {
        std::memcpy(row.data(), src, rowLen);
        std::reverse(row.begin(), row.begin() + width);
        converted = row.data();
      }
      const uint64_t keep = std::min<uint64_t>(rowLen, lineBytesIn);
      if (keep) std::memcpy(out.data() + uint64_t{y} * lineBytesIn, converted, keep);
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  return true;
}

void CTScanner::AddDataToPool(const BYTE* data, int bytes) {
  DataBlockInfo& h = m_BlockHead;
  if (m_firstBlockOfPage) {
    m_firstBlockOfPage = false;
    DebugPrint("m_BlockHead.ImageWidth %d,  DataType %d , DataNumberOfRows %d   ,  BytesPerColor %d  BytesPerRow %d",
               static_cast<int>(h.ImageWidth), static_cast<int>(h.DataType), static_cast<int>(h.DataNumberOfRows),
               static_cast<int>(h.BytesPerColor), static_cast<int>(h.BytesPerRow));
  }
  if (m_rowsReceived >= m_geo.inLength) {
    DebugPrint("itest >= m_inLength");
    return;
  }
  DWORD remain = m_geo.inLength - m_rowsReceived;
  DWORD rows = h.DataNumberOfRows;
  if (remain < rows) {
    DebugPrint("remain(%d) < m_BlockHead.DataNumberOfRows(%d)", static_cast<int>(remain), static_cast<int>(rows));
    rows = remain;
    h.DataNumberOfRows = rows;
  }
  if (state_stopped(m_state) || m_nLastError != 0) {
    DebugPrint("AddDataToPool  an error occur, state(%d),m_nLastError:(%d)  ", m_state.load(), m_nLastError.load());
    return;
  }
  if (h.DataType == e_BRGInterlaced || h.DataType == e_BRGInterlacedMirrored) DebugPrint("RRRGGGBBB => RGBRGBRGB");
  if (h.DataType == e_xRGBPacked) DebugPrint("xRGB => RGB");
  if (h.DataType == e_BRGInterlacedMirrored || h.DataType == e_MonoDataMirrored)
    DebugPrint("e_BRGInterlacedMirrored || e_MonoDataMirrored");
  const size_t avail = bytes > 0 ? static_cast<size_t>(bytes) : 0;
  // A block that claims more bytes than came is as bad as rows that overrun it.
  const bool sizeOk = h.ScanBlockSize <= avail;
  // Rows that need no conversion and already have the raw row length go into
  // the pool as they came: copying them first would only cost time.
  const DWORD type = h.DataType;
  const bool asTheyCame = type != e_BRGInterlaced && type != e_BRGInterlacedMirrored && type != e_xRGBPacked &&
                          type != e_MonoDataMirrored;
  if (sizeOk && asTheyCame && data && rows > 0 && h.BytesPerRow == m_geo.lineBytesIn &&
      uint64_t{rows} * h.BytesPerRow <= avail) {
    m_rowsReceived += rows;
    m_DataPoolFormMFP.Put(data, static_cast<int>(rows * h.BytesPerRow));
    if (m_rowsReceived >= m_geo.inLength) mark_page_whole();
    return;
  }
  if (!sizeOk || !ConvertBlock(h, data, avail, rows, m_geo.lineBytesIn, m_planes, m_fitted)) {
    // A header that does not fit its block: the rest of the job cannot be trusted.
    DebugPrint("AddDataToPool: bad block (type %d, width %d, rows %d, bytes per row %d, per colour %d, %d bytes)",
               static_cast<int>(h.DataType), static_cast<int>(h.ImageWidth), static_cast<int>(rows),
               static_cast<int>(h.BytesPerRow), static_cast<int>(h.BytesPerColor), bytes);
    fail(Velkor_STATUS_IO_ERROR);
    if (m_device) mvCancelScan(m_device);
    return;
  }
  m_rowsReceived += rows;
  m_DataPoolFormMFP.Put(m_fitted.data(), static_cast<int>(m_fitted.size()));
  // Every row of the page is in: a failure after this point keeps the page.
  if (m_rowsReceived >= m_geo.inLength) mark_page_whole();
}

}  // namespace velkor
