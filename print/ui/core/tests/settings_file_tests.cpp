#include <gtest/gtest.h>
#include <win/kernel.h>
#include <win/shell.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "settings_file.h"
#include "settings_stores.h"
#include "settings_test.h"

namespace {

struct TreeDeleter {
  void operator()(SettingsTree* t) const { SettingsFileAccess().FreeSettingsTree(t); }
};
using Tree = std::unique_ptr<SettingsTree, TreeDeleter>;

class SettingsFile : public SettingsTest {
 protected:
  Tree load() { return Tree(files.LoadSettingsFile(win_path().c_str())); }
  SettingsFileAccess files;
};

const char kNewFile[] =
    "<object:cfgobj,type:null,len:0,childobjs:1>\n"
    "<object:version,type:string,len:6,childobjs:0>1.001\0<endobj>\n"
    "<endobj>\n";

const char kPreparedFile[] =
    "<object:cfgobj,type:null,len:0,childobjs:2>\n"
    "<object:version,type:string,len:6,childobjs:0>1.001\0<endobj>\n"
    "<object:UIParam,type:null,len:0,childobjs:4>\n"
    "<object:savesetting,type:null,len:0,childobjs:0>\n<endobj>\n"
    "<object:cursetting,type:null,len:0,childobjs:0>\n<endobj>\n"
    "<object:cuspapersetting,type:null,len:0,childobjs:0>\n<endobj>\n"
    "<object:watermarksetting,type:null,len:0,childobjs:0>\n<endobj>\n"
    "<endobj>\n"
    "<endobj>\n";

TEST_F(SettingsFile, PathUnderApplicationData) {
  WCHAR appdata[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata), S_OK);
  EXPECT_EQ(win_path(), std::u16string(appdata) + u"\\TESSARO\\T7415\\T7415settings.dat");
  EXPECT_TRUE(std::filesystem::is_directory(host(std::u16string(appdata) + u"\\TESSARO\\T7415")));
  EXPECT_FALSE(exists(file_host()));  // building the path makes the folders only
}

TEST_F(SettingsFile, MissingFileIsCreatedWithItsVersion) {
  Tree tree = load();
  ASSERT_TRUE(tree && tree->root);
  EXPECT_EQ(file_bytes(), std::string(kNewFile, sizeof(kNewFile) - 1));
  EXPECT_EQ(file_bytes().size(), 114u);
  EXPECT_STREQ(tree->root->name, "cfgobj");
  EXPECT_STREQ(tree->root->type, "null");
  ASSERT_EQ(tree->root->child_count, 1);
  const SettingsObject& version = *tree->root->children[0];
  EXPECT_STREQ(version.name, "version");
  EXPECT_EQ(version.parent, tree->root.get());
  ASSERT_EQ(version.payload_length, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.payload.get()), 6), std::string("1.001\0", 6));
}

TEST_F(SettingsFile, PrepareMakesTheFourBranches) {
  ASSERT_TRUE(PrepareSettingsFile());
  EXPECT_EQ(file_bytes(), std::string(kPreparedFile, sizeof(kPreparedFile) - 1));
  EXPECT_EQ(file_bytes().size(), 408u);
  EXPECT_EQ(file_bytes(), Prepared());
  // A prepared file is left as it is.
  ASSERT_TRUE(PrepareSettingsFile());
  EXPECT_EQ(file_bytes().size(), 408u);
}

// An entry is its start tag, the record bytes right behind it and the end tag; bytes that look
// like tags inside a payload stay payload.
TEST_F(SettingsFile, BinaryPayloadWrittenAndReadBack) {
  ASSERT_TRUE(PrepareSettingsFile());
  std::string payload(5580, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  payload.replace(1000, 44, "<object:x,type:null,len:0,childobjs:1>\n<endo");
  payload.replace(2040, 9, "<endobj>\n");
  {
    Tree tree = load();
    SettingsObject* ui = files.FindChildObject(tree->root.get(), u"UIParam");
    SettingsObject* favs = files.FindChildObject(ui, u"savesetting");
    ASSERT_NE(files.AddChildObject(favs, u"Büro", "binary", payload.data(), 5580), nullptr);
    EXPECT_EQ(favs->child_count, 1);
    ASSERT_TRUE(files.SaveSettingsFile(tree.get()));
  }
  EXPECT_EQ(file_bytes(), Prepared(Obj("B\xC3\xBCro", "binary", payload, 0), 1));

  Tree tree = load();
  ASSERT_TRUE(tree && tree->root);
  SettingsObject* favs =
      files.FindChildObject(files.FindChildObject(tree->root.get(), u"UIParam"), u"savesetting");
  SettingsObject* entry = files.FindChildObject(favs, u"Büro");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->payload_length, 5580);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->payload.get()), 5580), payload);
  EXPECT_EQ(entry->payload[5580], 0);                        // the spare bytes behind it are zero
  EXPECT_EQ(files.FindChildObject(favs, u"büro"), nullptr);  // names match with their case
}

