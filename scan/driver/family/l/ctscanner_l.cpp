// The L family's scanner object: open and close, the window, the job start on
// the scan thread, the binary message set with its page assembly and page
// fitting, the caller's reads and the feeder queries.
#include "ctscanner_l.h"

#include "raster.h"

#include <velkor/base/config.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace velkor {

namespace {

// Runs scan jobs for the L family over USB or the network and hands the pages to the caller
// through a pool. Open picks the transport, SetScanParameter fixes the window and StartScan, which
// needs both, starts a thread that talks to the device while the caller reads with ReadScanData.
// In the plain USB job, Scan_L steps through the message exchange; image bytes are cut into rows,
// fitted to the window, run through the effects and put into the pool, while back sides and turned
// pages are first collected whole. The two threads share the state, last error, cancel flag and
// page counters, and the error is set before the stop state that makes a reader look at it.
bool is_usb_name(const char* name) {
  static const char prefix[] = "\\\\.\\usbscan";
  if (!name) return false;
  // 11 is the prefix's length without its 0. A shorter name fails at its own terminator, so
  // nothing behind it is read.
  for (int i = 0; i < 11; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A device that keeps sending holds ClearRemainData no longer than this.
constexpr uint64_t kClearMaxBytes = 1u << 20;
constexpr ULONGLONG kClearMaxMs = 10000;
// Reads that bring nothing, in a row, before a transfer counts as failed.
constexpr int kMaxEmptyReads = 64;
// After message 15 the device has this long (layer clock) to end the job.
constexpr ULONGLONG kCancelBoundMs = 30000;

}  // namespace

void LPending::drop(size_t n) {
  // Dropping moves just the offset, and asking for more than is left empties the buffer.
  m_off += std::min(n, size());
  // Compacted only once the consumed part outweighs the rest: each byte moves a bounded number of times.
  if (m_off == m_buf.size()) {
    m_buf.clear();
    m_off = 0;
  } else if (m_off > 65536 && m_off > m_buf.size() / 2) {
    // With 200000 bytes held, an offset of 70000 moves nothing; at 100001 the remaining 99999
    // bytes go to the front.
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<long>(m_off));
    m_off = 0;
  }
}

CTScanner_L::CTScanner_L() : m_effects(std::make_unique<CEffectLibrary>()) { init(); }
CTScanner_L::CTScanner_L(const std::u16string& effectLibrary)
    : m_effects(std::make_unique<CEffectLibrary>(effectLibrary)) {
  init();
}

void CTScanner_L::init() { m_pool.SetTwainMode(true); }

CTScanner_L::~CTScanner_L() {
  // The scan thread works on this object through a plain pointer, so it must have ended before the
  // members go.
  if (m_hThread) Close();
  m_pool.EmptyPool();
}

// ---- open and close ----

int CTScanner_L::Open(const char* name) {
  g_bIsPlatformL = true;
  if (is_usb_name(name)) {
    m_bUsb = true;
    auto u = std::unique_ptr<CUSBStream>(new (std::nothrow) CUSBStream());
    if (!u) return Velkor_STATUS_NO_MEMORY;
    const int rc = u->Open(name);
    if (rc != 0) return rc;
    // Stream and state are set after the port has opened, so a failed open does not put an
    // unusable stream in place.
    m_stream = std::move(u);
    m_state = LState_Open;
    return 0;
  }
  m_bUsb = false;
  m_stream.reset();
  // A missing name and a failed network open both give 9, and the state is not set to open.
  if (!name || testNetOpen(name) != 0) return 9;
  m_state = LState_Open;
  DebugPrint("Scan Net Adress : %s", m_url.c_str());
  return 0;
}

int CTScanner_L::Close() {
  if (m_hThread) {
    // The thread comes first because it uses the stream closed below. The wait has no limit and
    // asks for no cancel, so a caller who wants the job cut short calls CancelScan or AbortScan
    // before.
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  if (m_bUsb && m_stream) {
    m_stream->Close();
    m_stream.reset();
  }
  m_pool.EmptyPool();
  DebugPrint("close value :%d", static_cast<int>(m_nLastError));
  return m_nLastError;
}

int CTScanner_L::LockDevice() {
  if (!m_bUsb || !m_stream) return 0;
  // The cast relies on Open, which puts a CUSBStream into m_stream whenever it leaves it open with
  // m_bUsb set.
  return LockPort(static_cast<CUSBStream*>(m_stream.get()));
}

int CTScanner_L::UnlockScanner() {
  if (m_bUsb && m_stream) {
    UnlockPort(static_cast<CUSBStream*>(m_stream.get()));
    DebugPrint("Send UnlockScanner");
  }
  return 9;
}

// ---- parameters ----

int CTScanner_L::SetScanParameter(int resX, int resY, int colorMode, int startX, int startY, int endX, int endY,
                                  int, int scanSrc) {
  DebugPrint(
      "CTScanner_L::SetScanParameter: resX(%d), resY(%d), colorMode(%d), startX(%d), startY(%d), endX(%d), endY(%d), "
      "scanSrc(%d)",
      resX, resY, colorMode, startX, startY, endX, endY, scanSrc);
  m_scanSrc = scanSrc;
  m_nColor = colorMode;
  // Both axes are computed from resX; resY is just logged. SendJobSetting_L likewise gives the
  // device one resolution for both.
  m_resX = m_resCaller = resX;
  m_startX = startX;
  m_startY = startY;
  m_endX = endX;
  m_endY = endY;
  // Bytes per pixel while the page is worked on. Black and white also uses one byte here and is
  // packed to bits in put_rows.
  m_bpp = colorMode == 2 || colorMode == 3 ? 3 : 1;
  // In 64 bits: a window that ends before it starts must not become billions of pixels.
  const int64_t w = (int64_t(endX) - startX) * resX / 1200;
  const int64_t h = (int64_t(endY) - startY) * resX / 1200;
  // Bytes of a row as the caller gets it: 2550 pixels are 319 bytes in mode 0, rounded up to whole
  // bytes, and 7650 in mode 2.
  const int64_t line = colorMode == 0 ? (w + 7) / 8 : w * m_bpp;
  // The page must fit an int because the pool takes its size as one. A bad window still returns 0
  // here; StartScan is what refuses it, with 4.
  m_paramsBad = resX <= 0 || w <= 0 || h <= 0 || w > (1 << 20) || line * h > INT32_MAX;
  if (m_paramsBad) {
    DebugPrint("CTScanner_L::SetScanParameter: the window cannot be scanned");
    m_nWidth = m_nHeight = 0;
    m_iLineBytesIn = 0;
  } else {
    m_nWidth = static_cast<uint32_t>(w);
    m_nHeight = static_cast<uint32_t>(h);
    m_iLineBytesIn = static_cast<uint32_t>(line);
  }
  m_pool.SetDataSize(static_cast<int>(uint64_t(m_nHeight) * m_iLineBytesIn));
  m_pool.SetTwainMode(true);
  return 0;
}

int CTScanner_L::GetScanParameter(int* pixelsPerLine, int* totalLines) {
  if (pixelsPerLine) *pixelsPerLine = static_cast<int>(m_nWidth);
  if (totalLines) *totalLines = static_cast<int>(m_nHeight);
  DebugPrint(" *pPixelPerLine : %d;  *pTotalLines: %d  ", static_cast<int>(m_nWidth), static_cast<int>(m_nHeight));
  return 0;
}

int CTScanner_L::SetScanParameterAdj(const int* bright, const int* contrast, const int* curve, int gamma,
                                     int threshold, int descreen, int fade) {
  // A missing array counts as four zeros. Index 0 is for all channels, 1 to 3 for red, green and
  // blue.
  for (int i = 0; i < 4; ++i) {
    m_adj.iBright[i] = bright ? bright[i] : 0;
    m_adj.iContrast[i] = contrast ? contrast[i] : 0;
    m_adj.Curver[i] = curve ? curve[i] : 0;
  }
  m_adj.iGamma = gamma;
  m_adj.Threshold = threshold;
  m_adj.iDescreen = descreen;
  m_adj.iFade = fade;
  const ImageAdjustParameters& a = m_adj;
  DebugPrint("  iBright   all :%d ,R:%d ,G:%d ,B:%d ", a.iBright[0], a.iBright[1], a.iBright[2], a.iBright[3]);
  DebugPrint("  iContrast all :%d ,R:%d ,G:%d ,B:%d ", a.iContrast[0], a.iContrast[1], a.iContrast[2], a.iContrast[3]);
  DebugPrint("  Curver    all :%d ,R:%d ,G:%d ,B:%d ", a.Curver[0], a.Curver[1], a.Curver[2], a.Curver[3]);
  DebugPrint("  iGamma :%d , Threshold :%d , iDescreen :%d , iFade :%d ", a.iGamma, a.Threshold, a.iDescreen, a.iFade);
  return 0;
}

int CTScanner_L::SetCallBackFun(pCallBackFun fn, void* pReceiver) {
  DebugPrint("CTScanner_L::SetCallBackFun(pCallBackFun CallBackFun, void *pReceiver)");
  m_callback = fn;
  m_pReceiver = pReceiver;
  return 1;
}

// The callback runs on the calling thread, which for a job's page events is the scan thread, so a
// slow callback also holds up reading from the device.
void CTScanner_L::notify(int msg) {
  if (m_callback) m_callback(m_pReceiver, msg, 0, nullptr);
}

void CTScanner_L::SetJobResult_L(int outcome) {
  static const struct {
    int outcome;
    const char* name;
  } kNames[] = {{L_OK, "ScanStatus_OK"},
                {L_Interrupt, "ScanStatus_Error_Interrupt"},
                {L_Busy, "ScanStatus_Error_MFPBusy"},
                {L_NoDoc, "ScanStatus_Error_FeedNoDoc"},
                {L_CoverOpen, "ScanStatus_Error_FeedCoverOpen"},
                {L_Cancelled, "ScanStatus_Error_MFPCancle"}};
  for (const auto& n : kNames)
    if (n.outcome == outcome) DebugPrint("SetJobResult_L: %s", n.name);
  // A negative status means the outcome changes neither the last error nor the state.
  const int status = l_outcome_status(outcome);
  if (status < 0) return;
  // The error goes first: ReadScanData leaves its loop on the stop state and then returns this
  // value.
  m_nLastError = status;
  m_state = LState_Stop;
}

// ---- the job ----

int CTScanner_L::StartScan() {
  const int st = m_state;
  // A second start during a job counts as success and starts nothing.
  if (st == LState_Start || st == 2) return 0;
  // The state must be exactly open: once a job has set LState_Stop, Open has to come again before
  // the next start.
  if (st != LState_Open || m_paramsBad || (m_bUsb && !m_stream)) {
    m_nLastError = 4;
    return 4;
  }
  // A thread left from an earlier job is joined before its handle is replaced, so two jobs never
  // share the stream.
  if (m_hThread) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  m_state = LState_Start;
  m_bStop = false;
  // A cancel of an earlier job does not end this one before it starts.
  if (!m_bUsb) {
    m_cancelRequest = false;
    m_netJobEnded = false;
  }
  // Set before the thread runs: a feeder query right after the start sees the job.
  m_bScanning = true;
  m_PageNum = 0;
  // Created suspended so that the priority is in place before the thread's first instruction.
  m_hThread = CreateThread(nullptr, 0, &CTScanner_L::ScanThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (!m_hThread) {
    // Taken back because no thread will clear it; GetADFStatus would otherwise poll for a page
    // that cannot come.
    m_bScanning = false;
    m_nLastError = 10;
    m_state = LState_Stop;
    return 4;
  }
  SetThreadPriority(m_hThread, THREAD_PRIORITY_TIME_CRITICAL);
  ResumeThread(m_hThread);
  return 0;
}

DWORD WINAPI CTScanner_L::ScanThreadProc(void* self) {
  static_cast<CTScanner_L*>(self)->ScanThreadBody();
  return 0;
}

int CTScanner_L::ScanThreadBody() {
  const std::u16string ini = config_lookup();
  if (ini_string(ini, u"TWAIN", folder_key(u"HasA3(%s)"), 16) == u"TRUE") {
    m_bHasA3 = true;
    DebugPrint("m_bHasA3 = TRUE");
  }
  // The sideways feed survives just with an A3 device and outside the preview mode. It swaps the
  // size sent in SendJobSetting_L, and EndPage_L turns the page back.
  m_bHorizontal = g_nHorizontal != 0;
  DebugPrint(m_bHorizontal ? "m_bHorizontal = TRUE" : "m_bHorizontal = FALSE");
  if (!m_bHasA3) {
    m_bHorizontal = false;
    DebugPrint("m_bHasA3 = FALSE, m_bHorizontal = FALSE");
  }
  if (m_nColor == 3) {
    m_bHorizontal = false;
    DebugPrint("m_nColor == COLORTYPE_PREVIEW, m_bHorizontal = FALSE");
  }
  m_bScanning = true;
  m_PageNum = 0;
  m_ReadPages = 0;
  m_InTotalSize = 0;
  m_cancelSentAt = 0;
  if (m_bUsb && g_bIsPlatformL_RGB)
    Scan_L_RGB();
  else if (m_bUsb)
    Scan_L();
  else {
    Scan_Net();
    // Set before m_bScanning falls: a feeder query that finds no job running and this flag still
    // false would answer that paper is there.
    m_netJobEnded = true;
  }
  m_bScanning = false;
  return 0;
}

bool CTScanner_L::cancel_bound_passed() const {
  // 0 stands for no cancel sent. One sent at tick 5000 runs out at tick 35000.
  return m_cancelSentAt != 0 && GetTickCount64() - m_cancelSentAt >= kCancelBoundMs;
}

int CTScanner_L::Scan_L() {
  // Step values besides the message numbers: kRelease ends the job on the device and takes its
  // reply as the result, kEnd reports `outcome` without another message.
  constexpr int kRelease = 100, kEnd = 101;
  m_JobSetting = {};
  m_bFeeder = m_scanSrc != 0 ? 1 : 0;
  m_back = false;
  // Bytes left from an earlier exchange would be read as the reply to the first message. The
  // timeout is set afterwards because ClearRemainData shortens it.
  ClearRemainData();
  m_stream->SetTimeout(30);
  int step = Msg_ReleaseScanResource_L;
  int outcome = L_OK;
  bool deviceCancelled = false;
  // The same cap as in SendJobSetting_L. The fitting scales up from this value, so the two must
  // stay equal.
  m_devRes = std::min(m_resX, 400);
  for (;;) {
    // The caller's thread just sets the flag; the message is sent here, between two steps, so it
    // cannot fall into the middle of another write. The job then goes on until the device reports
    // its end or the bound passes.
    if (step != kRelease && step != kEnd && m_cancelRequest) {
      if (SendMsg(Msg_Cancel_L) != L_OK) {
        outcome = L_Interrupt;
        step = kEnd;
      } else if (m_cancelSentAt == 0) {
        // At least 1, since 0 means that nothing was sent. The time of the first cancel is kept,
        // so repeated cancels do not extend the bound.
        m_cancelSentAt = std::max<ULONGLONG>(GetTickCount64(), 1);
      }
      m_cancelRequest = false;
    }
    if (step == Msg_Event_L && cancel_bound_passed()) {
      // The device was told to stop and has not ended the job: it is ended here, and still released.
      DebugPrint("Scan_L: the device did not end the job after the cancel");
      deviceCancelled = true;
      step = kRelease;
    }
    switch (step) {
      case Msg_ReleaseScanResource_L:
        outcome = SendMsg(step);
        if (outcome == L_OK) outcome = GetRespond_L(step);
        step = outcome == L_OK ? Msg_Status_L : kEnd;
        break;
      case Msg_Status_L:
        outcome = SendMsg(step);
        if (outcome == L_OK) outcome = GetRespond_L(step);
        if (outcome != L_OK) {
          step = kEnd;
        } else if (m_scanH.Reserved1 == 0x180 && m_bFeeder) {
          // Paper matters just to a feeder job; a flatbed job goes on with the same code.
          outcome = L_NoDoc;
          DebugPrint("ScanStatus_Error_FeedNoDoc");
          step = kEnd;
        } else if (m_scanH.Reserved1 == 0x480 && !m_bFeeder) {
          outcome = L_CoverOpen;
          DebugPrint("ScanStatus_Error_FeedCoverOpen");
          step = kEnd;
        } else {
          step = Msg_CheckJobSetting_L;
        }
        break;
      case Msg_CheckJobSetting_L:
        // The check carries the full settings, and the start message below sends them again,
        // computed afresh.
        outcome = SendJobSetting_L(step);
        if (outcome == L_OK) outcome = GetRespond_L(step);
        if (outcome != L_OK) {
          step = kEnd;
        } else if (m_scanH.Reserved1 == 0x88) {
          outcome = L_Busy;
          DebugPrint("ScanStatus_Error_MFPBusy");
          step = kEnd;
        } else {
          step = Msg_StartJob_L;
        }
        break;
      case Msg_StartJob_L:
        // Emptied before the callback hears of the job, so a caller who reads at once does not get
        // an older job's rows.
        m_pool.EmptyPool();
        notify(eScnrNotify_startjob);
        outcome = SendJobSetting_L(step);
        if (outcome == L_OK) outcome = GetRespond_L(step);
        step = outcome == L_OK ? Msg_Event_L : kEnd;
        break;
      case Msg_Event_L: {
        // One event per turn of the loop. A read that fails or comes up short ends the job as
        // interrupted.
        outcome = GetRespond_L(Msg_Event_L);
        if (outcome != L_OK) {
          step = kEnd;
          break;
        }
        const int ev = m_eventCode;
        const char* text = "";
        switch (ev) {
          case Event_Adjust_L:
            text = "scanner adjust";
            break;
          case Event_FrontStart_L:
          case Event_BackStart_L:
            text = "scan start";
            // Kept until the page ends: it decides in GetImageData_L whether the bytes are
            // collected and in EndPage_L whether the page is flipped.
            m_back = ev == Event_BackStart_L;
            StartPage_L();
            break;
          case Event_ImageData_L: {
            // The event code is two of the data length's bytes; a length below that has no image bytes to give.
            const int count = int(m_scanH.DataLength) - 2;
            outcome = count < 0 ? L_Interrupt : GetImageData_L(static_cast<uint32_t>(count));
            text = outcome == L_OK ? "GetImageData OK" : "GetImageData ERROR";
            if (outcome != L_OK) step = kEnd;
            break;
          }
          case Event_PageEnd_L:
            text = "scan finish";
            outcome = EndPage_L(m_back);
            if (outcome != L_OK) step = kEnd;
            break;
          case Event_JobDone_L:
            text = "CIS return";
            step = kRelease;
            break;
          case Event_Cancel_L:
            text = "scan cancle";
            deviceCancelled = true;
            step = kRelease;
            break;
          case Event_Jam_L:
            text = "ADF jam";
            outcome = L_Jam;
            step = kEnd;
            break;
          // Unknown codes, and the -1 of a reply without data, change nothing; the loop waits for
          // the next event.
          default:
            break;
        }
        DebugPrint("event %d: %s", ev, text);
        break;
      }
      case kRelease: {
        notify(eScnrNotify_endjob);
        if (SendMsg(Msg_ReleaseScanResource_L) != L_OK) {
          outcome = L_Interrupt;
          step = kEnd;
          break;
        }
        const int r = GetRespond_L(Msg_ReleaseScanResource_L);
        if (r == L_OK && m_scanH.Reserved1 == 0x80) DebugPrint("Msg_ReleaseScanResource_L: OK");
        if (r == L_OK && m_scanH.Reserved1 == 0x82) DebugPrint("Msg_ReleaseScanResource_L: busy");
        // A cancel outweighs the reply to the release; otherwise that reply decides the result.
        SetJobResult_L(deviceCancelled ? L_Cancelled : r);
        return 0;
      }
      case kEnd:
      default:
        // The callback runs before the result is set, so m_nLastError may not be final inside it.
        notify(eScnrNotify_endjob);
        SetJobResult_L(outcome);
        return 0;
    }
  }
}

int CTScanner_L::SendMsg(int nMsg) {
  scanH h{0x1B, 0x53, static_cast<uint16_t>(nMsg), 0, 0x0080};
  int n = 0;
  const int rc = m_stream->Write(&h, sizeof h, &n);
  DebugPrint("SendMsg: nMsg = %d, nDataLength = %d, nRet = %d", nMsg, 0, rc);
  // A partly written header counts as failure, since the device could not tell where the next
  // message starts.
  if (rc == 0 && n == int(sizeof h)) {
    DebugPrint("ScanStatus_OK");
    return L_OK;
  }
  DebugPrint("ScanStatus_Error_Interrupt");
  return L_Interrupt;
}

int CTScanner_L::GetRespond_L(int nMsg) {
  DebugPrint("GetRespond_L: nMsg = %d", nMsg);
  BYTE buf[10] = {};
  // The length must match exactly: a byte left unread here would be taken as the start of the next
  // reply. The start reply's ninth byte is read for that reason and not used.
  const int len = nMsg == Msg_StartJob_L ? 9 : nMsg == Msg_Event_L ? 10 : 8;
  int n = 0;
  const int rc = m_stream->Read(buf, len, &n);
  if (rc != 0 || n != len) {
    DebugPrint("ScanStatus_Error_Interrupt");
    return L_Interrupt;
  }
  scanH h;
  std::memcpy(&h, buf, sizeof h);
  // Checked before m_scanH is replaced, so a reply to another message leaves the last good header
  // in place.
  if (h.Message != nMsg) {
    DebugPrint("scanH.Message != nMsg");
    return L_Interrupt;
  }
  m_scanH = h;
  // The event code follows the header with its low byte first: 34 12 gives 0x1234.
  if (nMsg == Msg_Event_L) {
    // A reply without data carries no event code: it is no event at all.
    m_eventCode = h.DataLength != 0 ? int(buf[8] | buf[9] << 8) : -1;
  }
  DebugPrint("ScanStatus_OK");
  return L_OK;
}

int CTScanner_L::SendJobSetting_L(int nMsg) {
  JobSetting_L& js = m_JobSetting;
  js.Color = m_nColor == 2 || m_nColor == 3 ? 3 : 2;
  js.Three = 3;
  // Source 0 is sent as 1, sources 1 and 3 as 3, others as 0; just source 3 also asks for both
  // sides.
  js.Source = m_scanSrc == 0 ? 1 : (m_scanSrc == 1 || m_scanSrc == 3) ? 3 : 0;
  js.Duplex = m_scanSrc == 3 ? 2 : 0;
  js.B80 = 0x80;
  js.One1 = 1;
  js.One2 = 1;
  const int r = std::min(m_resX, 400);
  js.ResX = js.ResY = static_cast<uint16_t>(r);
  auto clamp = [](int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, INT32_MAX)); };
  // Measured from the origin to the window's end, not from its start. With startX 1200 and endX
  // 9600 at 300 dpi the device sends 2400 pixels for a window of 2100, and FitData_L cuts the 300
  // on the left.
  m_nReportWidth = clamp(int64_t(m_endX) * r / 1200);
  m_nReportHeight = clamp(int64_t(m_endY) * r / 1200);
  m_bWiaA4 = false;
  if (m_scanSrc != 0 && m_startX > 0) {
    if (int64_t(m_endX) - m_startX < 4900 || int64_t(m_endY) - m_startY < 6900) {
      // A4 in 1/1200 inch, 2480 by 3508 at 300 dpi. m_bWiaA4 then makes FitData_L take the window
      // from the middle of the page's width.
      m_nReportWidth = clamp(int64_t(9920) * r / 1200);
      m_nReportHeight = clamp(int64_t(14032) * r / 1200);
      m_bWiaA4 = true;
      DebugPrint("如果扫描的宽高小于A6的宽高，则使用A4的宽高扫描");
    } else {
      m_nReportWidth = m_nWidth;
      m_nReportHeight = m_nHeight;
    }
  }
  // This does not undo itself when the start message follows the check, because both sizes are
  // computed anew in each call. They stay swapped for the job, and later code swaps them back for
  // itself.
  if (m_bHorizontal) std::swap(m_nReportWidth, m_nReportHeight);
  js.Width = m_nReportWidth;
  js.Height = m_nReportHeight;
  DebugPrint("m_nReportWidth = %d, m_nReportHeight = %d", int(m_nReportWidth), int(m_nReportHeight));
  DebugPrint("m_nWidth = %d, m_nHeight = %d", int(m_nWidth), int(m_nHeight));
  scanH h{0x1B, 0x53, static_cast<uint16_t>(nMsg), sizeof js, 0x0080};
  int n1 = 0, n2 = 0;
  const int rc1 = m_stream->Write(&h, sizeof h, &n1);
  // The settings are written just after the header went out, so the device does not get a body
  // without one.
  const int rc2 = rc1 == 0 ? m_stream->Write(&js, sizeof js, &n2) : rc1;
  if (rc1 == 0 && rc2 == 0 && n1 == int(sizeof h) && n2 == int(sizeof js)) {
    DebugPrint("SendJobSetting_L: ScanStatus_OK");
    return L_OK;
  }
  DebugPrint("SendJobSetting_L: ScanStatus_Error_Interrupt");
  return L_Interrupt;
}

int CTScanner_L::ReadData_L(BYTE* buffer, uint32_t count) {
  uint32_t got = 0;
  // Counts empty reads in a row: 64 are tolerated, the 65th fails, and one byte received starts
  // the count again.
  int empty = 0;
  while (got < count) {
    int n = 0;
    const int want = static_cast<int>(std::min<uint32_t>(4096, count - got));
    // A count outside 0 to `want` is refused too; adding it would move the write position beyond
    // the buffer.
    if (m_stream->Read(buffer + got, want, &n) != 0 || n < 0 || n > want) return L_Interrupt;
    // A device that answers with nothing, again and again, has stopped sending.
    if (n == 0 && ++empty > kMaxEmptyReads) return L_Interrupt;
    if (n > 0) empty = 0;
    got += static_cast<uint32_t>(n);
  }
  return L_OK;
}

void CTScanner_L::ClearRemainData() {
  if (!m_bUsb || !m_stream) return;
  // This short timeout stays set on return, so callers set their own before the next exchange.
  m_stream->SetTimeout(2);
  std::vector<BYTE> buf(10240);
  uint64_t total = 0;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    int n = 0;
    const int rc = m_stream->Read(buf.data(), static_cast<int>(buf.size()), &n);
    DebugPrint("ClearRemainData: actLen = %d", rc == 0 ? n : 0);
    // An empty or failed read is the normal end: nothing more is waiting.
    if (rc != 0 || n <= 0) break;
    total += static_cast<uint64_t>(n);
    // A device that never stops sending does not keep the caller here.
    if (total >= kClearMaxBytes || GetTickCount64() - start >= kClearMaxMs) {
      DebugPrint("ClearRemainData: the device keeps sending; given up after %llu bytes",
                 static_cast<unsigned long long>(total));
      break;
    }
  }
}

