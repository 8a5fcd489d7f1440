#include "internal.h"

#include <win/windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace analysis {

const char* Gbk(const char* utf8) {
  static std::mutex lock;
  static std::map<const char*, std::string> converted;
  std::lock_guard<std::mutex> hold(lock);
  auto found = converted.find(utf8);
  if (found != converted.end()) return found->second.c_str();
  std::string out;
  int wide_n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (wide_n > 0) {
    std::u16string wide(wide_n, u'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), wide_n);
    int n = WideCharToMultiByte(936, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n > 0) {
      out.resize(n);
      WideCharToMultiByte(936, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
      out.resize(n - 1);
    }
  }
  // A layer without the code page keeps the text as it is.
  if (out.empty()) out = utf8;
  return converted.emplace(utf8, std::move(out)).first->second.c_str();
}

std::string Utf8(LPCWSTR text) {
  if (!text) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(n - 1);
  return out;
}

void Debug(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  WCHAR wide[1024];
  int n = MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, 1024);
  if (n <= 0) return;
  wide[1023] = 0;
  OutputDebugStringW(wide);
}

}  // namespace analysis

void WriteScanLog(const char* format, ...) {
  // Bounded: a message longer than the buffer is cut, never overrun.
  char record[2048];
  SYSTEMTIME now;
  GetLocalTime(&now);
  int head = snprintf(record, sizeof record, "%02d-%02d-%02d  %02d:%02d:%02d ---->", now.wYear, now.wMonth, now.wDay,
                      now.wHour, now.wMinute, now.wSecond);
  if (head < 0) return;
  va_list args;
  va_start(args, format);
  int body = vsnprintf(record + head, sizeof record - head, format, args);
  va_end(args);
  if (body < 0) return;
  size_t length = std::min(sizeof record - 1, size_t(head) + size_t(body));
  // Text mode on Windows: every line feed goes out as CR LF.
  std::string bytes;
  bytes.reserve(length + 16);
  for (size_t i = 0; i < length; ++i) {
    if (record[i] == '\n') bytes += '\r';
    bytes += record[i];
  }

  WCHAR path[MAX_PATH + 32];
  DWORD n = GetTempPathW(MAX_PATH, path);
  if (n == 0 || n >= MAX_PATH) return;
  const char16_t name[] = u"scanlld_debug.log";
  for (size_t i = 0; i < sizeof name / sizeof name[0]; ++i) path[n + i] = name[i];
  // Only a regular file, existing or new: a folder does not open for
  // appending, and a device by that name is not written.
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  if (GetFileType(file) == FILE_TYPE_DISK) {
    SetFilePointer(file, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  CloseHandle(file);
}
