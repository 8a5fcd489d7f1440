/*
 * Carries out one registration run, steered by the number of command-line parameters.
 * RunRegistration first fixes the language, from the registry or else from the system locale,
 * because the shortcut names are loaded in that language. With two or three parameters it calls
 * GetScannerName, which stops the still-image service, probes the device ports, starts the service
 * again and yields a name from the prefix's ini file. That name then goes into shortcuts made by
 * CreateShortCut or into the command line of the given program. COM must be initialised first,
 * since the links are COM objects.
 */
#include <morvath2/registration.h>

#include <win/crt.h>
#include <win/registry.h>
#include <win/shlobj.h>
#include <win/usbscan.h>
#include <win/winsvc.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace morvath2 {

// A row's position is the language index that IndexOfLocale, GetInstallLanguage and SetUILanguage
// share, so rows must not be moved; index 1, English, is the fallback. A row with a null name
// cannot be chosen through the registry, but the system locale can still lead to it.
const Language kLanguageTable[kLanguages] = {
    {u"Simplified_Chinese", 0x0804}, {u"English", 0x0409},   {u"Japanese", 0x0411},  {u"Russian", 0x0419},
    {u"Portuguese", 0x0816},         {u"Spanish", 0x040A},   {u"French", 0x040C},    {u"Polish", 0x0415},
    {u"German", 0x0407},             {u"Italian", 0x0410},   {u"Arabic", 0x0401},    {u"Turkish", 0x041F},
    {nullptr, 0x0406},               {nullptr, 0x040B},      {nullptr, 0x0813},      {u"Czech", 0x0405},
    {u"Norwegian", 0x0814},          {u"Swedish", 0x041D},   {nullptr, 0x041B},      {u"Hungarian", 0x040E},
    {u"Traditional_Chinese", 0x0404}, {u"Hebrew", 0x040D},   {u"Korean", 0x0412},    {u"Romanian", 0x0418},
    {u"Bulgarian", 0x0402},          {u"Thai", 0x041E},      {u"Greek", 0x0408},     {u"Vietnamese", 0x042A},
    {u"Ukrainian", 0x0422},          {u"Kazakh", 0x043F},    {u"Azerbaijan", 0x042C},
};

