// JBIG encoding of an A4 600-dpi halftoned sheet: the driver's JbigEncodePage against JBIG-KIT's
// encoder run directly with the same options into a buffer of the same size.
#include <halftone.h>
#include <job.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <jbig.h>
}

#include <cstring>
#include <vector>

namespace {

// The width is a multiple of 8, so a one-bit row fills exactly 592 bytes with no padding.
constexpr LONG kWidth = 4736, kHeight = 6784;

// Built on the first call and kept; both benchmarks copy it before their loops, so they encode
// identical bits and halftoning stays untimed.
const std::vector<BYTE>& Sheet() {
  static const std::vector<BYTE> bits = [] {
    std::vector<BYTE> grey(static_cast<size_t>(kWidth) * kHeight, 0xFF);
    // Grey bands and photo-like wedges over two thirds of the page, text-like bars elsewhere.
    for (LONG y = 300; y < 4800; ++y)
      for (LONG x = 300; x < kWidth - 300; ++x)
        grey[static_cast<size_t>(y) * kWidth + x] = static_cast<BYTE>(((x / 7) ^ (y / 11)) & 0xFF);
    for (LONG y = 5000; y < 6500; y += 60)
      for (LONG r = 0; r < 30; ++r)
        std::memset(grey.data() + static_cast<size_t>(y + r) * kWidth + 300, 0, static_cast<size_t>(kWidth - 900));
    std::vector<BYTE> out(static_cast<size_t>(kWidth) / 8 * kHeight);
    pellory::HalftonePage(grey.data(), kWidth, kHeight, out.data(), 600);
    return out;
  }();
  return bits;
}

struct Buffer {
  BYTE* data;
  size_t used;
};

// JBIG-KIT calls this repeatedly with successive pieces of the stream. Nothing here compares used
// with a capacity, so the buffer must hold the whole output: 2 * 592 * 6784 + 4096 = 8036352 bytes
// here.
void Append(unsigned char* start, size_t len, void* file) {
  auto* b = static_cast<Buffer*>(file);
  std::memcpy(b->data + b->used, start, len);
  b->used += len;
}

void Driver(benchmark::State& state) {
  std::vector<BYTE> sheet = Sheet();
  std::vector<BYTE> out(JbigOutputBound(kWidth, kHeight));
  for (auto _ : state) {
    // A fresh record each round puts count back to 0; otherwise the sink would append after the
    // previous round's output. It also leaves mx at 0, matching the direct run.
    JbigEncodeParams p{};
    p.output = out.data();
    p.capacity = static_cast<LONG>(out.size());
    p.dl = 0;
    p.dh = -1;
    p.layers = 0;
    // Options, order and stripe height must equal the jbg_enc_options arguments below, or the two
    // timings compare different work.
    p.options = 0x5C;
    p.order = 3;
    p.l0 = 128;
    if (!pellory::JbigEncodePage(kWidth, kHeight, sheet.data(), &p)) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(p.count);
    state.counters["bytes"] = p.count;
  }
}

void JbigKit(benchmark::State& state) {
  std::vector<BYTE> sheet = Sheet();
  std::vector<BYTE> out(JbigOutputBound(kWidth, kHeight));
  for (auto _ : state) {
    Buffer b{out.data(), 0};
    jbg_enc_state s;
    unsigned char* planes[1] = {sheet.data()};
    // Initialisation sets the encoder's defaults, so the layer, range and option calls must follow
    // it and precede jbg_enc_out.
    jbg_enc_init(&s, kWidth, kHeight, 1, planes, &Append, &b);
    jbg_enc_layers(&s, 0);
    jbg_enc_lrange(&s, 0, -1);
    jbg_enc_options(&s, 3, 0x5C, 128, 0, 0);
    jbg_enc_out(&s);
    jbg_enc_free(&s);
    benchmark::DoNotOptimize(b.used);
    state.counters["bytes"] = static_cast<double>(b.used);
  }
}

BENCHMARK(Driver)->Unit(benchmark::kMillisecond);
BENCHMARK(JbigKit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
