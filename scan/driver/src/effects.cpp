// The image-effect binding: loading the library per scanner object, the
// wrappers that look each export up at every call, the chain and the margins.
#include "effects.h"

#include <velkor/base/config.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velkor {
namespace {

// The export `name` with the signature the library's header gives it.
template <typename Fn>
Fn lookup(HMODULE lib, const char* name) {
  // The result is null when the library has no such export, so it must be tested before the call.
  return reinterpret_cast<Fn>(GetProcAddress(lib, name));
}

// Each path returns from the enclosing wrapper, so nothing placed after the macro would run. The
// function type comes from the header's declaration of `name`, and the same token, turned into a
// string, is the export looked up. The arguments are evaluated only once both the library and the
// export are there.
#define EFFECT_CALL(lib, name, ...)                                \
  do {                                                             \
    if (!(lib)) return EFFECT_NO_LIBRARY;                          \
    auto fn = lookup<decltype(&name)>((lib), #name);               \
    if (!fn) return EFFECT_NO_EXPORT;                              \
    return fn(__VA_ARGS__);                                        \
  } while (0)

std::u16string windows_folder() {
  WCHAR buf[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  // On success the count excludes the terminating zero. A buffer that is too small gives the size
  // needed, which is above MAX_PATH, and that becomes an empty string, as a failure (0) does.
  return std::u16string(buf, n <= MAX_PATH ? n : 0);
}

}  // namespace

std::u16string effect_library_path(const std::u16string& windows_dir, const std::u16string& module_path) {
  size_t slash = module_path.rfind(u'\\');
  // The folder keeps its trailing backslash, so the parts join directly: module "C:\drv\a.dll"
  // with the prefix "ab" gives "C:\drv\abTamrinx64.dll". A module path without a backslash gives
  // an empty folder.
  std::u16string folder = slash == std::u16string::npos ? std::u16string() : module_path.substr(0, slash + 1);
  std::u16string ini = config_lookup_from(windows_dir, &module_path);
  return folder + ini_string(ini, u"TWAIN", u"File Prefix", MAX_PATH) + u"Tamrinx64.dll";
}

std::u16string effect_library_path() {
  HMODULE self = nullptr;
  // The module is found by the address of a function inside it, so this works whatever the
  // driver's file is called. The reference count stays unchanged, so the handle must not be freed.
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  WCHAR module[257] = {};
  DWORD n = 0;
  if (GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&windows_folder), &self))
    n = GetModuleFileNameW(self, module, 257);
  // A path too long for the buffer is cut and reported as 257, the buffer's size, so anything
  // above 256 counts as failure. `n` is still 0 when the module handle could not be had.
  if (n == 0 || n > 256) {
    DebugPrint("Tamrin: the driver's own module path cannot be had");
    return std::u16string(u"Tamrinx64.dll");
  }
  return effect_library_path(windows_folder(), std::u16string(module, n));
}

CEffectLibrary::CEffectLibrary() { load(effect_library_path()); }

CEffectLibrary::CEffectLibrary(const std::u16string& path) { load(path); }

CEffectLibrary::~CEffectLibrary() {
  // Handles passed to the Effect wrappers are valid only while this object lives.
  if (m_hModule) FreeLibrary(m_hModule);
}

void CEffectLibrary::load(const std::u16string& path) {
  // A failed load is not fatal: the handle stays null, and each wrapper given it answers
  // EFFECT_NO_LIBRARY.
  m_hModule = LoadLibraryW(path.c_str());
  if (!m_hModule) DebugPrintW(u"LoadLibrary %s failed, error = %d", path.c_str(), static_cast<int>(GetLastError()));
}

int EffectGamma(HMODULE lib, ImageInfo info, BYTE* pixels, float gamma) {
  EFFECT_CALL(lib, ChangeGamma, info, pixels, gamma);
}

