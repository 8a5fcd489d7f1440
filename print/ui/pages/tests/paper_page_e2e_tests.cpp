// The paper page on a staged root: paper, media, source and feed choices with their rules, the
// stored custom sizes in the list, and the settings the caller gets after OK.
#include "page_sheet_test.h"

#include "settings_file.h"
#include "settings_stores.h"

#include <functional>

namespace {

// The raw sizes are the whole pixels here, so 4961 pixels are 210.016 mm, which still reads as
// 210.0. The name is limited to 24 characters, which leaves room for the closing zero from the
// zeroed record.
CustomPaperRecord Record(const char16_t* name, DWORD code, DWORD unit, WORD width, WORD length) {
  CustomPaperRecord r{};
  for (int i = 0; name[i] && i < 24; ++i) r.Name[i] = name[i];
  r.PaperCode = code;
  r.Unit = unit;
  r.Width = width;
  r.Length = length;
  r.RawWidth = width;
  r.RawLength = length;
  return r;
}

// Has to run before the sheet is opened, since the page lists what is stored by then. The ASSERT
// macros return from this helper only, so after a failed write the calling test still goes on.
void Store(const CustomPaperRecord& r) {
  // Prepare comes before Add, which files the whole record under its name.
  CustomPaperStore store;
  ASSERT_TRUE(store.Prepare());
  ASSERT_TRUE(store.Add(r.Name, &r, sizeof r));
}

// One run of the sheet: the input may be adjusted first, the script then drives the controls, and
// the check sees the settings handed back after OK. A null input function means plain defaults;
// the check is called without a test for null, so each case must supply one.
struct PaperCase {
  const char* name;
  std::function<void(DriverDevmode&)> in;
  std::string script;
  std::function<void(const DriverDevmode&)> check;
};

// The sheet is reached through callables that the fixture passes in, so this function needs no
// access to the fixture's own members.
void RunCases(PageSheetTest* test, const std::vector<PaperCase>& cases,
              const std::function<LONG(const std::string&, std::vector<BYTE>)>& prompt,
              const std::function<std::vector<BYTE>()>& defaults, const std::function<const DriverDevmode&()>& out) {
  (void)test;
  for (const PaperCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case keeps the changes of one case out of the next.
    std::vector<BYTE> in = defaults();
    if (c.in) c.in(*reinterpret_cast<DriverDevmode*>(in.data()));
    // A failure here returns from the function, so the remaining cases are not run.
    ASSERT_EQ(prompt(c.script, in), IDOK);
    c.check(out());
  }
}

class PaperPageSheet : public PageSheetTest {
 protected:
  // Wraps the fixture's prompt, defaults and out in lambdas. The last one spells out its return
  // type because a lambda would otherwise return the settings by value.
  void run(const std::vector<PaperCase>& cases) {
    RunCases(
        this, cases, [&](const std::string& s, std::vector<BYTE> in) { return prompt(s, in); },
        [&] { return defaults(); }, [&]() -> const DriverDevmode& { return out(); });
  }
};

// Scripts start on the basic page, and "activate 1" moves to the paper page. Control ids repeat
// between the pages: 1125 is a feed button after the move, while the manual two-sided case clicks
// it before the move and so reaches the basic page's control. 12321 is the property sheet's Apply
// button, whose state tells whether the page reported a change.
TEST_F(PaperPageSheet, EachChoiceAndItsRulesReachTheCaller) {
  run({
      {"envelope DL forces manual feed, A4 keeps it", nullptr,
       "activate 1\nenabled 1393 = yes\nselect 1404 Envelope DL\nenabled 1393 = no\nselection 1393 = 1\n"
       "visible 1450 = yes\nhover 1450 = Envelopes and postcards are fed by hand.\nselect 1404 A4 paper\n"
       "enabled 1393 = yes\nselection 1393 = 1\nvisible 1450 = no\nok\n",
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.dm.dmPaperSize, 9);
         // Going back to A4 unlocks the source list but does not restore the earlier choice, so
         // the manual feed that the envelope forced is what the caller gets.
         EXPECT_EQ(d.priv.SourceTray, 1);
         // The source is handed back twice: as the driver's own tray number and as the Windows
         // bin, where 4 is DMBIN_MANUAL.
         EXPECT_EQ(d.dm.dmDefaultSource, 4);
       }},
      {"A5 enables the feed buttons", nullptr,
       "activate 1\nenabled 1240 = no\nvisible 1449 = yes\nhover 1449 = Only A5 paper can be fed either way.\n"
       "select 1404 A5 paper\nenabled 1240 = yes\nenabled 1125 = yes\nvisible 1449 = no\nclick 1125\n"
       "checked 1125 = on\nchecked 1240 = off\nok\n",
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.dm.dmPaperSize, 11);
         // The feed direction exists only in the driver's private part, so the public fields would
         // not show a lost click.
         EXPECT_EQ(d.priv.FeedOrient, 2);
       }},
      {"another paper sets the feed back", nullptr,
       "activate 1\nselect 1404 A5 paper\nclick 1125\nselect 1404 Legal paper\nenabled 1125 = no\nchecked 1240 = on\n"
       "ok\n",
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.dm.dmPaperSize, 5);
         // The clicked direction must not outlive A5: with Legal the buttons are locked, and the
         // user could no longer change it back.
         EXPECT_EQ(d.priv.FeedOrient, 1);
       }},
      {"thick paper is fed by hand", nullptr,
       "activate 1\nselect 1009 Thick paper\nenabled 1393 = no\nselection 1393 = 1\n"
       "hover 1450 = Special media are fed by hand.\nok\n",
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.dm.dmMediaType, 289u);
         // The media choice alone moves the source to manual feed, without a change of paper.
         EXPECT_EQ(d.priv.SourceTray, 1);
         EXPECT_EQ(d.dm.dmDefaultSource, 4);
       }},
      {"the upper tray", nullptr, "activate 1\nselect 1393 Upper tray\nok\n",
       [](const DriverDevmode& d) {
         // The two numberings differ: tray 2 of the driver is DMBIN_UPPER, which is 1.
         EXPECT_EQ(d.priv.SourceTray, 2);
         EXPECT_EQ(d.dm.dmDefaultSource, 1);
       }},
      {"manual two-sided printing locks the media list", nullptr,
       "click 1125\nactivate 1\nenabled 1009 = no\nvisible 1446 = yes\n"
       "hover 1446 = Manual two-sided printing needs plain paper.\nok\n",
       [](const DriverDevmode& d) { EXPECT_EQ(d.dm.dmDuplex, 2); }},
      {"defaults with everything at its default change nothing", nullptr,
       "activate 1\nenabled 12321 = no\nclick 1064\nenabled 12321 = no\nok\n",
       [](const DriverDevmode& d) {
         // Pressing the defaults button counts as a change only if some value really moves, so
         // Apply stays disabled here.
         EXPECT_EQ(d.dm.dmPaperSize, 9);
         EXPECT_EQ(d.priv.SourceTray, 0);
       }},
      {"defaults put everything back", nullptr,
       "activate 1\nselect 1404 A5 paper\nclick 1125\nselect 1009 Labels\nclick 1064\nenabled 12321 = yes\n"
       "selection 1404 = 1\nselection 1009 = 0\nselection 1393 = 0\nenabled 1393 = yes\nenabled 1125 = no\nok\n",
       [](const DriverDevmode& d) {
         EXPECT_EQ(d.dm.dmPaperSize, 9);
         EXPECT_EQ(d.dm.dmMediaType, 1u);
         // Labels had forced manual feed; the reset must release that lock as well as the media,
         // or the source would stay at 1.
         EXPECT_EQ(d.priv.SourceTray, 0);
         EXPECT_EQ(d.dm.dmDefaultSource, 7);
         EXPECT_EQ(d.priv.FeedOrient, 1);
       }},
  });
  // The locks and forced values above work silently; none of these cases may bring up a message
  // box.
  EXPECT_TRUE(boxes().empty());
}

