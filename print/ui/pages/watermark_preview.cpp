// The watermark preview: an off-screen copy of the control, a framed white page and the
// watermark drawn on it in grey, copied back in one blit.
#include "watermark_preview.h"

#include <win/kernel.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Adding 0.5 before the cut rounds halves up from zero on: 2.5 gives 3 and 2.4 gives 2. A negative
// value is cut towards zero, so -25.25 gives -24.
int RoundHalfUp(double v) { return static_cast<int>(v + 0.5); }

bool RightToLeft(HDC dc) { return (GetLayout(dc) & LAYOUT_RTL) != 0; }

// The preview is drawn again after every change of its page or dialog, mostly with the same
// font: the last one made is kept for the thread (and freed when another is needed), and so is
// the character set found for the last face.
struct FontCache {
  WCHAR face[32] = {};
  // These four and the face form the key of the cached font. A null font counts as a miss whatever
  // they hold, so a failed creation is tried again on the next call.
  int tenths = -1, style = -1, escapement = -1, dpi = -1;
  HFONT font = nullptr;
};
thread_local FontCache g_font;

// The cache keeps ownership of the font: a caller must not delete it, and must select it out of
// its DC before the next call, which may delete it. The vertical resolution belongs to the key
// because the font height is computed from it. `face` must point to 32 readable characters, since
// compare and copy take the whole array.
HFONT CachedPreviewFont(HDC dc, const WCHAR* face, int tenths, int style, int escapement) {
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  if (g_font.font && g_font.tenths == tenths && g_font.style == style && g_font.escapement == escapement &&
      g_font.dpi == dpi && std::memcmp(g_font.face, face, sizeof g_font.face) == 0)
    return g_font.font;
  if (g_font.font) DeleteObject(g_font.font);
  g_font = FontCache{};
  g_font.font = CreatePreviewFont(dc, face, tenths, style, escapement);
  std::memcpy(g_font.face, face, sizeof g_font.face);
  g_font.tenths = tenths, g_font.style = style, g_font.escapement = escapement, g_font.dpi = dpi;
  return g_font.font;
}

// A charset of -1 marks an entry not yet filled; without that test the zeroed face would already
// match an empty face name.
struct CharsetCache {
  WCHAR face[32] = {};
  int charset = -1;
};
thread_local CharsetCache g_charset;