TEST_F(SettingsFile, TreeEditing) {
  SettingsObject root;
  ASSERT_NE(files.AddChildObject(&root, u"a", "null", nullptr, 0), nullptr);
  SettingsObject* b = files.AddChildObject(&root, u"b", "binary", nullptr, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->payload[0] | b->payload[3], 0);  // no bytes given: zeros
  ASSERT_NE(files.AddChildObject(&root, u"a", "null", nullptr, 0), nullptr);
  EXPECT_EQ(root.child_count, 3);

  WCHAR buffers[3][64];
  WCHAR* names[3] = {buffers[0], buffers[1], buffers[2]};
  ASSERT_EQ(files.ListChildNames(&root, names, 3), 3);
  EXPECT_EQ(std::u16string(names[0]), u"a");
  EXPECT_EQ(std::u16string(names[1]), u"b");
  EXPECT_EQ(files.ListChildNames(&root, names, 2), 2);

  EXPECT_TRUE(files.RemoveChildObject(&root, u"a"));  // the first of that name
  EXPECT_EQ(root.child_count, 2);
  ASSERT_EQ(files.ListChildNames(&root, names, 3), 2);
  EXPECT_EQ(std::u16string(names[0]), u"b");
  EXPECT_EQ(std::u16string(names[1]), u"a");
  EXPECT_FALSE(files.RemoveChildObject(&root, u"c"));
  EXPECT_EQ(root.child_count, 2);
}

// Names that would not read back as themselves are refused, so a save never writes a file that
// the loader then rejects as a whole.
TEST_F(SettingsFile, NamesThatWouldNotReadBackAreRefused) {
  SettingsObject root;
  std::u16string longest(42, u'\u4E00');  // 126 bytes of UTF-8
  EXPECT_NE(files.AddChildObject(&root, (longest + u"a").c_str(), "binary", nullptr, 0), nullptr);
  const std::u16string refused[] = {
      longest + u"ab",                      // 128 bytes with its zero
      longest + u"\u4E00",                  // 129
      u"a>b",                               // would end the start tag
      u"x,type:y",                          // would end the name
      std::u16string(1, u'\xD800') + u"x",  // no valid UTF-16
  };
  for (const std::u16string& name : refused) {
    SCOPED_TRACE(testing::PrintToString(winp::u16_to_utf8(name)));
    EXPECT_EQ(files.AddChildObject(&root, name.c_str(), "binary", nullptr, 0), nullptr);
  }
  EXPECT_EQ(files.AddChildObject(&root, u"ok", "binary", nullptr, -1), nullptr);
  EXPECT_EQ(files.AddChildObject(&root, u"ok", "bad,type", nullptr, 0), nullptr);
  EXPECT_EQ(root.child_count, 1);
}

// Line feeds and other bytes between tags are skipped, a value that is a run of commas keeps all
// but one of them, and pieces of 1024 bytes may cut tags and payloads anywhere.
TEST_F(SettingsFile, ToleratedForms) {
  std::string padding(1020, ' ');
  std::string file = "junk\r\n<object:cfgobj,type:null,len:0,childobjs:2>\r\n" + padding +
                     "<object:odd,type:,,,len:0,childobjs:0>\n<endobj>\n" +
                     "<object:data,type:binary,len:3000,childobjs:0>" + std::string(3000, '<') +
                     "<endobj>\r\n" + "<endobj>\n\n";
  put_file(file);
  Tree tree = load();
  ASSERT_TRUE(tree && tree->root);
  EXPECT_FALSE(tree->whole);  // not as the saver writes it: kept aside at the next write
  ASSERT_EQ(tree->root->children.size(), 2u);
  EXPECT_STREQ(tree->root->children[0]->type, ",,");
  EXPECT_EQ(tree->root->children[1]->payload_length, 3000);
  EXPECT_EQ(tree->root->children[1]->payload[2999], '<');
}

bool SameTree(const SettingsObject& a, const SettingsObject& b) {
  if (std::strcmp(a.name, b.name) != 0 || std::strcmp(a.type, b.type) != 0 || a.child_count != b.child_count ||
      a.payload_length != b.payload_length || a.children.size() != b.children.size())
    return false;
  if (a.payload_length > 0 && std::memcmp(a.payload.get(), b.payload.get(), a.payload_length) != 0) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!SameTree(*a.children[i], *b.children[i]) || a.children[i]->parent != &a) return false;
  return true;
}

