// The favourites of the basic page on a staged root: the sheet through DocumentPropertiesW, the
// favourites store of the settings file and the settings the caller gets.
#include "page_sheet_test.h"

#include "settings_stores.h"

#include <win/user.h>

#include <memory>

namespace {

class Favourites : public PageSheetTest {
 protected:
  void SetUp() override {
    PageSheetTest::SetUp();
    ASSERT_TRUE(PrepareSettingsFile());
  }
  static std::vector<std::u16string> names() {
    std::vector<std::u16string> out;
    FavoriteStore store;
    NameList* list = CreateNameList();
    const int n = store.List(list->names, list->count);
    for (int i = 0; i < n; ++i) out.emplace_back(list->names[i]);
    FreeNameList(list);
    return out;
  }
  static void add(const std::u16string& name, std::vector<BYTE> settings) {
    auto* record = reinterpret_cast<DriverDevmode*>(settings.data());
    PrivateDevmode* priv = &record->priv;
    DEVMODEW* pub = &record->dm;
    FavoriteContext view{record, &priv, &pub};
    FavoriteStore store;
    ASSERT_EQ(store.Add(name.c_str(), &view, 0), 1);
  }
  static bool get(const std::u16string& name, DriverDevmode* out) {
    PrivateDevmode* priv = nullptr;
    DEVMODEW* pub = nullptr;
    FavoriteContext view{out, &priv, &pub};
    FavoriteStore store;
    return store.Get(name.c_str(), &view, 0) == 1;
  }
  static std::string joined(const std::vector<std::u16string>& list) {
    std::string s;
    for (const auto& n : list) s += (s.empty() ? "" : "|") + std::string(n.begin(), n.end());
    return s;
  }
};

using Names = std::vector<std::u16string>;

TEST_F(Favourites, AFreshUserGetsTheFactoryFavouriteAndTheCallersName) {
  std::vector<BYTE> in = defaults();
  std::char_traits<char16_t>::copy(as_settings(in).priv.FavoriteName, u"Office", 7);
  ASSERT_EQ(prompt("items 1009 = Factory defaults|Office\ntext 1009 = Office\nenabled 1182 = yes\n"
                   "enabled 1181 = no\nok\n", in),
            IDOK);
  EXPECT_EQ(names(), (Names{u"Factory defaults", u"Office"}));
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), u"Office");
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Favourites, TheFactoryNameOnOtherPaperStartsAsModified) {
  std::vector<BYTE> in = defaults();
  as_settings(in).dm.dmPaperSize = DMPAPER_LETTER;  // the staged locale is an A4 one
  ASSERT_EQ(prompt("text 1009 = Custom settings\nenabled 1182 = no\nok\n", in), IDOK);
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), u"Custom settings");
  // The factory favourite was put into the store, the modified name was not.
  EXPECT_EQ(names(), (Names{u"Factory defaults"}));
}

