// JPEG decoding for the scan-job tests, apart from the Windows headers
// (libjpeg's INT32 and the layer's clash).
#pragma once

#include <cstdint>

#include "sim/peer.h"

namespace asp_test {

struct Decoded {
  uint32_t width = 0, height = 0, channels = 0;
  sim::Bytes pixels;
};

// The decoded image; all zero when the bytes are no JPEG stream.
Decoded decode_jpeg(const sim::Bytes& b);

}  // namespace asp_test
