// The push-scan monitor: the sweep over the still-image ports, one waiting thread per supported
// port, and the start of the push-scan program on a button event.
#pragma once

#include <push/common.h>

#include <atomic>

namespace larkwell {

// Set between a suspend and the automatic resume; the scan thread reads it once per sweep.
extern std::atomic<bool> g_paused;

bool GetIniFilePath(WCHAR (&out)[push::kPathChars]);
bool GetPushScanExePath(WCHAR (&out)[push::kPathChars]);
bool LaunchAPP(const BYTE* event, DWORD len, const WCHAR* device);
// The scan thread: sweeps every 3 s, never returns.
DWORD WINAPI StartMonitor2(LPVOID);
// One wait for one device event on the port passed by value in the argument.
DWORD WINAPI MonitorThread(LPVOID port);
HANDLE OpenScanDev(int port);
bool CheckDeviceSupported(HANDLE device);
bool AddMonitoredPort(int port);
void RemoveMonitoredPort(int port);

}  // namespace larkwell