// Measures the text, works out the upright box (CW by CH) that the turned text and its border
// need, places one box or a grid of them, then draws border and text in each. It writes to its
// arguments: `inset` grows with the line thickness, and the record's Color becomes 0 when Darkness
// is above 3.
void DrawText(HDC dc, POINT* inset, const RECT& area, WatermarkRecord* r) {
  const int W = area.right - area.left, H = area.bottom - area.top;
  SetTextAlign(dc, TA_LEFT | TA_TOP);
  const int S = r->FontSize;
  int X = GetDeviceCaps(dc, LOGPIXELSX);
  if (X <= 0) X = 96;
  const int tenths = PreviewFontTenths(S, X);
  const int e = PreviewEscapement(r->Angle);
  // Tenths of a degree to radians: 450 gives about 0.785. Sine and cosine are taken without sign
  // because they serve as lengths below; the direction is handled by the tests on e.
  const double angle = e * 3.14159 / 1800;
  const double c = std::fabs(std::cos(angle)), s = std::fabs(std::sin(angle));

  // The bits are those CreatePreviewFont decodes: 1 bold, 2 italic.
  int style = (r->Bold ? 1 : 0) | (r->Italic ? 2 : 0);
  WCHAR face[32];
  CopyBoundedText(face, r->FontName, 32);
  HFONT font = CachedPreviewFont(dc, face, tenths, style, e);
  HGDIOBJ old_font = font ? SelectObject(dc, font) : nullptr;
  COLORREF grey;
  // Up to 3 the text takes one of the fixed greys. Above that the DC's present text colour stays,
  // and Color is cleared so that the border pen of a record that is not transparent turns black.
  if (r->Darkness <= 3) {
    grey = PreviewDarknessColour(r->Darkness);
    SetTextColor(dc, grey);
  } else {
    r->Color = 0;
    grey = GetTextColor(dc);
  }

  WCHAR text[65];
  CopyBoundedText(text, r->Text, 65);
  const int n = static_cast<int>(BoundedLength(text, 65));
  SIZE extent{0, 0};
  // An empty text stays at 0 by 0; the later divisions by the cell size therefore need their own
  // check.
  if (n > 0) GetTextExtentPoint32W(dc, text, n, &extent);
  int cx = std::max(0, static_cast<int>(extent.cx)), cy = std::max(0, static_cast<int>(extent.cy));

  int dx = 0, dy = 0;
  // Large italic text gets extra room for its slant, and half of that room later shifts the text
  // inside its box. With W 200 and a text of 280 by 42, dx is 20 and dy is 3, so the text counts
  // as 300 by 45.
  if (r->Italic && S > 24) {
    // An area without width counts as a text ten times wider than it.
    if (W > 0 && cx / W < 10) {
      dx = cx / 14;
      dy = cy / 14;
    } else {
      dx = cx / 100;
      dy = cy / 100;
    }
    cx += dx;
    cy += dy;
  }
  // The upright box around the turned text: 100 by 20 at 90 degrees becomes 20 by 100.
  const int BW = static_cast<int>(cx * c + cy * s), BH = static_cast<int>(cy * c + cx * s);

  // Thickness of the border line as the layout counts it, at least 1: size 250 gives 3, and the
  // inset then moves by 2. Without a border it is 1 and the inset stays.
  const int t = r->Border == 0 ? 1 : std::max(1, RoundHalfUp(S / 100.0));
  inset->x += t - 1;
  inset->y += t - 1;
  const int x0 = inset->x, y0 = inset->y;

  int CW, CH, D = 0, bw = 0, bh = 0;
  // The circle's diameter is the longer side of the text plus a share that shrinks as the text
  // gets longer. Twelve characters 160 wide add a sixteenth, giving 170; a single one 20 by 32
  // adds a quarter of 32, giving 40.
  if (r->Border == 1) {
    double k = n < 2 ? 0.25 : n == 2 ? 1.0 / 3 : n == 3 ? 1.0 / 6 : 1.0 / 16;
    D = cy < cx ? cx + RoundHalfUp(cx * k) : cy + RoundHalfUp(cy * k);
    CW = CH = D;
  } else {
    // A rectangular border adds a fifth on each axis: 100 by 20 becomes 120 by 24. The addition
    // also goes into dx and dy, so half of it pads the text on either side. bw and bh are the
    // sizes before turning, CW and CH the upright box after it.
    int px = r->Border == 2 ? RoundHalfUp(cx / 5.0) : 0, py = r->Border == 2 ? RoundHalfUp(cy / 5.0) : 0;
    dx += px;
    dy += py;
    bw = cx + px;
    bh = cy + py;
    CW = static_cast<int>(bw * c + bh * s);
    CH = static_cast<int>(bh * c + bw * s);
  }

  int columns = 1, rows = 1, x, y;
  if (r->Repeat) {
    // Cells under one pixel would divide by zero and tile without end: none are drawn.
    if (CW < 1 || CH < 1 || W < 0 || H < 0) {
      columns = rows = 0;
      x = y = 0;
    } else {
      // One cell more than fits, so that the far edge is covered: 300 wide with cells of 80 gives
      // 4 columns, and clipping cuts the rest.
      columns = W / CW + 1;
      rows = H / CH + 1;
      // Beyond 90 degrees a cell is drawn leftwards from its x, so the first one starts a cell
      // width further right.
      x = e > 900 ? CW + 3 : 3;
      y = 3;
    }
  } else {
    // For a turned text x is the right edge of the box, otherwise the left one. With W 200 and CW
    // 80 the centre is x 140 or x 60, and both cover 60 to 140.
    const bool turned = e > 900;
    const int centred_x = turned ? W - (W - CW) / 2 : (W - CW) / 2, centred_y = (H - CH) / 2;
    const int left = turned ? x0 + CW : x0, right = turned ? W - x0 : W - x0 - CW;
    const int top = y0, bottom = H - y0 - CH;
    // 1 to 9 run row by row from the top left. 5 and unknown values fall to the centre, as does
    // 10, whose offsets are added to the text position just before it is drawn.
    switch (r->Position) {
      case 1: x = left, y = top; break;
      case 2: x = centred_x, y = top; break;
      case 3: x = right, y = top; break;
      case 4: x = left, y = centred_y; break;
      case 6: x = right, y = centred_y; break;
      case 7: x = left, y = bottom; break;
      case 8: x = centred_x, y = bottom; break;
      case 9: x = right, y = bottom; break;
      default: x = centred_x, y = centred_y; break;
    }
  }

  // The pen is 1 wide up to size 100 and then one per whole hundred: size 250 gives 2. A
  // transparent record takes the text's grey, another one its own Color.
  HPEN pen = CreatePen(PS_SOLID, S <= 100 ? 1 : S / 100, r->Transparent == 0 ? r->Color : grey);
  HGDIOBJ old_pen = pen ? SelectObject(dc, pen) : nullptr;
  HGDIOBJ old_brush = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
  const UINT options = ETO_CLIPPED | (RightToLeft(dc) ? ETO_RTLREADING | ETO_NUMERICSLOCAL : 0);
  const int hdx = dx / 2, hdy = dy / 2;

  for (int i = 0; i < columns; ++i) {
    for (int j = 0; j < rows; ++j) {
      int CX = x + i * CW, CY = y + j * CH;
      // Bordered tiles are spread by the line thickness so that neighbouring borders do not share
      // pixels: with t 3 the first tiles shift by 3, 6 and 9.
      if (r->Repeat && r->Border != 0) {
        CX += (i + 1) * t;
        CY += (j + 1) * t;
      }
      int tx, ty;
      if (r->Border == 1) {
        // Centres the box of the text in the circle. An upright text of 160 by 20 in a circle of
        // 170 starts 5 to the right of CX and 75 below CY.
        const int h = (D - BW) / 2;
        if (e < 2700) {
          tx = CX + h + static_cast<int>(hdx * c);
          ty = CY - (D - BH) / 2 + D - static_cast<int>(hdy * s) - static_cast<int>(cy * c);
        } else {
          tx = CX + h - D + static_cast<int>(hdx * s) + static_cast<int>(cy * s);
          ty = CY + (D - BH) / 2 + static_cast<int>(hdy * s);
        }
        if (e > 900)
          Ellipse(dc, CX, CY, CX - D, CY + D);
        else
          Ellipse(dc, CX, CY, CX + D, CY + D);
      } else {
        // The text origin is the corner the text runs from. Upright it is simply CX + hdx, CY +
        // hdy. At 90 degrees it lies near the bottom of the box, as the text climbs; at 270 it
        // lies near the top right, as the text descends.
        if (e <= 900) {
          tx = CX + static_cast<int>(hdy * s) + static_cast<int>(hdx * c);
          ty = CY + static_cast<int>(hdy * c) + static_cast<int>((bw - hdx) * s);
        } else {
          tx = CX - static_cast<int>(hdy * s) - static_cast<int>((bw - hdx) * c);
          ty = CY + static_cast<int>(hdx * s) + static_cast<int>(hdy * c);
        }
        // The corners of the turned rectangle, measured from the left edge of the box up to 90
        // degrees and from its right edge beyond. At 0 degrees they are the four corners of a
        // plain bw by bh rectangle.
        if (r->Border == 2) {
          const int bws = static_cast<int>(bw * s), bwc = static_cast<int>(bw * c);
          const int bhs = static_cast<int>(bh * s), bhc = static_cast<int>(bh * c);
          POINT p[5];
          if (e <= 900) {
            p[0] = {CX, CY + bws};
            p[1] = {CX + bwc, CY};
            p[2] = {CX + static_cast<int>(bw * c + bh * s), CY + bhc};
            p[3] = {CX + bhs, CY + static_cast<int>(bh * c + bw * s)};
          } else {
            p[0] = {CX - bwc, CY};
            p[1] = {CX, CY + bws};
            p[2] = {CX - bhs, CY + static_cast<int>(bw * s + bh * c)};
            p[3] = {CX - static_cast<int>(bh * s + bw * c), CY + bhc};
          }
          // Polyline does not close a figure, so the first corner is repeated.
          p[4] = p[0];
          Polyline(dc, p, 5);
        }
      }
      // The offsets are percentages in which 50 means no shift. OffsetX 75 with W 200 moves the
      // text 50 to the right; OffsetY 25 with H 200 and CH 27 moves it 45 up.
      if (r->Position == 10) {
        tx += (static_cast<int>(r->OffsetX) - 50) * W / 100;
        ty += (static_cast<int>(r->OffsetY) - 50) * (H - CH + 7) / 100;
      }
      if (n > 0) ExtTextOutW(dc, tx, ty, options, &area, text, static_cast<UINT>(n), nullptr);
    }
  }

  // The old objects go back first, because a pen still selected into a DC cannot be deleted. The
  // font is only selected out, since the cache owns it.
  SelectObject(dc, old_brush);
  if (old_pen) SelectObject(dc, old_pen);
  if (pen) DeleteObject(pen);
  if (old_font) SelectObject(dc, old_font);
}

