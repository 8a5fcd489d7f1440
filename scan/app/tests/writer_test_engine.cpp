// An OCR engine for the output writer's tests. C:\engine_mode.txt says what
// it does: "write" makes the document beside the image under its name,
// "copy" also keeps a copy of the image as C:\ocr_copy.tif, "none" makes
// nothing, "hang" never returns. Each call appends "type|image|present" to
// C:\engine_calls.txt, present being 1 when the image could be opened then.
#include <win/crt.h>
#include <win/kernel.h>

#include <cstring>

namespace {

void Mode(char* mode, DWORD size) {
  mode[0] = 0;
  HANDLE f = CreateFileW(u"C:\\engine_mode.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD got = 0;
  ReadFile(f, mode, size - 1, &got, nullptr);
  mode[got] = 0;
  CloseHandle(f);
}

const char16_t* Extension(int type) {
  switch (type) {
    case 7: return u"docx";
    case 8: return u"xls";
    case 9: return u"xlsx";
    case 10: return u"pptx";
    case 11: return u"txt";
    default: return u"PDF";
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int WINAPI SaveAsOCRFormat(int type, LPCWSTR image) {
  HANDLE in = CreateFileW(image, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool present = in != INVALID_HANDLE_VALUE;
  if (present) CloseHandle(in);
  WCHAR line[1024];
  int n = swprintf(line, 1024, u"%d|%s|%d\n", type, image, present ? 1 : 0);
  HANDLE calls = CreateFileW(u"C:\\engine_calls.txt", FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (calls != INVALID_HANDLE_VALUE) {
    DWORD put = 0;
    WriteFile(calls, line, DWORD(n * sizeof(WCHAR)), &put, nullptr);
    CloseHandle(calls);
  }
  char mode[16];
  Mode(mode, sizeof mode);
  if (std::strncmp(mode, "hang", 4) == 0) {
    for (;;) Sleep(1000);
  }
  if (std::strncmp(mode, "none", 4) == 0) return -1;
  if (std::strncmp(mode, "copy", 4) == 0) CopyFileW(image, u"C:\\ocr_copy.tif", FALSE);
  WCHAR document[1024];
  const WCHAR* dot = wcsrchr(image, u'.');
  if (!dot) return -1;
  int stem = static_cast<int>(dot - image) + 1;
  swprintf(document, 1024, u"%.*s%s", stem, image, Extension(type));
  HANDLE out = CreateFileW(document, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return -1;
  DWORD put = 0;
  WriteFile(out, "document", 8, &put, nullptr);
  CloseHandle(out);
  return 0;
}
