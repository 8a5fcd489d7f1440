// The JPEG decoder: a stream read from a file handle, decoded row by row
// into the caller's buffer and handed over in blocks of whole rows.
#include <velkor/base/trace.h>
#include <velkor/device/jpeg_decoder.h>
#include <win/kernel.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>

// libjpeg's header wants <cstdio> first; INT32 is the platform's already.
#include <cstddef>
#define XMD_H
#include <jpeglib.h>
#undef XMD_H

namespace mvScanApi {

namespace {

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

struct JpegSource {
  jpeg_source_mgr pub;
  HANDLE file;
  bool ended;  // the file ran out before the image did
  JOCTET buf[65536];
};

void jpeg_error_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

void src_init(j_decompress_ptr) {}
boolean src_fill(j_decompress_ptr c) {
  auto* s = reinterpret_cast<JpegSource*>(c->src);
  DWORD n = 0;
  if (!ReadFile(s->file, s->buf, sizeof s->buf, &n, nullptr) || n == 0) {
    // A stream cut short ends in an end marker, as the library expects.
    s->ended = true;
    s->buf[0] = 0xFF;
    s->buf[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buf;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}
void src_skip(j_decompress_ptr c, long count) {
  auto* s = reinterpret_cast<JpegSource*>(c->src);
  while (count > 0) {
    if (static_cast<size_t>(count) <= s->pub.bytes_in_buffer) {
      s->pub.next_input_byte += count;
      s->pub.bytes_in_buffer -= static_cast<size_t>(count);
      return;
    }
    count -= static_cast<long>(s->pub.bytes_in_buffer);
    src_fill(c);
  }
}
void src_term(j_decompress_ptr) {}

// Everything the decoder needs, reached through one pointer: the jump back
// from the library leaves nothing in registers that could be lost.
struct JpegRun {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegSource src;
  JpegRowSink* sink;
  BYTE* buffer;
  DWORD size;
  DWORD rows;
};

// Only trivially destructible locals here: the library's error exit jumps back.
bool decode_rows(JpegRun* run) {
  if (setjmp(run->err.jump)) {
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  jpeg_create_decompress(&run->cinfo);
  // A page never needs more; a forged header must not make the library try.
  run->cinfo.mem->max_memory_to_use = 512L << 20;
  run->src.pub.init_source = src_init;
  run->src.pub.fill_input_buffer = src_fill;
  run->src.pub.skip_input_data = src_skip;
  run->src.pub.resync_to_restart = jpeg_resync_to_restart;
  run->src.pub.term_source = src_term;
  run->src.pub.bytes_in_buffer = 0;
  run->src.pub.next_input_byte = nullptr;
  run->cinfo.src = &run->src.pub;
  if (jpeg_read_header(&run->cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  jpeg_start_decompress(&run->cinfo);
  const uint64_t bpr = uint64_t(run->cinfo.output_components) * run->cinfo.output_width;
  if (bpr == 0 || bpr > run->size) {
    DebugPrint("uncompress jpeg, a row of %llu bytes does not fit the buffer", (unsigned long long)bpr);
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  const DWORD per_block = run->size / static_cast<DWORD>(bpr);
  run->rows = 0;
  while (run->cinfo.output_scanline < run->cinfo.output_height) {
    JSAMPROW row = run->buffer + uint64_t(run->rows) * bpr;
    if (jpeg_read_scanlines(&run->cinfo, &row, 1) != 1) break;
    if (run->src.ended) {
      // The rest of the page would be filler made up by the library.
      jpeg_destroy_decompress(&run->cinfo);
      return false;
    }
    ++run->rows;
    if (run->rows == per_block || run->cinfo.output_scanline == run->cinfo.output_height) {
      const JpegRows block{run->cinfo.output_width, run->cinfo.output_height,
                           static_cast<DWORD>(run->cinfo.output_components), static_cast<DWORD>(bpr), run->rows,
                           run->buffer};
      run->sink->Rows(block);
      run->rows = 0;
    }
  }
  jpeg_finish_decompress(&run->cinfo);
  jpeg_destroy_decompress(&run->cinfo);
  return true;
}

}  // namespace

bool DecodeJpeg(HANDLE file, BYTE* buffer, DWORD size, JpegRowSink& sink) {
  std::unique_ptr<JpegRun> run(new (std::nothrow) JpegRun{});
  if (!run) return false;
  run->cinfo.err = jpeg_std_error(&run->err.pub);
  run->err.pub.error_exit = jpeg_error_exit;
  run->src.file = file;
  run->sink = &sink;
  run->buffer = buffer;
  run->size = size;
  return decode_rows(run.get());
}

}  // namespace mvScanApi