// The picture's pixels as 24-bit bottom-up rows padded to 4 bytes.
struct Grey24 {
  std::vector<BYTE> bytes;
  int width = 0, height = 0;
  size_t stride = 0;
};

// Fills `out` with its own copy, so the picture may be freed afterwards. Needs a picture that
// passed CheckPictureBytes, because the sizes and offsets are used here without another check.
// False when the bitmap cannot be made or not every row comes back.
bool PictureTo24(const CheckedPicture& p, Grey24* out) {
  out->width = p.width;
  out->height = p.height;
  // Three bytes a pixel, rounded up to a multiple of 4: a width of 5 gives 15 and so 16.
  out->stride = (static_cast<size_t>(p.width) * 3 + 3) & ~size_t{3};
  const BITMAPINFOHEADER& h = p.info;
  // Top-down pictures have a negative height and take the long way, where GetDIBits turns them
  // over.
  if (h.biSize >= sizeof(BITMAPINFOHEADER) && h.biBitCount == 24 && h.biHeight > 0) {
    // Already in the form wanted: the rows as the file has them.
    out->bytes.assign(p.pixels, p.pixels + out->stride * p.height);
    return true;
  }
  // Anything else through a bitmap of the file's own form.
  struct {
    BITMAPINFOHEADER header;
    // Holds up to 256 colours of an 8-bit picture, or the three masks of a 32-bit one in its first
    // entries.
    RGBQUAD colours[259];
  } info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = p.width;
  info.header.biPlanes = 1;
  const BYTE* table = p.header_bytes + h.biSize;
  int colours = 0;
  // The short header has colour entries of three bytes and no count, so the table is full size (4
  // bits give 16 entries) and each entry is widened to four bytes.
  if (h.biSize == 12) {
    info.header.biHeight = h.biHeight;
    info.header.biBitCount = h.biBitCount;
    colours = info.header.biBitCount <= 8 ? 1 << info.header.biBitCount : 0;
    for (int i = 0; i < colours; ++i)
      info.colours[i] = RGBQUAD{table[3 * i], table[3 * i + 1], table[3 * i + 2], 0};
  } else {
    info.header.biHeight = h.biHeight;
    info.header.biBitCount = h.biBitCount;
    info.header.biCompression = h.biCompression;
    if (h.biBitCount <= 8) {
      // A count of zero or one too large means the full table. CheckPictureBytes uses the same
      // rule, which keeps this copy within the bytes it measured.
      colours = h.biClrUsed && h.biClrUsed < (1u << h.biBitCount) ? static_cast<int>(h.biClrUsed) : 1 << h.biBitCount;
      info.header.biClrUsed = static_cast<DWORD>(colours);
      std::memcpy(info.colours, table, colours * sizeof(RGBQUAD));
    } else if (h.biCompression == BI_BITFIELDS) {
      // The masks follow a 40-byte header; later headers hold them inside.
      const BYTE* masks = p.header_bytes + 40;
      std::memcpy(info.colours, masks, 12);
    }
  }
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    if (bitmap) DeleteObject(bitmap);
    return false;
  }
  // Rows in the file's own depth, padded to 4 bytes: 5 pixels of 8 bits take 8 bytes. The section
  // has the same layout, so one copy moves them all.
  const size_t src_stride = ((static_cast<size_t>(p.width) * info.header.biBitCount + 31) / 32) * 4;
  std::memcpy(bits, p.pixels, src_stride * p.height);
  out->bytes.resize(out->stride * p.height);
  BITMAPINFO want{};
  want.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  want.bmiHeader.biWidth = p.width;
  // A positive height asks for rows from the bottom up, whichever way the source runs.
  want.bmiHeader.biHeight = p.height;
  want.bmiHeader.biPlanes = 1;
  want.bmiHeader.biBitCount = 24;
  HDC dc = CreateCompatibleDC(nullptr);
  int lines = GetDIBits(dc, bitmap, 0, static_cast<UINT>(p.height), out->bytes.data(), &want, DIB_RGB_COLORS);
  DeleteDC(dc);
  DeleteObject(bitmap);
  return lines == p.height;
}

