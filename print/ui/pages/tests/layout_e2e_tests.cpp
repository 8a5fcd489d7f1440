// The layout page, the advanced dialog and the device page shown by the spooler with the fixture
// libraries installed beside the driver UI, driven by the window layer's steps; the DEVMODE the
// caller gets back after OK is checked field by field.
#include "page_sheet_test.h"

#include "devmode_model.h"
#include "ui_context.h"

#include <gtest/gtest.h>
#include <win/commctrl.h>
#include <win/user.h>

#include <algorithm>
#include <functional>

namespace {

class PagesE2e : public PageSheetTest {
 protected:
  // The root's own locale, a Letter one.
  int locale() const override { return kUnitedStates; }
  void SetUp() override {
    PageSheetTest::SetUp();
    ReleaseProcessState();
    // The layout page's tab follows the pages whose templates the language library holds.
    HMODULE language = LoadLibraryW(driver_file(u"T7415enus.dll").c_str());
    ASSERT_NE(language, nullptr);
    for (int id : {111, 693})
      if (FindResourceW(language, MAKEINTRESOURCEW(id), RT_DIALOG)) ++layout_tab_;
    FreeLibrary(language);
    strings_ = english_strings(
        {5004, 5005, 5032, 5035, 5043, 5044, 5045, 5048, 5028, 5029, 5046, 5047, 408, 2068, 154, 155, 410, 412});
  }
  void TearDown() override {
    ReleaseProcessState();
    PageSheetTest::TearDown();
  }

  // A fresh record of this driver with its defaults, made in this process.
  static std::vector<BYTE> fresh_record() {
    std::vector<BYTE> bytes(sizeof(DriverDevmode));
    SetDefaultDevmode(reinterpret_cast<DriverDevmode*>(bytes.data()), kSheetPrinter);
    return bytes;
  }
  static DriverDevmode* as_record(std::vector<BYTE>& bytes) { return &as_settings(bytes); }

  // The document sheet on the layout page over `in` (a fresh record when empty) with the steps.
  LONG sheet(const std::string& text, std::vector<BYTE> in, DWORD more = 0) {
    if (in.empty()) in = fresh_record();
    return prompt_tab(layout_tab_, text, std::move(in), more);
  }
  // Another language chosen for the driver, its library installed beside the English one.
  void switch_language(const std::string& language) {
    install_language(language);
    ReleaseProcessState();
  }

 public:
  std::string text(UINT id) { return Utf8(strings_[id]); }

