// The driver's process-wide values: set by the open exports, the option
// setters and the device library's support check, read by the scanner
// objects, their threads and the device library. Apart from the
// "Save Images" flag, g_strTmpPath and m_ReadPages nothing clears them within
// the process. Each is atomic (or guarded) because the scan threads read them
// while host threads may write.
#pragma once

#include <win/types.h>

#include <atomic>
#include <string>

namespace velkor {

// Scanner-family and mode flags (the driver ini file, the families' opens).
extern std::atomic<bool> g_bIsPlatformL;
extern std::atomic<bool> g_bIsPlatformL_RGB;
extern std::atomic<bool> g_bIsPlatformK;
extern std::atomic<bool> g_bIsPlatformN;
// The C family's flag (set by its open, never cleared): the support check
// then knows one product only.
extern std::atomic<bool> g_bIsPlatformC;
extern std::atomic<bool> g_bIsTellan;
extern std::atomic<bool> g_bIsPirraA3;
extern std::atomic<bool> g_bSafe20;
extern std::atomic<bool> g_bZKT;

// "DefaultGamma" and "DefaultThreshold" of the driver ini file.
extern std::atomic<int> g_nDefaultGamma;      // -1 until the ini file sets it
extern std::atomic<int> g_nDefaultThreshold;  // 72 until the ini file sets it

// Recomputed by each Velkor_Open from the registry.
extern std::atomic<bool> g_bSaveImages;
// "HasOutputSourceData": the N family also writes each page as a bitmap into g_strTmpPath.
extern std::atomic<bool> g_bHasOutputSourceData;

// Option setters. The integers keep what the caller passed (non-zero is on).
extern std::atomic<bool> g_bResolution1200;  // read time-outs of 180 s instead of 120 s
extern std::atomic<int> g_nHorizontal;
extern std::atomic<int> g_nAutofeed;      // a missing document is 23 instead of 7
extern std::atomic<int> g_nExtraParam;    // only ever set
extern std::atomic<int> g_nBackRotation;  // only ever set
extern std::atomic<int> g_nIDScan;
extern std::atomic<int> g_nPushScan;
extern std::atomic<int> g_nScanCustom;

// Pages the caller has read whole in the current job.
extern std::atomic<int> m_ReadPages;

// Velkor_SetFillHole: margins in tenths of a millimetre, used while enable is 1.
struct FillHole {
  int enable = 0;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
FillHole fill_hole();
void set_fill_hole(const FillHole& v);

// The twain folder name that the "%s" ini keys carry (the configuration lookup).
std::u16string twain_folder();
void set_twain_folder(std::u16string v);

// g_strTmpPath: where the N family writes its page bitmaps.
std::u16string tmp_path();
void set_tmp_path(std::u16string v);

}  // namespace velkor
