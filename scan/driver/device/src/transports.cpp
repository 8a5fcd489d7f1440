// ScanDevice's transports: the still-image USB device and a TCP connection
// to port 9200, with the socket wrapper beneath the latter.
#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/mvscan.h>
#include <velkor/device/stream.h>
#include <win/crt.h>
#include <win/kernel.h>
#include <win/usbscan.h>
#include <win/winsock.h>

#include <algorithm>
#include <cstring>

namespace mvScanApi {

// With this flag or g_bTellanMode set, UsbScanDevice::Open reads leftover input away; with neither
// set, leftover input fails the open. This flag alone also makes the port fallback reset the
// pipes.
std::atomic<bool> g_bPirraA3Mode{false};
std::atomic<bool> g_bTellanMode{false};

namespace {

// Shared by the whole process and set only after version 2.2 was granted, so a failed start is
// tried again by the next NetScanDevice constructor.
std::atomic<bool> g_bWinsockStarted{false};
constexpr DWORD kBlock = 4096;

bool res1200() { return velkor::g_bResolution1200; }

}  // namespace

// ---- ScanContext and the base class ----

ScanContext::ScanContext() : DataBuffer(2 * 1024 * 1024) {
  // Both events are auto-reset and start unsignalled: one signal releases one wait, and a signal
  // set before the wait begins is kept for it.
  hCalDoneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  hJobDoneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

ScanContext::~ScanContext() {
  if (hCalDoneEvent) CloseHandle(hCalDoneEvent);
  if (hJobDoneEvent) CloseHandle(hJobDoneEvent);
}

ScanDevice::ScanDevice(int kind) : m_TransportKind(kind) {}
ScanDevice::~ScanDevice() = default;

// Read can succeed with fewer bytes than asked, so the count decides. If 32 bytes are wanted and
// 20 come before the deadline, Read returns true with n = 20 and this returns false; those 20
// bytes are already gone from the stream.
bool ScanDevice::ReadExact(void* buffer, DWORD size, DWORD timeout_ms) {
  DWORD n = 0;
  return Read(buffer, size, &n, timeout_ms) && n == size;
}

bool ScanDevice::WriteExact(const void* data, DWORD length, DWORD timeout_ms) {
  DWORD n = 0;
  return Write(data, length, &n, timeout_ms) && n == length;
}

// Turns a Win32 error into one of our numbers. Only ERROR_GEN_FAILURE asks for a retry, and the
// number returned with it stands if the caller has no attempts left.
int usb_transfer_error(DWORD e, int current, bool write, bool* retry) {
  *retry = false;
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
      return kErrNotOpen;
    case ERROR_NO_SUCH_DEVICE:
      return write ? kErrWrite : kErrNotOpen;
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
      // A device already known to be lost stays lost: an aborted transfer after kErrNotOpen gives
      // kErrNotOpen again, while after kErrNone or kErrWrite it gives kErrTimeout.
      return current == kErrNotOpen ? kErrNotOpen : kErrTimeout;
    case ERROR_GEN_FAILURE:
      *retry = true;
      return kErrNotOpen;
    default:
      return kErrWrite;
  }
}

// ---- USB ----

UsbScanDevice::UsbScanDevice(const WCHAR* path)
    : ScanDevice(kTransportUsb), m_devicePath(path ? path : u""), m_hDevice(INVALID_HANDLE_VALUE) {}

UsbScanDevice::~UsbScanDevice() {
  if (IsOpen()) CloseHandle(m_hDevice);
  if (m_hPortLock) CloseHandle(m_hPortLock);
}

bool UsbScanDevice::IsOpen() { return m_hDevice != nullptr && m_hDevice != INVALID_HANDLE_VALUE; }

// Without the overlapped flag, ReadFile and WriteFile block until the transfer ends or the
// driver's own time-out aborts it. That is why Read and Write ignore their time-out argument and
// SetTimeouts has to bound them.
HANDLE UsbScanDevice::OpenPath(const std::u16string& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

void UsbScanDevice::ResetPipes() {
  ULONG all = ALL_PIPE;
  DWORD n = 0;
  DeviceIoControl(m_hDevice, IOCTL_RESET_PIPE, &all, sizeof all, nullptr, 0, &n, nullptr);
  DebugPrintW(u"UsbScanDevice::IOCTL_RESET_PIPE");
}

// The named path did not open: the first other port that holds one of our
// scanners and that nobody else has taken. Its busy mutex is taken before a
// byte goes to the device, so two users never share a port.
bool UsbScanDevice::FallBackToSupportedPort() {
  for (int n = 0; n <= 126; ++n) {
    WCHAR path[32];
    swprintf(path, 32, u"\\\\.\\Usbscan%d", n);
    // The member keeps the port that was found, so a later Open tries that one first.
    m_devicePath = path;
    OutputDebugStringW(path);
    bool busy = false;
    HANDLE lock = velkor::take_port_busy_mutex(n, &busy);
    if (busy) continue;
    HANDLE h = OpenPath(m_devicePath);
    if (h == INVALID_HANDLE_VALUE) {
      // A port that is not kept must give up its mutex, or it would look taken to other users
      // while this process runs.
      if (lock) CloseHandle(lock);
      continue;
    }
    uint16_t vid = 0, pid = 0;
    if (!velkor::read_device_descriptor(h, &vid, &pid) || !velkor::isSupportScanner(vid, pid)) {
      CloseHandle(h);
      if (lock) CloseHandle(lock);
      continue;
    }
    m_hDevice = h;
    // The lock lives as long as the device handle. A device opened by its own path has none, hence
    // the null checks where it is released.
    m_hPortLock = lock;
    if (g_bPirraA3Mode) ResetPipes();
    return true;
  }
  return false;
}

bool UsbScanDevice::Open() {
  if (IsOpen() || m_devicePath.empty()) return false;
  // Read refuses to work while this flag is set, so a break-off of the last job must be cleared
  // before the probing read below.
  m_bBrokenOff = false;
  HANDLE h = OpenPath(m_devicePath);
  if (h != INVALID_HANDLE_VALUE) {
    m_hDevice = h;
    ResetPipes();
  } else if (!FallBackToSupportedPort()) {
    return false;
  }
  // Data left in the device from an earlier job would be taken for replies.
  USBSCAN_TIMEOUT quick{1, 1, 1};
  DWORD n = 0;
  // Sent directly, since SetTimeouts would raise the one-second read limit to 180 under the
  // 1200-dpi flag and an empty device would then hold up the open that long.
  DeviceIoControl(m_hDevice, IOCTL_SET_TIMEOUT, &quick, sizeof quick, nullptr, 0, &n, nullptr);
  std::unique_ptr<BYTE[]> block(new BYTE[kBlock]);
  DWORD got = 0;
  // On an empty device the read normally ends as an aborted transfer, so a failure here counts as
  // nothing left and not as an error.
  if (!ReadFile(m_hDevice, block.get(), kBlock, &got, nullptr)) got = 0;
  DebugPrintW(u"UsbScanDevice::Open: %u bytes left in the device", got);
  if (g_bPirraA3Mode || g_bTellanMode) {
    // Ends at the first empty or failed read. With 5000 bytes queued the reads can bring 4096,
    // then 904, then nothing.
    while (got > 0) {
      if (!ReadFile(m_hDevice, block.get(), kBlock, &got, nullptr)) got = 0;
      DebugPrintW(u"UsbScanDevice::Open: %u bytes left in the device", got);
    }
  } else if (got > 0) {
    return false;
  }
  SetDefaultTimeouts();
  return IsOpen();
}

bool UsbScanDevice::Close() {
  if (!IsOpen()) return false;
  // The handle goes before the port lock, so nobody can take the port while it is still open here.
  CloseHandle(m_hDevice);
  m_hDevice = INVALID_HANDLE_VALUE;
  if (m_hPortLock) {
    CloseHandle(m_hPortLock);
    m_hPortLock = nullptr;
  }
  return true;
}

void UsbScanDevice::BreakOff() {
  // The flag is set before the cancel, so a read that starts after the cancelled one already sees
  // it. It is set on a closed device too and lasts until the next Open.
  m_bBrokenOff = true;
  if (!IsOpen()) return;
  ULONG pipe = READ_DATA_PIPE;
  DWORD n = 0;
  DeviceIoControl(m_hDevice, IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, &n, nullptr);
}

// Makes at most four attempts, with a pipe reset between them, and repeats only after
// ERROR_GEN_FAILURE. Success may still mean a short transfer; ReadExact checks for that. The
// break-off flag is looked at before each attempt, so a retry cannot outlive BreakOff.
bool UsbScanDevice::Read(void* buffer, DWORD size, DWORD* count, DWORD) {
  for (int attempt = 0;; ++attempt) {
    if (m_bBrokenOff) {
      if (count) *count = 0;
      m_LastError = kErrNotOpen;
      return false;
    }
    DWORD n = 0;
    if (IsOpen() && ReadFile(m_hDevice, buffer, size, &n, nullptr)) {
      if (count) *count = n;
      m_Received += n;
      m_LastError = kErrNone;
      return true;
    }
    if (count) *count = 0;
    // On a closed device ReadFile was not called and the thread's last error would be stale, so a
    // fixed code is used, which maps to kErrWrite.
    DWORD e = IsOpen() ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    bool retry = false;
    m_LastError = usb_transfer_error(e, m_LastError, false, &retry);
    DebugPrintW(u"UsbScanDevice::Read: ret = FALSE, GetLastError = %u, m_LastError = %d", e, m_LastError.load());
    if (!retry || attempt >= 3) return false;
    ResetPipes();
  }
}

// Retries like Read but does not look at m_bBrokenOff, so a request can still go out after a
// break-off.
bool UsbScanDevice::Write(const void* data, DWORD length, DWORD* count, DWORD) {
  for (int attempt = 0;; ++attempt) {
    DWORD n = 0;
    if (IsOpen() && WriteFile(m_hDevice, data, length, &n, nullptr)) {
      if (count) *count = n;
      m_LastError = kErrNone;
      return true;
    }
    if (count) *count = 0;
    DWORD e = IsOpen() ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    bool retry = false;
    m_LastError = usb_transfer_error(e, m_LastError, true, &retry);
    DebugPrintW(u"UsbScanDevice::Write: ret = FALSE, GetLastError = %u, m_LastError = %d", e, m_LastError.load());
    if (!retry || attempt >= 3) return false;
    ResetPipes();
  }
}

// All values are in seconds. Under the 1200-dpi flag a read time-out of 5 becomes 180 and one of
// 240 stays 240; the write and event values pass unchanged.
bool UsbScanDevice::SetTimeouts(DWORD read_s, DWORD write_s, DWORD event_s) {
  if (!IsOpen()) return false;
  // The 1200-dpi flag lengthens short read time-outs; the packet loop's
  // longer wait for a header stays as it is.
  USBSCAN_TIMEOUT t{res1200() ? std::max<DWORD>(180u, read_s) : read_s, write_s, event_s};
  DWORD n = 0;
  return DeviceIoControl(m_hDevice, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, nullptr) != FALSE;
}

void UsbScanDevice::FlushInput() {
  // Draining reports nothing: the error that made the caller flush stays.
  int kept = m_LastError;
  SetTimeouts(5, 20, 20);
  BYTE block[256];
  for (;;) {
    DWORD n = 0;
    // The 2000 has no effect on USB; the driver time-out set above ends the last, empty read.
    if (!Read(block, sizeof block, &n, 2000) || n == 0) break;
  }
  SetTimeouts(120, 20, 20);
  m_LastError = kept;
}

// ---- TCP ----

TcpSocket::~TcpSocket() {
  if (IsValid()) closesocket(m_socket);
}

bool TcpSocket::IsValid() const { return m_socket != INVALID_SOCKET; }

// Tries only the first address the resolver returns, IPv4 or IPv6. m_host and m_socket change only
// after the connection stands; on failure the new socket is closed and -1 returned.
long long TcpSocket::Connect(const std::u16string& host, int port) {
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  std::string node = velkor::to_code_page(CP_UTF8, host);
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOA* res = nullptr;
  if (getaddrinfo(node.c_str(), service, &hints, &res) != 0 || !res) {
    // The error is fetched before the clean-up calls, which could overwrite it.
    m_lastError = WSAGetLastError();
    if (res) freeaddrinfo(res);
    return -1;
  }
  SOCKET s = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (s == INVALID_SOCKET) {
    m_lastError = WSAGetLastError();
    freeaddrinfo(res);
    return -1;
  }
  // Lets closesocket wait up to 120 seconds for unsent data. Failing to set this is only recorded,
  // whereas the receive time-out below is required.
  LINGER lg{1, 120};
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg) != 0)
    m_lastError = WSAGetLastError();
  // In milliseconds. Read checks its deadline only between recv calls, so without this limit a
  // silent device could block one call for ever.
  DWORD rcv = res1200() ? 180000 : 120000;
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rcv), sizeof rcv) != 0) {
    m_lastError = WSAGetLastError();
    closesocket(s);
    freeaddrinfo(res);
    return -1;
  }
  if (connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
    m_lastError = WSAGetLastError();
    closesocket(s);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  m_host = host;
  m_socket = s;
  return static_cast<long long>(s);
}

