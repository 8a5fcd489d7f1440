// The device library of the default family (namespace mvScanApi): a flat
// function interface over ScanDeviceHandle, the ASP-speaking ScanDevice and
// its two transports, USB (UsbScanDevice) and TCP port 9200 (NetScanDevice).
#pragma once

#include <velkor/base/records.h>
#include <velkor/device/asp.h>
#include <win/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mvScanApi {

class ScanReceiverIntf;  // the scan job's receiver
struct ScanDeviceHandle;

// The scan job's context: made by each job start, replacing the previous one.
struct ScanContext {
  ScanContext();
  ~ScanContext();
  ScanContext(const ScanContext&) = delete;
  ScanContext& operator=(const ScanContext&) = delete;

  std::vector<BYTE> DataBuffer;  // 2 MiB: every block is read into it
  ScanSettings settings;
  ScanDataHeader lastHeader{};
  HANDLE hCalDoneEvent = nullptr;
  HANDLE hJobDoneEvent = nullptr;
  int jobResult = 0;  // 0 succeeded, 7 failed, 8 while an abort is handled
};

enum TransportKind : int { kTransportUsb = 1, kTransportTcp = 2 };

// Answer of the paper query.
enum ADFPaperStatus : int {
  ADF_UNKNOWN = 0,
  ADF_STATUS_ERROR = 1,  // the device answered the query with a non-zero status
  ADF_PAPER = 2,
  ADF_NO_PAPER = 3,
};

// The three values of the handshake: what both sides hash with a challenge.
struct HandshakeKeys {
  BYTE hostWord[8];
  BYTE deviceWord[8];
  char sharedString[38];  // a GUID in braces, no terminator
};
// The built-in values, and those the driver ini file sets (section TWAIN,
// "HandshakeHostWord" and "HandshakeDeviceWord" as 16 hex digits,
// "HandshakeString" as the 38 characters); a missing or malformed key keeps
// its built-in value.
HandshakeKeys builtin_handshake_keys();
HandshakeKeys handshake_keys();
// MD5 over challenge, word and shared string (the 50-byte digest input).
void handshake_digest(const BYTE challenge[4], const BYTE word[8], const char shared[38], BYTE out[16]);

class ScanDevice {
 public:
  explicit ScanDevice(int kind);
  virtual ~ScanDevice();
  ScanDevice(const ScanDevice&) = delete;
  ScanDevice& operator=(const ScanDevice&) = delete;

  // Slot order of the virtual operations.
  virtual bool Scan(ScanReceiverIntf* receiver, BYTE* buffer, DWORD size, ScanContext* context);  // 1
  virtual bool Open() = 0;                                                                        // 2
  virtual bool Close() = 0;                                                                       // 3
  virtual bool IsConnected() = 0;                                                                 // 4
  virtual bool IsReady() = 0;                                                                     // 5
  virtual bool IsOpen() = 0;                                                                      // 6
  virtual bool Read(void* buffer, DWORD size, DWORD* count, DWORD timeout_ms) = 0;                // 7
  virtual bool ReadExact(void* buffer, DWORD size, DWORD timeout_ms);                             // 8
  virtual bool Write(const void* data, DWORD length, DWORD* count, DWORD timeout_ms) = 0;         // 9
  virtual bool WriteExact(const void* data, DWORD length, DWORD timeout_ms);                      // 10
  virtual bool SetTimeouts(DWORD read_s, DWORD write_s, DWORD event_s) = 0;                       // 11
  virtual bool SetDefaultTimeouts() = 0;                                                          // 12
  virtual void FlushInput() = 0;                                                                  // 13
  virtual DWORD GetTotal() = 0;                                                                   // 14

  // ---- the four exchanges ----
  bool CommandNoResponse(DWORD code, DWORD param1 = 0, DWORD param2 = 0);
  bool CommandResponse(DWORD code, DWORD param1 = 0, DWORD param2 = 0);
  bool ASPCommandResponseParam(DWORD code, void* reply, DWORD reply_size, DWORD param1 = 0, DWORD param2 = 0);
  bool CommandDataResponse(DWORD code, const void* data, DWORD length, DWORD param1 = 0, DWORD param2 = 0);