void CTScanner_L::StartPage_L() {
  m_pool.ResetPool();
  m_nDataSize = 0;
  // Counted at the page's start, so GetADFStatus reports a page before its rows are complete.
  ++m_PageNum;
  // m_rowCounter counts rows received from the device, m_outRows rows given to the pool; cutting
  // and scaling make them differ.
  m_rowCounter = 0;
  m_outRows = 0;
  m_leftover.clear();
  // Assigning a new vector also gives the memory back. An empty buffer tells EndPage_L that the
  // page was not collected.
  m_pRotateData = std::vector<BYTE>();
  m_rotateFailed = false;
  notify(eScnrNotify_startpage);
}

bool CTScanner_L::alloc_rotate() {
  if (!m_pRotateData.empty()) return true;
  // One failure holds for the whole page, so later pieces do not try and log again.
  if (m_rotateFailed) return false;
  // A colour A4 page at 300 dpi takes 2480 * 3 * 3508 = 26099520 bytes.
  const uint64_t size = uint64_t(m_nReportWidth) * m_bpp * m_nReportHeight;
  try {
    // A size of zero or beyond the limit takes the same path as a failed allocation.
    if (size == 0 || size > kLMaxPageBytes) throw std::bad_alloc();
    // White: rows the device never sends stay white.
    m_pRotateData.assign(size, 0xFF);
  } catch (const std::bad_alloc&) {
    DebugPrint("m_pRotateData = new BYTE[m_nReportHeight * nBytesPerRow] = NULL");
    m_rotateFailed = true;
    return false;
  }
  return true;
}

