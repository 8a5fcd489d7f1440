// The default family's adjustment thread: one per page, it takes the raw page
// pool's rows in bands, crops them, paints the margins, runs the effect chain
// and puts the result into the pool that the caller reads.
#include "ctscanner.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace velkor {

using namespace mvScanApi;

namespace {

constexpr DWORD kBandRows = 64;

}  // namespace

namespace {

// What one page's adjustment thread is given: its page and the thread of the
// page before it, which it waits for before it touches the pools.
struct AdjStart {
  CTScanner* self;
  int page;
  HANDLE previous;
};

}  // namespace

DWORD WINAPI CTScanner::AdjThreadProc(void* arg) {
  std::unique_ptr<AdjStart> start(static_cast<AdjStart*>(arg));
  CTScanner* s = start->self;
  // Pages reach the caller in order: this page's rows wait in the raw pool's
  // page file until the page before it has been delivered, while the scan
  // thread goes on receiving.
  if (start->previous) {
    WaitForSingleObject(start->previous, INFINITE);
    CloseHandle(start->previous);
  }
  const DWORD rc = static_cast<DWORD>(s->DataAdj(start->page));
  s->m_adjDone = start->page;
  return rc;
}

bool CTScanner::start_adjustment_thread() {
  auto* start = new (std::nothrow) AdjStart{this, m_adjPage.load(), m_hAdjThread};
  if (!start) return false;
  HANDLE h = CreateThread(nullptr, 0, &CTScanner::AdjThreadProc, start, CREATE_SUSPENDED, nullptr);
  if (!h) {
    // The previous thread stays ours to wait for.
    delete start;
    return false;
  }
  m_hAdjThread = h;
  SetThreadPriority(h, THREAD_PRIORITY_NORMAL);
  ResumeThread(h);
  return true;
}

void CTScanner::wait_adjustment_thread() {
  if (m_hAdjThread) {
    WaitForSingleObject(m_hAdjThread, INFINITE);
    CloseHandle(m_hAdjThread);
    m_hAdjThread = nullptr;
  }
}

void CTScanner::PackToOneBit(ImageInfo* band, BYTE* pixels, int threshold) {
  if (threshold < 0 || threshold > 255) threshold = 128;
  const int w = band->iWidth, outBytes = (w + 7) / 8;
  for (int y = 0; y < band->iHeight; ++y) {
    const BYTE* src = pixels + static_cast<size_t>(y) * band->iLineBytes;
    BYTE* dst = pixels + static_cast<size_t>(y) * outBytes;
    // Row y's output lies at or before its source, so it is packed in place front to back.
    for (int x = 0; x < outBytes; ++x) {
      BYTE v = 0;
      for (int b = 0; b < 8 && x * 8 + b < w; ++b)
        if (src[x * 8 + b] >= threshold) v |= static_cast<BYTE>(0x80 >> b);
      dst[x] = v;
    }
  }
  band->iLineBytes = outBytes;
  band->iBitsPerPixel = 1;
}

