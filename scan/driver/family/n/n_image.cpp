// The N family's image phase: after one image request the scanner streams
// every page as replies; each page is gathered into one buffer, a JPEG page
// decoded, then fitted to the requested size, edged, adjusted and pooled (on
// a thread of its own over a network, while the next reply is read).
#include "ctscanner_n.h"
#include "raster.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/jpeg_decoder.h>
#include <win/kernel.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace velkor {

namespace {

// No page of this family comes near it; a forged header must not allocate more.
constexpr uint64_t kMaxPageBytes = 1ull << 30;
constexpr int kNotReadyPolls = 2500;
constexpr int kDuplexPolls = 600;
// Every wait also allows one read's time-out of the stream.
constexpr ULONGLONG kStreamTimeoutMs = 180000;

int res_dpi(int reso) {
  static const int dpi[6] = {75, 150, 200, 300, 600, 1200};
  return reso >= 0 && reso < 6 ? dpi[reso] : 75;
}

}  // namespace

uint64_t CTScanner_N::bytes_per_color() const {
  switch (m_keptHeader.DataType) {
    case 1: return 4;
    case 6:
    case 13: return m_ScanParameter.scantype == 2 ? 3 : 1;
    case 7: return 1;
  }
  return 3;
}

bool CTScanner_N::platen_case() const {
  return m_ScanParameter.Source == 1 || (m_ScanParameter.Source == 0 && m_nSource == 0);
}

bool CTScanner_N::cancel_check() {
  if (!m_bStop && m_callback) m_callback(m_pReceiver, eScnrNotify_imagedata, 0, nullptr);
  return m_bStop;
}

int CTScanner_N::next_reply() { return GetRespond_N(Msg_RequestImage_N); }

void CTScanner_N::StartPage() {
  if (m_Cancel_N) return;
  m_pool.ResetPool();
  m_page.bytes = 0;
  ++m_PageNum;
  notify(eScnrNotify_startpage);
}

void CTScanner_N::EndPage() {
  m_pool.EndData();
  notify(eScnrNotify_endpage);
}