void CTScanner_L::append_rotate(const BYTE* data, uint64_t count) {
  // For a collected page m_nDataSize is the write position. With 900 of 1000 bytes used, a piece
  // of 300 has 100 copied and 200 dropped, and the job goes on.
  const uint64_t room = m_pRotateData.size() - std::min<uint64_t>(m_nDataSize, m_pRotateData.size());
  const uint64_t n = std::min(count, room);
  if (n) std::memcpy(m_pRotateData.data() + m_nDataSize, data, n);
  if (n < count)
    DebugPrint("the page buffer is full: %llu bytes beyond it dropped", static_cast<unsigned long long>(count - n));
  m_nDataSize += n;
}

int CTScanner_L::GetImageData_L(uint32_t count) {
  std::vector<BYTE> data;
  // A back side has to be flipped and a sideways page turned, which needs the last row first, so
  // these are collected until EndPage_L. Other pages go out piece by piece.
  if (m_back || m_bHorizontal) {
    if (!alloc_rotate()) return L_Interrupt;
    data.resize(count);
    const int rc = ReadData_L(data.data(), count);
    if (rc == L_OK) append_rotate(data.data(), count);
    return rc;
  }
  // The part of a row left from the last piece goes in front. With rows of 7440 bytes, a piece of
  // 10000 gives one row and leaves 2560; the next 10000 make 12560, one row and 5120 left.
  data = std::move(m_leftover);
  m_leftover.clear();
  const size_t before = data.size();
  data.resize(before + count);
  const int rc = ReadData_L(data.data() + before, count);
  if (rc != L_OK) return rc;
  return FitData_L(data.data(), data.size(), false);
}

