/*
 * Reads the saved scan settings from a per-user file and, after a scan, mails the result, opens it
 * or opens its folder. The settings file is found through an ini in the Windows folder, named
 * after the running executable. A record reaches m_SaveSettings only once it was read whole and
 * yields a usable target path, which is kept separately in m_szTargetPath. DoAfterScan works from
 * that record, the target path and m_SavedFiles, turning the TIFF names of OCR batches into
 * document names. Copies made for a mail program stay in temporary folders until
 * RemoveStaleMailCopies clears them at a later start.
 */
#include <output_writer.h>
#include <save_settings.h>
#include <shell_open.h>
#include <win/registry.h>
#include <win/shell.h>
#include <win/windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The file holds the raw bytes of SaveSettings, so the struct's size and layout are the file
// format. Changing either makes existing files too short or shifts their fields.
constexpr DWORD kRecordSize = sizeof(SaveSettings);
// The longest command line CreateProcess takes (32767 with the terminator).
constexpr int kCommandLineLimit = 32766;
// The temporary folders that hold a copy for a user's mail program.
constexpr char16_t kMailCopyPrefix[] = u"ScanMail";

// The format is interpreted as in printf, so paths and record texts go in as arguments and not as
// the format itself.
void Debug(LPCWSTR format, ...) {
  CString line;
  va_list args;
  va_start(args, format);
  line.FormatV(format, args);
  va_end(args);
  OutputDebugStringW(line);
}

// The cap is tested before the character is read, so text[cap] is not touched. A field of 260
// characters without a zero gives 260.
size_t BoundedLength(const WCHAR* text, size_t cap) {
  size_t n = 0;
  while (n < cap && text[n]) ++n;
  return n;
}

// A text field read within its 260 characters, terminated.
CString Field(const WCHAR (&text)[260]) { return CString(text, static_cast<int>(BoundedLength(text, 260))); }

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// One file-name component: nothing Windows forbids in a name, no separator
// or drive colon, and not "." or "..".
bool IsPlainComponent(const CString& text) {
  if (text == u"." || text == u"..") return false;
  for (int i = 0; i < text.GetLength(); ++i) {
    WCHAR c = text[i];
    // A separator or colon inside a name would let the joined path leave the folder it is appended
    // to, so such a name is refused instead of repaired.
    if (c < 32 || std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos) return false;
  }
  return true;
}

// "C:\..." or "\\server\share...".
bool IsAbsoluteFolder(const CString& folder) {
  // Index 2 must be a separator because "C:scans" is relative to the current folder of drive C.
  // The length test comes first so that the three indexes exist.
  if (folder.GetLength() >= 3 && ((folder[0] >= u'A' && folder[0] <= u'Z') || (folder[0] >= u'a' && folder[0] <= u'z')) &&
      folder[1] == u':' && IsSeparator(folder[2]))
    return true;
  return folder.GetLength() >= 3 && IsSeparator(folder[0]) && IsSeparator(folder[1]) && !IsSeparator(folder[2]);
}

// A length of MAX_PATH or more means the path was cut, and an empty string is returned instead of
// a wrong folder. The result keeps its trailing backslash, so a file name can be appended
// directly.
CString ProgramFolder() {
  WCHAR module[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return CString();
  CString path(module);
  int cut = path.ReverseFind(u'\\');
  return cut < 0 ? CString() : path.Left(cut + 1);
}

// The default value of a key, within `max_bytes`; FALSE when there is none.
BOOL ReadDefaultValue(HKEY root, LPCWSTR sub, DWORD max_bytes, CString& out) {
  // Emptied before anything can fail: SentToEmail ignores the result and then compares an empty
  // client name.
  out.Empty();
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  WCHAR buffer[257] = {};
  // The size goes in as the byte limit and comes back as the bytes stored. A limit of 256 bytes
  // admits 128 characters, and a longer value makes the query fail and counts as none. The limit
  // must not exceed the 514 bytes of the buffer.
  DWORD type = 0, size = max_bytes;
  LSTATUS rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return FALSE;
  // Registry strings need not end in a zero, so the length is bounded by the bytes that came back.
  out = CString(buffer, static_cast<int>(BoundedLength(buffer, size / sizeof(WCHAR))));
  return TRUE;
}

// Takes the same steps as ReadDefaultValue, but an unreadable value and an empty one both come
// back as an empty string. The 512 bytes asked for by SentToEmail are 256 characters, which fit
// the buffer of 257.
CString ReadLongDefaultValue(HKEY root, LPCWSTR sub, DWORD max_bytes) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) return CString();
  WCHAR buffer[257] = {};
  DWORD type = 0, size = max_bytes;
  LSTATUS rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return CString();
  return CString(buffer, static_cast<int>(BoundedLength(buffer, size / sizeof(WCHAR))));
}

