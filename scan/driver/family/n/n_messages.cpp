// The N family's message layer: the sender, the reader of image data and
// replies with the scanner's abort packets, the decoding of reply statuses,
// the statuses the caller sees, and the lock loop.
#include "ctscanner_n.h"

#include <velkor/base/trace.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace velkor {

// Wire opcodes run in a different order from the message numbers: Msg_RequestImage_N is 9 here and
// 5 on the wire. Msg_ManualDuplexPoll_N has no case, because GetRespond_N only waits for it.
int n_opcode(int nMsg) {
  switch (nMsg) {
    case Msg_LockScanResource_N: return 0;
    case Msg_UnLockScanResource_N: return 1;
    case Msg_GetPaperDetected_N: return 11;
    case Msg_GetJobSetting_N: return 6;
    case Msg_SetJobSetting_N: return 7;
    case Msg_ScanBegin_N: return 2;
    case Msg_ScanEnd_N: return 4;
    case Msg_RequestImage_N: return 5;
    case Msg_ScanRequestStop_N: return 3;
  }
  return -1;
}

const char* n_msg_name(int nMsg) {
  switch (nMsg) {
    case Msg_LockScanResource_N: return "Msg_LockScanResource_N";
    case Msg_UnLockScanResource_N: return "Msg_UnLockScanResource_N";
    case Msg_GetPaperDetected_N: return "Msg_GetPaperDetected_N";
    case Msg_GetJobSetting_N: return "Msg_GetJobSetting_N";
    case Msg_SetJobSetting_N: return "Msg_SetJobSetting_N";
    case Msg_ScanBegin_N: return "Msg_ScanBegin_N";
    case Msg_ScanEnd_N: return "Msg_ScanEnd_N";
    case Msg_End_N: return "Msg_End_N";
    case Msg_RequestImage_N: return "Msg_RequestImage_N";
    case Msg_Error_N: return "Msg_Error_N";
    case Msg_ScanRequestStop_N: return "Msg_ScanRequestStop_N";
  }
  // SendMsg_N prints this name with %s and no null check, which holds because each message with an
  // opcode also has a name above. A new opcode needs its name here too.
  return nullptr;
}

int n_status_code(uint16_t status, const char** words) {
  struct Entry {
    int code;
    const char* words;
  };
  // The reply status is the index, so the order of the rows is the mapping: status 5 gives 7 (ADF
  // empty), status 13 gives 13 (abort). Inserting a row shifts each one after it.
  static const Entry table[20] = {
      {2, nullptr},
      {33, "fail!"},
      {6, "Busy!"},
      {34, "not support command!"},
      {35, "invalid parameter!"},
      {7, "ADF empty!"},
      {36, "ADF miss pick"},
      {8, "Jam"},
      {37, "multi-feed"},
      {46, "device is warming up"},
      {9, "cover open!"},
      {39, "need to Calibration!"},
      {5, "critical error!"},
      {13, "abort job!"},
      {40, "manual duplex start!"},
      {41, "manual duplex end!"},
      {43, "One Page Image Data Start!"},
      {44, "One Page Image Data End!"},
      {45, "Scanning end!"},
      {38, "Image is not ready!"},
  };
  // A status of 20 or more has no row and counts as N_OK.
  if (status < 20) {
    if (words) *words = table[status].words;
    return table[status].code;
  }
  if (words) *words = "Status is OK!!";
  return N_OK;
}

int n_cause(uint32_t cause) {
  switch (cause) {
    case 1: return 7;
    case 2: return 15;
    case 3: return 6;
    case 4: return 8;
    case 5: return 31;
    case 8: return 3;
    case 9:
    case 10: return 28;
  }
  return 30;
}

// The results are a separate number space from the codes: N_Jam (8) becomes 6, while N_Busy and
// N_WarmingUp both become 3. Only N_Critical depends on the connection.
int n_error_status(int code, bool usb) {
  switch (code) {
    case 4: return 12;
    case 5: return usb ? 4 : 12;
    case 6: return 3;
    case 7: return 7;
    case 8: return 6;
    case 9: return 8;
    case 12:
    case 13: return 30;
    case 16: return 4;
    case 35: return 29;
    case 36: return 15;
    case 42: return 12;
    case 46: return 3;
    case 50: return 27;
    case 51: return 30;
    case 52: return 4;
  }
  return -1;
}

