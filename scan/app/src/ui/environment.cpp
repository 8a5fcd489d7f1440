// The driver ini file, the scanner's data source, the busy box's relabelling
// and the crash dump.
#include <app_trace.h>
#include <quillon_app.h>
#include <win/kernel.h>
#include <win/usbscan.h>
#include <win/user.h>
#if __has_include(<win/dbghelp.h>)
#include <win/dbghelp.h>
#define QUILLON_HAS_MINIDUMP 1
#endif

#include <cstdio>
#include <cstring>

CString g_strRelabelOK;
CString g_strRelabelTitle;

namespace {
HHOOK g_hook = nullptr;
constexpr int kEnding = 7;  // the fixed ending after the model prefix: "App.exe"
}  // namespace

// Leaves path empty on failure, so callers test its first character; path must have room for
// MAX_PATH units. With module "C:\Tools\FooApp.exe" the name has 10 units, 10 - 7 leaves "Foo",
// and a Windows directory of "C:\Windows" gives "C:\Windows\Foo.ini".
void IniPathForModule(LPCWSTR module, LPWSTR path) {
  path[0] = 0;
  const WCHAR* name = module;
  for (const WCHAR* p = module; *p; ++p)
    if (*p == u'\\') name = p + 1;
  const size_t length = std::char_traits<char16_t>::length(name);
  // A name of the ending's length or less leaves no prefix.
  if (length <= static_cast<size_t>(kEnding)) return;
  WCHAR windows[MAX_PATH] = {};
  const UINT w = GetWindowsDirectoryW(windows, MAX_PATH);
  if (w == 0 || w >= MAX_PATH) return;
  CString joined(windows);
  joined += u"\\";
  joined += CString(name, static_cast<int>(length - kEnding));
  joined += u".ini";
  // GetLength leaves out the terminator, so 259 is the longest path that still fits.
  if (joined.GetLength() >= MAX_PATH) return;
  std::memcpy(path, static_cast<LPCWSTR>(joined), (joined.GetLength() + 1) * sizeof(WCHAR));
}

void GetIniFilePath(LPWSTR path) {
  path[0] = 0;
  WCHAR module[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  // A full buffer means the module path was cut, and a cut path would give a wrong prefix.
  if (n == 0 || n >= MAX_PATH) return;
  IniPathForModule(module, path);
}

// Takes the first USB scanner port whose vendor matches [LLD] vid and whose product has an entry
// under [Data Source]. The name buffer needs at least 50 units. On FALSE it is untouched if no
// vendor matched, and empty if a vendor matched without an entry.
BOOL GetTWAINSourceName(LPCWSTR ini_path, LPWSTR name) {
  const UINT vid = GetPrivateProfileIntW(u"LLD", u"vid", 0, ini_path);
  for (int port = 0; port <= 126; ++port) {
    WCHAR device[32];
    wsprintfW(device, u"\\\\.\\Usbscan%d", port);
    HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    DEVICE_DESCRIPTOR desc{};
    DWORD got = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &got, &ov);
    // The handle is overlapped, so the request may still be running. Waiting here keeps desc and
    // ov, both on the stack, alive until the driver has finished with them.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &got, TRUE);
    if (ov.hEvent) CloseHandle(ov.hEvent);
    CloseHandle(h);
    if (!ok) continue;
    if (desc.usVendorId != vid) {
      AppTrace("current device vid(%x, %x) not support\r\n", desc.usVendorId, vid);
      continue;
    }
    WCHAR key[16];
    // Product 0x1A2B looks up the key "0x1a2b"; the ini functions ignore case.
    wsprintfW(key, u"0x%04x", desc.usProductId);
    name[0] = 0;
    GetPrivateProfileStringW(u"Data Source", key, u"", name, 50, ini_path);
    if (name[0]) return TRUE;
  }
  return FALSE;
}

// Keeps at most 79 bytes. The conversion is given a length and so writes no terminator: the
// cleared array supplies it. Fifty double-byte characters need 100 bytes, so the loop shortens
// them to 39, which take 78.
void NarrowSourceName(LPCWSTR name, char (&out)[80]) {
  std::memset(out, 0, sizeof out);
  int units = static_cast<int>(std::char_traits<char16_t>::length(name));
  // Fewer and fewer whole characters until the bytes fit: a double-byte
  // character is never split, nor a surrogate pair.
  while (units > 0) {
    const int bytes = WideCharToMultiByte(CP_ACP, 0, name, units, nullptr, 0, nullptr, nullptr);
    if (bytes > 0 && bytes <= 79) {
      WideCharToMultiByte(CP_ACP, 0, name, units, out, 79, nullptr, nullptr);
      return;
    }
    --units;
    // A leading surrogate now at the end has just lost its second half, so it goes too.
    if (units > 0 && name[units - 1] >= 0xD800 && name[units - 1] <= 0xDBFF) --units;
  }
}

// Works once: the first window activated on the hooked thread gets the new texts, then the hook
// removes itself.
LRESULT CALLBACK CBTHookProc(int code, WPARAM wparam, LPARAM lparam) {
  if (code != HCBT_ACTIVATE) return CallNextHookEx(g_hook, code, wparam, lparam);
  HWND box = reinterpret_cast<HWND>(wparam);
  if (HWND ok = GetDlgItem(box, IDOK)) SetWindowTextW(ok, g_strRelabelOK);
  SetWindowTextW(box, g_strRelabelTitle);
  // The event is passed on while this hook is still in the chain, then the hook goes.
  const LRESULT result = CallNextHookEx(g_hook, code, wparam, lparam);
  HHOOK hook = g_hook;
  g_hook = nullptr;
  if (hook) UnhookWindowsHookEx(hook);
  AppTrace("CBTHookProc");
  return result;
}

// Call this on the thread that will show the box, just before showing it and with both relabel
// strings already set.
void InstallRelabelHook() {
  g_hook = SetWindowsHookExW(WH_CBT, CBTHookProc, nullptr, GetCurrentThreadId());
}

CString DumpFileName(const SYSTEMTIME& t) {
  WCHAR temp[MAX_PATH] = {};
  // The temp path ends in a backslash, so the format adds none. A time of 9:07:02 ends the name in
  // "-090702.dmp".
  GetTempPathW(MAX_PATH, temp);
  CString name;
  name.Format(u"%s%s_%04d%02d%02d-%02d%02d%02d.dmp", temp, u"CorvaneXXXXScanApp", t.wYear, t.wMonth, t.wDay,
              t.wHour, t.wMinute, t.wSecond);
  return name;
}

LONG WINAPI QuillonExceptionFilter(PEXCEPTION_POINTERS info) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const CString file = DumpFileName(now);
  // Replaced, never written through: whatever has the name (a link too) goes first, and the new
  // file must be made here.
  DeleteFileW(file);
  HANDLE h = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
#ifdef QUILLON_HAS_MINIDUMP
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = info;
    exception.ClientPointers = TRUE;
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), h, MiniDumpWithDataSegs, &exception, nullptr,
                      nullptr);
#else
    (void)info;
    AppTrace("no dump writer in this build");
#endif
    CloseHandle(h);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}