namespace {

// One allowance for the whole stop: the dependent services and the service itself draw on it
// together.
constexpr DWORD kStopBudgetMs = 3000;
// The upper limit for the whole wait in StartAService, however much progress the service reports.
constexpr DWORD kStartBoundMs = 60000;
constexpr const char16_t* kService = u"stisvc";

// The system locale identifiers of each index (the table's middle column); any other is English.
int IndexOfLocale(LCID lcid) {
  // The low 16 bits are the language identifier; the sort order above them does not matter here.
  const DWORD id = lcid & 0xFFFF;
  struct Ids {
    int index;
    std::vector<DWORD> ids;
  };
  static const Ids table[] = {
      {0, {0x0804, 0x1004}},
      {2, {0x0411}},
      {3, {0x0419}},
      {4, {0x0416, 0x0816}},
      {6, {0x040C, 0x080C, 0x0C0C, 0x100C, 0x140C, 0x180C}},
      {7, {0x0415}},
      {8, {0x0407, 0x0807, 0x0C07, 0x1007, 0x1407}},
      {9, {0x0410, 0x0810}},
      {11, {0x041F}},
      {12, {0x0406}},
      {13, {0x040B}},
      {14, {0x0413, 0x0813}},
      {15, {0x0405}},
      {16, {0x0414, 0x0814}},
      {17, {0x041D, 0x081D}},
      {18, {0x041B}},
      {19, {0x040E}},
      {20, {0x0404, 0x0C04, 0x1404}},
      {21, {0x040D}},
      {22, {0x0412}},
      {23, {0x0418}},
      {24, {0x0402}},
      {25, {0x041E}},
      {26, {0x0408}},
      {27, {0x042A, 0x002A}},
      {28, {0x0422, 0x0022}},
      {29, {0x043F, 0x003F}},
      {30, {0x042C, 0x082C}},
  };
  // Spanish: 0x040A to 0x540A in steps of 0x0400; Arabic: 0x0401 to 0x4001.
  if ((id & 0x3FF) == 0x00A && id >= 0x040A && id <= 0x540A) return 5;
  // The low ten bits name the primary language and the bits above them the country. So 0x0C01
  // leaves 0x001, lies within the range, and gives index 10.
  if ((id & 0x3FF) == 0x001 && id >= 0x0401 && id <= 0x4001) return 10;
  for (const Ids& row : table)
    for (DWORD x : row.ids)
      if (x == id) return row.index;
  // A locale without a row, such as 0x0C09, ends here as English.
  return 1;
}

bool OwnIniPath(WCHAR (&out)[push::kPathChars]) {
  WCHAR module[push::kPathChars] = {};
  DWORD n = GetModuleFileNameW(nullptr, module, push::kPathChars);
  if (n == 0 || n >= push::kPathChars) {
    out[0] = 0;
    return false;
  }
  return push::IniPathFromModule(module, u"Morvath2.exe", out);
}

// With C:\Windows as the Windows folder and the prefix abc this gives C:\Windows\abc.ini. On
// failure the path is left empty.
bool PrefixIni(const WCHAR* prefix, WCHAR (&out)[push::kPathChars]) {
  WCHAR windows[push::kPathChars] = {};
  UINT n = GetWindowsDirectoryW(windows, push::kPathChars);
  if (n == 0 || n >= push::kPathChars || swprintf_s(out, push::kPathChars, u"%s\\%s.ini", windows, prefix) < 0) {
    out[0] = 0;
    return false;
  }
  return true;
}

// True for a file only; a folder of that name does not count.
bool Exists(const WCHAR* path) {
  DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Query(SC_HANDLE h, SERVICE_STATUS_PROCESS& st) {
  DWORD needed = 0;
  return QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed) != 0;
}

// Sleeps for the wait hint, never past the budget (a zero hint still yields a little).
void SleepWithin(DWORD hint, DWORD start) {
  // Unsigned subtraction stays right when the tick counter wraps around to zero. With 1000 ms
  // spent and a hint of 5000 the sleep is the remaining 2000; a hint of 0 becomes 10.
  const DWORD spent = GetTickCount() - start;
  const DWORD left = spent < kStopBudgetMs ? kStopBudgetMs - spent : 0;
  DWORD ms = hint < left ? hint : left;
  if (ms < 10 && left >= 10) ms = 10;
  Sleep(ms);
}

bool PastBudget(DWORD start) { return GetTickCount() - start > kStopBudgetMs; }

// Waits until the service stops; false when the budget ran out first.
bool WaitStopped(SC_HANDLE h, SERVICE_STATUS_PROCESS& st, DWORD start, const WCHAR* timeout_line) {
  // The caller must have filled st already, since the loop tests it before the first query.
  while (st.dwCurrentState != SERVICE_STOPPED) {
    SleepWithin(st.dwWaitHint, start);
    if (!Query(h, st)) {
      push::Log(u"QueryServiceStatusEx error =%d", static_cast<int>(GetLastError()));
      return false;
    }
    // The state is looked at before the clock, so a service that stopped during the last sleep
    // still counts as stopped.
    if (st.dwCurrentState == SERVICE_STOPPED) break;
    if (PastBudget(start)) {
      // The text is used as the format itself, so a caller must pass one with a single %d.
      push::Log(timeout_line, static_cast<int>(GetLastError()));
      return false;
    }
  }
  push::Log(u"Service has been stoped!");
  return true;
}

// Windows does not stop a service while others that depend on it are running, so these go first.
// The flag timed_out tells StopAService not to try the service itself.
void StopDependents(SC_HANDLE manager, SC_HANDLE service, DWORD start, bool& timed_out) {
  DWORD needed = 0, count = 0;
  // The call with no buffer succeeds only when there is nothing to list. Otherwise ERROR_MORE_DATA
  // is the expected answer, and needed then holds the size to allocate.
  if (EnumDependentServicesW(service, SERVICE_ACTIVE, nullptr, 0, &needed, &count)) return;  // none active
  if (GetLastError() != ERROR_MORE_DATA) {
    push::Log(u"no more data!");
    return;
  }
  auto* list = static_cast<LPENUM_SERVICE_STATUSW>(std::malloc(needed));
  if (!list) {
    push::Log(u"malloc error =%d", static_cast<int>(GetLastError()));
    return;
  }
  if (!EnumDependentServicesW(service, SERVICE_ACTIVE, list, needed, &needed, &count)) {
    push::Log(u"EnumDependentServices error =%d", static_cast<int>(GetLastError()));
    std::free(list);
    return;
  }
  for (DWORD i = 0; i < count && !timed_out; ++i) {
    SC_HANDLE dep = OpenServiceW(manager, list[i].lpServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    // A dependent that cannot be opened is passed over, and the others still get their stop
    // request.
    if (!dep) continue;
    SERVICE_STATUS ss{};
    if (!ControlService(dep, SERVICE_CONTROL_STOP, &ss)) {
      push::Log(u"ControlService error =%d", static_cast<int>(GetLastError()));
    } else {
      SERVICE_STATUS_PROCESS st{};
      // WaitStopped also returns false when a query fails, so that sets the flag just as a spent
      // budget does.
      if (Query(dep, st) && !WaitStopped(dep, st, start, u"QueryServiceStatusEx time out error =%d"))
        timed_out = true;
    }
    CloseServiceHandle(dep);
  }
  std::free(list);
}

// The text follows the thread's language, so SetUILanguage has to come first. An unknown number
// gives an empty string, because the buffer starts zeroed.
std::u16string Str(UINT id) {
  WCHAR buf[256] = {};
  LoadStringW(GetModuleHandleW(nullptr), id, buf, 256);
  return buf;
}

// One link, saved through its persist-file interface. Null strings are not set; show < 0 leaves
// the default.
void SaveLink(const std::u16string& file, const std::u16string& target, const WCHAR* args, const WCHAR* dir,
              int show) {
  // Shell links work with paths of fewer than MAX_PATH characters; a longer one is refused here,
  // not cut.
  if (file.size() >= MAX_PATH || target.size() >= MAX_PATH) {
    push::Log(u"link path too long: %s", file.c_str());
    return;
  }
  IShellLinkW* link = nullptr;
  if (CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                       reinterpret_cast<void**>(&link)) != S_OK)
    return;
  link->SetPath(target.c_str());
  if (args) link->SetArguments(args);
  if (dir) link->SetWorkingDirectory(dir);
  if (show >= 0) link->SetShowCmd(show);
  IPersistFile* persist = nullptr;
  // The link object and its file interface are counted separately, so each one obtained needs its
  // own Release.
  if (link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)) != S_OK) {
    push::Log(u"save start menu fail");
  } else {
    persist->Save(file.c_str(), TRUE);
    persist->Release();
  }
  link->Release();
}

