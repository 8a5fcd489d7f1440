// A stand-in job-language back-end: it writes one readable line per command through the channel,
// as a real back-end would, encodes each sheet through the renderer's JBIG callback and records
// every call with its block, so the page flow can be checked without the real job languages.
#include "stub_backend.h"

#include <win/kernel.h>
#include <win/spool.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Grows by one entry per command; the pointer StubCalls hands out can go stale at the next command
// or StubReset.
std::vector<StubCall> g_calls;

BOOL PrinterWrite(HANDLE printer, LPVOID data, DWORD length, LPDWORD written);
std::string g_fail_call;
int g_fail_after = -1;

// One failure is armed at a time, and calls of other names do not count.
// StubFailAfter("CmdSendPage", 2) lets two through as the count goes 2, 1, 0, fails the third and
// disarms at -1, so the fourth succeeds.
bool ShouldFail(const char* call) {
  if (g_fail_call != call || g_fail_after < 0) return false;
  if (g_fail_after == 0) {
    g_fail_after = -1;
    return true;
  }
  --g_fail_after;
  return false;
}

// The new entry starts zeroed, so blocks a command does not fill read as 0. The reference holds
// until the next Record, which may move the vector's entries.
StubCall& Record(const char* call) {
  g_calls.emplace_back();
  StubCall& c = g_calls.back();
  std::snprintf(c.call, sizeof c.call, "%s", call);
  return c;
}

// The write rule every back-end follows.
BOOL WriteChannel(OutputChannel* ch, const std::string& text) {
  // The channel points into the caller's string, which is gone once the command returns, so data
  // is valid only during the call.
  ch->data = reinterpret_cast<const BYTE*>(text.data());
  ch->length = static_cast<DWORD>(text.size());
  // A spooled write goes to a file, and to the printer as well if send_now is set; unspooled text
  // goes straight to the printer.
  if (ch->spool) {
    DWORD written = 0;
    if (ch->kind == kChannelSheet) {
      if (!ch->sheet_file || ch->spool_index < 0 || ch->spool_index > 2999) return FALSE;
      if (!WriteFile(ch->sheet_file, ch->data, ch->length, &written, nullptr) || written != ch->length) return FALSE;
      // Added up because a sheet arrives in several writes: its SHEET, DATA and END lines all
      // count.
      ch->sheet_sizes[ch->spool_index] += written;
    } else {
      if (!ch->header_file || ch->spool_index >= 3000) return FALSE;
      if (!WriteFile(ch->header_file, ch->data, ch->length, &written, nullptr) || written != ch->length)
        return FALSE;
    }
    if (!ch->send_now) return TRUE;
  }
  DWORD written = 0;
  return PrinterWrite(ch->printer, const_cast<BYTE*>(ch->data), ch->length, &written) &&
         written == ch->length;
}

int CountOnes(const BYTE* p, size_t n) {
  int ones = 0;
  for (size_t i = 0; i < n; ++i) ones += __builtin_popcount(p[i]);
  return ones;
}

}  // namespace

WIN_EXPORT const StubCall* StubCalls(int* count) {
  *count = static_cast<int>(g_calls.size());
  return g_calls.data();
}

WIN_EXPORT void StubReset() {
  g_calls.clear();
  g_fail_call.clear();
  g_fail_after = -1;
}

WIN_EXPORT void StubFailAfter(const char* call, int successes) {
  g_fail_call = call;
  g_fail_after = successes;
}

WIN_EXPORT BOOL WINAPI CmdStartDoc(CmdDocParams* p) {
  StubCall& c = Record("CmdStartDoc");
  // Copied before the kind is changed below, so the record shows the block as the renderer passed
  // it.
  c.doc = *p;
  p->channel.kind = kChannelHeader;
  // A start that fails after its header went out, as a back-end failing a later command does.
  BOOL ok = WriteChannel(&p->channel, "HEAD " + std::to_string(p->job_id) + "\n");
  return ShouldFail("CmdStartDoc") ? FALSE : ok;
}

WIN_EXPORT BOOL WINAPI CmdStartPage(CmdPageParams* p) {
  StubCall& c = Record("CmdStartPage");
  c.page = *p;
  if (ShouldFail("CmdStartPage")) return FALSE;
  p->channel.kind = kChannelSheet;
  return WriteChannel(&p->channel, "SHEET " + std::to_string(p->sheet_number) + "\n");
}

WIN_EXPORT BOOL WINAPI CmdSendPage(CmdSendParams* p) {
  StubCall& c = Record("CmdSendPage");
  c.send = *p;
  size_t row = p->bits_per_line / 8u;
  // Counted before the failure test, so a failed send still reports its dots.
  c.ones = CountOnes(p->bitmap, row * p->lines);
  if (ShouldFail("CmdSendPage")) return FALSE;
  std::vector<BYTE> out(JbigOutputBound(p->bits_per_line, p->lines));
  JbigEncodeParams j{};
  j.output = out.data();
  j.capacity = static_cast<LONG>(out.size());
  j.dl = 0;
  j.dh = -1;
  j.layers = 0;
  j.options = 0x5C;
  j.order = 3;
  j.l0 = 128;
  if (!p->jbig_encode || !p->jbig_encode(p->bits_per_line, p->lines, p->bitmap, &j)) return FALSE;
  c.encoded = j.count;
  // The size goes back to the renderer through its own block; the JBIG bytes themselves are
  // dropped, and the channel gets a line of counts instead.
  p->encoded_size = static_cast<DWORD>(j.count);
  p->channel.kind = kChannelSheet;
  return WriteChannel(&p->channel, "DATA " + std::to_string(c.ones) + " " + std::to_string(j.count) + "\n");
}

WIN_EXPORT BOOL WINAPI CmdEndPage(CmdEndPageParams* p) {
  Record("CmdEndPage");
  if (ShouldFail("CmdEndPage")) return FALSE;
  p->channel.kind = kChannelSheet;
  return WriteChannel(&p->channel, "END\n");
}

WIN_EXPORT BOOL WINAPI CmdEndDoc(CmdEndDocParams* p) {
  Record("CmdEndDoc");
  if (ShouldFail("CmdEndDoc")) return FALSE;
  p->channel.kind = kChannelHeader;
  // Clearing spool sends the trailer straight to the printer, past the spool files.
  p->channel.spool = 0;
  return WriteChannel(&p->channel, "TRAILER\n");
}

WIN_EXPORT BOOL WINAPI SendDuplexCmd(OutputChannel* ch) {
  Record("SendDuplexCmd");
  if (ShouldFail("SendDuplexCmd")) return FALSE;
  ch->kind = kChannelHeader;
  ch->spool = 0;
  return WriteChannel(ch, "PAUSE\n");
}

namespace {
BOOL PrinterWrite(HANDLE printer, LPVOID data, DWORD length, LPDWORD written) {
  // Tested under the exported name, so arming EngWritePrinter_safe hits the commands' own printer
  // writes as well as direct calls. Neither adds a record.
  if (ShouldFail("EngWritePrinter_safe")) {
    *written = 0;
    return FALSE;
  }
  return WritePrinter(printer, data, length, written);
}
}  // namespace

WIN_EXPORT BOOL WINAPI EngWritePrinter_safe(HANDLE printer, LPVOID data, DWORD length, LPDWORD written) {
  return PrinterWrite(printer, data, length, written);
}
