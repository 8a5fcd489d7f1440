// The N family's scanner object: its own messages over a USB stream in N
// mode or TCP to port 9200, one scan thread per job that runs the lock, the
// job settings, paper detection, the image phase and the unlock, and one
// page-file pool the caller reads whole pages from.
#pragma once

#include "datapool.h"
#include "effects.h"
#include "families.h"
#include "n_messages.h"

#include <velkor/device/stream.h>
#include <velkor/scanner.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor {

enum NState : int {
  NState_Open = 0,
  NState_Start = 1,
  NState_Stopping = 4,
  NState_Stop = 5,
  NState_Ended = 6,
  NState_Close = 7,
};

// One received page as the fitting needs it: its bytes, its size in pixels
// and the bytes per pixel it was stored with.
struct NPage {
  std::vector<BYTE> data;
  uint64_t bytes = 0;
  uint32_t width = 0;   // m_nReportWidth
  uint32_t height = 0;  // m_nReportHeight
  uint32_t bytesPerPixel = 0;
};

class CTScanner_N : public IScanner {
 public:
  CTScanner_N();
  explicit CTScanner_N(const std::u16string& effectLibrary);
  ~CTScanner_N() override;
  CTScanner_N(const CTScanner_N&) = delete;
  CTScanner_N& operator=(const CTScanner_N&) = delete;

  int Open(const char* name) override;
  int Close() override;
  int LockDevice() override { return 0; }
  int UnlockScanner() override;
  int SetScanParameter(int resX, int resY, int colorMode, int startX, int startY, int endX, int endY,
                       int reserved, int scanSrc) override;
  int GetScanParameter(int* pixelsPerLine, int* totalLines) override;
  int StartScan() override;
  int AbortScan() override;
  int SetContinueFlag(bool) override { return 1; }
  int GetLastError() override { return m_nLastError; }
  int ReadScanData(BYTE* buffer, int length, int* bytesRead) override;
  int SetScanParameterAdj(const int* bright, const int* contrast, const int* curve, int gamma, int threshold,
                          int descreen, int fade) override;
  int CancelScan() override;
  int GetNextPushStatus() override;
  int GetADFStatus() override;
  int SetCallBackFun(pCallBackFun fn, void* pReceiver) override;
  int GetCurScanLineNum(int* current, int* total) override;
  int GetCurTransferSize(int*, int*) override { return 0; }
  int IsDocumentInFeeder() override;
  virtual int Scan() { return 4; }          // 20
  virtual int ScanThreadBody();             // 21
  virtual int GetCancelCause() { return m_nRootCause; }  // 22

  void set_source(int source) { m_nSource = source; }

  // The job sequence on the calling thread, over a stream the caller made
  // (the fuzz harness): the object takes the stream.
  void use_stream_for_test(std::unique_ptr<ITStream> stream, bool usb);
  int run_job_for_test();

  const JobSetting_N& job_setting() const { return m_ScanParameter; }
  int state() const { return m_state; }

  // ---- the message layer ----
  int SendMsg_N(int nMsg, uint32_t dataLength, const void* data);
  // `whole`: keep reading until `length` bytes came (data blocks); otherwise
  // one read of up to 64 KiB answers.
  int Read_N(BYTE* buffer, uint32_t length, uint32_t* actual, bool whole);
  int GetRespond_N(int nMsg);
  int GetStatus_N(const MsgHeader_N& header);
  void SetError_N(int code);
  int LockScanResource_N();

 private:
  static DWORD WINAPI ScanThreadProc(void* self);
  static DWORD WINAPI DataAdjThreadProc(void* self);
  void init();
  int Scan_N();
  void notify(int msg, int err = 0);
  bool stop_wanted() const { return m_bStop; }
  bool cancel_check();  // sends 5 unless a stop is wanted; whether a stop is wanted afterwards
  int exchange(int nMsg, uint32_t len = 0, const void* data = nullptr);
  int feeder_check();
  void drain_input();
  void read_abort_cause(const BYTE* data);

  // ---- the image phase ----
  int GetImageData_N();
  int next_reply();
  void StartPage();
  void EndPage();
  bool alloc_page_buffer();
  int read_block();
  int end_of_page(bool* leave_loop);
  // May work in the page's own buffer.
  void FitData2(NPage& page);
  void wait_adj_thread();
  // Ends the scan thread's read of a silent device (Close after a stop).
  void break_off();
  bool platen_case() const;
  bool manual_duplex_job() const { return m_ScanParameter.ManualDuplex == 1; }
  uint64_t bytes_per_color() const;
  bool duplex_wait(int* r, bool inside_page, bool* leave);

  std::unique_ptr<ITStream> m_stream;
  std::mutex m_writeLock;
  bool m_bUsb = true;
  std::string m_name;

  std::atomic<int> m_state{NState_Close};
  std::atomic<int> m_nLastError{0};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_Cancel_N{false};
  std::atomic<bool> m_bAbortScan{false};
  std::atomic<bool> m_bScanning{false};
  std::atomic<bool> m_bPushScan{false};
  std::atomic<int> m_iPushStatus{13};
  std::atomic<bool> m_paperPresent{true};
  std::atomic<int> m_lastNotify{2};
  std::atomic<int> m_nRootCause{0};
  std::atomic<int> m_PageNum{0};
  std::atomic<uint64_t> m_bytesHeard{0};  // from the device, for Close's silence test

  // parameters
  int m_res = 300;
  int m_colorMode = 1;
  std::atomic<int> m_nSource{0};
  int m_nStartX = 0, m_nStartY = 0;
  int64_t m_winWidth = 0, m_winLength = 96;
  uint32_t m_outWidth = 0, m_outLength = 0;
  uint32_t m_nBytesPerPixel = 1;
  int m_sleepTime = 0;
  bool m_paramsBad = false;
  SharpLen m_sharpLen{};
  JobSetting_N m_ScanParameter{};
  JobSetting_N m_ScanParameterFromFW{};
  ImageDataHeader_N m_ImageDataHeader{};
  ImageDataHeader_N m_keptHeader{};
  uint64_t m_nImageSize_N = 0;
  std::atomic<int> m_nPercent{0};
  int m_nPercent1 = 0;

  // the page being received
  NPage m_page;
  uint64_t m_pageCapacity = 0;
  int m_pageIndex = 1;
  int m_nTimerIndex = 0;
  ULONGLONG m_waitDeadline = 0;
  bool m_waitNotified = false;

  HANDLE m_hThread = nullptr;
  HANDLE m_hAdjThread = nullptr;
  NPage m_adjPage;  // DataAdjThread's own copy

  ImageAdjustParameters m_adj{};
  std::unique_ptr<CEffectLibrary> m_effects;
  pCallBackFun m_callback = nullptr;
  void* m_pReceiver = nullptr;
  CDataPoolFile m_pool;
};

FamilyFactory n_family_factory();

}  // namespace velkor