// A power curve scaled so that 0 and 255 keep their values and those between get lighter: 16
// becomes 107. The limit of 255 catches a rounding error at the top end before the cast to a byte.
const BYTE* MakeLightenTable() {
  static BYTE table[256];
  const double scale = std::pow(255.0, 0.3125) / 255;
  for (int v = 0; v < 256; ++v)
    table[v] = static_cast<BYTE>(std::min(255, static_cast<int>(std::pow(static_cast<double>(v), 0.3125) / scale)));
  return table;
}

}  // namespace

// ---- bounded text ----

size_t BoundedLength(const WCHAR* field, size_t capacity) {
  // The capacity bounds the scan, so a field that fills its array without a terminator is still
  // measured correctly.
  size_t n = 0;
  while (n < capacity && field[n]) ++n;
  return n;
}

// `capacity` applies to both arrays. The result is terminated and cut if need be: 32 leaves room
// for 31 characters. What follows the terminator in `out` is not written.
void CopyBoundedText(WCHAR* out, const WCHAR* field, size_t capacity) {
  // Without this, capacity - 1 would wrap round to a huge length.
  if (capacity == 0) return;
  size_t n = std::min(BoundedLength(field, capacity), capacity - 1);
  std::memcpy(out, field, n * sizeof(WCHAR));
  out[n] = 0;
}

// ---- the tables ----

int PreviewFontTenths(int S, int X) {
  // The result is in tenths of a point. Sizes below 25 give one of two fixed values whatever the
  // resolution; above that the result falls as the resolution rises: size 100 gives 136 at 96 dpi
  // and 68 at 192.
  if (S < 25) return S == 12 ? 20 : 33;
  if (X <= 0) X = 96;
  double f = S == 36 ? 1.17 : S == 54 ? 1.31 : S < 200 ? 1.38 : 1.41;
  return static_cast<int>(f * 95 / X * S);
}

int PreviewEscapement(int angle) {
  // Brings the angle into 0 to 3599 tenths of a degree: -45 becomes 3150 and 360 becomes 0.
  int e = ((angle < 0 ? angle + 360 : angle) * 10) % 3600;
  return e < 0 ? e + 3600 : e;  // angles far past -360 come from no dialog
}

COLORREF PreviewDarknessColour(int darkness) {
  switch (darkness) {
    case 0: return 0xC0C0C0;
    case 1: return 0x909090;
    case 2: return 0x606060;
    case 3: return 0x303030;
    default: return 0;
  }
}

const BYTE* LightenTable() {
  // Built on the first call; the initialisation of a local static runs once even when several
  // threads arrive together.
  static const BYTE* table = MakeLightenTable();
  return table;
}

// Changes the rows in place and takes them as 24-bit whatever the header's bit count says, so the
// caller must pass such rows. The padding bytes are mapped too, which has no visible effect.
void LightenPicture(const BITMAPINFOHEADER* header, BYTE* pixels) {
  if (!header || !pixels || header->biWidth <= 0) return;
  const BYTE* table = LightenTable();
  // A top-down picture has a negative height; the unsigned subtraction gives its size, so -5
  // becomes 5.
  const size_t height = header->biHeight < 0 ? 0u - static_cast<size_t>(header->biHeight) : header->biHeight;
  const size_t stride = (static_cast<size_t>(header->biWidth) * 3 + 3) & ~size_t{3};
  BYTE* end = pixels + stride * height;
  for (BYTE* p = pixels; p < end; ++p) *p = table[*p];
}

