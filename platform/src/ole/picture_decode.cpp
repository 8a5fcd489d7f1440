// Decoders behind OleLoadPicture for GIF (giflib) and JPEG (libjpeg-turbo). Both check the size a
// picture claims before allocating for it and turn every library error into a refusal.
#include <gif_lib.h>
#include <win/kernel.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "ole/picture.h"

namespace winp::ole {

namespace {

// Turns GIF or JPEG bytes held in memory into a Dib with one 32-bit 0x00RRGGBB value per pixel.
// The GIF path reads records through giflib until the first image, carrying along the last
// transparent index seen, then fills px and mask row by row. The JPEG path hands the bytes to
// decode_jpeg_pixels and adds the Dib's other fields. Both return false on refusal, when px may
// already have been changed, so callers must use the result only on true.
constexpr uint32_t kMaxSide = 32768;
constexpr uint64_t kMaxPixelBytes = 256ull << 20;

// Sides are checked before the product, so w * h * 4 cannot overflow 64 bits. The limit is
// inclusive: 8192 x 8192 x 4 is exactly 256 << 20 and passes.
bool size_ok(uint64_t w, uint64_t h) { return w && h && w <= kMaxSide && h <= kMaxSide && w * h * 4 <= kMaxPixelBytes; }

struct Source {
  const BYTE* p;
  size_t n, pos;
};

// Gives giflib a short count at the end of the data, which it treats as a read error. pos never
// passes n, so the subtraction cannot wrap.
int gif_read(GifFileType* g, GifByteType* buf, int len) {
  auto* s = static_cast<Source*>(g->UserData);
  if (len <= 0) return 0;
  size_t k = std::min<size_t>((size_t)len, s->n - s->pos);
  std::memcpy(buf, s->p + s->pos, k);
  s->pos += k;
  return (int)k;
}

// Closes the decoder on each return path of decode_gif, including the refusals inside the loop.
struct GifCloser {
  GifFileType* g;
  ~GifCloser() {
    int err = 0;
    if (g) DGifCloseFile(g, &err);
  }
};

}  // namespace

// The first image of a GIF at its own size, its transparent index (from the graphic control
// extension before it) as the mask.
bool decode_gif(const BYTE* data, size_t size, winp::gdi::Dib& out) {
  Source src{data, size, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&src, gif_read, &err);
  GifCloser closer{g};
  if (!g) return false;
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) != GIF_OK) return false;
    if (type == TERMINATE_RECORD_TYPE) return false;  // no image at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) != GIF_OK) return false;
      // ext[0] is the block length, so the test proves ext[4] exists. A later control extension
      // without the flag resets the index to -1.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read off before the next record type can be read.
      while (ext)
        if (DGifGetExtensionNext(g, &ext) != GIF_OK) return false;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) != GIF_OK) return false;
    const GifImageDesc& d = g->Image;
    if (d.Width <= 0 || d.Height <= 0 || !size_ok((uint64_t)d.Width, (uint64_t)d.Height)) return false;
    // An image's own colour table takes precedence over the shared one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) return false;
    std::vector<GifPixelType> line;
    try {
      line.resize((size_t)d.Width);
      out.px.assign((size_t)d.Width * d.Height, 0);
      out.mask.assign((size_t)d.Width * d.Height, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    auto put_row = [&](int y) {
      for (int x = 0; x < d.Width; ++x) {
        size_t i = (size_t)y * d.Width + x;
        int v = line[x];
        if (v == transparent) {
          out.mask[i] = 1;
        } else if (v < map->ColorCount) {
          const GifColorType& c = map->Colors[v];
          out.px[i] = (uint32_t)c.Red << 16 | (uint32_t)c.Green << 8 | c.Blue;
        }
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. With height 10 the order is 0, 8, then 4, then 2,
      // 6, then 1, 3, 5, 7, 9.
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < d.Height; y += step[pass]) {
          if (DGifGetLine(g, line.data(), d.Width) != GIF_OK) return false;
          put_row(y);
        }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(g, line.data(), d.Width) != GIF_OK) return false;
        put_row(y);
      }
    }
    out.w = d.Width;
    out.h = d.Height;
    out.bpp = 8;
    out.alpha = false;
    out.mono = false;
    // An empty mask stands for a picture without transparency.
    if (transparent < 0) out.mask.clear();
    return true;
  }
}

bool decode_jpeg(const BYTE* data, size_t size, winp::gdi::Dib& out) {
  uint32_t w = 0, h = 0;
  if (!decode_jpeg_pixels(data, size, out.px, w, h)) return false;
  out.w = (LONG)w;
  out.h = (LONG)h;
  out.bpp = 24;
  out.alpha = out.mono = false;
  out.mask.clear();
  return true;
}

}  // namespace winp::ole
