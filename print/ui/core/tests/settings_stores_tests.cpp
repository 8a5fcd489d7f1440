#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "paper.h"
#include "settings_stores.h"
#include "settings_test.h"

namespace {

// A context as the favourites store sees one: its record and the two part pointers.
struct Context {
  DriverDevmode settings;
  PrivateDevmode* priv;
  DEVMODEW* pub;
  explicit Context(int seed) {
    BYTE* b = reinterpret_cast<BYTE*>(&settings);
    for (size_t i = 0; i < sizeof(settings); ++i) b[i] = static_cast<BYTE>(i * 13 + seed);
    priv = &settings.priv;
    pub = &settings.dm;
  }
  FavoriteContext view() { return FavoriteContextOf(this); }
};

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The favourite record of a context: private part, public part, 512 zero bytes.
std::string Packed(const Context& c) {
  return Bytes(&c.settings.priv, 4848) + Bytes(&c.settings.dm, 220) + std::string(512, '\0');
}

CustomPaperRecord Paper(DWORD code, WORD width) {
  CustomPaperRecord p;
  std::memset(&p, 0, sizeof(p));
  p.Width = width;
  p.Length = 5000;
  p.PaperCode = code;
  p.Unit = 1;
  return p;
}

std::vector<std::u16string> Names(SettingsStore& store) {
  NameList* list = CreateNameList();
  int n = store.List(list->names, list->count);
  std::vector<std::u16string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(list->names[i]);
  FreeNameList(list);
  return out;
}

class SettingsStores : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    ASSERT_TRUE(PrepareSettingsFile());
  }
  int add_paper(const char16_t* name, DWORD code, WORD width) {
    CustomPaperRecord p = Paper(code, width);
    return papers.Add(name, &p, 0);
  }
  FavoriteStore favorites;
  CustomPaperStore papers;
  WatermarkStore watermarks;
};

TEST_F(SettingsStores, FavoriteRoundTrip) {
  Context saved(1);
  FavoriteContext view = saved.view();
  ASSERT_EQ(favorites.Add(u"Office", &view, 0), 1);
  EXPECT_EQ(file_bytes(), Prepared(Obj("Office", "binary", Packed(saved), 0), 1));

  Context loaded(2);
  loaded.priv = nullptr;
  loaded.pub = nullptr;
  FavoriteContext into = loaded.view();
  ASSERT_EQ(favorites.Get(u"Office", &into, 0), 1);
  EXPECT_EQ(loaded.priv, &loaded.settings.priv);
  EXPECT_EQ(loaded.pub, &loaded.settings.dm);
  EXPECT_EQ(std::memcmp(&loaded.settings, &saved.settings, sizeof(DriverDevmode)), 0);

  EXPECT_EQ(favorites.Count(), 1);
  EXPECT_EQ(favorites.Capacity(), 16);
  EXPECT_EQ(favorites.Get(u"office", &into, 0), 0);  // case matters
}

