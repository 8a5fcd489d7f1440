// The N family's scanner object: open and close, the job-setting record and
// page geometry, the job sequence on the scan thread, stop and abort, the
// caller's reads and the feeder and push-scan queries.
#include "ctscanner_n.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace velkor {

namespace {

// How long a device may say nothing after a stop before Close breaks its transfer off.
constexpr DWORD kSilenceMs = 5000;

// Compares the first 11 characters without regard to ASCII case, so a device number may follow the
// prefix. A shorter name is read no further than its terminating zero, which already differs from
// the prefix.
bool is_usb_name(const char* name) {
  static const char prefix[] = "\\\\.\\usbscan";
  for (int i = 0; i < 11; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int reso_code(int res) {
  switch (res) {
    case 75: return 0;
    case 150: return 1;
    case 200: return 2;
    case 300: return 3;
    case 600: return 4;
    case 1200: return 5;
  }
  // An unlisted resolution is sent with the code of 300 dpi, while the geometry in
  // SetScanParameter() still uses the value the caller gave.
  return 3;
}

}  // namespace

CTScanner_N::CTScanner_N() : m_effects(std::make_unique<CEffectLibrary>()) { init(); }
CTScanner_N::CTScanner_N(const std::u16string& effectLibrary)
    : m_effects(std::make_unique<CEffectLibrary>(effectLibrary)) {
  init();
}

// Defaults that hold until SetScanParameter(), which clears the whole record before filling it.
void CTScanner_N::init() {
  m_ScanParameter.bottom = 11690;
  m_ScanParameter.right = 8500;
  m_pool.SetTwainMode(true);
}

CTScanner_N::~CTScanner_N() {
  // The threads work on this object's members, so they must have ended before the members are
  // destroyed.
  if (m_hThread || m_hAdjThread) Close();
  m_pool.EmptyPool();
}

// ---- open and close ----

int CTScanner_N::Open(const char* name) {
  g_bIsPlatformN = true;
  // Without a name the port is chosen by PortBusyMutex(), and the path it returns becomes the name
  // to open.
  const bool usb = !name || is_usb_name(name);
  DebugPrint("CTScanner_N::Open(%s), %s", name ? name : "(null)", usb ? "USB" : "network");
  std::unique_ptr<ITStream> stream;
  std::string openName = name ? name : "";
  if (usb) {
    auto u = std::unique_ptr<CUSBStream>(new (std::nothrow) CUSBStream());
    if (!u) return Velkor_STATUS_NO_MEMORY;
    WCHAR path[32] = {};
    const int rc = PortBusyMutex(u.get(), path, name);
    if (rc != 0) return rc;
    if (!name) {
      openName.clear();
      for (const WCHAR* p = path; *p; ++p) openName.push_back(static_cast<char>(*p));
    }
    stream = std::move(u);
  } else {
    stream.reset(new (std::nothrow) CNetworkStream());
    if (!stream) return Velkor_STATUS_NO_MEMORY;
  }
  // The whole name always opens the stream; the object keeps it whole too.
  const int rc = stream->Open(openName.c_str());
  if (rc != 0) {
    DebugPrint("CTScanner_N::Open: the stream answered %d", rc);
    return rc == kStreamNoDevice ? Velkor_STATUS_UNCONNECT : rc;
  }
  // The members change only once the stream is open, so a failed Open() leaves the previous
  // stream, name and state in place.
  m_stream = std::move(stream);
  m_bUsb = usb;
  m_name = openName;
  m_state = NState_Open;
  return 0;
}

// Ends the job's threads first and closes the stream only then, because the scan thread reads and
// writes through it. The result is the last error of the job, not of the closing, and m_state is
// left as it is.
int CTScanner_N::Close() {
  if (m_hThread) {
    // After a cancel or an abort the device ends its job at its own pace; one
    // that stays silent has its transfer broken off, so the scan thread's read
    // ends instead of waiting out the stream's time-out.
    if (m_bStop) {
      // Silence is measured by the byte count. As long as m_bytesHeard changes within each 5
      // second wait, the device is still ending its job and is left alone.
      uint64_t heard = m_bytesHeard;
      while (WaitForSingleObject(m_hThread, kSilenceMs) == WAIT_TIMEOUT) {
        if (m_bytesHeard != heard) {
          heard = m_bytesHeard;
          continue;
        }
        DebugPrint("CTScanner_N::Close: the device is silent after the stop");
        // Repeated every 100 ms until the thread has ended, since one call can fall between two
        // transfers and leave the next one waiting.
        do break_off();
        while (WaitForSingleObject(m_hThread, 100) == WAIT_TIMEOUT);
      }
    }
    for (int i = 0; i < 30 && m_Cancel_N; ++i)
      if (WaitForSingleObject(m_hThread, 1000) != WAIT_TIMEOUT) break;
    // The loop above gives up after 30 seconds, but this wait has no limit: the handle and the
    // stream must outlast the thread.
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  wait_adj_thread();
  // Waits at most 3 seconds, 30 times 100 ms, for the scanning flag to fall.
  for (int i = 0; i < 30 && m_bScanning; ++i) Sleep(100);
  if (m_stream) {
    m_stream->Close();
    m_stream.reset();
  }
  m_nPercent = 0;
  m_Cancel_N = false;
  m_pool.EmptyPool();
  return m_nLastError;
}

void CTScanner_N::break_off() {
  if (!m_stream) return;
  // The casts rely on m_bUsb matching the real type of the stream, so the two must be set
  // together, as Open() does.
  if (m_bUsb)
    static_cast<CUSBStream*>(m_stream.get())->BreakOff();
  else
    static_cast<CNetworkStream*>(m_stream.get())->BreakOff();
}

// Gives the port's mutex back without closing the stream. The handle belongs to the stream object,
// so this works only before Close() has released it. The new state also makes a waiting
// ReadScanData() leave its loop.
int CTScanner_N::UnlockScanner() {
  m_state = NState_Close;
  if (m_bUsb && m_stream) {
    auto* u = static_cast<CUSBStream*>(m_stream.get());
    if (u->m_hMutex) {
      CloseHandle(u->m_hMutex);
      u->m_hMutex = nullptr;
    }
  }
  return 0;
}

// ---- parameters ----

int CTScanner_N::SetScanParameter(int resX, int resY, int colorMode, int startX, int startY, int endX, int endY,
                                  int reserved, int scanSrc) {
  DebugPrint("CTScanner_N::SetScanParameter(%d, %d, %d, %d, %d, %d, %d, %d, %d)", resX, resY, colorMode, startX,
             startY, endX, endY, reserved, scanSrc);
  m_ScanParameter = {};
  // scanSrc counts from 1 and m_nSource from 0, so 1 becomes 0 and 5 becomes 4. A scanSrc of 0
  // keeps the source set before.
  if (scanSrc != 0) m_nSource = scanSrc - 1;
  m_colorMode = colorMode;
  m_res = resX;
  const int64_t res = resX;
  // Sources 2 and 3 scan from the origin. Only the start moves to 0: the width and length below
  // still come from the distance between start and end.
  const bool zeroStart = (scanSrc == 2 || scanSrc == 3) && (startX != 0 || startY != 0);
  m_nStartX = zeroStart ? 0 : static_cast<int>(int64_t(startX) * res / 1200);
  m_nStartY = zeroStart ? 0 : static_cast<int>(int64_t(startY) * res / 1200);
  // Window edges are in 1/1200 inch, so an endX of 9920 from 0 at 300 dpi gives 2480 pixels. The
  // 64-bit arithmetic keeps extreme edges from overflowing before they are checked.
  const int64_t outW = (int64_t(endX) - startX) * res / 1200;
  const int64_t outL = (int64_t(endY) - startY) * res / 1200;
  m_nBytesPerPixel = 1;
  m_ScanParameter.reso = static_cast<uint8_t>(reso_code(resX));
  // A stream time-out that grows with the page at high resolutions: 14032 lines at 1200 dpi give
  // 180, and shorter pages get no less than 120. At other resolutions the 0 makes Scan_N() leave
  // the stream's time-out alone.
  if (resX == 1200)
    m_sleepTime = static_cast<int>(std::max<int64_t>(120, outL * 180 / 14032));
  else if (resX == 600)
    m_sleepTime = static_cast<int>(std::max<int64_t>(120, outL * 120 / 14032));
  else
    m_sleepTime = 0;
  if (colorMode == 0 || colorMode == 1) {
    m_ScanParameter.BitsPerPixel = 8;
    m_ScanParameter.scantype = 1;
  } else {
    m_ScanParameter.BitsPerPixel = 24;
    m_ScanParameter.scantype = 2;
    m_nBytesPerPixel = 3;
  }
  m_winWidth = outW;
  // The device is asked for at least 96 lines, while m_outLength keeps the true count. For a
  // 40-line window the record spans 96 lines and the caller is told 40.
  m_winLength = std::max<int64_t>(96, outL);
  int64_t left = static_cast<int64_t>(static_cast<float>(startX) / 1200.0f * static_cast<float>(resX));
  int64_t top = static_cast<int64_t>(static_cast<float>(startY) / 1200.0f * static_cast<float>(resX));
  if (zeroStart) left = top = 0;
  // The width is rounded up so that the right edge falls on a multiple of 32: a left edge of 0 and
  // 2480 pixels give 2496.
  const int64_t right = (left + m_winWidth + 31) / 32 * 32;
  const int64_t bottom = top + m_winLength;
  // A window that ends before it starts, or edges the record cannot hold,
  // would reach the device as wrapped numbers: such a window scans nothing.
  m_paramsBad = resX <= 0 || outW <= 0 || outL <= 0 || left < 0 || top < 0 || right > 32767 || bottom > 32767 ||
                outW * m_nBytesPerPixel > (1 << 20);
  // The call still returns 0 for such a window. The caller sees it as a size of 0 by 0 from
  // GetScanParameter(), and StartScan() refuses it with 4.
  if (m_paramsBad) {
    DebugPrint("CTScanner_N::SetScanParameter: the window cannot be scanned");
    m_outWidth = m_outLength = 0;
    m_winWidth = 0;
    m_winLength = 96;
  } else {
    m_outWidth = static_cast<uint32_t>(outW);
    m_outLength = static_cast<uint32_t>(outL);
    m_ScanParameter.left = static_cast<int16_t>(left);
    m_ScanParameter.top = static_cast<int16_t>(top);
    m_ScanParameter.right = static_cast<int16_t>(right);
    m_ScanParameter.bottom = static_cast<int16_t>(bottom);
  }
  // Tests the stored source, so a scanSrc of 0 after an earlier 5 lands here too. In this branch
  // and the next, ManualDuplex stays 0 from the clearing at the top.
  if (m_nSource == 4) {
    m_ScanParameter.Source = 1;
  } else if (scanSrc == 8) {
    m_ScanParameter.Source = 1;
  } else {
    m_ScanParameter.Source = colorMode == 3 ? 1 : static_cast<uint8_t>(scanSrc & 0xFF);
    m_ScanParameter.ManualDuplex = scanSrc == 3 ? 1 : 0;
  }
  const uint64_t outBytesPerLine = uint64_t(m_outWidth) * m_nBytesPerPixel;
  // Mode 0 travels from the device at 8 bits a pixel but is counted here at one bit, with each
  // line rounded up to whole bytes: 2480 pixels take 310 bytes, and 3508 lines take 1087480.
  const uint64_t pageBytes =
      colorMode == 0 ? uint64_t(m_outLength) * ((uint64_t(m_outWidth) + 7) / 8) : uint64_t(m_outLength) * outBytesPerLine;
  m_pool.SetDataSize(static_cast<int>(std::min<uint64_t>(pageBytes, 0x7FFFFFFF)));
  m_pool.SetTwainMode(true);
  // The edge widths are millimetres turned into pixels and cut down to whole numbers: at 300 dpi,
  // 1.5 mm gives 17, 2 mm gives 23 and 2.5 mm gives 29.
  const int side = static_cast<int>(resX * 1.5 / 25.4);
  if (m_nSource == 0) {
    m_sharpLen = {side, 0, static_cast<int>(2.0 * resX / 25.4), 0};
  } else {
    m_sharpLen = {side, side, static_cast<int>(resX * 2.5 / 25.4), side};
  }
  const int64_t cutX = (int64_t(startX) * res / 1200 + 3) / 4 * 4;
  const int64_t cutY = int64_t(startY) * res / 1200;
  // What the window's start already cuts off is taken from the edge. A startX of 40 at 300 dpi is
  // 10 pixels, rounded up to 12, so a leftLen of 17 becomes 5. A cut wider than the edge leaves 0.
  m_sharpLen.leftLen = cutX > m_sharpLen.leftLen ? 0 : m_sharpLen.leftLen - static_cast<int>(cutX);
  m_sharpLen.TopLen = cutY > m_sharpLen.TopLen ? 0 : m_sharpLen.TopLen - static_cast<int>(cutY);
  // Replaces the whole result, including the reduction for the window's start.
  if (g_bIsPirraA3) m_sharpLen = {side, side, side, side};
  return 0;
}

// Reports the size without the rounding to 32 and the 96-line minimum that go into the device's
// record.
int CTScanner_N::GetScanParameter(int* pixelsPerLine, int* totalLines) {
  if (pixelsPerLine) *pixelsPerLine = static_cast<int>(m_outWidth);
  if (totalLines) *totalLines = static_cast<int>(m_outLength);
  return 0;
}

int CTScanner_N::SetScanParameterAdj(const int* bright, const int* contrast, const int* curve, int gamma,
                                     int threshold, int descreen, int fade) {
  // A null array sets its four values to 0. An array that is given must hold four entries.
  for (int i = 0; i < 4; ++i) {
    m_adj.iBright[i] = bright ? bright[i] : 0;
    m_adj.iContrast[i] = contrast ? contrast[i] : 0;
    m_adj.Curver[i] = curve ? curve[i] : 0;
  }
  m_adj.iGamma = gamma;
  m_adj.Threshold = threshold;
  m_adj.iDescreen = descreen;
  m_adj.iFade = fade;
  return 0;
}

int CTScanner_N::SetCallBackFun(pCallBackFun fn, void* pReceiver) {
  m_callback = fn;
  m_pReceiver = pReceiver;
  return 1;
}

int CTScanner_N::GetCurScanLineNum(int* current, int* total) {
  if (current) *current = static_cast<int>(std::lround(m_nPercent * 0.9));
  if (total) *total = 254;
  return 0;
}

void CTScanner_N::notify(int msg, int err) {
  // Only these four messages are remembered, so an abort does not disturb the progress that
  // CancelScan() reads from m_lastNotify.
  if (msg == eScnrNotify_startjob || msg == eScnrNotify_startpage || msg == eScnrNotify_endpage ||
      msg == eScnrNotify_endjob)
    m_lastNotify = msg;
  // During a job the callback runs on the scan thread, so a slow callback holds up the device
  // exchange.
  if (m_callback) m_callback(m_pReceiver, msg, err, nullptr);
}

// ---- the job ----

int CTScanner_N::StartScan() {
  const int st = m_state;
  // A job that is running, or has ended with its state not yet set back to open, counts as
  // started: no second job begins.
  if (st == NState_Start || st == NState_Ended) return 0;
  if (st != NState_Open || m_paramsBad || !m_stream) {
    m_nLastError = 4;
    return 4;
  }
  // The previous job's thread may still be finishing, and its handle must be closed before the new
  // one takes its place.
  if (m_hThread) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  // Emptied here, before the job's thread exists: the pool's reader side is
  // the caller's, who may already wait for the first page.
  m_pool.EmptyPool();
  m_PageNum = 0;
  m_ReadPages = 0;
  m_state = NState_Start;
  m_bAbortScan = false;
  // Set before the thread runs: a status query right after the start sees the job.
  m_bScanning = true;
  // Created suspended so that the handle is stored and the priority set before the thread runs its
  // first step.
  m_hThread = CreateThread(nullptr, 0, &CTScanner_N::ScanThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (!m_hThread) {
    // Takes back the flag set above and stops the state, so that a waiting reader leaves. The
    // cause, 10, goes to m_nLastError, while the caller gets 4.
    m_bScanning = false;
    m_nLastError = 10;
    m_state = NState_Stop;
    return 4;
  }
  SetThreadPriority(m_hThread, THREAD_PRIORITY_TIME_CRITICAL);
  ResumeThread(m_hThread);
  return 0;
}

DWORD WINAPI CTScanner_N::ScanThreadProc(void* self) {
  // These flags belong to the calling thread, so they are set here and not in StartScan(). They
  // keep the system awake for the length of the job and lapse when the thread ends.
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED);
  static_cast<CTScanner_N*>(self)->ScanThreadBody();
  return 0;
}

int CTScanner_N::ScanThreadBody() {
  m_bScanning = true;
  m_bPushScan = g_nPushScan != 0;
  Scan_N();
  m_bScanning = false;
  m_nPercent = 0;
  return 0;
}

// Sends one message and waits for its reply. After a failed send no reply is read, since none
// would belong to this message.
int CTScanner_N::exchange(int nMsg, uint32_t len, const void* data) {
  const int sent = SendMsg_N(nMsg, len, data);
  if (sent != N_OK) return sent;
  return GetRespond_N(nMsg);
}

// Runs the job as a chain of steps: lock, read and write the settings, check the paper, begin,
// fetch images, end, unlock. A failed step leaves its code in nError and goes to Msg_Error_N,
// which picks the way out. begun and locked record what the device still holds, so that the way
// out undoes no more than was done.
int CTScanner_N::Scan_N() {
  int step = Msg_LockScanResource_N;
  bool begun = false, locked = false;
  int nError = N_OK;
  m_paperPresent = true;
  m_bStop = false;
  m_Cancel_N = false;
  m_bAbortScan = false;
  m_nRootCause = 0;
  m_PageNum = 0;
  m_ReadPages = 0;
  m_iPushStatus = 13;
  notify(eScnrNotify_startjob);
  for (;;) {
    // A stop is acted on between steps. m_Cancel_N marks that the request has gone out, so a stop
    // already sent by CancelScan() is not sent again. Once the job is at its end steps there is
    // nothing left to stop.
    if (m_bStop && step != Msg_ScanEnd_N && step != Msg_End_N && !m_Cancel_N) {
      m_Cancel_N = true;
      if (SendMsg_N(Msg_ScanRequestStop_N, 0, nullptr) != N_OK) {
        DebugPrint("Scan_N: the stop request was not sent");
        m_bScanning = false;
        if (m_state == NState_Start || m_state == NState_Stopping) m_state = NState_Stop;
        return 0;
      }
    }
    m_bStop = false;
    DebugPrint("Scan_N: step %d", step);
    switch (step) {
      case Msg_LockScanResource_N:
        nError = LockScanResource_N();
        if (nError == N_OK) {
          locked = true;
          step = Msg_GetJobSetting_N;
        } else {
          step = Msg_Error_N;
        }
        break;
      case Msg_GetJobSetting_N:
        nError = exchange(Msg_GetJobSetting_N);
        step = nError == N_OK ? Msg_SetJobSetting_N : Msg_Error_N;
        break;
      case Msg_SetJobSetting_N:
        nError = exchange(Msg_SetJobSetting_N, sizeof m_ScanParameter, &m_ScanParameter);
        step = nError == N_OK ? Msg_GetPaperDetected_N : Msg_Error_N;
        break;
      case Msg_GetPaperDetected_N:
        nError = exchange(Msg_GetPaperDetected_N);
        // N_NoDoc is not yet a failure here, because source 0 goes on without paper.
        if (nError != N_OK && nError != N_NoDoc) {
          step = Msg_Error_N;
        } else if (m_paperPresent || m_nSource == 0) {
          step = Msg_ScanBegin_N;
        } else {
          nError = N_NoDoc;
          // With automatic feeding, an empty feeder switches the job to source 0. m_nSource keeps
          // that value after the job, until a caller sets another source.
          if (g_nAutofeed) {
            m_nSource = 0;
            step = Msg_ScanBegin_N;
          } else {
            step = Msg_Error_N;
          }
        }
        break;
      case Msg_ScanBegin_N:
        nError = exchange(Msg_ScanBegin_N);
        if (nError == N_OK) {
          begun = true;
          step = Msg_RequestImage_N;
        } else {
          step = Msg_Error_N;
        }
        break;
      case Msg_RequestImage_N: {
        if (m_sleepTime && m_stream) m_stream->SetTimeout(m_sleepTime);
        const int r = GetImageData_N();
        // Waited for before the result is judged, so that no later step runs beside that thread.
        wait_adj_thread();
        nError = r;
        if (r == N_OK) {
          step = Msg_ScanEnd_N;
          m_lastNotify = eScnrNotify_endjob;
          m_nImageSize_N = 0;
          if (m_state == NState_Stopping) {
            // The status first: a reader that sees the stop returns the status it finds.
            m_nLastError = 30;
            m_Cancel_N = false;
            m_state = NState_Stop;
          }
        } else if (r == N_Abort) {
          m_bAbortScan = true;
          notify(eScnrNotify_abort);
          step = Msg_Error_N;
        } else if (r == 8) {
          // The image phase exchanged the scan end itself: the state follows it.
          if (m_state == NState_Start) m_state = NState_Ended;
          step = Msg_End_N;
          m_lastNotify = eScnrNotify_endjob;
          m_PageNum += 10000;
          // Nothing is held any more, so the job goes straight to its end without another scan end
          // or unlock.
          begun = locked = false;
        } else {
          step = Msg_Error_N;
        }
        break;
      }
      case Msg_ScanEnd_N:
        if (m_state == NState_Start) m_state = NState_Ended;
        nError = exchange(Msg_ScanEnd_N);
        if (nError == N_OK) {
          step = Msg_UnLockScanResource_N;
          begun = false;
          m_bStop = false;
          // The added 10000 tells GetADFStatus() that the page count is final: 3 pages become
          // 10003.
          m_PageNum += 10000;
        } else {
          step = Msg_Error_N;
        }
        break;
      case Msg_UnLockScanResource_N: {
        // Cleared before the message goes out, so a busy reply to the unlock leads to the end of
        // the job and not back to this step.
        locked = false;
        const int sent = SendMsg_N(Msg_UnLockScanResource_N, 0, nullptr);
        if (sent != N_OK) {
          step = Msg_End_N;
          break;
        }
        nError = GetRespond_N(Msg_UnLockScanResource_N);
        step = nError == N_OK ? Msg_End_N : Msg_Error_N;
        break;
      }
      case Msg_Error_N:
        DebugPrint("Scan_N: Msg_Error_N, nError = %d", nError);
        // A job that failed inside its images leaves the device's unread
        // replies in the stream; they would answer the scan end.
        if (begun && nError != N_ScanEnd && nError != N_Abort && nError != 4) drain_input();
        switch (nError) {
          case N_ScanEnd:
            step = Msg_ScanEnd_N;
            break;
          case N_Busy:
            SetError_N(nError);
            // Undoes the furthest stage reached: a begun scan is ended first, and that step leads
            // on to the unlock; a lock alone is only released; without either, the job just ends.
            step = begun ? Msg_ScanEnd_N : locked ? Msg_UnLockScanResource_N : Msg_End_N;
            break;
          case 4:
          case 16:
            // These codes, like the default below, end the job with no further message to the
            // device.
            SetError_N(nError);
            step = Msg_End_N;
            break;
          case 7: case 8: case 9: case 12: case 13: case 34: case 35: case 36: case 37: case 39: case 50: case 51:
            // The device can still answer after these errors, so the scan end is exchanged, which
            // on success goes on to the unlock.
            SetError_N(nError);
            step = Msg_ScanEnd_N;
            break;
          default:
            SetError_N(nError);
            step = Msg_End_N;
            break;
        }
        if (n_error_status(nError, m_bUsb) < 0 && nError != N_ScanEnd) {
          // A code with no status of its own: the job still ends, and a
          // reader waiting for a page must hear of it (a stop keeps its own status).
          if (m_nLastError == 0) m_nLastError = 4;
          m_state = NState_Stop;
        }
        break;
      case Msg_End_N:
      default: {
        const int e = m_nLastError;
        // Only these cases turn the state to stopped, which makes readers leave. After a normal
        // end the state stays as it is, so that pages still in the pool can be read.
        if (m_state == NState_Stopping || e == 7 || e == 2 || e == 6 || e == 30 || e == 12 || e == 3 ||
            (e == 4 && !locked)) {
          if (m_nLastError == 0) m_nLastError = 2;
          m_state = NState_Stop;
        }
        m_Cancel_N = false;
        // Cleared before the callback, so a caller that asks for the status from inside it finds
        // the job over.
        m_bScanning = false;
        notify(eScnrNotify_endjob);
        return 0;
      }
    }
  }
}

int CTScanner_N::CancelScan() {
  // Does nothing when no job runs or a stop is already under way, so repeated calls send one
  // request.
  if (m_state >= NState_Stopping || m_Cancel_N || m_bAbortScan || !m_bScanning) return 0;
  m_bStop = true;
  // An earlier error is kept: the reader then learns the first cause and not the cancel.
  if (m_nLastError == 0) m_nLastError = 2;
  // Before the job's end the device must be told to stop, and the stopping state gives readers
  // some time to see it happen. After the end there is nothing to send, so the state goes straight
  // to stopped.
  if (m_lastNotify < eScnrNotify_endjob) {
    // Set before sending, so that Scan_N(), running beside this call, does not send a second
    // request.
    m_Cancel_N = true;
    SendMsg_N(Msg_ScanRequestStop_N, 0, nullptr);
    m_state = NState_Stopping;
  } else {
    m_state = NState_Stop;
  }
  return 0;
}

int CTScanner_N::AbortScan() {
  // No message is sent from here. Scan_N() finds the flag between two steps and sends the stop
  // request itself, unless m_Cancel_N shows that one has gone out.
  m_bStop = true;
  m_nLastError = 2;  // before the stop: a reader that sees it returns this
  if (m_lastNotify > 8) m_Cancel_N = false;
  m_state = NState_Stop;
  return 0;
}

// Waits until the pool has data and copies it out. It returns 5 at the end of the data and the
// job's error once the state is stopped or closed.
int CTScanner_N::ReadScanData(BYTE* buffer, int length, int* bytesRead) {
  int dummy = 0;
  int& read = bytesRead ? *bytesRead : dummy;
  read = 0;
  int waits = 0;
  while (m_state != NState_Close && m_state != NState_Stop) {
    const int w = m_pool.WaitForDataLen(length);
    if (w == POOL_EOF) return 5;
    // Counted only while stopping: after 30 further waits the reader gives up with 2, even if the
    // device has not yet ended its job.
    if (m_state == NState_Stopping && ++waits > 30) {
      DebugPrint("user cancel, wait FW stop scanning!");
      m_nLastError = 2;
      return 2;
    }
    if (w == POOL_READY) {
      int got = 0;
      const int rc = m_pool.Get(buffer, length, &got);
      read = got;
      return rc;
    }
  }
  read = 0;
  // Leaving the loop means that the job was stopped or closed, so the caller must not get 0, which
  // would look like a good read.
  if (m_nLastError == 0) m_nLastError = 4;
  return m_nLastError;
}

// ---- feeder and push status ----

int CTScanner_N::feeder_check() {
  // The scan thread owns the stream while its job runs: answer from the job.
  if (m_bScanning) return m_paperPresent || m_nSource == 0 ? 1 : 0;
  m_paperPresent = true;
  int r = LockScanResource_N();
  if (r != N_OK) {
    SetError_N(r);
    return 0;
  }
  r = exchange(Msg_GetJobSetting_N);
  if (r == N_OK) {
    // Sends back the settings last received from the device with only the source changed. The copy
    // leaves both that record and the prepared m_ScanParameter untouched for the next job.
    JobSetting_N js = m_ScanParameterFromFW;
    js.Source = static_cast<uint8_t>(m_nSource & 0xFF);
    r = exchange(Msg_SetJobSetting_N, sizeof js, &js);
  }
  if (r != N_OK) {
    // The check ends with no document, but the scanner is not left locked.
    if (exchange(Msg_UnLockScanResource_N) != N_OK) DebugPrint("feeder check: unlock failed");
    SetError_N(r);
    return 0;
  }
  // Sent and answered in two calls because exchange() would not show which half failed, and a
  // failed send is stored here as it is.
  const int sent = SendMsg_N(Msg_GetPaperDetected_N, 0, nullptr);
  if (sent != N_OK) {
    m_nLastError = sent;
    return 0;
  }
  r = GetRespond_N(Msg_GetPaperDetected_N);
  bool present = false, noPaper = false;
  if (r == N_OK || r == N_NoDoc) {
    present = m_paperPresent || m_nSource == 0;
    noPaper = !present;
  }
  const int unlock = exchange(Msg_UnLockScanResource_N);
  // The missing paper takes precedence over the result of the unlock, because GetADFStatus()
  // recognises an empty feeder by this 7.
  if (noPaper)
    m_nLastError = 7;
  else
    SetError_N(unlock);
  return present ? 1 : 0;
}

int CTScanner_N::IsDocumentInFeeder() { return feeder_check(); }

// Without a job it asks the feeder itself; during one it waits until the page counters or an error
// give the answer. 0 means that a page is to be had, 7 that there is none, and 2 that the job was
// cancelled.
int CTScanner_N::GetADFStatus() {
  auto idle = [&]() {
    if (feeder_check()) return 0;
    // An empty feeder is an ordinary answer, given as 23 when automatic feeding is on. Other
    // failures stop the state and return their own code.
    if (m_nLastError == 7) return g_nAutofeed ? 23 : 7;
    m_state = NState_Stop;
    return static_cast<int>(m_nLastError);
  };
  const int st = m_state;
  if (st == NState_Open) return idle();
  if (st != NState_Start && st != NState_Ended && st != NState_Stopping) return 7;
  // Limits the wait to 120 seconds, after which the answer is 7.
  const ULONGLONG deadline = GetTickCount64() + 120000;
  for (;;) {
    const int e = m_nLastError;
    if (e == 2) return 2;
    if (e != 0 || GetTickCount64() >= deadline) return 7;
    const int pages = m_PageNum;
    if (pages >= 10000) {
      // With 10003 and 2 pages read, 3 is more than 2, so one page is left. Once all are read, the
      // state goes back to open, which lets StartScan() begin the next job.
      if (pages - 10000 > m_ReadPages) return 0;
      if (m_state == NState_Open) return idle();
      m_state = NState_Open;
      return 7;
    }
    if (pages > m_ReadPages) return 0;
    Sleep(100);
    // Compared again after the sleep, since a page may have arrived meanwhile and must be reported
    // before the push status.
    if (m_bPushScan && m_iPushStatus == 24 && m_PageNum == m_ReadPages) return 24;
  }
}

int CTScanner_N::GetNextPushStatus() {
  // Turns on the test for 24 in GetADFStatus(). The other nonzero answers, such as 7 and 23, are
  // all reported as 2.
  m_bPushScan = true;
  const int r = GetADFStatus();
  return r == 0 ? 0 : r == 24 ? 24 : 2;
}

// ---- the fuzz harness's way in ----

void CTScanner_N::use_stream_for_test(std::unique_ptr<ITStream> stream, bool usb) {
  // The flag must match the type of the stream, because break_off() casts by it.
  m_stream = std::move(stream);
  m_bUsb = usb;
  m_state = NState_Open;
}

int CTScanner_N::run_job_for_test() {
  // Does the same preparation as StartScan() but runs the job on the caller's thread, so the
  // result is complete on return.
  m_pool.EmptyPool();
  m_state = NState_Start;
  m_bScanning = true;
  Scan_N();
  wait_adj_thread();
  m_bScanning = false;
  return m_nLastError;
}

FamilyFactory n_family_factory() {
  FamilyFactory f;
  // Gives null when memory runs out, so whoever calls create must test for it. The two casts below
  // are valid only for objects that came from here.
  f.create = []() -> IScanner* { return new (std::nothrow) CTScanner_N(); };
  f.set_source = [](IScanner* s, int source) { static_cast<CTScanner_N*>(s)->set_source(source); };
  f.cancel_cause = [](IScanner* s) { return static_cast<CTScanner_N*>(s)->GetCancelCause(); };
  return f;
}

namespace {
// The family is part of every build that carries its sources.
const bool registered = [] {
  // Runs while static objects are initialised, whose order between source files is not fixed, so
  // register_family() must work before main() starts.
  register_family(ScannerFamily::N, n_family_factory());
  return true;
}();
}  // namespace

}  // namespace velkor
