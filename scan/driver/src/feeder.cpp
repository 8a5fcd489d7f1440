// The default family's feeder and progress queries: the paper question with
// its lock, the wait for the next page of a running job, and the row and byte
// counts of the current page.
#include "ctscanner.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>

namespace velkor {

using namespace mvScanApi;

namespace {

// The device library gives a silent device 300 s (its header time-out) before
// it ends the job with an error; the wait for the next page lasts at least as
// long, so that a slow feeder is never taken for an empty one.
constexpr ULONGLONG kNextPageWaitMs = 310000;

}  // namespace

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
      // A page that came whole before the failure is read before the failure shows.
      if (err != 0 && whole_page_unread()) {
        ret = 0;
        break;
      }
      // While the user turns the sheets the device is silent: that time is no time-out.
      const ULONGLONG since = std::max<ULONGLONG>(begin, m_duplexWaitEnded);
      const bool timedOut = !m_inManualDuplexWait && GetTickCount64() - since >= kNextPageWaitMs;
      if (err != 0 || timedOut) {
        DebugPrint("GetADFStatus: get next page TIMEOUT or m_nLastError = %d", err);
        // A jam or another device error is reported as such, never as the end
        // of the paper; nor is a job still running on a device gone silent.
        ret = err != 0 ? err : Velkor_STATUS_UNCONNECT;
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

}  // namespace velkor