// Without a context Get only tests for the entry and changes nothing.
TEST_F(SettingsStores, GetWithoutOutputTestsOnly) {
  Context c(1);
  FavoriteContext view = c.view();
  ASSERT_EQ(favorites.Add(u"Office", &view, 0), 1);
  std::string before = file_bytes();
  EXPECT_EQ(favorites.Get(u"Office", nullptr, 0), 1);
  EXPECT_EQ(favorites.Get(u"Home", nullptr, 0), 0);
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(SettingsStores, SaveCurrentKeepsOneEntry) {
  Context first(1), second(2);
  FavoriteContext a = first.view(), b = second.view();
  ASSERT_EQ(favorites.SaveCurrent(u"Morning", &a, 0), 1);
  ASSERT_EQ(favorites.SaveCurrent(u"Evening", &b, 0), 1);
  EXPECT_EQ(file_bytes(), Prepared("", 0, Obj("Evening", "binary", Packed(second), 0), 1));
  EXPECT_EQ(favorites.Count(), 0);  // the favourites themselves are untouched
}

TEST_F(SettingsStores, AddOfAnExistingNameReplacesAndMovesIt) {
  ASSERT_EQ(add_paper(u"A", 290, 3000), 1);
  ASSERT_EQ(add_paper(u"B", 291, 3000), 1);
  ASSERT_EQ(add_paper(u"A", 292, 4000), 1);
  EXPECT_EQ(Names(papers), (std::vector<std::u16string>{u"B", u"A"}));
  CustomPaperRecord got;
  ASSERT_EQ(papers.Get(u"A", &got, 0), 1);
  EXPECT_EQ(got.PaperCode, 292u);
  EXPECT_EQ(got.Width, 4000);
  CustomPaperRecord b = Paper(291, 3000), a = Paper(292, 4000);
  EXPECT_EQ(
      file_bytes(),
      Prepared("", 0, "", 0, Obj("B", "binary", Bytes(&b, 72), 0) + Obj("A", "binary", Bytes(&a, 72), 0), 2));
}

TEST_F(SettingsStores, RemoveClosesTheGap) {
  for (const char16_t* n : {u"A", u"B", u"C"}) ASSERT_EQ(add_paper(n, 290, 3000), 1);
  std::string before = file_bytes();
  EXPECT_EQ(papers.Remove(u"X"), 0);
  EXPECT_EQ(file_bytes(), before);  // byte for byte
  EXPECT_EQ(papers.Remove(u"B"), 1);
  EXPECT_EQ(Names(papers), (std::vector<std::u16string>{u"A", u"C"}));
  EXPECT_EQ(papers.Count(), 2);
  EXPECT_EQ(papers.Get(u"B", nullptr, 0), 0);
}

TEST_F(SettingsStores, ListInFileOrderUpToTheMaximum) {
  for (const char16_t* n : {u"Draft", u"draft", u"Final"}) ASSERT_EQ(add_paper(n, 290, 3000), 1);
  EXPECT_EQ(papers.Count(), 3);  // names differing in case are two entries
  EXPECT_EQ(papers.List(nullptr, 0), 3);
  NameList* list = CreateNameList();
  ASSERT_EQ(papers.List(list->names, 2), 2);
  EXPECT_EQ(std::u16string(list->names[0]), u"Draft");
  EXPECT_EQ(std::u16string(list->names[1]), u"draft");
  EXPECT_EQ(list->names[2][0], 0);
  FreeNameList(list);
}

// A branch with more entries than a name list holds, written by other means: counted and listed
// alike, as its first 32, so a listing sized by the count fits its list.
TEST_F(SettingsStores, CountAndListAgreeBeyondANameList) {
  std::string entries;
  for (int i = 0; i < 40; ++i) entries += Obj("P" + std::to_string(i), "binary", std::string(72, '\0'), 0);
  put_file(Prepared("", 0, "", 0, entries, 40));
  ASSERT_EQ(papers.Count(), 32);
  std::vector<std::vector<WCHAR>> buffers(40, std::vector<WCHAR>(64, u'#'));
  std::vector<WCHAR*> names;
  for (auto& b : buffers) names.push_back(b.data());
  EXPECT_EQ(papers.List(names.data(), 40), 32);
  EXPECT_EQ(std::u16string(names[31]), u"P31");
  EXPECT_EQ(buffers[32][0], u'#');
  EXPECT_EQ(papers.Get(u"P39", nullptr, 0), 1);  // still there, only not listed

  // A count of 0 from a damaged file hides the entries from every operation alike.
  put_file(Prepared("", 0, "", 0, entries, 0));
  EXPECT_EQ(papers.Count(), 0);
  EXPECT_EQ(papers.List(names.data(), 40), 0);
  EXPECT_EQ(papers.Get(u"P0", nullptr, 0), 0);
}

TEST_F(SettingsStores, WatermarksByStoredSize) {
  WatermarkRecord mark;
  std::memset(&mark, 0x5A, sizeof(mark));
  ASSERT_EQ(watermarks.Add(u"Secret", &mark, sizeof(mark)), 1);
  WatermarkRecord got;
  EXPECT_EQ(watermarks.Get(u"Secret", &got, 800), 0);
  ASSERT_EQ(watermarks.Get(u"Secret", &got, sizeof(got)), 1);
  EXPECT_EQ(std::memcmp(&got, &mark, sizeof(mark)), 0);
  EXPECT_EQ(file_bytes(), Prepared("", 0, "", 0, "", 0, Obj("Secret", "binary", Bytes(&mark, 816), 0), 1));
  EXPECT_EQ(watermarks.SaveCurrent(u"Secret", &mark, sizeof(mark)), 0);
  EXPECT_EQ(papers.SaveCurrent(u"Secret", &mark, 72), 0);
  EXPECT_EQ(watermarks.Add(u"Bad", &mark, -1), 0);
  EXPECT_EQ(watermarks.Count(), 1);
}

// Names of 32 characters or more are refused by every operation that takes one, without touching
// the file: cut to 31 they could meet another entry.
TEST_F(SettingsStores, NameLengths) {
  const std::u16string longest(31, u'n');
  const std::u16string refused[] = {std::u16string(32, u'n'), std::u16string(33, u'n')};
  Context c(1);
  FavoriteContext view = c.view();
  CustomPaperRecord paper = Paper(290, 3000);
  WatermarkRecord mark{};
  ASSERT_EQ(favorites.Add(longest.c_str(), &view, 0), 1);
  ASSERT_EQ(papers.Add(longest.c_str(), &paper, 0), 1);
  ASSERT_EQ(watermarks.Add(longest.c_str(), &mark, sizeof(mark)), 1);
  std::string before = file_bytes();
  for (const std::u16string& name : refused) {
    SCOPED_TRACE(name.size());
    const char16_t* n = name.c_str();
    EXPECT_EQ(favorites.Add(n, &view, 0), 0);
    EXPECT_EQ(favorites.SaveCurrent(n, &view, 0), 0);
    EXPECT_EQ(favorites.Get(n, nullptr, 0), 0);
    EXPECT_EQ(favorites.Remove(n), 0);
    EXPECT_EQ(papers.Add(n, &paper, 0), 0);
    EXPECT_EQ(papers.Get(n, nullptr, 0), 0);
    EXPECT_EQ(papers.Remove(n), 0);
    EXPECT_EQ(watermarks.Add(n, &mark, sizeof(mark)), 0);
    EXPECT_EQ(watermarks.Get(n, &mark, sizeof(mark)), 0);
    EXPECT_EQ(watermarks.Remove(n), 0);
  }
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(Names(papers), std::vector<std::u16string>{longest});
  EXPECT_EQ(favorites.Get(longest.c_str(), nullptr, 0), 1);
}

TEST_F(SettingsStores, FavoritePrepareLeavesOutTheWatermarks) {
  std::filesystem::remove(file_host());
  ASSERT_EQ(favorites.Prepare(), 1);
  EXPECT_EQ(papers.Count(), 0);
  WatermarkRecord mark{};
  EXPECT_EQ(watermarks.Add(u"Secret", &mark, sizeof(mark)), 0);
  EXPECT_EQ(watermarks.List(nullptr, 0), 0);
  std::string ui = Obj("savesetting", "null", "", 0) + Obj("cursetting", "null", "", 0) +
                   Obj("cuspapersetting", "null", "", 0);
  EXPECT_EQ(file_bytes(), Obj("cfgobj", "null", "", 2, Version() + Obj("UIParam", "null", "", 3, ui)));
  ASSERT_EQ(watermarks.Prepare(), 1);
  EXPECT_EQ(file_bytes(), Prepared());
  EXPECT_EQ(watermarks.Add(u"Secret", &mark, sizeof(mark)), 1);
}

TEST_F(SettingsStores, MissingBranchesFailWithoutWriting) {
  std::filesystem::remove(file_host());
  // A missing file is created by the first operation, but has no branches yet.
  EXPECT_EQ(add_paper(u"A", 290, 3000), 0);
  EXPECT_EQ(file_bytes().size(), 114u);
  const std::string no_branch = Obj("cfgobj", "null", "", 2, Version() + Obj("UIParam", "null", "", 0));
  put_file(no_branch);
  EXPECT_EQ(add_paper(u"A", 290, 3000), 0);
  EXPECT_EQ(papers.Count(), 0);
  EXPECT_EQ(file_bytes(), no_branch);
}

// A file without "version" serves as usual; the next Prepare replaces it by a new one.
TEST_F(SettingsStores, FileWithoutVersion) {
  std::string ui = Obj("savesetting", "null", "", 0) + Obj("cursetting", "null", "", 0) +
                   Obj("cuspapersetting", "null", "", 0) + Obj("watermarksetting", "null", "", 0);
  put_file(Obj("cfgobj", "null", "", 1, Obj("UIParam", "null", "", 4, ui)));
  ASSERT_EQ(add_paper(u"A", 290, 3000), 1);
  EXPECT_EQ(papers.Get(u"A", nullptr, 0), 1);
  EXPECT_EQ(Names(papers), std::vector<std::u16string>{u"A"});
  ASSERT_TRUE(PrepareSettingsFile());
  EXPECT_EQ(file_bytes(), Prepared());
}

// A branch parent whose count a damaged file left far below zero hides every child appended to
// it: Prepare gives up without writing rather than adding branches on every call.
TEST_F(SettingsStores, PrepareLeavesAFileItCannotMend) {
  const std::string hidden = Obj("cfgobj", "null", "", 2, Version() + Obj("UIParam", "null", "", -9));
  put_file(hidden);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(PrepareSettingsFile());
    EXPECT_EQ(file_bytes(), hidden);
  }
  // A count of 0 is mended: the branch appended first makes the count 1, which finds them all.
  put_file(Obj("cfgobj", "null", "", 2, Version() + Obj("UIParam", "null", "", 0)));
  EXPECT_TRUE(PrepareSettingsFile());
  EXPECT_EQ(file_bytes(), Prepared());
}

