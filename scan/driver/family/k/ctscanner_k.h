// The K family's scanner object: USB only, over the four pipes of the K-mode
// stream (a lock channel for the XML task messages, a command channel for the
// command blocks, their data and the replies), one time-critical scan thread
// per job that receives each page whole as JPEG, decodes, turns, fits, edges
// and adjusts it, and one page-file pool the caller reads whole pages from.
#pragma once

#include "datapool.h"
#include "effects.h"
#include "families.h"
#include "k_messages.h"

#include <velkor/device/stream.h>
#include <velkor/scanner.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velkor {

enum KState : int {
  KState_Open = 0,
  KState_Start = 1,
  KState_Stop = 5,
  KState_Close = 7,
};

// The two channels' transfers: each answers 0 or the system error of the
// failed transfer; a read takes one transfer of at most `length` bytes.
class KPipes {
 public:
  virtual ~KPipes() = default;
  virtual DWORD Read(KChannel ch, void* buffer, DWORD length, DWORD* got) = 0;
  virtual DWORD Write(KChannel ch, const void* buffer, DWORD length, DWORD* put) = 0;
  virtual void SetTimeout(int seconds) = 0;
};

// A decoded page as the fitting takes it.
struct KPage {
  std::vector<BYTE> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t components = 0;
};

class CTScanner_K : public IScanner {
 public:
  CTScanner_K();
  explicit CTScanner_K(const std::u16string& effectLibrary);
  ~CTScanner_K() override;
  CTScanner_K(const CTScanner_K&) = delete;
  CTScanner_K& operator=(const CTScanner_K&) = delete;

  int Open(const char* name) override;
  int Close() override;
  int LockDevice() override;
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
  int GetNextPushStatus() override { return 2; }
  int GetADFStatus() override;
  int SetCallBackFun(pCallBackFun fn, void* pReceiver) override;
  int GetCurScanLineNum(int* current, int* total) override;
  int GetCurTransferSize(int*, int*) override { return 0; }
  int IsDocumentInFeeder() override;
  virtual int Scan() { return 4; }  // 20
  virtual int ScanThreadBody();     // 21

  // The job on the calling thread over pipes the caller made (tests, the fuzz harness).
  void use_pipes_for_test(std::unique_ptr<KPipes> pipes);
  int run_job_for_test();
  int state() const { return m_ScannerState; }
  int pages_started() const { return m_PageNum; }
  const std::string& lock_id() const { return m_lockId; }
  int scanner_type() const { return m_scannerType; }
  uint32_t chunk_size() const { return m_ImageChunkSize; }
  uint32_t image_size() const { return m_ImageSize; }
  const std::array<BYTE, kConfigSize_K>& config() const { return m_config; }
  const SharpLen& margins() const { return m_sharpLen; }
  // The bound of a page's compressed and decoded bytes for the window as set.
  uint64_t page_bound() const;

  // ---- the message layer ----
  void select(KChannel ch) { m_channel = ch; }
  int SendMsg_K(int nMsg, uint32_t value);
  int GetRespond_K(int nMsg);
  int LockScanResource_K();
  int UnLockScanResource_K();
  int SendSetConfig_K();
  int SendCreateCamera_K(int index);
  int SendWindowAdd_K(int index);
  int SendWindowOrder_K();

  // ---- the page ----
  // The whole page of m_ImageSize bytes in pieces of m_ImageChunkSize.
  int ReceivePage();
  // Fits a decoded page to the window and puts it into the pool.
  void FitData2(KPage& page);
  // Begins the pool's next page (none while a stop is carried out).
  void StartPage();
  void release_page_buffers();

 private:
  static DWORD WINAPI ScanThreadProc(void* self);
  void init();
  int Scan_K();
  int exchange(KChannel ch, int nMsg);
  int window_tests() const;
  void notify(int msg);
  void set_error(int status);
  int write_block(const void* data, size_t length, const char* what);
  DWORD read_some(void* buffer, DWORD length, DWORD* got, const char* what);
  bool read_whole(BYTE* buffer, DWORD length);
  int read_status(int failure);
  bool lock_sequence();

  std::unique_ptr<CUSBStream> m_stream;
  std::unique_ptr<KPipes> m_pipes;
  KChannel m_channel = KChannel::Command;

  std::atomic<int> m_ScannerState{KState_Close};
  std::atomic<int> m_nLastError{0};
  HANDLE m_hThread = nullptr;
  HANDLE m_pageEvent = nullptr;  // set when a page starts and when the job's thread ends

  // the parameters as given
  int m_scanSrc = 0;
  int m_colorMode = 1;
  int m_resX = 300;
  int m_startX = 0, m_startY = 0;
  int m_nEndX = 0, m_nEndY = 0;
  uint32_t m_nWidth = 0, m_nHeight = 0;
  uint32_t m_bytesPerPixel = 1;
  uint64_t m_bytesPerRow = 0;
  uint32_t m_nReportWidth = 0, m_nReportHeight = 0;

  // the job
  uint32_t m_ImageSize = 0;
  uint64_t m_received = 0;
  uint32_t m_ImageChunkSize = 0;
  int m_scannerType = 0;
  std::atomic<bool> m_paper{true};
  bool m_paperByte = true;
  bool m_twoSided = false;
  int m_cameraId = 0x12;
  bool m_secondCameraPending = false;
  std::string m_lockId;
  std::array<BYTE, kConfigSize_K> m_config{};
  std::atomic<int> m_PageNum{0};
  std::atomic<bool> m_cancel{false};
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_threadRunning{false};
  SharpLen m_sharpLen{};

  ImageAdjustParameters m_adj{};
  std::unique_ptr<CEffectLibrary> m_effects;
  pCallBackFun m_callback = nullptr;
  void* m_pReceiver = nullptr;
  CDataPoolFile m_pool;
  // The page's buffers, kept through a job.
  std::vector<BYTE> m_compressed, m_turned, m_fitted;
  KPage m_page;
};

FamilyFactory k_family_factory();

}  // namespace velkor
