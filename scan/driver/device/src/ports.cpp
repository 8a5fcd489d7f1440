// Which USB devices are ours (the support check), the port search, the named
// port mutexes and the port search behind Velkor_CheckConnect.
#include <velkor/base/config.h>
#include <velkor/base/records.h>
#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/stream.h>
#include <win/crt.h>
#include <win/kernel.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace velkor {

namespace {

const char16_t kLLD[] = u"LLD";

// One known product id. A row with a flag needs a trace text too, because match_rows prints it
// whenever it sets the flag.
struct PidRow {
  uint16_t pid;
  std::atomic<bool>* flag;  // set as a side effect, or null
  const char16_t* trace;
};

const PidRow kRowsL[] = {{0x022F, nullptr, nullptr},
                         {0x0EC2, nullptr, nullptr},
                         {0x030B, &g_bIsPlatformL_RGB, u"g_bIsPlatformL_RGB = TRUE"},
                         {0x0EC3, &g_bIsPlatformL_RGB, u"g_bIsPlatformL_RGB = TRUE"},
                         {0x0235, &g_bIsPlatformL_RGB, u"g_bIsPlatformL_RGB = TRUE"},
                         {0x030F, &g_bIsPlatformL_RGB, u"g_bIsPlatformL_RGB = TRUE"}};
const PidRow kRowsK[] = {{0x0EF0, nullptr, nullptr},
                         {0xFF3F, &g_bZKT, u"g_bZKT = TRUE"},
                         {0xFF5B, &g_bZKT, u"g_bZKT = TRUE"},
                         {0xFF5C, &g_bZKT, u"g_bZKT = TRUE"},
                         {0xFF5D, &g_bZKT, u"g_bZKT = TRUE"}};

// Looks for `pid` in a fixed table and raises the matching row's flag. Nothing here lowers a flag
// again, so it outlasts the check that raised it.
template <size_t N>
bool match_rows(const PidRow (&rows)[N], unsigned pid) {
  for (const PidRow& r : rows) {
    if (r.pid != pid) continue;
    if (r.flag) {
      *r.flag = true;
      DebugPrintW(r.trace);
    }
    return true;
  }
  return false;
}

// The pattern must take the number first and the folder second, as the arguments are passed in
// that order.
std::u16string numbered_key(const char16_t* pattern, int n, const std::u16string& folder) {
  WCHAR buf[128];
  swprintf(buf, 128, pattern, n, folder.c_str());
  return buf;
}

// The "pid%d(<folder>)" list holds `pid`.
bool folder_lists(const std::u16string& ini, const std::u16string& folder, unsigned pid) {
  // Entries count from 1 and the first missing or zero one ends the list: with pid1, pid2 and pid4
  // present, pid4 is never looked at.
  for (int n = 1;; ++n) {
    int v = ini_int(ini, kLLD, numbered_key(u"pid%d(%s)", n, folder), 0);
    if (v == 0) return false;
    if (static_cast<unsigned>(v) == pid) return true;
  }
}

std::string port_path(int port) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\\\\.\\Usbscan%d", port);
  return buf;
}

// Opens a port just long enough to read its descriptor.
bool port_ids(int port, uint16_t* vid, uint16_t* pid) {
  // Sharing both ways lets the probe open a port that another program has open, provided that
  // program shares it too.
  HANDLE h = CreateFileA(port_path(port).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = read_device_descriptor(h, vid, pid);
  CloseHandle(h);
  return ok;
}

// A mutex every account may open, marking a port by its existence: the
// handle, or null with `busy` set when it exists already.
HANDLE create_marker(const std::u16string& name, bool* busy) {
  *busy = false;
  // Only the existence of the name matters, so the least access will do. The handle is closed at
  // once, or this test would itself keep the name alive.
  if (HANDLE other = OpenMutexW(READ_CONTROL, FALSE, name.c_str())) {
    CloseHandle(other);
    *busy = true;
    return nullptr;
  }
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  // A DACL that is present but null grants access to everyone. With the default one, another
  // account could be denied both the open and the create, and would get null without `busy` for a
  // port that is taken.
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  // Created unowned: no thread waits on it or releases it, and the mark lasts as long as a handle
  // is open.
  HANDLE h = CreateMutexW(&sa, FALSE, name.c_str());
  // Another process may have created the name since the open above. CreateMutexW then returns a
  // handle to that mutex and tells only through GetLastError, which must be read before any other
  // call.
  if (h && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    *busy = true;
    return nullptr;
  }
  // Null with `busy` false means that the creation itself failed.
  return h;
}

}  // namespace