constexpr WCHAR kClientsMail[] = u"SOFTWARE\\Clients\\Mail";

// The default mail client of the user, set for the Outlook path and put back
// as it was (whatever its type, or removed when there was none) however the
// path ends.
class DefaultClientScope {
 public:
  explicit DefaultClientScope(LPCWSTR client) {
    // When the key cannot be opened, key_ stays null and the scope neither switches nor restores
    // anything.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kClientsMail, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD size = 0;
    // The first query, without a buffer, yields the type and size; the second fetches the bytes.
    // Raw bytes are kept with their type so that a value that is not a string goes back unchanged.
    if (RegQueryValueExW(key_, nullptr, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      kept_.resize(size);
      had_ = RegQueryValueExW(key_, nullptr, nullptr, &type_, kept_.data(), &size) == ERROR_SUCCESS;
      kept_.resize(size);
    }
    // The size of a REG_SZ is in bytes and includes the terminator: a name of 15 characters is
    // stored as 32 bytes.
    RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(client),
                   static_cast<DWORD>((std::char_traits<char16_t>::length(client) + 1) * sizeof(WCHAR)));
  }
  ~DefaultClientScope() {
    if (!key_) return;
    if (had_) {
      RegSetValueExW(key_, nullptr, 0, type_, kept_.data(), static_cast<DWORD>(kept_.size()));
    } else {
      RegDeleteValueW(key_, nullptr);
    }
    RegCloseKey(key_);
  }
  DefaultClientScope(const DefaultClientScope&) = delete;
  DefaultClientScope& operator=(const DefaultClientScope&) = delete;

 private:
  HKEY key_ = nullptr;
  // Set once the earlier bytes were fetched. It decides whether the destructor writes them back or
  // deletes the value.
  bool had_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> kept_;
};

// Puts the current folder back on every path.
class CurrentFolderScope {
 public:
  CurrentFolderScope() { kept_ok_ = GetCurrentDirectoryW(MAX_PATH, kept_) != 0; }
  ~CurrentFolderScope() {
    if (kept_ok_) SetCurrentDirectoryW(kept_);
  }
  CurrentFolderScope(const CurrentFolderScope&) = delete;
  CurrentFolderScope& operator=(const CurrentFolderScope&) = delete;

 private:
  WCHAR kept_[MAX_PATH] = {};
  bool kept_ok_ = false;
};

// The program path of a registered command: the quoted part when it is
// quoted, else up to the end of its ".exe", else up to the first blank.
CString CommandProgram(const CString& command) {
  CString text(command);
  text.TrimLeft();
  if (!text.IsEmpty() && text[0] == u'"') {
    // For "C:\Mail\m.exe" in quotes followed by %1, the part between the quotes is returned. With
    // no closing quote, everything after the first one is taken.
    int close = text.Find(u'"', 1);
    return close < 0 ? text.Mid(1) : text.Mid(1, close - 1);
  }
  CString lower(text);
  lower.MakeLower();
  // An ".exe" counts only at the end of the text or before a blank. In C:\a.exed\m.exe /s the
  // first one is followed by "d" and skipped, so the result is C:\a.exed\m.exe. The cut is made in
  // `text`, which keeps the original letter case.
  for (int at = lower.Find(u".exe"); at >= 0; at = lower.Find(u".exe", at + 1)) {
    int end = at + 4;
    if (end == text.GetLength() || text[end] == u' ' || text[end] == u'\t') return text.Left(end);
  }
  int blank = text.FindOneOf(u" \t");
  return blank < 0 ? text : text.Left(blank);
}