bool CTScanner_N::alloc_page_buffer() {
  const uint64_t bpr = uint64_t(m_keptHeader.PixelsPerRow) * bytes_per_color();
  const uint64_t rows = (std::max<uint64_t>(m_outLength, uint64_t(m_winLength)) + 255) / 256 * 256;
  const uint64_t size = bpr * rows;
  m_page = NPage{};
  m_pageCapacity = 0;
  // A row may be wider than the window sent (it is cut), but not without bound.
  const uint64_t window = uint64_t(std::max<int>(0, m_ScanParameter.right - m_ScanParameter.left));
  if (bpr == 0 || m_keptHeader.PixelsPerRow > 4 * window + 256 || size > kMaxPageBytes) {
    DebugPrint("page buffer: %llu bytes per row for %llu rows refused", (unsigned long long)bpr,
               (unsigned long long)rows);
    return false;
  }
  try {
    m_page.data.assign(size, 0xFF);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_pageCapacity = size;
  m_page.width = m_keptHeader.PixelsPerRow;
  m_page.bytesPerPixel = static_cast<uint32_t>(bytes_per_color());
  return true;
}

// One data block into the page buffer: 2, or 52 when it does not fit or does not come.
int CTScanner_N::read_block() {
  const uint64_t n = m_nImageSize_N;
  if (n == 0) return N_OK;
  if (n > m_pageCapacity - std::min(m_page.bytes, m_pageCapacity)) {
    DebugPrint("data block of %llu bytes passes the page's end", (unsigned long long)n);
    return N_Interrupt;
  }
  m_nPercent1 = std::min<int>(m_ImageDataHeader.percent, 100);
  uint32_t got = 0;
  const int rc = Read_N(m_page.data.data() + m_page.bytes, static_cast<uint32_t>(n), &got, true);
  if (rc != N_OK || got != n) return N_Interrupt;
  m_page.bytes += got;
  m_page.height += m_ImageDataHeader.NumberOfRows;
  return N_OK;
}

DWORD WINAPI CTScanner_N::DataAdjThreadProc(void* self) {
  auto* s = static_cast<CTScanner_N*>(self);
  s->FitData2(s->m_adjPage);
  s->m_adjPage = NPage{};
  return 0;
}

void CTScanner_N::wait_adj_thread() {
  if (!m_hAdjThread) return;
  WaitForSingleObject(m_hAdjThread, INFINITE);
  CloseHandle(m_hAdjThread);
  m_hAdjThread = nullptr;
}

void CTScanner_N::FitData2(NPage& page) {
  if (page.data.empty()) {
    DebugPrint("data is null !");
    return;
  }
  const int res = res_dpi(m_ScanParameter.reso);
  const uint32_t bpp = m_nBytesPerPixel;
  if (g_bHasOutputSourceData) {
    static std::atomic<int> counter{0};
    SaveImageDataToTmp(page.data.data(), std::min<uint64_t>(page.bytes, page.data.size()), int(page.bytesPerPixel),
                       int(page.width), int(page.height), res, counter++);
  }
  const uint64_t outRow = uint64_t(m_outWidth) * bpp;
  const uint64_t inRow = uint64_t(page.width) * page.bytesPerPixel;
  const uint64_t rowsCame = inRow ? std::min<uint64_t>(page.height, page.bytes / inRow) : 0;
  // A page of the output's width whose rows all came is its own output (the
  // rows beyond the output's length are dropped); any other goes into a white
  // buffer of the output's size.
  std::vector<BYTE> fitted;
  const bool in_place = page.bytesPerPixel == bpp && page.width == m_outWidth && rowsCame >= m_outLength;
  if (!in_place) {
    try {
      fitted.assign(outRow * m_outLength, 0xFF);
    } catch (const std::bad_alloc&) {
      DebugPrint("pDst == NULL");
      return;
    }
    // Only the rows that came, at the stride they were stored with; the rest stays white.
    const uint64_t rows = std::min<uint64_t>(rowsCame, m_outLength);
    const uint64_t copy = std::min<uint64_t>(uint64_t(page.width), m_outWidth) * bpp;
    if (page.bytesPerPixel == bpp)
      for (uint64_t y = 0; y < rows; ++y) std::memcpy(fitted.data() + y * outRow, page.data.data() + y * inRow, copy);
  }
  BYTE* const dst = in_place ? page.data.data() : fitted.data();
  const uint64_t dst_size = outRow * m_outLength;
  DebugPrint("CTScanner_N::ImgSharp()");
  const SharpLen& m = m_sharpLen;
  const int bits = m_colorMode == 2 || m_colorMode == 3 ? 24 : 8;
  if (m.leftLen || m.rightLen || m.TopLen || m.buttomLen) {
    ImageInfo info{static_cast<int32_t>(m_outLength), static_cast<int32_t>(outRow), static_cast<int32_t>(m_outWidth),
                   bits, 0, res};
    PaintMargins(info, dst, m, 0, static_cast<int>(m_outLength));
  }
  uint64_t size = dst_size;
  if (m_colorMode != 3) {
    DebugPrint("CTScanner_N::Adjust_InLLD()");
    ImageInfo info{static_cast<int32_t>(m_outLength), static_cast<int32_t>(outRow), static_cast<int32_t>(m_outWidth),
                   m_colorMode == 2 ? 24 : 8, 0, res};
    RunEffectChain(m_effects ? m_effects->handle() : nullptr, m_colorMode, &info, dst, m_adj);
    if (m_colorMode == 0) {
      if (info.iBitsPerPixel != 1) {
        // Without the effect library the page is still delivered one bit per pixel.
        const uint32_t stride = (m_outWidth + 7) / 8;
        for (uint32_t y = 0; y < m_outLength; ++y) {
          const BYTE* src = dst + uint64_t(y) * outRow;
          BYTE* out = dst + uint64_t(y) * stride;
          BYTE acc = 0;
          for (uint32_t x = 0; x < m_outWidth; ++x) {
            if (src[x] >= m_adj.Threshold) acc |= BYTE(0x80 >> (x % 8));
            if (x % 8 == 7 || x + 1 == m_outWidth) {
              out[x / 8] = acc;
              acc = 0;
            }
          }
        }
        size = uint64_t(stride) * m_outLength;
      } else {
        size = uint64_t(info.iHeight) * static_cast<uint32_t>(info.iLineBytes);
      }
    }
  }
  size = std::min<uint64_t>(size, dst_size);
  if (size) m_pool.Put(dst, static_cast<int>(size));
}

// The manual two-sided wait (reply 40): polls until the scanner says 41 or
// gives up. `inside_page`: the data loop's variant. Answers through `r`;
// false when the phase answers r at once, true to go on (with `leave` set
// when the data loop is to be left).
bool CTScanner_N::duplex_wait(int* r, bool inside_page, bool* leave) {
  *leave = false;
  for (;;) {
    if (m_bStop) {
      notify(eScnrNotify_endMannalDuplexWait, m_nLastError);
      if (inside_page) {
        *leave = true;
        return true;
      }
      *r = N_DuplexStart;
      return false;
    }
    m_iPushStatus = 24;
    if (m_callback && !m_waitNotified) {
      notify(eScnrNotify_startMannalDuplexWait, m_nLastError);
      m_waitNotified = true;
    }
    if (++m_nTimerIndex == 1) m_waitDeadline = GetTickCount64() + kDuplexPolls * 100 + kStreamTimeoutMs;
    if (m_nTimerIndex > kDuplexPolls || GetTickCount64() > m_waitDeadline) {
      notify(eScnrNotify_endMannalDuplexWait, m_nLastError);
      if (inside_page) {
        m_iPushStatus = 25;
        *leave = true;
        return true;
      }
      *r = N_TimeOut;
      return false;
    }
    Sleep(100);
    const int p = GetRespond_N(Msg_ManualDuplexPoll_N);
    if (p == N_NoAnswer) {
      *r = N_NoAnswer;
      return false;
    }
    if (p != N_DuplexStart) {
      *r = p;
      return true;
    }
  }
}

int CTScanner_N::end_of_page(bool* leave) {
  *leave = true;
  if (m_nImageSize_N > 0) {
    if (read_block() != N_OK) return N_Interrupt;
    m_nImageSize_N = 0;
  }
  cancel_check();
  auto fail = [&](int code) {
    m_page = NPage{};
    return code;
  };
  // The reply read after a page end when it is neither the end nor an abort:
  // image bytes it announces are dropped, not read as the next header.
  auto drop_data = [&]() {
    if (m_nImageSize_N == 0 || m_nImageSize_N > kMaxPageBytes) return m_nImageSize_N == 0;
    std::vector<BYTE> sink(static_cast<size_t>(m_nImageSize_N));
    uint32_t got = 0;
    const bool ok = Read_N(sink.data(), static_cast<uint32_t>(sink.size()), &got, true) == N_OK && got == sink.size();
    m_nImageSize_N = 0;
    return ok;
  };
  if (!m_Cancel_N) {
    if (m_keptHeader.DataType == 14) {
      // The window sent to the device, with room for a page a little wider.
      const uint64_t winW = std::max<int64_t>(0, m_ScanParameter.right - m_ScanParameter.left);
      const uint64_t winL = std::max<int64_t>(0, m_ScanParameter.bottom - m_ScanParameter.top);
      const uint64_t bound = (winW + 64) * (winL + 64) * 3;
      if (g_bHasOutputSourceData) SaveJpegDataToTmp(m_page.data.data(), m_page.bytes, m_pageIndex);
      NPage dec;
      DWORD w = 0, h = 0, c = 0;
      if (!mvScanApi::DecodeJpegPage(m_page.data.data(), static_cast<size_t>(m_page.bytes), bound, dec.data, &w, &h,
                                     &c))
        return fail(N_JpegFailed);
      dec.width = w;
      dec.height = h;
      dec.bytesPerPixel = c;
      dec.bytes = dec.data.size();
      m_page = std::move(dec);
      m_nImageSize_N = 0;
    }
    // Bytes per pixel that differ from the job's cannot be fitted to it.
    if (m_page.bytesPerPixel != m_nBytesPerPixel) {
      DebugPrint("page of %u bytes per pixel in a job of %u", m_page.bytesPerPixel, m_nBytesPerPixel);
      return fail(N_JpegFailed);
    }
    if (manual_duplex_job() && !m_waitNotified) {
      m_nImageSize_N = 0;
      const int r = next_reply();
      if (r == N_DuplexStart) {
        if (m_callback) notify(eScnrNotify_startMannalDuplexWait, m_nLastError);
        m_waitNotified = true;
      } else if (r != N_Abort && !drop_data()) {
        return fail(N_Interrupt);
      }
      FitData2(m_page);
      m_page = NPage{};
      EndPage();
      ++m_pageIndex;
      return r == N_Abort ? N_Abort : -1;
    }
    if (m_bUsb) {
      if (m_ScanParameter.reso == 5 && platen_case()) {
        const int r = next_reply();
        if (r == N_ScanEnd) {
          exchange(Msg_ScanEnd_N);
          exchange(Msg_UnLockScanResource_N);
          FitData2(m_page);
          m_page = NPage{};
          EndPage();
          return 8;
        }
        if (r == N_Abort) return fail(N_Abort);
        if (!drop_data()) return fail(N_Interrupt);
      }
      FitData2(m_page);
    } else {
      wait_adj_thread();
      m_adjPage = std::move(m_page);
      m_page = NPage{};
      m_hAdjThread = CreateThread(nullptr, 0, &CTScanner_N::DataAdjThreadProc, this, 0, nullptr);
      if (!m_hAdjThread) FitData2(m_adjPage);
      const int r = next_reply();
      if (r == N_ScanEnd) {
        exchange(Msg_ScanEnd_N);
        exchange(Msg_UnLockScanResource_N);
        wait_adj_thread();
        EndPage();
        return 8;
      }
      wait_adj_thread();
      if (r == N_Abort) {
        EndPage();
        return N_Abort;
      }
      if (!drop_data()) {
        EndPage();
        return N_Interrupt;
      }
    }
  }
  m_page = NPage{};
  EndPage();
  ++m_pageIndex;
  if (!m_Cancel_N && platen_case()) {
    const int r = next_reply();
    if (r == N_ScanEnd) return N_OK;
    if (r == N_Abort) return N_Abort;
    if (!drop_data()) return N_Interrupt;
  }
  return -1;  // leave the data loop
}

int CTScanner_N::GetImageData_N() {
  int sent = SendMsg_N(Msg_RequestImage_N, 0, nullptr);
  if (sent != N_OK) return sent;
  int r = next_reply();
  if (r == N_Abort) return N_Abort;
  if (r == N_Busy) return N_Busy;
  if (r == N_ScanEnd) return N_OK;
  if (r != N_OK && r != N_NotReady && r != N_PageStart && r != N_DuplexStart) return r;
  m_keptHeader = m_ImageDataHeader;
  m_nPercent = 0;
  m_pageIndex = 1;
  m_nTimerIndex = 0;
  m_waitNotified = false;
  auto poll_deadline = [&](int polls, int sleepMs) {
    if (++m_nTimerIndex == 1) m_waitDeadline = GetTickCount64() + ULONGLONG(polls) * sleepMs + kStreamTimeoutMs;
    return m_nTimerIndex > polls || GetTickCount64() > m_waitDeadline;
  };
  for (;;) {
    if (r != N_OK && r != N_NotReady && r != N_DuplexStart && r != N_DuplexEnd && r != N_PageStart &&
        r != N_PageEnd && r != N_Abort && r != N_ScanEnd) {
      if (!m_bPushScan) return r;
      cancel_check();
      if (poll_deadline(kNotReadyPolls, 100)) return N_TimeOut;
      Sleep(100);
      r = next_reply();
      if (r == N_ScanEnd) return N_OK;
      continue;
    }
    if (r == N_ScanEnd) return N_OK;
    if (r == N_PageStart) {
      if (m_nImageSize_N == 0 && m_ImageDataHeader.PixelsPerRow == 0) {
        r = next_reply();
        if (r != N_OK && r != N_NotReady) return r;
      }
      m_keptHeader = m_ImageDataHeader;
    }
    if (r == N_DuplexStart) {
      bool leave = false;
      if (!duplex_wait(&r, false, &leave)) return r;
      continue;
    }
    if (r == N_DuplexEnd) {
      notify(eScnrNotify_endMannalDuplexWait, m_nLastError);
      m_iPushStatus = 25;
      m_nTimerIndex = 0;
      r = next_reply();
      if (r != N_OK && r != N_NotReady && r != N_PageStart) return r;
      continue;
    }
    if (r == N_Abort) {
      if (manual_duplex_job()) notify(eScnrNotify_endMannalDuplexWait, m_nLastError);
      return N_Abort;
    }
    if (r == N_NotReady) {
      if (m_bStop) {
        notify(eScnrNotify_endMannalDuplexWait, m_nLastError);
        return N_NotReady;
      }
      if (poll_deadline(kNotReadyPolls, 200)) return N_TimeOut;
      Sleep(200);
      r = next_reply();
      continue;
    }
    // A page starts (2, 43 or 44).
    m_nTimerIndex = 0;
    if (m_ImageDataHeader.PixelsPerRow != 0) m_keptHeader = m_ImageDataHeader;
    StartPage();
    if (!alloc_page_buffer()) return N_Interrupt;
    m_page.height = 0;
    int answer = -1;
    for (;;) {
      if (r != N_OK && r != N_NotReady && r != N_PageStart && r != N_DuplexEnd && r != N_Abort &&
          r != N_ScanEnd && r != N_PageEnd && r != N_DuplexStart) {
        if (manual_duplex_job() && !m_waitNotified) {
          cancel_check();
          if (m_bStop) {
            m_page = NPage{};
            return N_OK;
          }
          if (poll_deadline(kNotReadyPolls, 100)) {
            m_page = NPage{};
            return N_TimeOut;
          }
          Sleep(100);
          r = next_reply();
          continue;
        }
        m_page = NPage{};
        return r;
      }
      if (r == N_DuplexStart) {
        bool leave = false;
        if (!duplex_wait(&r, true, &leave)) {
          m_page = NPage{};
          return r;
        }
        if (leave) break;
        continue;
      }
      if (r == N_DuplexEnd) {
        notify(eScnrNotify_endMannalDuplexWait, m_nLastError);
        m_iPushStatus = 25;
        break;
      }
      if (r == N_NotReady) {
        cancel_check();
        if (m_bStop) {
          m_page = NPage{};
          return N_OK;
        }
        if (poll_deadline(kNotReadyPolls, 100)) {
          m_page = NPage{};
          return N_TimeOut;
        }
        Sleep(100);
        r = next_reply();
        continue;
      }
      m_nTimerIndex = 0;
      if (r == N_ScanEnd) {
        m_page = NPage{};
        return m_iPushStatus == 24 ? N_EndInDuplexWait : N_OK;
      }
      if (r == N_Abort) {
        m_page = NPage{};
        return N_Abort;
      }
      if (r == N_PageEnd) {
        bool leave = true;
        answer = end_of_page(&leave);
        if (answer >= 0) return answer;
        break;
      }
      // A data block (2 or 43).
      if (read_block() != N_OK) {
        m_page = NPage{};
        return N_Interrupt;
      }
      cancel_check();
      if (m_bAbortScan) {
        // The abort's status goes with the stop: a reader that sees the stop first would
        // otherwise end with 4 before the job's end sets it.
        SetError_N(N_Abort);
        m_state = NState_Stop;
        m_page = NPage{};
        return N_Abort;
      }
      m_nImageSize_N = 0;
      r = next_reply();
    }
    r = next_reply();
    if (r == N_ScanEnd) {
      m_page = NPage{};
      return N_OK;
    }
    if (r == N_Abort) return N_Abort;
  }
}

}  // namespace velkor
