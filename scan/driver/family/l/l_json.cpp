// The L family's JSON variant: 10-byte headers, the job ticket, the reply
// texts, and the framed image stream of portable-anymap pages with its
// markers, each page fitted to the caller's window.
#include "ctscanner_l.h"

#include "raster.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>

namespace velkor {

namespace {

// Empty reads in a row that ReadExact_L puts up with; the next one fails the read, and a read that
// brings data starts the count again.
constexpr int kMaxEmptyReads = 64;
// Frames without a body, in a row, that a transfer takes before it counts as failed.
constexpr int kMaxEmptyFrames = 4096;
// Milliseconds, counted from the first cancel message that went out, after which
// GetImageData_L_RGB stops waiting for the device's last frame.
constexpr ULONGLONG kCancelBoundMs = 30000;

// The length counts only the body that follows the header, so messages sent as a bare header pass
// 0.
JsonHeader_L request(int msg, uint32_t length) { return JsonHeader_L{0x4E1B, static_cast<uint16_t>(msg), length, 0x0080}; }

}  // namespace

// Gathers short reads until count bytes are in the buffer. On failure the buffer may be partly
// filled and the bytes already taken from the stream are gone, so callers give up the exchange and
// do not retry. A count of 0 succeeds without touching the stream.
int CTScanner_L::ReadExact_L(BYTE* buffer, uint32_t count) {
  uint32_t got = 0;
  int empty = 0;
  while (got < count) {
    int n = 0;
    const int want = static_cast<int>(count - got);
    // A count outside 0..want is refused because n moves the write position and reduces what is
    // left to read.
    if (m_stream->Read(buffer + got, want, &n) != 0 || n < 0 || n > want) return L_Interrupt;
    if (n == 0 && ++empty > kMaxEmptyReads) {
      DebugPrint("ReadExact_L: the device sends nothing");
      return L_Interrupt;
    }
    if (n > 0) empty = 0;
    got += static_cast<uint32_t>(n);
  }
  return L_OK;
}

// Sends a header without a body. A short write counts as an interrupted link even when Write
// itself returns 0.
int CTScanner_L::SendMsg_L_RGB(int nMsg) {
  const JsonHeader_L h = request(nMsg, 0);
  int n = 0;
  const int rc = m_stream->Write(&h, sizeof h, &n);
  DebugPrint("SendMsg: nMsg = %d, nLen = %d, nActLen = %d", nMsg, 0, n);
  if (rc == 0 && n == int(sizeof h)) {
    DebugPrint("ScanStatus_OK");
    return L_OK;
  }
  DebugPrint("ScanStatus_Error_Interrupt");
  return L_Interrupt;
}

// Reads one header and its body and lets l_evaluate_reply turn them into an outcome. A reply with
// another message number is only traced; it is then judged by the number received, not by the one
// expected.
int CTScanner_L::GetRespond_L_RGB(int nMsg) {
  DebugPrint("GetRespond_L_RGB: nMsg = %d", nMsg);
  JsonHeader_L h{};
  if (ReadExact_L(reinterpret_cast<BYTE*>(&h), sizeof h) != L_OK) {
    DebugPrint("ScanStatus_Error_Interrupt");
    return L_Interrupt;
  }
  if (h.Message != nMsg) DebugPrint("GetRespond: nMsg = %d, recvMsg = %d, recvMsg != nMsg \r\n", nMsg, h.Message);
  // The length comes from the device, so it is checked before it sizes the allocation.
  if (h.Length > kLMaxBody) {
    DebugPrint("GetRespond_L_RGB: a body of %u bytes is refused", h.Length);
    return L_Interrupt;
  }
  std::string body(h.Length, '\0');
  if (h.Length && ReadExact_L(reinterpret_cast<BYTE*>(body.data()), h.Length) != L_OK) {
    DebugPrint("ScanStatus_Error_Interrupt");
    return L_Interrupt;
  }
  DebugPrint("%.200s", body.c_str());
  m_lastBody = body;
  return l_evaluate_reply(h.Message, body, m_bFeeder != 0, m_PageNum);
}

int CTScanner_L::status_query_L_RGB() {
  if (SendMsg_L_RGB(Msg_Status_L) != L_OK) return L_Interrupt;
  return GetRespond_L_RGB(Msg_Status_L);
}

// Runs the job as a chain of steps: information, status, ticket, image transfer, end. A step that
// fails goes to kEnd with its outcome, which reaches the caller through SetJobResult_L; the return
// value is 0 either way.
int CTScanner_L::Scan_L_RGB() {
  constexpr int kEnd = 100;
  m_cancelRequest = false;
  m_bFeeder = m_scanSrc != 0 ? 1 : 0;
  ClearRemainData();
  m_stream->SetTimeout(10);
  int step = Msg_JsonInfo_L;
  int outcome = L_OK;
  for (;;) {
    // Looked at before each step. Clearing the flag after a successful send keeps one request from
    // sending the message twice; if the send fails, the job ends as interrupted.
    if (step != kEnd && m_cancelRequest) {
      if (SendMsg_L_RGB(Msg_Cancel_L) == L_OK) {
        m_cancelRequest = false;
        // Only the first cancel sets the time, so later ones do not extend the wait. The tick is
        // raised to at least 1 because 0 means that none was sent.
        if (m_cancelSentAt == 0) m_cancelSentAt = std::max<ULONGLONG>(GetTickCount64(), 1);
      } else {
        outcome = L_Interrupt;
        step = kEnd;
      }
    }
    switch (step) {
      case Msg_JsonInfo_L:
        outcome = SendMsg_L_RGB(step);
        if (outcome == L_OK) outcome = GetRespond_L_RGB(step);
        step = outcome == L_OK ? Msg_Status_L : kEnd;
        break;
      case Msg_Status_L:
        outcome = status_query_L_RGB();
        if (outcome == L_OK) {
          step = Msg_StartJob_L;
        } else if (outcome == L_NoDoc && g_nAutofeed) {
          // The step stays at Msg_Status_L, so the status is asked again, now with source 0 and
          // the feeder flag off. The ticket built later takes the new source as well.
          m_scanSrc = 0;
          m_bFeeder = 0;
        } else {
          step = kEnd;
        }
        break;
      case Msg_StartJob_L:
        outcome = SendStartScan_L_RGB();
        if (outcome == L_OK) outcome = GetRespond_L_RGB(step);
        if (outcome == L_OK) {
          // The pool is emptied only after the device has accepted the ticket, and before the
          // caller hears that the job started.
          m_pool.EmptyPool();
          notify(eScnrNotify_startjob);
          step = Msg_Event_L;
        } else {
          step = kEnd;
        }
        break;
      case Msg_Event_L:
        outcome = GetImageData_L_RGB();
        if (outcome == L_OK) {
          notify(eScnrNotify_endjob);
          return 0;
        }
        if (outcome == L_DeviceCancelled) {
          // The outcome is replaced by what a fresh status reply says, so the caller gets the
          // device's present condition in place of the bare cancel.
          if (SendMsg_L_RGB(Msg_Status_L) != L_OK)
            outcome = L_Interrupt;
          else
            outcome = GetRespond_L_RGB(Msg_Status_L);
        }
        step = kEnd;
        break;
      case kEnd:
      default:
        notify(eScnrNotify_endjob);
        SetJobResult_L(outcome);
        return 0;
    }
  }
}

// Settles the resolution, window and media before it sends the ticket as a header and a body. A
// request for 1200 dpi lowers m_resX to 600 while m_resCaller keeps the caller's value, and
// FitData_L_RGB bridges the two.
int CTScanner_L::SendStartScan_L_RGB() {
  DebugPrint("SendStartScan_L_RGB");
  int r = m_resX;
  if (r > 600) {
    r = 600;
    m_resX = 600;
  }
  m_b100 = false;
  // A 100 dpi job is scanned at 200. m_b100 makes StoreBlock_L_RGB collect the whole page so that
  // EndPage_L_RGB can scale it from m_resSent down to m_resX.
  if (r == 100) {
    r = 200;
    m_b100 = true;
  }
  m_resSent = r;
  // The page the fitting sees is at resX: 100-dpi pages are halved first.
  m_devRes = m_resX;
  // Feeder windows are moved to the left edge with their width kept: startX 300 and endX 2850
  // become 0 and 2550. The end must change before the start is cleared.
  if (m_scanSrc != 0 && m_startX > 0) {
    m_endX -= m_startX;
    m_startX = 0;
  }
  const std::string media = l_media_part(m_endX, m_endY, m_bHasA3);
  // 1.5 mm in pixels at the resolution sent, not the caller's, cut to a whole number: 17 at 300
  // dpi, 11 at 200.
  const int side = static_cast<int>(r * 1.5 / 25.4);
  if (m_scanSrc == 0)
    m_sharpLen = {side, 0, static_cast<int>(r * 2.0 / 25.4), 0};
  else
    m_sharpLen = {side, side, static_cast<int>(r * 2.5 / 25.4), side};
  const std::string ticket = l_job_ticket(m_nColor, r, m_scanSrc, media);
  DebugPrint("strlen(pCmd) = %d, strCmd.GetLength() = %d", static_cast<int>(ticket.size()),
             static_cast<int>(ticket.size()));
  DebugPrint("%.900s", ticket.c_str());
  const JsonHeader_L h = request(Msg_StartJob_L, static_cast<uint32_t>(ticket.size()));
  int n1 = 0, n2 = 0;
  const int rc1 = m_stream->Write(&h, sizeof h, &n1);
  // The body is not tried when the header's write fails; success needs both writes complete to the
  // last byte.
  const int rc2 = rc1 == 0 ? m_stream->Write(ticket.data(), static_cast<int>(ticket.size()), &n2) : rc1;
  if (rc1 == 0 && rc2 == 0 && n1 == int(sizeof h) && n2 == int(ticket.size())) {
    DebugPrint("ScanStatus_OK");
    return L_OK;
  }
  DebugPrint("ScanStatus_Error_Interrupt");
  return L_Interrupt;
}

// True only for an upright window and a page reported wider than high, such as 2550x3300 against
// 3300x2550. Square sizes and wide windows give false. For 100 dpi jobs the window is first
// brought to the scanned resolution, the one the report is in.
bool CTScanner_L::IsHorizontal(int64_t width, int64_t height, int64_t reportWidth, int64_t reportHeight) const {
  if (m_b100 && m_resX > 0) {
    width = width * m_resSent / m_resX;
    height = height * m_resSent / m_resX;
  }
  DebugPrint("nWidth = %d, nHeight = %d, nReportWidth = %d, nReportHeight = %d", int(width), int(height),
             int(reportWidth), int(reportHeight));
  if (width < height && reportHeight < reportWidth) {
    DebugPrint("IsHorizontal() = TRUE");
    return true;
  }
  DebugPrint("IsHorizontal() = FALSE");
  return false;
}

// Clears what belongs to a single page before its header is known, so the reported size is still
// the old one when the caller is notified. A partial row left in m_leftover would otherwise shift
// the new page's rows.
void CTScanner_L::StartPage_L_RGB() {
  m_pool.ResetPool();
  m_nDataSize = 0;
  ++m_PageNum;
  m_rowCounter = 0;
  m_outRows = 0;
  m_bandRow = 0;
  m_leftover.clear();
  // Assigning a new vector gives the page buffer's memory back; clear() would keep it.
  m_pRotateData = std::vector<BYTE>();
  m_rotateFailed = false;
  notify(eScnrNotify_startpage);
}

// Pages that must be turned or scaled are collected whole and fitted by EndPage_L_RGB; others are
// fitted block by block as they arrive.
int CTScanner_L::StoreBlock_L_RGB(const BYTE* data, uint64_t count) {
  if (m_bHorizontal || m_b100) {
    if (!alloc_rotate()) return L_Interrupt;
    append_rotate(data, count);
    return L_OK;
  }
  // The partial row of the previous block goes in front, so fitting starts on a row boundary. With
  // rows of 7650 bytes, a first block of 10000 gives one row and leaves 2350 bytes for the next
  // call.
  std::vector<BYTE> all = std::move(m_leftover);
  m_leftover.clear();
  all.insert(all.end(), data, data + count);
  return FitData_L_RGB(all.data(), all.size());
}

int CTScanner_L::EndPage_L_RGB() {
  DebugPrint("EndPage_L_RGB()");
  int outcome = L_OK;
  // Pages fitted as they arrived have nothing collected and skip to the closing calls, which run
  // even if the fitting here fails.
  if ((m_bHorizontal || m_b100) && !m_pRotateData.empty()) {
    int w = static_cast<int>(m_nReportWidth), h = static_cast<int>(m_nReportHeight);
    const int p = static_cast<int>(m_bpp);
    if (m_bHorizontal) {
      if (m_scanSrc == 0)
        RotateRight(w, h, m_pRotateData.data(), p);
      else
        RotateLeft(w, h, m_pRotateData.data(), p);
      std::swap(w, h);
      // With source 3 every second turned page gets a further half turn: the first stays, the
      // second is rotated, the third stays. GetImageData_L_RGB resets the toggle for each job.
      if (m_scanSrc == 3) {
        if (m_backToggle) Rotate180(w, h, m_pRotateData.data(), p);
        m_backToggle = !m_backToggle;
      }
    }
    if (m_b100) {
      ScaleImage(m_resX, m_resSent, &w, &h, m_pRotateData.data(), p);
      // FitData_L_RGB swaps the reported sizes of a turned page, so they are stored swapped here.
      // A page sent as 2200x1700 becomes 1700x2200 upright, scales to 850x1100 and is stored as
      // width 1100, height 850.
      if (m_bHorizontal) {
        m_nReportHeight = static_cast<uint32_t>(w);
        m_nReportWidth = static_cast<uint32_t>(h);
      } else {
        m_nReportWidth = static_cast<uint32_t>(w);
        m_nReportHeight = static_cast<uint32_t>(h);
      }
    }
    std::vector<BYTE> page = std::move(m_pRotateData);
    m_pRotateData = std::vector<BYTE>();
    m_nDataSize = 0;
    // The page as it is now: every row of it, white where the device sent nothing.
    outcome = FitData_L_RGB(page.data(), uint64_t(w) * h * m_bpp);
  }
  m_pool.EndData();
  notify(eScnrNotify_endpage);
  return outcome;
}

// Cuts the caller's window out of the rows in data, which must begin on a row boundary and must
// not point into m_leftover, as that is cleared first. An incomplete last row goes back there.
int CTScanner_L::FitData_L_RGB(const BYTE* data, uint64_t length) {
  m_leftover.clear();
  uint64_t W = m_nReportWidth, H = m_nReportHeight;
  if (m_bHorizontal) std::swap(W, H);
  const uint64_t srcRow = W * m_bpp;
  if (srcRow == 0 || m_nWidth == 0) {
    DebugPrint("FitData_L_RGB: a page without width");
    return L_Interrupt;
  }
  if (m_scanSrc != 0) m_startX = 0;
  // Window positions are in 1/1200 inch: a start of 600 at 300 dpi is pixel 150. Negative starts
  // count as 0.
  const uint64_t left = static_cast<uint64_t>(std::max<int64_t>(0, int64_t(m_startX) * m_resX / 1200));
  const uint64_t top = static_cast<uint64_t>(std::max<int64_t>(0, int64_t(m_startY) * m_resX / 1200));
  // The window at the device's resolution (narrower than the caller's above 600 dpi).
  const uint64_t num = static_cast<uint64_t>(std::max(m_resCaller, 1)), den = static_cast<uint64_t>(std::max(m_devRes, 1));
  // Rounded up so that the enlarged rows still cover the window: 10201 pixels at 1200 dpi need
  // 5101 at 600.
  const uint64_t wN = num > den ? (uint64_t(m_nWidth) * den + num - 1) / num : m_nWidth;
  const uint64_t hN = num > den ? (uint64_t(m_nHeight) * den + num - 1) / num : m_nHeight;
  // A window that starts right of the page leaves it white.
  const uint64_t copyPx = left >= W ? 0 : std::min(wN, W - left);
  const uint64_t whole = length / srcRow;
  std::vector<BYTE> out;
  uint64_t rows = 0;
  for (uint64_t i = 0; i < whole; ++i) {
    ++m_rowCounter;
    // m_rowCounter starts at 1 and runs on across blocks: with top 150 and hN 3300, rows 151 to
    // 3450 are used. The last test stops rounding in hN from giving more rows than the caller's
    // window has.
    if (m_rowCounter > top && m_rowCounter <= top + hN && m_outRows + rows < m_nHeight) {
      // The offset is capped at the row's width, so a window right of the page does not point past
      // the row; copyPx is 0 then.
      const BYTE* src = data + i * srcRow + std::min(left, W) * m_bpp;
      emit_window_row(src, copyPx, m_rowCounter - top - 1, out, &rows);
    }
  }
  put_rows(out, rows, true);
  const uint64_t rest = length - whole * srcRow;
  if (rest) m_leftover.assign(data + whole * srcRow, data + length);
  const uint64_t full = uint64_t(m_nWidth) * m_nHeight * m_bpp;
  DebugPrint("fPercent = %d%%, m_nDataSize = %d, nDataLen = %d, nRemain = %d",
             full ? static_cast<int>(m_nDataSize * 100 / full) : 0, static_cast<int>(m_nDataSize),
             static_cast<int>(length), static_cast<int>(rest));
  return L_OK;
}

// Appends each frame's body to one pending buffer and parses that, since headers, blocks and
// markers may be split between frames. The loop ends at the device's last frame, on an error, or
// when the wait after a cancel runs out.
int CTScanner_L::GetImageData_L_RGB() {
  DebugPrint("GetImageData_L_RGB()");
  m_backToggle = false;
  StartPage_L_RGB();
  LPending pending;
  bool found = false, first = true, stopped = false;
  int emptyFrames = 0;
  std::vector<BYTE> body;
  for (;;) {
    // A cancel does not stop the reading: frames are still taken until the device ends the
    // transfer. If the send fails, the flag stays set and the next frame tries again.
    if (m_cancelRequest) {
      if (SendMsg_L_RGB(Msg_Cancel_L) == L_OK) {
        m_cancelRequest = false;
        stopped = true;
        if (m_cancelSentAt == 0) m_cancelSentAt = std::max<ULONGLONG>(GetTickCount64(), 1);
      }
    }
    if (stopped && m_cancelSentAt && GetTickCount64() - m_cancelSentAt >= kCancelBoundMs) {
      DebugPrint("GetImageData_L_RGB: the device did not end the transfer after the cancel");
      return L_Cancelled;
    }
    JsonHeader_L h{};
    if (ReadExact_L(reinterpret_cast<BYTE*>(&h), sizeof h) != L_OK) {
      DebugPrint("Read Error: ScanStatus_Error_Interrupt");
      return L_Interrupt;
    }
    if (h.Length > kLMaxBody) {
      DebugPrint("GetImageData_L_RGB: a frame of %u bytes is refused", h.Length);
      return L_Interrupt;
    }
    if (h.Length > 0) {
      emptyFrames = 0;
      body.resize(h.Length);
      if (ReadExact_L(body.data(), h.Length) != L_OK) {
        DebugPrint("Read Error: ScanStatus_Error_Interrupt");
        return L_Interrupt;
      }
      pending.append(body.data(), body.size());
    } else {
      DebugPrint("nRecvLen = 0");
      if (++emptyFrames > kMaxEmptyFrames) {
        DebugPrint("GetImageData_L_RGB: frames without bodies only");
        return L_Interrupt;
      }
    }
    m_InTotalSize += h.Length;
    DebugPrint("m_InTotalSize= %llu, m_iLineBytesIn=%d", static_cast<unsigned long long>(m_InTotalSize),
               static_cast<int>(m_iLineBytesIn));
    // The body of the last frame is still parsed below before the loop is left.
    const bool last = h.Message == Msg_Event_L && h.Flag == 1;
    // Steps 5 and 6 until the pending bytes give nothing more: a page that
    // follows "NEWFILE" in the same frame is not left for a frame that may never come.
    bool again = true;
    while (again) {
      again = false;
      uint64_t awaited = 0;  // the bytes of the block the stream waits for
      if (!found) {
        // Two bytes stand before the first page's header in the stream; pages after "NEWFILE" have
        // none.
        const size_t skip = first ? 2 : 0;
        if (pending.size() <= skip) break;
        const LPageInfo info = l_find_page_info(pending.data() + skip, pending.size() - skip, m_bpp);
        if (info.kind == LPageInfo::Bad) return L_Interrupt;
        // A header is consumed only together with its whole first block. Until that has arrived,
        // nothing is dropped and the header is parsed again with each frame.
        if (info.kind == LPageInfo::Found) awaited = skip + info.dataPos + info.blockBytes;
        if (info.kind == LPageInfo::NotFound || pending.size() < awaited) {
          if (pending.size() > awaited + kLPendingSlack) {
            DebugPrint("GetImageData_L_RGB: %zu bytes without a page header", pending.size());
            return L_Interrupt;
          }
          break;
        }
        m_nReportWidth = info.width;
        m_nReportHeight = info.height;
        // Must be settled before the first block is stored, because StoreBlock_L_RGB chooses
        // between collecting and direct fitting by it.
        if (g_nExtraParam) m_bHorizontal = IsHorizontal(m_nWidth, m_nHeight, m_nReportWidth, m_nReportHeight);
        const int rc = StoreBlock_L_RGB(pending.data() + skip + info.dataPos, info.blockBytes);
        if (rc != L_OK) return rc;
        pending.drop(static_cast<size_t>(awaited));
        awaited = 0;
        first = false;
        found = true;
      }
      while (pending.size() >= 6) {
        const LBlock b = l_parse_block(pending.data(), pending.size());
        DebugPrint("nRemainDataLen = %zu, nBlockDataPos = %zu, nBlockBytes = %llu\r\n", pending.size(), b.dataPos,
                   static_cast<unsigned long long>(b.bytes));
        if (b.kind == LBlock::Bad) return L_Interrupt;
        if (b.kind == LBlock::Block) {
          const uint64_t need = b.dataPos + b.bytes;
          if (pending.size() < need) {
            // Counted into the limit below, so a large block still arriving is not taken for a
            // stream without markers.
            awaited = need;
            break;
          }
          const int rc = StoreBlock_L_RGB(pending.data() + b.dataPos, b.bytes);
          if (rc != L_OK) return rc;
          pending.drop(static_cast<size_t>(need));
          continue;
        }
        if (b.kind == LBlock::NewFile) {
          DebugPrint("NEWFILE");
          // A marker not yet complete stays in the buffer and is parsed again when more bytes
          // come.
          if (pending.size() < 15) break;
          DebugPrint("StartPage_L_RGB()");
          pending.drop(15);
          found = false;
          // The finished page must be closed first: StartPage_L_RGB throws away the collected data
          // that EndPage_L_RGB still has to turn and fit.
          const int rc = EndPage_L_RGB();
          if (rc != L_OK) return rc;
          StartPage_L_RGB();
          again = true;
          break;
        }
        // The marker is not dropped, so the text search after the loop finds it.
        if (b.kind == LBlock::JobCancel) DebugPrint("JOBCANCEL");
        break;
      }
      // After "NEWFILE" the next pass looks for the next page's header first.
      if (!again && pending.size() > awaited + kLPendingSlack) {
        DebugPrint("GetImageData_L_RGB: %zu bytes pending without a marker", pending.size());
        return L_Interrupt;
      }
    }
    if (last) break;
  }
  DebugPrint("cancel or job end");
  const size_t shown = l_text_length(pending.data(), std::min<size_t>(pending.size(), 1024));
  const std::string text(reinterpret_cast<const char*>(pending.data()), shown);
  DebugPrint("%s", text.c_str());
  pending.clear();
  // A transfer that brought fewer bytes than one row of the window also counts as cancelled by the
  // device. The open page is left without an end notification in both cases.
  if (text.find("JOBCANCEL") != std::string::npos || m_InTotalSize < m_iLineBytesIn) {
    DebugPrint("JOBCANCEL");
    return L_DeviceCancelled;
  }
  const int rc = EndPage_L_RGB();
  // The last page is closed even after a cancel, and the cancel takes precedence over that page's
  // own result.
  if (stopped) {
    DebugPrint("bHasStop = true");
    return L_Cancelled;
  }
  return rc == L_OK ? L_OK : rc;
}

}  // namespace velkor