TEST_F(Favourites, SaveAskesBeforeReplacingAndMovesTheNameToTheEnd) {
  std::vector<BYTE> two = defaults();
  as_settings(two).dm.dmCopies = 2;
  add(u"Factory defaults", defaults());
  add(u"Draft", two);
  add(u"Report", defaults());
  // A name typed with a point loses it at once; the save button comes with a name.
  ASSERT_EQ(prompt("focus 1019\nkey 1019 end\nkey 1019 back\ntype 1019 7\nfocus 1009\nkey 1009 end\nkey 1009 shift+home\n"
                   "type 1009 Dr.aft\ntext 1009 = Draft\nenabled 1181 = yes\nanswer no\nclick 1181\n"
                   "items 1009 = Factory defaults|Draft|Report\nok\n"),
            IDOK);
  DriverDevmode kept{};
  ASSERT_TRUE(get(u"Draft", &kept));
  EXPECT_EQ(kept.dm.dmCopies, 2);  // No: the stored favourite is unchanged
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, u"A favourite of this name exists. Replace it?");

  ASSERT_EQ(prompt("focus 1019\nkey 1019 end\nkey 1019 back\ntype 1019 7\nfocus 1009\nkey 1009 end\nkey 1009 shift+home\n"
                   "type 1009 Draft\nanswer yes\nclick 1181\nitems 1009 = Factory defaults|Report|Draft\n"
                   "enabled 1182 = yes\nenabled 1181 = no\nok\n"),
            IDOK);
  ASSERT_TRUE(get(u"Draft", &kept));
  EXPECT_EQ(kept.dm.dmCopies, 7);
  EXPECT_EQ(names(), (Names{u"Factory defaults", u"Report", u"Draft"}));
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), u"Draft");
  EXPECT_EQ(out().dm.dmCopies, 7);

  // The modified-settings name cannot be saved.
  ASSERT_EQ(prompt("focus 1009\nkey 1009 end\nkey 1009 shift+home\ntype 1009 Custom settings\nenabled 1181 = no\nok\n"), IDOK);
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(Favourites, LoadSaveAndDeleteRoundTrip) {
  add(u"Factory defaults", defaults());
  std::vector<BYTE> in = defaults();
  // Saved from the page with three copies and reverse order.
  ASSERT_EQ(prompt("focus 1019\nkey 1019 end\nkey 1019 back\ntype 1019 3\ncheck 1394 on\nfocus 1009\n"
                   "key 1009 end\nkey 1009 shift+home\ntype 1009 Three\nclick 1181\nok\n", in),
            IDOK);
  EXPECT_EQ(names(), (Names{u"Factory defaults", u"Three"}));
  // Loaded on a sheet over the defaults.
  ASSERT_EQ(prompt("select 1009 Three\ntext 1019 = 3\nchecked 1394 = on\nenabled 1182 = yes\nok\n"), IDOK);
  EXPECT_EQ(out().dm.dmCopies, 3);
  EXPECT_EQ(out().priv.option_Opposite, 1);
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), u"Three");
  // Restored to the factory's five settings: copies and reverse order go back.
  ASSERT_EQ(prompt("select 1009 Three\nclick 1064\ntext 1019 = 1\nchecked 1394 = off\nok\n"), IDOK);
  EXPECT_EQ(out().dm.dmCopies, 1);
  EXPECT_EQ(out().priv.option_Opposite, 0);
  // Deleted: gone from the store and the list.
  ASSERT_EQ(prompt("select 1009 Three\nclick 1182\nitems 1009 = Factory defaults\nok\n"), IDOK);
  EXPECT_EQ(names(), (Names{u"Factory defaults"}));
  // The last one stays; the page keeps the button disabled for it, so the command is posted.
  PagePoster poster(1453, 1414, {{0, WM_COMMAND, MAKEWPARAM(1182, BN_CLICKED), -1}});
  ASSERT_EQ(prompt("enabled 1182 = no\nanswer ok\nwait 300\nok\n"), IDOK);
  EXPECT_TRUE(poster.join());
  EXPECT_EQ(names(), (Names{u"Factory defaults"}));
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, u"The default settings can not be deleted");
  EXPECT_EQ(boxes()[0].caption, u"Error");
}

