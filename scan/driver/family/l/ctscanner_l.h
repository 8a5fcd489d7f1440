// The L family's scanner object: one scan thread per job that speaks the
// binary message set or, with the JSON-variant flag, the JSON variant over a
// USB stream in pipe mode, fits each page to the caller's window (turned
// upright where the device sent it sideways), runs the effect chain and
// writes it to one page-file pool the caller reads.
#pragma once

#include "datapool.h"
#include "effects.h"
#include "families.h"
#include "l_messages.h"
#include "l_wsscan.h"

#include <velkor/device/stream.h>
#include <velkor/scanner.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor {

enum LState : int {
  LState_Open = 0,
  LState_Start = 1,
  LState_Stop = 5,
  LState_Close = 7,
};

// The image stream of the JSON variant as it arrives: bytes appended at the
// end, consumed from the front without moving the rest each time.
class LPending {
 public:
  const BYTE* data() const { return m_buf.data() + m_off; }
  size_t size() const { return m_buf.size() - m_off; }
  void append(const BYTE* p, size_t n) { m_buf.insert(m_buf.end(), p, p + n); }
  void drop(size_t n);
  void clear() {
    m_buf.clear();
    m_off = 0;
  }

 private:
  std::vector<BYTE> m_buf;
  size_t m_off = 0;
};

class CTScanner_L : public IScanner {
 public:
  CTScanner_L();
  explicit CTScanner_L(const std::u16string& effectLibrary);
  ~CTScanner_L() override;
  CTScanner_L(const CTScanner_L&) = delete;
  CTScanner_L& operator=(const CTScanner_L&) = delete;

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
  int GetNextPushStatus() override { return 0; }
  int GetADFStatus() override;
  int SetCallBackFun(pCallBackFun fn, void* pReceiver) override;
  int GetCurScanLineNum(int* current, int* total) override;
  int GetCurTransferSize(int* current, int* total) override;
  int IsDocumentInFeeder() override;
  virtual int Scan() { return 4; }  // 20
  virtual int ScanThreadBody();     // 21

  // The job on the calling thread over a stream the caller made (the fuzz
  // harnesses): the object takes the stream.
  void use_stream_for_test(std::unique_ptr<ITStream> stream);
  int run_job_for_test();
  void set_has_a3_for_test(bool on) { m_bHasA3 = on; }
  int state() const { return m_state; }
  const JobSetting_L& job_setting() const { return m_JobSetting; }
  // The network way without a network (the fuzz harness and the unit tests):
  // each request is answered by `transport` with a response as the HTTP layer
  // would give it.
  using WsTransport = std::function<void(WsOp op, const std::string& request, WsResponse* response)>;
  void use_ws_transport_for_test(const std::string& address, WsTransport transport);
  void set_json_variant_for_test(bool on) { m_jsonForTest = on; }
  // Everything the pool received, page by page, read back (tests only).
  std::vector<std::vector<BYTE>> drain_pages_for_test();

 private:
  static DWORD WINAPI ScanThreadProc(void* self);
  void init();
  void notify(int msg);
  void SetJobResult_L(int outcome);
  bool cancel_bound_passed() const;

  // ---- binary message set ----
  int Scan_L();
  int SendMsg(int nMsg);
  int GetRespond_L(int nMsg);
  int SendJobSetting_L(int nMsg);
  int ReadData_L(BYTE* buffer, uint32_t count);
  void ClearRemainData();
  void StartPage_L();
  int GetImageData_L(uint32_t count);
  int EndPage_L(bool back);
  void FlipBackPage_L();
  int FitData_L(const BYTE* data, uint64_t length, bool turned);

  // ---- JSON variant ----
  int Scan_L_RGB();
  int SendMsg_L_RGB(int nMsg);
  int GetRespond_L_RGB(int nMsg);
  int SendStartScan_L_RGB();
  int GetImageData_L_RGB();
  int ReadExact_L(BYTE* buffer, uint32_t count);
  int StoreBlock_L_RGB(const BYTE* data, uint64_t count);
  void StartPage_L_RGB();
  int EndPage_L_RGB();
  int FitData_L_RGB(const BYTE* data, uint64_t length);
  bool IsHorizontal(int64_t width, int64_t height, int64_t reportWidth, int64_t reportHeight) const;
  int status_query_L_RGB();