// An object with a payload and children keeps both through a save, and a file as the stores write
// it saves back byte for byte.
TEST_F(SettingsFile, WhatLoadsSavesBackAsItself) {
  const char both[] =
      "<object:cfgobj,type:null,len:3,childobjs:1>abc"
      "<object:version,type:string,len:6,childobjs:0>1.001\0<endobj>\n<endobj>\n";
  const std::string with_both(both, sizeof(both) - 1);
  const std::string full = StoreFixture();
  for (const std::string& bytes : {with_both, full}) {
    std::filesystem::remove(kept_host());
    put_file(bytes);
    Tree first = load();
    ASSERT_TRUE(first && first->root);
    EXPECT_TRUE(first->whole);
    ASSERT_TRUE(files.SaveSettingsFile(first.get()));
    EXPECT_EQ(file_bytes(), bytes);
    Tree again = load();
    ASSERT_TRUE(again && again->root);
    EXPECT_TRUE(SameTree(*first->root, *again->root));
    EXPECT_FALSE(exists(kept_host()));
  }
  put_file(with_both);
  ASSERT_TRUE(PrepareSettingsFile());
  Tree prepared = load();
  ASSERT_TRUE(prepared && prepared->root);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(prepared->root->payload.get()), 3), "abc");
  EXPECT_NE(files.FindChildObject(files.FindChildObject(prepared->root.get(), u"UIParam"), u"watermarksetting"),
            nullptr);
}

// A damaged file loads as far as it goes: a payload cut by the end of the file reads as zeros
// beyond it, objects left open take the later ones as children, objects after the root's end
// become its children, and numbers are kept as their tags give them. The next write keeps the
// damaged file beside the new one.
TEST_F(SettingsFile, DamagedFilesLoadWhatTheyHold) {
  const std::string good = StoreFixture();
  const std::string favorite = Entry(u"Office");
  const std::string mark = Entry(u"Draft");
  const std::string poster = Entry(u"Poster");
  const std::string banner = Entry(u"Banner");
  ASSERT_EQ(favorite.size(), 5580u);
  ASSERT_EQ(banner.find('<'), std::string::npos);  // skipped whole once it is no payload
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const size_t mark_at = good.find(mark);
  const std::string ui_block = good.substr(good.find("<object:UIParam"));
  const std::string root_tag = good.substr(0, good.find("<object:version"));

  enum Expect { kAll, kMarkCut, kBannerGone, kNested };
  const struct {
    const char* name;
    std::string bytes;
    Expect expect;
    bool whole_after_write;
  } cases[] = {
      {"cut by its last 9 bytes", good.substr(0, good.size() - 9), kAll, true},
      {"payload cut short", good.substr(0, mark_at + 400), kMarkCut, true},
      {"negative length", edited("Banner,type:binary,len:72,", "Banner,type:binary,len:-5,"), kBannerGone, false},
      {"wrong child count", edited("cuspapersetting,type:null,len:0,childobjs:2", "cuspapersetting,type:null,len:0,childobjs:1"),
       kAll, false},
      {"no end tags",
       [&] {
         std::string s = good;
         for (size_t p; (p = s.find("<endobj>\n")) != std::string::npos;) s.erase(p, 9);
         return s;
       }(),
       kNested, false},
      {"objects after the root's end", root_tag + Version() + "<endobj>\n" + ui_block.substr(0, ui_block.size() - 9),
       kAll, true},
  };
  FavoriteStore favorites;
  CustomPaperStore papers;
  WatermarkStore marks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kept_host());
    put_file(c.bytes);
    Tree tree = load();
    ASSERT_TRUE(tree && tree->root);
    EXPECT_FALSE(tree->whole);

    std::string got(816, '\x55');
    if (c.expect == kNested) {
      // Every object is the only child of the one before it, in file order, payloads intact.
      const char* chain[] = {"cfgobj", "version", "UIParam", "savesetting", "Office", "cursetting",
                             "cuspapersetting", "Poster", "Banner", "watermarksetting", "Draft"};
      const SettingsObject* o = tree->root.get();
      for (size_t i = 0; i < std::size(chain); ++i) {
        ASSERT_NE(o, nullptr) << chain[i];
        EXPECT_STREQ(o->name, chain[i]);
        if (std::strcmp(chain[i], "Office") == 0) {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(o->payload.get()), 5580), favorite);
        }
        EXPECT_EQ(o->children.size(), i + 1 < std::size(chain) ? 1u : 0u);
        o = o->children.empty() ? nullptr : o->children[0].get();
      }
      // "UIParam" is no child of the root: the stores find nothing until a Prepare adds it.
      EXPECT_EQ(papers.Get(u"Poster", nullptr, 0), 0);
      EXPECT_EQ(file_bytes(), c.bytes);
      ASSERT_TRUE(PrepareSettingsFile());
    } else {
      EXPECT_EQ(favorites.Get(u"Office", nullptr, 0), 1);
      EXPECT_EQ(papers.Get(u"Poster", nullptr, 0), 1);
      EXPECT_EQ(papers.Get(u"Banner", nullptr, 0), c.expect == kBannerGone ? 0 : 1);
      ASSERT_EQ(marks.Get(u"Draft", got.data(), 816), 1);
      if (c.expect == kMarkCut)
        EXPECT_EQ(got, mark.substr(0, 400) + std::string(416, '\0'));
      else
        EXPECT_EQ(got, mark);
      if (c.expect == kBannerGone) {
        SettingsObject* branch =
            files.FindChildObject(files.FindChildObject(tree->root.get(), u"UIParam"), u"cuspapersetting");
        SettingsObject* entry = files.FindChildObject(branch, u"Banner");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->payload_length, -5);
      }
      EXPECT_EQ(file_bytes(), c.bytes);  // reading writes nothing
      CustomPaperRecord card{};
      ASSERT_EQ(papers.Add(u"Card", &card, 0), 1);
      EXPECT_EQ(papers.Get(u"Poster", nullptr, 0), 1);
      EXPECT_EQ(papers.Get(u"Card", nullptr, 0), 1);
    }
    EXPECT_EQ(read_file(kept_host()), c.bytes);
    Tree after = load();
    ASSERT_TRUE(after && after->root);
    EXPECT_EQ(after->whole, c.whole_after_write);
  }
}

