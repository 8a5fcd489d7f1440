// The layer's own services around the graphics engine: how a host attaches a driver's function
// table to a device, and how tests build brushes, clips, paths, strings and translations. Not
// Windows API; the engine's Windows side is in win/ddi.h.
#pragma once

#include <win/ddi.h>

#include <string>
#include <vector>

namespace winp::ddi {

// Devices: the engine's record of one enabled driver instance. A host makes one from the table that
// DrvEnableDriver filled, passes it to DrvEnablePDEV/DrvCompletePDEV and records the driver's
// device record; surfaces associated with the device then carry both, and BRUSHOBJ_pvGetRbrush
// reaches the driver's DrvRealizeBrush through it.
WINP_API HDEV create_device(const DRVENABLEDATA* ded);
WINP_API void delete_device(HDEV hdev);
WINP_API BOOL set_device_pdev(HDEV hdev, DHPDEV dhpdev);
WINP_API DHPDEV device_pdev(HDEV hdev);
// The driver's function for a DDI index, or null when its table has none.
WINP_API PFN device_function(HDEV hdev, ULONG index);
// The palette of the device's surfaces (DEVINFO.hpalDefault); not owned.
WINP_API BOOL set_device_palette(HDEV hdev, HPALETTE hpal);
// Makes EngCheckAbort report an aborted job for every surface of the device.
WINP_API BOOL set_aborted(HDEV hdev, bool aborted);
// A process-wide hook asked first by EngCheckAbort (null removes it).
typedef BOOL (*AbortHook)(SURFOBJ* pso, void* context);
WINP_API void set_abort_hook(AbortHook hook, void* context);

// What the engine knows of a surface beyond SURFOBJ.
WINP_API FLONG surface_hooks(SURFOBJ* pso);
WINP_API bool is_banding_surface(SURFOBJ* pso);
WINP_API HPALETTE surface_palette(SURFOBJ* pso);
WINP_API BOOL set_surface_palette(SURFOBJ* pso, HPALETTE hpal);  // not owned

// Translations (delete with delete_xlate). A null palette stands for the format's default: black
// and white for 1 bit, a grey ramp for 4 and 8 bits, PAL_BGR for 24 and 32 bits.
WINP_API XLATEOBJ* create_xlate(HPALETTE src, ULONG src_format, HPALETTE dst, ULONG dst_format);
WINP_API XLATEOBJ* create_xlate_table(const ULONG* table, ULONG entries);
WINP_API XLATEOBJ* create_xlate_for(SURFOBJ* src, SURFOBJ* dst);  // by the surfaces' palettes
WINP_API void delete_xlate(XLATEOBJ* pxlo);
// A colour 0x00BBGGRR as an index of a surface (nearest palette entry for indexed formats).
WINP_API ULONG color_to_index(SURFOBJ* pso, COLORREF rgb);
WINP_API COLORREF index_to_color(SURFOBJ* pso, ULONG index);

// Brushes (delete with delete_brush). A solid brush carries its colour as an index of the target's
// format; a pattern brush copies the pattern (any format) and draws it through `xlate` (null: the
// pattern's indexes as they are when the formats match, else through the two surfaces' palettes),
// anchored at the brush origin; a hatch brush has an 8 x 8 one-bit pattern whose lines take `fore`
// and whose gaps take `back`. The target surface is the one the brush is realised for
// (BRUSHOBJ_pvGetRbrush calls the DrvRealizeBrush of its device).
WINP_API BRUSHOBJ* create_solid_brush(ULONG index, SURFOBJ* target = nullptr, COLORREF rgb = 0xFFFFFFFF);
WINP_API BRUSHOBJ* create_pattern_brush(SURFOBJ* pattern, XLATEOBJ* xlate, SURFOBJ* target = nullptr,
                                        ULONG hatch = HS_DDI_MAX);
WINP_API BRUSHOBJ* create_hatch_brush(ULONG hatch, ULONG fore, ULONG back, SURFOBJ* target = nullptr);
WINP_API void set_brush_target(BRUSHOBJ* pbo, SURFOBJ* target);  // drops an earlier realisation
WINP_API void delete_brush(BRUSHOBJ* pbo);

// Clips (delete with EngDeleteClip): one rectangle (DC_RECT), or the union of several rectangles
// (DC_COMPLEX unless they make one rectangle).
WINP_API CLIPOBJ* create_clip_rect(const RECTL& rc);
WINP_API CLIPOBJ* create_clip_rects(const RECTL* rects, ULONG count);

// Paths in 28.4 fixed point (delete with delete_path).
class WINP_API PathBuilder {
 public:
  PathBuilder& move_to(FIX x, FIX y);
  PathBuilder& line_to(FIX x, FIX y);
  // A cubic Bezier from the current point through two control points to (x3, y3).
  PathBuilder& bezier_to(FIX x1, FIX y1, FIX x2, FIX y2, FIX x3, FIX y3);
  PathBuilder& close_figure();
  // Whole-pixel conveniences.
  PathBuilder& move_to_px(LONG x, LONG y) { return move_to(x * 16, y * 16); }
  PathBuilder& line_to_px(LONG x, LONG y) { return line_to(x * 16, y * 16); }
  PATHOBJ* build() const;

 private:
  struct Sub {
    std::vector<POINTFIX> pts;
    std::vector<BYTE> bez;  // per point after the first: 1 when it belongs to a Bezier
    bool closed = false;
  };
  std::vector<Sub> subs_;
};
WINP_API void delete_path(PATHOBJ* ppo);

// Strings with glyph bitmaps (delete with delete_string, which also frees the font object).
struct GlyphImage {
  POINTL pos;     // glyph position on the baseline
  POINTL origin;  // top-left of the bits relative to pos
  SIZEL size;
  std::vector<BYTE> bits;  // rows of (size.cx + 7) / 8 bytes, MSB leftmost
};
WINP_API STROBJ* create_string(const std::vector<GlyphImage>& glyphs, FONTOBJ** font);
// Rasterises UTF-16 text with a font file or a fontconfig family name ("DejaVu Sans") at a pixel
// height, the first glyph's baseline origin at (x, y). Null when the font cannot be had.
WINP_API STROBJ* create_text(const std::string& font, LONG pixel_height, const std::u16string& text, LONG x, LONG y,
                             FONTOBJ** font_out);
WINP_API void delete_string(STROBJ* pstro);

}  // namespace winp::ddi
