/*
 * Formats a trace message into a 1024-byte buffer, cutting longer text, and passes it to the
 * debugger's output.
 */
#include <app_trace.h>
#include <win/kernel.h>

#include <cstdarg>
#include <cstdio>

void AppTrace(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
}

void AppTraceW(LPCWSTR text) { OutputDebugStringW(text); }
