#include "packed_page.h"

#include <algorithm>
#include <cstring>

namespace printdoc {

namespace {

// Shorter runs stay in the literal around them: a run's count and level cost two bytes or more.
constexpr size_t kMinRun = 8;
constexpr size_t kBlock = size_t(1) << 20;

// Counts are LEB128 numbers whose lowest bit tells a run (1, a level byte follows) from a literal
// (0, that many pixels follow).
size_t get_count(const uint8_t*& p, const uint8_t* end, bool& ok) {
  size_t v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const uint8_t b = *p++;
    v |= size_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  ok = false;
  return 0;
}

// The end of the run of row[at]'s level that holds `at`.
size_t run_end(const uint8_t* row, size_t at, size_t width) {
  const uint8_t v = row[at];
  size_t j = at + 1;
  uint64_t eight;
  std::memset(&eight, v, sizeof eight);
  while (j + 8 <= width) {
    uint64_t w;
    std::memcpy(&w, row + j, 8);
    if (w != eight) break;
    j += 8;
  }
  while (j < width && row[j] == v) ++j;
  return j;
}

}  // namespace

void PackedPage::reset(int width) {
  width_ = width > 0 ? width : 0;
  row_.clear();
  for (auto& b : blocks_) b.clear();
  used_ = 0;
  rows_.clear();
}

size_t PackedPage::packed_bytes() const {
  size_t n = 0;
  for (size_t i = 0; i < used_; ++i) n += blocks_[i].size();
  return n;
}

void PackedPage::put_count(size_t n) {
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    row_.push_back(b);
  } while (n);
}

void PackedPage::add_row(const uint8_t* row) {
  row_.clear();
  const size_t w = static_cast<size_t>(width_);
  size_t literal = 0;  // where the pending literal starts
  auto flush = [&](size_t end) {
    if (end > literal) {
      put_count((end - literal) << 1);
      row_.insert(row_.end(), row + literal, row + end);
    }
  };
  // Any run of kMinRun or more that starts in [i, i + kMinRun) holds i + kMinRun - 1: one probe
  // tells whether a window of noise can be passed over whole.
  for (size_t i = 0; i + kMinRun <= w;) {
    const size_t probe = i + kMinRun - 1;
    const uint8_t v = row[probe];
    size_t start = probe;
    while (start > i && row[start - 1] == v) --start;
    const size_t end = run_end(row, probe, w);
    if (end - start < kMinRun) {
      i = probe + 1;
      continue;
    }
    flush(start);
    put_count(((end - start) << 1) | 1);
    row_.push_back(v);
    literal = i = end;
  }
  flush(w);
  // A row goes whole into one block: into the last one while it has room, else into the next.
  if (used_ == 0 || blocks_[used_ - 1].size() + row_.size() > blocks_[used_ - 1].capacity()) {
    if (used_ == blocks_.size()) blocks_.emplace_back();
    blocks_[used_].reserve(std::max(kBlock, row_.size()));
    ++used_;
  }
  std::vector<uint8_t>& b = blocks_[used_ - 1];
  rows_.push_back(Row{uint32_t(used_ - 1), uint32_t(b.size()), uint32_t(row_.size())});
  b.insert(b.end(), row_.begin(), row_.end());
}

bool PackedPage::unpack_row(int y, uint8_t* out) const {
  if (y < 0 || y >= height()) return false;
  const Row& r = rows_[size_t(y)];
  const uint8_t* p = blocks_[r.block].data() + r.at;
  const uint8_t* end = p + r.size;
  size_t x = 0;
  const size_t w = static_cast<size_t>(width_);
  bool ok = true;
  while (x < w) {
    const size_t c = get_count(p, end, ok);
    const size_t n = c >> 1;
    if (!ok || n == 0 || n > w - x) return false;
    if (c & 1) {
      if (p >= end) return false;
      std::memset(out + x, *p++, n);
    } else {
      if (size_t(end - p) < n) return false;
      std::memcpy(out + x, p, n);
      p += n;
    }
    x += n;
  }
  return p == end;
}

}  // namespace printdoc
