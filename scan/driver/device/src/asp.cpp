// The ASP exchanges of ScanDevice and the operations built on them.
#include <velkor/base/code_table.h>
#include <velkor/base/trace.h>
#include <velkor/device/mvscan.h>
#include <velkor/device/scanjob.h>
#include <win/kernel.h>
#include <win/winsock.h>

#include <cstring>
#include <mutex>
#include <new>

namespace mvScanApi {

// Each exchange builds a header, turns it to network byte order and writes it; where an answer is
// due, one header is read back and its signature and echoed command are checked before its status
// becomes an error number. Methods answer with a bool and leave the reason in m_LastError. Data
// that follows a reply header has to be read before the next command, as GetScanJobSettings does.
// The duplex and cancel flags are process-wide.
std::atomic<bool> g_bAutoDuplex{false};
std::atomic<bool> g_bTellanAutoDuplex{false};
std::atomic<bool> g_bCancelRequest{false};

namespace {

constexpr DWORD kWriteTimeout = 20000;
constexpr DWORD kReplyTimeout = 120000;

}  // namespace

// Converts in either direction, since swapping twice restores the value: 400 (0x00000190) goes out
// as the bytes 00 00 01 90. The copies through v avoid any alignment demand on the record, and a
// tail shorter than 4 bytes is left alone.
void swap_words(void* record, size_t bytes) {
  auto* w = static_cast<BYTE*>(record);
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    DWORD v;
    std::memcpy(&v, w + i, 4);
    v = static_cast<DWORD>(htonl(v));
    std::memcpy(w + i, &v, 4);
  }
}

namespace {

using velkor::CodeRow;
using velkor::map_code;

const CodeRow kCommandErrors[] = {{0, kErrNone},   {2, kErrBusy},     {6, kErrJam},     {7, kErrJam},
                                  {8, kErrStatus8}, {9, kErrStatus9}, {10, kErrStatus10}};
const CodeRow kParamErrors[] = {{0, kErrNone}, {2, kErrBusy}, {7, kErrJam}, {8, kErrStatus8}, {9, kErrStatus9}};
const CodeRow kDataErrors[] = {{0, kErrNone}};
// Cause 0 has no row, unlike status 0 in the tables above; causes without a row are given
// kErrCancelled as their fallback, not kErrRefused.
const CodeRow kAbortCauses[] = {{1, kErrRefused},  {2, kErrBusy}, {3, kErrAbort3},  {4, kErrAbort4}, {5, kErrNoPaper},
                                {6, kErrJam},      {7, kErrJam},  {8, kErrStatus8}, {9, kErrStatus9}};

}  // namespace

int command_response_error(DWORD status) { return map_code(kCommandErrors, status, kErrRefused); }
int param_response_error(DWORD status) { return map_code(kParamErrors, status, kErrRefused); }
int data_response_error(DWORD status) { return map_code(kDataErrors, status, kErrRefused); }
int abort_cause_error(DWORD cause) { return map_code(kAbortCauses, cause, kErrCancelled); }

AspHeader make_header(DWORD command, DWORD param1, DWORD param2, DWORD length) {
  AspHeader h{};
  h.Signature = kAspSignature;
  h.Command = command;
  h.Param1 = param1;
  h.Param2 = param2;
  h.DataLength = length;
  return h;
}

bool ScanDevice::CommandNoResponse(DWORD code, DWORD param1, DWORD param2) {
  if (!IsOpen()) {
    m_LastError = kErrNotOpen;
    return false;
  }
  AspHeader h = make_header(code, param1, param2);
  swap_words(&h, sizeof h);
  // Held for the write alone, so two threads sending through this method cannot mix their header
  // bytes, and a long wait for a reply does not block another sender.
  std::lock_guard<std::mutex> lk(m_WriteLock);
  if (!WriteExact(&h, sizeof h, kWriteTimeout)) {
    RecordIfNone(kErrWrite);
    return false;
  }
  return true;
}