// The all-users programs folder from the shell-folders key: text within 260 characters,
// an expandable value expanded.
bool CommonPrograms(WCHAR (&out)[push::kPathChars]) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    push::Log(u"Open registry fail!");
    return false;
  }
  // The query may fill 260 characters, and the zeroed extra one keeps the text terminated whatever
  // the registry holds.
  WCHAR value[push::kPathChars + 1] = {};
  DWORD type = 0, size = sizeof(WCHAR) * push::kPathChars;
  LONG rc = RegQueryValueExW(key, u"Common Programs", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  // The size counts the terminator if one is stored. Four characters with a terminator give 5 here
  // and a length of 4, which passes; without it both are 4 and the value is refused.
  const size_t chars = size / sizeof(WCHAR);
  // The value must carry its terminator inside the 260 characters.
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || chars == 0 ||
      wcsnlen(value, chars) >= chars) {
    push::Log(u"Query key value fail!");
    return false;
  }
  if (type == REG_EXPAND_SZ) {
    DWORD n = ExpandEnvironmentStringsW(value, out, push::kPathChars);
    // This count includes the terminator, so a result equal to the buffer size still fits, unlike
    // with the module and Windows folder calls.
    if (n == 0 || n > push::kPathChars) {
      push::Log(u"Query key value fail!");
      out[0] = 0;
      return false;
    }
  } else {
    wcscpy_s(out, push::kPathChars, value);
  }
  return true;
}

}  // namespace

