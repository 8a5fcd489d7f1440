// The byte streams of the C, K, L and N families (a still-image USB port or a
// TCP connection), the support check that decides which USB devices are ours,
// and the named mutexes that keep two users off one port.
#pragma once

#include <win/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

namespace velkor {

// Failure statuses of the streams are the scanner statuses (9, 12, 14); a USB
// open that finds no usable device answers this.
constexpr int kStreamNoDevice = -1;

class ITStream {
 public:
  virtual ~ITStream() = default;                                      // 0
  virtual int Open(const char* name) = 0;                             // 1
  virtual int Read(void* buffer, int length, int* count) = 0;         // 2
  virtual int Write(const void* buffer, int length, int* count) = 0;  // 3
  virtual int Close() = 0;                                            // 4
  virtual int SetTimeout(int seconds) = 0;                            // 5
};

// A TCP connection to port 9200 (N flag set) or 23010. A read or write that
// the peer does not answer within the stream's time-out (120 s, 180 s with the
// 1200-dpi flag, or what SetTimeout chose) fails with 14; a peer that closes
// the connection before the bytes came fails with 12.
class CNetworkStream : public ITStream {
 public:
  CNetworkStream() = default;
  ~CNetworkStream() override = default;  // leaves the socket alone, as the families expect
  int Open(const char* host) override;
  int Read(void* buffer, int length, int* count) override;
  int Write(const void* buffer, int length, int* count) override;
  int Close() override;
  int SetTimeout(int seconds) override;
  // Ends a read waiting on a silent device now (from another thread); reads
  // fail until the stream is opened again.
  void BreakOff();

  UINT_PTR m_socket = ~UINT_PTR(0);  // INVALID_SOCKET while closed
  std::atomic<bool> m_brokenOff{false};

 private:
  bool m_started = false;  // this stream's Winsock use is open
};

// How a USB stream uses its handles (chosen from the family flags at Open).
enum class UsbMode { Pipe, N, K };
UsbMode current_usb_mode();

class CUSBStream : public ITStream {
 public:
  CUSBStream() = default;
  ~CUSBStream() override;  // releases only the port lock
  CUSBStream(const CUSBStream&) = delete;
  CUSBStream& operator=(const CUSBStream&) = delete;

  int Open(const char* name) override;
  int Read(void* buffer, int length, int* count) override;
  int Write(const void* buffer, int length, int* count) override;
  int Close() override;
  int SetTimeout(int seconds) override;
  // As the network stream's: cancels the reads waiting on the data pipes.
  void BreakOff();
  std::atomic<bool> m_brokenOff{false};

  // Pipe mode: bulk OUT, bulk IN, interrupt (overlapped). N mode: all three
  // of the first two are the device handle. K mode: m_hWrite is endpoint
  // 0x81, m_hRead 0x01, m_hIn2 0x82, m_hOut2 0x02.
  HANDLE m_hWrite = nullptr;
  HANDLE m_hRead = nullptr;
  HANDLE m_hEvent = nullptr;
  HANDLE m_hIn2 = nullptr;
  HANDLE m_hOut2 = nullptr;
  HANDLE m_hDevice = nullptr;
  HANDLE m_hMutex = nullptr;  // PortBusyMutex or the C family's port lock
  char m_szName[100] = {};
  UsbMode m_mode = UsbMode::Pipe;

 private:
  int OpenPort(const char* name);
  int OpenPortN(const char* name);
  int OpenPortK(const char* name);
  int OpenPortPipes(const char* name);
  void DrainInput();
};

// Statuses for the system error of a failed USB read or write.
int usb_read_status(DWORD system_error);
int usb_write_status(DWORD system_error);
// The same for a failed Winsock receive or send.
int net_status(int wsa_error);

// Whether a device with these ids is one of the system's scanners (built-in
// lists by family flag, then the driver ini's product-id lists).
bool isSupportScanner(unsigned vid, unsigned pid);
// "\\.\Usbscan%d" with a port 0 to 126, case ignored.
bool IsUsbPortName(const char* name, int* port);
bool IsUsbPortNameW(const WCHAR* name, int* port);

// Picks the port (the named one, or the first supported scanner), takes
// "Global\<prefix>_sign" + "UsbscanN" into the stream and writes the device
// path (16 characters at most) to `path`: 0, 3 busy, 12 no scanner.
int PortBusyMutex(CUSBStream* stream, WCHAR* path, const char* name);
// The C family's port lock "wxUsbscanN": 0 or 3.
int LockPort(CUSBStream* stream);
int UnlockPort(CUSBStream* stream);
// Whether any port holds a supported scanner.
bool ProbeSupportedScanner();

// The mutex names (what the functions above create).
std::u16string port_busy_mutex_name(int port);
std::u16string port_lock_name(const char* device_name);
// Takes a port's busy mutex, as PortBusyMutex does for its chosen port:
// the handle, or null when another holder has it (or it cannot be made).
HANDLE take_port_busy_mutex(int port, bool* busy);

// Reads the device descriptor of an open device handle.
bool read_device_descriptor(HANDLE h, uint16_t* vid, uint16_t* pid);

}  // namespace velkor
