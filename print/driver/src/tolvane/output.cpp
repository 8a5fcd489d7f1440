#include "output.h"

#include <win/kernel.h>
#include <win/spool.h>

namespace tolvane {

namespace {

// WriteFile until every byte is out; FALSE at the first refusal or a write that takes nothing.
bool WriteWhole(HANDLE file, const BYTE* data, DWORD length) {
  DWORD done = 0;
  while (done < length) {
    DWORD n = 0;
    if (!WriteFile(file, data + done, length - done, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

BOOL WriteChannel(OutputChannel* ch) {
  if (!ch || (!ch->data && ch->length)) return FALSE;
  if (ch->spool) {
    if (ch->kind == kChannelSheet) {
      // A negative index would address memory before the table.
      if (!ch->sheet_file || !ch->sheet_sizes || ch->spool_index < 0 ||
          ch->spool_index >= static_cast<LONG>(kSpoolSheetEntries))
        return FALSE;
      if (!WriteWhole(ch->sheet_file, ch->data, ch->length)) return FALSE;
      ch->sheet_sizes[ch->spool_index] += ch->length;
    } else {
      if (!ch->header_file || ch->spool_index >= static_cast<LONG>(kSpoolSheetEntries)) return FALSE;
      if (!WriteWhole(ch->header_file, ch->data, ch->length)) return FALSE;
    }
    if (!ch->send_now) return TRUE;
  }
  DWORD written = 0;
  if (!EngWritePrinter_safe(ch->printer, const_cast<BYTE*>(ch->data), ch->length, &written)) return FALSE;
  return written == ch->length;
}

bool Put(OutputChannel* ch, const void* data, size_t length) {
  if (length > 0xFFFFFFFFu) return false;
  ch->data = static_cast<const BYTE*>(data);
  ch->length = static_cast<DWORD>(length);
  return WriteChannel(ch) != FALSE;
}

BYTE CommandChecksum(const BYTE* bytes, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<BYTE>(0u - sum);
}

}  // namespace tolvane

// One WritePrinter; while it has failed without taking a byte, up to three more after 150 ms each.
// A failed call that took some bytes is not repeated: the stream would carry them twice.
BOOL WINAPI EngWritePrinter_safe(HANDLE printer, LPVOID data, DWORD length, LPDWORD written) {
  DWORD count = 0;
  BOOL ok = WritePrinter(printer, data, length, &count);
  for (int retry = 0; !ok && count == 0 && retry < 3; ++retry) {
    Sleep(150);
    count = 0;
    ok = WritePrinter(printer, data, length, &count);
  }
  if (written) *written = count;
  return ok;
}