 protected:
  int layout_tab_ = 0;
  std::map<UINT, std::u16string> strings_;
};

// ---- the layout page ----

struct LayoutCase {
  const char* name;
  std::function<void(DriverDevmode&)> in;
  std::function<std::string(PagesE2e&)> steps;
  std::function<void(const DriverDevmode&)> check;
  std::vector<UINT> boxes;  // the warnings shown, caption 5004 each
};

class LayoutPage : public PagesE2e {};

// The zoom box's three characters taken back one by one.
const std::string kClear = "focus 1025\n" + EraseSteps(1025, 3) + "text 1025 = \n";

TEST_F(LayoutPage, CasesCheckedInTheReturnedDevmode) {
  const LayoutCase cases[] = {
      {"4 pages per sheet at zoom 100", nullptr,
       [](PagesE2e& t) {
         return "select 1044 #2\nenabled 1025 = no\ntext 1025 = 100\nvisible 1452 = yes\nhover 1452 = " +
                t.text(5043) + "\nenabled 1046 = yes\nok\n";
       },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.MultipleUp, 4);
         EXPECT_EQ(d.priv.PageOrder, 2);
         EXPECT_EQ(d.priv.scale, 100);
       },
       {}},
      {"2 pages per sheet at zoom 150", [](DriverDevmode& d) { d.priv.scale = 150; },
       [](PagesE2e&) { return "text 1025 = 150\nenabled 1025 = yes\nanswer OK\nselect 1044 #1\nok\n"; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.MultipleUp, 1);
         EXPECT_EQ(d.priv.scale, 150);
       },
       {5044}},
      {"the poster at zoom 150", [](DriverDevmode& d) { d.priv.scale = 150; },
       [](PagesE2e&) { return "answer OK\nselect 1044 #4\nok\n"; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.MultipleUp, 1);
         EXPECT_EQ(d.priv.scale, 150);
       },
       {5045}},
      {"the poster at zoom 100", nullptr, [](PagesE2e&) { return "select 1044 #4\nenabled 1025 = no\nok\n"; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.MultipleUp, 22);
         EXPECT_EQ(d.priv.PageOrder, 0);
       },
       {}},
      {"the poster under two-sided printing falls back to one page",
       [](DriverDevmode& d) {
         d.priv.Duplex = 5;  // the basic page's two-sided box, applied
         d.priv.MultipleUp = 4;
         d.priv.PageOrder = 3;
         d.priv.PageBorder = 1;
       },
       [](PagesE2e&) { return "answer OK\nselect 1044 #4\nenabled 1046 = no\nok\n"; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.MultipleUp, 1);
         EXPECT_EQ(d.priv.PageOrder, 0);
         EXPECT_EQ(d.priv.PageBorder, 0);
       },
       {5032}},
      {"the poster with a watermark is refused",
       [](DriverDevmode& d) {
         d.priv.WatermarkData.Index = 1;
         d.priv.MultipleUp = 2;
       },
       [](PagesE2e&) { return "answer OK\nselect 1044 #4\nok\n"; },
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.MultipleUp, 2); }, {2068}},
      {"negative printing refuses 2 pages and keeps the zoom locked", [](DriverDevmode& d) { d.priv.Negative = 1; },
       [](PagesE2e& t) {
         return "enabled 1025 = no\nhover 1452 = " + t.text(5047) +
                "\nanswer OK\nselect 1044 #1\nenabled 1025 = no\nok\n";
       },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.MultipleUp, 1);
         EXPECT_EQ(d.priv.Negative, 1);
         EXPECT_EQ(d.priv.scale, 100);
       },
       {5048}},
      {"landscape lists its own order strings and portrait its own again",
       [](DriverDevmode& d) {
         d.priv.MultipleUp = 2;
         d.priv.PageOrder = 1;
       },
       [](PagesE2e& t) {
         return "items 1046 = " + t.text(154) + "|" + t.text(155) + "\nselection 1046 = 1\nclick 1240\nitems 1046 = " +
                t.text(410) + "|" + t.text(412) + "\nselection 1046 = 0\nselect 1046 #1\nclick 1125\nitems 1046 = " +
                t.text(154) + "|" + t.text(155) + "\nselection 1046 = 0\nok\n";
       },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.dm.dmOrientation, 1);
         EXPECT_EQ(d.priv.PageOrder, 0);
         EXPECT_EQ(d.priv.MultipleUp, 2);
       },
       {}},
      {"landscape kept", nullptr, [](PagesE2e&) { return "click 1240\nchecked 1240 = on\nchecked 1125 = off\nok\n"; },
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmOrientation, 2); }, {}},
      {"a zoom of 401 typed becomes 400", nullptr,
       [](PagesE2e&) { return kClear + "type 1025 401\ntext 1025 = 400\nok\n"; },
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.scale, 400); }, {}},
      {"a zoom of 24 becomes 25 when the box loses the focus", nullptr,
       [](PagesE2e&) {
         return kClear + "type 1025 24\ntext 1025 = 24\nfocus 1044\ntext 1025 = 25\nok\n";
       },
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.scale, 25); }, {}},
      {"order and border of 4 pages", [](DriverDevmode& d) { d.priv.MultipleUp = 4; },
       [](PagesE2e&) { return "select 1046 #3\nselect 1393 #1\nok\n"; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.PageOrder, 5);
         EXPECT_EQ(d.priv.PageBorder, 1);
       },
       {}},
      {"a booklet shows the pages list disabled and the defaults clear it",
       [](DriverDevmode& d) {
         d.priv.BookletFlag = 1;
         d.priv.Duplex = 3;
         d.priv.MultipleUp = 2;
       },
       [](PagesE2e&) {
         return "enabled 1044 = no\nvisible 1454 = no\nchecked 1454 = on\nclick 1064\nenabled 1044 = yes\n"
                "checked 1454 = off\nok\n";
       },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.BookletFlag, 0);
         EXPECT_EQ(d.priv.MultipleUp, 1);
       },
       {}},
      {"defaults", [](DriverDevmode& d) {
         d.priv.MultipleUp = 9;
         d.priv.PageOrder = 4;
         d.priv.PageBorder = 1;
         d.dm.dmOrientation = 2;
       },
       [](PagesE2e&) { return "click 1064\nselection 1044 = 0\nenabled 1025 = yes\nchecked 1125 = on\nok\n"; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.MultipleUp, 1);
         EXPECT_EQ(d.priv.PageOrder, 0);
         EXPECT_EQ(d.priv.PageBorder, 0);
         EXPECT_EQ(d.dm.dmOrientation, 1);
         EXPECT_EQ(d.priv.scale, 100);
       },
       {}},
      {"negative printing with 4 pages gives both reasons",
       [](DriverDevmode& d) {
         d.priv.Negative = 1;
         d.priv.MultipleUp = 4;
         d.priv.PageOrder = 2;
       },
       [](PagesE2e& t) { return "hover 1452 = " + t.text(5047) + t.text(408) + t.text(5043) + "\nok\n"; },
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.MultipleUp, 4); }, {}},
      {"a MultipleUp no entry holds is shown as one page", [](DriverDevmode& d) { d.priv.MultipleUp = 3; },
       [](PagesE2e&) { return "selection 1044 = 0\nok\n"; },
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.MultipleUp, 3); }, {}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    winp::ui::clear_message_boxes();
    std::vector<BYTE> in = fresh_record();
    if (c.in) c.in(*as_record(in));
    ASSERT_EQ(sheet(c.steps(*this), in), IDOK);  // every step played
    c.check(out());
    auto shown = boxes();
    ASSERT_EQ(shown.size(), c.boxes.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(Utf8(shown[i].caption), text(5004));
      EXPECT_EQ(Utf8(shown[i].text), Utf8(strings_[c.boxes[i]]).empty() ? "?" : text(c.boxes[i]));
    }
  }
}