// The export takes the eight values one by one; the records are unpacked here,
// so both sides agree on where each value travels.
int EffectBrightContrast(HMODULE lib, ImageInfo info, BYTE* pixels, ChannelQuad bright, ChannelQuad contrast) {
  EFFECT_CALL(lib, Change_BrightAndConsent, info, pixels, bright.all, bright.r, bright.g, bright.b, contrast.all,
              contrast.r, contrast.g, contrast.b);
}

int EffectColorCurve(HMODULE lib, ImageInfo info, BYTE* pixels, ChannelQuad curve) {
  EFFECT_CALL(lib, ColorCurse_Ajust, info, pixels, curve.all, curve.r, curve.g, curve.b);
}

int EffectFading(HMODULE lib, ImageInfo info, BYTE* pixels, int level) {
  EFFECT_CALL(lib, CorrectFading, info, pixels, level);
}

int EffectDescreen(HMODULE lib, ImageInfo info, BYTE* pixels) { EFFECT_CALL(lib, Descreen, info, pixels); }

// Both descriptions are passed by value, so nothing the library does to `dst` reaches
// RunEffectChain, which works out the new geometry itself.
int EffectThreshold(HMODULE lib, ImageInfo src, BYTE* srcPixels, ImageInfo dst, BYTE* dstPixels, int threshold) {
  EFFECT_CALL(lib, ChangeThreshold, src, srcPixels, dst, dstPixels, threshold);
}

int EffectHalftone(HMODULE lib, ImageInfo src, BYTE* srcPixels, ImageInfo dst, BYTE* dstPixels) {
  EFFECT_CALL(lib, ChangeHalftone, src, srcPixels, dst, dstPixels, g_bIsPlatformN ? 1 : 0);
}

// Runs the effects in place and returns the first non-zero answer. Rows changed by earlier steps
// stay changed then, while `band` is rewritten only when the one-bit conversion succeeds.
int RunEffectChain(HMODULE lib, int colorMode, ImageInfo* band, BYTE* pixels, const ImageAdjustParameters& adj) {
  if (!band) return 1;
  auto quad = [](const int* v) { return ChannelQuad{v[0], v[1], v[2], v[3]}; };
  auto any = [](const int* v) { return v[0] || v[1] || v[2] || v[3]; };
  if (colorMode != 0) {
    int rc;
    // Each step is skipped at its neutral setting (0, or 10 for gamma), so its export need not
    // exist unless the setting is used. The order matters, since each effect works on the output
    // of the one before.
    if (adj.iDescreen != 0 && (rc = EffectDescreen(lib, *band, pixels)) != 0) return rc;
    if (adj.iGamma != 10) {
      // Gamma in tenths: 15 is 1.5.
      rc = EffectGamma(lib, *band, pixels, static_cast<float>(adj.iGamma / 10.0));
      if (rc != 0) {
        DebugPrint("gamma error");
        return rc;
      }
    }
    if (colorMode == 2 && adj.iFade != 0 && (rc = EffectFading(lib, *band, pixels, adj.iFade)) != 0) return rc;
    if (any(adj.Curver) && (rc = EffectColorCurve(lib, *band, pixels, quad(adj.Curver))) != 0) return rc;
    // One call carries both settings, so either being set is enough to make it. As the last step,
    // its answer is the chain's.
    if (any(adj.iBright) || any(adj.iContrast))
      return EffectBrightContrast(lib, *band, pixels, quad(adj.iBright), quad(adj.iContrast));
    return 0;
  }
  // One bit per pixel out of the 8-bit grey rows.
  if (!g_bIsPlatformL && adj.Threshold != -1) {
    int rc = EffectGamma(lib, *band, pixels, 1.0f);
    if (rc != 0) {
      DebugPrint("gamma error");
      return rc;
    }
  }
  // A copy leaves the caller's description at 8 bits if the conversion fails. The sum is widened
  // to 64 bits so that a width near the int limit cannot overflow.
  ImageInfo dst = *band;
  dst.iBitsPerPixel = 1;
  dst.iLineBytes = static_cast<int>((int64_t{band->iWidth} + 7) / 8);
  // Source and destination are the same buffer: the packed rows overwrite the grey ones from the
  // start. A threshold of -1 chooses halftone.
  int rc = adj.Threshold == -1 ? EffectHalftone(lib, *band, pixels, dst, pixels)
                               : EffectThreshold(lib, *band, pixels, dst, pixels, adj.Threshold);
  if (rc != 0) return rc;
  // The library keeps whatever lay in the bits past the width (here the grey
  // bytes it converted in place); a caller's row holds no stray bits.
  if (const int spare = dst.iWidth % 8; spare != 0 && dst.iLineBytes > 0) {
    // For a width of 10, a row takes 2 bytes and `spare` is 2, so `keep` is 0xC0: the top two bits
    // of byte 1 stay and the other six are cleared.
    const BYTE keep = static_cast<BYTE>(0xFF << (8 - spare));
    const int last = (dst.iWidth + 7) / 8 - 1;
    for (int64_t y = 0; y < dst.iHeight; ++y) pixels[y * dst.iLineBytes + last] &= keep;
  }
  // From here the caller sees one-bit rows, packed at the new and shorter line length.
  band->iHeight = dst.iHeight;
  band->iLineBytes = dst.iLineBytes;
  band->iWidth = dst.iWidth;
  band->iBitsPerPixel = dst.iBitsPerPixel;
  return 0;
}

