// The C family's scanner object: 4-byte requests and 8-byte responses over a
// USB stream in pipe mode or TCP to port 23010, one time-critical scan thread
// per job that receives length-prefixed blocks into a raw ring, and one
// adjustment thread per page that turns raw rows into the caller's rows in
// the output ring.
#pragma once

#include "c_messages.h"
#include "datapool.h"
#include "effects.h"
#include "families.h"

#include <velkor/device/stream.h>
#include <velkor/scanner.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velkor {

enum CState : int {
  CState_Open = 0,
  CState_Start = 1,
  CState_Stop = 5,
  CState_Close = 7,
};

// What SetScanParameter derives from the caller's window, all within 32 bits
// once it is accepted.
struct CGeometry {
  bool empty = true;  // nothing can be scanned: GetScanParameter 0 x 0, StartScan 4
  int32_t outWidth = 0, outLength = 0;
  int32_t inWidth = 0, inLength = 0;
  int32_t rawRowBytes = 0, outRowBytes = 0;
  int32_t xPos = 0, yPos = 0;
  uint32_t rawPageBytes = 0;  // m_InTotalSize
  uint32_t outPageBytes = 0;
  SharpLen margins{};
};

class CTScanner_C : public IScanner {
 public:
  static constexpr uint32_t kBufferSize = 0x500000;  // m_buf, 5 MiB
  static constexpr uint32_t kBandRows = 64;
  // The drain after a stray response stops after this much, whatever the device still sends.
  static constexpr uint64_t kDrainBytes = 64ull << 20;
  static constexpr uint32_t kDrainMs = 10000;

  CTScanner_C();
  explicit CTScanner_C(const std::u16string& effectLibrary);
  ~CTScanner_C() override;
  CTScanner_C(const CTScanner_C&) = delete;
  CTScanner_C& operator=(const CTScanner_C&) = delete;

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
  int GetNextPushStatus() override;
  int GetADFStatus() override { return 2; }
  int SetCallBackFun(pCallBackFun, void*) override { return 1; }
  int GetCurScanLineNum(int*, int*) override { return 0; }
  int GetCurTransferSize(int*, int*) override { return 0; }
  int IsDocumentInFeeder() override { return 0; }
  virtual int Scan() { return 4; }  // 20
  virtual int ScanThreadBody();     // 21

  int SimpleReq(int cmd_id);
  int SetScanInfo();

  const ScanInfo& scan_info() const { return m_ScanInfo; }
  const CGeometry& geometry() const { return m_geo; }
  int state() const { return m_state; }
  int sleep_time() const { return m_sleepTime; }
  int source_mode() const { return m_sourceMode; }

  // The fuzz harness's and the unit tests' way in: a stream the caller made
  // in place of Open's (`usb`: the stream stands for a USB one).
  void use_stream_for_test(std::unique_ptr<ITStream> stream, bool usb);

 private:
  static DWORD WINAPI ScanThreadProc(void* self);
  static DWORD WINAPI AdjThreadProc(void* self);
  void init();
  bool stopped() const {
    const int s = m_state;
    return s == CState_Stop || s == CState_Close;
  }
  void stop_with(int status);
  bool read_response(CResponse* rsp, int* status);
  bool receive_block(uint32_t length, bool* complete);
  void drain();
  int page_loop();
  bool start_adjustment_thread();
  void wait_adjustment_thread();
  int DataAdj();
  bool wait_for_release(uint32_t page);

  std::unique_ptr<ITStream> m_stream;
  bool m_bUsb = false;

  std::atomic<int> m_state{CState_Close};
  std::atomic<int> m_nLastError{0};
  std::atomic<bool> m_bAbort{false};

  // parameters
  int m_resX = 0, m_resY = 0;
  int m_colorMode = 1;
  int m_sleepTime = 0;
  int m_sourceMode = 0;
  CGeometry m_geo;
  ScanInfo m_ScanInfo;
  ImageAdjustParameters m_adj{};

  // the job
  std::unique_ptr<BYTE[]> m_buf;
  std::atomic<uint32_t> m_received{0};   // raw bytes received in this page
  std::atomic<uint32_t> m_processed{0};  // raw bytes the adjustment thread took
  bool m_cancelWritten = false;          // scan thread's, per page
  // The sheets: the pages the scan thread knows of (from 1), whether it knows
  // no further one comes, the pages the caller has released with
  // GetNextPushStatus, and the page whose rows the output ring holds.
  std::atomic<uint32_t> m_pagesKnown{1};
  std::atomic<bool> m_noMoreSheets{false};
  std::atomic<uint32_t> m_released{0};
  std::atomic<uint32_t> m_outPage{1};
  uint32_t m_adjPageNumber = 1;  // the page the next adjustment thread works on
  HANDLE m_releaseCame = nullptr;

  HANDLE m_hThread = nullptr;
  HANDLE m_hAdjThread = nullptr;
  std::unique_ptr<CEffectLibrary> m_effects;
  CDataPool m_DataPoolFormMFP;
  CDataPool m_DataPoolToTwain;
};

FamilyFactory c_family_factory();

}  // namespace velkor
