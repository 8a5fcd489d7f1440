// The application's debugger output. The format is always a literal of the
// program: text from outside only ever comes in as an argument.
#pragma once

#include <win/types.h>

void AppTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AppTraceW(LPCWSTR text);