// A tag the loader cannot use ends the load there: what came before it is served, and the next
// write keeps the file beside the new one. Sizes are checked before anything is allocated.
TEST_F(SettingsFile, UnusableTagEndsTheLoad) {
  const std::string good = StoreFixture();
  const size_t banner_at = good.find("<object:Banner");
  auto before_banner = [&](const std::string& tag) { return good.substr(0, banner_at) + tag + good.substr(banner_at); };
  std::string deep = Obj("n", "null", "", 0);
  for (int i = 0; i < 1000; ++i) deep = Obj("n", "null", "", 1, deep);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"start tag of 300 bytes", before_banner("<object:" + std::string(280, 'n') + ",type:binary,len:0,childobjs:0>\n")},
      {"name of 129 bytes", before_banner("<object:" + std::string(129, 'n') + ",type:binary,len:0,childobjs:0>\n")},
      {"length past the end", before_banner("<object:x,type:binary,len:2147483647,childobjs:0>")},
      {"length beyond 32 bits", before_banner("<object:x,type:binary,len:99999999999,childobjs:0>")},
      {"not an object", before_banner("<thing:x,type:binary,len:0,childobjs:0>\n")},
      {"no type word", before_banner("<object:x,kind:binary,len:0,childobjs:0>\n")},
      {"a value missing", before_banner("<object:x,type:binary,childobjs:0>\n")},
  };
  CustomPaperStore papers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kept_host());
    put_file(c.bytes);
    Tree tree = load();
    ASSERT_TRUE(tree && tree->root);
    EXPECT_FALSE(tree->whole);
    EXPECT_EQ(papers.Get(u"Poster", nullptr, 0), 1);
    EXPECT_EQ(papers.Get(u"Banner", nullptr, 0), 0);
    EXPECT_EQ(WatermarkStore().Get(u"Draft", nullptr, 816), 0);
    EXPECT_EQ(FavoriteStore().Get(u"Office", nullptr, 0), 1);
    CustomPaperRecord card{};
    ASSERT_EQ(papers.Add(u"Card", &card, 0), 1);
    EXPECT_EQ(read_file(kept_host()), c.bytes);
  }

  // Nesting ends the load at its limit.
  put_file(Obj("cfgobj", "null", "", 2, Version() + deep));
  Tree tree = load();
  ASSERT_TRUE(tree && tree->root);
  EXPECT_FALSE(tree->whole);
  int depth = 0;
  for (const SettingsObject* o = tree->root.get(); o; o = o->children.empty() ? nullptr : o->children.back().get())
    ++depth;
  EXPECT_EQ(depth, SETTINGS_MAX_DEPTH);

  // A value of exactly 128 bytes keeps its first 127.
  put_file(Obj("cfgobj", "null", "", 2,
               Obj(std::string(128, 'n'), "binary", "", 0) + Obj("x", std::string(128, 't'), "", 0)));
  tree = load();
  ASSERT_TRUE(tree && tree->root && tree->root->children.size() == 2);
  EXPECT_EQ(std::string(tree->root->children[0]->name), std::string(127, 'n'));
  EXPECT_EQ(std::string(tree->root->children[1]->type), std::string(127, 't'));
  EXPECT_FALSE(tree->whole);
}

