// The default family's scanner object: it drives an ASP scanner through the
// device library, receives each job on a scan thread of its own into the raw
// page pool and adjusts each page on an adjustment thread into the output
// pool that the caller reads.
#pragma once

#include "datapool.h"
#include "effects.h"
#include "families.h"
#include "geometry.h"

#include <velkor/device/mvscan.h>
#include <velkor/device/stream.h>
#include <velkor/scanner.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor {

enum CTScannerState : int {
  State_Open = 0,
  State_Start = 1,
  State_Stop = 5,
  State_Close = 7,
};
inline bool state_stopped(int state) { return state == State_Close || state == State_Stop; }

// The rows of one image block fitted to `lineBytesIn` bytes each, after the
// conversion its type asks for. `planes` are the de-interlacing buffers (grown
// when a row needs more). False for a block whose header does not fit its
// bytes; `out` is then left empty.
bool ConvertBlock(const DataBlockInfo& head, const BYTE* data, size_t bytes, DWORD rows, DWORD lineBytesIn,
                  std::vector<BYTE> planes[3], std::vector<BYTE>& out);

class CTScanner : public IScanner {
 public:
  // The effect library from the driver's own folder.
  CTScanner();
  // The effect library from the file `effectLibrary` names.
  explicit CTScanner(const std::u16string& effectLibrary);
  ~CTScanner() override;
  CTScanner(const CTScanner&) = delete;
  CTScanner& operator=(const CTScanner&) = delete;

  int Open(const char* name) override;
  int Close() override;
  int LockDevice() override;
  int UnlockScanner() override;
  int SetScanParameter(int resX, int resY, int colorMode, int startX, int startY, int endX, int endY,
                       int reserved, int scanSrc) override;
  int GetScanParameter(int* pixelsPerLine, int* totalLines) override;
  int StartScan() override;
  int AbortScan() override;
  int SetContinueFlag(bool flag) override;
  int GetLastError() override { return m_nLastError; }
  int ReadScanData(BYTE* buffer, int length, int* bytesRead) override;
  int SetScanParameterAdj(const int* bright, const int* contrast, const int* curve, int gamma, int threshold,
                          int descreen, int fade) override;
  int CancelScan() override;
  int GetNextPushStatus() override;
  int GetADFStatus() override;
  int SetCallBackFun(pCallBackFun fn, void* pReceiver) override;
  int GetCurScanLineNum(int* current, int* total) override;
  int GetCurTransferSize(int* current, int* total) override;
  int IsDocumentInFeeder() override;
  // 20: the scan thread's body.
  virtual int Scan();

  // The notification entry the scan thread registers with the device library.
  static int WINAPI ScanNotify(void* scanner, int message, int err, void* data);
  int HandleScanMsg(int message, int err, void* data);
  void AddDataToPool(const BYTE* data, int bytes);
  int DataAdj(int page);
  // The page-file modes' step: -1 when every page of the ended job is done,
  // 0 when no page was ready or one was done, -2 when a page failed.
  int DataAdj_JPG();
  // Fit a decoded page into the output page and pool it: 1, or 0 on failure.
  int FitData_Tellan(const std::u16string& datPath, int width, int height, int components);
  int FitData_PirrusA3(BYTE* pixels, int width, int height, int components);

  // Read-only views for the family's tests and the exports.
  int state() const { return m_state; }
  const Geometry& geometry() const { return m_geo; }
  const ImageAdjustParameters& adjust() const { return m_adj; }
  const mvScanApi::ScanSettings& settings_sent() const { return m_settings; }
  int page_num() const { return m_PageNum; }

  // What the scan thread starts each job with: the device library's
  // mvStartScan, or a stand-in job of the family's tests.
  using StartJob = int (*)(mvScanApi::ScanDeviceHandle* device);
  void set_start_job(StartJob start) { m_startJob = start; }

