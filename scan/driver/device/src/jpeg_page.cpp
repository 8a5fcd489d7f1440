// A whole JPEG page decoded from memory, bounded by the caller before the
// output is allocated.
#include <velkor/base/trace.h>
#include <velkor/device/jpeg_decoder.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>

#include <cstddef>
#define XMD_H
#include <jpeglib.h>
#include <jerror.h>
#undef XMD_H

namespace mvScanApi {

namespace {

struct PageError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  // Output rows decoded when the data ran out or ended early; -1 while it has not.
  long endedAt;
};

void page_error_exit(j_common_ptr c) {
  char text[JMSG_LENGTH_MAX];
  c->err->format_message(c, text);
  DebugPrint("uncompress jpeg, JPEG code has signaled an error: %s", text);
  std::longjmp(reinterpret_cast<PageError*>(c->err)->jump, 1);
}

void page_message(j_common_ptr c, int level) {
  auto* e = reinterpret_cast<PageError*>(c->err);
  // The data ran out, or a marker (an end marker among them) came where image data was due: the rest is filler.
  const bool ended = c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER;
  if (level < 0 && ended && e->endedAt < 0 && c->is_decompressor)
    e->endedAt = static_cast<long>(reinterpret_cast<j_decompress_ptr>(c)->output_scanline);
}

struct PageRun {
  jpeg_decompress_struct cinfo;
  PageError err;
  const BYTE* data;
  size_t size;
  uint64_t maxBytes;
  BYTE* pixels;  // out->data() once sized
  std::vector<BYTE>* out;
  DWORD width, height, components;
};

// Only trivially destructible locals here: the library's error exit jumps back.
bool decode_page(PageRun* run) {
  if (setjmp(run->err.jump)) {
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  jpeg_create_decompress(&run->cinfo);
  run->cinfo.mem->max_memory_to_use = 512L << 20;
  jpeg_mem_src(&run->cinfo, run->data, static_cast<unsigned long>(run->size));
  if (jpeg_read_header(&run->cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  const uint64_t need = uint64_t(run->cinfo.image_width) * run->cinfo.image_height * run->cinfo.num_components;
  if (need == 0 || need > run->maxBytes) {
    DebugPrint("uncompress jpeg, %llu bytes exceed the page's %llu", (unsigned long long)need,
               (unsigned long long)run->maxBytes);
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  jpeg_start_decompress(&run->cinfo);
  const uint64_t bpr = uint64_t(run->cinfo.output_width) * run->cinfo.output_components;
  const uint64_t total = bpr * run->cinfo.output_height;
  if (total == 0 || total > run->maxBytes) {
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  run->out->resize(total);
  run->pixels = run->out->data();
  while (run->cinfo.output_scanline < run->cinfo.output_height) {
    JSAMPROW row = run->pixels + uint64_t(run->cinfo.output_scanline) * bpr;
    if (jpeg_read_scanlines(&run->cinfo, &row, 1) != 1) break;
  }
  // The library decodes up to two row groups ahead of the rows handed out
  // (the upsampler's context); the data running out before those means rows
  // of filler, not a missing end marker.
  const long lastGroup = static_cast<long>(run->cinfo.output_height) -
                         2L * run->cinfo.max_v_samp_factor * DCTSIZE;
  const bool rowsMissing = run->err.endedAt >= 0 && run->err.endedAt < lastGroup;
  run->width = run->cinfo.output_width;
  run->height = run->cinfo.output_height;
  run->components = static_cast<DWORD>(run->cinfo.output_components);
  if (rowsMissing || run->cinfo.output_scanline < run->cinfo.output_height) {
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  jpeg_finish_decompress(&run->cinfo);
  jpeg_destroy_decompress(&run->cinfo);
  return true;
}

}  // namespace

bool DecodeJpegPage(const BYTE* data, size_t size, uint64_t maxBytes, std::vector<BYTE>& out, DWORD* width,
                    DWORD* height, DWORD* components) {
  out.clear();
  if (!data || size == 0) return false;
  std::unique_ptr<PageRun> run(new (std::nothrow) PageRun{});
  if (!run) return false;
  run->cinfo.err = jpeg_std_error(&run->err.pub);
  run->err.pub.error_exit = page_error_exit;
  run->err.pub.emit_message = page_message;
  run->err.endedAt = -1;
  run->data = data;
  run->size = size;
  run->maxBytes = maxBytes;
  run->out = &out;
  bool ok = false;
  try {
    ok = decode_page(run.get());
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    out.clear();
    return false;
  }
  if (width) *width = run->width;
  if (height) *height = run->height;
  if (components) *components = run->components;
  DebugPrint("nWidth = %u, nHeight = %u, nDepth = %u", run->width, run->height, run->components);
  return true;
}

}  // namespace mvScanApi