// ---- the font ----

namespace {
int CALLBACK FirstCharset(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM out) {
  *reinterpret_cast<int*>(out) = font->lfCharSet;
  // Zero ends the enumeration, so the character set of the first match is the one kept.
  return 0;
}
}  // namespace

// Makes a font that the caller owns. `style` is a set of bits: 1 bold, 2 italic, 4 underline, 8
// strikeout. A null face counts as an empty name.
HFONT CreatePreviewFont(HDC dc, const WCHAR* face, int tenths, int style, int escapement) {
  int dpi_y = GetDeviceCaps(dc, LOGPIXELSY);
  if (dpi_y <= 0) dpi_y = 96;
  // Works in tenths of a pixel to keep precision through the conversion: 136 tenths of a point at
  // 96 dpi give 181, and in a DC with one unit per pixel the height becomes -18. Taking the
  // difference of two converted points cancels the DC's origin.
  POINT p[2] = {{0, 0}, {0, RoundHalfUp(static_cast<double>(tenths) * dpi_y / 72)}};
  DPtoLP(dc, p, 2);
  const int logical = std::abs(static_cast<int>(p[1].y - p[0].y));
  // A negative height asks for the character height instead of the cell height, which would
  // include internal leading.
  const int height = -RoundHalfUp(logical / 10.0);

  LOGFONTW want{};
  want.lfCharSet = DEFAULT_CHARSET;
  CopyBoundedText(want.lfFaceName, face ? face : u"", 32);
  int charset = DEFAULT_CHARSET;
  // The whole arrays can be compared because `want` starts zeroed, leaving nothing stale behind
  // the terminator.
  if (g_charset.charset >= 0 && std::memcmp(g_charset.face, want.lfFaceName, sizeof g_charset.face) == 0) {
    charset = g_charset.charset;
  } else {
    // An empty name would match every font family, so it is not looked up. A name without a match
    // keeps DEFAULT_CHARSET, and that result is cached too.
    if (want.lfFaceName[0]) EnumFontFamiliesExW(dc, &want, FirstCharset, reinterpret_cast<LPARAM>(&charset), 0);
    std::memcpy(g_charset.face, want.lfFaceName, sizeof g_charset.face);
    g_charset.charset = charset;
  }

  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfEscapement = escapement;
  lf.lfWeight = (style & 1) ? FW_BOLD : 0;
  lf.lfItalic = (style & 2) ? 1 : 0;
  lf.lfUnderline = (style & 4) ? 1 : 0;
  lf.lfStrikeOut = (style & 8) ? 1 : 0;
  lf.lfCharSet = static_cast<BYTE>(charset);
  lf.lfOutPrecision = OUT_TT_ONLY_PRECIS;
  lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  lf.lfQuality = DEFAULT_QUALITY;
  lf.lfPitchAndFamily = DEFAULT_PITCH;
  std::memcpy(lf.lfFaceName, want.lfFaceName, sizeof lf.lfFaceName);
  return CreateFontIndirectW(&lf);
}

// ---- pictures ----

bool CheckPictureBytes(const BYTE* b, size_t size, CheckedPicture* out) {
  // File header (14) and at least the short info header.
  if (!b || size < 14 + 12 || b[0] != 'B' || b[1] != 'M') return false;
  // The fields are put together byte by byte, as they are little-endian and not aligned in the
  // buffer.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  };
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
  // The size in the file header must be the exact number of bytes, which rejects cut-off files and
  // files with something appended.
  if (u32(2) != size) return false;
  const uint64_t offset = u32(10);
  const uint64_t header_size = u32(14);
  int64_t width, height;
  uint32_t planes, bits, compression = 0, used = 0;
  if (header_size == 12) {
    width = u16(18);
    height = static_cast<int16_t>(u16(20));
    planes = u16(22);
    bits = u16(24);
  } else if (header_size >= 40 && header_size <= 124) {
    // Must come before the reads below: the first test guarantees only 26 bytes, while the last
    // field read here ends at byte 50.
    if (14 + header_size > size) return false;
    width = static_cast<int32_t>(u32(18));
    height = static_cast<int32_t>(u32(22));
    planes = u16(26);
    bits = u16(28);
    compression = u32(30);
    used = u32(46);
  } else {
    return false;
  }
  // INT32_MIN is refused because its positive counterpart does not fit the int that holds the row
  // count.
  if (14 + header_size > size || planes != 1 || width <= 0 || height == 0 || height == INT32_MIN) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  uint64_t table = 0;
  if (compression == BI_BITFIELDS) {
    if (bits != 32) return false;
    // After a 40-byte header the masks are 12 extra bytes that the pixels must not overlap; longer
    // headers already count them in their size. Both have them at byte 54, and only the usual
    // order of 8 bits a channel is accepted.
    if (header_size == 40) table = 12;
    const size_t masks = 14 + 40;
    if (masks + 12 > size || u32(masks) != 0xFF0000 || u32(masks + 4) != 0xFF00 || u32(masks + 8) != 0xFF) return false;
  } else if (compression != BI_RGB) {
    return false;
  }
  if (bits <= 8) {
    // An 8-bit picture with a count of 0 has 256 entries, 1024 bytes after a 40-byte header, so
    // its pixels may start at 1078 at the earliest.
    uint64_t n = used && used < (1u << bits) ? used : (1u << bits);
    table = n * (header_size == 12 ? 3 : 4);
  }
  // Also establishes that offset is not beyond size, without which the subtraction below would
  // wrap.
  if (14 + header_size + table > size || offset < 14 + header_size + table || offset > size) return false;
  const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
  // The sums are done in 64 bits, so that huge dimensions fail the comparison instead of wrapping
  // to a small product.
  const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  if (stride * rows > size - offset) return false;
  // The 24-bit copy must stay addressable too.
  if (((static_cast<uint64_t>(width) * 3 + 3) & ~3ull) * rows > (uint64_t{1} << 31)) return false;
  // The header sits at 14, never on a 4-byte boundary: its values are kept apart.
  out->info = BITMAPINFOHEADER{};
  out->info.biSize = static_cast<DWORD>(header_size);
  out->info.biWidth = static_cast<LONG>(width);
  out->info.biHeight = static_cast<LONG>(height);
  out->info.biPlanes = static_cast<WORD>(planes);
  out->info.biBitCount = static_cast<WORD>(bits);
  out->info.biCompression = compression;
  out->info.biClrUsed = used;
  // Both pointers lead into the caller's buffer, which has to outlive `out`. Ownership is not
  // recorded here; LoadCheckedPicture does that by setting `bytes`.
  out->header_bytes = b + 14;
  out->pixels = b + offset;
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(rows);
  out->size = size;
  return true;
}

