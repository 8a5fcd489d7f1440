// A rendered page kept packed while it waits for the driver: each row as runs of one grey level and
// literal stretches. A printed page is mostly white paper, so it takes a small part of its raw size;
// a page of photographs takes about its raw size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace printdoc {

class PackedPage {
 public:
  // Starts an empty page of `width` pixels per row; the buffers keep their room for the next page.
  void reset(int width);
  // Appends the next row (`width` pixels).
  void add_row(const uint8_t* row);
  // Writes row `y` (`width` pixels) to `out`. False for a row that is not there.
  bool unpack_row(int y, uint8_t* out) const;

  int width() const { return width_; }
  int height() const { return static_cast<int>(rows_.size()); }
  size_t packed_bytes() const;

 private:
  // Rows are packed into blocks of a fixed size, never moved once there: a growing page is never
  // copied to a larger buffer, which would hold it twice for a moment.
  struct Row {
    uint32_t block, at, size;
  };
  void put_count(size_t n);
  int width_ = 0;
  std::vector<uint8_t> row_;  // the row being packed
  std::vector<std::vector<uint8_t>> blocks_;
  size_t used_ = 0;  // blocks in use; the rest wait for the next page
  std::vector<Row> rows_;
};

}  // namespace printdoc