// A file without any object: the stores find nothing and write nothing; Prepare makes a new
// file and keeps the old one when it held anything.
TEST_F(SettingsFile, FileWithoutObjects) {
  for (const std::string& bytes : {std::string(), std::string("cfgobj version 1.001\n"), std::string("<endobj>\n")}) {
    SCOPED_TRACE(bytes);
    std::filesystem::remove(kept_host());
    put_file(bytes);
    Tree tree = load();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->root, nullptr);
    CustomPaperStore papers;
    CustomPaperRecord paper{};
    EXPECT_EQ(papers.Count(), 0);
    EXPECT_EQ(papers.Add(u"Poster", &paper, 72), 0);
    EXPECT_EQ(file_bytes(), bytes);
    EXPECT_TRUE(PrepareSettingsFile());
    EXPECT_EQ(file_bytes(), Prepared());
    if (bytes.empty())
      EXPECT_FALSE(exists(kept_host()));
    else
      EXPECT_EQ(read_file(kept_host()), bytes);
  }
}

TEST_F(SettingsFile, FailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(PrepareSettingsFile());
  CustomPaperRecord paper{};
  CustomPaperStore store;
  ASSERT_EQ(store.Add(u"First", &paper, 72), 1);
  std::string before = file_bytes();
  ASSERT_TRUE(SetFileAttributesW(win_path().c_str(), FILE_ATTRIBUTE_READONLY));
  // Loading opens the file for writing too: a read-only file is no file the stores can use.
  EXPECT_EQ(store.Add(u"Second", &paper, 72), 0);
  EXPECT_EQ(store.Remove(u"First"), 0);
  EXPECT_EQ(file_bytes(), before);

  // The save itself failing: the tree is loaded, but the file cannot be replaced.
  ASSERT_TRUE(SetFileAttributesW(win_path().c_str(), FILE_ATTRIBUTE_NORMAL));
  Tree tree = load();
  ASSERT_TRUE(tree && tree->root);
  ASSERT_TRUE(SetFileAttributesW(win_path().c_str(), FILE_ATTRIBUTE_READONLY));
  files.RemoveChildObject(files.FindChildObject(tree->root.get(), u"UIParam"), u"cuspapersetting");
  EXPECT_FALSE(files.SaveSettingsFile(tree.get()));
  EXPECT_EQ(file_bytes(), before);
  // No half-written file is left beside it.
  int in_folder = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(file_host()).parent_path())) {
    (void)e;
    ++in_folder;
  }
  EXPECT_EQ(in_folder, 1);
}

// A save replaces the file: a reader that has the old one open reads it to its end, whole.
TEST_F(SettingsFile, ReaderKeepsTheFileItOpened) {
  ASSERT_TRUE(PrepareSettingsFile());
  std::string before = file_bytes();
  HANDLE h =
      CreateFileW(win_path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string seen(100, '\0');
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, seen.data(), 100, &got, nullptr));
  CustomPaperRecord paper{};
  EXPECT_EQ(CustomPaperStore().Add(u"Poster", &paper, 72), 1);
  char rest[1024];
  while (ReadFile(h, rest, sizeof(rest), &got, nullptr) && got > 0) seen.append(rest, got);
  CloseHandle(h);
  EXPECT_EQ(seen, before);
  EXPECT_EQ(file_bytes(), Prepared("", 0, "", 0, Obj("Poster", "binary", std::string(72, '\0'), 0), 1));
}

// Names from a file written by other means may not fit a name list's buffers; they are cut.
TEST_F(SettingsFile, LongStoredNamesAreCutInListings) {
  std::string name(100, 'n');
  put_file(Prepared("", 0, "", 0, Obj(name, "binary", std::string(72, '\0'), 0), 1));
  NameList* list = CreateNameList();
  CustomPaperStore store;
  ASSERT_EQ(store.List(list->names, list->count), 1);
  EXPECT_EQ(std::u16string(list->names[0]), std::u16string(63, u'n'));
  FreeNameList(list);
}

}  // namespace
