// The default family's scanner object: open and close, the parameters, the
// job's start and its scan thread, the device library's notifications, and
// the caller's reads. Block conversion, the adjustment thread and the feeder
// and progress queries have files of their own.
#include "ctscanner.h"

#include "families.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace velkor {

using namespace mvScanApi;

namespace {

constexpr ULONGLONG kMinFreeBytes = 367001600ull;  // 350 MiB
constexpr DWORD kCancelGraceMs = 1000;  // for the device to end its job after a cancel

// "\\.\Usbscan" in the first 11 characters, case ignored.
bool is_usb_name(const char* name) {
  static const char prefix[] = "\\\\.\\usbscan";
  for (int i = 0; i < 11; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Total free bytes of the Windows folder's drive; the most there is when it cannot be told.
ULONGLONG windows_drive_free() {
  WCHAR dir[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryW(dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return ~0ull;
  std::u16string drive(dir, n);
  size_t colon = drive.find(u':');
  drive = colon == std::u16string::npos ? drive : drive.substr(0, colon + 1) + u"\\";
  ULARGE_INTEGER freeTotal{};
  if (!GetDiskFreeSpaceExW(drive.c_str(), nullptr, nullptr, &freeTotal)) return ~0ull;
  return freeTotal.QuadPart;
}

}  // namespace

// ---- construction ----

CTScanner::CTScanner() : m_effects(std::make_unique<CEffectLibrary>()) { init(); }

CTScanner::CTScanner(const std::u16string& effectLibrary)
    : m_effects(std::make_unique<CEffectLibrary>(effectLibrary)) {
  init();
}

void CTScanner::init() {
  m_state = State_Close;
  m_bUsb = true;
  m_nLastError = 0;
  m_enableImageProcess = 0;
  m_PageNum = 0;
  m_pageState = 3;
  m_duplexWait = 13;
  m_pushFlag = false;
  m_cancelled = false;
}

CTScanner::~CTScanner() {
  // The threads use the pools and the device: they end before either goes.
  m_jobEnded = true;
  for (HANDLE* h : {&m_hThread, &m_hAdjThread, &m_hPageFileThread}) {
    if (*h) {
      WaitForSingleObject(*h, INFINITE);
      CloseHandle(*h);
      *h = nullptr;
    }
  }
  if (m_device) {
    mvCloseScanner(m_device);
    mvReleaseScanner(m_device);
    m_device = nullptr;
  }
  release_port_lock();
  m_stream.reset();
  m_effects.reset();
}

void CTScanner::fail(int status) {
  m_nLastError = status;
  m_state = State_Stop;
}

void CTScanner::release_port_lock() {
  if (m_hSecondLock) {
    CloseHandle(m_hSecondLock);
    m_hSecondLock = nullptr;
  }
  if (m_stream) UnlockPort(m_stream.get());
}

// ---- open and close ----

int CTScanner::Open(const char* name) {
  DebugPrint("CTScanner::Open %s", name ? name : "(null)");
  if (g_bIsTellan && g_bIsPirraA3) {
    // Each mode reads its page files its own way: one page cannot take both.
    DebugPrint("CTScanner::Open: IsTellan (or IsQK3907) and IsPirraA3 are both set; one mode at a time");
    return Velkor_STATUS_UNCONNECT;
  }
  int status = 0;
  std::u16string device;
  const bool usb = !name || is_usb_name(name);
  if (usb) {
    m_stream = std::make_unique<CUSBStream>();
    WCHAR path[32] = {};
    status = PortBusyMutex(m_stream.get(), path, name);
    device = path;
    m_bUsb = true;
  } else {
    WCHAR wide[100] = {};
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, 100) == 0) {
      DebugPrint(" CTScanner::Open MultiByteToWideChar fail");
      return 1;
    }
    device = wide;
    m_bUsb = false;
  }
  if (status == 0) {
    m_device = mvCreateScanner(device.c_str());
    if (!m_device) return Velkor_STATUS_UNCONNECT;
    if (mvOpenScanner(m_device) != 0) return Velkor_STATUS_UNCONNECT;
    m_state = State_Open;
  }
  return status;
}

int CTScanner::Close() {
  DebugPrint("int CTScanner::Close()");
  // After a cancel the device has a moment to end its job; one that stays
  // silent has its connection broken off, so the scan thread's read ends.
  if (m_cancelled && m_hThread && m_device && WaitForSingleObject(m_hThread, kCancelGraceMs) == WAIT_TIMEOUT) {
    DebugPrint("CTScanner::Close: the device did not end its job after the cancel");
    // Again while the thread runs: a USB read that began after a break-off still waits.
    do mvStopTransfer(m_device);
    while (WaitForSingleObject(m_hThread, 100) == WAIT_TIMEOUT);
  }
  for (HANDLE* h : {&m_hThread, &m_hAdjThread}) {
    if (*h) {
      WaitForSingleObject(*h, INFINITE);
      CloseHandle(*h);
      *h = nullptr;
    }
  }
  // The page-file thread ends with its job; one whose job never reported its end is told now.
  m_jobEnded = true;
  wait_page_file_thread();
  if (m_device) {
    if (mvIsScannerLocked(m_device)) mvUnlockScanner(m_device);
    mvCloseScanner(m_device);
    mvReleaseScanner(m_device);
    m_device = nullptr;
  }
  for (auto& p : m_planes) std::vector<BYTE>().swap(p);
  if (m_bUsb) release_port_lock();
  DebugPrint("close value :%d", m_nLastError.load());
  return m_nLastError;
}

int CTScanner::LockDevice() {
  if (!m_bUsb || !m_stream) return 0;
  if (m_hSecondLock) return 0;
  // LockPort keeps its mutex in the stream; the busy mutex stays there.
  HANDLE busy = m_stream->m_hMutex;
  m_stream->m_hMutex = nullptr;
  int rc = LockPort(m_stream.get());
  m_hSecondLock = m_stream->m_hMutex;
  m_stream->m_hMutex = busy;
  return rc;
}

int CTScanner::UnlockScanner() {
  if (m_bUsb) release_port_lock();
  m_state = State_Close;
  DebugPrint("CTScanner::UnlockScanner State_Close,m_nLastError:(%d)  ", m_nLastError.load());
  return 0;
}

// ---- parameters ----

int CTScanner::SetScanParameter(int resX, int resY, int colorMode, int startX, int startY, int endX, int endY,
                                int, int scanSrc) {
  DebugPrint("CTScanner::SetScanParameter: resX(%d), resY(%d), colorMode(%d), startX(%d), startY(%d), "
             "endX(%d), endY(%d), scanSrc(%d)",
             resX, resY, colorMode, startX, startY, endX, endY, scanSrc);
  GeometryInput in;
  in.resX = resX;
  in.resY = resY;
  in.colorMode = colorMode;
  in.startX = startX;
  in.startY = startY;
  in.endX = endX;
  in.endY = endY;
  in.scanSrc = scanSrc;
  in.tellan = g_bIsTellan;
  in.pirra = g_bIsPirraA3;
  in.idScan = g_nIDScan;
  in.scanCustom = g_nScanCustom;
  in.fillHole = fill_hole();
  in.previousSourceFlag = m_sourceFlag;
  m_geo = ComputeGeometry(in);
  const Geometry& g = m_geo;
  m_icolorMode = colorMode;
  m_scanSrc = scanSrc;
  m_resX = resX;
  m_sourceFlag = g.sourceFlag;
  DebugPrint("Image m_outWidth(%d), m_outLenght(%d)", static_cast<int>(g.outWidth), static_cast<int>(g.outLength));
  DebugPrint("1:Image width(%d), lenght(%d), m_outWidth(%d), m_outLenght(%d)", static_cast<int>(g.outWidth),
             static_cast<int>(g.inLength), static_cast<int>(g.outWidth), static_cast<int>(g.outLength));
  DebugPrint("colorMode:%d", colorMode);
  DebugPrint("CTScanner::SetScanParameter: ScanWindow top  (%d), left(%d), right  (%d), bottom(%d)", g.window.t,
             g.window.l, g.window.r, g.window.b);
  DebugPrint("CTScanner::SetScanParameter: reserved1  (%d)", g.reserved1);
  m_DataPoolToTwain.SetDataSize(static_cast<int>(g.outPageBytes));
  m_DataPoolToTwain.SetTwainMode(true);
  m_DataPoolToTwain.SetAutoOpen(true);
  m_DataPoolFormMFP.SetDataSize(static_cast<int>(g.rawPageBytes));
  DebugPrint("CTScanner::SetScanParameter: m_DataPoolToTwain, m_outLenght = %d,m_iLineBytesOut = %d",
             static_cast<int>(g.outLength), static_cast<int>(g.lineBytesOut));
  DebugPrint("CTScanner::SetScanParameter: m_DataPoolFormMFP, m_inLength = %d,m_iLineBytesIn = %d",
             static_cast<int>(g.inLength), static_cast<int>(g.lineBytesIn));
  DebugPrint(" xPos  (%d),yPos(%d)", g.xPos, g.yPos);
  DebugPrint("m_sharpLen.leftLen  (%d), m_sharpLen.TopLen(%d)", g.margins.leftLen, g.margins.TopLen);
  DebugPrint("m_sharpLen.rightLen  (%d), m_sharpLen.buttomLen(%d)", g.margins.rightLen, g.margins.buttomLen);
  return 0;
}

int CTScanner::GetScanParameter(int* pixelsPerLine, int* totalLines) {
  if (pixelsPerLine) *pixelsPerLine = static_cast<int>(m_geo.outWidth);
  if (totalLines) *totalLines = static_cast<int>(m_geo.outLength);
  m_pirraProgress = 0;
  DebugPrint(" *pPixelPerLine : %d;  *pTotalLines: %d  ", static_cast<int>(m_geo.outWidth),
             static_cast<int>(m_geo.outLength));
  return 0;
}

int CTScanner::SetScanParameterAdj(const int* bright, const int* contrast, const int* curve, int gamma,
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
  const int* b = m_adj.iBright;
  const int* c = m_adj.iContrast;
  const int* k = m_adj.Curver;
  DebugPrint("  iBright   all :%d ,R:%d ,G:%d ,B:%d ", b[0], b[1], b[2], b[3]);
  DebugPrint("  iContrast   all :%d ,R:%d ,G:%d ,B:%d ", c[0], c[1], c[2], c[3]);
  DebugPrint("  Curver   all :%d ,R:%d ,G:%d ,B:%d  ", k[0], k[1], k[2], k[3]);
  DebugPrint("  iGamma :%d", gamma);
  DebugPrint("  Threshold:%d ", threshold);
  DebugPrint("  iDescreen:%d ", descreen);
  DebugPrint("  iFade:%d ", fade);
  m_enableImageProcess = 1;
  if ((g_bIsTellan || g_bIsPirraA3) && threshold != -1) {
    m_adj.Threshold = RemapThreshold(threshold, g_nDefaultThreshold);
    DebugPrint(" New Threshold:%d ", m_adj.Threshold);
  }
  return 0;
}

int CTScanner::SetContinueFlag(bool flag) {
  m_bContinue = flag ? 1 : 0;
  return 1;
}

int CTScanner::SetCallBackFun(pCallBackFun fn, void* pReceiver) {
  m_callback = fn;
  m_pReceiver = pReceiver;
  return 1;
}

// ---- the job ----

int CTScanner::StartScan() {
  DebugPrint("CTScaner::StartScan, m_state: %d", m_state.load());
  // A scanner that failed or was cancelled keeps its status: the device is not started again.
  if (int err = m_nLastError; err != 0) {
    DebugPrint("CTScanner::StartScan: m_nLastError = %d", err);
    return err;
  }
  const int pages = m_PageNum;
  if (pages > 10000 && m_ReadPages >= pages - 10000) {
    DebugPrint("All page transfered (%d/%d), start another scan job", m_ReadPages.load(), pages - 10000);
  } else if (m_state == State_Start) {
    return 0;
  } else if (m_state != State_Open) {
    m_nLastError = Velkor_STATUS_INVALID_STATE;
    return Velkor_STATUS_INVALID_STATE;
  }
  if (!m_device) {
    fail(Velkor_STATUS_UNCONNECT);
    return Velkor_STATUS_INVALID_STATE;
  }
  // The previous job's thread has returned from mvStartScan by now, or is about to.
  if (m_hThread) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  m_state = State_Start;
  m_hThread = CreateThread(nullptr, 0, &CTScanner::ScanThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (!m_hThread) {
    DebugPrint("CTScanner::StartScan  State_Stop NULL == m_hThread");
    fail(Velkor_STATUS_NO_MEMORY);
    return Velkor_STATUS_INVALID_STATE;
  }
  SetThreadPriority(m_hThread, THREAD_PRIORITY_TIME_CRITICAL);
  ResumeThread(m_hThread);
  return 0;
}

DWORD WINAPI CTScanner::ScanThreadProc(void* self) { return static_cast<DWORD>(static_cast<CTScanner*>(self)->Scan()); }

int CTScanner::Scan() {
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED);
  auto failed = [&](const char* what, int devErr) {
    int status = DevErrToAPPErr(devErr);
    // The first cause stays: a cancel or a bad block is not overwritten by the job's own end.
    if (m_nLastError == 0) m_nLastError = status;
    m_state = State_Stop;
    DebugPrint("CTScanner::Scan: %s error: %d", what, m_nLastError.load());
    SetThreadExecutionState(ES_CONTINUOUS);
    return 0;
  };
  int rc;
  if (mvIsScannerLocked(m_device)) {
    DebugPrint("CTScanner::Scan: No need to call mvLockScanner, scanner already locked");
  } else {
    if (g_bSafe20 && (rc = mvTwoConfirm(m_device)) != 0) return failed("mvTwoConfirm", rc);
    if ((rc = mvLockScanner(m_device)) != 0) return failed("mvLockScanner", rc);
  }
  mvSetCallback(m_device, &CTScanner::ScanNotify, this);
  if ((rc = mvSetScanDefaultSetting(m_device)) != 0) return failed("mvSetScanDefaultSetting", rc);
  ScanSettings s;
  if ((rc = mvGetScanSetting(m_device, &s)) != 0) return failed("mvGetScanSetting", rc);

  const bool pirra = g_bIsPirraA3, tellan = g_bIsTellan;
  s.Resolution = m_resX;
  s.ScanType = m_geo.scanType;
  s.ScanWindow = m_geo.window;
  if (!pirra) ClipToScannable(s.ScanWindow, s.ScannableArea);
  s.SourceFlags |= m_sourceFlag;
  s.RemoteScan = 0;
  s.reserved1 = pirra ? m_geo.reserved1 : 0;
  if (pirra) s.CustomSize = m_geo.customSize;
  DebugPrint("settings.ScanType :%d  , m_settings.DataType:%d ", s.ScanType, s.DataType);
  DebugPrint("Remote scan:%d", s.RemoteScan);
  DebugPrint("settings.reserved1 :%d  , m_settings.reserved1:%d ", s.reserved1, m_geo.reserved1);
  m_settings = s;

  wait_adjustment_thread();
  mvSetScanMode(pirra ? 1 : tellan ? 2 : 0, static_cast<int>(m_geo.outWidth), static_cast<int>(m_geo.outLength),
                m_icolorMode == COLORTYPE_PREVIEW ? 1 : 0);
  if ((rc = mvSetScanSetting(m_device, &s)) != 0) return failed("mvSetScanSetting", rc);
  rc = m_startJob(m_device);
  DebugPrint("CTScanner::Scan: mvStartScan return %d, m_state = %d, m_nLastError = %d", rc, m_state.load(),
             m_nLastError.load());
  if (rc != 0) return failed("mvStartScan", rc);
  rc = mvUnlockScanner(m_device);
  DebugPrint("CTScanner::Scan: mvUnlockScanner return %d, m_state = %d, m_nLastError = %d", rc, m_state.load(),
             m_nLastError.load());
  SetThreadExecutionState(ES_CONTINUOUS);
  return 0;
}

int WINAPI CTScanner::ScanNotify(void* scanner, int message, int err, void* data) {
  if (!scanner) return -1;
  return static_cast<CTScanner*>(scanner)->HandleScanMsg(message, err, data);
}

int CTScanner::HandleScanMsg(int message, int err, void* data) {
  if (g_bIsTellan || g_bIsPirraA3) {
    HandlePageFileMsg(message, err, data);
    return 0;
  }
  switch (message) {
    case eScnrNotify_startjob:
      OnStartJob(err, data);
      break;
    case eScnrNotify_startpage:
      OnStartPage(err, data);
      break;
    case eScnrNotify_readblockinfo:
      OnBlockInfo(err, data);
      break;
    case eScnrNotify_imagedata:
      AddDataToPool(static_cast<const BYTE*>(data), err);
      break;
    case eScnrNotify_endpage:
      OnEndPage(err, data);
      break;
    case eScnrNotify_startMannalDuplexWait:
      DebugPrint("eScnrNotify_startMannalDuplexWait");
      m_inManualDuplexWait = true;
      Forward(message, err, data);
      break;
    case eScnrNotify_endMannalDuplexWait:
      DebugPrint("eScnrNotify_endMannalDuplexWait");
      m_duplexWaitEnded = GetTickCount64();
      m_inManualDuplexWait = false;
      Forward(message, err, data);
      break;
    case eScnrNotify_endjob:
      OnEndJob(err, data);
      break;
    case eScnrNotify_abort:
      OnAbort(err, data);
      break;
    default:
      break;
  }
  return 0;
}

void CTScanner::Forward(int message, int err, void* data) {
  if (m_callback) m_callback(m_pReceiver, message, err, data);
}

void CTScanner::OnStartJob(int err, void* data) {
  m_PageNum = 0;
  m_ReadPages = 0;
  m_pagesWhole = 0;
  m_adjPage = 0;
  m_adjDone = 0;
  m_inManualDuplexWait = false;
  Forward(eScnrNotify_startjob, err, data);
}

void CTScanner::OnStartPage(int err, void* data) {
  Forward(eScnrNotify_startpage, err, data);
  m_rowsReceived = 0;
  m_firstBlockOfPage = true;
  DebugPrint("new page");
  m_pageState = 2;
  // The scan thread reads the device and never waits here for the last
  // page's adjustment: its rows queue in the raw pool as a page file of their own.
  ++m_PageNum;
  m_adjPage = m_PageNum % 10000;
  // Without a page file for its rows (no temporary folder, say) or without its adjustment
  // thread the page could never reach the caller, who would wait for it for ever.
  if (!m_DataPoolFormMFP.ResetPool() || !start_adjustment_thread()) {
    fail(Velkor_STATUS_NO_MEMORY);
    mvCancelScan(m_device);
  }
  DebugPrint("new page begin");
  DebugPrint("eScnrNotify_startpage, received pages: %d", m_PageNum.load());
}

void CTScanner::OnBlockInfo(int err, void* data) {
  DataBlockInfo head{};
  if (data && err > 0) std::memcpy(&head, data, std::min<size_t>(static_cast<size_t>(err), sizeof head));
  m_BlockHead = head;
  m_blockType = head.DataType;
  DebugPrint("eScnrNotify_readblockinfo");
  Forward(eScnrNotify_readblockinfo, err, data);
}

void CTScanner::OnEndPage(int err, void* data) {
  Forward(eScnrNotify_endpage, err, data);
  DebugPrint("eScnrNotify_endpage");
  DebugPrint("itest %d, m_inLength %d", static_cast<int>(m_rowsReceived), static_cast<int>(m_geo.inLength));
  if (m_nLastError == 0) {
    m_DataPoolFormMFP.EndData();
    mark_page_whole();
  }
  m_pageState = 0;
}

void CTScanner::OnEndJob(int err, void* data) {
  Forward(eScnrNotify_endjob, err, data);
  m_inManualDuplexWait = false;
  // The job's error is in place before its end shows: GetADFStatus, which
  // waits for that end, must never see a failed job as one that ended well.
  const int status = err != 0 ? DevErrToAPPErr(err) : 0;
  if (status != 0) {
    if (m_nLastError == 0) m_nLastError = status;
    m_state = State_Stop;
  }
  m_PageNum += 10000;
  DebugPrint("eScnrNotify_endjob  error %d", err);
  m_pageState = 3;
  if (status != 0) DebugPrint("HandleScanMsg: eScnrNotify_endjob m_nLastError = %d", m_nLastError.load());
  if (m_bContinue) {
    DebugPrint("eScnrNotify_endjob  m_bContinue = %d, m_state = %d", m_bContinue.load(), m_state.load());
    m_state = State_Open;
  }
}

void CTScanner::OnAbort(int err, void* data) {
  DebugPrint("HandleScanMsg: eScnrNotify_abort");
  // The library reports every abort twice, first without its cause (err 0),
  // then with it (never 0). The status waits for the cause, so that a read
  // in between does not report a device's jam as a cancel.
  if (err != 0) {
    if (m_nLastError == 0 || m_nLastError == Velkor_STATUS_CANCELLED) m_nLastError = DevErrToAPPErr(err);
    m_state = State_Stop;
  }
  Forward(eScnrNotify_abort, err, data);
}

int CTScanner::ReadScanData(BYTE* buffer, int length, int* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  for (;;) {
    if (windows_drive_free() <= kMinFreeBytes) {
      m_nLastError = Velkor_STATUS_DISK_FULL;
      DebugPrint("\nReadScanData:: m_nLastError=%d", m_nLastError.load());
    }
    if ((state_stopped(m_state) || m_nLastError != 0) && whole_page_unread()) {
      // The pages finished before a failure go to the caller first; the
      // failure once the page's adjustment has ended without filling it.
      const bool adjusted = m_adjDone > m_ReadPages;
      if (m_DataPoolToTwain.WaitForDataLen(length) == POOL_READY) break;
      if (!adjusted) continue;
    }
    if (state_stopped(m_state) || m_nLastError != 0) {
      if (bytesRead) *bytesRead = 0;
      DebugPrint("\nReadScan  return m_nLastError, m_nLastError= %d.\n", m_nLastError.load());
      if (m_nLastError == 0) {
        DebugPrint("\nA unexpect error occur in ReadScanData() !!!!!! m_nLastError = %d.\n", m_nLastError.load());
        m_nLastError = Velkor_STATUS_INVALID_STATE;
      }
      return m_nLastError;
    }
    int w = m_DataPoolToTwain.WaitForDataLen(length);
    if (w == POOL_EOF) {
      DebugPrint("ERROR EOF!! AP require mora data than pool's data size .\n");
      return Velkor_STATUS_EOF;
    }
    if (w == POOL_GIVEN_UP && g_bIsPirraA3) return Velkor_OverTime;
    if (m_nLastError == Velkor_STATUS_UNCONNECT) {
      DebugPrint("CTScanner::ReadScanData:  Velkor_STATUS_UNCONNECT.\n");
      return Velkor_STATUS_UNCONNECT;
    }
    if (w == POOL_READY) break;
  }
  int got = 0;
  m_DataPoolToTwain.Get(buffer, length, &got);
  if (bytesRead) *bytesRead = got;
  return 0;
}

int CTScanner::CancelScan() {
  m_cancelled = true;
  m_state = State_Stop;
  DebugPrint("CTScanner::CancelScan  State_Stop");
  if (m_device) mvCancelScan(m_device);
  if (m_nLastError == 0) m_nLastError = Velkor_STATUS_CANCELLED;
  return 0;
}

int CTScanner::AbortScan() {
  CancelScan();
  return 0;
}

// ---- the family's factory ----

FamilyFactory default_family_factory() {
  FamilyFactory f;
  f.create = []() -> IScanner* { return new (std::nothrow) CTScanner(); };
  return f;
}

}  // namespace velkor