// With ScaleFlag 2 leaving the page takes the zoom box into ScaleRadio, and a box without a
// zoom keeps the user on the page.
TEST_F(LayoutPage, LeavingThePageWithTheScaleFlag) {
  std::vector<BYTE> in = fresh_record();
  as_record(in)->priv.ScaleFlag = 2;
  as_record(in)->priv.ScaleRadio = 100;
  ASSERT_EQ(sheet(kClear + "type 1025 150\nactivate 0\nok\n", in), IDOK);
  EXPECT_EQ(out().priv.ScaleRadio, 150);
  EXPECT_EQ(out().priv.scale, 150);
  // Emptied and left by its tab: refused, the steps end there and the idle sheet is cancelled.
  speed_up_clock(1000);
  EXPECT_EQ(prompt_refused("activate " + std::to_string(layout_tab_) + "\n" + kClear + "activate 0\nok\n", in),
            IDCANCEL);
  const std::vector<std::string> refused = failed_;
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0].find("line 8"), std::string::npos) << refused[0];
  // A zoom below the range typed and left by the focus: the nearer limit, taken at OK.
  ASSERT_EQ(sheet(kClear + "type 1025 24\nfocus 1044\ntext 1025 = 25\nok\n", in),
            IDOK);
  EXPECT_EQ(out().priv.ScaleRadio, 25);
  EXPECT_EQ(out().priv.scale, 25);
}

// A change writes the modified-settings name, string 5005 cut to 23 characters.
TEST_F(LayoutPage, AChangeNamesTheSettingsModified) {
  ASSERT_EQ(sheet("enabled 1393 = no\nselect 1044 #1\nselect 1393 #1\nok\n", {}), IDOK);
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), strings_[5005].substr(0, 23));
  EXPECT_EQ(out().priv.PageBorder, 1);
  EXPECT_EQ(out().priv.MultipleUp, 2);
}

// The basic page's two-sided box (dmDuplex 5 until the apply) refuses the poster on this page.
TEST_F(LayoutPage, PosterAfterTheBasicPagesTwoSidedBox) {
  std::vector<BYTE> in = fresh_record();
  as_record(in)->priv.MultipleUp = 4;
  as_record(in)->priv.PageOrder = 2;
  ASSERT_EQ(sheet("activate 0\ncheck 1414 on\nactivate " + std::to_string(layout_tab_) +
                       "\nanswer OK\nselect 1044 #4\nselection 1044 = 0\nok\n",
                   in),
            IDOK);
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(Utf8(shown[0].text), text(5032));
  EXPECT_EQ(out().priv.MultipleUp, 1);
  EXPECT_EQ(out().priv.PageOrder, 0);
  EXPECT_EQ(out().priv.Duplex, 5);
}

