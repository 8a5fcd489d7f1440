// A stand-in of the effect library for the binding's tests: the same exports
// with the same signatures, each recording its name and arguments and
// answering what the test asked for (0 unless told otherwise). Built once with
// every export and once without ColorCurse_Ajust.
#include <tamrin/tamrin.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Guards both g_log and g_results. It is not recursive, so a function that holds it must not call
// record() or another of the recorder's controls.
std::mutex g_mu;
std::string g_log;
std::map<std::string, int> g_results;

// The fields come out in the order the tests brace-initialise an ImageInfo, so {64, 300, 300, 8,
// 128, 300} prints as "[64 300 300 8 128 300]". Six ints of at most 11 characters, with blanks and
// brackets, stay below 96 bytes.
std::string info_text(const ImageInfo& i) {
  char b[96];
  std::snprintf(b, sizeof b, "[%d %d %d %d %d %d]", i.iHeight, i.iLineBytes, i.iWidth, i.iBitsPerPixel,
                i.iStartLine, i.iResolution);
  return b;
}

int record(const char* name, const std::string& args) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_log += std::string(name) + " " + args + "\n";
  // find() rather than operator[], so asking for an export without a set answer adds no entry and
  // yields 0.
  auto it = g_results.find(name);
  return it == g_results.end() ? 0 : it->second;
}

// Each number brings its own leading blank. After info_text() that separates the two, but where
// ints() comes first the line has two blanks after the name, as in "SetRGBorder  1".
std::string ints(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += " " + std::to_string(x);
  return s;
}

}  // namespace

// ---- the recorder's own controls ----
WIN_EXPORT int Recorder_Take(char* out, int size) {
  // Returns the full length of the log even when less was copied, and empties the log either way.
  // With 10 bytes logged and a size of 4, the caller gets 3 bytes and a terminator, the answer is
  // 10 and the other 7 bytes are gone.
  std::lock_guard<std::mutex> lk(g_mu);
  int n = static_cast<int>(g_log.size());
  if (out && size > 0) {
    int k = n < size - 1 ? n : size - 1;
    std::memcpy(out, g_log.data(), k);
    out[k] = 0;
  }
  g_log.clear();
  return n;
}

// The answer holds for every later call of that export until it is set again or Recorder_Reset()
// runs; Recorder_Take() leaves it in place.
WIN_EXPORT void Recorder_SetResult(const char* name, int result) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_results[name] = result;
}

WIN_EXPORT void Recorder_Reset() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_log.clear();
  g_results.clear();
}

// ---- the effect library's exports ----
extern "C" {

// The comma drops what record() answers and returns the argument, so Recorder_SetResult() has no
// effect on this export or the next.
int WINAPI SetRGBorder(int order) { return record("SetRGBorder", ints({order})), order; }
int WINAPI SetGrayPreviewFlag(int flag) { return record("SetGrayPreviewFlag", ints({flag})), flag; }

int WINAPI Change_BrightAndConsent(ImageInfo info, BYTE*, int ba, int br, int bg, int bb, int ca, int cr, int cg,
                                   int cb) {
  return record("Change_BrightAndConsent", info_text(info) + ints({ba, br, bg, bb, ca, cr, cg, cb}));
}

int WINAPI ChangeGamma(ImageInfo info, BYTE*, float gamma) {
  char g[32];
  // Two fixed decimals give the tests a stable text to compare: 1.5f is logged as " 1.50".
  std::snprintf(g, sizeof g, " %.2f", gamma);
  return record("ChangeGamma", info_text(info) + g);
}

#ifndef RECORDER_WITHOUT_CURVES
int WINAPI ColorCurse_Ajust(ImageInfo info, BYTE*, int a, int r, int g, int b) {
  return record("ColorCurse_Ajust", info_text(info) + ints({a, r, g, b}));
}
#endif

int WINAPI Descreen(ImageInfo info, BYTE*) { return record("Descreen", info_text(info)); }

int WINAPI CorrectFading(ImageInfo info, BYTE*, int level) {
  return record("CorrectFading", info_text(info) + ints({level}));
}

int WINAPI Curve_BrightAndConsent(int b, int c, BYTE*) { return record("Curve_BrightAndConsent", ints({b, c})); }

// The pixel pointers are only compared, never read: "same" tells the test that the conversion was
// asked to work in place.
int WINAPI ChangeThreshold(ImageInfo src, BYTE* s, ImageInfo dst, BYTE* d, int threshold) {
  return record("ChangeThreshold", info_text(src) + " " + info_text(dst) + (s == d ? " same" : " apart") +
                                       ints({threshold}));
}

int WINAPI ChangeHalftone(ImageInfo src, BYTE* s, ImageInfo dst, BYTE* d, int screen) {
  return record("ChangeHalftone", info_text(src) + " " + info_text(dst) + (s == d ? " same" : " apart") +
                                      ints({screen}));
}

int WINAPI ChangeToGray_Preview(ImageInfo info, BYTE*) { return record("ChangeToGray_Preview", info_text(info)); }
int WINAPI Theashold_Preview(ImageInfo info, BYTE*, int t) {
  return record("Theashold_Preview", info_text(info) + ints({t}));
}
int WINAPI Halftone_Preview(ImageInfo info, BYTE*) { return record("Halftone_Preview", info_text(info)); }
int WINAPI GetHistogramData(HistogramResult*, ImageInfo info, BYTE*) {
  return record("GetHistogramData", info_text(info));
}
int WINAPI ChangeSize(ImageInfo src, BYTE*, ImageInfo dst, BYTE*) {
  return record("ChangeSize", info_text(src) + " " + info_text(dst));
}
int WINAPI RotationImg(int angle, ImageInfo src, BYTE*, ImageInfo dst, BYTE*) {
  return record("RotationImg", ints({angle}) + " " + info_text(src) + " " + info_text(dst));
}

}  // extern "C"
