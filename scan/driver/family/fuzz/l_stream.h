// The in-memory stream of the L family's harnesses and unit tests: reads
// come from the bytes given, each cut to at most `cut` bytes (a short USB
// transfer); past the end every read fails as a time-out does. The read after
// a 2-second time-out is set (the driver clearing what the device still had)
// finds nothing, so the bytes are the replies to what the driver sends next.
// Writes are kept.
#pragma once

#include <velkor/device/stream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace l_fuzz {

class MemStream : public velkor::ITStream {
 public:
  MemStream(std::vector<uint8_t> data, size_t cut, std::vector<uint8_t>* written = nullptr)
      : data_(std::move(data)), cut_(std::max<size_t>(cut, 1)), written_(written) {}
  int Open(const char*) override { return 0; }
  int Read(void* buffer, int length, int* count) override {
    if (length < 0) std::abort();
    if (clearing_) {
      clearing_ = false;
      *count = 0;
      return 0;
    }
    const size_t n = std::min({size_t(length), cut_, data_.size() - pos_});
    *count = static_cast<int>(n);
    if (n == 0 && length > 0) return 14;
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return 0;
  }
  int Write(const void* buffer, int length, int* count) override {
    if (written_) written_->insert(written_->end(), static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
    *count = length;
    return 0;
  }
  int Close() override { return 0; }
  int SetTimeout(int seconds) override {
    clearing_ = seconds == 2;
    return 0;
  }

 private:
  bool clearing_ = false;
  std::vector<uint8_t> data_;
  size_t cut_;
  size_t pos_ = 0;
  std::vector<uint8_t>* written_;
};

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// A binary reply header (message, data length, status word).
inline void binary_reply(std::vector<uint8_t>& b, uint16_t msg, uint16_t len, uint16_t word) {
  b.push_back(0x1B);
  b.push_back(0x53);
  put16(b, msg);
  put16(b, len);
  put16(b, word);
}
// A JSON-variant header (message, body length, flag) and its body.
inline void json_frame(std::vector<uint8_t>& b, uint16_t msg, const uint8_t* body, uint32_t len, uint16_t flag = 0) {
  b.push_back(0x1B);
  b.push_back(0x4E);
  put16(b, msg);
  put32(b, len);
  put16(b, flag);
  b.insert(b.end(), body, body + len);
}

}  // namespace l_fuzz
