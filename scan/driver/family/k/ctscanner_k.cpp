// The K family's scanner object: open and close, the parameters and the
// window, the job's message loop on the scan thread, stop and abort, the
// caller's reads and the feeder queries.
#include "ctscanner_k.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>
#include <new>

namespace velkor {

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

// The bounded repetitions of the job.
constexpr int kVersionTries = 10;
constexpr int kNoImageWaits = 2500;
constexpr int kWakingAnswers = 20;
// No window of this family comes near it.
constexpr uint64_t kMaxPageBytes = 1ull << 30;

// The two channels over the K-mode stream's pipe handles.
class UsbPipes_K : public KPipes {
 public:
  explicit UsbPipes_K(CUSBStream* s) : s_(s) {}
  DWORD Read(KChannel ch, void* buffer, DWORD length, DWORD* got) override {
    *got = 0;
    HANDLE h = ch == KChannel::Lock ? s_->m_hWrite : s_->m_hIn2;  // endpoints 0x81 and 0x82
    if (!h) return ERROR_INVALID_HANDLE;
    return ReadFile(h, buffer, length, got, nullptr) ? 0 : ::GetLastError();
  }
  DWORD Write(KChannel ch, const void* buffer, DWORD length, DWORD* put) override {
    *put = 0;
    HANDLE h = ch == KChannel::Lock ? s_->m_hRead : s_->m_hOut2;  // endpoints 0x01 and 0x02
    if (!h) return ERROR_INVALID_HANDLE;
    return WriteFile(h, buffer, length, put, nullptr) ? 0 : ::GetLastError();
  }
  void SetTimeout(int seconds) override { s_->SetTimeout(seconds); }

 private:
  CUSBStream* s_;
};

}  // namespace

CTScanner_K::CTScanner_K() : m_effects(std::make_unique<CEffectLibrary>()) { init(); }
CTScanner_K::CTScanner_K(const std::u16string& effectLibrary)
    : m_effects(std::make_unique<CEffectLibrary>(effectLibrary)) {
  init();
}

