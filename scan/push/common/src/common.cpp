/*
 * Turns a module's path into an ini path, the ini path into the program to start, and a device
 * event into that program's command line. The path and command line builders empty their output
 * first and leave it empty when they return false. Event bytes pass through EventDigits before any
 * line is formatted, so a refused byte never gets into one.
 */
#include <push/common.h>

#include <win/crt.h>
#include <win/shell.h>

#include <cstdarg>

namespace push {

void Log(const WCHAR* format, ...) {
  WCHAR line[1024];
  va_list ap;
  va_start(ap, format);
  // A line too long for the buffer is logged cut rather than dropped.
  if (_vsnwprintf(line, 1023, format, ap) < 0) line[1023] = 0;
  line[1023] = 0;
  va_end(ap);
  OutputDebugStringW(line);
}

// "T7415Larkwell.exe" has 17 characters and "Larkwell.exe" 12, so the first 5 are kept and the
// result ends in "\T7415.ini". Just the length of the ending is used, so the caller must pass the
// one its module really has.
bool IniPathFromModule(const WCHAR* module_path, const WCHAR* ending, WCHAR (&out)[kPathChars]) {
  out[0] = 0;
  const WCHAR* slash = wcsrchr(module_path, u'\\');
  const WCHAR* name = slash ? slash + 1 : module_path;
  const size_t name_len = wcslen(name);
  const size_t ending_len = wcslen(ending);
  if (name_len <= ending_len) return false;
  WCHAR windows[kPathChars];
  UINT n = GetWindowsDirectoryW(windows, kPathChars);
  if (n == 0 || n >= kPathChars) return false;
  const int prefix_len = static_cast<int>(name_len - ending_len);
  if (swprintf_s(out, kPathChars, u"%s\\%.*s.ini", windows, prefix_len, name) < 0) {
    out[0] = 0;
    return false;
  }
  return true;
}

namespace {

// One folder name and nothing else: no separator, no parent step, not empty.
bool PlainFolderName(const WCHAR* name) {
  if (!name[0]) return false;
  if (wcschr(name, u'\\') || wcschr(name, u'/')) return false;
  if (wcsstr(name, u"..")) return false;
  return true;
}

bool BuildProgramPath(const WCHAR* windows, const WCHAR* folder, const WCHAR* prefix, WCHAR (&path)[kPathChars]) {
  if (swprintf_s(path, kPathChars, u"%s\\twain_32\\TESSARO\\%s\\%sPushScan.exe", windows, folder, prefix) < 0) {
    path[0] = 0;
    return false;
  }
  Log(u"%s", path);
  return true;
}

bool IsFile(const WCHAR* path) {
  DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool GetPushScanPath(const WCHAR* ini_path, WCHAR (&out)[kPathChars]) {
  Log(u"GetPushScanPath===>Enter");
  Log(u"%s", ini_path);
  out[0] = 0;
  WCHAR windows[kPathChars] = {};
  UINT n = GetWindowsDirectoryW(windows, kPathChars);
  if (n == 0 || n >= kPathChars) return false;
  WCHAR prefix[kPathChars] = {};
  GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", prefix, kPathChars, ini_path);

  WCHAR path[kPathChars] = {};
  bool built = BuildProgramPath(windows, prefix, prefix, path);
  // A path that did not fit counts as not found. An absent key reads as empty, so a gap in the
  // numbering ends the search.
  for (int number = 1; !built || !IsFile(path); ++number) {
    WCHAR key[32];
    swprintf_s(key, 32, u"Push%d", number);
    WCHAR folder[kPathChars] = {};
    GetPrivateProfileStringW(u"PushScan", key, u"", folder, kPathChars, ini_path);
    if (!folder[0]) return false;
    Log(u"%s", folder);
    if (!PlainFolderName(folder)) {
      // Keeps the loop from testing the previous candidate's path again before it reads the next
      // key.
      built = false;
      continue;
    }
    built = BuildProgramPath(windows, folder, prefix, path);
  }
  wcsncpy_s(out, kPathChars, path, kPathChars - 1);
  Log(u"%s", out);
  return true;
}

bool EventDigits(const BYTE* event, DWORD len, WCHAR* out, size_t out_chars) {
  // The first byte is skipped, so len bytes give len - 1 characters and the terminator, which
  // exactly fill len places. One byte gives an empty string.
  if (len < 1 || out_chars < len) return false;
  for (DWORD i = 1; i < len; ++i) {
    // Byte 5 gives 53, the character "5"; 0xFF is -1 and gives 47, "/"; 0xD0 is -48 and gives 0,
    // which is refused.
    const int c = static_cast<int>(static_cast<signed char>(event[i])) + 48;
    // Below '!' is a blank, a control character or NUL; 127 to 160 are DEL, the C1 controls
    // and the no-break space.
    if (c <= 0x20 || c == u'"' || (c >= 0x7F && c <= 0xA0)) return false;
    out[i - 1] = static_cast<WCHAR>(c);
  }
  out[len - 1] = 0;
  return true;
}

bool BuildPushCommandLine(const WCHAR* program, const WCHAR* device, const BYTE* event, DWORD len,
                          WCHAR (&out)[kCommandChars]) {
  out[0] = 0;
  WCHAR digits[kEventBytes + 1];
  // The length is checked first so that the digits and their terminator fit the local buffer.
  if (len > kEventBytes || !EventDigits(event, len, digits, kEventBytes + 1)) return false;
  const bool quote = wcschr(program, u' ') != nullptr;
  const int n = quote ? swprintf_s(out, kCommandChars, u"\"%s\" -PUSH_PARAM %s %s ", program, device, digits)
                      : swprintf_s(out, kCommandChars, u"%s -PUSH_PARAM %s %s ", program, device, digits);
  if (n < 0) {
    out[0] = 0;
    return false;
  }
  return true;
}

}  // namespace push