void CTScanner_L::FlipBackPage_L() {
  // A sideways page has already been turned when this runs, so its row width is the reported
  // height.
  const uint32_t w = m_bHorizontal ? m_nReportHeight : m_nReportWidth;
  const uint64_t rowBytes = uint64_t(w) * m_bpp;
  if (rowBytes == 0 || m_pRotateData.empty()) return;
  const uint64_t rows = m_pRotateData.size() / rowBytes;
  std::vector<BYTE> copy(m_pRotateData.size(), 0xFF);
  for (uint64_t y = 0; y < rows; ++y) {
    // Reversing the rows and mirroring each one makes a half turn: of three rows, row 0 lands in
    // row 2.
    BYTE* dst = copy.data() + (rows - 1 - y) * rowBytes;
    std::memcpy(dst, m_pRotateData.data() + y * rowBytes, rowBytes);
    MirrorRow(dst, static_cast<int>(rowBytes), static_cast<int>(m_bpp));
  }
  m_pRotateData = std::move(copy);
}

int CTScanner_L::EndPage_L(bool back) {
  int outcome = L_OK;
  // Empty when the rows already went out piece by piece, or when no image data came.
  if (!m_pRotateData.empty()) {
    if (m_bHorizontal) {
      const int w = static_cast<int>(m_nReportWidth), h = static_cast<int>(m_nReportHeight);
      // The flatbed and the feeder need opposite turns. This must precede the flip, which counts
      // on the upright row width.
      if (m_scanSrc == 0)
        RotateRight(w, h, m_pRotateData.data(), static_cast<int>(m_bpp));
      else
        RotateLeft(w, h, m_pRotateData.data(), static_cast<int>(m_bpp));
    }
    if (back) FlipBackPage_L();
    // The whole buffer: it started white, so what the device never sent is white where the turn put it.
    std::vector<BYTE> page = std::move(m_pRotateData);
    m_pRotateData = std::vector<BYTE>();
    // From here the counter stands for bytes given to the pool, which put_rows adds up.
    m_nDataSize = 0;
    outcome = FitData_L(page.data(), page.size(), true);
  }
  // Done after a failed fitting too, so the pool's page and the caller's notifications are always
  // closed.
  m_pool.EndData();
  notify(eScnrNotify_endpage);
  return outcome;
}

