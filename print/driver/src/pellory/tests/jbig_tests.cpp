// The JBIG bridge: its output, with a standard bi-level image header put back, decodes with the
// JBIG-KIT tools to the very sheet it was given, and it never writes past the buffer it is handed.
#include <halftone.h>
#include <job.h>
#include <root_test.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using pellory::JbigEncodePage;

struct Options {
  const char* name;
  LONG order, options, l0;
};
// The two back-ends' choices: whole page in 128-line stripes, and one stripe per call.
const Options kOptions[] = {{"page", 3, 0x5C, 128}, {"stripe", 3, 0x58, 0}};

void PutBE(std::vector<BYTE>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<BYTE>(x >> s));
}

std::vector<BYTE> Header(ULONG width, ULONG lines, const Options& o) {
  std::vector<BYTE> h = {0, 0, 1, 0};
  PutBE(h, width);
  PutBE(h, lines);
  PutBE(h, static_cast<uint32_t>(o.l0 > 0 ? o.l0 : lines));
  h.push_back(0);  // MX
  h.push_back(0);  // MY
  h.push_back(static_cast<BYTE>(o.order));
  h.push_back(static_cast<BYTE>(o.options));
  return h;
}

JbigEncodeParams Params(std::vector<BYTE>& out, const Options& o, size_t capacity, ULONG lines) {
  JbigEncodeParams p{};
  p.output = out.data();
  p.capacity = static_cast<LONG>(capacity);
  p.dl = 0;
  p.dh = -1;
  p.layers = 0;
  p.mx = 0;
  p.options = o.options;
  p.order = o.order;
  p.l0 = o.l0 > 0 ? o.l0 : static_cast<LONG>(lines);
  return p;
}

// A halftoned grey wedge with white margins and a black bar, as the renderer makes sheets.
std::vector<BYTE> HalftonedSheet(LONG width, LONG height) {
  std::vector<BYTE> grey(static_cast<size_t>(width) * height, 0xFF);
  for (LONG y = 64; y < height - 64; ++y)
    for (LONG x = 64; x < width - 64; ++x)
      grey[static_cast<size_t>(y) * width + x] = static_cast<BYTE>((x * 255) / width);
  for (LONG y = 10; y < 40; ++y)
    for (LONG x = 100; x < width / 2; ++x) grey[static_cast<size_t>(y) * width + x] = 0;
  std::vector<BYTE> bits(static_cast<size_t>(width) / 8 * height);
  pellory::HalftonePage(grey.data(), width, height, bits.data(), 600);
  return bits;
}

class JbigTest : public winp::testing::RootTest {
 protected:
  // Decodes a JBIG file with jbgtopbm and returns the PBM's bits (empty on failure).
  std::vector<BYTE> Decode(const std::vector<BYTE>& jbig, ULONG width, ULONG lines) {
    std::string dir = host(u"C:\\");
    std::string in = dir + "/sheet.jbg", out = dir + "/sheet.pbm";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jbig.data()), jbig.size());
    std::string cmd = "jbgtopbm '" + in + "' '" + out + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream f(out, std::ios::binary);
    std::string magic;
    ULONG w = 0, h = 0;
    f >> magic >> w >> h;
    f.get();
    if (magic != "P4" || w != width || h != lines) return {};
    std::vector<BYTE> bits(static_cast<size_t>(width + 7) / 8 * lines);
    f.read(reinterpret_cast<char*>(bits.data()), static_cast<std::streamsize>(bits.size()));
    return f ? bits : std::vector<BYTE>{};
  }
};

TEST_F(JbigTest, OutputWithItsHeaderBackDecodesToTheSheet) {
  const ULONG width = 1216, lines = 700;
  std::vector<BYTE> sheet = HalftonedSheet(width, lines);
  for (const Options& o : kOptions) {
    SCOPED_TRACE(o.name);
    std::vector<BYTE> input = sheet;  // the encoder may not change what it is given
    std::vector<BYTE> out(JbigOutputBound(width, lines));
    JbigEncodeParams p = Params(out, o, out.size(), lines);
    ASSERT_EQ(JbigEncodePage(width, lines, input.data(), &p), 1);
    EXPECT_EQ(p.overflow, 0);
    ASSERT_GT(p.count, 0);
    EXPECT_EQ(input, sheet);
    std::vector<BYTE> file = Header(width, lines, o);
    file.insert(file.end(), out.begin(), out.begin() + p.count);
    EXPECT_EQ(Decode(file, width, lines), sheet);
  }
}

TEST_F(JbigTest, EachRunAppendsAfterTheBytesAlreadyThere) {
  const ULONG width = 256, lines = 300;
  std::vector<BYTE> sheet = HalftonedSheet(width, lines);
  std::vector<BYTE> out(JbigOutputBound(width, lines) * 2, 0xAB);
  JbigEncodeParams p = Params(out, kOptions[1], out.size(), lines / 2);
  ASSERT_EQ(JbigEncodePage(width, lines / 2, sheet.data(), &p), 1);
  LONG first = p.count;
  ASSERT_EQ(JbigEncodePage(width, lines / 2, sheet.data() + width / 8 * (lines / 2), &p), 1);
  ASSERT_GT(p.count, first);
  // The second run is a stream of its own, header dropped too: it decodes as the lower half.
  Options second = kOptions[1];
  std::vector<BYTE> file = Header(width, lines / 2, second);
  file.insert(file.end(), out.begin() + first, out.begin() + p.count);
  std::vector<BYTE> lower(sheet.begin() + width / 8 * (lines / 2), sheet.end());
  EXPECT_EQ(Decode(file, width, lines / 2), lower);
}

TEST_F(JbigTest, NoiseNeverWritesPastTheCapacity) {
  const ULONG width = 4736, lines = 1024;
  std::vector<BYTE> noise(width / 8 * lines);
  std::mt19937 rng(7);
  for (BYTE& b : noise) b = static_cast<BYTE>(rng());
  const size_t guard = 256;
  struct Case {
    size_t capacity;
    int result;
  };
  // Sized by the bound it fits; in a buffer of the raw size it cannot, and fails.
  const Case cases[] = {{JbigOutputBound(width, lines), 1}, {noise.size(), 0}, {1000, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    for (const Options& o : kOptions) {
      std::vector<BYTE> out(c.capacity + guard, 0xA5);
      JbigEncodeParams p = Params(out, o, c.capacity, lines);
      EXPECT_EQ(JbigEncodePage(width, lines, noise.data(), &p), c.result);
      EXPECT_EQ(p.overflow, c.result ? 0 : 1);
      EXPECT_LE(static_cast<size_t>(p.count), c.capacity);
      if (!c.result) {
        EXPECT_EQ(static_cast<size_t>(p.count), c.capacity);
      }
      for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "byte " << i;
    }
  }
}

}  // namespace