  // ---- the operations on them ----
  bool Lock(int seconds);
  bool Unlock();
  bool GetScanJobSettings(ScanSettings& settings);
  bool SetScanJobSettings(ScanSettings& settings);
  bool ResetScanJobSettings();
  bool CancelScanJob();
  bool NewScanPage();
  bool PreScanJob();
  bool GetPaperStatus(ADFPaperStatus* answer);
  bool TwoConfirm();
  bool GetTwoConfirm(DWORD length);

  // Written by the caller's cancel as well as by the job's thread.
  std::atomic<int> m_LastError{0};
  DWORD m_LastStatus = 0;
  int m_TransportKind;
  pCallBackFun m_Callback = nullptr;
  void* m_CallbackContext = nullptr;
  // The scan job's state.
  std::atomic<BYTE> m_CancelSent{0};
  std::atomic<BYTE> m_CancelDelivered{0};
  std::atomic<bool> m_JobRunning{false};  // inside the packet loop
  std::mutex m_WriteLock;             // a cancel may be written from the caller's thread
  std::atomic<DWORD> m_PageImageBytes{0};  // image bytes of the current page
  bool m_bPirraAutoDuplex = false;
  // The page-file modes: each page spooled into a file of its own, whose path
  // goes to the host in place of image blocks.
  struct PageFile {
    std::u16string path;
    bool failed = false;  // not created, or its data could not be kept whole
  };
  HANDLE m_JpegFileF = nullptr;  // the Tellan page, or the Pirra front
  HANDLE m_JpegFileB = nullptr;  // the Pirra back
  bool m_bFileFFailed = false;
  bool m_bFileBFailed = false;
  uint64_t m_FileFBytes = 0, m_FileBBytes = 0;
  int m_nFrontFiles = 0;  // numbers the Tellan pages too
  int m_nBackFiles = 0;
  int m_nSentPages = 0;
  std::vector<PageFile> m_FrontList, m_BackList;
  PageFile m_TellanPage;
  // Every page file of this job not yet handed on, removed at the job's end
  // unless images are saved.
  std::vector<std::u16string> m_PageFilesMade;
  DWORD m_nDataType = 0;
  bool m_bResolutionMapped = false;
  int m_RequestedResolution = 0;
  int m_DeviceResolution = 0;

 protected:
  // Records a transport-level failure unless a more precise error is there.
  void RecordIfNone(int error) {
    if (m_LastError == 0) m_LastError = error;
  }

 private:
  // Reads and checks a 32-byte reply header for `code`; true when it is
  // well-formed and names the code (the status is left to the caller).
  bool ReadReply(DWORD code, AspHeader& reply, bool busy_for_lock);
};

class UsbScanDevice : public ScanDevice {
 public:
  explicit UsbScanDevice(const WCHAR* path);
  ~UsbScanDevice() override;
  bool Open() override;
  bool Close() override;
  bool IsConnected() override { return IsOpen(); }
  bool IsReady() override { return IsConnected(); }
  bool IsOpen() override;
  bool Read(void* buffer, DWORD size, DWORD* count, DWORD timeout_ms) override;
  bool Write(const void* data, DWORD length, DWORD* count, DWORD timeout_ms) override;
  bool SetTimeouts(DWORD read_s, DWORD write_s, DWORD event_s) override;
  bool SetDefaultTimeouts() override { return SetTimeouts(120, 20, 20); }
  void FlushInput() override;
  DWORD GetTotal() override { return m_Received; }
  // Ends a read waiting on a silent device now; reads fail until the next Open.
  void BreakOff();

  std::u16string m_devicePath;
  HANDLE m_hDevice;
  DWORD m_Received = 0;
  HANDLE m_hPortLock = nullptr;  // taken for a port found by the fallback search
  std::atomic<bool> m_bBrokenOff{false};