 private:
  static DWORD WINAPI ScanThreadProc(void* self);
  static DWORD WINAPI AdjThreadProc(void* start);
  static DWORD WINAPI PageFileThreadProc(void* self);
  // The page-file modes' notifications (a path in message 5 for each page).
  void HandlePageFileMsg(int message, int err, void* data);
  bool start_page_file_thread();
  void wait_page_file_thread();
  // Removes the job's page files unless images are saved, and empties the list.
  void remove_page_files();
  // Margins, the effect chain and the pool, for a whole fitted page.
  int pool_fitted_page(BYTE* page);
  void init();
  void fail(int status);
  void mark_page_whole() { m_pagesWhole = m_adjPage.load(); }
  // True while a whole page has yet to reach the caller although the job failed.
  bool whole_page_unread() const {
    return !m_cancelled && m_nLastError != Velkor_STATUS_DISK_FULL && m_ReadPages < m_pagesWhole;
  }
  // The adjustment of page `page` goes on whatever became of the job.
  bool page_is_whole(int page) const { return !m_cancelled && page <= m_pagesWhole; }
  // The steps of HandleScanMsg, one per notification; each hands it on to
  // the caller's callback (Forward) where the notification says so.
  void Forward(int message, int err, void* data);
  void OnStartJob(int err, void* data);
  void OnStartPage(int err, void* data);
  void OnBlockInfo(int err, void* data);
  void OnEndPage(int err, void* data);
  void OnEndJob(int err, void* data);
  void OnAbort(int err, void* data);
  // The page's adjustment thread (DataAdj): started at each page's start
  // without waiting; each waits for the page before it, so waiting for the
  // newest (before a job's settings change, on close) waits for them all.
  bool start_adjustment_thread();
  void wait_adjustment_thread();
  // The lock and paper question of the feeder queries: 0 with the answer,
  // or the mapped status of a failed handshake or lock.
  int lock_and_ask_paper(const char* lockLog, mvScanApi::ADFPaperStatus* answer, bool* tookLock,
                         bool* asked);
  int feeder_answer_open();
  void release_port_lock();
  // Turns the 8-bit grey band into one bit per pixel where the effect library could not.
  static void PackToOneBit(ImageInfo* band, BYTE* pixels, int threshold);

  std::unique_ptr<CUSBStream> m_stream;
  bool m_bUsb = true;
  HANDLE m_hSecondLock = nullptr;

  std::atomic<int> m_state{State_Close};
  std::atomic<int> m_nLastError{0};
  HANDLE m_hThread = nullptr;
  HANDLE m_hAdjThread = nullptr;

  CDataPoolFile m_DataPoolToTwain;
  CDataPoolFile m_DataPoolFormMFP;

  std::atomic<int> m_bContinue{0};
  int m_enableImageProcess = 0;

  int m_icolorMode = 0;
  int m_resX = 0;
  int m_scanSrc = 0;
  Geometry m_geo;
  int m_sourceFlag = 0;
  mvScanApi::ScanSettings m_settings{};

  ImageAdjustParameters m_adj{};
  std::unique_ptr<CEffectLibrary> m_effects;

  pCallBackFun m_callback = nullptr;
  void* m_pReceiver = nullptr;

  mvScanApi::ScanDeviceHandle* m_device = nullptr;
  StartJob m_startJob = &mvScanApi::mvStartScan;

  std::vector<BYTE> m_planes[3];
  std::vector<BYTE> m_fitted;  // the scan thread's converted rows
  DataBlockInfo m_BlockHead{};
  std::atomic<DWORD> m_blockType{0};  // m_BlockHead.DataType for the adjustment thread

  std::atomic<int> m_pageState{3};
  std::atomic<int> m_PageNum{0};
  // A job that fails still hands over the pages whose every row arrived
  // before the failure: the last such page, and the page the adjustment
  // thread works on. A cancel by the caller hands over nothing more.
  std::atomic<int> m_pagesWhole{0};
  std::atomic<int> m_adjPage{0};
  std::atomic<int> m_adjDone{0};
  std::atomic<bool> m_cancelled{false};
  DWORD m_rowsReceived = 0;
  bool m_firstBlockOfPage = true;

  std::atomic<bool> m_pushFlag{false};
  std::atomic<int> m_duplexWait{13};
  // Between the device's start and end of a manual-duplex wait: the user turns the sheets.
  std::atomic<bool> m_inManualDuplexWait{false};
  std::atomic<ULONGLONG> m_duplexWaitEnded{0};
  int m_pirraProgress = 0;

  // The page-file modes: the paths the device library handed over, appended
  // by the scan thread and taken in order by the page-file thread.
  struct PageFileEntry {
    std::string path;  // 8-bit
    bool failed;       // the device library could not keep the page, or no path came
  };
  std::mutex m_pageFilesLock;
  std::vector<PageFileEntry> m_pageFiles;
  std::atomic<int> m_nCurIndex{0};
  std::atomic<bool> m_jobEnded{false};
  std::atomic<bool> m_pageFileFailed{false};
  HANDLE m_hPageFileThread = nullptr;
  std::atomic<int> m_pagesBeforeWait{0};
  // The last message 4 described a path of this many bytes (0: it did not).
  DWORD m_pathInfoLength = 0;
  // When the page at m_nCurIndex was first found missing (0: it was not).
  ULONGLONG m_missingSince = 0;
  int m_pagesPooled = 0;
};

// The default family's factory, which the family list carries.
FamilyFactory default_family_factory();

}  // namespace velkor