// Works depth first, because RemoveDirectoryW removes only an empty folder. The search handle is
// closed before that call, since an open one would hold the folder. Failures are not reported: a
// file still in use leaves its folder in place.
void DeleteFolderTree(const CString& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(folder + u"\\*", &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      CString name(found.cFileName);
      // Without this test the recursion would climb into the parent folder and delete its
      // contents. The `continue` still runs the loop condition, so the search moves on.
      if (name == u"." || name == u"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        DeleteFolderTree(folder + u"\\" + name);
      } else {
        DeleteFileW(folder + u"\\" + name);
      }
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  RemoveDirectoryW(folder);
}

CString TempFolder() {
  WCHAR temp[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH, temp);
  // A result above the buffer size is the length that would have been needed, not a path that was
  // written.
  if (n == 0 || n > MAX_PATH) return CString();
  CString folder(temp);
  if (!folder.IsEmpty() && !IsSeparator(folder[folder.GetLength() - 1])) folder += u"\\";
  return folder;
}

// A new, empty folder of our own under the temporary folder.
CString NewMailCopyFolder() {
  CString temp = TempFolder();
  if (temp.IsEmpty()) return CString();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    CString folder;
    // The name joins the prefix, process id, tick count and attempt, as in ScanMail1234_56789_0.
    // The attempt number gives each retry another name, and RemoveStaleMailCopies finds the folder
    // by the prefix.
    folder.Format(u"%s%s%u_%u_%d", static_cast<LPCWSTR>(temp), kMailCopyPrefix, GetCurrentProcessId(),
                  GetTickCount(), attempt);
    if (CreateDirectoryW(folder, nullptr)) return folder;
    // Only a name clash is worth another attempt; any other error ends the search at once.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return CString();
  }
  return CString();
}

// Leaves the process id as decimal text for ReadOwner. The largest id has ten digits, so 16 bytes
// hold it with its zero. When the file cannot be created the folder stays unmarked, and a later
// start treats it as stale.
void WriteOwner(const CString& folder, DWORD pid) {
  HANDLE file = CreateFileW(folder + u"\\owner.pid", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u", pid);
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(file);
}

// Gives 0 when the file is missing or does not begin with a number, and ProcessRunning takes 0 as
// not running. At most 15 bytes are read, so the last byte stays zero and ends the text for
// strtoul.
DWORD ReadOwner(const CString& folder) {
  HANDLE file = CreateFileW(folder + u"\\owner.pid", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char text[16] = {};
  DWORD got = 0;
  ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  return static_cast<DWORD>(std::strtoul(text, nullptr, 10));
}

bool ProcessRunning(DWORD pid) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  // A process handle becomes signalled when the process ends, so a zero wait that times out means
  // it still runs. The wait is what needs the SYNCHRONIZE right.
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

}  // namespace

// The ini name follows the executable's name: AbcApp.exe has ten characters, the first three are
// kept, and the result is Abc.ini in the Windows folder. Renaming the executable therefore selects
// another ini. An empty string means no path could be formed.
CString DriverIniPath() {
  WCHAR windows[MAX_PATH] = {};
  WCHAR module[MAX_PATH] = {};
  if (GetWindowsDirectoryW(windows, MAX_PATH) == 0) return CString();
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return CString();
  CString name(module);
  name = name.Mid(name.ReverseFind(u'\\') + 1);
  // The installed name is "<prefix>App.exe": the last seven characters go.
  if (name.GetLength() <= 7) return CString();
  CString path;
  path.Format(u"%s\\%s.ini", windows, static_cast<LPCWSTR>(name.Left(name.GetLength() - 7)));
  return path.GetLength() < MAX_PATH ? path : CString();
}

// Gives an empty string when there is no ini or no entry. UseMAPItoSendEmail puts the prefix
// before "mail.exe", so "Abc" leads to Abcmail.exe.
CString ModelPrefix() {
  WCHAR prefix[260] = {};
  CString ini = DriverIniPath();
  if (!ini.IsEmpty()) GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", prefix, 260, ini);
  return CString(prefix);
}

// Appends the ini's "Setting Path" and the fixed file name to the user's application data folder,
// creating folders on the way. No separators are added between the parts, so the value has to
// begin and end with one, as in \A\B\.
void GetSettingsFilePath(LPWSTR path, DWORD capacity) {
  if (!path || capacity == 0) return;
  path[0] = 0;
  WCHAR appdata[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appdata);
  CString base(appdata);
  CString ini = DriverIniPath();

  WCHAR value[260] = {};
  if (GetPrivateProfileStringW(u"TWAIN", u"Setting Folder", u"", value, 260, ini) == 0)
    Debug(u"Error: GetPrivateProfileString(Setting Folder) failed with 0x%x", GetLastError());
  CreateDirectoryW(base + value, nullptr);

  value[0] = 0;
  if (GetPrivateProfileStringW(u"TWAIN", u"Setting Path", u"", value, 260, ini) == 0)
    Debug(u"Error: GetPrivateProfileString(Setting Path) failed with 0x%x", GetLastError());
  CString folder = base + value;
  // Each level of the sub-path in turn: the value may name more than one.
  for (int at = base.GetLength() + 1; at <= folder.GetLength(); ++at)
    if (at == folder.GetLength() || IsSeparator(folder[at])) CreateDirectoryW(folder.Left(at), nullptr);
  CString file = folder + u"imgSaveSettings.dat";

  // A path longer than the buffer is cut to capacity - 1 characters, which leaves room for the
  // zero.
  DWORD n = std::min<DWORD>(static_cast<DWORD>(file.GetLength()), capacity - 1);
  std::memcpy(path, static_cast<LPCWSTR>(file), n * sizeof(WCHAR));
  path[n] = 0;
  Debug(u"%s", path);
}

int GetPathFolder(LPCWSTR path, LPWSTR folder) {
  if (!folder) return -1;
  folder[0] = 0;
  if (!path) return -1;
  size_t n = BoundedLength(path, 260);
  size_t cut = n;
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0 || cut > 259) return -1;
  std::memcpy(folder, path, cut * sizeof(WCHAR));
  folder[cut] = 0;
  return 0;
}