// ---- page fitting ----

void CTScanner_L::emit_window_row(const BYTE* src, uint64_t srcPx, uint64_t k, std::vector<BYTE>& out,
                                  uint64_t* rows) {
  const uint64_t num = static_cast<uint64_t>(std::max(m_resCaller, 1));
  const uint64_t den = static_cast<uint64_t>(std::max(m_devRes, 1));
  const bool scale = num > den;
  // Rows that overlap one device row: from 400 to 600 dpi, device row 0 fills rows 0 and 1, and
  // device row 1 fills row 2. The end of one range is the start of the next, so there is neither
  // gap nor repeat.
  const uint64_t y0 = scale ? (k * num + den - 1) / den : k;
  const uint64_t y1 = scale ? ((k + 1) * num + den - 1) / den : k + 1;
  const uint64_t rowOut = uint64_t(m_nWidth) * m_bpp;
  for (uint64_t y = y0; y < y1; ++y) {
    if (y >= m_nHeight) {
      if (y == m_nHeight) DebugPrint("rows beyond the window dropped");
      return;
    }
    const size_t at = out.size();
    // The row starts white, so pixels the source does not reach stay white. The pointer is taken
    // afterwards because growing may move the buffer.
    out.resize(at + rowOut, 0xFF);
    BYTE* dst = out.data() + at;
    if (!scale) {
      std::memcpy(dst, src, std::min<uint64_t>(srcPx, m_nWidth) * m_bpp);
    } else {
      // Nearest pixel: the device scanned at a lower resolution than the caller asked.
      for (uint64_t x = 0; x < m_nWidth; ++x) {
        // From 400 to 600 dpi, pixels 0 to 5 take source pixels 0, 0, 1, 2, 2, 3.
        const uint64_t sx = x * den / num;
        if (sx >= srcPx) break;
        std::memcpy(dst + x * m_bpp, src + sx * m_bpp, m_bpp);
      }
    }
    ++*rows;
  }
}