// On success `out` owns the file's bytes and must go to FreeCheckedPicture; on failure it is
// empty. It is overwritten at the start without being freed, so it must not own a buffer on entry.
bool LoadCheckedPicture(const WCHAR* path, CheckedPicture* out, size_t limit) {
  *out = CheckedPicture{};
  if (!path || !path[0]) return false;
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  LARGE_INTEGER size{};
  // Only a regular file: a device or a pipe would hold the drawing.
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      static_cast<uint64_t>(size.QuadPart) <= limit) {
    BYTE* bytes = static_cast<BYTE*>(std::malloc(static_cast<size_t>(size.QuadPart)));
    DWORD read = 0;
    // A short read counts as a failure, since the checks must run on the complete file.
    if (bytes && ReadFile(file, bytes, static_cast<DWORD>(size.QuadPart), &read, nullptr) &&
        read == static_cast<DWORD>(size.QuadPart) && CheckPictureBytes(bytes, read, out)) {
      out->bytes = bytes;
      ok = true;
    } else {
      std::free(bytes);
      *out = CheckedPicture{};
    }
  }
  CloseHandle(file);
  return ok;
}

// Emptying the structure makes a second call harmless, which DrawPictureWatermark relies on.
void FreeCheckedPicture(CheckedPicture* picture) {
  std::free(picture->bytes);
  *picture = CheckedPicture{};
}

// Returns a 24-bit bitmap that the caller must delete, or null when the picture cannot be loaded
// or converted.
HBITMAP LoadPreviewPicture(const WCHAR* path) {
  CheckedPicture picture;
  if (!LoadCheckedPicture(path, &picture)) return nullptr;
  Grey24 rows;
  HBITMAP bitmap = nullptr;
  if (PictureTo24(picture, &rows)) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = rows.width;
    info.bmiHeader.biHeight = rows.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // The section pads its rows to 4 bytes just as Grey24 does, so the sizes agree.
    if (bitmap && bits) std::memcpy(bits, rows.bytes.data(), rows.bytes.size());
  }
  FreeCheckedPicture(&picture);
  return bitmap;
}

// Centres a picture of pw by ph in `d` and cuts off what sticks out, shrinking `src` to match.
// `src` must start at 0, since its right and bottom are read as the picture's size. With an area
// 100 wide, pw 200 and a source 100 wide, `d` stays 0 to 100 and `src` becomes 25 to 76.
void FitPictureRect(RECT* d, RECT* src, float pw, float ph) {
  const RECT A = *d;
  const float W = static_cast<float>(A.right - A.left), H = static_cast<float>(A.bottom - A.top);
  if (pw <= 0 || ph <= 0) {
    *d = RECT{A.left, A.top, A.left, A.top};
    return;
  }
  const float w = static_cast<float>(src->right), h = static_cast<float>(src->bottom);
  const float rx = w / pw + 0.005f, ry = h / ph + 0.005f;
  const int l = RoundHalfUp(W / 2 + A.left) - RoundHalfUp(pw / 2);
  const int u = RoundHalfUp(H / 2 + A.top) - RoundHalfUp(ph / 2);
  if (l >= A.left) d->left = l; else src->left = static_cast<LONG>((A.left - l) * rx);
  if (l + pw <= A.right) d->right = RoundHalfUp(l + pw);
  else src->right = static_cast<LONG>(w + RoundHalfUp((A.right - (l + pw)) * rx));
  if (u >= A.top) d->top = u; else src->top = static_cast<LONG>((A.top - u) * ry);
  if (u + ph <= A.bottom) d->bottom = RoundHalfUp(u + ph);
  else src->bottom = static_cast<LONG>(h + RoundHalfUp((A.bottom - (u + ph)) * ry));
}