TEST_F(Favourites, ALoadedFavouriteLosesWhatNoLongerExistsAndIsRepaired) {
  add(u"Factory defaults", defaults());
  // A custom paper and a watermark that were deleted since the favourite was saved.
  std::vector<BYTE> gone = defaults();
  as_settings(gone).dm.dmPaperSize = 300;
  as_settings(gone).priv.WatermarkData.Index = 77;
  add(u"Gone", gone);
  WatermarkStore marks;
  WatermarkRecord first{};
  first.Index = 5;
  first.Kind = 1;
  std::char_traits<char16_t>::copy(first.Name, u"First", 5);
  ASSERT_EQ(marks.Add(first.Name, &first, sizeof first), 1);
  // A settings file written by someone else: values no page would give.
  std::vector<BYTE> crafted = defaults();
  as_settings(crafted).dm.dmCopies = 30000;
  as_settings(crafted).dm.dmOrientation = 7;
  as_settings(crafted).dm.dmCollate = 9;
  as_settings(crafted).priv.FavoriteName[0] = u'X';
  std::memset(as_settings(crafted).priv.CustomPaperSize, 0x41, sizeof as_settings(crafted).priv.CustomPaperSize);
  add(u"Crafted", crafted);
  const DriverDevmode base = as_settings(crafted = defaults());

  ASSERT_EQ(prompt("select 1009 Gone\nok\n"), IDOK);
  EXPECT_EQ(out().dm.dmPaperSize, DMPAPER_A4);
  EXPECT_EQ(out().priv.WatermarkData.Index, 5);
  EXPECT_EQ(std::u16string(out().priv.WatermarkData.Name), u"First");

  ASSERT_EQ(prompt("select 1009 Crafted\nok\n"), IDOK);
  EXPECT_EQ(out().dm.dmCopies, base.dm.dmCopies);
  EXPECT_EQ(out().dm.dmOrientation, base.dm.dmOrientation);
  EXPECT_EQ(out().dm.dmCollate, base.dm.dmCollate);
  const BYTE* sizes = reinterpret_cast<const BYTE*>(out().priv.CustomPaperSize);
  EXPECT_TRUE(std::all_of(sizes, sizes + sizeof out().priv.CustomPaperSize, [](BYTE b) { return b != 0x41; }));
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), u"Crafted");
}

}  // namespace

namespace {

TEST_F(Favourites, ASeventeenthFavouriteIsRefused) {
  for (int i = 0; i < 16; ++i) add(i == 0 ? u"Factory defaults" : u"Set" + std::u16string(1, u'a' + i), defaults());
  ASSERT_EQ(prompt("focus 1009\nkey 1009 end\nkey 1009 shift+home\ntype 1009 Extra\nanswer ok\nclick 1181\nok\n"), IDOK);
  EXPECT_EQ(names().size(), 16u);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, u"At most 16 favourites can be saved.");
  EXPECT_NE(std::u16string(out().priv.FavoriteName), u"Extra");
}

class ArabicFavourites : public Favourites {
 protected:
  const char* language() const override { return "Arabic"; }
};

TEST_F(ArabicFavourites, TheQuestionReadsRightToLeft) {
  add(u"Draft", defaults());
  ASSERT_EQ(prompt("focus 1009\nkey 1009 end\nkey 1009 shift+home\ntype 1009 Draft\nanswer no\nclick 1181\nok\n"), IDOK);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].caption, u"تحذير");
  EXPECT_EQ(boxes()[0].flags & (MB_RTLREADING | MB_RIGHT | MB_YESNO), UINT(MB_RTLREADING | MB_RIGHT | MB_YESNO));
}

}  // namespace

namespace {

// The settings file lost the factory favourite after the page put it there (it could not be
// written at start-up, in effect): the defaults button takes the process-wide defaults.
TEST_F(Favourites, DefaultsWithoutAFactoryFavouriteComeFromTheDefaultSettings) {
  std::atomic<bool> done{false};
  std::thread remover([&] {
    for (int i = 0; i < 2500 && !done; ++i) {
      HWND page = FindPage(1453, 1414);
      WCHAR copies[8] = {};
      if (page) GetDlgItemTextW(page, 1019, copies, 8);
      if (page && std::u16string(copies) == u"5" && GetFocus() != GetDlgItem(page, 1019)) {
        FavoriteStore store;
        store.Remove(u"Factory defaults");
        PostMessageW(page, WM_COMMAND, MAKEWPARAM(1064, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(page, 1064)));
        done = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const LONG answer = prompt("focus 1019\nkey 1019 end\nkey 1019 back\ntype 1019 5\nfocus 1008\nwait 500\n"
                             "text 1019 = 1\nok\n");
  done = true;
  remover.join();
  ASSERT_EQ(answer, IDOK);
  EXPECT_EQ(out().dm.dmCopies, 1);
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), u"Custom settings");
  EXPECT_EQ(names(), (Names{}));
}

}  // namespace
