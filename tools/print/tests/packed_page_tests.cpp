// A packed page gives back every row as it went in, whatever its content, and takes little room for
// what pages are mostly made of.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "packed_page.h"

namespace {

using printdoc::PackedPage;

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

TEST(PackedPage, RowsComeBackAsTheyWentIn) {
  struct Case {
    std::string name;
    std::vector<uint8_t> row;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::vector<uint8_t> row) { cases.push_back({std::move(name), std::move(row)}); };
  add("white", std::vector<uint8_t>(4736, 0xFF));
  add("black", std::vector<uint8_t>(4736, 0x00));
  add("one pixel", {0x80});
  add("noise", noise(4736, 1));
  for (size_t n : {6, 7, 8, 9, 15, 16, 17}) {  // runs about the shortest packed one, at every place
    std::vector<uint8_t> r = noise(40, unsigned(n));
    std::vector<uint8_t> run(n, 0xFF);
    r.insert(r.begin() + 20, run.begin(), run.end());
    add("run of " + std::to_string(n) + " inside", r);
    std::vector<uint8_t> head(run);
    head.insert(head.end(), r.begin(), r.begin() + 11);
    add("run of " + std::to_string(n) + " first", head);
    std::vector<uint8_t> tail(r.begin(), r.begin() + 13);
    tail.insert(tail.end(), run.begin(), run.end());
    add("run of " + std::to_string(n) + " last", tail);
    add("run of " + std::to_string(n) + " alone", run);
  }
  std::vector<uint8_t> levels;  // grey fills of every length beside each other
  for (int k = 1; k < 40; ++k) levels.insert(levels.end(), size_t(k), uint8_t(k * 6));
  add("fills side by side", levels);
  std::vector<uint8_t> long_runs(70000, 0xFF);  // counts of three bytes
  for (size_t x = 20000; x < 20200; ++x) long_runs[x] = uint8_t(x);
  add("long runs", long_runs);
  std::vector<uint8_t> edges = noise(200, 7);  // the run's level just before and after it
  for (size_t x = 50; x < 90; ++x) edges[x] = 0x42;
  edges[49] = edges[90] = 0x41;
  add("run beside near levels", edges);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedPage p;
    p.reset(int(c.row.size()));
    p.add_row(c.row.data());
    p.add_row(c.row.data());
    ASSERT_EQ(p.height(), 2);
    for (int y = 0; y < 2; ++y) {
      std::vector<uint8_t> out(c.row.size(), 0x5A);
      ASSERT_TRUE(p.unpack_row(y, out.data()));
      EXPECT_TRUE(out == c.row);
    }
  }
}

TEST(PackedPage, APageOfPaperTakesLittleRoomAndNoiseAboutItsOwn) {
  const int w = 4736;
  PackedPage p;
  p.reset(w);
  std::vector<uint8_t> white(w, 0xFF), text(white);
  for (int x = 300; x < 4400; x += 40)  // strokes of glyphs across a line of text
    for (int k = 0; k < 5; ++k) text[size_t(x + k)] = uint8_t(40 * k);
  for (int y = 0; y < 1000; ++y) p.add_row(y % 3 ? white.data() : text.data());
  EXPECT_LT(p.packed_bytes(), size_t(w) * 1000 / 10);

  std::vector<uint8_t> rnd = noise(w, 9);
  p.reset(w);
  for (int y = 0; y < 100; ++y) p.add_row(rnd.data());
  EXPECT_LE(p.packed_bytes(), size_t(w) * 100 * 102 / 100);
}

// Rows past the first block and a reused page give the same rows; a row that is not there is refused.
TEST(PackedPage, ManyRowsAcrossBlocksAndAReusedPage) {
  const int w = 5000, h = 600;  // about three blocks of noise
  std::vector<std::vector<uint8_t>> rows;
  for (int y = 0; y < h; ++y) rows.push_back(y % 5 ? noise(w, unsigned(y)) : std::vector<uint8_t>(w, uint8_t(y)));
  PackedPage p;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    p.reset(w);
    for (int y = 0; y < h; ++y) p.add_row(rows[size_t(y)].data());
    std::vector<uint8_t> out(w);
    for (int y = 0; y < h; ++y) {
      ASSERT_TRUE(p.unpack_row(y, out.data())) << y;
      ASSERT_TRUE(out == rows[size_t(y)]) << y;
    }
    EXPECT_FALSE(p.unpack_row(h, out.data()));
    EXPECT_FALSE(p.unpack_row(-1, out.data()));
  }
  p.reset(8);
  EXPECT_EQ(p.height(), 0);
  EXPECT_EQ(p.packed_bytes(), 0u);
}

}  // namespace
