// The binding of the image-effect library: one loaded library per scanner
// object, each export looked up by name at every call, the adjustment chain
// that the families run on each band, and the white-margin painter.
#pragma once

#include <tamrin/tamrin.h>
#include <velkor/scanner.h>
#include <win/types.h>

#include <string>

namespace velkor {

// Wrapper answers besides the export's own 0 and 1.
enum EffectAnswer : int {
  EFFECT_NO_LIBRARY = 4,
  EFFECT_NO_EXPORT = 5,
};

// The library of one scanner object: loaded when the object is built,
// released when it is destroyed. A failed load keeps no handle, and the
// object works on without image effects.
class CEffectLibrary {
 public:
  // From the driver's own folder, under the model prefix.
  CEffectLibrary();
  // From the file that `path` names (a Windows path, or a host path).
  explicit CEffectLibrary(const std::u16string& path);
  ~CEffectLibrary();
  CEffectLibrary(const CEffectLibrary&) = delete;
  CEffectLibrary& operator=(const CEffectLibrary&) = delete;

  HMODULE handle() const { return m_hModule; }

 private:
  void load(const std::u16string& path);
  HMODULE m_hModule = nullptr;
};

// The file the driver loads, for a driver module at `module_path`: its folder
// up to the last backslash, the "File Prefix" of the driver ini file (found by
// the configuration lookup) and "Tamrinx64.dll".
std::u16string effect_library_path(const std::u16string& windows_dir, const std::u16string& module_path);
// The same for the running driver module.
std::u16string effect_library_path();

// Four values of one kind, in the order all channels, red, green, blue.
struct ChannelQuad {
  int all, r, g, b;
};

// The wrappers: 4 without a library, 5 when the export is missing, else the
// export's own result.
int EffectGamma(HMODULE lib, ImageInfo info, BYTE* pixels, float gamma);
int EffectBrightContrast(HMODULE lib, ImageInfo info, BYTE* pixels, ChannelQuad bright, ChannelQuad contrast);
int EffectColorCurve(HMODULE lib, ImageInfo info, BYTE* pixels, ChannelQuad curve);
int EffectFading(HMODULE lib, ImageInfo info, BYTE* pixels, int level);
int EffectDescreen(HMODULE lib, ImageInfo info, BYTE* pixels);
int EffectThreshold(HMODULE lib, ImageInfo src, BYTE* srcPixels, ImageInfo dst, BYTE* dstPixels, int threshold);
// The N variant of the screen while g_bIsPlatformN is set.
int EffectHalftone(HMODULE lib, ImageInfo src, BYTE* srcPixels, ImageInfo dst, BYTE* dstPixels);

// The chain on one band, in place: 0, or the first failing step's result.
// Colour mode 0 turns the 8-bit grey band into 1 bit per pixel and, on
// success, `band` then describes the converted rows.
int RunEffectChain(HMODULE lib, int colorMode, ImageInfo* band, BYTE* pixels, const ImageAdjustParameters& adj);

// The margins as the default family keeps them in m_sharpLen: pixels left
// and right, rows top and bottom.
struct SharpLen {
  int leftLen, rightLen, TopLen, buttomLen;
};
// Paints the margins that fall into the band white; `firstRow` is the band's
// first row in the page and `pageRows` the page's rows. 0, or 1 for a null
// pixel pointer or a band whose rows cannot be walked.
int PaintMargins(ImageInfo band, BYTE* pixels, const SharpLen& margins, int firstRow, int pageRows);

}  // namespace velkor
