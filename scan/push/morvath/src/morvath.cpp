// Morvath: the self-registration library. It registers no class; registering it writes the
// registration program it carries into the temporary folder and starts it.
#include <push/common.h>

#include <win/crt.h>
#include <win/mfc/afxwin.h>
#include <win/ole.h>

#include <cstdio>
#include <string>

namespace {

class CMorvathApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    CWinApp::InitInstance();
    return TRUE;
  }
};

CMorvathApp theApp;
// Objects in one file are initialised in the order of their definitions, so theApp must stay above
// this line for InitInstance to run on a finished object.
const BOOL started = theApp.InitInstance();

// Looks the module up by the address of this very function, which gives the library and not the
// program that loaded it. The reference count is left alone, so the handle must not be freed.
HMODULE OwnModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &self);
  return self;
}

bool GetIniFilePath(WCHAR (&out)[push::kPathChars]) {
  push::Log(u"GetIniFilePath===>Enter");
  WCHAR module[push::kPathChars] = {};
  DWORD n = GetModuleFileNameW(OwnModule(), module, push::kPathChars);
  push::Log(u"current module name is %s", module);
  if (n == 0 || n >= push::kPathChars) {
    out[0] = 0;
    return false;
  }
  return push::IniPathFromModule(module, u"Morvath.dll", out);
}

// The whole file, read with every sharing allowed; false when it cannot be read or is no plain file.
bool ReadWhole(const WCHAR* path, std::string& out) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out.clear();
  char buf[65536];
  DWORD got = 0;
  // A successful read of zero bytes is the end of the file and leaves ok true. A failed read ends
  // the loop with ok false, and out may then hold a part of the file.
  bool ok = true;
  while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return ok;
}

// Takes over the handle and closes it whether or not the write succeeds; callers must not use it
// again. A short write counts as a failure.
bool WriteImage(HANDLE h, const void* image, DWORD size) {
  DWORD written = 0;
  const BOOL ok = WriteFile(h, image, size, &written, nullptr) && written == size;
  CloseHandle(h);
  if (!ok) push::Log(u"WriteFile fail");
  return ok;
}

// A folder of our own under the temporary folder, new for this call, holding the image under
// `name`: nothing another process left there can be run in its place.
bool WriteInNewFolder(const WCHAR* temp, const WCHAR* name, const void* image, DWORD size,
                      WCHAR (&path)[push::kPathChars]) {
  const DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
  for (DWORD attempt = 0; attempt < 100; ++attempt) {
    WCHAR folder[push::kPathChars];
    // The multiplier is odd, so the hundred attempts give a hundred different names. With a seed
    // of 1 the first is reg00000001 and the second reg9e3779ba.
    if (swprintf_s(folder, push::kPathChars, u"%sreg%08x", temp, seed + attempt * 0x9E3779B9u) < 0) return false;
    if (!CreateDirectoryW(folder, nullptr)) {
      // A folder that already exists is passed over, never used; any other error ends the search.
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return false;
    }
    if (swprintf_s(path, push::kPathChars, u"%s\\%s", folder, name) < 0) return false;
    // CREATE_NEW refuses a file that is already there, and the zero share mode keeps others from
    // opening it during the write.
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    return WriteImage(h, image, size);
  }
  return false;
}