// Whitens the part of the page margins that falls inside this band, whose first row is row
// `firstRow` of a page of `pageRows` rows. It returns 1, with nothing painted, when the buffer or
// the geometry is unusable.
int PaintMargins(ImageInfo band, BYTE* pixels, const SharpLen& m, int firstRow, int pageRows) {
  if (!pixels) return 1;
  const int64_t r = band.iHeight, lb = band.iLineBytes, w = band.iWidth, b = band.iBitsPerPixel;
  // A row must hold all its pixels, and the whole band must stay within INT32_MAX bytes. The
  // products are formed in 64 bits, so the test itself cannot overflow.
  if (r < 0 || lb < 0 || w < 0 || b <= 0 || (w * b + 7) / 8 > lb || r * lb > INT32_MAX) return 1;
  const int64_t a = firstRow, h = pageRows;
  const int64_t top = m.TopLen, bottom = m.buttomLen;
  // Counts the band's rows above the end of the top margin: with a margin of 10 and a band
  // starting at row 8, the first 2 rows turn white.
  int64_t c = a < top ? std::min(top - a, r) : 0;
  if (c > 0) std::memset(pixels, 0xFF, static_cast<size_t>(c * lb));
  if (c == r) return 0;
  // Counts the rows inside the bottom margin: for 100 page rows, a margin of 10 and a band
  // covering rows 80 to 95, it is 80 + 16 + 10 - 100 = 6, rows 90 to 95.
  int64_t f = a + r < h - bottom ? 0 : std::min(a + r + bottom - h, r);
  if (f > 0) std::memset(pixels + (r - f) * lb, 0xFF, static_cast<size_t>(f * lb));
  // When the two margins meet or overlap within the band, all its rows are white already and the
  // sides need no work.
  if (f == r || c + f >= r) return 0;
  // Side margins wider than the band stop at the row's ends.
  const int64_t left = std::clamp<int64_t>(m.leftLen, 0, w), right = std::clamp<int64_t>(m.rightLen, 0, w);
  for (int64_t y = c; y < r - f; ++y) {
    BYTE* row = pixels + y * lb;
    if (left) std::memset(row, 0xFF, static_cast<size_t>(left * b / 8));
    if (right) {
      // At 24 bits and a width of 100, a right margin of 10 starts at byte 270 and covers 30
      // bytes.
      int64_t from = (w - right) * b / 8;
      std::memset(row + from, 0xFF, static_cast<size_t>(std::min(right * b / 8, lb - from)));
    }
  }
  return 0;
}

}  // namespace velkor
