// An OCR engine for the tests: records each call's type and image path in
// C:\ocr_calls.txt (one "type|path" line) and answers 5.
#include <win/crt.h>
#include <win/kernel.h>

extern "C" __attribute__((visibility("default"))) int WINAPI SaveAsOCRFormat(int type, LPCWSTR image) {
  WCHAR line[1024];
  const int n = swprintf(line, 1024, u"%d|%s\n", type, image ? image : u"(null)");
  if (n < 0) return -2;
  HANDLE f = CreateFileW(u"C:\\ocr_calls.txt", FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return -2;
  DWORD put = 0;
  WriteFile(f, line, DWORD(n * sizeof(WCHAR)), &put, nullptr);
  CloseHandle(f);
  return 5;
}