bool TcpSocket::Close() {
  if (!IsValid()) return false;
  if (closesocket(m_socket) != 0) {
    m_lastError = WSAGetLastError();
    return false;
  }
  m_socket = INVALID_SOCKET;
  return true;
}

NetScanDevice::NetScanDevice(const WCHAR* address)
    : ScanDevice(kTransportTcp), m_address(address ? address : u"") {
  if (!g_bWinsockStarted) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) == 0 && data.wVersion == MAKEWORD(2, 2)) g_bWinsockStarted = true;
  }
}

// After a break-off the number is dropped without closing, because Winsock may have given it to a
// new socket by then and a second close would hit that one.
NetScanDevice::~NetScanDevice() {
  // The socket closes itself, unless a break-off has closed it already.
  if (m_bBrokenOff) m_socket.m_socket = INVALID_SOCKET;
}

bool NetScanDevice::Open() {
  if (m_bBrokenOff.exchange(false)) m_socket.m_socket = INVALID_SOCKET;
  if (m_socket.IsValid()) m_socket.Close();
  bool ok = m_socket.Connect(m_address, m_port) != -1;
  m_bBroken = false;
  return ok;
}

bool NetScanDevice::Close() {
  // A broken connection counts as closed. The socket number stays until the next Open or the
  // destructor deals with it.
  if (m_bBroken) return true;
  return m_socket.Close();
}