// `target` must hold 260 characters and is empty when FALSE is returned. The parts are checked
// before joining, because afterwards a separator from the name could not be told from one of the
// folder. C:\Scans, p1 and PDF give C:\Scans\p1.PDF.
BOOL BuildTargetPath(const SaveSettings& record, LPWSTR target) {
  target[0] = 0;
  CString folder = Field(record.szFolder), name = Field(record.szFileName), extension = Field(record.szExtension);
  if (!IsAbsoluteFolder(folder) || !IsPlainComponent(name) || !IsPlainComponent(extension)) return FALSE;
  CString path(folder);
  if (!IsSeparator(path[path.GetLength() - 1])) path += u"\\";
  path += name + u"." + extension;
  // Cutting it would change the file or its type.
  if (path.GetLength() > 259) return FALSE;
  std::memcpy(target, static_cast<LPCWSTR>(path), (path.GetLength() + 1) * sizeof(WCHAR));
  return TRUE;
}

// Everything is read and checked in a local record, and `record` is assigned last, so a failure
// leaves the caller's earlier settings untouched.
BOOL ReadSaveSettingsFile(LPCWSTR file, SaveSettings& record) {
  HANDLE handle = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Debug(u"Error: CFile.Open(%s) failed. error %u", file, GetLastError());
    return FALSE;
  }
  SaveSettings read{};
  auto* bytes = reinterpret_cast<BYTE*>(&read);
  DWORD total = 0;
  // ReadFile may deliver less than was asked, so the loop collects the rest. Zero bytes mean the
  // end of the file, and without that test a short file would loop forever. Bytes beyond one
  // record are ignored.
  while (total < kRecordSize) {
    DWORD got = 0;
    if (!ReadFile(handle, bytes + total, kRecordSize - total, &got, nullptr) || got == 0) break;
    total += got;
  }
  CloseHandle(handle);
  if (total < kRecordSize) {
    Debug(u"Error: %s holds %u bytes, not a whole record", file, total);
    return FALSE;
  }
  // Texts are used within their 260 characters.
  read.szFolder[259] = read.szFileName[259] = read.szExtension[259] = read.szMailProgram[259] = 0;
  WCHAR target[260];
  // The path is built only as a test here and then dropped; Read builds the one that is kept.
  if (!BuildTargetPath(read, target)) {
    Debug(u"Error: %s names no usable target file", file);
    return FALSE;
  }
  record = read;
  return TRUE;
}

