// A fresh machine root per test, with the settings file's place in it and the file format's
// pieces for building expected bytes.
#pragma once

#include <root_test.h>

#include <string>

#include "settings_file.h"

class SettingsTest : public winp::testing::RootTest {
 protected:
  // The settings file's Windows path, as the stores build it.
  std::u16string win_path() {
    WCHAR path[SETTINGS_PATH_CHARS];
    SettingsFileAccess files;
    EXPECT_TRUE(files.GetSettingsFilePath(path));
    return std::u16string(path);
  }
  std::string file_host() { return host(win_path()); }
  std::string file_bytes() { return read_file(file_host()); }
  void put_file(std::string_view bytes) { write_file(file_host(), bytes); }

  // One object as the saver writes it: start tag, line feed when it has no payload, the payload
  // or the children, end tag.
  static std::string Obj(const std::string& name, const std::string& type, const std::string& payload,
                         int children, const std::string& body = "") {
    std::string s = "<object:" + name + ",type:" + type + ",len:" + std::to_string(payload.size()) +
                    ",childobjs:" + std::to_string(children) + ">";
    if (payload.empty()) s += "\n";
    s += children > 0 ? body : payload;
    return s + "<endobj>\n";
  }
  static std::string Version() { return Obj("version", "string", std::string("1.001\0", 6), 0); }
  // The file after PrepareSettingsFile, with the given branch contents.
  static std::string Prepared(const std::string& favorites = "", int nfav = 0,
                              const std::string& current = "", int ncur = 0, const std::string& papers = "",
                              int npap = 0, const std::string& marks = "", int nmark = 0) {
    std::string ui =
        Obj("savesetting", "null", "", nfav, favorites) + Obj("cursetting", "null", "", ncur, current) +
        Obj("cuspapersetting", "null", "", npap, papers) + Obj("watermarksetting", "null", "", nmark, marks);
    return Obj("cfgobj", "null", "", 2, Version() + Obj("UIParam", "null", "", 4, ui));
  }
};