bool NetScanDevice::SetTimeouts(DWORD read_s, DWORD, DWORD) {
  if (!m_socket.IsValid()) return false;
  DWORD rcv = std::max<DWORD>(read_s, res1200() ? 180 : 0) * 1000;
  return setsockopt(m_socket.m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rcv), sizeof rcv) ==
         0;
}

void NetScanDevice::BreakOff() {
  // The exchange lets only the first call through, so the socket is not closed twice.
  if (m_bBrokenOff.exchange(true) || !m_socket.IsValid()) return;
  m_bBroken = true;
  // Closing wakes a read waiting on the socket; the number is forgotten only
  // once the job's thread is done with it (Close, the destructor).
  closesocket(m_socket.m_socket);
}

bool NetScanDevice::SetDefaultTimeouts() {
  if (!m_socket.IsValid()) return true;
  return SetTimeouts(120, 20, 20);
}

// The deadline is an idle limit that starts anew after each piece. Running out of time still
// returns true, with the bytes so far in count and m_LastError unchanged.
bool NetScanDevice::Read(void* buffer, DWORD size, DWORD* count, DWORD timeout_ms) {
  if (count) *count = 0;
  if (m_bBroken || !m_socket.IsValid()) return false;
  DWORD got = 0;
  int closes = 0;
  uint64_t deadline = GetTickCount64() + timeout_ms;
  while (got < size && GetTickCount64() < deadline) {
    int n = recv(m_socket.m_socket, static_cast<char*>(buffer) + got, static_cast<int>(size - got), 0);
    if (n == SOCKET_ERROR) {
      m_socket.m_lastError = WSAGetLastError();
      int e = m_socket.m_lastError;
      DebugPrintW(u"NetScanDevice::Read: ret = FALSE, GetLastError = %d, m_LastError = %d", e, m_LastError.load());
      // The break-off flag is tested too because a recv woken by closing its own socket can report
      // other codes than these three.
      if (e == WSAETIMEDOUT || e == WSAECONNABORTED || e == WSAECONNRESET || m_bBrokenOff) {
        m_bBroken = true;
        m_LastError = kErrNotOpen;
      }
      return false;
    }
    got += static_cast<DWORD>(n);
    if (count) *count = got;
    m_Received += static_cast<DWORD>(n);
    deadline = GetTickCount64() + timeout_ms;
    // Zero bytes mean the peer has shut its side. Ten such results, about ten seconds, mark the
    // device as gone. With a timeout_ms of 1000 or less the pause uses up the renewed deadline
    // first, and the loop ends with a short read instead.
    if (n == 0) {
      Sleep(1000);
      if (++closes >= 10) {
        // The peer has closed the connection: the device is gone.
        m_bBroken = true;
        m_LastError = kErrNotOpen;
        return false;
      }
    }
  }
  if (got == size) m_LastError = kErrNone;
  return true;
}

bool NetScanDevice::Write(const void* data, DWORD length, DWORD* count, DWORD timeout_ms) {
  if (count) *count = 0;
  if (m_bBroken || !m_socket.IsValid()) return false;
  DWORD sent = 0;
  uint64_t deadline = GetTickCount64() + timeout_ms;
  // A send may take only part of the data, so the loop goes on from sent. If the deadline passes
  // first the result is true with a short count, which WriteExact turns into a failure.
  while (sent < length && GetTickCount64() < deadline) {
    int n =
        send(m_socket.m_socket, static_cast<const char*>(data) + sent, static_cast<int>(length - sent), 0);
    if (n == SOCKET_ERROR) {
      m_socket.m_lastError = WSAGetLastError();
      int e = m_socket.m_lastError;
      DebugPrintW(u"NetScanDevice::Write: ret = FALSE, GetLastError = %d, m_LastError = %d", e, m_LastError.load());
      if (e == WSAETIMEDOUT) m_LastError = kErrNotOpen;
      return false;
    }
    sent += static_cast<DWORD>(n);
    if (count) *count = sent;
    deadline = GetTickCount64() + timeout_ms;
  }
  if (sent == length) m_LastError = kErrNone;
  return true;
}

}  // namespace mvScanApi