 private:
  HANDLE OpenPath(const std::u16string& path);
  void ResetPipes();
  bool FallBackToSupportedPort();
};

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  // The socket, or -1.
  long long Connect(const std::u16string& host, int port);
  bool Close();
  bool IsValid() const;

  std::u16string m_host;
  UINT_PTR m_socket = ~UINT_PTR(0);
  int m_lastError = 0;
};

class NetScanDevice : public ScanDevice {
 public:
  explicit NetScanDevice(const WCHAR* address);
  ~NetScanDevice() override;
  bool Open() override;
  bool Close() override;
  bool IsConnected() override { return m_socket.IsValid(); }
  bool IsReady() override { return true; }
  bool IsOpen() override { return m_socket.IsValid(); }
  bool Read(void* buffer, DWORD size, DWORD* count, DWORD timeout_ms) override;
  bool Write(const void* data, DWORD length, DWORD* count, DWORD timeout_ms) override;
  // The receive time-out of the socket (seconds, the 1200-dpi minimum kept).
  bool SetTimeouts(DWORD read_s, DWORD write_s, DWORD event_s) override;
  bool SetDefaultTimeouts() override;
  void FlushInput() override {}
  // Shuts the connection down so that a read waiting on a silent device ends now.
  void BreakOff();
  DWORD GetTotal() override { return m_Received; }

  std::u16string m_address;
  TcpSocket m_socket;
  int m_port = 9200;
  DWORD m_Received = 0;
  std::atomic<bool> m_bBroken{false};
  std::atomic<bool> m_bBrokenOff{false};
};

struct ScanDeviceHandle {
  std::unique_ptr<ScanDevice> device;
  std::unique_ptr<ScanContext> context;
  bool locked = false;
};

// ---- process-wide state ----
extern std::atomic<bool> g_bPirraA3Mode;
extern std::atomic<bool> g_bTellanMode;
extern std::atomic<bool> g_bAutoDuplex;
extern std::atomic<bool> g_bTellanAutoDuplex;
extern std::atomic<bool> g_bCancelRequest;
extern std::atomic<int> g_ScanModeWidth;
extern std::atomic<int> g_ScanModeLength;
extern std::atomic<int> g_ScanModeFlag;

// Error of a failed USB transfer; `retry` set when a pipe reset may help.
int usb_transfer_error(DWORD system_error, int current, bool write, bool* retry);

// ---- the function interface ----
ScanDeviceHandle* mvCreateScanner(const WCHAR* path);
int mvOpenScanner(ScanDeviceHandle* h);
int mvCloseScanner(ScanDeviceHandle* h);
int mvLockScanner(ScanDeviceHandle* h);
int mvUnlockScanner(ScanDeviceHandle* h);
int mvIsScannerLocked(ScanDeviceHandle* h);
int mvTwoConfirm(ScanDeviceHandle* h);
int mvGetScanSetting(ScanDeviceHandle* h, ScanSettings* settings);
int mvSetScanSetting(ScanDeviceHandle* h, const ScanSettings* settings);
int mvSetScanDefaultSetting(ScanDeviceHandle* h);
int mvGetPaperStatus(ScanDeviceHandle* h, ADFPaperStatus* answer);
int mvSetCallback(ScanDeviceHandle* h, pCallBackFun fn, void* context);
int mvStartScan(ScanDeviceHandle* h);
int mvCancelScan(ScanDeviceHandle* h);
// Ends the wait of a job whose device has gone silent after a cancel: a TCP
// connection is shut down; a USB device keeps its transfer time-out.
int mvStopTransfer(ScanDeviceHandle* h);
int mvGetScanLineNum(ScanDeviceHandle* h, int* row, int* type);
int mvGetTransferSize(ScanDeviceHandle* h, int* page_bytes, int* total);
int mvSetResolution1200(bool on);
int mvSetScanMode(int type, int width, int length, int flag);
int mvReleaseScanner(ScanDeviceHandle* h);

}  // namespace mvScanApi
