// The K family's exchanges: command blocks and task messages out, replies
// and status blocks in, each read checked against the fields taken from it.
#include "ctscanner_k.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>

namespace velkor {

namespace {

const char* read_failure_name(DWORD e) {
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_GEN_FAILURE) return "Velkor_STATUS_UNCONNECT";
  if (e == ERROR_OPERATION_ABORTED) return "Velkor_OverTime";
  return "Velkor_STATUS_IO_ERROR";
}

// The bytes of a data reply that the family reads: a reply shorter than
// them would hand over stale bytes.
uint32_t fields_needed(int nMsg) {
  switch (nMsg) {
    case Msg_Inquiry_K: return 221;
    case Msg_GetPaperDetected_K: return 1;
    case Msg_GetConfig_K: return kConfigSize_K;
    case Msg_ScanBegin_K: return 8;
    case Msg_RequestHeader_K: return 29;
  }
  return 0;
}

}  // namespace

DWORD CTScanner_K::read_some(void* buffer, DWORD length, DWORD* got, const char* what) {
  *got = 0;
  if (!m_pipes) return ERROR_INVALID_HANDLE;
  const DWORD e = m_pipes->Read(m_channel, buffer, length, got);
  if (*got > length) *got = 0;  // a stand-in that claims more than it was given
  if (e != 0) {
    DebugPrint("Read Error: ScanStatus_Error_Interrupt (%s, %s)", what, read_failure_name(e));
    return e;
  }
  DebugPrint("actLen = %u", *got);
  return 0;
}

// A piece may come in several transfers: it is read until whole.
bool CTScanner_K::read_whole(BYTE* buffer, DWORD length) {
  DWORD at = 0;
  int empty = 0;
  while (at < length) {
    DWORD got = 0;
    if (read_some(buffer + at, length - at, &got, "image data") != 0) return false;
    // Zero-length transfers end nothing, but a device that sends only them is not read forever.
    if (got == 0 && ++empty > 16) return false;
    at += got;
  }
  return true;
}

int CTScanner_K::read_status(int failure) {
  BYTE block[sizeof(StatusBlock_K)] = {};
  DWORD got = 0;
  if (read_some(block, sizeof block, &got, "status block") != 0) return failure;
  if (got < sizeof block) {
    DebugPrint("GetRespond_K: a status block of %u bytes", got);
    return K_Transfer;
  }
  const char* words = nullptr;
  const int r = k_status_result(block, &words);
  if (words) DebugPrint("%s", words);
  return r;
}

int CTScanner_K::SendMsg_K(int nMsg, uint32_t value) {
  const CmdBlock_K block = k_cmd_block(nMsg, value, g_bZKT);
  DWORD put = 0;
  const DWORD e = m_pipes ? m_pipes->Write(KChannel::Command, &block, sizeof block, &put) : ERROR_INVALID_HANDLE;
  const int r = e == 0 && put == sizeof block ? K_OK : K_CommFailure;
  char buf[24];
  DebugPrint("SendMsg_K: nMsg = %s, nRet = %d", k_msg_name(nMsg, buf), r);
  return r;
}

int CTScanner_K::write_block(const void* data, size_t length, const char* what) {
  DWORD put = 0;
  const DWORD e =
      m_pipes ? m_pipes->Write(KChannel::Command, data, static_cast<DWORD>(length), &put) : ERROR_INVALID_HANDLE;
  DebugPrint("%s: nRet = %u, len = %u", what, e, put);
  return e == 0 && put == length ? K_OK : K_Transfer;
}

int CTScanner_K::LockScanResource_K() {
  const std::string m = k_lock_message();
  DWORD put = 0;
  const DWORD e = m_pipes ? m_pipes->Write(KChannel::Lock, m.data(), static_cast<DWORD>(m.size()), &put)
                          : ERROR_INVALID_HANDLE;
  const int r = e == 0 && put == m.size() ? K_OK : K_CommFailure;
  DebugPrint("LockScanResource_K nRet = %d, nLen = %u", r, put);
  return r;
}

int CTScanner_K::UnLockScanResource_K() {
  const std::string m = k_unlock_message(m_lockId);
  DWORD put = 0;
  const DWORD e = m_pipes ? m_pipes->Write(KChannel::Lock, m.data(), static_cast<DWORD>(m.size()), &put)
                          : ERROR_INVALID_HANDLE;
  const int r = e == 0 && put == m.size() ? K_OK : K_CommFailure;
  DebugPrint("LockScanResource_K nRet = %d, nLen = %u", r, put);
  return r;
}

int CTScanner_K::SendSetConfig_K() {
  std::array<BYTE, kConfigSize_K> c = m_config;
  k_set_config(c.data(), m_scanSrc);
  return write_block(c.data(), c.size(), "SendSetConfig_K");
}

int CTScanner_K::SendCreateCamera_K(int index) {
  const std::vector<uint8_t> b = k_camera_block(m_cameraId, index, g_bZKT);
  return write_block(b.data(), b.size(), "SendCreateCamera_K");
}