bool ScanDevice::ReadReply(DWORD code, AspHeader& reply, bool busy_for_lock) {
  std::memset(&reply, 0, sizeof reply);
  if (!ReadExact(&reply, sizeof reply, kReplyTimeout)) {
    RecordIfNone(kErrRead);
    return false;
  }
  swap_words(&reply, sizeof reply);
  // Stored before the checks, so the raw status is kept even when the signature or the command is
  // then refused.
  m_LastStatus = reply.Status;
  if (reply.Signature != kAspSignature) {
    m_LastError = kErrSignature;
    return false;
  }
  if (reply.Command != code) {
    // A device that is locked by someone else answers a lock with a cancel.
    m_LastError =
        busy_for_lock && reply.Command == e_CancelScanJob && code == e_Lock ? kErrBusy : kErrProtocol;
    return false;
  }
  return true;
}

bool ScanDevice::CommandResponse(DWORD code, DWORD param1, DWORD param2) {
  if (!CommandNoResponse(code, param1, param2)) return false;
  AspHeader reply;
  // The true lets a cancel that answers e_Lock come back as kErrBusy, which Lock treats as a
  // reason to try again.
  if (!ReadReply(code, reply, true)) return false;
  m_LastError = command_response_error(reply.Status);
  return m_LastError == kErrNone;
}

// Reads the reply itself instead of through ReadReply, because the caller gets the header even
// when the exchange is then judged a failure. GetPaperStatus depends on that.
bool ScanDevice::ASPCommandResponseParam(DWORD code, void* out, DWORD out_size, DWORD param1, DWORD param2) {
  if (!CommandNoResponse(code, param1, param2)) return false;
  AspHeader reply{};
  bool read = ReadExact(&reply, sizeof reply, kReplyTimeout);
  if (!read) {
    RecordIfNone(kErrRead);
    return false;
  }
  swap_words(&reply, sizeof reply);
  // Copied after the byte swap but before the checks, and cut to out_size when the caller's record
  // is smaller than a header.
  if (out) std::memcpy(out, &reply, out_size < sizeof reply ? out_size : sizeof reply);
  m_LastStatus = reply.Status;
  if (reply.Signature != kAspSignature) {
    m_LastError = kErrSignature;
    return false;
  }
  if (reply.Command != code) {
    m_LastError = kErrProtocol;
    return false;
  }
  m_LastError = param_response_error(reply.Status);
  return m_LastError == kErrNone;
}

bool ScanDevice::CommandDataResponse(DWORD code, const void* data, DWORD length, DWORD param1, DWORD param2) {
  if (!IsOpen()) {
    m_LastError = kErrNotOpen;
    return false;
  }
  // Header and data share one buffer so that they leave in a single write.
  std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[sizeof(AspHeader) + length]);
  if (!buf) return false;
  AspHeader h = make_header(code, param1, param2, length);
  swap_words(&h, sizeof h);
  std::memcpy(buf.get(), &h, sizeof h);
  if (length) std::memcpy(buf.get() + sizeof h, data, length);
  if (!WriteExact(buf.get(), static_cast<DWORD>(sizeof h + length), kWriteTimeout)) {
    RecordIfNone(kErrWrite);
    return false;
  }
  AspHeader reply;
  if (!ReadReply(code, reply, false)) return false;
  m_LastError = data_response_error(reply.Status);
  return m_LastError == kErrNone;
}

bool ScanDevice::Lock(int seconds) {
  m_LastError = kErrNone;
  uint64_t start = GetTickCount64();
  for (;;) {
    if (CommandResponse(e_Lock, static_cast<DWORD>(seconds), 0)) return true;
    if (m_LastError != kErrBusy) return false;
    // Checked after a busy answer, so even 0 seconds gives one try. With 3 seconds and quick
    // answers the tries fall at about 0, 1, 2 and 3 s, then the call gives up with kErrBusy in
    // m_LastError.
    if (GetTickCount64() - start >= static_cast<uint64_t>(seconds) * 1000) return false;
    Sleep(1000);
  }
}

bool ScanDevice::Unlock() { return CommandResponse(e_Unlock); }

bool ScanDevice::GetScanJobSettings(ScanSettings& settings) {
  if (!CommandResponse(e_GetScanJobSettings)) return false;
  // The settings come as a second block after the reply header. They are read into a local, so the
  // caller's record changes only when the whole block has arrived.
  ScanSettings got;
  if (!ReadExact(&got, sizeof got, kReplyTimeout)) {
    // A read that ends short without a transport error must not pass for success.
    RecordIfNone(kErrRead);
    return false;
  }
  swap_words(&got, sizeof got);
  settings = got;
  return true;
}