TEST_F(LayoutPage, CancelChangesNothing) {
  EXPECT_EQ(sheet("select 1044 #2\nclick 1240\ncancel\n", {}), IDCANCEL);
  EXPECT_EQ(out_, std::vector<BYTE>(sizeof(DriverDevmode), kUntouched));
}

TEST_F(LayoutPage, ReadOnlySheetDisablesTheControls) {
  EXPECT_EQ(sheet("enabled 1044 = no\nenabled 1025 = no\nenabled 1064 = no\nenabled 1443 = no\ncancel\n", {},
                   DM_NOPERMISSION),
            IDCANCEL);
}

TEST_F(LayoutPage, HelpTopicsOfTheControls) {
  EXPECT_EQ(sheet("help 1044\nhelp 1240\nhelp 1413\nhelp 1064\nclick 9\nclick 1413\nhelp 1394\nhelp 1414\n"
                   "help 1415\nhelp 1416\nhelp 1438\nhelp 1064\ncancel\ncancel\n",
                   {}),
            IDCANCEL);
  // The page's controls, the sheet's Help button, then the advanced dialog's controls.
  EXPECT_EQ(help_topics(), (std::vector<std::string>{"1172", "1165", "1125", "2004", "506", "1712", "1736", "1702", "1711",
                                               "1456", "2005"}));
}

// In a right-to-left language the warnings read from the right and the pictures 1387 and 1412
// are left out; in English they are drawn, told by their fixture colours.
TEST_F(LayoutPage, ArabicWarningsAndPictures) {
  ASSERT_EQ(sheet("rect 0\nrect 1387\nrect 1412\nrect 1388\nsnapshot C:\\layout-english.png\ncancel\n", {}), IDCANCEL);
  auto english_rects = rects();
  ASSERT_EQ(english_rects.size(), 4u);

  switch_language("Arabic");
  std::vector<BYTE> in = fresh_record();
  as_record(in)->priv.scale = 150;
  ASSERT_EQ(sheet("rect 0\nrect 1387\nrect 1412\nrect 1388\nsnapshot C:\\layout-arabic.png\nanswer OK\n"
                   "select 1044 #1\nok\n",
                   in),
            IDOK);
  auto arabic_rects = rects();
  ASSERT_EQ(arabic_rects.size(), 4u);
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].flags & (MB_RTLREADING | MB_RIGHT), UINT(MB_RTLREADING | MB_RIGHT));
  EXPECT_EQ(Utf8(shown[0].text), "الصفحات المتعددة تحتاج إلى تكبير 100%.");
  EXPECT_EQ(out().priv.MultipleUp, 1);

  // Inside the coloured frame of the centred picture, above its digits.
  auto centre = [](const std::vector<winp::ui::QueryAnswer>& r, size_t i, int height) {
    const RECT w = parse_rect(r[0].value), c = parse_rect(r[i].value);
    return std::pair<int, int>{(c.left + c.right) / 2 - w.left, (c.top + c.bottom) / 2 - height / 2 + 1 - w.top};
  };
  const Picture english = keep_picture(u"C:\\layout-english.png");
  const Picture arabic = keep_picture(u"C:\\layout-arabic.png");
  ASSERT_FALSE(english.rgb.empty());
  ASSERT_FALSE(arabic.rgb.empty());
  const struct {
    size_t at;
    int id, height;
  } pictures[] = {{1, 4026, 24}, {2, 4027, 24}, {3, 901, 32}};
  for (const auto& [at, id, height] : pictures) {
    auto [ex, ey] = centre(english_rects, at, height);
    auto [ax, ay] = centre(arabic_rects, at, height);
    EXPECT_EQ(english.at(ex, ey), FixtureColour(id)) << id;
    if (id == 901)
      EXPECT_EQ(arabic.at(ax, ay), FixtureColour(id)) << id;
    else
      EXPECT_NE(arabic.at(ax, ay), FixtureColour(id)) << id;
  }
}

TEST_F(LayoutPage, RussianWarnings) {
  switch_language("Russian");
  std::vector<BYTE> in = fresh_record();
  as_record(in)->priv.scale = 150;
  ASSERT_EQ(sheet("answer OK\nselect 1044 #4\nok\n", in), IDOK);
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(Utf8(shown[0].text), "Для плаката нужен масштаб 100%.");
  EXPECT_EQ(shown[0].flags & (MB_RTLREADING | MB_RIGHT), 0u);
}