int CTScanner_K::SendWindowAdd_K(int index) {
  const auto b = k_window_block(index, m_cameraId, m_colorMode, m_resX, m_nEndX, m_nEndY);
  const int side = static_cast<int>(m_resX * 1.5 / 25.4);
  const int top = static_cast<int>(m_resX * (m_scanSrc == 0 ? 2.0 : 2.5) / 25.4);
  m_sharpLen = {side, side, top, side};
  return write_block(b.data(), b.size(), "SendWindowAdd_K");
}

int CTScanner_K::SendWindowOrder_K() {
  const auto b = k_order_block(m_twoSided);
  return write_block(b.data(), b.size(), "SendWindowOrder_K");
}

int CTScanner_K::GetRespond_K(int nMsg) {
  char name[24];
  DebugPrint("GetRespond_K: nMsg = %s", k_msg_name(nMsg, name));
  if (nMsg == Msg_LockScanResource_K || nMsg == Msg_UnLockScanResource_K) {
    char text[kLockReplyMax_K + 1] = {};
    DWORD got = 0;
    if (read_some(text, kLockReplyMax_K, &got, "lock reply") != 0) return K_CommFailure;
    const std::string_view reply(text, got);
    DebugPrint("%.*s", static_cast<int>(got), text);
    if (nMsg == Msg_UnLockScanResource_K) {
      DebugPrint(k_unlock_reply_ok(reply) ? "UnLockScanResource_K success" : "UnLockScanResource_K fail");
      return K_OK;
    }
    bool sleep = false;
    std::string id;
    const int r = k_lock_reply(reply, &id, &sleep);
    if (r == K_OK) {
      m_lockId = id;
      DebugPrint("LockScanResource_K success : lockId = %s", m_lockId.c_str());
    } else if (r == K_Busy) {
      DebugPrint("LockScanResource_K status: busy");
    } else if (r == K_Waking || r == K_WakingAgain) {
      DebugPrint("LockScanResource_K status: waking");
      if (sleep) Sleep(1500);
    }
    return r;
  }
  switch (nMsg) {
    case Msg_CheckInterfaceVersion_K:
    case Msg_Inquiry_K:
    case Msg_GetPaperDetected_K:
    case Msg_GetConfig_K:
    case Msg_ScanBegin_K:
    case Msg_RequestHeader_K:
    case Msg_ScanEnd_K:
      break;
    default:
      return read_status(K_Transfer);
  }
  const int failure = nMsg == Msg_ScanEnd_K ? K_CommFailure : K_Transfer;
  const KMessage* m = k_message(nMsg);
  uint32_t length = g_bZKT ? m->zktLength : m->length;
  if (nMsg == Msg_GetPaperDetected_K || nMsg == Msg_ScanBegin_K) length += sizeof(StatusBlock_K);
  std::vector<BYTE> reply(length, 0);
  DWORD got = 0;
  if (read_some(reply.data(), length, &got, "reply") != 0) return failure;
  if (got == sizeof(StatusBlock_K) && nMsg != Msg_ScanEnd_K) return k_status_result(reply.data());
  if (got < fields_needed(nMsg)) {
    DebugPrint("GetRespond_K: a reply of %u bytes for %u", got, fields_needed(nMsg));
    return failure;
  }
  const BYTE* d = reply.data();
  switch (nMsg) {
    case Msg_Inquiry_K:
      m_scannerType = d[220];
      break;
    case Msg_GetPaperDetected_K:
      m_paperByte = d[0] != 0;
      if (d[0] == 0) {
        DebugPrint("ScanStatus_Error_FeedNoDoc");
        m_paper = false;
      }
      break;
    case Msg_GetConfig_K:
      std::memcpy(m_config.data(), d, kConfigSize_K);
      break;
    case Msg_ScanBegin_K:
      m_ImageChunkSize = k_be32(d);
      DebugPrint("m_ImageChunkSize = %u, ImageHeightMax = %u", m_ImageChunkSize, k_be32(d + 4));
      break;
    case Msg_RequestHeader_K: {
      m_ImageSize = k_be32(d + 4);
      const uint32_t w = k_be32(d + 21), h = k_be32(d + 25);
      // resX is kept within 1 to 1200, so the step is at least 1.
      const uint32_t step = static_cast<uint32_t>(1200 / std::clamp(m_resX, 1, 1200));
      m_nReportWidth = w / step;
      m_nReportHeight = h / step;
      DebugPrint("head.ImageSize = %u, head.ImageWidth = %u, head.ImageHeight = %u, m_nReportWidth = %u, "
                 "m_nReportHeight = %u",
                 m_ImageSize, w, h, m_nReportWidth, m_nReportHeight);
      break;
    }
  }
  if ((nMsg == Msg_GetPaperDetected_K || nMsg == Msg_ScanBegin_K) && got > sizeof(StatusBlock_K)) {
    // The status block travels behind the data; only a whole one is read.
    if (got != length) {
      DebugPrint("GetRespond_K: the status block behind the data is cut short (%u of %u bytes)", got, length);
      return K_Transfer;
    }
    const char* words = nullptr;
    const int r = k_status_result(d + length - sizeof(StatusBlock_K), &words);
    if (words) DebugPrint("%s", words);
    return r;
  }
  return read_status(failure);
}

}  // namespace velkor