void CTScanner_K::init() {
  m_pool.SetTwainMode(true);
  m_pageEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CTScanner_K::~CTScanner_K() {
  if (m_hThread) Close();
  m_pipes.reset();
  m_stream.reset();
  m_pool.EmptyPool();
  if (m_pageEvent) CloseHandle(m_pageEvent);
}

// ---- open and close ----

int CTScanner_K::Open(const char* name) {
  g_bIsPlatformK = true;
  if (!is_usb_name(name)) {
    DebugPrint("CTScanner_K::Open(%s): not a USB device", name ? name : "(null)");
    return Velkor_STATUS_IO_ERROR;
  }
  auto s = std::unique_ptr<CUSBStream>(new (std::nothrow) CUSBStream());
  if (!s) return Velkor_STATUS_NO_MEMORY;
  const int rc = s->Open(name);
  if (rc != 0) {
    DebugPrint("CTScanner_K::Open: the stream answered %d", rc);
    return rc == kStreamNoDevice ? Velkor_STATUS_UNCONNECT : rc;
  }
  m_stream = std::move(s);
  m_pipes = std::make_unique<UsbPipes_K>(m_stream.get());
  m_ScannerState = KState_Open;
  return 0;
}

int CTScanner_K::Close() {
  if (m_hThread) {
    for (int i = 0; i < 30 && m_stopping; ++i) Sleep(1000);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  m_pipes.reset();
  if (m_stream) {
    m_stream->Close();
    m_stream.reset();
  }
  m_pool.EmptyPool();
  DebugPrint("close value :%d", m_nLastError.load());
  return m_nLastError;
}

int CTScanner_K::LockDevice() {
  // 3 while another holder has the port lock, else 0.
  return m_stream ? LockPort(m_stream.get()) : 0;
}

int CTScanner_K::UnlockScanner() {
  if (m_stream) UnlockPort(m_stream.get());
  return 0;
}

// ---- parameters ----

int CTScanner_K::SetScanParameter(int resX, int resY, int colorMode, int startX, int startY, int endX, int endY,
                                  int reserved, int scanSrc) {
  (void)reserved;
  DebugPrint("CTScanner_K::SetScanParameter: resX(%d), resY(%d), colorMode(%d), startX(%d), startY(%d), endX(%d), "
             "endY(%d), scanSrc(%d)",
             resX, resY, colorMode, startX, startY, endX, endY, scanSrc);
  // 1200 / resX sizes the device's page, and a window must lie on the glass
  // in the right order: nothing else can be fitted without reading outside it.
  const int64_t w64 = (int64_t(endX) - startX) * resX / 1200;
  const int64_t h64 = (int64_t(endY) - startY) * resX / 1200;
  const uint64_t bpp = colorMode == 2 || colorMode == 3 ? 3 : 1;
  if (resX < 1 || resX > 1200 || startX < 0 || startY < 0 || w64 < 0 || h64 < 0 ||
      uint64_t(w64) * uint64_t(h64) * bpp > kMaxPageBytes) {
    DebugPrint("CTScanner_K::SetScanParameter: the window cannot be scanned");
    return 18;
  }
  m_resX = resX;
  m_colorMode = colorMode;
  m_startX = startX;
  m_startY = startY;
  m_nEndX = endX;
  m_nEndY = endY;
  m_scanSrc = scanSrc;
  if ((endX > 10206 || endY > 16820) && (colorMode == 2 ? resX > 300 : resX > 600)) return 18;
  m_nWidth = static_cast<uint32_t>(w64);
  m_nHeight = static_cast<uint32_t>(h64);
  m_bytesPerPixel = static_cast<uint32_t>(bpp);
  m_bytesPerRow = colorMode == 0 ? (uint64_t(m_nWidth) + 7) / 8 : uint64_t(m_nWidth) * bpp;
  m_pool.SetDataSize(static_cast<int>(uint64_t(m_nHeight) * m_bytesPerRow));
  m_pool.SetTwainMode(true);
  return 0;
}

int CTScanner_K::GetScanParameter(int* pixelsPerLine, int* totalLines) {
  if (pixelsPerLine) *pixelsPerLine = static_cast<int>(m_nWidth);
  if (totalLines) *totalLines = static_cast<int>(m_nHeight);
  return 0;
}

int CTScanner_K::SetScanParameterAdj(const int* bright, const int* contrast, const int* curve, int gamma,
                                     int threshold, int descreen, int fade) {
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
  DebugPrint("  iContrast all :%d ,R:%d ,G:%d ,B:%d ", a.iContrast[0], a.iContrast[1], a.iContrast[2],
             a.iContrast[3]);
  DebugPrint("  Curver    all :%d ,R:%d ,G:%d ,B:%d ", a.Curver[0], a.Curver[1], a.Curver[2], a.Curver[3]);
  DebugPrint("  iGamma :%d , Threshold :%d , iDescreen :%d , iFade :%d ", a.iGamma, a.Threshold, a.iDescreen,
             a.iFade);
  return 0;
}

int CTScanner_K::SetCallBackFun(pCallBackFun fn, void* pReceiver) {
  DebugPrint("CTScanner_K::SetCallBackFun(pCallBackFun CallBackFun, void *pReceiver)");
  m_callback = fn;
  m_pReceiver = pReceiver;
  return 1;
}

int CTScanner_K::GetCurScanLineNum(int* current, int* total) {
  if (total) *total = 254;
  if (current && m_nWidth != 0) *current = static_cast<int>(m_pool.GetWriteBytes() / (uint64_t(m_nWidth) * m_bytesPerPixel));
  return 0;
}

void CTScanner_K::notify(int msg) {
  if (m_callback) m_callback(m_pReceiver, msg, 0, nullptr);
}

void CTScanner_K::set_error(int status) {
  m_nLastError = status;
  m_ScannerState = KState_Stop;
}

// ---- the job ----

int CTScanner_K::StartScan() {
  const int st = m_ScannerState;
  if (st == KState_Start || st == 2) return 0;
  if (st != KState_Open || !m_pipes) return 4;
  if (m_hThread) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  // Emptied before the thread exists: the pool's reader is the caller, who may already wait.
  m_pool.EmptyPool();
  m_PageNum = 0;
  m_ReadPages = 0;
  m_ScannerState = KState_Start;
  m_threadRunning = true;
  m_hThread = CreateThread(nullptr, 0, &CTScanner_K::ScanThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (!m_hThread) {
    m_threadRunning = false;
    set_error(Velkor_STATUS_NO_MEMORY);
    return 4;
  }
  SetThreadPriority(m_hThread, THREAD_PRIORITY_TIME_CRITICAL);
  ResumeThread(m_hThread);
  return 0;
}

DWORD WINAPI CTScanner_K::ScanThreadProc(void* self) {
  static_cast<CTScanner_K*>(self)->ScanThreadBody();
  return 0;
}

int CTScanner_K::ScanThreadBody() {
  m_threadRunning = true;
  Scan_K();
  m_threadRunning = false;
  if (m_pageEvent) SetEvent(m_pageEvent);
  return 0;
}

int CTScanner_K::exchange(KChannel ch, int nMsg) {
  const int sent = SendMsg_K(nMsg, 0);
  if (sent != K_OK) return sent;
  select(ch);
  return GetRespond_K(nMsg);
}

int CTScanner_K::window_tests() const {
  if (m_scannerType == 0 && m_scanSrc == 0) return K_NoFlatbed;
  if (m_scannerType == 2 && m_nEndX >= 14000 && m_nEndY >= 19800) return m_colorMode == 3 ? K_OK : K_LargeWindow;
  if (m_scannerType == 2 && m_scanSrc == 0 && (m_nEndX > 10230 || m_nEndY > 16840)) {
    DebugPrint("m_nEndX > 10230 || m_nEndY > 16840");
    return K_FlatbedTooLarge;
  }
  return K_OK;
}

void CTScanner_K::StartPage() {
  if (!m_stopping) {
    DebugPrint("StartPage()");
    m_pool.ResetPool();
    m_received = 0;
    ++m_PageNum;
    if (m_pageEvent) SetEvent(m_pageEvent);
    notify(eScnrNotify_startpage);
  }
}

int CTScanner_K::Scan_K() {
  DebugPrint("Scan_K()<-----");
  m_lockId.clear();
  m_ImageSize = 0;
  m_twoSided = m_scanSrc == 3;
  m_paper = true;
  m_secondCameraPending = false;
  m_cancel = false;
  m_stopping = false;
  m_cameraId = 0x12;
  m_PageNum = 0;
  m_ReadPages = 0;
  if (m_pipes) m_pipes->SetTimeout(10);
  notify(eScnrNotify_startjob);

  constexpr int kError = 1000, kEnd = 1001;
  int step = Msg_LockScanResource_K;
  int nError = K_OK;
  bool relocked = false;  // the first lock is given back and taken again
  int versionTries = 0, noImage = 0, waking = 0;
  for (;;) {
    if (m_cancel && step != kEnd) {
      m_stopping = true;
      if (SendMsg_K(Msg_ScanRequestStop_K, 0) != K_OK) {
        DebugPrint("Scan_K: the stop request was not sent");
        return 0;
      }
      select(KChannel::Command);
      const int r = GetRespond_K(Msg_ScanRequestStop_K);
      m_cancel = false;
      if (r != K_OK) {
        nError = r;
        step = kError;
      }
    }
    switch (step) {
      case Msg_LockScanResource_K: {
        nError = LockScanResource_K();
        if (nError == K_OK) {
          select(KChannel::Lock);
          nError = GetRespond_K(Msg_LockScanResource_K);
        }
        if (nError == K_OK)
          step = relocked ? Msg_CheckInterfaceVersion_K : Msg_UnLockScanResource_K;
        else
          step = kError;
        break;
      }
      case Msg_UnLockScanResource_K: {
        const bool first = !relocked;
        relocked = true;
        int r = UnLockScanResource_K();
        if (r == K_OK) {
          select(KChannel::Lock);
          r = GetRespond_K(Msg_UnLockScanResource_K);
        }
        step = r == K_OK && first ? Msg_LockScanResource_K : kEnd;
        break;
      }
      case Msg_CheckInterfaceVersion_K: {
        const int sent = SendMsg_K(Msg_CheckInterfaceVersion_K, 0);
        if (sent != K_OK) {
          nError = K_CommFailure;
          step = kError;
          break;
        }
        select(KChannel::Command);
        const int r = GetRespond_K(Msg_CheckInterfaceVersion_K);
        if (r == K_OK) {
          step = Msg_Inquiry_K;
        } else if (m_stopping || ++versionTries >= kVersionTries) {
          DebugPrint("Scan_K: the interface version was not answered (%d)", r);
          nError = K_Transfer;
          step = kError;
        }
        break;
      }
      case Msg_Inquiry_K:
        nError = exchange(KChannel::Command, Msg_Inquiry_K);
        if (nError == K_OK) nError = window_tests();
        step = nError == K_OK ? Msg_GetConfig_K : kError;
        break;
      case Msg_GetConfig_K:
        nError = exchange(KChannel::Command, Msg_GetConfig_K);
        step = nError == K_OK ? Msg_SetConfig_K : kError;
        break;
      case Msg_SetConfig_K:
        nError = SendMsg_K(Msg_SetConfig_K, 0);
        if (nError == K_OK) nError = SendSetConfig_K();
        if (nError == K_OK) {
          select(KChannel::Command);
          nError = GetRespond_K(Msg_SetConfig_K);
        }
        step = nError == K_OK ? Msg_GetPaperDetected_K : kError;
        break;
      case Msg_GetPaperDetected_K:
        nError = exchange(KChannel::Command, Msg_GetPaperDetected_K);
        if (nError != K_OK) {
          step = kError;
        } else if (m_paper || m_scanSrc == 0) {
          step = Msg_CreateCamera_K;
        } else if (g_nAutofeed) {
          m_scanSrc = 0;
          m_twoSided = false;
          step = Msg_Inquiry_K;
        } else {
          nError = K_NoPaper;
          step = kError;
        }
        break;
      case Msg_CreateCamera_K:
      case Msg_WindowAdd_K: {
        const int index = m_secondCameraPending ? 1 : 0;
        m_cameraId = index ? 0x13 : 0x12;
        nError = SendMsg_K(step, 0);
        if (nError == K_OK) nError = step == Msg_CreateCamera_K ? SendCreateCamera_K(index) : SendWindowAdd_K(index);
        if (nError == K_OK) {
          select(KChannel::Command);
          nError = GetRespond_K(step);
        }
        if (nError != K_OK) {
          step = kError;
        } else if (m_twoSided && !m_secondCameraPending) {
          m_secondCameraPending = true;
        } else {
          m_secondCameraPending = false;
          m_cameraId = 0x12;
          step = step == Msg_CreateCamera_K ? Msg_WindowAdd_K : Msg_SetWindowOrder_K;
        }
        break;
      }
      case Msg_SetWindowOrder_K:
        nError = SendMsg_K(Msg_SetWindowOrder_K, 0);
        if (nError == K_OK) nError = SendWindowOrder_K();
        if (nError == K_OK) {
          select(KChannel::Command);
          nError = GetRespond_K(Msg_SetWindowOrder_K);
        }
        step = nError == K_OK ? Msg_ScanBegin_K : kError;
        break;
      case Msg_ScanBegin_K:
        nError = exchange(KChannel::Command, Msg_ScanBegin_K);
        step = nError == K_OK ? Msg_RequestHeader_K : kError;
        break;
      case Msg_RequestHeader_K:
        nError = exchange(KChannel::Command, Msg_RequestHeader_K);
        if (nError != K_OK) {
          step = kError;
        } else if (m_ImageSize > 0) {
          StartPage();
          noImage = 0;
          step = Msg_RequestImage_K;
        } else if (m_stopping || ++noImage > kNoImageWaits) {
          // A header without data is asked again at once, but not forever.
          step = Msg_ScanEnd_K;
        }
        break;
      case Msg_RequestImage_K:
        nError = ReceivePage();
        m_ImageSize = 0;
        step = nError == K_OK ? Msg_RequestHeader_K : kError;
        break;
      case Msg_ScanEnd_K:
        exchange(KChannel::Command, Msg_ScanEnd_K);
        step = Msg_UnLockScanResource_K;
        break;
      case kError:
        DebugPrint("Scan_K: error step, nError = %d", nError);
        switch (nError) {
          case K_NoImage:
            if (m_stopping || ++noImage > kNoImageWaits) {
              step = Msg_ScanEnd_K;
            } else {
              Sleep(100);
              step = Msg_RequestHeader_K;
            }
            break;
          case K_EndOfOutput:
          case K_MultiFeed:
            step = Msg_ScanEnd_K;
            break;
          case K_WakingAgain:
            if (m_stopping || ++waking >= kWakingAnswers) {
              DebugPrint("Scan_K: the scanner does not wake");
              if (!m_stopping) set_error(Velkor_STATUS_INVALID_STATE);
              step = kEnd;
            } else {
              step = Msg_LockScanResource_K;
            }
            break;
          case K_Busy: {
            if (UnLockScanResource_K() == K_OK) {
              select(KChannel::Lock);
              GetRespond_K(Msg_UnLockScanResource_K);
            }
            set_error(Velkor_STATUS_DEVICE_BUSY);
            step = kEnd;
            break;
          }
          case K_CommFailure:
            set_error(Velkor_STATUS_INVALID_STATE);
            step = kEnd;
            break;
          default: {
            static const struct {
              int result, status;
            } kMap[] = {{K_Jam, 6},       {K_CoverOpen, 8},  {K_Critical, 19},     {K_Clean, 4},
                        {K_Transfer, 4},  {K_NoPaper, 7},    {K_NoFlatbed, 16},    {K_LargeWindow, 17},
                        {K_FlatbedTooLarge, 20}};
            step = kEnd;
            for (const auto& e : kMap)
              if (e.result == nError) {
                set_error(e.status);
                step = Msg_ScanEnd_K;
              }
            break;
          }
        }
        break;
      case kEnd:
      default:
        release_page_buffers();
        m_stopping = false;
        notify(eScnrNotify_endjob);
        return 0;
    }
  }
}

int CTScanner_K::AbortScan() {
  m_cancel = true;
  m_nLastError = Velkor_STATUS_CANCELLED;  // before the stop: a reader that sees it returns this
  m_ScannerState = KState_Stop;
  return 0;
}

int CTScanner_K::CancelScan() {
  m_cancel = true;
  if (m_nLastError == 0) m_nLastError = Velkor_STATUS_CANCELLED;  // before the stop, as above
  m_ScannerState = KState_Stop;
  return 0;
}

int CTScanner_K::ReadScanData(BYTE* buffer, int length, int* bytesRead) {
  int dummy = 0;
  int& read = bytesRead ? *bytesRead : dummy;
  read = 0;
  int notYet = 0;
  while (m_ScannerState != KState_Stop && m_ScannerState != KState_Close) {
    const int w = m_pool.WaitForDataLen(length);
    if (w == POOL_READY) {
      int got = 0;
      m_pool.Get(buffer, length, &got);
      read = got;
      return 0;
    }
    if (w == POOL_EOF) {
      DebugPrint("ERROR EOF!! AP require mora data than pool's data size .\n");
      return Velkor_STATUS_EOF;
    }
    if (++notYet > 300) {
      DebugPrint("m_nLastError = Velkor_OverTime\n");
      m_nLastError = Velkor_OverTime;
      return Velkor_OverTime;
    }
  }
  read = 0;
  DebugPrint("\nReadScan  return m_nLastError, m_nLastError= %d.\n", m_nLastError.load());
  if (m_nLastError == 0) {
    m_nLastError = Velkor_STATUS_INVALID_STATE;
    DebugPrint("\nA unexpect error occur in ReadScanData() !!!!!! m_nLastError = %d.\n", m_nLastError.load());
  }
  return m_nLastError;
}

int CTScanner_K::GetADFStatus() {
  DebugPrint("GetADFStatus()");
  DebugPrint("m_PageNum = %d, m_ReadPages = %d", m_PageNum.load(), m_ReadPages.load());
  if (m_threadRunning) {
    for (int i = 0; i < 30; ++i) {
      if (m_pageEvent) ResetEvent(m_pageEvent);
      if (m_PageNum > m_ReadPages) return 0;
      if (!m_threadRunning) return m_PageNum > m_ReadPages ? 0 : 7;
      // A second at most between looks; a page that starts or a job that ends answers at once.
      if (m_pageEvent)
        WaitForSingleObject(m_pageEvent, 1000);
      else
        Sleep(1000);
    }
    return 7;
  }
  return m_PageNum == 0 || m_PageNum > m_ReadPages ? 0 : 7;
}

// Lock, unlock and lock again, as the job begins.
bool CTScanner_K::lock_sequence() {
  for (int round = 0; round < 2; ++round) {
    if (LockScanResource_K() != K_OK) return false;
    select(KChannel::Lock);
    if (GetRespond_K(Msg_LockScanResource_K) != K_OK) return false;
    if (round == 1) return true;
    if (UnLockScanResource_K() != K_OK) return false;
    select(KChannel::Lock);
    GetRespond_K(Msg_UnLockScanResource_K);
  }
  return true;
}

int CTScanner_K::IsDocumentInFeeder() {
  // The scan thread owns the pipes while its job runs: answer from the job.
  if (m_threadRunning) {
    const int in = m_paper ? 1 : 0;
    DebugPrint("IsDocumentInFeeder: %d", in);
    return in;
  }
  if (m_pipes) m_pipes->SetTimeout(10);
  m_paper = true;
  m_lockId.clear();
  int in = 0;
  if (lock_sequence()) {
    m_paperByte = false;
    if (exchange(KChannel::Command, Msg_GetPaperDetected_K) == K_OK && m_paperByte) in = 1;
    if (UnLockScanResource_K() == K_OK) {
      select(KChannel::Lock);
      GetRespond_K(Msg_UnLockScanResource_K);
    }
  }
  DebugPrint("IsDocumentInFeeder: %d", in);
  return in;
}

// ---- the way in for tests ----

void CTScanner_K::use_pipes_for_test(std::unique_ptr<KPipes> pipes) {
  m_pipes = std::move(pipes);
  m_ScannerState = KState_Open;
}

int CTScanner_K::run_job_for_test() {
  m_pool.EmptyPool();
  m_ScannerState = KState_Start;
  m_threadRunning = true;
  Scan_K();
  m_threadRunning = false;
  return m_nLastError;
}

FamilyFactory k_family_factory() {
  FamilyFactory f;
  f.create = []() -> IScanner* { return new (std::nothrow) CTScanner_K(); };
  return f;
}

namespace {
// The family is part of every build that carries its sources.
const bool registered = [] {
  register_family(ScannerFamily::K, k_family_factory());
  return true;
}();
}  // namespace

}  // namespace velkor