// ---- the scan dialog's share ----

CSaveSettings::CSaveSettings() : m_SaveSettings{}, m_szTargetPath{} {}

// With `rebuild_target` false the record is refreshed but m_szTargetPath keeps its earlier value,
// even if the record now names another file. With true the path is emptied first, so a failed read
// leaves none.
BOOL CSaveSettings::Read(bool rebuild_target) {
  if (rebuild_target) m_szTargetPath[0] = 0;
  WCHAR file[MAX_PATH] = {};
  GetSettingsFilePath(file, MAX_PATH);
  if (!ReadSaveSettingsFile(file, m_SaveSettings)) return FALSE;
  // The result needs no test, because ReadSaveSettingsFile accepts only a record for which this
  // same call succeeds.
  if (rebuild_target) BuildTargetPath(m_SaveSettings, m_szTargetPath);
  return TRUE;
}

BOOL CSaveSettings::GetSaveSettings() {
  if (!Read(true)) return FALSE;
  Debug(m_SaveSettings.bMergeScan ? u"*** bMergeScan = TRUE in GetSaveSettings()"
                                  : u"*** bMergeScan = FALSE in GetSaveSettings()");
  Debug(m_SaveSettings.bIDCardScan ? u"*** bIDCardScan = TRUE in GetSaveSettings()"
                                   : u"*** bIDCardScan = FALSE in GetSaveSettings()");
  return TRUE;
}

BOOL CSaveSettings::ReloadSaveSettings() { return Read(false); }

// Relies on the OCR types being numbered consecutively from kTypeDOCX to kTypeOCRPDF. A type
// placed outside that range is handled as a plain file.
static bool IsOcrType(int type) { return type >= kTypeDOCX && type <= kTypeOCRPDF; }

// The document the runner made for an OCR batch's TIFF name.
static CString DocumentFor(const CString& tiff, int output_type, const CString& extension) {
  // C:\s\a.tif becomes C:\s\a.PDF for kTypeOCRPDF and takes the record's extension for the other
  // OCR types. A name that does not end in .tif, in any letter case, comes back unchanged.
  int dot = tiff.ReverseFind(u'.');
  int sep = std::max(tiff.ReverseFind(u'\\'), tiff.ReverseFind(u'/'));
  if (dot < 0 || dot < sep || tiff.Mid(dot + 1).CompareNoCase(u"tif") != 0) return tiff;
  return tiff.Left(dot + 1) + (output_type == kTypeOCRPDF ? CString(u"PDF") : extension);
}

// Each path is quoted and followed by a blank. `reserve` counts the characters the launch adds
// around the list. A list that would pass the limit is emptied and refused as a whole, so no file
// is dropped silently. Without saved files the result is a single blank and TRUE.
BOOL CSaveSettings::BuildMailFileList(int output_type, CString& list, int reserve) const {
  CString extension = Field(m_SaveSettings.szExtension);
  CString text(u" ");
  for (INT_PTR i = 0; i < m_SavedFiles.GetSize(); ++i) {
    CString path = m_SavedFiles[i];
    if (IsOcrType(output_type)) path = DocumentFor(path, output_type, extension);
    text += u"\"" + path + u"\" ";
    if (text.GetLength() + reserve > kCommandLineLimit) {
      list.Empty();
      return FALSE;
    }
  }
  list = text;
  return TRUE;
}

// Plain files are listed as they were saved, while an OCR document is listed only if it exists on
// disk, so a batch without documents gives an empty list.
void CSaveSettings::ActionFiles(int output_type, CStringArray& files) const {
  files.RemoveAll();
  CString extension = Field(m_SaveSettings.szExtension);
  for (INT_PTR i = 0; i < m_SavedFiles.GetSize(); ++i) {
    if (!IsOcrType(output_type)) {
      files.Add(m_SavedFiles[i]);
      continue;
    }
    CString document = DocumentFor(m_SavedFiles[i], output_type, extension);
    if (GetFileAttributesW(document) != INVALID_FILE_ATTRIBUTES) files.Add(document);
  }
}

