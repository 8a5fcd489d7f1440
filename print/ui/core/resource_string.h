// Loading a text of the language library.
#pragma once

#include <win/types.h>

// Writes string `id` of `library` into `buffer` (capacity in characters, terminator included) and
// returns its length. A missing library or string gives "id:<id> missing!" when that fits, else an
// empty buffer and 0.
int LoadResourceString(HINSTANCE library, UINT id, WCHAR* buffer, int capacity);
