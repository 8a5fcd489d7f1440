// StampPngResolution on any file: it changes nothing or exactly the two
// values and the CRC of one whole 9-byte pHYs chunk in the first 1024 bytes,
// leaving a CRC that matches.
//
// Input: the resolution (2 bytes, little-endian), then the file.
#include <output_writer.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > winp::fuzz::kMaxInput) return 0;
  const std::string& root = winp::fuzz::root();
  const int dpi = data[0] | data[1] << 8;
  const std::string path = root + "/c/p.png";
  winp::fuzz::replace_file(path, data + 2, size - 2);
  const std::string before(reinterpret_cast<const char*>(data + 2), size - 2);

  const BOOL patched = COutputWriter::StampPngResolution(u"C:\\p.png", dpi);
  const std::string after = winp::fuzz::read_file(path);
  FUZZ_CHECK(after.size() == before.size());
  if (!patched) {
    FUZZ_CHECK(after == before);
    return 0;
  }
  size_t first = 0;
  while (first < after.size() && after[first] == before[first]) ++first;
  if (first == after.size()) return 0;  // the values were already there
  // The chunk the change lies in: its type is "pHYs", 9 data bytes, whole
  // below 1024, the unit kept, the values and the CRC right.
  const uint32_t value = static_cast<uint32_t>(dpi * 39.5);
  auto be32 = [](const uint8_t* v) { return uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3]; };
  auto consistent = [&](size_t chunk) {
    if (first < chunk + 8 || chunk + 21 > 1024 || chunk + 21 > after.size()) return false;
    for (size_t i = 0; i < after.size(); ++i)
      if ((i < chunk + 8 || i >= chunk + 21) && after[i] != before[i]) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(after.data()) + chunk;
    if (be32(p) != 9 || p[16] != static_cast<uint8_t>(before[chunk + 16])) return false;
    if (be32(p + 8) != value || be32(p + 12) != value) return false;
    return be32(p + 17) == static_cast<uint32_t>(crc32(0, p + 4, 13));
  };
  bool found = false;
  for (size_t at = before.find("pHYs"); !found && at != std::string::npos && at <= first; at = before.find("pHYs", at + 1))
    found = at >= 4 && consistent(at - 4);
  FUZZ_CHECK(found);
  return 0;
}