void CTScanner_L::put_rows(std::vector<BYTE>& out, uint64_t rows, bool margins) {
  if (rows == 0) return;
  const int32_t rowOut = static_cast<int32_t>(uint64_t(m_nWidth) * m_bpp);
  const int bits = m_nColor == 2 ? 24 : 8;
  // The band's first row within the page. Bands with margins are counted in m_bandRow, the others
  // in m_outRows.
  const int64_t first = static_cast<int64_t>(margins ? m_bandRow : m_outRows);
  if (margins) {
    ImageInfo info{static_cast<int32_t>(rows), rowOut, static_cast<int32_t>(m_nWidth), bits, static_cast<int32_t>(first),
                   m_resX};
    PaintMargins(info, out.data(), m_sharpLen, static_cast<int>(first), static_cast<int>(m_nHeight));
    m_bandRow += rows;
  }
  ImageInfo info{static_cast<int32_t>(rows), rowOut, static_cast<int32_t>(m_nWidth), bits, static_cast<int32_t>(first),
                 m_resX};
  // The chain gets `info` by pointer and may change depth and row length, so the black and white
  // branch below reads them again.
  RunEffectChain(m_effects ? m_effects->handle() : nullptr, m_nColor, &info, out.data(), m_adj);
  uint64_t count = out.size();
  if (m_nColor == 0) {
    if (info.iBitsPerPixel != 1) {
      // Without the effect library the rows still go out one bit per pixel.
      const uint32_t stride = (m_nWidth + 7) / 8;
      for (uint64_t y = 0; y < rows; ++y) {
        const BYTE* s = out.data() + y * uint64_t(rowOut);
        // Packed in place: mode 0 has one byte per pixel, so the target never runs ahead of the
        // bytes still to be read.
        BYTE* d = out.data() + y * stride;
        BYTE acc = 0;
        for (uint32_t x = 0; x < m_nWidth; ++x) {
          // The leftmost pixel is the highest bit, set from the threshold up. A row of 10 pixels
          // takes two bytes, the second using its top two bits.
          if (s[x] >= m_adj.Threshold) acc |= BYTE(0x80 >> (x % 8));
          if (x % 8 == 7 || x + 1 == m_nWidth) {
            d[x / 8] = acc;
            acc = 0;
          }
        }
      }
      count = rows * stride;
    } else {
      // The chain has packed the rows already, so its own row length counts.
      count = rows * uint64_t(static_cast<uint32_t>(info.iLineBytes));
    }
  }
  m_pool.Put(out.data(), static_cast<int>(std::min<uint64_t>(count, INT32_MAX)));
  m_nDataSize += count;
  // Moved on after the band is out, as the next band takes its first row number from it.
  m_outRows += rows;
}

