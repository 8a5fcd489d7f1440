// A ScanDevice whose far end is the fuzzer's input: reads take the input's
// bytes in order, writes are kept, so each harness drives the library's own
// exchanges over device bytes of the fuzzer's choosing.
#pragma once

#include <velkor/device/mvscan.h>

#include <cstring>
#include <vector>

#include "fuzz_check.h"

namespace devfuzz {

class FuzzDevice : public mvScanApi::ScanDevice {
 public:
  FuzzDevice(const uint8_t* data, size_t size)
      : ScanDevice(mvScanApi::kTransportUsb), data_(data), size_(size) {}
  bool Open() override { return true; }
  bool Close() override { return true; }
  bool IsConnected() override { return true; }
  bool IsReady() override { return true; }
  bool IsOpen() override { return true; }
  // Like a USB transfer: up to `size` bytes; the end of the input is a time-out.
  bool Read(void* buffer, DWORD size, DWORD* count, DWORD) override {
    size_t n = std::min<size_t>(size, size_ - pos_);
    if (count) *count = static_cast<DWORD>(n);
    if (n == 0 && size > 0) {
      m_LastError = mvScanApi::kErrTimeout;
      return false;
    }
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    m_LastError = 0;
    return true;
  }
  bool Write(const void* data, DWORD length, DWORD* count, DWORD) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    written_.insert(written_.end(), p, p + length);
    if (count) *count = length;
    m_LastError = 0;
    return true;
  }
  bool SetTimeouts(DWORD, DWORD, DWORD) override { return true; }
  bool SetDefaultTimeouts() override { return true; }
  void FlushInput() override { pos_ = size_; }
  DWORD GetTotal() override { return static_cast<DWORD>(pos_); }

  size_t consumed() const { return pos_; }
  size_t left() const { return size_ - pos_; }
  const std::vector<uint8_t>& written() const { return written_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::vector<uint8_t> written_;
};

// Every number the library records.
inline bool known_error(int e) {
  switch (e) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 12:
    case 13:
    case 15:
    case 18:
    case 19:
    case 20:
    case 21:
    case 24:
      return true;
    default:
      return false;
  }
}

}  // namespace devfuzz
