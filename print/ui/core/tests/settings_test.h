// A fresh machine root per test, with the settings file's place in it and the file format's
// pieces for building expected bytes.
#pragma once

#include <root_test.h>

#include <cstring>
#include <map>
#include <string>

#include "settings_file.h"
#include "settings_stores.h"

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
  // Where a damaged file is kept before a write replaces it.
  std::string kept_host() {
    WCHAR kept[SETTINGS_PATH_CHARS + 4];
    EXPECT_TRUE(SettingsKeptPath(win_path().c_str(), kept));
    return host(kept);
  }

  // A file as the stores write it, with a favourite "Office", custom papers "Poster" and "Banner"
  // and a watermark "Draft"; their records are kept for Entry.
  std::string StoreFixture() {
    EXPECT_TRUE(PrepareSettingsFile());
    DriverDevmode settings;
    BYTE* b = reinterpret_cast<BYTE*>(&settings);
    for (size_t i = 0; i < sizeof(settings); ++i) b[i] = static_cast<BYTE>(i * 13 + 1);
    PrivateDevmode* priv = &settings.priv;
    DEVMODEW* pub = &settings.dm;
    FavoriteContext view{&settings, &priv, &pub};
    EXPECT_EQ(FavoriteStore().Add(u"Office", &view, 0), 1);
    CustomPaperRecord paper;
    std::memset(&paper, 0, sizeof(paper));
    paper.Width = 2100;
    paper.Length = 5000;
    paper.PaperCode = 300;
    paper.Unit = 1;
    EXPECT_EQ(CustomPaperStore().Add(u"Poster", &paper, 0), 1);
    paper.Width = 2970;
    paper.PaperCode = 301;
    EXPECT_EQ(CustomPaperStore().Add(u"Banner", &paper, 0), 1);
    std::string mark(816, '\0');
    for (size_t i = 0; i < mark.size(); ++i) mark[i] = static_cast<char>(i * 7 + 3);
    EXPECT_EQ(WatermarkStore().Add(u"Draft", mark.data(), 816), 1);

    SettingsFileAccess files;
    SettingsTree* tree = files.LoadSettingsFile(win_path().c_str());
    EXPECT_TRUE(tree && tree->root && tree->whole);
    entries_.clear();
    if (tree && tree->root)
      for (const auto& branch : files.FindChildObject(tree->root.get(), u"UIParam")->children)
        for (const auto& e : branch->children)
          entries_[e->name] = std::string(reinterpret_cast<const char*>(e->payload.get()), e->payload_length);
    files.FreeSettingsTree(tree);
    return file_bytes();
  }
  // The record of an entry of the fixture.
  std::string Entry(const char16_t* name) {
    return entries_[std::string(name, name + std::char_traits<char16_t>::length(name))];
  }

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
  std::map<std::string, std::string> entries_;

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
