#include <velkor/base/trace.h>
#include <win/crt.h>
#include <win/kernel/core.h>

#include <cstdarg>
#include <cstdio>

void DebugPrint(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);  // cuts longer text, always terminated
  va_end(ap);
  OutputDebugStringA(buf);
}

void DebugPrintW(const WCHAR* format, ...) {
  WCHAR buf[256];
  va_list ap;
  va_start(ap, format);
  vswprintf(buf, 256, format, ap);  // the terminated beginning when it does not fit
  va_end(ap);
  OutputDebugStringW(buf);
}
