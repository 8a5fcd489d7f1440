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

constexpr DWORD kBandRows = 64;
constexpr ULONGLONG kMinFreeBytes = 367001600ull;  // 350 MiB
constexpr ULONGLONG kNextPageWaitMs = 120000;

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

bool stopped(int state) { return state == State_Close || state == State_Stop; }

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
}

CTScanner::~CTScanner() {
  // The threads use the pools and the device: they end before either goes.
  for (HANDLE* h : {&m_hThread, &m_hAdjThread}) {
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
  if (g_bIsTellan || g_bIsPirraA3) {
    // The A3 modes deliver pages as files, which this build cannot take.
    DebugPrint("CTScanner::Open: Tellan and Pirra modes are not available");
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
  for (HANDLE* h : {&m_hThread, &m_hAdjThread}) {
    if (*h) {
      WaitForSingleObject(*h, INFINITE);
      CloseHandle(*h);
      *h = nullptr;
    }
  }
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

DWORD WINAPI CTScanner::AdjThreadProc(void* self) {
  return static_cast<DWORD>(static_cast<CTScanner*>(self)->DataAdj());
}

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

void CTScanner::wait_adjustment_thread() {
  if (m_hAdjThread) {
    WaitForSingleObject(m_hAdjThread, INFINITE);
    CloseHandle(m_hAdjThread);
    m_hAdjThread = nullptr;
  }
}

int WINAPI CTScanner::ScanNotify(void* scanner, int message, int err, void* data) {
  if (!scanner) return -1;
  return static_cast<CTScanner*>(scanner)->HandleScanMsg(message, err, data);
}

int CTScanner::HandleScanMsg(int message, int err, void* data) {
  auto callback = [&](int e) {
    if (m_callback) m_callback(m_pReceiver, message, e, data);
  };
  switch (message) {
    case eScnrNotify_startjob:
      m_PageNum = 0;
      m_ReadPages = 0;
      m_inManualDuplexWait = false;
      callback(err);
      break;
    case eScnrNotify_startpage:
      callback(err);
      m_rowsReceived = 0;
      m_firstBlockOfPage = true;
      DebugPrint("new page");
      m_pageState = 2;
      wait_adjustment_thread();
      ++m_PageNum;
      m_DataPoolFormMFP.ResetPool();
      m_hAdjThread = CreateThread(nullptr, 0, &CTScanner::AdjThreadProc, this, CREATE_SUSPENDED, nullptr);
      if (m_hAdjThread) {
        SetThreadPriority(m_hAdjThread, THREAD_PRIORITY_NORMAL);
        ResumeThread(m_hAdjThread);
      } else {
        // Without its adjustment thread the page could never reach the caller.
        fail(Velkor_STATUS_NO_MEMORY);
        mvCancelScan(m_device);
      }
      DebugPrint("new page begin");
      DebugPrint("eScnrNotify_startpage, received pages: %d", m_PageNum.load());
      break;
    case eScnrNotify_readblockinfo: {
      DataBlockInfo head{};
      if (data && err > 0) std::memcpy(&head, data, std::min<size_t>(static_cast<size_t>(err), sizeof head));
      m_BlockHead = head;
      m_blockType = head.DataType;
      DebugPrint("eScnrNotify_readblockinfo");
      callback(err);
      break;
    }
    case eScnrNotify_imagedata:
      AddDataToPool(static_cast<const BYTE*>(data), err);
      break;
    case eScnrNotify_endpage:
      callback(err);
      DebugPrint("eScnrNotify_endpage");
      DebugPrint("itest %d, m_inLength %d", static_cast<int>(m_rowsReceived), static_cast<int>(m_geo.inLength));
      if (m_nLastError == 0) m_DataPoolFormMFP.EndData();
      m_pageState = 0;
      break;
    case eScnrNotify_startMannalDuplexWait:
      DebugPrint("eScnrNotify_startMannalDuplexWait");
      m_inManualDuplexWait = true;
      callback(err);
      break;
    case eScnrNotify_endMannalDuplexWait:
      DebugPrint("eScnrNotify_endMannalDuplexWait");
      m_duplexWaitEnded = GetTickCount64();
      m_inManualDuplexWait = false;
      callback(err);
      break;
    case eScnrNotify_endjob: {
      callback(err);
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
      break;
    }
    case eScnrNotify_abort:
      DebugPrint("HandleScanMsg: eScnrNotify_abort");
      // The library reports every abort twice, first without its cause (err 0),
      // then with it (never 0). The status waits for the cause, so that a read
      // in between does not report a device's jam as a cancel.
      if (err != 0) {
        if (m_nLastError == 0 || m_nLastError == Velkor_STATUS_CANCELLED) m_nLastError = DevErrToAPPErr(err);
        m_state = State_Stop;
      }
      callback(err);
      break;
    default:
      break;
  }
  return 0;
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
  if (stopped(m_state) || m_nLastError != 0) {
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

int CTScanner::DataAdj() {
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
  DWORD processed = 0, putOnPage = 0;
  while (processed < rawPage) {
    const DWORD want = std::min<DWORD>(processed + kBandRows * lineIn, rawPage);
    while (m_DataPoolFormMFP.GetWriteBytes() < want) {
      // A failed job never completes the page: its status ends the wait as well.
      if (stopped(m_state) || m_nLastError != 0) {
        DebugPrint("Scan: While a band of data, an error occur, state(%d),m_nLastError:(%d)  ", m_state.load(),
                   m_nLastError.load());
        return 0;
      }
      Sleep(100);
    }
    const DWORD rows = std::min<DWORD>(kBandRows, (rawPage - processed) / lineIn);
    const DWORD bandBytes = rows * lineIn;
    for (;;) {
      int w = m_DataPoolFormMFP.WaitForDataLen(static_cast<int>(bandBytes));
      if (stopped(m_state) || m_nLastError != 0) {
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
    if (stopped(m_state)) {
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
    if (stopped(m_state) || m_nLastError != 0) {
      DebugPrint("Scan: While put data to data pool an error occur, state(%d),m_nLastError:(%d)", m_state.load(),
                 m_nLastError.load());
      return m_nLastError;
    }
    const DWORD lacking = g.outPageBytes > putOnPage ? g.outPageBytes - putOnPage : 0;
    const DWORD n = std::min(outBytes, lacking);
    if (n > 0) {
      int put = m_DataPoolToTwain.Put(p, static_cast<int>(n));
      if (put <= 0) DebugPrint("\nScan: Put data to buffer error!");
      putOnPage += put > 0 ? static_cast<DWORD>(put) : 0;
    }
    processed += bandBytes;
  }
  DebugPrint("CTScanner::DataAdj END");
  return 0;
}

int CTScanner::ReadScanData(BYTE* buffer, int length, int* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  for (;;) {
    if (windows_drive_free() <= kMinFreeBytes) {
      m_nLastError = Velkor_STATUS_DISK_FULL;
      DebugPrint("\nReadScanData:: m_nLastError=%d", m_nLastError.load());
    }
    if (stopped(m_state) || m_nLastError != 0) {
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

// ---- feeder and progress ----

int CTScanner::lock_and_ask_paper(const char* lockLog, ADFPaperStatus* answer, bool* tookLock, bool* asked) {
  *tookLock = false;
  *asked = false;
  if (!m_device) return Velkor_STATUS_UNCONNECT;
  int rc;
  if (!mvIsScannerLocked(m_device)) {
    if (g_bSafe20 && (rc = mvTwoConfirm(m_device)) != 0) {
      fail(DevErrToAPPErr(rc));
      DebugPrint("CTScanner::Scan: mvTwoConfirm error: %d", m_nLastError.load());
      return m_nLastError;
    }
    rc = 0;
    for (int i = 0; i < 3; ++i) {
      rc = mvLockScanner(m_device);
      Sleep(1000);
      if (rc == 0 || rc == kErrStatus10) break;
    }
    if (rc != 0) {
      fail(DevErrToAPPErr(rc));
      DebugPrint("CTScanner::GetADFStatus: mvLockScanner Velkor_STATUS_DEVICE_BUSY or Velkor_STATUS_DEVICELOCKED");
      return m_nLastError;
    }
    *tookLock = true;
    if (lockLog) DebugPrint("%s", lockLog);
  }
  rc = mvGetPaperStatus(m_device, answer);
  DebugPrint("ADFPaperStatus %d", static_cast<int>(*answer));
  *asked = rc == 0;
  return 0;
}

// GetADFStatus in State_Open: 0 paper, 7 (23 with autofeed) none, or an error.
int CTScanner::feeder_answer_open() {
  ADFPaperStatus answer = ADF_UNKNOWN;
  bool took = false, asked = false;
  int rc = lock_and_ask_paper(nullptr, &answer, &took, &asked);
  if (rc != 0) return rc;
  if (!asked) {
    // A feeder that cannot be asked is a device fault, not an empty tray.
    int err = m_device->device->m_LastError;
    return DevErrToAPPErr(err ? err : kErrRead);
  }
  if (answer == ADF_STATUS_ERROR) {
    int err = command_response_error(m_device->device->m_LastStatus);
    if (err != 0) return DevErrToAPPErr(err);
  }
  m_pageState = static_cast<int>(answer);
  if (answer != ADF_NO_PAPER) return 0;
  if (g_nAutofeed) return Velkor_STATUS_AUTOFEED_NO_DOCS;
  if (took) {
    int u = mvUnlockScanner(m_device);
    DebugPrint("CTScanner::GetADFStatus: Velkor_STATUS_NO_DOCS mvUnlockScanner return %d, m_state = %d, "
               "m_nLastError = %d",
               u, m_state.load(), m_nLastError.load());
  }
  return Velkor_STATUS_NO_DOCS;
}

int CTScanner::GetADFStatus() {
  int ret = 0;
  const int state = m_state;
  if (state == State_Open) {
    DebugPrint("GetADFStatus State_Open ");
    ret = feeder_answer_open();
  } else if (state == State_Start) {
    DebugPrint("GetADFStatus State_Start, wait for new page or end job event");
    const ULONGLONG begin = GetTickCount64();
    for (;;) {
      // The page counts first: a job's end shows only after its error (HandleScanMsg).
      const int pages = m_PageNum, read = m_ReadPages;
      const int err = m_nLastError;
      if (err == Velkor_STATUS_CANCELLED) return Velkor_STATUS_CANCELLED;
      // While the user turns the sheets the device is silent: that time is no time-out.
      const ULONGLONG since = std::max<ULONGLONG>(begin, m_duplexWaitEnded);
      const bool timedOut = !m_inManualDuplexWait && GetTickCount64() - since >= kNextPageWaitMs;
      if (err != 0 || timedOut) {
        DebugPrint("GetADFStatus: get next page TIMEOUT or m_nLastError = %d", err);
        // A jam or another device error is reported as such, never as the end of the paper.
        ret = err != 0 ? err : Velkor_STATUS_NO_DOCS;
        break;
      }
      if (pages >= 10000) {
        if (read < pages - 10000) {
          ret = 0;
        } else if (m_state == State_Open) {
          ret = feeder_answer_open();
        } else {
          m_state = State_Open;
          ret = Velkor_STATUS_NO_DOCS;
        }
        break;
      }
      DebugPrint("GetADFStatus, m_PageNum = %d, m_ReadPages = %d", pages, read);
      if (read < pages) {
        ret = 0;
        break;
      }
      Sleep(100);
      if (m_pushFlag && m_duplexWait == 24 && m_ReadPages == m_PageNum) return Velkor_STATUS_PUSH_NO_PAGE;
    }
  } else {
    ret = 0;
  }
  m_pageState = 0;
  DebugPrint("GetADFStatus ret:%d", ret);
  return ret;
}

int CTScanner::GetNextPushStatus() {
  m_pushFlag = true;
  int r = GetADFStatus();
  return r == 0 ? 0 : r == Velkor_STATUS_PUSH_NO_PAGE ? Velkor_STATUS_PUSH_NO_PAGE : Velkor_STATUS_CANCELLED;
}

int CTScanner::IsDocumentInFeeder() {
  ADFPaperStatus answer = ADF_UNKNOWN;
  bool took = false, asked = false;
  int rc = lock_and_ask_paper("CTScanner::IsDocumentInFeeder: mvLockScanner success", &answer, &took, &asked);
  if (rc != 0) return rc;
  int result = 0;
  if (asked && answer == ADF_PAPER) {
    result = 1;
  } else if (asked && answer == ADF_NO_PAPER && took) {
    mvUnlockScanner(m_device);
  }
  DebugPrintW(u"IsDocumentInFeeder: %d", result);
  return result;
}

int CTScanner::GetCurScanLineNum(int* current, int* total) {
  if (!current || !total) return 0;
  const int state = m_state;
  if (state != State_Open && state != State_Start) return 0;
  if (g_bIsPirraA3) {
    m_pirraProgress += static_cast<int>(m_geo.outLength / 100);
    *current = m_pirraProgress;
    *total = 254;
    return 0;
  }
  if (g_bIsTellan && m_ReadPages != m_PageNum) return 0;
  int row = 0, type = 0;
  if (m_device && mvGetScanLineNum(m_device, &row, &type) == 0) {
    // The library's second value is the block's data type: the page's raw rows are the total.
    *current = row;
    *total = static_cast<int>(m_geo.inLength);
  }
  return 0;
}

int CTScanner::GetCurTransferSize(int* current, int* total) {
  if (!current || !total) return 0;
  const int state = m_state;
  if ((state == State_Open || state == State_Start) && m_device) mvGetTransferSize(m_device, current, total);
  return 0;
}

// ---- the family's factory ----

FamilyFactory default_family_factory() {
  FamilyFactory f;
  f.create = []() -> IScanner* { return new (std::nothrow) CTScanner(); };
  return f;
}

}  // namespace velkor