bool ScanDevice::SetScanJobSettings(ScanSettings& s) {
  bool autoDuplex = (s.SourceFlags & 0x400) != 0;
  g_bAutoDuplex = autoDuplex;
  DebugPrint(autoDuplex ? "g_bAutoDuplex = TRUE" : "g_bAutoDuplex = FALSE");
  g_bTellanAutoDuplex = false;
  // Bit 0x400 alone selects g_bAutoDuplex; together with 0x200 it selects g_bTellanAutoDuplex
  // instead. 0x200 alone sets neither.
  if ((s.SourceFlags & 0x600) == 0x600) {
    g_bAutoDuplex = false;
    g_bTellanAutoDuplex = true;
    DebugPrint("g_bTellanAutoDuplex = TRUE, g_bAutoDuplex = FALSE");
  }
  m_bPirraAutoDuplex = false;
  // Must follow the test above: 0x700 contains 0x600, so g_bTellanAutoDuplex has just been set and
  // is cleared again here. The comparison is exact, so further flag bits prevent this mode.
  if (g_bPirraA3Mode && s.SourceFlags == 0x700) {
    g_bAutoDuplex = false;
    g_bTellanAutoDuplex = false;
    m_bPirraAutoDuplex = true;
  }
  if (!g_bPirraA3Mode && !g_bTellanMode) {
    m_bResolutionMapped = false;
    // The caller's figure is kept because the device may scan finer than asked: 200 is requested
    // as 300, and m_bResolutionMapped later has the image blocks resampled.
    m_RequestedResolution = s.Resolution;
    int mapped = 0;
    switch (s.Resolution) {
      case 100:
        mapped = 150;
        break;
      case 200:
        mapped = 300;
        break;
      case 400:
        mapped = 600;
        break;
      default:
        break;
    }
    if (mapped) {
      DebugPrint("settings.Resolution == %d", mapped);
      s.Resolution = mapped;
      m_bResolutionMapped = true;
      m_DeviceResolution = mapped;
    }
  }
  // Swapped in a copy so that s stays in host byte order; the caller does see a mapped resolution
  // in s.
  ScanSettings wire = s;
  swap_words(&wire, sizeof wire);
  return CommandDataResponse(e_SetScanJobSettings, &wire, sizeof wire);
}

bool ScanDevice::ResetScanJobSettings() { return CommandResponse(e_ResetScanJobSettings); }

bool ScanDevice::CancelScanJob() {
  // Set even when no job is running; only the direct message to the device depends on
  // m_JobRunning.
  g_bCancelRequest = true;
  // A device that pauses (between sides, in a manual-duplex wait) hears the
  // cancel now, not at its next packet.
  if (m_JobRunning) SendCancel(this);
  return true;
}

bool ScanDevice::NewScanPage() { return CommandNoResponse(e_NewScanPageCmd); }

bool ScanDevice::PreScanJob() {
  bool ok = CommandNoResponse(e_PreScanJob);
  // Runs whether or not the write succeeded. No reply is read, so true means only that the header
  // was written.
  Sleep(250);
  return ok;
}

bool ScanDevice::GetPaperStatus(ADFPaperStatus* answer) {
  *answer = ADF_UNKNOWN;
  // Zeroed so that an exchange failing before any reply leaves Status at 0 and does not pass the
  // error test below.
  AspHeader reply{};
  if (ASPCommandResponseParam(e_PaperQuery, &reply, sizeof reply)) {
    *answer = reply.Param1 != 0 ? ADF_PAPER : ADF_NO_PAPER;
    return true;
  }
  // A well-formed reply with a non-zero status still counts as an answer: the call succeeds with
  // ADF_STATUS_ERROR. Transport and protocol failures return false and leave ADF_UNKNOWN.
  if (reply.Signature == kAspSignature && reply.Command == e_PaperQuery && reply.Status != 0) {
    *answer = ADF_STATUS_ERROR;
    return true;
  }
  return false;
}

}  // namespace mvScanApi