  // ---- WS-Scan over HTTP ----
  int testNetOpen(const char* name);
  int Scan_Net();
  int PostRequest_L(WsOp op, const std::string& body);
  void post_http(const std::string& body, WsResponse* response);
  int CreateScanJob_L();
  int RetrieveImage_L();
  int GetScannerElements_L();
  int CancelJob_L();
  int GetStatus();
  bool DecodeJpeg_L(const BYTE* data, size_t length, std::vector<BYTE>* pixels, uint32_t* width, uint32_t* height,
                    uint32_t* components);
  int FitData_Net2(std::vector<BYTE>& pixels, uint32_t components);
  void end_net_page();
  bool json_variant() const;
  // Closes the request in progress from a cancelling thread.
  void abort_request();

  // ---- shared page work ----
  bool alloc_rotate();
  void append_rotate(const BYTE* data, uint64_t count);
  // Window row `k` (srcPx device pixels) as the caller's rows, scaled up by
  // nearest pixel when the device scanned at a lower resolution.
  void emit_window_row(const BYTE* src, uint64_t srcPx, uint64_t k, std::vector<BYTE>& out, uint64_t* rows);
  void put_rows(std::vector<BYTE>& out, uint64_t rows, bool margins);

  std::unique_ptr<ITStream> m_stream;
  bool m_bUsb = true;

  std::atomic<int> m_state{LState_Close};
  std::atomic<int> m_nLastError{0};
  HANDLE m_hThread = nullptr;
  std::unique_ptr<CEffectLibrary> m_effects;

  // parameters
  int m_scanSrc = 0;
  int m_nColor = 1;
  int m_resX = 300;
  int m_resCaller = 300;  // the caller's resolution, which m_nWidth and m_nHeight are at
  int m_startX = 0, m_startY = 0, m_endX = 0, m_endY = 0;
  uint32_t m_nWidth = 0, m_nHeight = 0;
  uint32_t m_bpp = 1;
  uint32_t m_iLineBytesIn = 0;
  bool m_paramsBad = false;
  int m_devRes = 300;  // the resolution the device scans at

  uint32_t m_nReportWidth = 0, m_nReportHeight = 0;
  bool m_bHasA3 = false;
  bool m_bHorizontal = false;
  bool m_bWiaA4 = false;
  std::atomic<int> m_PageNum{0};

  // page assembly
  uint64_t m_nDataSize = 0;
  uint64_t m_rowCounter = 0;
  uint64_t m_outRows = 0;  // caller's rows of this page put into the pool
  std::vector<BYTE> m_leftover;
  std::vector<BYTE> m_pRotateData;
  bool m_rotateFailed = false;

  std::atomic<bool> m_cancelRequest{false};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bScanning{false};
  uint64_t m_cancelSentAt = 0;  // the layer's tick of the first message 15, 0 before
  std::atomic<uint8_t> m_bFeeder{0};
  SharpLen m_sharpLen{};
  ImageAdjustParameters m_adj{};
  pCallBackFun m_callback = nullptr;
  void* m_pReceiver = nullptr;
  CDataPoolFile m_pool;

  // binary exchange
  JobSetting_L m_JobSetting{};
  scanH m_scanH{};
  int m_eventCode = -1;
  bool m_back = false;

  // JSON variant
  bool m_b100 = false;
  int m_resSent = 0;
  bool m_backToggle = false;
  uint64_t m_bandRow = 0;
  uint64_t m_InTotalSize = 0;
  std::string m_lastBody;

  // WS-Scan
  std::string m_address;  // dotted IPv4 and ":65004"
  std::string m_url;
  std::string m_body;     // the last response
  std::string m_jobId, m_jobToken;
  int m_reqState = 0;
  bool m_firstPage = true, m_noImages = false, m_notAccepting = false;
  WsMedia m_media{};
  std::vector<BYTE> m_netPixels;  // the decoded page, its room kept through a job
  std::atomic<int> m_netProgress{0};
  std::atomic<bool> m_netJobEnded{false};
  std::atomic<uint64_t> m_netDataSize{0};  // m_nDataSize as the caller's progress queries see it
  WsTransport m_transport;
  bool m_jsonForTest = false;
  std::mutex m_reqMu;           // the request in progress, which a cancel closes
  void* m_activeRequest = nullptr;
  bool m_activeAbortable = false;
};

FamilyFactory l_family_factory();

}  // namespace velkor
