// The C family's scanner object: open and close, the window and its
// geometry, the request exchanges, the scan thread with its receive loop and
// the next-sheet question, the adjustment thread, and the caller's reads.
#include "ctscanner_c.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>
#include <win/winsock.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace velkor {

static_assert(std::endian::native == std::endian::little, "the records go out as they lie in memory");

ScanInfo make_scan_info() {
  ScanInfo s;
  std::memset(&s, 0, sizeof s);
  s.c8500 = 8500;
  s.c11690 = 11690;
  s.cMinus127a = -127;
  s.c127a = 127;
  s.c1a = 1;
  s.cMinus127b = -127;
  s.c127b = 127;
  s.c1b = 1;
  s.c7 = 7;
  s.c5100 = 5100;
  s.cMinus945 = -945;
  s.c1000 = 1000;
  s.c1c = 1;
  s.zero4 = 0;
  s.c1d = 1;
  return s;
}

namespace {

bool is_usb_name(const char* name) {
  static const char prefix[] = "\\\\.\\usbscan";
  if (!name) return false;
  for (int i = 0; i < 11; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

CTScanner_C::CTScanner_C() : m_effects(std::make_unique<CEffectLibrary>()) { init(); }
CTScanner_C::CTScanner_C(const std::u16string& effectLibrary)
    : m_effects(std::make_unique<CEffectLibrary>(effectLibrary)) {
  init();
}

void CTScanner_C::init() {
  m_ScanInfo = make_scan_info();
  m_releaseCame = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CTScanner_C::~CTScanner_C() {
  // Close waits for the threads; the object only lets go of what it holds.
  if (m_stream) m_stream->Close();
  m_stream.reset();
  if (m_hThread) CloseHandle(m_hThread);
  if (m_hAdjThread) CloseHandle(m_hAdjThread);
  if (m_releaseCame) CloseHandle(m_releaseCame);
}

// ---- open and close ----

int CTScanner_C::Open(const char* name) {
  g_bIsPlatformC = true;
  // No name: the first USB port that holds a scanner of this family, as the other families do.
  const bool usb = !name || is_usb_name(name);
  DebugPrint("CTScanner_C::Open(%s), %s", name ? name : "(null)", usb ? "USB" : "network");
  std::unique_ptr<ITStream> stream;
  if (usb)
    stream.reset(new (std::nothrow) CUSBStream());
  else
    stream.reset(new (std::nothrow) CNetworkStream());
  if (!stream) return Velkor_STATUS_NO_MEMORY;
  const int rc = stream->Open(name);
  if (rc != 0) {
    DebugPrint("CTScanner_C::Open: the stream answered %d", rc);
    stream->Close();
    return rc == kStreamNoDevice ? Velkor_STATUS_UNCONNECT : rc;
  }
  m_stream = std::move(stream);
  m_bUsb = usb;
  m_state = CState_Open;
  return 0;
}

int CTScanner_C::Close() {
  // A caller that closes mid-job ends every wait of the job's threads, which
  // would otherwise wait for reads that never come.
  if (m_hThread || m_hAdjThread) m_state = CState_Close;
  if (m_hThread) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  wait_adjustment_thread();
  if (m_stream) {
    m_stream->Close();
    m_stream.reset();
  }
  DebugPrint("close value :%d", m_nLastError.load());
  return m_nLastError;
}

// ---- the request exchanges ----

int CTScanner_C::LockDevice() {
  if (m_bUsb) {
    auto* usb = dynamic_cast<CUSBStream*>(m_stream.get());
    if (usb && LockPort(usb) != 0) return Velkor_STATUS_DEVICE_BUSY;
  }
  const int r = SimpleReq(CCmd_Lock);
  return r == 0 || r == 2 || r == 3 ? r : Velkor_STATUS_IO_ERROR;
}

int CTScanner_C::UnlockScanner() {
  if (m_bUsb)
    if (auto* usb = dynamic_cast<CUSBStream*>(m_stream.get())) UnlockPort(usb);
  DebugPrint("Send UnlockScanner");
  return SimpleReq(CCmd_Unlock);
}

void CTScanner_C::stop_with(int status) {
  // The status first: whoever sees the stop reads it.
  m_nLastError = status;
  m_state = CState_Stop;
}

int CTScanner_C::SimpleReq(int cmd_id) {
  switch (cmd_id) {
    case CCmd_NextSheet: case CCmd_Lock: case CCmd_Cancel: case CCmd_Unlock: case CCmd_46: case CCmd_52:
      break;
    default:
      return 1;
  }
  DebugPrint("SimpleReq  cmd_id:0x%X", cmd_id);
  if (!m_stream) return Velkor_STATUS_IO_ERROR;
  const CRequest req{{static_cast<uint8_t>(cmd_id), 0, 0, 0}};
  CResponse rsp{};
  int n = 0;
  int st = m_stream->Write(req.bytes, sizeof req, &n);
  if (st == 0 && n == static_cast<int>(sizeof req)) {
    n = 0;
    st = m_stream->Read(rsp.bytes, sizeof rsp, &n);
  }
  if (st != 0 || n != static_cast<int>(sizeof rsp)) {
    DebugPrint("cmd_id:0x%X respond error", cmd_id);
    stop_with(st != 0 ? st : Velkor_STATUS_IO_ERROR);
    return Velkor_STATUS_IO_ERROR;
  }
  if (rsp.kind() != CRsp_Status) {
    DebugPrint("CTScanner_C::SimpleReq: Unexpectedly command respose(%d)", rsp.kind());
    m_nLastError = Velkor_STATUS_INVALID_STATE;
    return Velkor_STATUS_INVALID_STATE;
  }
  switch (rsp.status()) {
    case CDev_Done:
      return 0;
    case CDev_Stopped:
      DebugPrint("CTScanner_C::SimpleReq: Device status: %d", rsp.status());
      return Velkor_STATUS_CANCELLED;
    case CDev_NotYet:
      DebugPrint("CTScanner_C::SimpleReq: Device status: %d", rsp.status());
      return 13;
    case CDev_Error:
      if (rsp.detail() == CDev_BusyDetail) {
        stop_with(Velkor_STATUS_DEVICE_BUSY);
        return Velkor_STATUS_DEVICE_BUSY;
      }
      stop_with(256 + rsp.detail());
      return Velkor_STATUS_IO_ERROR;
    default:
      m_nLastError = Velkor_STATUS_IO_ERROR;
      return Velkor_STATUS_IO_ERROR;
  }
}

int CTScanner_C::SetScanInfo() {
  const CRequest req{{CCmd_SetScanInfo, 0, 0, 0}};
  CResponse rsp{};
  int n = 0;
  int st = 0;
  bool ok = false;
  if (m_bUsb) {
    st = m_stream->Write(req.bytes, sizeof req, &n);
    ok = st == 0 && n == static_cast<int>(sizeof req);
    if (ok) {
      n = 0;
      st = m_stream->Write(&m_ScanInfo, sizeof m_ScanInfo, &n);
      ok = st == 0 && n == static_cast<int>(sizeof m_ScanInfo);
    }
  } else {
    // The same bytes in one send: a second small send would wait for the
    // device's delayed acknowledgement of the first (tens of milliseconds a sheet).
    BYTE both[sizeof req + sizeof m_ScanInfo];
    std::memcpy(both, req.bytes, sizeof req);
    std::memcpy(both + sizeof req, &m_ScanInfo, sizeof m_ScanInfo);
    st = m_stream->Write(both, static_cast<int>(sizeof both), &n);
    ok = st == 0 && n == static_cast<int>(sizeof both);
  }
  if (ok) {
    n = 0;
    st = m_stream->Read(rsp.bytes, sizeof rsp, &n);
    ok = st == 0 && n == static_cast<int>(sizeof rsp);
  }
  if (!ok) {
    m_state = CState_Stop;
    DebugPrint("SetScanInfo_ error: %d", st);
    return Velkor_STATUS_IO_ERROR;
  }
  if (rsp.kind() != CRsp_Status) return 1;
  if (rsp.status() != 0) return Velkor_STATUS_INVALID_STATE;
  return 0;
}

// ---- parameters ----

int CTScanner_C::SetScanParameter(int resX, int resY, int colorMode, int startX, int startY, int endX, int endY,
                                  int, int scanSrc) {
  DebugPrint("CTScanner_C::SetScanParameter: resX(%d), resY(%d), colorMode(%d), startX(%d), startY(%d), endX(%d), "
             "endY(%d), scanSrc(%d)",
             resX, resY, colorMode, startX, startY, endX, endY, scanSrc);
  m_resX = resX;
  m_resY = resY;
  m_colorMode = colorMode;
  // The caller's window in 64 bits: products of coordinates and resolutions
  // leave 32 bits long before the page does.
  const int64_t outW = (int64_t{endX} - startX) * resX / 1200;
  const int64_t outL = (int64_t{endY} - startY) * resY / 1200;
  m_sleepTime = resX == 1200 ? std::max(120, 25 + static_cast<int>(startY * 130.0 / 14032)) : 0;
  DebugPrint("m_sleepTime value:%d", m_sleepTime);
  const bool colour = colorMode == 2 || colorMode == 3;
  m_ScanInfo.imageType = colour ? 4 : 2;
  m_ScanInfo.bitsPerPixel = colour ? 24 : 8;
  const int64_t inW = (outW + 31) / 32 * 32;
  const int64_t inL = std::max<int64_t>((outL + 31) / 32 * 32, 96);
  DebugPrint("Image width(%lld), lenght(%lld)", static_cast<long long>(inW), static_cast<long long>(inL));
  const int64_t xPos = ((int64_t{startX} * resX / 1200 + 3) / 4) * 4;
  const int64_t yPos = int64_t{startY} * resY / 1200;
  if (scanSrc == 4) {
    m_ScanInfo.source = 0;
    m_sourceMode = 2;
  } else if (scanSrc == 8) {
    m_ScanInfo.source = 0;
    m_sourceMode = 1;
  } else {
    m_ScanInfo.source = scanSrc;
    m_sourceMode = 0;
  }
  const int64_t rawRow = colour ? (inW * 3 + 3) / 4 * 4 : inW;
  const int64_t outRow = colour ? outW * 3 : outW;
  const int64_t rawPage = inL * rawRow;
  const int64_t outPage = colorMode == 0 ? outL * ((outRow + 7) / 8) : outL * outRow;
  CGeometry g;
  g.empty = resX <= 0 || resY <= 0 || outW <= 0 || outL <= 0 || rawPage > INT32_MAX || outPage > INT32_MAX ||
            !fits32(xPos) || !fits32(yPos);
  if (g.empty) {
    DebugPrint("CTScanner_C::SetScanParameter: the window cannot be scanned");
  } else {
    g.outWidth = static_cast<int32_t>(outW);
    g.outLength = static_cast<int32_t>(outL);
    g.inWidth = static_cast<int32_t>(inW);
    g.inLength = static_cast<int32_t>(inL);
    g.rawRowBytes = static_cast<int32_t>(rawRow);
    g.outRowBytes = static_cast<int32_t>(outRow);
    g.xPos = static_cast<int32_t>(xPos);
    g.yPos = static_cast<int32_t>(yPos);
    g.rawPageBytes = static_cast<uint32_t>(rawPage);
    g.outPageBytes = static_cast<uint32_t>(outPage);
    const int64_t left = static_cast<int64_t>(resX * 1.5 / 25.4) - xPos;
    const int64_t top = static_cast<int64_t>(resY * 2 / 25.4) - yPos;
    g.margins = {left > 0 ? static_cast<int>(left) : 0, 0, top > 0 ? static_cast<int>(top) : 0, 0};
  }
  m_geo = g;
  m_ScanInfo.resX = resX;
  m_ScanInfo.resY = resY;
  m_ScanInfo.xPos = g.xPos;
  m_ScanInfo.yPos = g.yPos;
  m_ScanInfo.inWidth = g.inWidth;
  m_ScanInfo.inLength = g.inLength;
  m_DataPoolToTwain.SetDataSize(static_cast<int>(g.outPageBytes));
  m_DataPoolFormMFP.SetDataSize(static_cast<int>(g.rawPageBytes));
  DebugPrint(" window.xPos  (%d), window.yPos(%d)", g.xPos, g.yPos);
  DebugPrint("m_sharpLen.leftLen  (%d), m_sharpLen.TopLen(%d)", g.margins.leftLen, g.margins.TopLen);
  return 0;
}

int CTScanner_C::GetScanParameter(int* pixelsPerLine, int* totalLines) {
  if (pixelsPerLine) *pixelsPerLine = m_geo.outWidth;
  if (totalLines) *totalLines = m_geo.outLength;
  return 0;
}

int CTScanner_C::SetScanParameterAdj(const int* bright, const int* contrast, const int* curve, int gamma,
                                     int threshold, int descreen, int fade) {
  for (int i = 0; i < 4; ++i) {
    m_adj.iBright[i] = bright ? bright[i] : 0;
    m_adj.iContrast[i] = contrast ? contrast[i] : 0;
    m_adj.Curver[i] = curve ? curve[i] : 0;
    DebugPrint("bright[%d] %d, contrast[%d] %d, curve[%d] %d", i, m_adj.iBright[i], i, m_adj.iContrast[i], i,
               m_adj.Curver[i]);
  }
  m_adj.iGamma = gamma;
  m_adj.Threshold = threshold;
  m_adj.iDescreen = descreen;
  m_adj.iFade = fade;
  DebugPrint("gamma %d, threshold %d, descreen %d, fade %d", gamma, threshold, descreen, fade);
  return 0;
}

// ---- the job ----

int CTScanner_C::StartScan() {
  const int st = m_state;
  if (st == CState_Start || st == 2) return 0;
  if (st != CState_Open || m_geo.empty || !m_stream) {
    m_nLastError = Velkor_STATUS_INVALID_STATE;
    return Velkor_STATUS_INVALID_STATE;
  }
  m_state = CState_Start;
  m_bAbort = false;
  // Emptied before the threads exist: both rings are theirs from here on.
  m_DataPoolToTwain.Reset();
  m_DataPoolFormMFP.Reset();
  m_pagesKnown = 1;
  m_noMoreSheets = false;
  m_released = 0;
  m_outPage = 1;
  m_hThread = CreateThread(nullptr, 0, &CTScanner_C::ScanThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (!m_hThread) {
    stop_with(Velkor_STATUS_NO_MEMORY);
    return Velkor_STATUS_INVALID_STATE;
  }
  SetThreadPriority(m_hThread, THREAD_PRIORITY_TIME_CRITICAL);
  ResumeThread(m_hThread);
  return 0;
}

int CTScanner_C::AbortScan() {
  m_bAbort = true;
  stop_with(Velkor_STATUS_CANCELLED);
  return 0;
}

int CTScanner_C::CancelScan() {
  m_bAbort = true;
  stop_with(m_nLastError != 0 ? m_nLastError.load() : Velkor_STATUS_CANCELLED);
  return 0;
}

DWORD WINAPI CTScanner_C::ScanThreadProc(void* self) {
  static_cast<CTScanner_C*>(self)->ScanThreadBody();
  return 0;
}

int CTScanner_C::ScanThreadBody() {
  const int lock = LockDevice();
  if (lock != 0) {
    stop_with(lock);
    DebugPrint("Scan Thread: Lock Scanner error.");
    return 0;
  }
  if (!m_buf) m_buf.reset(new (std::nothrow) BYTE[kBufferSize]);
  if (!m_buf) {
    stop_with(Velkor_STATUS_NO_MEMORY);
    DebugPrint("Scan Thread: mem malloc fail.  m_buf");
    return 0;
  }
  DebugPrint("m_inWidth :%d,m_outWidth :%d ,m_inLenght :%d ,m_outLenght :%d ", m_geo.inWidth, m_geo.outWidth,
             m_geo.inLength, m_geo.outLength);
  DebugPrint("-------m_InTotalSize : %d\n", static_cast<int>(m_geo.rawPageBytes));
  const int ended = page_loop();
  if (ended < 0) return 0;  // the settings failed: unlocked already
  UnlockScanner();
  if (ended > 0 || m_nLastError != 0) m_state = CState_Stop;
  DebugPrint("Scan Thread: Exit scan, nErrorCode = %d, m_ScannerState = %d  m_nLastError =%d ", ended,
             m_state.load(), m_nLastError.load());
  return 0;
}

bool CTScanner_C::read_response(CResponse* rsp, int* status) {
  int got = 0;
  while (got < static_cast<int>(sizeof rsp->bytes)) {
    int n = 0;
    const int st = m_stream->Read(rsp->bytes + got, static_cast<int>(sizeof rsp->bytes) - got, &n);
    if (st != 0 || n <= 0) {
      *status = st != 0 ? st : Velkor_STATUS_IO_ERROR;
      DebugPrint("Scan Thread: after m_stream->Read(rsp, 8, &len) len:(%d)", got + std::max(n, 0));
      return false;
    }
    got += n;
  }
  return true;
}

// One 'T' block of `length` bytes, read in pieces of at most the buffer, each
// put into the raw ring as it comes; bytes past the page are read and dropped.
bool CTScanner_C::receive_block(uint32_t length, bool* complete) {
  uint32_t left = length;
  while (left > 0) {
    const uint32_t piece = std::min(left, kBufferSize);
    uint32_t got = 0;
    while (got < piece) {
      int n = 0;
      const int st = m_stream->Read(m_buf.get() + got, static_cast<int>(piece - got), &n);
      if (st != 0 || n <= 0) {
        DebugPrint("Scan Thread: after  m_stream->Read(buf, datalen, &len) error:(%d) ", st);
        SimpleReq(CCmd_Cancel);
        stop_with(st != 0 ? st : Velkor_STATUS_IO_ERROR);
        DebugPrint("Scan Thread: Read data error!");
        return false;
      }
      if (static_cast<uint32_t>(n) < piece - got) DebugPrint("datalen(%u) >len(%d) ", piece - got, n);
      got += static_cast<uint32_t>(n);
    }
    left -= piece;
    if (m_cancelWritten || *complete) continue;
    const uint32_t received = m_received;
    const uint32_t n = std::min(piece, m_geo.rawPageBytes - received);
    bool room = false;
    while (!room) {
      if (stopped()) {
        DebugPrint("Scan: While put data to data pool an error occur, state(%d),m_nLastError:(%d)  2", m_state.load(),
                   m_nLastError.load());
        break;
      }
      room = m_DataPoolFormMFP.WaitForRoom(static_cast<int>(n)) == POOL_READY;
    }
    if (!room) {
      // A caller's cancel still goes out at the top of the receive loop; the
      // rest of this page is dropped.
      if (m_bAbort && m_state != CState_Close) continue;
      return false;
    }
    m_DataPoolFormMFP.Put(m_buf.get(), static_cast<int>(n));
    m_received = received + n;
    if (received + n >= m_geo.rawPageBytes) {
      *complete = true;
      DebugPrint("\n  nCount %u >= m_InTotalSize %u   ", received + n, m_geo.rawPageBytes);
    }
  }
  return true;
}

void CTScanner_C::drain() {
  const CRequest req{{CCmd_Cancel, 0, 0, 0}};
  int n = 0;
  m_stream->Write(req.bytes, sizeof req, &n);
  DebugPrint(" receive error data begin");
  m_stream->SetTimeout(5);
  // A device that keeps sending would hold the thread, and Close, for ever:
  // the drain also ends after so many bytes or so much time.
  auto* net = m_bUsb ? nullptr : dynamic_cast<CNetworkStream*>(m_stream.get());
  const ULONGLONG start = GetTickCount64();
  uint64_t total = 0;
  for (;;) {
    int got = 0;
    if (net) {
      // One receive returns what came, so that the bounds are looked at between receives.
      got = recv(net->m_socket, reinterpret_cast<char*>(m_buf.get()), static_cast<int>(kBufferSize), 0);
      if (got <= 0) break;
    } else {
      const int st = m_stream->Read(m_buf.get(), static_cast<int>(kBufferSize), &got);
      if (st != 0 || got <= 0) break;
    }
    total += static_cast<uint64_t>(got);
    if (total >= kDrainBytes || GetTickCount64() - start >= kDrainMs) {
      DebugPrint(" the drain stops after %llu bytes", static_cast<unsigned long long>(total));
      break;
    }
  }
  DebugPrint(" receive errpor data end ");
}

// Steps 4 to 8 for every sheet: 0 when the job ended, 1 when it ended with a
// cancel written, -1 when the settings failed (the scanner is unlocked then).
int CTScanner_C::page_loop() {
  bool cancelEver = false;
  for (uint32_t page = 1;; ++page) {
    m_cancelWritten = false;
    bool complete = false;
    if (m_bAbort) {
      DebugPrint("Scan Thread: AbortScan......");
      SimpleReq(CCmd_Cancel);
      return cancelEver ? 1 : 0;
    }
    if (m_nLastError != 0) {
      DebugPrint("Scan Thread: Scanner is not ready.\n");
      return cancelEver ? 1 : 0;
    }
    const int info = SetScanInfo();
    if (info != 0) {
      DebugPrint("Scan Thread: SetScanInfo error, nErrorCode = %d.\n", info);
      UnlockScanner();
      stop_with(Velkor_STATUS_IO_ERROR);
      return -1;
    }
    // The previous page's adjustment thread has taken every raw row it
    // wanted: the raw ring is the scan thread's alone until the next one runs.
    wait_adjustment_thread();
    m_DataPoolFormMFP.Reset();
    m_received = 0;
    m_processed = 0;
    m_adjPageNumber = page;
    if (!start_adjustment_thread()) {
      stop_with(Velkor_STATUS_NO_MEMORY);
      return cancelEver ? 1 : 0;
    }
    // The first response of a 1200-dpi page may take long; the TCP stream has no such time-out.
    bool longWait = false;
    if (m_sleepTime && m_bUsb) {
      m_stream->SetTimeout(m_sleepTime);
      longWait = true;
    }
    for (;;) {
      if (m_bAbort) {
        DebugPrint("Scan Thread: AbortScan by main thread.");
        if (!m_cancelWritten) {
          const CRequest req{{CCmd_Cancel, 0, 0, 0}};
          int n = 0;
          const int st = m_stream->Write(req.bytes, sizeof req, &n);
          stop_with(st == 0 && n == static_cast<int>(sizeof req) ? Velkor_STATUS_CANCELLED : Velkor_STATUS_IO_ERROR);
          m_cancelWritten = true;
          cancelEver = true;
        }
        DebugPrint("Scan Thread:cancel writed.");
        m_bAbort = false;
      }
      CResponse rsp{};
      int st = 0;
      if (!read_response(&rsp, &st)) {
        SimpleReq(CCmd_Cancel);
        stop_with(st);
        DebugPrint("Scan Thread: receive respond error (%d).", st);
        break;
      }
      if (longWait) {
        m_stream->SetTimeout(120);
        longWait = false;
      }
      if (rsp.kind() == CRsp_Data && !complete) {
        if (!receive_block(rsp.length(), &complete)) break;
        continue;
      }
      DebugPrint("Scan: Receive rsp[0]  = %X", rsp.kind());
      if (rsp.kind() == CRsp_Status) {
        DebugPrint("Scan: Receive PStatus, status = %d, ADFStatus = %d.\n", rsp.status(), rsp.feeder());
        if (rsp.status() == CDev_Stopped) {
          DebugPrint("Scan: stop from MFP (%d)", rsp.status());
          m_cancelWritten = true;
          cancelEver = true;
          stop_with(Velkor_STATUS_CANCELLED);
        } else if (rsp.status() == CDev_Done) {
          DebugPrint("Scan end  :receive ( %X %X %X %X)", rsp.bytes[0], rsp.bytes[1], rsp.bytes[2], rsp.bytes[3]);
          if (!complete && !m_cancelWritten) {
            DebugPrint(" receive %X, before get enough data", rsp.kind());
            stop_with(Velkor_STATUS_INVALID_STATE);
          } else if (m_cancelWritten) {
            DebugPrint(" receive  cancel cstatus");
          }
        } else if (!complete && !m_cancelWritten && m_nLastError == 0) {
          // The page can no longer be completed: without a status the caller
          // and the adjustment thread would wait for its rows for ever.
          stop_with(Velkor_STATUS_INVALID_STATE);
        }
        break;
      }
      DebugPrint(" receive  error data %X ", rsp.kind());
      stop_with(Velkor_STATUS_INVALID_STATE);
      drain();
      break;
    }
    if (m_sourceMode != 2 || m_nLastError != 0) return cancelEver ? 1 : 0;
    // Another sheet? Asked every 2 seconds while the device does not know yet.
    int r = 13;
    for (;;) {
      r = SimpleReq(CCmd_NextSheet);
      if (r != 13) break;
      bool cancelled = false;
      for (int slice = 0; slice < 20 && !cancelled; ++slice) {
        cancelled = m_nLastError == Velkor_STATUS_CANCELLED || m_state == CState_Close;
        if (!cancelled) Sleep(100);
      }
      if (cancelled) {
        if (m_nLastError == Velkor_STATUS_CANCELLED) {
          const int c = SimpleReq(CCmd_Cancel);
          if (c != 0) stop_with(c);
        }
        r = -1;
        break;
      }
    }
    if (r != 0) {
      m_noMoreSheets = true;
      return cancelEver ? 1 : 0;
    }
    m_pagesKnown = page + 1;
  }
}

// ---- the adjustment thread ----

DWORD WINAPI CTScanner_C::AdjThreadProc(void* self) {
  return static_cast<DWORD>(static_cast<CTScanner_C*>(self)->DataAdj());
}

bool CTScanner_C::start_adjustment_thread() {
  m_hAdjThread = CreateThread(nullptr, 0, &CTScanner_C::AdjThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (!m_hAdjThread) return false;
  SetThreadPriority(m_hAdjThread, THREAD_PRIORITY_NORMAL);
  ResumeThread(m_hAdjThread);
  return true;
}

void CTScanner_C::wait_adjustment_thread() {
  if (m_hAdjThread) {
    WaitForSingleObject(m_hAdjThread, INFINITE);
    CloseHandle(m_hAdjThread);
    m_hAdjThread = nullptr;
  }
}

// Page `page` may go into the output ring once the caller has released the
// page before it; false when the job ends first.
bool CTScanner_C::wait_for_release(uint32_t page) {
  while (m_released + 1 < page) {
    if (stopped()) return false;
    WaitForSingleObject(m_releaseCame, 100);
  }
  return true;
}

int CTScanner_C::DataAdj() {
  const CGeometry g = m_geo;
  const uint32_t page = m_adjPageNumber;
  const uint32_t rawRow = static_cast<uint32_t>(g.rawRowBytes), outRow = static_cast<uint32_t>(g.outRowBytes);
  std::unique_ptr<BYTE[]> band(new (std::nothrow) BYTE[size_t{kBandRows} * rawRow]);
  if (!band) {
    stop_with(Velkor_STATUS_NO_MEMORY);
    return 0;
  }
  const bool colour = m_ScanInfo.imageType == 4;
  const int mode = m_colorMode;
  uint32_t processed = 0, putOnPage = 0;
  bool firstPut = true, givenUp = false;
  while (processed < g.rawPageBytes) {
    const uint32_t rows = std::min(kBandRows, (g.rawPageBytes - processed) / rawRow);
    const uint32_t bandBytes = rows * rawRow;
    // The scan thread's puts wake the wait; 100 ms is its longest step.
    while (m_received < processed + bandBytes) {
      if (stopped()) return 0;
      m_DataPoolFormMFP.WaitForDataLen(static_cast<int>(bandBytes));
    }
    for (;;) {
      if (stopped()) {
        DebugPrint("Scan: While put data to data pool an error occur, state(%d),m_nLastError:(%d)  2", m_state.load(),
                   m_nLastError.load());
        return m_nLastError;
      }
      const int w = m_DataPoolFormMFP.WaitForDataLen(static_cast<int>(bandBytes));
      if (w == POOL_READY) break;
      if (w == POOL_EOF) return 0;
    }
    m_DataPoolFormMFP.Get(band.get(), static_cast<int>(bandBytes));
    const int firstRow = static_cast<int>(processed / rawRow);
    processed += bandBytes;
    m_processed = processed;
    if (givenUp || putOnPage >= g.outPageBytes) continue;  // rows past the caller's page
    BYTE* p = band.get();
    if (rawRow > outRow)
      for (uint32_t y = 1; y < rows; ++y) std::memmove(p + size_t{y} * outRow, p + size_t{y} * rawRow, outRow);
    if (colour)
      for (uint32_t y = 0; y < rows; ++y) {
        BYTE* row = p + size_t{y} * outRow;
        for (int32_t x = 0; x < g.outWidth; ++x) std::swap(row[x * 3], row[x * 3 + 2]);
      }
    const SharpLen& m = g.margins;
    if (m.leftLen || m.rightLen || m.TopLen || m.buttomLen) {
      ImageInfo info{static_cast<int32_t>(rows), g.outRowBytes, g.outWidth, colour ? 24 : 8, firstRow, m_resX};
      PaintMargins(info, p, m, firstRow, g.outLength);
    }
    uint32_t length = rows * outRow;
    if (mode != COLORTYPE_PREVIEW) {
      ImageInfo info{static_cast<int32_t>(rows), g.outRowBytes, g.outWidth, colour ? 24 : 8, firstRow, m_resX};
      RunEffectChain(m_effects ? m_effects->handle() : nullptr, mode, &info, p, m_adj);
      if (mode == 0) length = rows * static_cast<uint32_t>(std::max(info.iLineBytes, 0));
    }
    // The next page's rows wait until the caller has released the page before;
    // then the output ring is emptied for them.
    if (firstPut) {
      if (!wait_for_release(page)) return 0;
      if (page > 1) m_DataPoolToTwain.Reset();
      m_outPage = page;
      firstPut = false;
    }
    const uint32_t n = std::min(length, g.outPageBytes - putOnPage);
    for (;;) {
      if (stopped()) {
        DebugPrint("Scan: While put data to data pool an error occur, state(%d),m_nLastError:(%d)", m_state.load(),
                   m_nLastError.load());
        return m_nLastError;
      }
      // A caller that went on to the next sheet takes no more of this one.
      if (m_released >= page) {
        givenUp = true;
        break;
      }
      if (m_DataPoolToTwain.WaitForRoom(static_cast<int>(n)) == POOL_READY) break;
    }
    if (givenUp) continue;
    if (m_DataPoolToTwain.Put(p, static_cast<int>(n)) <= 0 && n > 0) DebugPrint("\nScan: Put data to buffer error!");
    putOnPage += n;
  }
  return 0;
}

// ---- the caller's side ----

int CTScanner_C::ReadScanData(BYTE* buffer, int length, int* bytesRead) {
  int dummy = 0;
  int& read = bytesRead ? *bytesRead : dummy;
  read = 0;
  while (!stopped()) {
    // After a release, the output ring holds the page before until the next
    // page's adjustment thread has emptied it.
    if (m_outPage != m_released + 1) {
      Sleep(10);
      continue;
    }
    // Never more than the page still holds: the last read of a page gives fewer bytes.
    const uint32_t out = m_DataPoolToTwain.BytesOut();
    const uint32_t left = m_geo.outPageBytes > out ? m_geo.outPageBytes - out : 0;
    const int want = left == 0 ? std::max(length, 1) : static_cast<int>(std::min<int64_t>(length, left));
    const int w = m_DataPoolToTwain.WaitForDataLen(want);
    if (w == POOL_READY) {
      m_DataPoolToTwain.Get(buffer, want);
      read = want;
      return 0;
    }
    if (w == POOL_EOF) {
      DebugPrint("ERROR EOF!! AP require mora data than pool's data size .\n");
      return Velkor_STATUS_EOF;
    }
  }
  read = 0;
  DebugPrint("\nReadScan  return m_nLastError, m_nLastError= %d.\n", m_nLastError.load());
  if (m_nLastError == 0) {
    DebugPrint("\nA unexpect error occur in ReadScanData() !!!!!! m_nLastError = %d.\n", m_nLastError.load());
    m_nLastError = Velkor_STATUS_INVALID_STATE;
  }
  return m_nLastError;
}

int CTScanner_C::GetNextPushStatus() {
  if (m_nLastError != 0) return m_nLastError;
  // Only reports and releases: the adjustment thread of the next page empties
  // the output ring itself before its first put.
  if (m_released + 1 < m_pagesKnown) {
    ++m_released;
    SetEvent(m_releaseCame);
    return 0;
  }
  return m_noMoreSheets ? 2 : 13;
}

// ---- the tests' way in ----

void CTScanner_C::use_stream_for_test(std::unique_ptr<ITStream> stream, bool usb) {
  m_stream = std::move(stream);
  m_bUsb = usb;
  m_state = CState_Open;
}

FamilyFactory c_family_factory() {
  FamilyFactory f;
  f.create = []() -> IScanner* { return new (std::nothrow) CTScanner_C(); };
  return f;
}

namespace {
// The family is part of every build that carries its sources.
const bool registered = [] {
  register_family(ScannerFamily::C, c_family_factory());
  return true;
}();
}  // namespace

}  // namespace velkor