int CTScanner_L::FitData_L(const BYTE* data, uint64_t length, bool turned) {
  m_leftover.clear();
  uint64_t W = m_nReportWidth, H = m_nReportHeight;
  // Swapped back to the upright page: the rows arriving here have already been turned.
  if (m_bHorizontal) std::swap(W, H);
  const uint64_t srcRow = W * m_bpp;
  // Also keeps the division by srcRow below from dividing by zero.
  if (srcRow == 0 || m_nWidth == 0) {
    DebugPrint("FitData_L: a page without width");
    return L_Interrupt;
  }
  // The window at the device's resolution (the same as the caller's up to 400 dpi).
  const uint64_t num = static_cast<uint64_t>(std::max(m_resCaller, 1)), den = static_cast<uint64_t>(m_devRes);
  // Rounded up so that the last caller pixel still has a source: 5100 pixels at 600 dpi need 3400
  // at 400.
  const uint64_t wN = num > den ? (uint64_t(m_nWidth) * den + num - 1) / num : m_nWidth;
  const uint64_t hN = num > den ? (uint64_t(m_nHeight) * den + num - 1) / num : m_nHeight;
  // What the device sent beyond the window is cut on the left and at the top, since the reported
  // size ends where the window ends.
  uint64_t leftPx = W > wN ? W - wN : 0;
  uint64_t top = H > hN ? H - hN : 0;
  if (m_bWiaA4) {
    // On the A4 page the window lies in the middle of the width. Rows sent straight through start
    // at the top, while a collected page keeps the cut at its top.
    leftPx = W > wN ? (W - wN) / 2 : 0;
    if (!turned) top = 0;
    DebugPrint("m_bWiaA4 = TRUE, bRotate180 = %d, nLeft = %d, nTop = %d", turned ? 1 : 0, int(leftPx * m_bpp),
               int(top));
  }
  // A page narrower than the window gives its full width; emit_window_row leaves the rest white.
  const uint64_t copyPx = std::min(W - leftPx, wN);
  std::vector<BYTE> out;
  uint64_t rows = 0;
  const uint64_t whole = length / srcRow;
  for (uint64_t i = 0; i < whole; ++i) {
    // Counts from 1 and goes on over all pieces of a page. With 100 rows to cut, row 101 becomes
    // window row 0.
    ++m_rowCounter;
    if (m_rowCounter > top && m_outRows + rows < m_nHeight)
      emit_window_row(data + i * srcRow + leftPx * m_bpp, copyPx, m_rowCounter - top - 1, out, &rows);
  }
  put_rows(out, rows, false);
  const uint64_t rest = length - whole * srcRow;
  // An incomplete row waits here for the next piece; StartPage_L discards it if none comes.
  if (rest) m_leftover.assign(data + whole * srcRow, data + length);
  const uint64_t full = uint64_t(m_nWidth) * m_nHeight * m_bpp;
  DebugPrint("nDataLen = %d, fPercent = %d%%", static_cast<int>(length),
             full ? static_cast<int>(m_nDataSize * 100 / full) : 0);
  return L_OK;
}

// ---- the caller's side ----

int CTScanner_L::AbortScan() {
  // Just a request: the scan thread sends the cancel message, and Close waits for that thread.
  m_cancelRequest = true;
  // A device that keeps a request going must not hold the cancel.
  if (!m_bUsb) abort_request();
  m_bStop = true;
  m_nLastError = 2;  // before the stop: a reader that sees it returns this
  m_state = LState_Stop;
  return 0;
}

int CTScanner_L::CancelScan() {
  m_cancelRequest = true;
  // A device that keeps a request going must not hold the cancel.
  if (!m_bUsb) abort_request();
  m_bStop = true;
  // Unlike AbortScan, an error already recorded is kept and remains what the reader gets.
  if (m_nLastError == 0) m_nLastError = 2;  // before the stop, as above
  m_state = LState_Stop;
  return 0;
}

int CTScanner_L::ReadScanData(BYTE* buffer, int length, int* bytesRead) {
  int dummy = 0;
  int& read = bytesRead ? *bytesRead : dummy;
  read = 0;
  int waits = 0;
  // The state is tested before the pool, so a cancel takes effect even while rows are waiting.
  while (m_state != LState_Stop && m_state != LState_Close) {
    const int w = m_pool.WaitForDataLen(length);
    if (w == POOL_EOF) {
      DebugPrint("ERROR EOF!! AP require mora data than pool's data size .\n");
      return 5;
    }
    if (w == POOL_READY) {
      int got = 0;
      const int rc = m_pool.Get(buffer, length, &got);
      read = got;
      return rc;
    }
    // The 301st wait without enough data gives up, so a silent device does not hold the caller for
    // good.
    if (++waits >= 301) {
      m_nLastError = Velkor_OverTime;
      DebugPrint("m_nLastError = Velkor_OverTime\n");
      return Velkor_OverTime;
    }
  }
  read = 0;
  DebugPrint("\nReadScan  return m_nLastError, m_nLastError= %d.\n", static_cast<int>(m_nLastError));
  // Returning 0 here would look like success with no bytes, so a stop without a recorded error
  // becomes 4.
  if (m_nLastError == 0) {
    DebugPrint("\nA unexpect error occur in ReadScanData() !!!!!! m_nLastError = %d.\n", 0);
    m_nLastError = 4;
  }
  return m_nLastError;
}

