/*
 * Sweeps the numbered scanner device paths for a device whose vendor and product numbers stand in
 * the ini file, and gives each match a thread that waits for one device event. StartMonitor2 is
 * the endless sweep; MonitorThread opens the port again, claims it, waits, and hands a fitting
 * button report to LaunchAPP, which builds the command line and starts the push-scan program. The
 * sweep and the threads share g_ports under g_list_lock: a claimed port is skipped until its
 * thread ends, and the next sweep then takes it up again. StartMonitor2 must run first, because it
 * initialises that lock.
 */
#include <larkwell/monitor.h>

#include <win/crt.h>
#include <win/usbscan.h>

#include <cstdio>
#include <vector>

namespace larkwell {

// Set from the window's power messages and read by the sweep on another thread, hence atomic. A
// thread already waiting on a device does not look at it.
std::atomic<bool> g_paused{false};

namespace {

// Guards each access to g_ports, since the sweep and the monitor threads run side by side.
CRITICAL_SECTION g_list_lock;
std::vector<int> g_ports;  // MonitoredPortList, in the order added

bool IsMonitored(int port) {
  EnterCriticalSection(&g_list_lock);
  bool found = false;
  for (int p : g_ports) found = found || p == port;
  LeaveCriticalSection(&g_list_lock);
  return found;
}

void DevicePath(int port, WCHAR (&out)[64]) { swprintf_s(out, 64, u"\\\\.\\Usbscan%d", port); }

}  // namespace

bool GetIniFilePath(WCHAR (&out)[push::kPathChars]) {
  WCHAR module[push::kPathChars] = {};
  DWORD n = GetModuleFileNameW(nullptr, module, push::kPathChars);
  // GetModuleFileNameW returns the full buffer size when it had to cut the path, so that value
  // counts as failure just like zero.
  if (n == 0 || n >= push::kPathChars) {
    out[0] = 0;
    return false;
  }
  return push::IniPathFromModule(module, u"Larkwell.exe", out);
}

bool GetPushScanExePath(WCHAR (&out)[push::kPathChars]) {
  WCHAR ini[push::kPathChars];
  GetIniFilePath(ini);
  WCHAR prefix[push::kPathChars] = {};
  GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", prefix, push::kPathChars, ini);
  const bool platform_c = wcscmp(prefix, u"kvr4419") == 0;
  if (platform_c) push::Log(u"g_bIsPlatformC = TRUE");
  bool found = push::GetPushScanPath(ini, out);
  if (platform_c) push::Log(u"nEventLen = EVENTLEN_C");
  return found;
}

// True means that the process was created, not that a scan took place.
bool LaunchAPP(const BYTE* event, DWORD len, const WCHAR* device) {
  WCHAR program[push::kPathChars];
  if (!GetPushScanExePath(program)) {
    push::Log(u"get pushscan exe path fail!");
    return false;
  }
  // CreateProcessW may write into the line, so it gets a buffer of its own.
  WCHAR line[push::kCommandChars];
  if (!push::BuildPushCommandLine(program, device, event, len, line)) {
    push::Log(u"push scan command line refused");
    return false;
  }
  push::Log(u"%s", line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    const DWORD error = GetLastError();
    push::Log(u"CreateProcess failed ");
    char text[64];
    snprintf(text, sizeof text, "%s:%d", "ERROR", static_cast<int>(error));
    OutputDebugStringA(text);
    return false;
  }
  // Closing both handles drops this program's references; the started process runs on.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// Sharing for reading and writing lets other handles to the port exist beside this one. The
// overlapped flag is what allows MonitorThread to wait through an event.
HANDLE OpenScanDev(int port) {
  WCHAR path[64];
  DevicePath(port, path);
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

bool CheckDeviceSupported(HANDLE device) {
  DEVICE_DESCRIPTOR desc{};
  DWORD got = 0;
  if (!DeviceIoControl(device, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &got, nullptr))
    return false;
  WCHAR ini[push::kPathChars];
  GetIniFilePath(ini);
  const UINT vid = GetPrivateProfileIntW(u"LLD", u"vid", 0, ini);
  // A vid that is absent from the ini file reads as 0, so it matches no device with a real vendor
  // number.
  if (desc.usVendorId != vid) {
    push::Log(u"vid is not support!");
    return false;
  }
  push::Log(u"check pid =%d", static_cast<int>(desc.usProductId));
  WCHAR keys[2048] = {};
  // A null key name asks for the names of the section's keys, one after another, each with its
  // terminator. For pid1 and pid2 the loop reads at 0, then at 5, and stops at the empty name at
  // 10.
  DWORD n = GetPrivateProfileStringW(u"LLD", nullptr, u"", keys, 2048, ini);
  for (DWORD i = 0; i < n && keys[i];) {
    const WCHAR* key = keys + i;
    if (wcsstr(key, u"pid") && GetPrivateProfileIntW(u"LLD", key, 0, ini) == desc.usProductId) return true;
    i += static_cast<DWORD>(wcslen(key)) + 1;
  }
  return false;
}

// The test and the insertion happen under one hold of the lock, so two threads cannot both claim a
// port; the loser gets false.
bool AddMonitoredPort(int port) {
  EnterCriticalSection(&g_list_lock);
  bool there = false;
  for (int p : g_ports) there = there || p == port;
  if (!there) g_ports.push_back(port);
  LeaveCriticalSection(&g_list_lock);
  return !there;
}

void RemoveMonitoredPort(int port) {
  EnterCriticalSection(&g_list_lock);
  for (auto it = g_ports.begin(); it != g_ports.end(); ++it)
    if (*it == port) {
      g_ports.erase(it);
      break;
    }
  LeaveCriticalSection(&g_list_lock);
}

// Serves one event and then ends. Listening goes on because the next sweep finds the port free and
// starts a new thread for it.
DWORD WINAPI MonitorThread(LPVOID arg) {
  const int port = static_cast<int>(reinterpret_cast<INT_PTR>(arg));
  push::Log(u"MonitorThread(%d)<-----", port);
  HANDLE device = OpenScanDev(port);
  if (device == INVALID_HANDLE_VALUE) {
    push::Log(u"Open Scanner Device fail!");
    return 0;
  }
  if (!AddMonitoredPort(port)) {
    push::Log(u"add Scanner Device fail!");
    CloseHandle(device);
    return 0;
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event) {
    BYTE data[push::kEventBytes] = {};
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD got = 0;
    // An overlapped request normally reports ERROR_IO_PENDING at first. The buffer and the
    // OVERLAPPED live on this stack, so the thread must stay here until the request is over.
    BOOL ok = DeviceIoControl(device, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, data, sizeof data, &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0)
      ok = TRUE;
    // The count is the request's, whatever the call returned at once.
    if (ok) ok = GetOverlappedResult(device, &ov, &got, FALSE);
    if (ok) {
      if (got > sizeof data) got = sizeof data;
      ResetEvent(event);
      // Each byte takes three characters, such as "56 ", and the spare 32 hold the 20 characters
      // of heading, the line end and the terminator.
      WCHAR line[push::kEventBytes * 3 + 32] = u"get interrupt data: ";
      for (DWORD i = 0; i < got; ++i) {
        WCHAR hex[8];
        swprintf_s(hex, 8, u"%02X ", data[i]);
        wcscat_s(line, sizeof line / sizeof line[0], hex);
      }
      wcscat_s(line, sizeof line / sizeof line[0], u"\n");
      push::Log(u"%s", line);
      push::Log(u"MonitorThread::EventData[0]=%d dwRet=%d", static_cast<int>(data[0]), static_cast<int>(got));
      // Other events are logged and dropped: the report must begin with 0x56 and be 7 or 8 bytes
      // long.
      if (data[0] == 0x56 && (got == 7 || got == 8)) {
        WCHAR path[64];
        DevicePath(port, path);
        if (!LaunchAPP(data, got, path)) push::Log(u"LaunchAPP FALSE");
      }
    }
    ULONG pipe = EVENT_PIPE;
    DWORD none = 0;
    OVERLAPPED cancel{};
    cancel.hEvent = event;
    DeviceIoControl(device, IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, &none, &cancel);
    CloseHandle(event);
  }
  CloseHandle(device);
  // The port leaves the list after its handle is closed, so the sweep does not probe it while this
  // thread still holds it.
  RemoveMonitoredPort(port);
  push::Log(u"MonitorThread(%d)----->", port);
  return 0;
}

DWORD WINAPI StartMonitor2(LPVOID) {
  push::Log(u"StartMonitor2()<-------");
  InitializeCriticalSection(&g_list_lock);
  EnterCriticalSection(&g_list_lock);
  g_ports.clear();
  LeaveCriticalSection(&g_list_lock);
  for (;;) {
    if (!g_paused.load()) {
      for (int port = 0; port <= 126; ++port) {
        if (IsMonitored(port)) continue;
        HANDLE device = OpenScanDev(port);
        if (device == INVALID_HANDLE_VALUE) continue;
        push::Log(u"port(%d) - OpenScanDev() succeed", port);
        const bool supported = CheckDeviceSupported(device);
        // This handle served the check alone; MonitorThread opens its own.
        CloseHandle(device);
        if (supported) {
          // The port number travels inside the pointer argument itself, so there is no memory to
          // hand over or free.
          HANDLE thread = CreateThread(nullptr, 0, MonitorThread, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(port)),
                                       0, nullptr);
          if (thread) CloseHandle(thread);
          Sleep(100);
        } else {
          push::Log(u"not support this printer!");
        }
      }
    }
    // The wait also runs while paused, so a resume is noticed at the next pass, within about three
    // seconds.
    Sleep(3000);
  }
}

}  // namespace larkwell