// False means that the program could not be put on disk; true means that its start was requested.
bool LaunchRegisterExe(const WCHAR* ini, const WCHAR* push_path) {
  push::Log(u"Launch Register exe");
  HMODULE self = OwnModule();
  HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(2001), u"OTHERREGISTER");
  if (!res) {
    push::Log(u"FindResource fail : %d", static_cast<int>(GetLastError()));
    return false;
  }
  HGLOBAL loaded = LoadResource(self, res);
  if (!loaded) {
    push::Log(u"LoadResource fail : %d", static_cast<int>(GetLastError()));
    return false;
  }
  // The bytes belong to the loaded module, so they are not freed here and stay valid as long as
  // the library is loaded.
  const void* image = LockResource(loaded);
  if (!image) {
    push::Log(u"LockResource fail : %d", static_cast<int>(GetLastError()));
    return false;
  }
  const DWORD size = SizeofResource(self, res);

  WCHAR temp[push::kPathChars] = {}, prefix[push::kPathChars] = {};
  DWORD n = GetTempPathW(push::kPathChars, temp);
  if (n == 0 || n >= push::kPathChars) return false;
  GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", prefix, push::kPathChars, ini);
  WCHAR name[push::kPathChars], path[push::kPathChars];
  // With the prefix abc the file is abcMorvath2.exe. The ending must stay as it is, because the
  // registration program passes Morvath2.exe when it derives its own ini path from its module
  // name.
  if (swprintf_s(name, push::kPathChars, u"%sMorvath2.exe", prefix) < 0 ||
      swprintf_s(path, push::kPathChars, u"%s%s", temp, name) < 0)
    return false;
  push::Log(u"%s", path);

  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    if (!WriteImage(h, image, size)) return false;
  } else {
    // Saved at once, because the calls inside ReadWhole would replace the last error.
    const DWORD error = GetLastError();
    std::string there;
    if (error == ERROR_SHARING_VIOLATION && ReadWhole(path, there) && there.size() == size &&
        there.compare(0, size, static_cast<const char*>(image), size) == 0) {
      // An earlier registration's program still runs from this very image: start it again.
    } else if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
      // Held by someone else, or a link: the image goes where nobody could have put anything.
      if (!WriteInNewFolder(temp, name, image, size, path)) {
        push::Log(u"Create file fail error");
        return false;
      }
    } else {
      char text[64];
      snprintf(text, sizeof text, "%s:%d", "Create file fail error", static_cast<int>(error));
      OutputDebugStringA(text);
      return false;
    }
  }
  push::Log(u"%s", path);

  WCHAR has_app[push::kPathChars] = {};
  GetPrivateProfileStringW(u"TWAIN", u"HasInstallAPP", u"", has_app, push::kPathChars, ini);
  std::u16string parameters = prefix;
  // The number of parameters selects what the registration program does. With the exact text TRUE
  // it gets, say, abc "C:\x\push.exe", two parameters, and makes shortcuts; with the prefix alone
  // it just logs the user. The comparison minds case, so "true" counts as FALSE.
  if (wcscmp(has_app, u"TRUE") == 0) {
    push::Log(u"HasInstallAPP is true!");
    parameters += u" \"";
    parameters += push_path;
    parameters += u"\"";
  } else {
    push::Log(u"HasInstallAPP is FALSE!");
  }
  push::Log(u"%s", parameters.c_str());

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_DEFAULT;
  info.lpFile = path;
  // The structure borrows this text, so parameters must live until ShellExecuteExW returns.
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  ShellExecuteExW(&info);
  return true;
}

}  // namespace

WIN_EXPORT HRESULT DllRegisterServer() {
  OutputDebugStringA("DllRegisterServer Register");
  (void)started;
  // Shell launches may go through COM extensions, so COM is set up before LaunchRegisterExe and
  // released after it.
  CoInitialize(nullptr);
  WCHAR ini[push::kPathChars];
  GetIniFilePath(ini);
  push::Log(u"%s", ini);
  WCHAR push_path[push::kPathChars];
  // Without a push-scan path nothing is written or started, and the caller still gets S_OK.
  if (!push::GetPushScanPath(ini, push_path)) {
    push::Log(u"not find push scan Path!");
  } else {
    push::Log(u"%s", push_path);
    LaunchRegisterExe(ini, push_path);
  }
  CoUninitialize();
  return S_OK;
}

WIN_EXPORT HRESULT DllUnregisterServer() {
  OutputDebugStringA("DllUnregisterServer Register");
  CoInitialize(nullptr);
  CoUninitialize();
  return S_OK;
}

WIN_EXPORT HRESULT DllCanUnloadNow() {
  OutputDebugStringA("DllCanUnloadNow Register");
  // No class object is ever handed out, so COM may unload the library at any time.
  return S_OK;
}

WIN_EXPORT HRESULT DllGetClassObject(REFCLSID, REFIID, LPVOID* out) {
  OutputDebugStringA("DllGetClassObject Register");
  // COM expects a null result pointer whenever the call fails.
  if (out) *out = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}