int CTScanner_L::GetADFStatus() {
  DebugPrint("GetADFStatus()");
  // During a job the stream belongs to the scan thread, so the page counters are watched instead,
  // up to 30 times with a second between.
  if (m_bScanning) {
    for (int i = 0; i < 30; ++i) {
      if (m_PageNum > m_ReadPages) return 0;
      if (!m_bScanning) return 7;
      Sleep(1000);
    }
    return 7;
  }
  // A page the job finished that the caller has not read yet: the device's feeder no longer knows of it.
  if (m_PageNum > m_ReadPages) return 0;
  // A network job that has ended with every page read has no more: the caller must not wait for one.
  if (!m_bUsb && m_netJobEnded) return 7;
  // Without a USB stream to ask, the answer is that paper may be there.
  if (!m_bUsb || !m_stream) return 0;
  ClearRemainData();
  m_stream->SetTimeout(10);
  if (g_bIsPlatformL_RGB) {
    if (SendMsg_L_RGB(Msg_Status_L) != L_OK) return 12;
    // The question is the feeder's, whatever the last job's source: with the
    // flatbed's flag the empty feeder would not count and the caller would wait for a page.
    const uint8_t keep = m_bFeeder;
    m_bFeeder = 1;
    const int r = GetRespond_L_RGB(Msg_Status_L);
    // Put back because it belongs to the last job's settings, not to this query.
    m_bFeeder = keep;
    return r == L_Jam ? 6 : (r == L_NoDoc || r == L_Cancelled) ? 7 : 0;
  }
  // An exchange that fails counts as an empty feeder, and so does a status code not listed below.
  if (SendMsg(Msg_Status_L) != L_OK || GetRespond_L(Msg_Status_L) != L_OK) return 7;
  DebugPrint("bAdf = %d, scanH.Reserved1 = %d", 1, m_scanH.Reserved1);
  switch (m_scanH.Reserved1) {
    case 0x180:
      DebugPrint("ScanStatus_Error_FeedNoDoc");
      return 7;
    case 0x280:
      return 0;
    case 0x380:
      DebugPrint("Velkor_STATUS_JAMMED");
      return 6;
  }
  return 7;
}

int CTScanner_L::IsDocumentInFeeder() {
  if (!m_bUsb || !m_stream) return 0;
  // The scan thread owns the stream while its job runs.
  if (m_bScanning) {
    DebugPrint("IsDocumentInFeeder: a job runs, no query");
    return 0;
  }
  ClearRemainData();
  m_stream->SetTimeout(10);
  const uint8_t keep = m_bFeeder;
  // The query is about the feeder, whatever source the last job used; the flag is put back before
  // returning.
  m_bFeeder = 1;
  int answer = 0;
  if (g_bIsPlatformL_RGB) {
    if (SendMsg_L_RGB(Msg_Status_L) == L_OK) {
      const int r = GetRespond_L_RGB(Msg_Status_L);
      if (r == L_NoDoc) DebugPrint("Velkor_STATUS_NO_DOCS");
      answer = r == L_Jam || r == L_Cancelled || r == L_NoDoc ? 0 : 1;
    }
  } else if (SendMsg(Msg_Status_L) == L_OK && GetRespond_L(Msg_Status_L) == L_OK) {
    // On this path just 0x280 means paper; a failed exchange or another code answers 0.
    if (m_scanH.Reserved1 == 0x280) answer = 1;
    if (m_scanH.Reserved1 == 0x180) DebugPrint("ScanStatus_Error_FeedNoDoc");
  }
  DebugPrint("IsDocumentInFeeder: %d", answer);
  m_bFeeder = keep ? 1 : 0;
  return answer;
}

// ---- the fuzz harnesses' way in ----

void CTScanner_L::use_stream_for_test(std::unique_ptr<ITStream> stream) {
  m_stream = std::move(stream);
  // Makes ScanThreadBody take a USB job, which works on the stream given here.
  m_bUsb = true;
  m_state = LState_Open;
}

int CTScanner_L::run_job_for_test() {
  if (m_paramsBad) return 4;
  m_state = LState_Start;
  // Runs on the calling thread, so the job is over when this returns and no thread handle is left
  // to wait for.
  ScanThreadBody();
  return m_nLastError;
}

std::vector<std::vector<BYTE>> CTScanner_L::drain_pages_for_test() {
  std::vector<std::vector<BYTE>> pages;
  // The number of pages is taken once before reading. Each read asks for one full page and the
  // result is cut to what came.
  const size_t n = m_pool.FileNames().size();
  const uint64_t size = uint64_t(m_nHeight) * m_iLineBytesIn;
  for (size_t i = 0; i < n && size; ++i) {
    std::vector<BYTE> page(size);
    int got = 0;
    m_pool.Get(page.data(), static_cast<int>(size), &got);
    page.resize(static_cast<size_t>(std::max(got, 0)));
    pages.push_back(std::move(page));
  }
  return pages;
}

FamilyFactory l_family_factory() {
  FamilyFactory f;
  // Returns null when there is no memory for the object itself.
  f.create = []() -> IScanner* { return new (std::nothrow) CTScanner_L(); };
  return f;
}

namespace {
// The family is part of every build that carries its sources.
const bool registered = [] {
  // Runs while static objects are initialised; the value returned serves just to give the constant
  // something to hold.
  register_family(ScannerFamily::L, l_family_factory());
  return true;
}();
}  // namespace

}  // namespace velkor
