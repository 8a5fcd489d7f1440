// The basic page on a staged root: the sheet shown through DocumentPropertiesW, played by steps,
// and the settings the caller gets after OK.
#include "page_sheet_test.h"

#include <win/gdi.h>
#include <win/user.h>

#include <functional>

namespace {

// Each test hands prompt a script and, where the defaults will not do, an edited copy of the
// caller's settings buffer. The script both acts on controls and checks them by number while the
// sheet is up, and prompt comes back once the sheet is closed. Then the test reads what the run
// left in the fixture: out() for the returned settings, boxes() for the message boxes, answered_
// for the rectangles asked for and failed_ for refused steps. Those results belong to a finished
// run, so they are read only after prompt has returned.
class BasicPageSheet : public PageSheetTest {};

// A null `in` leaves the defaults as they are. `check` is called without such a test, so a row
// must supply one.
struct BasicCase {
  const char* name;
  std::function<void(DriverDevmode&)> in;  // the caller's settings before the sheet
  std::string script;                       // ends with ok
  std::function<void(const DriverDevmode&)> check;
};

TEST_F(BasicPageSheet, EachChoiceReachesTheCallerAfterOk) {
  const BasicCase cases[] = {
      {"nothing touched", nullptr, "text 1019 = 1\nchecked 1240 = on\nchecked 1242 = on\nok\n",
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.dm.dmCopies, 1);
         EXPECT_EQ(d.dm.dmDuplex, 1);
         EXPECT_EQ(d.priv.Duplex, 1);
         EXPECT_EQ(std::u16string(d.priv.FavoriteName), u"Factory defaults");
       }},
      {"the two-sided box is applied as Duplex 5", nullptr,
       "enabled 1394 = yes\ncheck 1414 on\nenabled 1394 = no\nvisible 1448 = yes\nok\n",
       [](const DriverDevmode& d) {
         // The choice travels in the private Duplex alone: dmDuplex has to stay 1 while Duplex
         // becomes 5.
         EXPECT_EQ(d.dm.dmDuplex, 1);
         EXPECT_EQ(d.priv.Duplex, 5);
         EXPECT_EQ(d.dm.dmMediaType, 1u);
       }},
      {"Duplex follows dmDuplex again on the next activation", nullptr,
       "check 1414 on\napply\nactivate 1\nactivate 0\nok\n",
       [](const DriverDevmode& d) {
         // Apply alone would leave Duplex at 5. Going to page 1 and back derives it again from
         // dmDuplex, which stayed 1 throughout, so the 5 is gone.
         EXPECT_EQ(d.dm.dmDuplex, 1);
         EXPECT_EQ(d.priv.Duplex, 1);
       }},
      {"manual two-sided, short edge", nullptr, "click 1241\nchecked 1241 = on\nchecked 1240 = off\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmDuplex, 3); }},
      {"1200 dpi", nullptr, "click 1243\nchecked 1243 = on\nchecked 1242 = off\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmPrintQuality, 1200); }},
      {"collate off", [](DriverDevmode& d) { d.dm.dmCollate = 1; }, "checked 1008 = on\ncheck 1008 off\nok\n",
       [](const DriverDevmode& d) {
         // Collation goes in as 1, so clearing the box is a real change and not the default coming
         // back.
         EXPECT_EQ(d.dm.dmCollate, 0);
         EXPECT_EQ(std::u16string(d.priv.FavoriteName), u"Custom settings");  // a saved setting changed
       }},
      {"copies typed", nullptr, "focus 1019\nkey 1019 end\nkey 1019 back\ntype 1019 12\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmCopies, 12); }},
      {"copies spun", nullptr, "spin 1020 2\ntext 1019 = 3\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmCopies, 3); }},
      {"a fourth digit is undone", nullptr, "focus 1019\nkey 1019 end\nkey 1019 back\ntype 1019 1234\ntext 1019 = 123\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmCopies, 123); }},
      {"the booklet locks collation and two-sided printing",
       [](DriverDevmode& d) {
         // Collation goes in as 0 and must come out as 1: the booklet sets the value, it does not
         // merely grey the box.
         d.priv.BookletFlag = 1;
         d.dm.dmCollate = 0;
       },
       "checked 1008 = on\nenabled 1008 = no\nactivate 1\nactivate 0\nchecked 1241 = on\nenabled 1240 = no\nenabled 1414 = no\n"
       "visible 1448 = yes\nvisible 1450 = yes\nvisible 1447 = yes\nhover 1450 = Booklet printing collates the copies.\n"
       "hover 1447 = Booklet printing is on.\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmCollate, 1); }},
      {"reverse order locks two-sided printing", nullptr,
       "visible 1447 = no\ncheck 1394 on\nenabled 1240 = no\nenabled 1125 = no\nenabled 1414 = no\nvisible 1447 = yes\n"
       "hover 1447 = Reverse order is on.\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.option_Opposite, 1); }},
      {"every reason joined", [](DriverDevmode& d) {
         // Two reasons hold at once, media type 2 and reverse order, so the tooltip has to join
         // both texts with a semicolon, the media first.
         d.dm.dmMediaType = 2;
         d.priv.option_Opposite = 1;
       },
       "hover 1447 = The media type is not plain paper.; Reverse order is on.\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmMediaType, 2u); }},
      {"reverse order off gives two-sided printing back", [](DriverDevmode& d) { d.priv.option_Opposite = 1; },
       "enabled 1240 = no\ncheck 1394 off\nenabled 1240 = yes\nvisible 1447 = no\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.priv.option_Opposite, 0); }},
  };
  for (const BasicCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each row keeps one row's settings out of the next.
    std::vector<BYTE> in = defaults();
    if (c.in) c.in(as_settings(in));
    // A fatal check: when a sheet does not end with OK, the rows after it are not run either.
    ASSERT_EQ(prompt(c.script, in), IDOK);
    c.check(out());
    EXPECT_TRUE(boxes().empty());
  }
}

TEST_F(BasicPageSheet, CopiesZeroComesBackAndEmptyCopiesKeepThePage) {
  // The refused tab change below is a step that fails on purpose; this call has to come before the
  // first script that contains one.
  expect_failures();
  // Zero: the page refuses to be left and shows the stored number again, without a word.
  ASSERT_EQ(prompt("focus 1019\nkey 1019 end\nkey 1019 back\ntype 1019 0\nactivate 1\nvisible 1453 = yes\ntext 1019 = 1\nok\n"),
            IDOK);
  // The picture 1453 still being visible in the script shows that the basic page was not left.
  EXPECT_EQ(failed_.size(), 1u);  // the refused tab
  EXPECT_EQ(out().dm.dmCopies, 1);
  EXPECT_TRUE(boxes().empty());
  // Empty: the warning, and the page stays.
  std::vector<BYTE> in = defaults();
  // 4 differs from the default of 1, so the text that comes back can only be the caller's own
  // number.
  as_settings(in).dm.dmCopies = 4;
  ASSERT_EQ(prompt("focus 1019\nkey 1019 end\nkey 1019 back\nanswer ok\nactivate 1\nvisible 1453 = yes\ntext 1019 = 4\nok\n", in),
            IDOK);
  // One again and not two: the list covers the latest prompt only.
  EXPECT_EQ(failed_.size(), 1u);
  EXPECT_EQ(out().dm.dmCopies, 4);
  auto shown = boxes();
  // Fatal, because the lines below index the first box.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, u"Enter a number of copies from 1 to 999.");
  EXPECT_EQ(shown[0].caption, u"Warning");
  // The fixture's language reads left to right, so neither mirroring flag may be set.
  EXPECT_EQ(shown[0].flags & (MB_RTLREADING | MB_RIGHT), 0u);
}

// Two-sided choices the page keeps disabled in these states still come as commands (a keyboard
// accelerator, another program): posted to the page while the sheet is up.
TEST_F(BasicPageSheet, TwoSidedCommandsOnTransparenciesAndWithThePoster) {
  // `boxes` is the number of message boxes the command must raise; it also decides whether the
  // script answers one.
  struct Case {
    const char* name;
    int control;
    std::function<void(DriverDevmode&)> in;
    std::function<void(const DriverDevmode&)> check;
    size_t boxes;
  } cases[] = {
      {"1125 on transparencies", 1125, [](DriverDevmode& d) { d.dm.dmMediaType = 2; },
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.dm.dmDuplex, 2);
         // Transparencies go in as 2. Accepting the two-sided command turns the media to 1 instead
         // of dropping the command.
         EXPECT_EQ(d.dm.dmMediaType, 1u);
       },
       0},
      {"1241 with the poster", 1241, [](DriverDevmode& d) { d.priv.MultipleUp = 22; },
       [](const DriverDevmode& d) {
         // Here the poster wins: after the warning dmDuplex is 1, although the command asked for a
         // two-sided choice.
         EXPECT_EQ(d.dm.dmDuplex, 1);
         EXPECT_EQ(d.dm.dmMediaType, 1u);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> in = defaults();
    c.in(as_settings(in));
    // Created before prompt, which does not return until the sheet is closed. The message has the
    // form of a real click: the control number in the low word, BN_CLICKED in the high word.
    PagePoster poster(1453, 1414, {{0, WM_COMMAND, MAKEWPARAM(c.control, BN_CLICKED), -1}});
    // The media list is locked on the paper page afterwards; the picture shows the choice.
    std::string script = "wait 300\n";
    // Only the poster row opens a warning, and the sheet cannot go on until that is answered.
    if (c.boxes) script += "answer ok\nwait 300\n";
    script += "rect 0\nrect 1453\nsnapshot C:\\basic-" + std::to_string(c.control) + ".png\nactivate 1\n" +
              "enabled 1009 = no\nvisible 1446 = yes\nok\n";
    // The result is kept and tested after join, so a failed sheet does not end the test while the
    // poster is still at work.
    const LONG answer = prompt(script, in);
    ASSERT_TRUE(poster.join());
    ASSERT_EQ(answer, IDOK);
      c.check(out());
    EXPECT_EQ(boxes().size(), c.boxes);
    if (c.boxes) {
      EXPECT_EQ(boxes()[0].text, u"Two-sided printing cannot be used with poster printing.");
    }
    // The answers stand in script order: first the rectangle of the sheet, then that of picture
    // 1453.
    auto a = answered_;
    ASSERT_GE(a.size(), 2u);
    Picture p = keep_picture(u"C:\\basic-" + std::u16string(c.control == 1125 ? u"1125" : u"1241") + u".png");
    const RECT window = parse_rect(a[0].value), picture = parse_rect(a[1].value);
    // Bitmap 902 belongs to the choice made by 1125, 631 to one-sided printing.
    const int expected = c.control == 1125 ? 902 : 631;  // the poster falls back to one side
    EXPECT_GT(count_colour(p, window, picture, FixtureColour(expected)), 100);
    // The opposite proof: no pixel of the bitmap that would show had the command gone the other
    // way, 631 for an ignored 1125 and 905 for an accepted 1241.
    EXPECT_EQ(count_colour(p, window, picture, FixtureColour(c.control == 1125 ? 631 : 905)), 0);
    // The boxes add up over the prompts of a test, and the next row compares its own count.
    winp::ui::clear_message_boxes();
  }
}

TEST_F(BasicPageSheet, PicturesShowTheirBitmaps) {
  std::vector<BYTE> in = defaults();
  // Landscape and collation are set away from the defaults before the sheet opens, since the
  // pictures follow the settings.
  as_settings(in).dm.dmOrientation = 2;
  as_settings(in).dm.dmCollate = 1;
  ASSERT_EQ(prompt("rect 0\nrect 1453\nrect 1176\nrect 1022\nrect 1174\nsnapshot C:\\basic-page.png\nok\n", in), IDOK);
  auto a = answered_;
  ASSERT_EQ(a.size(), 5u);
  Picture p = keep_picture(u"C:\\basic-page.png");
  const RECT window = parse_rect(a[0].value);
  // `answer` is an index into answered_. Entry 0 is the sheet itself, so the pictures start at 1:
  // the pair 1, 1056 means that control 1453 shows bitmap 1056.
  struct {
    int answer;
    int bitmap;
  } pictures[] = {{1, 1056}, {2, 426}, {3, 115}, {4, 631}};
  for (const auto& pic : pictures) {
    SCOPED_TRACE(pic.bitmap);
    EXPECT_GT(count_colour(p, window, parse_rect(a[pic.answer].value), FixtureColour(pic.bitmap)), 100);
  }
}

// Every two-sided change replaces the picture; the one replaced is deleted.
TEST_F(BasicPageSheet, TwoSidedChangesLeaveNoPicturesBehind) {
  auto run = [&](int changes) {
    std::string script;
    // Each round makes two changes, there and back, so run(1000) clicks 500 pairs.
    for (int i = 0; i < changes / 2; ++i) script += "click 1125\nclick 1240\n";
    script += "ok\n";
    EXPECT_EQ(prompt(script), IDOK);
    };
  run(2);  // what a first sheet loads once per process
  const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  run(2);
  const DWORD after_two = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  run(1000);
  const DWORD after_many = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  // The short run shows a leak per sheet, the long one a leak per change: one lost bitmap for each
  // click would raise the count by about 1000.
  EXPECT_EQ(after_two, before);
  EXPECT_EQ(after_many, before);
}

TEST_F(BasicPageSheet, HelpTopicsOfTheControlsAndThePage) {
  // Control 9 is the sheet's Help button (IDHELP), which asks for the page's topic and not a
  // control's.
  ASSERT_EQ(prompt("help 1125\nhelp 1019\nhelp 1243\nhelp 1018\nclick 9\nok\n"), IDOK);
  std::string log = read_file(root() + "/shell/help.log");
  EXPECT_NE(log.find("1109"), std::string::npos) << log;
  EXPECT_NE(log.find("1154"), std::string::npos) << log;
  EXPECT_NE(log.find("1155"), std::string::npos) << log;
  EXPECT_NE(log.find("T7415enus.chm"), std::string::npos) << log;
  EXPECT_NE(log.find("500"), std::string::npos) << log;  // the sheet's Help button on this page
  // Four topics: the label 1018 has none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

}  // namespace