int CTScanner::DataAdj(int page) {
  const Geometry g = m_geo;
  const DWORD lineIn = g.lineBytesIn, lineOut = g.lineBytesOut, rawPage = g.rawPageBytes;
  std::unique_ptr<BYTE[]> band(new (std::nothrow) BYTE[size_t{kBandRows} * (lineIn ? lineIn : 1)]);
  if (!band) {
    fail(Velkor_STATUS_NO_MEMORY);
    DebugPrint("CTScanner::DataAdj  State_Stop");
    return 0;
  }
  DebugPrint("CTScanner::DataAdj BEGIN");
  const int mode = m_icolorMode;
  // A failed job ends the page's adjustment, unless every row of it came.
  auto failed = [&] { return (state_stopped(m_state) || m_nLastError != 0) && !page_is_whole(page); };
  DWORD processed = 0, putOnPage = 0;
  while (processed < rawPage) {
    const DWORD want = std::min<DWORD>(processed + kBandRows * lineIn, rawPage);
    // The scan thread's puts wake the wait; 100 ms is its longest step.
    while (!m_DataPoolFormMFP.WaitForWriteBytes(want, 100)) {
      // A failed job never completes the page: its status ends the wait as well.
      if (failed()) {
        DebugPrint("Scan: While a band of data, an error occur, state(%d),m_nLastError:(%d)  ", m_state.load(),
                   m_nLastError.load());
        return 0;
      }
    }
    const DWORD rows = std::min<DWORD>(kBandRows, (rawPage - processed) / lineIn);
    const DWORD bandBytes = rows * lineIn;
    for (;;) {
      int w = m_DataPoolFormMFP.WaitForDataLen(static_cast<int>(bandBytes));
      if (failed()) {
        DebugPrint("Scan: While WaitForDateLen, an error occur, state(%d),m_nLastError:(%d)  ", m_state.load(),
                   m_nLastError.load());
        return m_nLastError;
      }
      if (w == POOL_READY) break;
      if (w != POOL_NOT_YET) {
        DebugPrint("Scan: raw pool answered %d", w);
        return m_nLastError;
      }
    }
    int got = 0;
    m_DataPoolFormMFP.Get(band.get(), static_cast<int>(bandBytes), &got);
    BYTE* p = band.get();
    if (lineOut < lineIn)
      for (DWORD y = 1; y < rows; ++y) std::memmove(p + size_t{y} * lineOut, p + size_t{y} * lineIn, lineOut);
    DWORD outBytes = rows * std::min(lineOut, lineIn);
    const DWORD type = m_blockType;
    if (type != e_RGBPacked && type != e_JpegData && (mode == 2 || mode == 3) && !g_bIsPirraA3) {
      for (DWORD y = 0; y < rows; ++y) {
        BYTE* row = p + size_t{y} * lineOut;
        for (DWORD x = 0; x < g.outWidth; ++x) std::swap(row[x * 3], row[x * 3 + 2]);
      }
    }
    if (state_stopped(m_state) && !page_is_whole(page)) {
      DebugPrint("Scan: an error occur, state(%d),m_nLastError:(%d)  ", m_state.load(), m_nLastError.load());
      return 0;
    }
    const int firstRow = static_cast<int>(processed / lineIn);
    const int bpp = mode == 2 || mode == 3 ? 24 : 8;
    const SharpLen& m = g.margins;
    if (m.leftLen || m.rightLen || m.TopLen || m.buttomLen) {
      ImageInfo info{static_cast<int32_t>(rows), static_cast<int32_t>(lineOut), static_cast<int32_t>(g.outWidth),
                     bpp, firstRow, m_resX};
      PaintMargins(info, p, m, firstRow, static_cast<int>(g.outLength));
    }
    ImageInfo info{static_cast<int32_t>(rows), static_cast<int32_t>(lineOut), static_cast<int32_t>(g.outWidth),
                   mode == 2 ? 24 : 8, firstRow, m_resX};
    if (mode == COLORTYPE_PREVIEW || m_enableImageProcess != 1) {
      DebugPrint("m_icolorMode = %d, m_enableImageProcess = %d", mode, m_enableImageProcess);
    } else {
      RunEffectChain(m_effects ? m_effects->handle() : nullptr, mode, &info, p, m_adj);
    }
    if (mode == 0) {
      // The output page is one bit per pixel whatever the effect library managed.
      if (info.iBitsPerPixel != 1) PackToOneBit(&info, p, m_adj.Threshold);
      outBytes = rows * static_cast<DWORD>(info.iLineBytes);
    }
    if (failed()) {
      DebugPrint("Scan: While put data to data pool an error occur, state(%d),m_nLastError:(%d)", m_state.load(),
                 m_nLastError.load());
      return m_nLastError;
    }
    const DWORD lacking = g.outPageBytes > putOnPage ? g.outPageBytes - putOnPage : 0;
    const DWORD n = std::min(outBytes, lacking);
    if (n > 0) {
      int put = m_DataPoolToTwain.Put(p, static_cast<int>(n));
      if (put <= 0) {
        // The output page file cannot be made: the caller's read ends with the failure.
        DebugPrint("\nScan: Put data to buffer error!");
        fail(Velkor_STATUS_NO_MEMORY);
        return m_nLastError;
      }
      putOnPage += static_cast<DWORD>(put);
    }
    processed += bandBytes;
  }
  DebugPrint("CTScanner::DataAdj END");
  return 0;
}

}  // namespace velkor