namespace {

// Each byte is widened before its shift, since a top byte of 0x80 or more would otherwise shift
// into the sign bit of an int. Reading by bytes also puts no alignment demand on p.
uint32_t le32(const BYTE* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

MsgHeader_N header_at(const BYTE* p) {
  MsgHeader_N h;
  h.Magic = le32(p);
  h.Reserved = static_cast<uint16_t>(p[4] | p[5] << 8);
  h.Opcode = static_cast<uint16_t>(p[6] | p[7] << 8);
  h.Length = le32(p + 8);
  return h;
}

void read_failure_group(int status) {
  // The streams' statuses stand for the system errors' groups.
  if (status == 12)
    DebugPrint("error:: Velkor_STATUS_UNCONNECT");
  else if (status == 14)
    DebugPrint("error:: Velkor_OverTime");
  else
    DebugPrint("error:: Velkor_STATUS_IO_ERROR");
}

}  // namespace

// Header and data go into one buffer and one Write. A short write counts as N_NotSent, just like a
// failed one. data may be null only when dataLength is 0.
int CTScanner_N::SendMsg_N(int nMsg, uint32_t dataLength, const void* data) {
  // The pause comes before m_writeLock is taken, so a waiting sender does not hold up another
  // thread's message.
  if (nMsg != Msg_LockScanResource_N) Sleep(20);
  const int opcode = n_opcode(nMsg);
  if (opcode < 0 || !m_stream) return N_NotSent;
  std::vector<BYTE> msg(12 + size_t{dataLength});
  const uint32_t magic = kMagic_N;
  // Little-endian, in the layout header_at reads back: a dataLength of 128 goes out as 80 00 00 00
  // in bytes 8 to 11.
  const BYTE head[12] = {BYTE(magic), BYTE(magic >> 8), BYTE(magic >> 16), BYTE(magic >> 24), 0, 0,
                         BYTE(opcode), BYTE(opcode >> 8), BYTE(dataLength), BYTE(dataLength >> 8),
                         BYTE(dataLength >> 16), BYTE(dataLength >> 24)};
  std::memcpy(msg.data(), head, 12);
  if (dataLength) std::memcpy(msg.data() + 12, data, dataLength);
  int written = 0;
  int rc;
  {
    // The stop request and the feeder check write from the caller's thread:
    // each message goes out whole.
    std::lock_guard<std::mutex> lk(m_writeLock);
    rc = m_stream->Write(msg.data(), static_cast<int>(msg.size()), &written);
  }
  DebugPrint("SendMsg_N: %s, %d of %zu bytes, result %d", n_msg_name(nMsg), written, msg.size(), rc);
  return rc == 0 && written == static_cast<int>(msg.size()) ? N_OK : N_NotSent;
}

// data points just past the 12-byte header, at the four bytes of the cause. The flag set here
// later lets GetRespond_N accept an abort status on unlock or scan end as N_OK.
void CTScanner_N::read_abort_cause(const BYTE* data) {
  m_bAbortScan = true;
  const uint32_t cause = le32(data);
  m_nRootCause = n_cause(cause);
  DebugPrint("abort from the scanner, cause %u -> %d", cause, m_nRootCause.load());
}

// Returns N_OK, the stream's own nonzero status, or 9 when nothing came. With whole false and at
// most 65536 bytes asked for, one read is enough and may give fewer bytes or even none with N_OK,
// so callers must check actual.
int CTScanner_N::Read_N(BYTE* buffer, uint32_t length, uint32_t* actual, bool whole) {
  *actual = 0;
  uint32_t remaining = length;
  BYTE* pos = buffer;
  while (remaining > 0) {
    const uint32_t want = std::min<uint32_t>(remaining, 65536);
    int n = 0;
    const int rc = m_stream ? m_stream->Read(pos, static_cast<int>(want), &n) : 12;
    // A count outside 0 to want is taken as nothing, which keeps pos and remaining inside the
    // buffer.
    if (n < 0 || static_cast<uint32_t>(n) > want) n = 0;
    m_bytesHeard += static_cast<uint32_t>(n);
    int nError = N_OK;
    // An abort packet is 32 bytes, a header and 20 more, and can arrive in the middle of image
    // data. Ordinary data of that size fails the magic test and is kept. Requests of 32 bytes or
    // fewer are left for GetRespond_N to judge.
    if (length > 32 && n == 32) nError = GetStatus_N(header_at(pos));
    // Moves the progress towards m_nPercent1 by the share read before this piece: from 40 towards
    // 60 with 500 of 1000 bytes in, it becomes 50.
    if (length > 128 && m_nPercent1 != 0 && m_nPercent1 >= m_nPercent)
      m_nPercent = m_nPercent + static_cast<int>(int64_t(m_nPercent1 - m_nPercent) * *actual / length);
    if (nError == N_Abort) {
      read_abort_cause(pos + 12);
      // Neither pos nor remaining has moved, so the next read overwrites the packet and it never
      // becomes part of the data.
      continue;
    }
    if (rc != 0) {
      read_failure_group(rc);
      return rc;
    }
    if (!whole && length <= 65536) {
      *actual = static_cast<uint32_t>(n);
      return N_OK;
    }
    if (n == 0) return 9;  // nothing came and nothing failed: never spin on it
    pos += n;
    remaining -= static_cast<uint32_t>(n);
    *actual += static_cast<uint32_t>(n);
  }
  return N_OK;
}

int CTScanner_N::GetStatus_N(const MsgHeader_N& h) {
  if (h.Magic != kMagic_N) {
    DebugPrint("GetStatus_N: response = %8x, %4x, %4x., %8x", h.Magic, h.Reserved, h.Opcode, h.Length);
    return N_BadMagic;
  }
  const char* words = nullptr;
  const int code = n_status_code(h.Opcode, &words);
  if (words) DebugPrint("%s", words);
  return code;
}

void CTScanner_N::SetError_N(int code) {
  const int status = n_error_status(code, m_bUsb);
  if (status < 0) return;
  m_nLastError = status;
  m_state = NState_Stop;
}

// The first read takes up to the message's full reply size but accepts less, so a bare header can
// be judged by its status before read_more fetches the rest. Messages without a size of their own
// are answered by the header alone.
int CTScanner_N::GetRespond_N(int nMsg) {
  if (const char* name = n_msg_name(nMsg))
    DebugPrint("GetRespond_N: nMsg = %s", name);
  else
    DebugPrint("GetRespond_N: Msg = %d", nMsg);
  // 140 is the largest reply, a 12-byte header and the 128 bytes of job settings. Sizes added
  // below must fit in it.
  BYTE reply[140] = {};
  uint32_t expected = 0;
  switch (nMsg) {
    case Msg_GetPaperDetected_N: expected = 16; break;
    case Msg_GetJobSetting_N: expected = 140; break;
    case Msg_RequestImage_N:
    case Msg_ManualDuplexPoll_N: expected = 32; break;
    case Msg_UnLockScanResource_N:
    case Msg_ScanEnd_N: expected = 12; break;
    default: {
      uint32_t got = 0;
      if (Read_N(reply, 12, &got, false) != N_OK || got < 12) {
        DebugPrint("Read Error: ScanStatus_Error_Interrupt");
        return N_Interrupt;
      }
      return GetStatus_N(header_at(reply));
    }
  }
  uint32_t got = 0;
  const int rc = Read_N(reply, expected, &got, false);
  if (rc != N_OK || got == 0) {
    DebugPrint("Read Error: ScanStatus_Error_Interrupt");
    // While waiting for the second side, silence is normal: only a lost connection (12) ends the
    // wait, and other failures report N_DuplexStart again.
    if (nMsg == Msg_ManualDuplexPoll_N) return rc == 12 ? N_NoAnswer : N_DuplexStart;
    if (nMsg == Msg_ScanEnd_N) return N_NotSent;
    if (rc == 14) return N_TimeOut;
    if (rc == 12) return N_NoAnswer;
    if (!m_bUsb) return N_NoAnswer;
    return N_Critical;
  }
  // Fewer than a header: what came cannot be read as one.
  if (got < 12) return N_Interrupt;
  const MsgHeader_N head = header_at(reply);
  if (nMsg == Msg_ManualDuplexPoll_N && got == 12) return GetStatus_N(head);
  int nError = GetStatus_N(head);
  auto read_more = [&](uint32_t at, uint32_t need) {
    uint32_t more = 0;
    return Read_N(reply + at, need, &more, true) == N_OK && more == need;
  };
  switch (nMsg) {
    case Msg_GetPaperDetected_N:
      if (got < 16 && !read_more(got, 16 - got)) return N_Interrupt;
      if (head.Opcode == 5) {
        DebugPrint("ScanStatus_Error_FeedNoDoc");
        m_paperPresent = false;
      }
      // The scanner's byte is one higher than m_nSource: 1 is stored as 0, and 0 as -1.
      m_nSource = int(reply[12]) - 1;
      return nError;
    case Msg_GetJobSetting_N:
      if (got < 140 && !read_more(got, 140 - got)) return N_Interrupt;
      // A jam does not stop the settings from being read. Other statuses are returned, but the
      // settings are copied in either case.
      if (nError == N_Jam) nError = N_OK;
      std::memcpy(&m_ScanParameterFromFW, reply + 12, 128);
      DebugPrint("1:job setting, reso=%d, scan area=(%d,%d,%d,%d)", m_ScanParameterFromFW.reso,
                 m_ScanParameterFromFW.left, m_ScanParameterFromFW.top, m_ScanParameterFromFW.right,
                 m_ScanParameterFromFW.bottom);
      return nError;
    case Msg_RequestImage_N:
    case Msg_ManualDuplexPoll_N:
      if (nMsg == Msg_RequestImage_N && got == 12) {
        // After a cancel, a bare header is enough; waiting for an image header could wait for one
        // that does not come.
        if (m_Cancel_N) return N_OK;
        if (nError != N_OK) return nError;
        if (!read_more(12, 20)) return N_Interrupt;
        got = 32;
      }
      if (got < 32 && !read_more(got, 32 - got)) return N_Interrupt;
      if (nError == N_BadMagic && m_Cancel_N) return N_StopMagic;
      if (nError == N_DuplexStart) return N_DuplexStart;
      // In an abort reply the bytes after the header hold the cause, not an image header, so this
      // test must come before the copy below.
      if (head.Magic == kMagic_N && head.Opcode == 13) {
        m_ImageDataHeader = {};
        m_nImageSize_N = 0;
        read_abort_cause(reply + 12);
        return N_Abort;
      }
      std::memcpy(&m_ImageDataHeader, reply + 12, 20);
      // Length includes the 20-byte image header: 65556 leaves 65536 bytes of image. The
      // comparison keeps a smaller Length from wrapping below zero.
      m_nImageSize_N = head.Length > 20 ? head.Length - 20 : 0;
      return nError;
    case Msg_UnLockScanResource_N:
    case Msg_ScanEnd_N:
      if (head.Magic == kMagic_N && head.Opcode == 13) {
        // Read_N or an image reply has already recorded this abort, so it is not reported a second
        // time.
        if (m_bAbortScan) return N_OK;
        // Only the header was asked for here. The other 20 bytes carry the cause and, left unread,
        // would be taken for the start of the next reply.
        if (!read_more(12, 20)) return N_Interrupt;
        m_ImageDataHeader = {};
        m_nImageSize_N = 0;
        m_nRootCause = n_cause(le32(reply + 12));
        SetError_N(N_Abort);
        return N_Abort;
      }
      return nError == N_OK ? N_OK : N_Interrupt;
  }
  return nError;
}

void CTScanner_N::drain_input() {
  if (!m_stream) return;
  // What a late reply left in the stream would answer the next message.
  m_stream->SetTimeout(1);
  std::vector<BYTE> sink(65536);
  // The round limit ends the draining even if the device keeps sending; normally the first empty
  // or failed read ends it.
  for (int i = 0; i < 64; ++i) {
    int n = 0;
    if (m_stream->Read(sink.data(), m_bUsb ? static_cast<int>(sink.size()) : 12, &n) != 0 || n <= 0) break;
    DebugPrint("drained %d bytes", n);
  }
  m_stream->SetTimeout(m_bUsb ? 120 : 0);
}

// Only N_Interrupt, a missing or cut-off reply, is tried again, for about six minutes; other
// answers, N_Busy included, go straight back to the caller. The deadline is checked after a reply,
// so at least one attempt is made.
int CTScanner_N::LockScanResource_N() {
  const ULONGLONG deadline = GetTickCount64() + 360000;
  for (;;) {
    const int sent = SendMsg_N(Msg_LockScanResource_N, 0, nullptr);
    if (sent != N_OK) return sent;
    const int r = GetRespond_N(Msg_LockScanResource_N);
    if (r != N_Interrupt || GetTickCount64() >= deadline) return r;
    DebugPrint("wait for device!");
    Sleep(1000);
    // Draining after the pause also catches a reply that arrived during it, which would otherwise
    // be read as the answer to the next lock request.
    drain_input();
  }
}

}  // namespace velkor