// Redrawing the lists, the pictures and the preview keeps no GDI object behind.
TEST_F(LayoutPage, RedrawsLeakNoGdiObjects) {
  std::vector<BYTE> in = fresh_record();
  as_record(in)->priv.MultipleUp = 2;
  as_record(in)->priv.scale = 100;
  ASSERT_EQ(sheet("click 1240\nsnapshot C:\\leak-first.png\ncancel\n", in), IDCANCEL);
  const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  std::string many;
  for (int i = 0; i < 100; ++i)
    many += "click 1240\nclick 1125\nsnapshot C:\\leak" + std::to_string(i) + ".png\n";
  ASSERT_EQ(sheet(many + "cancel\n", in), IDCANCEL);
  const DWORD after = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  EXPECT_EQ(after, before);
}

// The preview at zoom 50: the page picture at half size in the top-left corner inside a black
// frame of the full picture's size; the picture told by its fixture colour.
TEST_F(LayoutPage, PreviewAtHalfZoomAndTheOnePagePictures) {
  std::vector<BYTE> in = fresh_record();
  as_record(in)->priv.scale = 50;
  ASSERT_EQ(sheet("rect 0\nrect 1067\nsnapshot C:\\layout-zoom50.png\nclick 1240\nsnapshot C:\\layout-landscape.png\n"
                   "answer OK\nselect 1044 #1\nsnapshot C:\\layout-2up.png\nok\n",
                   in),
            IDOK);
  const Picture half = keep_picture(u"C:\\layout-zoom50.png");
  const Picture landscape = keep_picture(u"C:\\layout-landscape.png");
  keep_picture(u"C:\\layout-2up.png");
  auto r = rects();
  ASSERT_EQ(r.size(), 2u);
  const RECT window = parse_rect(r[0].value), preview = parse_rect(r[1].value);
  const int x0 = preview.left - window.left, y0 = preview.top - window.top;
  ASSERT_FALSE(landscape.rgb.empty());
  ASSERT_GT(half.width, x0 + 80);
  ASSERT_GT(half.height, y0 + 100);
  // Bitmap 888 is 80 x 100: the frame at its full size.
  EXPECT_EQ(half.at(x0, y0), 0u);
  EXPECT_EQ(half.at(x0 + 79, y0 + 50), 0u);
  EXPECT_EQ(half.at(x0 + 40, y0 + 99), 0u);
  // Its colour inside the top-left 40 x 50 (near the corner, inside the picture's own border),
  // white in the rest of the frame.
  EXPECT_EQ(half.at(x0 + 3, y0 + 45), FixtureColour(888));
  EXPECT_EQ(half.at(x0 + 60, y0 + 20), 0xFFFFFFu);
  EXPECT_EQ(half.at(x0 + 20, y0 + 75), 0xFFFFFFu);
  EXPECT_NE(half.at(x0 + 3, y0 + 45), FixtureColour(886));
  // Landscape: bitmap 886, still at half size.
  EXPECT_EQ(landscape.at(x0 + 3, y0 + 45), FixtureColour(886));
  // Two pages could not be chosen at zoom 50.
  EXPECT_EQ(out().priv.MultipleUp, 1);
}

TEST_F(LayoutPage, PreviewOfFourPagesAtFullZoom) {
  std::vector<BYTE> in = fresh_record();
  as_record(in)->priv.MultipleUp = 4;
  as_record(in)->priv.PageOrder = 3;
  ASSERT_EQ(sheet("rect 0\nrect 1067\nsnapshot C:\\layout-4up.png\nok\n", in), IDOK);
  const Picture p = keep_picture(u"C:\\layout-4up.png");
  auto r = rects();
  ASSERT_EQ(r.size(), 2u);
  const RECT window = parse_rect(r[0].value), preview = parse_rect(r[1].value);
  ASSERT_FALSE(p.rgb.empty());
  const int x0 = preview.left - window.left, y0 = preview.top - window.top;
  // Order 3 of four pages: bitmap 857 at 1:1, no frame.
  EXPECT_EQ(p.at(x0, y0), FixtureColour(857));
  EXPECT_EQ(p.at(x0 + 79, y0 + 99), FixtureColour(857));
}

// ---- the advanced dialog ----

struct AdvancedCase {
  const char* name;
  std::function<void(DriverDevmode&)> in;
  std::function<std::string(PagesE2e&)> steps;  // inside the dialog, ending it
  std::function<void(const DriverDevmode&)> check;
};