// False only when the picture cannot be loaded or converted; a position or tile size that draws
// nothing still returns true.
bool DrawPictureWatermark(HDC dc, const RECT& area, const WatermarkRecord& r) {
  WCHAR path[260];
  CopyBoundedText(path, r.PicturePath, 260);
  CheckedPicture picture;
  if (!LoadCheckedPicture(path, &picture)) return false;
  Grey24 rows;
  BYTE* pixels;
  if (picture.info.biSize >= sizeof(BITMAPINFOHEADER) && picture.info.biBitCount == 24 && picture.info.biHeight > 0) {
    // Already 24-bit rows from the bottom: greyed where they were read.
    rows.width = picture.width;
    rows.height = picture.height;
    rows.stride = (static_cast<size_t>(picture.width) * 3 + 3) & ~size_t{3};
    // `pixels` in the structure is read-only; going through the owned buffer gives a writable
    // pointer to the same place.
    pixels = picture.bytes + (picture.pixels - picture.bytes);
  } else {
    const bool converted = PictureTo24(picture, &rows);
    // The converted rows are a separate copy, so the file's bytes can go at once. The guard below
    // then finds an emptied structure and does nothing.
    FreeCheckedPicture(&picture);
    if (!converted) return false;
    pixels = rows.bytes.data();
  }
  struct Release {
    CheckedPicture* p;
    ~Release() { FreeCheckedPicture(p); }
  } release{&picture};
  SetStretchBltMode(dc, COLORONCOLOR);

  const int W = area.right - area.left, H = area.bottom - area.top;
  const float L = static_cast<float>(std::max(W + 1, H + 1));
  // The tile size follows the longer side of the area, so the picture keeps its proportions. A
  // width of 499 at scale 100 with L 200 gives about 89.
  const float PW = (rows.width + 1.0f) * L * 254.0f * r.PictureScale / 28512000.0f;
  const float PH = (rows.height + 1.0f) * L * 254.0f * r.PictureScale / 28512000.0f;

  for (int y = 0; y < rows.height; ++y) {
    BYTE* p = pixels + rows.stride * y;
    for (int x = 0; x < rows.width; ++x, p += 3) {
      // The weights add up to 256, so white stays 255 and the result fits a byte.
      BYTE v = static_cast<BYTE>((74 * p[0] + 155 * p[1] + 27 * p[2]) / 256);
      p[0] = p[1] = p[2] = v;
    }
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = rows.width;
  info.bmiHeader.biHeight = rows.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  if (r.Transparent) LightenPicture(&info.bmiHeader, pixels);
  // SRCAND lets the page show through: white picture pixels leave it unchanged and darker ones
  // darken it.
  DWORD rop = r.Transparent ? SRCAND : SRCCOPY;
  const void* bits = pixels;

  // A single picture is stretched to the full size of the area, without PW and PH; the position
  // only shifts it. Position 10 shifts by about a third: 66 for a W of 200. The clip region cuts
  // off what runs over.
  if (!r.Repeat) {
    int x, y;
    switch (r.Position) {
      case 1: x = area.left + 3, y = area.top + 2; break;
      case 2: x = area.left, y = area.top + 2; break;
      case 3: x = -3, y = area.top + 2; break;
      case 4: x = area.left + 3, y = area.top; break;
      case 5: x = area.left, y = area.top, rop = SRCAND; break;
      case 6: x = -3, y = area.top; break;
      case 7: x = area.left + 3, y = -3; break;
      case 8: x = area.left, y = -3; break;
      case 9: x = -3, y = -3; break;
      case 10:
        x = area.left + static_cast<int>(0.33 * W);
        y = area.top + static_cast<int>(0.33 * H);
        break;
      default: return true;
    }
    StretchDIBits(dc, x, y, W, H, 0, 0, rows.width, rows.height, bits, &info, DIB_RGB_COLORS, rop);
    return true;
  }
  // Tiles under one pixel would divide by zero or run without end: none are drawn.
  if (!(PW >= 1 && PH >= 1)) return true;
  // One tile more than fits whole, to cover the far edge: W 200 and PW 89 give 3 columns. A single
  // cell both ways means the picture is larger than the area in both directions.
  const int columns = static_cast<int>((W + 1) / PW + 1), rows_n = static_cast<int>((H + 1) / PH + 1);
  if (columns == 1 && rows_n == 1) {
    RECT d = area, s{0, 0, rows.width, rows.height};
    FitPictureRect(&d, &s, PW, PH);
    StretchDIBits(dc, area.left, area.top, d.right - d.left, d.bottom - d.top, 0, rows.height - s.bottom + s.top,
                  s.right - s.left, 2 * s.bottom - rows.height, bits, &info, DIB_RGB_COLORS, rop);
    return true;
  }
  // Each start is computed from the fractional size, so rounding does not add up across the tiles:
  // with PW 89.5 they lie 0, 89 and 179 from the left.
  for (int i = 0; i < columns; ++i)
    for (int j = 0; j < rows_n; ++j)
      StretchDIBits(dc, static_cast<int>(area.left + i * PW), static_cast<int>(area.top + j * PH),
                    static_cast<int>(PW), static_cast<int>(PH), 0, 0, rows.width, rows.height, bits, &info,
                    DIB_RGB_COLORS, rop);
  return true;
}

// ---- the drawing ----

void DrawWatermarkPreview(HDC dc, POINT* inset, const RECT& area, WatermarkRecord* record) {
  const int W = area.right - area.left, H = area.bottom - area.top;
  const UINT align = GetTextAlign(dc);
  const int mode = GetBkMode(dc);
  const COLORREF colour = GetTextColor(dc);
  POINT window_org, viewport_org;
  SIZE window_ext, viewport_ext;
  // The setters report the old value, so a dummy is set to read it and the old value is put back
  // at once.
  SetWindowOrgEx(dc, 0, 0, &window_org);
  SetWindowOrgEx(dc, window_org.x, window_org.y, nullptr);
  SetViewportOrgEx(dc, 0, 0, &viewport_org);
  SetViewportOrgEx(dc, viewport_org.x, viewport_org.y, nullptr);
  SetWindowExtEx(dc, 1, 1, &window_ext);
  SetWindowExtEx(dc, window_ext.cx, window_ext.cy, nullptr);
  SetViewportExtEx(dc, 1, 1, &viewport_ext);
  SetViewportExtEx(dc, viewport_ext.cx, viewport_ext.cy, nullptr);

  SetBkMode(dc, TRANSPARENT);
  // Keeps the drawing off the frame. The right and bottom bounds are exclusive: a W of 196 leaves
  // columns 4 to 192. SelectClipRgn works on a copy, so the region can be deleted straight away.
  HRGN clip = CreateRectRgn(4, 4, W - 3, H - 3);
  SelectClipRgn(dc, clip);
  if (clip) DeleteObject(clip);
  if (record->Kind == 2)
    DrawPictureWatermark(dc, area, *record);
  else if (record->Kind != 0)
    DrawText(dc, inset, area, record);
  // Removes clipping altogether; a clip region the caller had selected before is not brought back.
  SelectClipRgn(dc, nullptr);

  SetTextAlign(dc, align);
  SetBkMode(dc, mode);
  SetTextColor(dc, colour);
  SetWindowOrgEx(dc, window_org.x, window_org.y, nullptr);
  SetViewportOrgEx(dc, viewport_org.x, viewport_org.y, nullptr);
  SetWindowExtEx(dc, window_ext.cx, window_ext.cy, nullptr);
  SetViewportExtEx(dc, viewport_ext.cx, viewport_ext.cy, nullptr);
}

// Draws on a copy of the record, because DrawText may change its Color. Does nothing when the
// control has no client area to query or no DC.
void PaintWatermarkPreview(HWND control, const WatermarkRecord& record) {
  RECT client{};
  if (!control || !GetClientRect(control, &client)) return;
  const int w = client.right - client.left, h = client.bottom - client.top;
  HDC dc = GetDC(control);
  if (!dc) return;
  if (GetWindowLongW(control, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) SetLayout(dc, LAYOUT_RTL);
  HDC memory = CreateCompatibleDC(dc);
  // An empty control gets no bitmap, which skips the drawing but still releases the DCs.
  HBITMAP bitmap = memory && w > 0 && h > 0 ? CreateCompatibleBitmap(dc, w, h) : nullptr;
  if (bitmap) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    // Starts from what the control shows now, so that the pixels around the frame survive the copy
    // back.
    BitBlt(memory, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    HBRUSH frame = CreateSolidBrush(WATERMARK_PREVIEW_FRAME);
    RECT outline{2, 2, w - 2, h - 2};
    FrameRect(memory, &outline, frame);
    DeleteObject(frame);
    RECT page{4, 4, w - 4, h - 4};
    // No brush has been selected into the memory DC, so its current one is the default white.
    FillRect(memory, &page, static_cast<HBRUSH>(GetCurrentObject(memory, OBJ_BRUSH)));

    WatermarkRecord copy = record;
    const DWORD c = copy.Color;
    // The plain average of the three channels, put into each of them: pure red, 255, gives 85 and
    // so 0x555555.
    const DWORD grey = ((c & 0xFF) + ((c >> 8) & 0xFF) + ((c >> 16) & 0xFF)) / 3;
    copy.Color = grey | grey << 8 | grey << 16;
    POINT inset{4, 4};
    RECT area{2, 2, w - 2, h - 2};
    DrawWatermarkPreview(memory, &inset, area, &copy);
    // The frame's last column is w - 3, so the two outer columns and rows need no copying.
    BitBlt(dc, 0, 0, w - 2, h - 2, memory, 0, 0, SRCCOPY);
    // The bitmap has to leave the DC before it can be deleted.
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  if (memory) DeleteDC(memory);
  ReleaseDC(control, dc);
  // Marks the control as painted, so that a pending paint message does not draw over the preview.
  ValidateRect(control, nullptr);
}
