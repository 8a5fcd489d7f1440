// The USB byte stream of the C, K, L and N families over the still-image
// driver's device objects and pipes.
#include <velkor/base/code_table.h>
#include <velkor/base/records.h>
#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/stream.h>
#include <win/kernel.h>
#include <win/usbscan.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace velkor {
namespace {

// Sharing is open for reading and writing because several pipes of one device are held at the same
// time. Failure becomes null, so the stream's members need only one test for "not open".
HANDLE open_file(const char* name, DWORD flags = 0) {
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void close_handle(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

void set_timeouts(HANDLE h, int seconds) {
  if (!h) return;
  USBSCAN_TIMEOUT t{static_cast<ULONG>(seconds), static_cast<ULONG>(seconds), static_cast<ULONG>(seconds)};
  DWORD n = 0;
  DeviceIoControl(h, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, nullptr);
}

bool read_pipes(HANDLE h, USBSCAN_PIPE_CONFIGURATION& pc) {
  std::memset(&pc, 0, sizeof pc);
  DWORD n = 0;
  if (!DeviceIoControl(h, IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &pc, sizeof pc, &n, nullptr))
    return false;
  if (pc.NumberOfPipes > MAX_NUM_PIPES) pc.NumberOfPipes = MAX_NUM_PIPES;  // never index past the table
  return true;
}

// The number is the pipe's index in the configuration table, not its endpoint address: pipe 2 of
// \\.\Usbscan0 is \\.\Usbscan0\2.
std::string pipe_name(const char* device, unsigned pipe) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s\\%u", device, pipe);
  return buf;
}

// The device is one of ours: open, descriptor read and checked.
HANDLE open_supported(const char* name, bool log_after_open) {
  if (!log_after_open) DebugPrint("Usb name :( %s )", name);
  HANDLE h = open_file(name);
  if (!h) return nullptr;
  if (log_after_open) DebugPrint("Usb name :( %s )", name);
  uint16_t vid = 0, pid = 0;
  // A device that gives no full descriptor is refused like a foreign one, and its handle is closed
  // here. On success the caller owns the handle.
  if (!read_device_descriptor(h, &vid, &pid) || !isSupportScanner(vid, pid)) {
    DebugPrint("not support printer!");
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

}  // namespace

// The K flag is tested first and wins if both are set; with neither set the stream uses separate
// pipes.
UsbMode current_usb_mode() {
  if (g_bIsPlatformK) return UsbMode::K;
  if (g_bIsPlatformN) return UsbMode::N;
  return UsbMode::Pipe;
}

// An aborted or denied read counts as over time and a missing device as unconnected; other codes
// become an I/O error.
int usb_read_status(DWORD e) {
  static const velkor::CodeRow kRows[] = {{ERROR_GEN_FAILURE, Velkor_STATUS_UNCONNECT},
                                          {ERROR_FILE_NOT_FOUND, Velkor_STATUS_UNCONNECT},
                                          {ERROR_NO_SUCH_DEVICE, Velkor_STATUS_UNCONNECT},
                                          {ERROR_OPERATION_ABORTED, Velkor_OverTime},
                                          {ERROR_ACCESS_DENIED, Velkor_OverTime}};
  return velkor::map_code(kRows, e, Velkor_STATUS_IO_ERROR);
}

// Has fewer rows than the read table: aborted and denied writes are not told apart as over time.
int usb_write_status(DWORD e) {
  static const velkor::CodeRow kRows[] = {{ERROR_GEN_FAILURE, Velkor_STATUS_UNCONNECT},
                                          {ERROR_FILE_NOT_FOUND, Velkor_STATUS_UNCONNECT}};
  return velkor::map_code(kRows, e, Velkor_STATUS_IO_ERROR);
}

bool read_device_descriptor(HANDLE h, uint16_t* vid, uint16_t* pid) {
  DEVICE_DESCRIPTOR d{};
  DWORD n = 0;
  // A short answer is refused as well, and the two outputs are written only when the whole
  // descriptor came.
  if (!DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &n, nullptr) || n < sizeof d)
    return false;
  *vid = d.usVendorId;
  *pid = d.usProductId;
  return true;
}

CUSBStream::~CUSBStream() { UnlockPort(this); }

int CUSBStream::Open(const char* name) {
  m_brokenOff = false;
  DebugPrint("Usb name --:( %s )", name ? name : "");
  // Taken once per open, before any port is tried: OpenPort and later SetTimeout both choose their
  // handles by it.
  m_mode = current_usb_mode();
  // A valid port name is tried alone, without falling back to others. Any other name, or null,
  // takes the first of ports 0 to 126 that opens.
  if (name && IsUsbPortName(name, nullptr)) return OpenPort(name);
  for (int n = 0; n <= 126; ++n) {
    char port[32];
    std::snprintf(port, sizeof port, "\\\\.\\Usbscan%d", n);
    if (OpenPort(port) == 0) return 0;
  }
  return kStreamNoDevice;
}

int CUSBStream::OpenPort(const char* name) {
  switch (m_mode) {
    case UsbMode::N:
      return OpenPortN(name);
    case UsbMode::K:
      return OpenPortK(name);
    case UsbMode::Pipe:
      break;
  }
  return OpenPortPipes(name);
}

int CUSBStream::OpenPortN(const char* name) {
  HANDLE h = open_supported(name, false);
  if (!h) return kStreamNoDevice;
  // One handle plays all three roles here; Close relies on the equality to close it only once.
  m_hDevice = m_hRead = m_hWrite = h;
  std::snprintf(m_szName, sizeof m_szName, "%s", name);
  // Draining lowers the time-out to one second, so the 120 seconds must be set after it.
  DrainInput();
  SetTimeout(120);
  return 0;
}

// Reads 4096-byte blocks until one fails or comes back empty. On an empty device that costs about
// one second, the time-out set first.
void CUSBStream::DrainInput() {
  set_timeouts(m_hDevice, 1);
  std::vector<char> block(4096);
  for (;;) {
    DWORD n = 0;
    BOOL ok = ReadFile(m_hDevice, block.data(), static_cast<DWORD>(block.size()), &n, nullptr);
    DebugPrint("DrainInput: %u bytes", ok ? n : 0);
    if (!ok || n == 0) break;
  }
}

// Opens the device only long enough to check it and copy its pipe table, then opens one handle per
// role through the pipe names.
int CUSBStream::OpenPortPipes(const char* name) {
  HANDLE h = open_supported(name, true);
  if (!h) return kStreamNoDevice;
  std::snprintf(m_szName, sizeof m_szName, "%s", name);
  USBSCAN_PIPE_CONFIGURATION pc;
  bool have = read_pipes(h, pc);
  CloseHandle(h);
  int in = -1, out = -1, event = -1;
  for (unsigned i = 0; have && i < pc.NumberOfPipes; ++i) {
    const USBSCAN_PIPE_INFORMATION& p = pc.PipeInfo[i];
    if (p.PipeType == USBSCAN_PIPE_BULK) {
      // The top bit of an endpoint address marks the direction to the host: 0x81 is an input, 0x02
      // an output. If several pipes fit a role, the last one in the table is used.
      if (p.EndpointAddress & 0x80)
        in = static_cast<int>(i);
      else
        out = static_cast<int>(i);
    } else if (p.PipeType == USBSCAN_PIPE_INTERRUPT) {
      event = static_cast<int>(i);
    }
  }
  if (out >= 0) m_hWrite = open_file(pipe_name(name, out).c_str());
  if (in >= 0) m_hRead = open_file(pipe_name(name, in).c_str());
  // The event pipe is opened for overlapped use, so waiting for an interrupt need not block a
  // thread inside ReadFile.
  if (event >= 0)
    m_hEvent = open_file(pipe_name(name, event).c_str(), FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL);
  // All three roles are required. A table that could not be read leaves the indexes at -1 and ends
  // here too; what did open is closed again.
  if (!m_hWrite || !m_hRead || !m_hEvent) {
    close_handle(m_hWrite);
    close_handle(m_hRead);
    close_handle(m_hEvent);
    return kStreamNoDevice;
  }
  SetTimeout(120);
  return 0;
}

int CUSBStream::OpenPortK(const char* name) {
  DebugPrintW(u"OpenPort_K( %s )", from_code_page(CP_UTF8, name).c_str());
  HANDLE h = open_supported(name, true);
  if (!h) return kStreamNoDevice;
  std::snprintf(m_szName, sizeof m_szName, "%s", name);
  USBSCAN_PIPE_CONFIGURATION pc;
  bool have = read_pipes(h, pc);
  CloseHandle(h);
  bool failed = false;
  for (unsigned i = 0; have && i < pc.NumberOfPipes; ++i) {
    HANDLE* slot = nullptr;
    switch (pc.PipeInfo[i].EndpointAddress) {
      case 0x81:
        slot = &m_hWrite;
        break;
      case 0x01:
        slot = &m_hRead;
        break;
      case 0x82:
        slot = &m_hIn2;
        break;
      case 0x02:
        slot = &m_hOut2;
        break;
      default:
        break;
    }
    // The first pipe for a role is kept. Opening into a filled slot would lose the handle already
    // there.
    if (!slot || *slot) continue;
    *slot = open_file(pipe_name(name, i).c_str());
    if (!*slot) failed = true;
  }
  // One pipe that fails to open gives up the whole port, so no partly opened set is left behind.
  if (failed) {
    close_handle(m_hWrite);
    close_handle(m_hRead);
    close_handle(m_hIn2);
    close_handle(m_hOut2);
  }
  SetTimeout(120);
  return failed ? kStreamNoDevice : 0;
}

void CUSBStream::BreakOff() {
  // Set before the cancel, so that a Read starting afterwards returns at once and does not wait on
  // the device again.
  m_brokenOff = true;
  ULONG pipe = READ_DATA_PIPE;
  DWORD n = 0;
  for (HANDLE h : {m_hRead, m_hIn2})
    if (h && h != INVALID_HANDLE_VALUE) DeviceIoControl(h, IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, &n, nullptr);
}

// Makes a single ReadFile without retries. Zero means success, possibly with fewer bytes than
// asked, so callers must look at count. After a break-off it reports over time without touching
// the device.
int CUSBStream::Read(void* buffer, int length, int* count) {
  if (m_brokenOff) {
    if (count) *count = 0;
    return usb_read_status(ERROR_OPERATION_ABORTED);
  }
  DWORD n = 0;
  BOOL ok = length >= 0 && ReadFile(m_hRead, buffer, static_cast<DWORD>(length), &n, nullptr);
  if (count) *count = static_cast<int>(n);
  if (ok) return 0;
  // Fetched before the trace calls, which could change the thread's last error.
  DWORD e = GetLastError();
  DebugPrint("\n 1::ReadFile error: (%u)", e);
  int status = usb_read_status(e);
  DebugPrint("\n 3::ReadFile error: result (%d)", status);
  return status;
}

int CUSBStream::Write(const void* buffer, int length, int* count) {
  DWORD n = 0;
  BOOL ok = length >= 0 && WriteFile(m_hWrite, buffer, static_cast<DWORD>(length), &n, nullptr);
  if (count) *count = static_cast<int>(n);
  if (ok) return 0;
  DWORD e = GetLastError();
  DebugPrint("\n write file error: (%u)", e);
  return usb_write_status(e);
}

// Applies one value, in seconds, to reading, writing and events on the handles the mode uses.
// Handles that are null are skipped and driver failures are not reported.
int CUSBStream::SetTimeout(int seconds) {
  switch (m_mode) {
    case UsbMode::K:
      for (HANDLE h : {m_hWrite, m_hRead, m_hIn2, m_hOut2}) set_timeouts(h, seconds);
      break;
    case UsbMode::N:
      set_timeouts(m_hDevice, seconds);
      break;
    case UsbMode::Pipe:
      for (HANDLE h : {m_hWrite, m_hRead, m_hEvent}) set_timeouts(h, seconds);
      break;
  }
  return 0;
}

// May be called on a stream that is partly open or already closed: close_handle skips null and
// clears what it closes. The port is unlocked last, after the handles are gone.
int CUSBStream::Close() {
  if (m_hDevice) {
    // N mode: the one device handle stands in all three roles.
    if (m_hRead == m_hDevice) m_hRead = nullptr;
    if (m_hWrite == m_hDevice) m_hWrite = nullptr;
    close_handle(m_hDevice);
  }
  close_handle(m_hWrite);
  close_handle(m_hRead);
  close_handle(m_hEvent);
  close_handle(m_hIn2);
  close_handle(m_hOut2);
  UnlockPort(this);
  return 0;
}

}  // namespace velkor