class AdvancedDialog : public PagesE2e {};

TEST_F(AdvancedDialog, CasesCheckedInTheReturnedDevmode) {
  const AdvancedCase cases[] = {
      {"toner saving", nullptr,
       [](PagesE2e&) {
         return "check 1414 on\nenabled 1394 = no\nchecked 1394 = off\nenabled 1438 = no\nselection 1438 = 0\n"
                "visible 1448 = yes\nok\n";
       },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.TonerSavingMode, 1);
         EXPECT_EQ(d.priv.Negative, 0);
         EXPECT_EQ(d.priv.Thickness, 0);
       }},
      {"toner saving off again", [](DriverDevmode& d) { d.priv.TonerSavingMode = 1; },
       [](PagesE2e&) {
         return "checked 1414 = on\nenabled 1438 = no\ncheck 1414 off\nenabled 1438 = yes\nselection 1438 = 1\n"
                "enabled 1394 = yes\nvisible 1448 = no\nok\n";
       },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.TonerSavingMode, 0);
         EXPECT_EQ(d.priv.Thickness, 1);
       }},
      {"4 pages per sheet clear Negative",
       [](DriverDevmode& d) {
         d.priv.MultipleUp = 4;
         d.priv.PageOrder = 2;
         d.priv.Negative = 1;
       },
       [](PagesE2e& t) { return "enabled 1394 = no\nchecked 1394 = off\nhover 1448 = " + t.text(5035) + "\nok\n"; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.Negative, 0);
         EXPECT_EQ(d.priv.MultipleUp, 4);
       }},
      {"negative, mirror and dark", nullptr,
       [](PagesE2e& t) {
         return "check 1394 on\nenabled 1414 = no\nhover 1449 = " + t.text(5029) +
                "\ncheck 1416 on\nslide 1438 2\nok\n";
       },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.Negative, 1);
         EXPECT_EQ(d.priv.Mirror, 1);
         EXPECT_EQ(d.priv.Rotate180, 0);
         EXPECT_EQ(d.priv.Thickness, 2);
         EXPECT_EQ(d.priv.TonerSavingMode, 0);
       }},
      {"turn", nullptr, [](PagesE2e&) { return "check 1415 on\nok\n"; },
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.Rotate180, 1); }},
      {"cancel writes nothing", [](DriverDevmode& d) { d.priv.Thickness = 2; },
       [](PagesE2e&) { return "check 1415 on\ncheck 1414 on\nselection 1438 = 0\ncancel\n"; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.Rotate180, 0);
         EXPECT_EQ(d.priv.TonerSavingMode, 0);
         EXPECT_EQ(d.priv.Thickness, 2);
       }},
      {"defaults",
       [](DriverDevmode& d) {
         d.priv.Mirror = 1;
         d.priv.Rotate180 = 1;
         d.priv.Thickness = 2;
         d.priv.Negative = 1;
       },
       [](PagesE2e&) {
         return "enabled 1414 = no\nclick 1064\nchecked 1394 = off\nchecked 1416 = off\nenabled 1414 = yes\n"
                "selection 1438 = 1\nok\n";
       },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.priv.Mirror, 0);
         EXPECT_EQ(d.priv.Rotate180, 0);
         EXPECT_EQ(d.priv.Negative, 0);
         EXPECT_EQ(d.priv.Thickness, 1);
       }},
      {"zoom 150 locks negative printing", [](DriverDevmode& d) { d.priv.scale = 150; },
       [](PagesE2e& t) { return "enabled 1394 = no\nvisible 1448 = yes\nhover 1448 = " + t.text(5046) + "\nok\n"; },
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.Negative, 0); }},
  };
  for (const AdvancedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> in = fresh_record();
    if (c.in) c.in(*as_record(in));
    ASSERT_EQ(sheet("click 1413\n" + c.steps(*this) + "ok\n", in), IDOK);  // every step played
    c.check(out());
  }
}