// Starts the mail helper hidden and does not wait for it: TRUE means it was started, not that a
// mail was sent.
BOOL CSaveSettings::UseMAPItoSendEmail(LPCWSTR param) {
  CString program = ProgramFolder() + ModelPrefix() + u"mail.exe";
  CString command(param ? param : u"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the buffer of a local copy and not
  // the caller's text.
  if (!CreateProcessW(program, command.GetBuffer(command.GetLength() + 1), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    Debug(u"UseMAPItoSendEmail: CreateProcess(%s) failed with %u", static_cast<LPCWSTR>(program), GetLastError());
    return FALSE;
  }
  // Closing the two handles does not end the process; keeping them would leak them.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return TRUE;
}

// Returns 0 once a program was started and -1 otherwise. The mail goes one of three ways: the
// helper with the whole list, the chosen program with the whole list, or the chosen program with a
// copy of the target file alone. An empty program path falls back on the user's default client.
int CSaveSettings::SentToEmail(const COutputWriter& writer) {
  const int type = writer.GetOutputType();
  CString program = Field(m_SaveSettings.szMailProgram);
  Debug(u"SentToEmail: EmailPath: %s", static_cast<LPCWSTR>(program));

  if (program.IsEmpty()) {
    CString client;
    ReadDefaultValue(HKEY_CURRENT_USER, kClientsMail, 256, client);
    if (client != u"Foxmail") {
      CString list;
      if (!BuildMailFileList(type, list, 0)) {
        Debug(u"SentToEmail: the file list does not fit a command line");
        return -1;
      }
      return UseMAPItoSendEmail(list) ? 0 : -1;
    }
    // If no command is registered the program stays empty, matches none of the names below, and
    // GetPathFolder ends the attempt with -1.
    program = CommandProgram(
        ReadLongDefaultValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail\\Foxmail\\shell\\open\\command", 512));
  }

  WCHAR folder[260];
  if (program.Find(u"Foxmail.exe") >= 0) {
    if (GetPathFolder(program, folder) != 0) return -1;
    // The 3 stands for two quotes and a blank. A program path of 40 characters reserves 43 and
    // leaves 32723 for the list.
    CString list;
    // The shell starts it as "\"program\" list".
    if (!BuildMailFileList(type, list, program.GetLength() + 3)) {
      Debug(u"SentToEmail: the file list does not fit a command line");
      return -1;
    }
    INT_PTR rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", program, list, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW signals success with a value above 32; anything lower is an error code.
    if (rc > 32) {
      Debug(u"SentToEmail: Foxmail: ShellExecute success");
      return 0;
    }
    Debug(u"SentToEmail: Foxmail: Failed to ShellExecute and return: %d", static_cast<int>(rc));
    return -1;
  }

  // Find is case-sensitive, so two spellings of one name are tested. It searches the whole path,
  // so a match in a folder name counts as well.
  if (program.Find(u"Outlook Express") < 0 && program.Find(u"OUTLOOK.EXE") < 0 && program.Find(u"Outlook.exe") < 0 &&
      program.Find(u"outicon.exe") < 0) {
    // A mail program of the user's choice gets a copy of the target file.
    if (GetPathFolder(program, folder) != 0) return -1;
    // Must live past the launch below: no start folder is passed, so the program inherits the
    // current one, which is its own folder until this scope ends.
    CurrentFolderScope keep_current;
    SetCurrentDirectoryW(folder);
    // The copy goes into a folder of its own: a record named like the
    // program (or a library beside it) must not replace it.
    CString own = NewMailCopyFolder();
    if (own.IsEmpty()) {
      Debug(u"SentToEmail: mail: no folder for the copy");
      return -1;
    }
    CString copy;
    copy.Format(u"%s\\%s.%s", static_cast<LPCWSTR>(own), static_cast<LPCWSTR>(Field(m_SaveSettings.szFileName)),
                static_cast<LPCWSTR>(Field(m_SaveSettings.szExtension)));
    CString source(m_szTargetPath);
    if (IsOcrType(type)) source = DocumentFor(source, type, Field(m_SaveSettings.szExtension));
    if (copy.GetLength() >= MAX_PATH || !CopyFileW(source, copy, TRUE)) {
      Debug(u"SentToEmail: mail: cannot copy %s", static_cast<LPCWSTR>(source));
      // Every failure after the folder was created has to delete it here, since no owner is
      // recorded yet.
      DeleteFolderTree(own);
      return -1;
    }
    Sleep(1000);
    Debug(u"SentToEmail: EmailPath: %s, ShellExecute strParam: %s", static_cast<LPCWSTR>(program),
          static_cast<LPCWSTR>(copy));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Asks for the process handle, whose id becomes the folder's owner. It can stay null even on
    // success, when the shell hands the file to a program that already runs.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"open";
    info.lpFile = program;
    // `info` stores only a pointer to this text, so the string must stay alive until
    // ShellExecuteExW returns.
    CString param = u"\"" + copy + u"\"";
    info.lpParameters = param;
    info.nShow = SW_SHOWNORMAL;
    BOOL started = ShellExecuteExW(&info);
    INT_PTR rc = reinterpret_cast<INT_PTR>(info.hInstApp);
    if (!started || rc <= 32) {
      Debug(u"SentToEmail: mail: Failed to ShellExecute and return: %d", static_cast<int>(rc));
      if (info.hProcess) CloseHandle(info.hProcess);
      DeleteFolderTree(own);
      return -1;
    }
    Debug(u"SentToEmail: mail: ShellExecute success");
    // The copy stays while the program may read it; a later start of the
    // application removes it once the program is gone.
    if (info.hProcess) {
      // Without a handle no owner is written, and the next start then removes the folder.
      WriteOwner(own, GetProcessId(info.hProcess));
      CloseHandle(info.hProcess);
    }
    return 0;
  }

  LPCWSTR client = program.Find(u"Outlook Express") >= 0 ? u"Outlook Express" : u"Microsoft Outlook";
  CString list;
  if (!BuildMailFileList(type, list, 0)) {
    Debug(u"SentToEmail: the file list does not fit a command line");
    return -1;
  }
  BOOL started;
  {
    // The block limits how long the default client is switched. The helper is started but not
    // awaited, so the two seconds are all the time the switched value stays in place before the
    // destructor restores the old one.
    DefaultClientScope switched(client);
    started = UseMAPItoSendEmail(list);
    if (!started) Debug(u"SentToEmail: UseMAPItoSendEmail: Failed to call MAPI");
    Sleep(2000);
  }
  return started ? 0 : -1;
}

// Mail comes first: with bSendMail set, neither the file nor the folder is opened, even if sending
// fails. Otherwise both can happen. The wait for bProgressClosed polls every 10 ms, so another
// thread has to set it.
void CSaveSettings::DoAfterScan(const COutputWriter& writer) {
  ReleaseKeptPages();
  g_bOCRBatch = FALSE;
  while (!bProgressClosed) Sleep(10);

  const int type = writer.GetOutputType();
  if (m_SaveSettings.bSendMail) {
    Debug(u"CQuillonDlg::DoAfterScan: SentToEmail");
    SentToEmail(writer);
    return;
  }
  if (m_SaveSettings.bOpenFile) {
    CString file(m_szTargetPath);
    // For an OCR type the document is opened, and only if it exists; other types open the target
    // path without that test.
    if (IsOcrType(type)) file = DocumentFor(file, type, Field(m_SaveSettings.szExtension));
    if (!IsOcrType(type) || GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES)
      ShellExecuteW(nullptr, u"open", file, nullptr, nullptr, SW_SHOWNORMAL);
  }
  if (m_SaveSettings.bOpenFolder) {
    CStringArray files;
    ActionFiles(type, files);
    OpenFolderSelecting(Field(m_SaveSettings.szFolder), files);
  }
}

// Stale folders are collected first and deleted after the search is closed, so deleting does not
// disturb the running enumeration. A folder without a readable owner counts as stale, like one
// whose process has ended.
void RemoveStaleMailCopies() {
  CString temp = TempFolder();
  if (temp.IsEmpty()) return;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(temp + kMailCopyPrefix + u"*", &found);
  if (find == INVALID_HANDLE_VALUE) return;
  CStringArray stale;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    CString folder = temp + found.cFileName;
    if (!ProcessRunning(ReadOwner(folder))) stale.Add(folder);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  for (INT_PTR i = 0; i < stale.GetSize(); ++i) DeleteFolderTree(stale[i]);
}
