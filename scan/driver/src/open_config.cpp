/*
 * Copies keys of the driver ini file into process-wide flags and numbers, and switches the device
 * library's scan mode where a mode key is true. The helpers only raise flags, so a false key
 * leaves what an earlier open set; the save-images flag is the exception and is cleared before its
 * key is read. The full reading goes from platform to mode, defaults and output keys, and the
 * short one shares just the helpers for the output keys and one flag.
 */
#include "open_config.h"

#include <velkor/base/config.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/mvscan.h>
#include <win/kernel/file.h>

#include <string>

namespace velkor {
namespace {

const char16_t kTwain[] = u"TWAIN";

void log_true(const char* flag) { DebugPrint("Velkor_Open: %s = TRUE", flag); }

// A boolean key that sets a process-wide flag (and logs it) when true.
bool set_when_true(const std::u16string& ini, const std::u16string& key, std::atomic<bool>& flag,
                   const char* name) {
  if (!ini_bool(ini, kTwain, key)) return false;
  flag = true;
  log_true(name);
  return true;
}

// Tellan or Pirra mode: the device library switches with the flag.
void set_mode(const std::u16string& ini, const char16_t* key, std::atomic<bool>& flag, const char* name,
              int type) {
  if (!set_when_true(ini, key, flag, name)) return;
  mvScanApi::mvSetScanMode(type, -1, -1, 0);
}

void read_default_number(const std::u16string& ini, const char16_t* key, std::atomic<int>& value) {
  // -1 marks a missing key, so a -1 written in the ini file also leaves the current default in
  // place.
  int v = ini_int(ini, kTwain, key, -1);
  if (v != -1) value = v;
}

void read_safe20(const std::u16string& ini) { set_when_true(ini, u"IsSafe20", g_bSafe20, "g_bSafe20"); }

// "IsZKT", "HasOutputSourceData" and "OutputTmpPath", which both opens read alike.
void read_output_keys(const std::u16string& ini) {
  set_when_true(ini, u"IsZKT", g_bZKT, "g_bZKT");
  set_when_true(ini, u"HasOutputSourceData", g_bHasOutputSourceData, "g_bHasOutputSourceData");
  // Tests the flag, not the key, so one raised by an earlier open counts too. The path is reset
  // first so that the previous open's folder does not survive a missing OutputTmpPath.
  if (g_bHasOutputSourceData) {
    set_tmp_path(std::u16string());
    std::u16string path = ini_string(ini, kTwain, u"OutputTmpPath", MAX_PATH);
    if (!path.empty()) set_tmp_path(path);
  }
}

}  // namespace

void read_open_configuration(const std::u16string& ini) {
  // One call raises at most one of the L, K and N flags: each later key is read only when those
  // before it are false.
  if (set_when_true(ini, folder_key(u"IsPlatformL(%s)"), g_bIsPlatformL, "g_bIsPlatformL")) {
    set_when_true(ini, folder_key(u"IsPlatformL_RGB(%s)"), g_bIsPlatformL_RGB, "g_bIsPlatformL_RGB");
  } else if (!set_when_true(ini, folder_key(u"IsPlatformK(%s)"), g_bIsPlatformK, "g_bIsPlatformK")) {
    set_when_true(ini, folder_key(u"IsPlatformN(%s)"), g_bIsPlatformN, "g_bIsPlatformN");
  }
  set_mode(ini, u"IsTellan", g_bIsTellan, "g_bIsTellan", 2);
  set_mode(ini, u"IsQK3907", g_bIsTellan, "g_bIsTellan", 2);
  if (ini_bool(ini, kTwain, u"HasHalftone")) log_true("HasHalftone");
  set_mode(ini, u"IsPirraA3", g_bIsPirraA3, "g_bIsPirraA3", 1);
  read_safe20(ini);
  read_default_number(ini, u"DefaultGamma", g_nDefaultGamma);
  read_default_number(ini, u"DefaultThreshold", g_nDefaultThreshold);
  if (ini_bool(ini, kTwain, u"HasIDCardScanNoImageProcess")) log_true("HasIDCardScanNoImageProcess");
  g_bSaveImages = false;
  if (read_save_images(ini)) {
    g_bSaveImages = true;
    log_true("Save Images");
  }
  read_output_keys(ini);
}

void read_open_n_configuration(const std::u16string& ini) {
  read_safe20(ini);
  read_output_keys(ini);
}

}  // namespace velkor