TEST_F(PaperPageSheet, TheBookletRefusesExecutive) {
  std::vector<BYTE> in = defaults();
  // The flag goes into the input settings, so the booklet rule holds from the moment the sheet
  // opens.
  as_settings(in).priv.BookletFlag = 1;
  // The answer is queued before the selection that brings up the box. Afterwards the list is back
  // at index 1, which is A4, so the refusal also undoes what the control shows.
  ASSERT_EQ(prompt("activate 1\nselection 1404 = 1\nanswer ok\nselect 1404 Executive paper\nselection 1404 = 1\n"
                   "hover 1446 = Booklet printing needs plain paper.\nok\n",
                   in),
            IDOK);
  EXPECT_EQ(out().dm.dmPaperSize, 9);
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, u"Paper");
  EXPECT_EQ(shown[0].text, u"Booklet printing allows Letter, Legal, A4, Folio, 16K 184 x 260 mm and Oficio paper only.");
}

// While the two-sided box is set the media list is locked; a change that still comes is refused
// for transparencies and accepted for media 263.
TEST_F(PaperPageSheet, MediaUnderTheTwoSidedBox) {
  // The position is the index to select and the media is what the caller should get: 1 means the
  // change was undone, 263 that it was kept. The last field is the number of boxes expected.
  struct Case {
    int position;  // in the media list
    DWORD media;
    short duplex;
    size_t boxes;
  } cases[] = {{5, 1, 1, 1}, {6, 263, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    // The recorded boxes outlast a run of the sheet, so without this the second case would count
    // the first one's box.
    winp::ui::clear_message_boxes();
    // The basic page's box first, then the change posted to the paper page once it is up.
    PagePoster poster(1404, 1393,
                      {{1009, CB_SETCURSEL, WPARAM(c.position), 0}, {0, WM_COMMAND, MAKEWPARAM(1009, CBN_SELCHANGE), -1}});
    std::string script = "check 1414 on\nactivate 1\n";
    // An answer is queued only where a box is due.
    if (c.boxes) script += "answer ok\n";
    // The changes arrive as posted messages, so the script pauses to let the page handle them
    // before it checks the lock and closes the sheet.
    script += "wait 300\nenabled 1009 = no\nok\n";
    ASSERT_EQ(prompt(script), IDOK);
    ASSERT_TRUE(poster.join());
    EXPECT_EQ(out().dm.dmMediaType, c.media);
    EXPECT_EQ(out().dm.dmDuplex, c.duplex);
    ASSERT_EQ(boxes().size(), c.boxes);
    if (c.boxes) {
      EXPECT_EQ(boxes()[0].caption, u"Paper");
      EXPECT_EQ(boxes()[0].text, u"Transparency cannot be printed on both sides. Choose plain paper or turn two-sided printing off.");
    } else {
      EXPECT_EQ(out().priv.SourceTray, 1);  // special media are fed by hand
      EXPECT_EQ(out().priv.Duplex, 1);
    }
  }
}

// A change with no selection (CB_GETITEMDATA would give -1) changes nothing.
TEST_F(PaperPageSheet, ChangesWithoutASelectionDoNothing) {
  std::vector<Posted> posted;
  for (int list : {1404, 1009, 1393}) {
    // CB_SETCURSEL does not send CBN_SELCHANGE by itself, so the notification has to be posted
    // after it.
    posted.push_back({list, CB_SETCURSEL, WPARAM(-1), 0});
    posted.push_back({0, WM_COMMAND, MAKEWPARAM(list, CBN_SELCHANGE), -1});
  }
  // The poster is set up before the prompt, because the prompt returns only once the sheet has
  // closed.
  PagePoster poster(1404, 1393, posted);
  // Apply must still be disabled after all three notifications, which shows that none of them was
  // taken for a change.
  ASSERT_EQ(prompt("activate 1\nwait 300\nselection 1404 = -1\nenabled 12321 = no\nok\n"), IDOK);
  ASSERT_TRUE(poster.join());
  EXPECT_EQ(out().dm.dmPaperSize, 9);
  EXPECT_EQ(out().dm.dmMediaType, 1u);
  EXPECT_EQ(out().priv.SourceTray, 0);
  // Compared with the input rather than a fixed number: the field must come through untouched.
  EXPECT_EQ(out().dm.dmDefaultSource, as_settings(in_).dm.dmDefaultSource);
}

TEST_F(PaperPageSheet, StoredSizesAreListedAndChosen) {
  Store(Record(u"Label1", 288, 1, 4961, 7016));
  Store(Record(u"Tall", 289, 2, 5100, 8420));
  CustomPaperRecord outside = Record(u"Outside", 400, 1, 4961, 7016);
  Store(outside);
  ASSERT_EQ(prompt("activate 1\nitems 1404\nselect 1404 Label1(210.0 \xC3\x97 297.0 mm)\nok\n"), IDOK);
  ASSERT_EQ(answered_.size(), 1u);
  const std::u16string items = answered_[0].value;
  // The leading bar shows that other items come before the stored sizes, and the joined text that
  // the two follow each other directly.
  EXPECT_NE(items.find(u"|Label1(210.0 \u00D7 297.0 mm)|Tall(8.50 \u00D7 14.00 in)"), std::u16string::npos);
  EXPECT_EQ(items.find(u"Outside"), std::u16string::npos);  // a code outside 288..351 is left out
  EXPECT_EQ(out().dm.dmPaperSize, 288);
  // The size is handed over in tenths of a millimetre: 4961 * 25.4 / 600 = 210.016 mm becomes
  // 2100.
  EXPECT_EQ(out().dm.dmPaperWidth, 2100);
  EXPECT_EQ(out().dm.dmPaperLength, 2970);
}

TEST_F(PaperPageSheet, PicturesAndHelp) {
  ASSERT_EQ(prompt("activate 1\nrect 0\nrect 1315\nrect 1318\nrect 1387\nsnapshot C:\\paper-page.png\nhelp 1404\n"
                   "help 1393\nhelp 1064\nhelp 1401\nclick 9\nok\n"),
            IDOK);
  // The answers follow the order of the rect commands: first the window, then the three picture
  // controls.
  ASSERT_EQ(answered_.size(), 4u);
  Picture p = keep_picture(u"C:\\paper-page.png");
  const RECT window = parse_rect(answered_[0].value);
  // These ids pair with controls 1315, 1318 and 1387 in that order, so the array and the script
  // must be changed together.
  const int bitmaps[] = {119, 120, 901};
  for (int i = 0; i < 3; ++i)
    EXPECT_GT(count_colour(p, window, parse_rect(answered_[1 + i].value), FixtureColour(bitmaps[i])), 100) << bitmaps[i];
  std::string log = read_file(root() + "/shell/help.log");
  EXPECT_NE(log.find("1157"), std::string::npos) << log;
  EXPECT_NE(log.find("1158"), std::string::npos) << log;
  EXPECT_NE(log.find("2002"), std::string::npos) << log;
  EXPECT_NE(log.find("512"), std::string::npos) << log;  // the sheet's Help button on this page
  // Four help commands and the click on the Help button make five requests, but only four lines
  // are expected, so one of them must leave no entry.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

TEST_F(PaperPageSheet, AnUnusableSettingsFileLeavesTheListsEmpty) {
  WCHAR path[SETTINGS_PATH_CHARS];
  SettingsFileAccess access;
  ASSERT_TRUE(access.GetSettingsFilePath(path));
  // Creating a folder below the path turns the path itself into a folder, so it can no longer be
  // opened as a file.
  std::filesystem::create_directories(host(path) + "/blocked");  // a folder where the file goes
  // The answer stands before "activate 1" so that it is ready when the page is set up and reports
  // the error.
  ASSERT_EQ(prompt("answer ok\nactivate 1\nitems 1404 = \nok\n"), IDOK);
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, u"Paper");
  EXPECT_EQ(shown[0].text, u"Initialize paper error.");
  // The mask also covers the right-to-left flags, so the comparison proves that they are absent in
  // a left-to-right language.
  EXPECT_EQ(shown[0].flags & (MB_ICONERROR | MB_RTLREADING | MB_RIGHT), UINT(MB_ICONERROR));
}

// Only the locale differs from the base fixture, which is enough to change the default paper.
class LetterPaperPageSheet : public PaperPageSheet {
 protected:
  int locale() const override { return kUnitedStates; }
};

TEST_F(LetterPaperPageSheet, DefaultsChooseLetter) {
  std::vector<BYTE> in = defaults();
  // A4 is set explicitly so that the defaults button has something to change; with Letter already
  // chosen, Apply would stay disabled.
  as_settings(in).dm.dmPaperSize = 9;
  ASSERT_EQ(prompt("activate 1\nselection 1404 = 1\nclick 1064\nselection 1404 = 0\nenabled 12321 = yes\nok\n", in),
            IDOK);
  EXPECT_EQ(out().dm.dmPaperSize, 1);
}

class RussianPaperPageSheet : public PaperPageSheet {
 protected:
  const char* language() const override { return "Russian"; }
};

TEST_F(RussianPaperPageSheet, SizesWithADecimalComma) {
  Store(Record(u"Label1", 288, 1, 4961, 7016));
  ASSERT_EQ(prompt("activate 1\nitems 1404\nok\n"), IDOK);
  ASSERT_EQ(answered_.size(), 1u);
  // The decimal comma and the unit both follow the language, while the stored name is shown as it
  // is.
  EXPECT_NE(answered_[0].value.find(u"|Label1(210,0 \u00D7 297,0 мм)"), std::u16string::npos);
}

class ArabicPaperPageSheet : public PaperPageSheet {
 protected:
  const char* language() const override { return "Arabic"; }
};

TEST_F(ArabicPaperPageSheet, BoxesReadRightToLeft) {
  WCHAR path[SETTINGS_PATH_CHARS];
  SettingsFileAccess access;
  ASSERT_TRUE(access.GetSettingsFilePath(path));
  // The same blocked path as in the left-to-right test, used here only to bring up a message box
  // whose flags can be checked.
  std::filesystem::create_directories(host(path) + "/blocked");
  ASSERT_EQ(prompt("answer ok\nactivate 1\nrect 0\nrect 1315\nsnapshot C:\\paper-page-arabic.png\nok\n"), IDOK);
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].flags & (MB_RTLREADING | MB_RIGHT), UINT(MB_RTLREADING | MB_RIGHT));
  // The pictures come from the language library itself.
  ASSERT_EQ(answered_.size(), 2u);
  Picture p = keep_picture(u"C:\\paper-page-arabic.png");
  // More than a hundred pixels of the fixture's colour are enough, so the check does not depend on
  // the exact scaling or edges.
  EXPECT_GT(count_colour(p, parse_rect(answered_[0].value), parse_rect(answered_[1].value), FixtureColour(119)), 100);
}

}  // namespace
