// A minidump reader for tests, written from the published layout's field
// offsets (not from the writer's code).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace minidump_reader {

struct DumpMemory {
  uint64_t start;
  std::string bytes;
};
struct DumpThread {
  uint32_t id;
  uint64_t stack_start;
  uint32_t stack_size;
  // Both stay zero if the context lies outside the file.
  uint64_t rsp, rip;  // from the thread's context
};
struct DumpModule {
  uint64_t base;
  uint32_t size;
  std::u16string name;
};
struct Dump {
  uint64_t flags = 0;
  // If a type occurs twice in the directory, the later entry replaces the earlier one.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;  // type -> size, rva
  uint16_t arch = 0;
  uint32_t major = 0, build = 0;
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  std::vector<DumpMemory> memory;
  bool has_exception = false;
  uint32_t exc_thread = 0, exc_code = 0, exc_params = 0;
  uint64_t exc_address = 0, exc_param[2] = {0, 0}, exc_rip = 0;
  uint32_t pid = 0;
};

// Checks reads against the end of the file and gives zeros or an empty string beyond it, so parse
// can follow offsets without testing each field.
class Reader {
 public:
  explicit Reader(std::string b) : b_(std::move(b)) {}
  bool ok(uint64_t at, uint64_t n) const { return at + n <= b_.size(); }
  template <class T>
  T get(uint64_t at) const {
    // Copied with memcpy because a file offset need not be aligned for T.
    T v{};
    if (ok(at, sizeof v)) std::memcpy(&v, b_.data() + at, sizeof v);
    return v;
  }
  std::u16string str(uint32_t rva) const {
    // The prefix counts bytes, not characters: a length of 20 means 10 UTF-16 units, starting 4
    // bytes after rva.
    uint32_t len = get<uint32_t>(rva);
    std::u16string s(len / 2, u'\0');
    if (ok(rva + 4, len)) std::memcpy(s.data(), b_.data() + rva + 4, len);
    return s;
  }
  std::string bytes(uint32_t rva, uint32_t n) const { return ok(rva, n) ? b_.substr(rva, n) : std::string(); }

 private:
  std::string b_;
};

// Context offsets: Rsp 0x98, Rip 0xF8.
inline std::optional<Dump> parse(const std::string& file) {
  Reader r(file);
  // The header fields read below end at byte 32, flags being the 8 bytes at offset 24.
  if (file.size() < 32 || r.get<uint32_t>(0) != 0x504D444Du) return std::nullopt;
  // Only the low half is fixed, so the high half is masked off and may hold anything.
  if ((r.get<uint32_t>(4) & 0xFFFF) != 0xA793) return std::nullopt;
  Dump d;
  const uint32_t count = r.get<uint32_t>(8), dir = r.get<uint32_t>(12);
  d.flags = r.get<uint64_t>(24);
  // The 64-bit factor keeps a large count from wrapping: 0x20000000 entries need 0x180000000
  // bytes, which 32 bits would cut to 0x80000000.
  if (!r.ok(dir, 12ull * count)) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = dir + 12 * i;
    d.streams[r.get<uint32_t>(at)] = {r.get<uint32_t>(at + 4), r.get<uint32_t>(at + 8)};
  }
  // A stream that is absent is no error. Its fields keep their defaults, so tests must check for
  // the values they need.
  if (auto it = d.streams.find(7); it != d.streams.end()) {  // system info
    uint32_t s = it->second.second;
    d.arch = r.get<uint16_t>(s);
    d.major = r.get<uint32_t>(s + 8);
    d.build = r.get<uint32_t>(s + 16);
  }
  if (auto it = d.streams.find(15); it != d.streams.end()) d.pid = r.get<uint32_t>(it->second.second + 8);
  if (auto it = d.streams.find(3); it != d.streams.end()) {  // threads, 48 bytes each
    uint32_t s = it->second.second, n = r.get<uint32_t>(s);
    for (uint32_t i = 0; i < n; ++i) {
      // Entries follow the 4-byte count directly, so the entry with index 2 starts at s + 100.
      uint32_t t = s + 4 + 48 * i;
      // The entry holds only the file offset of the context. The registers are read from there.
      uint32_t ctx = r.get<uint32_t>(t + 44);
      d.threads.push_back({r.get<uint32_t>(t), r.get<uint64_t>(t + 24), r.get<uint32_t>(t + 32),
                           r.get<uint64_t>(ctx + 0x98), r.get<uint64_t>(ctx + 0xF8)});
    }
  }
  if (auto it = d.streams.find(4); it != d.streams.end()) {  // modules, 108 bytes each
    uint32_t s = it->second.second, n = r.get<uint32_t>(s);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t m = s + 4 + 108 * i;
      // The name is stored elsewhere in the file as a length-prefixed string, and the entry gives
      // its offset.
      d.modules.push_back({r.get<uint64_t>(m), r.get<uint32_t>(m + 8), r.str(r.get<uint32_t>(m + 20))});
    }
  }
  if (auto it = d.streams.find(5); it != d.streams.end()) {  // memory, 16 bytes each
    uint32_t s = it->second.second, n = r.get<uint32_t>(s);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t m = s + 4 + 16 * i;
      // The entry has the size at 8 and the offset at 12, while bytes takes the offset first.
      d.memory.push_back({r.get<uint64_t>(m), r.bytes(r.get<uint32_t>(m + 12), r.get<uint32_t>(m + 8))});
    }
  }
  if (auto it = d.streams.find(6); it != d.streams.end()) {  // exception
    uint32_t s = it->second.second;
    // Set by the stream being there, so a dump without an exception differs from one whose code is
    // zero.
    d.has_exception = true;
    d.exc_thread = r.get<uint32_t>(s);
    d.exc_code = r.get<uint32_t>(s + 8);
    d.exc_address = r.get<uint64_t>(s + 24);
    d.exc_params = r.get<uint32_t>(s + 32);
    // Both slots are read whatever the count says, so exc_params tells how many of them mean
    // something.
    d.exc_param[0] = r.get<uint64_t>(s + 40);
    d.exc_param[1] = r.get<uint64_t>(s + 48);
    // The exception has its own context, separate from those in the thread list, so exc_rip and a
    // thread's rip can differ.
    uint32_t ctx = r.get<uint32_t>(s + 164);
    d.exc_rip = r.get<uint64_t>(ctx + 0xF8);
  }
  return d;
}

// Each range is searched by itself, so text that runs across two ranges is not found.
inline bool memory_holds(const Dump& d, const std::string& needle) {
  for (const DumpMemory& m : d.memory)
    if (m.bytes.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace minidump_reader