TEST_F(SettingsStores, NameLists) {
  NameList* list = CreateNameList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 32);
  EXPECT_EQ(list->width, 64);
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 64; ++j) ASSERT_EQ(list->names[i][j], 0);
  EXPECT_TRUE(NameListContains(list, u""));  // an empty buffer holds the empty name
  for (int i = 0; i < 32; ++i) {
    list->names[i][0] = u'a';
    list->names[i][1] = static_cast<WCHAR>(u'A' + i);
  }
  EXPECT_FALSE(NameListContains(list, u""));
  EXPECT_TRUE(NameListContains(list, u"aC"));
  EXPECT_FALSE(NameListContains(list, u"ac"));
  EXPECT_FALSE(NameListContains(list, u"aCx"));
  EXPECT_FALSE(NameListContains(list, u"a"));
  FreeNameList(list);

  void* block = std::malloc(16);
  FreeAndClear(&block);
  EXPECT_EQ(block, nullptr);
  FreeAndClear(&block);  // null stays null
}

TEST_F(SettingsStores, CustomPaperLookupByCode) {
  ASSERT_EQ(add_paper(u"Small", 290, 2000), 1);
  ASSERT_EQ(add_paper(u"Wide", 300, 3000), 1);
  ASSERT_EQ(add_paper(u"Wider", 300, 4000), 1);
  CustomPaperRecord got;
  ASSERT_TRUE(FindCustomPaperByCode(300, &got));
  EXPECT_EQ(got.Width, 3000);  // the first in file order
  ASSERT_TRUE(FindCustomPaper(290, &got));
  EXPECT_EQ(got.Width, 2000);
  EXPECT_FALSE(FindCustomPaper(301, &got));
  EXPECT_EQ(got.Width, 4000);  // the last record read

  // Paper sizes by code reach the store.
  WORD size[6] = {};
  int lookup = 0;
  GetPaperSize(&lookup, 300, 0, size, FALSE);
  EXPECT_EQ(size[0], 3000);
  EXPECT_EQ(size[1], 5000);
  EXPECT_EQ(size[2], 95);
  GetPaperSize(&lookup, 301, 0, size, FALSE);
  EXPECT_EQ(size[0], 4960);
}

// Only FindCustomPaper prepares the file; the lookup by code reads it as it stands.
TEST_F(SettingsStores, OnlyFindCustomPaperPrepares) {
  std::filesystem::remove(file_host());
  CustomPaperRecord got;
  EXPECT_FALSE(FindCustomPaperByCode(290, &got));
  EXPECT_EQ(file_bytes().size(), 114u);
  EXPECT_FALSE(FindCustomPaper(290, &got));
  EXPECT_EQ(file_bytes(), Prepared());
}

}  // namespace
