// The JPEG decoder: reads a JPEG stream from a file handle and hands its rows
// over in blocks of whole rows, each block decoded into the caller's buffer.
#pragma once

#include <win/types.h>

namespace mvScanApi {

// One block of decoded rows: `rows` rows of `bytesPerRow` bytes at `data`,
// from an image of `width` x `height` pixels of `components` bytes each.
struct JpegRows {
  DWORD width;
  DWORD height;
  DWORD components;
  DWORD bytesPerRow;
  DWORD rows;
  BYTE* data;
};

// Takes each block as it is decoded; the buffer is reused for the next one.
class JpegRowSink {
 public:
  virtual void Rows(const JpegRows& block) = 0;

 protected:
  ~JpegRowSink() = default;
};

// Decodes the stream from where `file` stands. Each block fills `buffer` with
// as many whole rows as fit `size` bytes (the last holds the rest). False when
// the stream is no JPEG image, a row does not fit the buffer, or the file ends
// before the image does (the rows up to there have been handed over).
bool DecodeJpeg(HANDLE file, BYTE* buffer, DWORD size, JpegRowSink& sink);

}  // namespace mvScanApi

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvScanApi {

// A whole JPEG page decoded from memory into `out` (width x height x
// components bytes, rows packed). The size is checked against `maxBytes`
// before anything is allocated. False when the stream is no JPEG image, is
// larger than the bound, or ends before its last rows (a stream that lacks
// only its end marker is whole).
bool DecodeJpegPage(const BYTE* data, size_t size, uint64_t maxBytes, std::vector<BYTE>& out, DWORD* width,
                    DWORD* height, DWORD* components);

}  // namespace mvScanApi