// Goes from the registry key named in the ini file to its Language value and on to the row of that
// name. The result is -1 when any step yields nothing, which sends RunRegistration to the system
// locale.
int GetInstallLanguage() {
  WCHAR ini[push::kPathChars];
  OwnIniPath(ini);
  WCHAR key[push::kPathChars + 1] = {};
  GetPrivateProfileStringW(u"TWAIN", u"Registry", u"", key, push::kPathChars, ini);
  WCHAR value[129] = {};  // 256 bytes and a terminator
  HKEY h = nullptr;
  if (key[0] && RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) == ERROR_SUCCESS) {
    // The size is in bytes, so at most 128 characters arrive and the last of the 129 stays zero.
    DWORD type = 0, size = 256;
    if (RegQueryValueExW(h, u"Language", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      value[0] = 0;
    RegCloseKey(h);
  }
  push::Log(u"GetInstallLanguage Language ==========  %s ==========", value);
  int index = -1;
  for (int i = 0; i < kLanguages && value[0]; ++i)
    if (kLanguageTable[i].registry_name && wcscmp(kLanguageTable[i].registry_name, value) == 0) index = i;
  push::Log(u"GetInstallLanguage lanid is %d", index);
  return index;
}

int GetSystemLanguageIndex() { return IndexOfLocale(GetSystemDefaultLCID()); }

void SetUILanguage(int index) {
  // An index outside the table would read past its end, so it becomes English.
  if (index < 0 || index >= kLanguages) index = 1;
  const LANGID lang = kLanguageTable[index].ui_language;
  push::Log(u"SetUILanguage()lanid is %d  oslanid is %x", index, static_cast<unsigned>(lang));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExW(&v);
  // Since major version 6 string loading follows the thread's UI language; before that it followed
  // the thread locale.
  if (v.dwMajorVersion > 5)
    SetThreadUILanguage(lang);
  else
    SetThreadLocale(MAKELCID(lang, SORT_DEFAULT));
}

void StopAService() {
  push::Log(u"StopAService!");
  // Taken once, before anything is stopped. If the dependents use 2000 ms, the service itself has
  // 1000 left.
  const DWORD start = GetTickCount();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    push::Log(u"OpenSCManager error =%d", static_cast<int>(GetLastError()));
    return;
  }
  SC_HANDLE service =
      OpenServiceW(manager, kService, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS);
  if (!service) {
    push::Log(u"OpenService error =%d", static_cast<int>(GetLastError()));
    CloseServiceHandle(manager);
    return;
  }
  SERVICE_STATUS_PROCESS st{};
  bool done = false;
  if (!Query(service, st)) {
    push::Log(u"QueryServiceStatusEx error =%d", static_cast<int>(GetLastError()));
    done = true;
  } else if (st.dwCurrentState == SERVICE_STOPPED) {
    push::Log(u"Service has been stoped!");
    done = true;
  } else if (st.dwCurrentState == SERVICE_STOP_PENDING) {
    // The service is already on its way down, so no stop request is sent; waiting is enough.
    WaitStopped(service, st, start, u"QueryServiceStatusEx timeout error =%d");
    done = true;
  }
  if (!done) {
    bool timed_out = false;
    StopDependents(manager, service, start, timed_out);
    SERVICE_STATUS ss{};
    // The status read earlier still says running, so it is queried again after the request and
    // before the wait.
    if (!timed_out && ControlService(service, SERVICE_CONTROL_STOP, &ss) && Query(service, st))
      WaitStopped(service, st, start, u"QueryServiceStatusEx timeout error =%d");
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// Runs after StopAService whatever came of that, so it has to cope with a service that never
// stopped.
void StartAService() {
  push::Log(u"StartAService");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    push::Log(u"OpenSCManager error =%d", static_cast<int>(GetLastError()));
    return;
  }
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_ALL_ACCESS);
  if (!service) {
    push::Log(u"OpenService error =%d", static_cast<int>(GetLastError()));
    CloseServiceHandle(manager);
    return;
  }
  bool go = true;
  if (!StartServiceW(service, 0, nullptr)) {
    const DWORD error = GetLastError();
    push::Log(u"StartService error =%d", static_cast<int>(error));
    // Already running is the wanted state, so this one error does not end the attempt.
    go = error == ERROR_SERVICE_ALREADY_RUNNING;
  }
  SERVICE_STATUS_PROCESS st{};
  if (go && Query(service, st)) {
    const DWORD begin = GetTickCount();
    DWORD since = begin;
    DWORD check = st.dwCheckPoint;
    while (st.dwCurrentState == SERVICE_START_PENDING) {
      // Polls at a tenth of the hint, kept between one and ten seconds: a hint of 30000 gives
      // 3000, 0 gives 1000, and 200000 gives 10000.
      DWORD wait = st.dwWaitHint / 10;
      if (wait < 1000) wait = 1000;
      if (wait > 10000) wait = 10000;
      Sleep(wait);
      if (!Query(service, st)) break;
      // A higher check point means progress and restarts the clock in since. Without one, the wait
      // ends once more time than the hint has passed.
      if (st.dwCheckPoint > check) {
        since = GetTickCount();
        check = st.dwCheckPoint;
      } else if (GetTickCount() - since > st.dwWaitHint) {
        push::Log(u"QueryServiceStatusEx TIMEOUT error =%d", static_cast<int>(GetLastError()));
        break;
      }
      // A check point that keeps advancing does not hold the program for ever.
      if (GetTickCount() - begin > kStartBoundMs) {
        push::Log(u"QueryServiceStatusEx TIMEOUT error =%d", static_cast<int>(GetLastError()));
        break;
      }
    }
    push::Log(st.dwCurrentState == SERVICE_RUNNING ? u"Service started successfully." : u"Service not started. ");
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// The name comes from an ini file and ends up inside a quoted argument and in file and folder
// names, so a quote, a separator or a wildcard would change what those mean.
bool IsPlainDeviceName(const WCHAR* name) {
  const size_t n = wcslen(name);
  if (n == 0 || n >= kNameChars) return false;
  // Two dots are refused anywhere, so "a..b" fails as well as "..".
  if (wcsstr(name, u"..")) return false;
  for (size_t i = 0; i < n; ++i) {
    const WCHAR c = name[i];
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'"' || c == u'<' || c == u'>' || c == u'|' ||
        c == u'?' || c == u'*')
      return false;
  }
  // Windows drops a trailing dot or blank from a file name.
  return name[n - 1] != u'.' && name[n - 1] != u' ';
}

bool GetScannerName(const WCHAR* prefix, WCHAR (&out)[push::kPathChars]) {
  push::Log(u"GetScannerName===>Enter");
  out[0] = 0;
  WCHAR ini[push::kPathChars];
  PrefixIni(prefix, ini);
  push::Log(u"%s", ini);
  // From here to StartAService there is no return, so the restart is attempted whether or not a
  // scanner was found. Keep it so when adding exits.
  StopAService();

  std::vector<std::u16string> folders;
  for (int i = 1; i <= 128; ++i) {
    WCHAR key[16], value[50] = {};
    swprintf_s(key, 16, u"push%d", i);
    GetPrivateProfileStringW(u"PushScan", key, u"", value, 50, ini);
    // The numbering must have no gaps: with push1 and push3 but no push2 the list ends after one
    // entry.
    if (!value[0]) break;
    folders.emplace_back(value);
  }
  const UINT vid = GetPrivateProfileIntW(u"LLD", u"vid", 0, ini);
  push::Log(u"Got VID=%x", vid);

  WCHAR name[kNameChars] = {};
  bool found = false;
  for (int sweep = 1; sweep <= 30 && !found; ++sweep) {
    bool opened_any = false;
    // The first device with the right vendor and a listed product wins, so the lowest port number
    // decides between two scanners.
    for (int port = 0; port <= 126 && !found; ++port) {
      WCHAR path[64];
      swprintf_s(path, 64, u"\\\\.\\Usbscan%d", port);
      push::Log(u"%s", path);
      HANDLE dev = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (dev == INVALID_HANDLE_VALUE) {
        push::Log(u"port(%d) - OpenScanDev() failed, the times =%d", port, sweep);
        continue;
      }
      opened_any = true;
      DEVICE_DESCRIPTOR desc{};
      DWORD got = 0;
      const BOOL ok = DeviceIoControl(dev, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &got, nullptr);
      push::Log(u"Open the device OK!");
      CloseHandle(dev);
      if (!ok || desc.usVendorId != vid) {
        push::Log(u"current device vid(%x, %x) not support", vid, static_cast<unsigned>(desc.usVendorId));
        continue;
      }
      // The entries are logged and not compared with the device, but an empty list rules every
      // device out.
      if (folders.empty()) continue;
      for (const auto& f : folders) push::Log(u"%s", f.c_str());
      push::Log(u"found the device, the pid=%x", static_cast<unsigned>(desc.usProductId));
      WCHAR key[16];
      // The key is padded to four lower-case digits, so product 0x1A2 is looked up as 0x01a2.
      // Without an entry the name stays empty and the search moves to the next port.
      swprintf_s(key, 16, u"0x%04x", static_cast<unsigned>(desc.usProductId));
      GetPrivateProfileStringW(u"Supported Devices", key, u"", name, kNameChars, ini);
      if (name[0]) {
        push::Log(u"found the device name, the name=%s, devName=%s", key, name);
        found = true;
      }
    }
    // Further sweeps are for the case that no port could be opened at all. One opened device,
    // supported or not, makes this sweep the last.
    if (opened_any) break;
  }
  if (found) push::Log(u"found the device!%s", name);
  StartAService();
  // The service is started again before the name is judged, so a refused name does not leave it
  // stopped. On refusal out stays empty.
  if (found && !IsPlainDeviceName(name)) {
    push::Log(u"device name refused: %s", name);
    return false;
  }
  if (found) wcscpy_s(out, push::kPathChars, name);
  return found;
}

bool GetDesktopFolder(WCHAR (&out)[push::kPathChars]) {
  out[0] = 0;
  IMalloc* malloc = nullptr;
  if (SHGetMalloc(&malloc) != S_OK) {
    push::Log(u"SHGetMalloc fail!");
    return false;
  }
  PIDLIST_ABSOLUTE pidl = nullptr;
  if (SHGetSpecialFolderLocation(nullptr, CSIDL_COMMON_DESKTOPDIRECTORY, &pidl) != S_OK) {
    push::Log(u"SHGetSpecialFolderLocation fail!");
    malloc->Release();
    return false;
  }
  WCHAR path[MAX_PATH] = {};
  // Leaves room for the backslash added below and for the terminator.
  const bool ok = SHGetPathFromIDListW(pidl, path) && wcslen(path) + 1 < push::kPathChars;
  // The shell allocated the item list, so it must be freed through the shell's allocator and
  // before that is released.
  malloc->Free(pidl);
  malloc->Release();
  if (!ok) return false;
  // The closing backslash matters: CreateShortCut appends the link's file name directly.
  swprintf_s(out, push::kPathChars, u"%s\\", path);
  push::Log(u"%s", out);
  return true;
}

bool GetScanAPPath(const WCHAR* prefix, WCHAR (&folder)[push::kPathChars]) {
  push::Log(u"GetScanAPPath===>Enter");
  folder[0] = 0;
  WCHAR ini[push::kPathChars];
  PrefixIni(prefix, ini);
  WCHAR file_prefix[push::kPathChars] = {};
  GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", file_prefix, push::kPathChars, ini);
  WCHAR windows[push::kPathChars] = {};
  if (GetWindowsDirectoryW(windows, push::kPathChars) < 2) return false;
  // Two characters of the Windows folder are the drive, so C:\Windows puts the program folder on
  // C:. The check above makes sure that there are two.
  if (swprintf_s(folder, push::kPathChars, u"%.2s\\Program files\\corvane\\%s\\PushScan\\", windows, file_prefix) < 0)
    return false;
  push::Log(u"%s", folder);
  WCHAR app[push::kPathChars];
  if (swprintf_s(app, push::kPathChars, u"%s%sApp.exe", folder, file_prefix) < 0) return false;
  // The folder is filled in even when the program is not there, so callers must go by the result.
  return Exists(app);
}

bool GetUnsetupPath(const WCHAR* prefix, WCHAR (&path)[push::kPathChars]) {
  push::Log(u"GetUnsetupPath===>Enter");
  path[0] = 0;
  WCHAR ini[push::kPathChars];
  PrefixIni(prefix, ini);
  WCHAR file_prefix[push::kPathChars] = {};
  GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", file_prefix, push::kPathChars, ini);
  WCHAR windows[push::kPathChars] = {};
  GetWindowsDirectoryW(windows, push::kPathChars);
  WCHAR candidate[push::kPathChars];
  if (swprintf_s(candidate, push::kPathChars, u"%s\\system32\\corvane\\%s\\UnSetupData\\Uninstall.exe", windows,
                 file_prefix) < 0)
    return false;
  push::Log(u"%s", candidate);
  if (!Exists(candidate)) return false;
  // The path is handed out only after the file was found; on the earlier exits it is empty.
  wcscpy_s(path, push::kPathChars, candidate);
  return true;
}

void CreateShortCut(const WCHAR* name, const WCHAR* prefix, const WCHAR* desktop, const WCHAR* push_path) {
  push::Log(u"CreateShortCut===>Enter");
  WCHAR app_folder[push::kPathChars], uninstaller[push::kPathChars];
  const bool app = GetScanAPPath(prefix, app_folder);
  // Nothing is created unless both the scan program and the uninstaller exist. When the first is
  // absent the second is not looked up, and its buffer must not be read.
  if (!app || !GetUnsetupPath(prefix, uninstaller)) {
    push::Log(u"Get App Path Fail!");
    return;
  }
  // The quotes keep a name with blanks together as one argument.
  const std::u16string quoted = u"\"" + std::u16string(name) + u"\"";
  const std::u16string target = std::u16string(app_folder) + prefix + u"App.exe";
  const std::u16string app_name = Str(129);
  SaveLink(std::u16string(desktop) + app_name + u" " + name + u".lnk", target, quoted.c_str(), app_folder, -1);

  WCHAR programs[push::kPathChars];
  if (CommonPrograms(programs)) {
    const std::u16string maker = std::u16string(programs) + u"\\Corvane";
    const std::u16string folder = maker + u"\\" + name;
    if (folder.size() + 1 < MAX_PATH) {
      // CreateDirectoryW makes one level at a time, so the outer folder comes first. A folder that
      // already exists is no obstacle, and the results are not needed.
      CreateDirectoryW(maker.c_str(), nullptr);
      CreateDirectoryW(folder.c_str(), nullptr);
      push::Log(u"AddStartMenu===>Enter");
      SaveLink(folder + u"\\" + app_name + u".lnk", target, quoted.c_str(), app_folder, SW_SHOW);
      push::Log(u"AddPushScanStartMenu===>Enter");
      SaveLink(folder + u"\\" + Str(131) + u".lnk", push_path, nullptr, nullptr, SW_SHOW);
      push::Log(u"AddUninstallStartMenu===>Enter");
      const std::u16string link = folder + u"\\" + Str(130) + u".lnk";
      // An uninstall link from an earlier run is kept, while the other links are written anew each
      // time.
      if (Exists(link.c_str()))
        push::Log(u"start menu is exist!");
      else
        SaveLink(link, uninstaller, nullptr, nullptr, SW_SHOW);
    } else {
      push::Log(u"start menu folder too long");
    }
  }
  push::Log(u"CreateShortCut===>Leave");
}

int RunRegistration(const WCHAR* command_line) {
  CoInitialize(nullptr);
  push::Log(u"register exe enter");
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(command_line, &argc);
  push::Log(u"the args is %d", argc);
  // Longer values than the program's buffers hold are refused whole.
  bool refused = !argv;
  // The limits include the terminator: the prefix may have up to 49 characters, the two values
  // after it fewer than kPathChars. Parameters beyond the third are not looked at.
  for (int i = 1; argv && i < argc && i <= 3; ++i)
    if (wcslen(argv[i]) >= static_cast<size_t>(i == 1 ? kPrefixChars : push::kPathChars)) refused = true;
  if (refused) {
    push::Log(u"parameters refused");
  } else {
    int index = GetInstallLanguage();
    if (index == -1) index = GetSystemLanguageIndex();
    SetUILanguage(index);
    push::Log(u"LoadString shortcutName %s----------------------------------", Str(129).c_str());

    // The count from Windows includes the program's own name. Three or more parameters start the
    // program in the second one with the scanner's name, two make the shortcuts, and fewer just
    // log the user.
    const int params = argc - 1;
    if (params >= 3) {
      push::Log(u"%s", argv[1]);
      push::Log(u"%s", argv[2]);
      push::Log(u"%s", argv[3]);
      push::Log(u"to create desktop shortcut");
      WCHAR name[push::kPathChars];
      if (GetScannerName(argv[1], name)) {
        push::Log(u"found the device name, goto create3!");
        WCHAR parameters[push::kPathChars + 64];
        // The fixed text with its two quotes takes 41 characters, so the 64 added to the buffer
        // hold it and the terminator beside the longest name.
        swprintf_s(parameters, push::kPathChars + 64, u"-uninstall  -CreateShortcut  -Scanner  \"%s\"", name);
        push::Log(u"%s", parameters);
        ShellExecuteW(nullptr, nullptr, argv[2], parameters, nullptr, SW_SHOWNORMAL);
      }
      push::Log(u"to register wia event3!");
    } else if (params == 2) {
      push::Log(u"%s", argv[1]);
      push::Log(u"%s", argv[2]);
      push::Log(u"to create desktop shortcut2");
      WCHAR desktop[push::kPathChars], name[push::kPathChars];
      if (GetDesktopFolder(desktop) && GetScannerName(argv[1], name)) {
        push::Log(u"found the device name, goto create2!");
        CreateShortCut(name, argv[1], desktop, argv[2]);
      }
      push::Log(u"to register wia event2!");
    } else {
      // Starts zeroed, so a failed GetUserNameW shows as an empty name and the two lines about the
      // user are skipped.
      WCHAR user[257] = {};
      DWORD size = 257;
      GetUserNameW(user, &size);
      push::Log(u"user name dwSize=%d", static_cast<int>(size));
      if (user[0]) {
        push::Log(u"current user name::");
        push::Log(u"%s", user);
      }
      push::Log(wcsncmp(user, u"SYSTEM", 6) == 0 ? u"the user is system!" : u"other user!");
    }
  }
  // The pointers and the strings form one block, so this single call frees them; argv must not be
  // read after it.
  if (argv) LocalFree(argv);
  CoUninitialize();
  return 0;
}

}  // namespace morvath2
