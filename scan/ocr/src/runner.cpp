/*
 * Splits the command line, turns the asterisks of the arguments back into blanks, then loads the
 * engine and calls it with the parsed type and the image path. The blanks must be back before the
 * engine path is tested and loaded, since both steps use the restored text. The argument array is
 * freed last because the image path handed to the engine points into it.
 */
#include <feldane/runner.h>

#include <win/kernel.h>
#include <win/shell.h>

#include <climits>

namespace feldane {

namespace {

using SaveAsOCRFormatFn = int(WINAPI*)(int type, LPCWSTR image);

void trace(const char16_t* line) { OutputDebugStringW(line); }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A drive root ("C:\") or a share ("\\server\"): a bare name would be searched
// for along the library path and could load a planted library.
bool is_absolute(LPCWSTR p) {
  if (!p) return false;
  const bool drive = ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':' &&
                     (p[2] == u'\\' || p[2] == u'/');
  const bool share = (p[0] == u'\\' || p[0] == u'/') && (p[1] == u'\\' || p[1] == u'/');
  return drive || share;
}

}  // namespace

int ParseOutputType(LPCWSTR text) {
  if (!text) return 0;
  char buf[64];
  // The converted text is cut to the buffer and always terminated.
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buf, sizeof buf, nullptr, nullptr);
  // The conversion answers 0 when the text does not fit, so a long one is converted again by
  // length, at most 63 characters. A counted conversion writes no terminator, hence the zero set
  // by hand.
  if (n <= 0) {
    int len = 0;
    while (len < static_cast<int>(sizeof buf) - 1 && text[len]) ++len;
    n = WideCharToMultiByte(CP_ACP, 0, text, len, buf, sizeof buf - 1, nullptr, nullptr);
    if (n < 0) n = 0;
    buf[n] = 0;
  }
  buf[sizeof buf - 1] = 0;
  const char* p = buf;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Holding at 2147483648 prevents overflow on long input and still lets a minus sign reach
    // INT_MIN; without the sign the same digits end at 2147483647.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

void RestoreBlanks(LPWSTR argument) {
  if (!argument) return;
  for (; *argument; ++argument)
    if (*argument == u'*') *argument = u' ';
}

int RunOcr(LPCWSTR command_line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(command_line ? command_line : u"", &argc);
  if (!argv) return -1;
  for (int i = 1; i < argc; ++i) RestoreBlanks(argv[i]);
  int result = -1;
  if (argc >= 4) {
    const int type = ParseOutputType(argv[3]);
    // The flag lets the engine's own dependencies load from its folder; it needs an absolute path.
    HMODULE engine =
        is_absolute(argv[1]) ? LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) : nullptr;
    if (!engine) {
      trace(u"Load libaray failed!");
    } else {
      trace(u"Load libaray successful!");
      auto save = reinterpret_cast<SaveAsOCRFormatFn>(GetProcAddress(engine, "SaveAsOCRFormat"));
      if (!save) {
        trace(u"Load SaveAsOCRFormat failed!");
      } else {
        trace(u"OCR start!");
        result = save(type, argv[2]);
        trace(u"OCR end!");
      }
      FreeLibrary(engine);
    }
  }
  LocalFree(argv);
  return result;
}

}  // namespace feldane
