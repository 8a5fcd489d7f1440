/*
 * Tries the library's string table first, and otherwise formats a marker from the id and widens
 * it.
 */
#include "resource_string.h"

#include <win/kernel.h>
#include <win/resource.h>

#include <cstdio>

int LoadResourceString(HINSTANCE library, UINT id, WCHAR* buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  buffer[0] = 0;
  if (library) {
    int n = LoadStringW(library, id, buffer, capacity);
    if (n > 0) return n;
    buffer[0] = 0;
  }
  char text[32];
  int len = std::snprintf(text, sizeof(text), "id:%d missing!", static_cast<int>(id));
  // Id 7 gives 13 characters, so a capacity below 14 leaves the buffer empty.
  if (len <= 0 || len + 1 > capacity) return 0;
  for (int i = 0; i <= len; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  return len;
}