// Decides by stages: platform C accepts a single id pair and looks no further; then come the fixed
// tables of platforms L and K, the folders listed under PushScan, and last the list of the
// driver's own folder. A table match also sets global flags, so the call is more than a query.
bool isSupportScanner(unsigned vid, unsigned pid) {
  DebugPrint("isSupportScanner: vid = 0x%0X, pid = 0x%0X", vid, pid);
  std::u16string ini = config_lookup();
  unsigned our_vid = static_cast<unsigned>(ini_int(ini, kLLD, u"vid", 0));
  DebugPrintW(u"iniFilePath = %s, g_twainFolder = %s", ini.c_str(), twain_folder().c_str());
  if (g_bIsPlatformC) return vid == our_vid && pid == 0x1E10;
  if (vid == our_vid) {
    if (g_bIsPlatformL && match_rows(kRowsL, pid)) return true;
    if (g_bIsPlatformK && match_rows(kRowsK, pid)) return true;
  }
  std::vector<std::u16string> folders;
  // The keys push1, push2 and so on must be without gaps, as the first empty one ends the search;
  // at most 128 folders are taken.
  for (int n = 1; folders.size() < 128; ++n) {
    WCHAR key[32];
    swprintf(key, 32, u"push%d", n);
    std::u16string folder = ini_string(ini, u"PushScan", key, 49);
    if (folder.empty()) break;
    folders.push_back(folder);
  }
  for (const std::u16string& folder : folders)
    if (folder_lists(ini, folder, pid)) return true;
  if (vid == our_vid && folder_lists(ini, twain_folder(), pid)) {
    DebugPrint("isSupportScanner: bSupport = true vid = 0x%0X, pid = 0x%0X", vid, pid);
    return true;
  }
  return false;
}

bool IsUsbPortNameW(const WCHAR* name, int* port) {
  if (!name) return false;
  static const char16_t kPrefix[] = u"\\\\.\\usbscan";
  const size_t n_prefix = std::char_traits<char16_t>::length(kPrefix);
  WCHAR head[16] = {};
  // Stops at the terminator, so a name shorter than the prefix is not read past its end.
  for (size_t i = 0; i < n_prefix; ++i) {
    if (!name[i]) return false;
    head[i] = name[i];
  }
  CharLowerBuffW(head, static_cast<DWORD>(n_prefix));
  if (std::u16string_view(head, n_prefix) != kPrefix) return false;
  const WCHAR* digits = name + n_prefix;
  size_t len = 0;
  while (digits[len] >= u'0' && digits[len] <= u'9') ++len;
  // Exactly what "%d" prints for 0 to 126: no sign, no leading zero, nothing after.
  if (len == 0 || len > 3 || digits[len] != 0 || (len > 1 && digits[0] == u'0')) return false;
  int n = 0;
  // At most three digits get here, so n stays below 1000 and can't overflow.
  for (size_t k = 0; k < len; ++k) n = n * 10 + (digits[k] - u'0');
  if (n > 126) return false;
  if (port) *port = n;
  return true;
}

bool IsUsbPortName(const char* name, int* port) {
  if (!name) return false;
  return IsUsbPortNameW(from_code_page(CP_UTF8, name).c_str(), port);
}

// For port 3 this gives "Global\", the configured prefix and "_signUsbscan3". The Global namespace
// makes the name visible across sessions; processes find each other's mark only if they read the
// same prefix.
std::u16string port_busy_mutex_name(int port) {
  std::u16string prefix = ini_string(config_lookup(), u"TWAIN", u"File Prefix", 259);
  WCHAR suffix[32];
  swprintf(suffix, 32, u"Usbscan%d", port);
  return u"Global\\" + prefix + u"_sign" + suffix;
}

// "\\.\Usbscan5" gives "wxUsbscan5". The search is case-sensitive, and a null name or one without
// "Usbscan" gives plain "wx".
std::u16string port_lock_name(const char* device_name) {
  const char* at = device_name ? std::strstr(device_name, "Usbscan") : nullptr;
  return u"wx" + from_code_page(CP_UTF8, at ? at : "");
}