// Negative and mirror: bitmap 5014, darkened by 40 at density 2; the bitmap each check shows.
TEST_F(AdvancedDialog, PreviewBitmapsAndDensityByTheirPixels) {
  ASSERT_EQ(sheet("click 1413\nrect 0\nrect 1387\nsnapshot C:\\advanced.png\ncheck 1394 on\ncheck 1416 on\n"
                   "snapshot C:\\advanced-negative-mirror.png\nslide 1438 2\nsnapshot C:\\advanced-dark.png\n"
                   "slide 1438 0\nsnapshot C:\\advanced-light.png\ncheck 1416 off\ncheck 1415 on\n"
                   "snapshot C:\\advanced-negative-turn.png\ncancel\ncancel\n",
                   {}),
            IDCANCEL);
  auto r = rects();
  ASSERT_EQ(r.size(), 2u);
  const RECT window = parse_rect(r[0].value), preview = parse_rect(r[1].value);
  const int x = preview.left - window.left + 5, y = preview.top - window.top + 5;
  auto colour_at = [&](const char16_t* file) {
    const Picture p = keep_picture(file);
    EXPECT_FALSE(p.rgb.empty()) << Utf8(file);
    return p.width > x && p.height > y ? p.at(x, y) : 0xDEADu;
  };
  EXPECT_EQ(colour_at(u"C:\\advanced.png"), FixtureColour(888));
  const uint32_t plain = FixtureColour(5014);
  EXPECT_EQ(colour_at(u"C:\\advanced-negative-mirror.png"), plain);
  auto shift = [](uint32_t rgb, int by) {
    uint32_t out = 0;
    for (int s : {16, 8, 0}) out |= uint32_t(std::clamp(int((rgb >> s) & 0xFF) + by, 0, 255)) << s;
    return out;
  };
  EXPECT_EQ(colour_at(u"C:\\advanced-dark.png"), shift(plain, -40));
  EXPECT_EQ(colour_at(u"C:\\advanced-light.png"), shift(plain, 120));
  const Picture turned = keep_picture(u"C:\\advanced-negative-turn.png");
  ASSERT_FALSE(turned.rgb.empty());
  // Density 0 still applies (the slider stayed at 0).
  EXPECT_EQ(turned.at(x, y), shift(FixtureColour(5013), 120));
}

// ---- the device page ----

// The page of a printer named otherwise than its driver, opened with full access.
class DevicePage : public PagesE2e {
 protected:
  void SetUp() override {
    PagesE2e::SetUp();
    winp::PrinterSetup office;
    office.name = u"T7415 Office";
    office.attributes = PRINTER_ATTRIBUTE_LOCAL;
    ASSERT_NO_FATAL_FAILURE(use_printer(office, PRINTER_ALL_ACCESS));
  }
};

TEST_F(DevicePage, VersionNameAndWebSite) {
  std::filesystem::create_directories(host(u"C:\\Windows\\inf"));
  write_file(host(u"C:\\Windows\\inf") + "/oem3.inf", "[Version]\nDriverVer=01/01/2020,9.9.9.9\n[TESSARO]\nOther=1\n");
  write_file(host(u"C:\\Windows\\inf") + "/oem4.inf",
             "[Version]\nDriverVer=05/07/2024,1.2.3.4\n[TESSARO]\nTESSARO T7415 Series=T7415.ppd\n");
  write_file(host(u"C:\\Windows\\inf") + "/oem5.inf",
             "[Version]\nDriverVer=05/07/2025,5.5.5.5\n[TESSARO]\nTESSARO T7415 Series=T7415.ppd\n");
  steps("text 1448 = 1.2.3.4\ntext 1248 = TESSARO T7415 Series\nvisible 1393 = no\nvisible 1447 = no\n"
        "enabled 1393 = no\nclick 1255\nhelp 1255\nhelp 1444\nclick 9\nsnapshot C:\\device.png\nok\n");
  EXPECT_TRUE(PrinterProperties(nullptr, printer_));
  EXPECT_EQ(winp::ui::steps_left(), 0u);
  keep_picture(u"C:\\device.png");
  const std::string opened = exists(root() + "/shell/opened.log") ? read_file(root() + "/shell/opened.log") : "";
  EXPECT_NE(opened.find("https://www.tessaro.example/support"), std::string::npos) << opened;
  const std::string help = read_file(root() + "/shell/help.log");
  EXPECT_NE(help.find("HH_HELP_CONTEXT\t1170\n"), std::string::npos) << help;
  EXPECT_NE(help.find("HH_HELP_CONTEXT\t511\n"), std::string::npos) << help;
}

TEST_F(DevicePage, NoInfLeavesTheVersionEmpty) {
  steps("text 1448 = \nok\n");
  EXPECT_TRUE(PrinterProperties(nullptr, printer_));
}

}  // namespace
