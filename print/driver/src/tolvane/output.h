// The output code both back-ends share: the channel write rule, the retrying printer write, the
// command checksum and small byte helpers.
#pragma once

#include <backend_abi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The retrying printer write; both back-ends export it and the renderer replays through it.
WIN_EXPORT BOOL WINAPI EngWritePrinter_safe(HANDLE printer, LPVOID data, DWORD length, LPDWORD written);

namespace tolvane {

// Writes channel->data / channel->length where the channel says (sheet file and its table entry,
// header file, printer). TRUE only when every byte reached every place it was meant for.
BOOL WriteChannel(OutputChannel* channel);

// Points the channel at the bytes and writes them with WriteChannel.
bool Put(OutputChannel* channel, const void* data, size_t length);
inline bool Put(OutputChannel* channel, const std::vector<BYTE>& bytes) {
  return Put(channel, bytes.data(), bytes.size());
}

// (0 - sum of the bytes) mod 256: all bytes of a command then sum to 0.
BYTE CommandChecksum(const BYTE* bytes, size_t count);

// Appends little- and big-endian numbers.
inline void PutLe16(std::vector<BYTE>& v, uint32_t x) {
  v.push_back(static_cast<BYTE>(x));
  v.push_back(static_cast<BYTE>(x >> 8));
}
inline void PutLe32(std::vector<BYTE>& v, uint32_t x) {
  PutLe16(v, x & 0xFFFF);
  PutLe16(v, x >> 16);
}
inline void PutBe16(std::vector<BYTE>& v, uint32_t x) {
  v.push_back(static_cast<BYTE>(x >> 8));
  v.push_back(static_cast<BYTE>(x));
}
inline void PutBe32(std::vector<BYTE>& v, uint32_t x) {
  PutBe16(v, x >> 16);
  PutBe16(v, x & 0xFFFF);
}

// The universal exit that opens and closes both job languages.
inline constexpr char kUel[] = "\x1b%-12345X";
inline constexpr size_t kUelSize = sizeof(kUel) - 1;

}  // namespace tolvane