HANDLE take_port_busy_mutex(int port, bool* busy) { return create_marker(port_busy_mutex_name(port), busy); }

// Uses the port in `name`, or else the first port whose device is supported, and marks it busy.
// With a stream the mark stays until UnlockPort; without one it is closed again, so the call only
// tests the port.
int PortBusyMutex(CUSBStream* stream, WCHAR* path, const char* name) {
  int port = -1;
  if (!IsUsbPortName(name, &port)) {
    for (int n = 0; n <= 126 && port < 0; ++n) {
      uint16_t vid = 0, pid = 0;
      if (port_ids(n, &vid, &pid) && isSupportScanner(vid, pid)) port = n;
    }
    if (port < 0) {
      DebugPrint("unconnected!");
      return Velkor_STATUS_UNCONNECT;
    }
  }
  std::u16string mutex = port_busy_mutex_name(port);
  bool busy = false;
  // Existence alone counts, so a stream that already holds this port's mark is told busy as well.
  if (HANDLE other = OpenMutexW(READ_CONTROL, FALSE, mutex.c_str())) {
    DebugPrint("====CloseMutex");
    CloseHandle(other);
    return Velkor_STATUS_DEVICE_BUSY;
  }
  DebugPrintW(u"====CreateMutex : %s", mutex.c_str());
  HANDLE h = create_marker(mutex, &busy);
  if (busy) {
    DebugPrint("====CloseMutex");
    return Velkor_STATUS_DEVICE_BUSY;
  }
  if (!h) DebugPrint("CreateMutexA error  :");
  if (stream) {
    // The stream has a single handle slot, so the old mark is closed before the new one takes its
    // place.
    UnlockPort(stream);
    stream->m_hMutex = h;
  } else if (h) {
    CloseHandle(h);
  }
  // `path` needs room for 16 characters; the longest result, for port 126, takes 14 and the
  // terminator.
  if (path) swprintf(path, 16, u"\\\\.\\Usbscan%d", port);
  return 0;
}

// Marks the stream's port under its port_lock_name. `stream` must not be null. The handle goes
// into the same slot PortBusyMutex uses, so a successful lock drops the mark held there.
int LockPort(CUSBStream* stream) {
  std::u16string name = port_lock_name(stream->m_szName);
  DebugPrintW(u"%s", name.c_str());
  if (HANDLE other = OpenMutexW(READ_CONTROL, FALSE, name.c_str())) {
    DebugPrintW(u"=====OpenMutex  :true   ||| busy : %s", name.c_str());
    CloseHandle(other);
    return Velkor_STATUS_DEVICE_BUSY;
  }
  DebugPrintW(u"====CreateMutex : %s", name.c_str());
  bool busy = false;
  HANDLE h = create_marker(name, &busy);
  if (busy) {
    DebugPrintW(u"=====OpenMutex  :true   ||| busy : %s", name.c_str());
    return Velkor_STATUS_DEVICE_BUSY;
  }
  if (h) {
    DebugPrintW(u"CreateMutexA :%s ---", name.c_str());
    UnlockPort(stream);
    stream->m_hMutex = h;
  } else {
    DebugPrint("CreateMutexA error  :");
  }
  // Reached also when the mutex could not be created, so 0 means "not busy" rather than "m_hMutex
  // is set".
  return 0;
}

// Closing the last handle destroys the named mutex, which frees the port for others. A null stream
// or an empty slot is accepted.
int UnlockPort(CUSBStream* stream) {
  if (stream && stream->m_hMutex) {
    CloseHandle(stream->m_hMutex);
    stream->m_hMutex = nullptr;
  }
  return 0;
}

// Tries the ports in order and stops at the first supported device; isSupportScanner may set the
// platform flags on the way.
bool ProbeSupportedScanner() {
  int last = -1;
  bool found = false;
  for (int n = 0; n <= 126 && !found; ++n) {
    // Kept for the trace after the loop: the port found, or 126 when none was.
    last = n;
    uint16_t vid = 0, pid = 0;
    if (!port_ids(n, &vid, &pid)) continue;
    DebugPrint("port(%d) -void(%x) pid(%x)not support \r\n", n, vid, pid);
    found = isSupportScanner(vid, pid);
  }
  DebugPrint("%s%s", port_path(last).c_str(), found ? " find  MFP !" : "cannot find MFP");
  return found;
}

}  // namespace velkor
