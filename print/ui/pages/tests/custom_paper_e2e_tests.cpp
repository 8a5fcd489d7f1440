// The custom paper dialog, opened from the paper page of a sheet on a staged root: names, sizes,
// units, the store and what the caller gets after OK.
#include "page_sheet_test.h"

#include "custom_papers.h"
#include "settings_stores.h"

namespace {

// Plays scripts that open the custom paper dialog from the paper page, type a name and a size, and
// save, delete or cancel. Results are checked in two places: ListCustomPapers for what the store
// holds, and out() for the paper the caller gets. Record and Store fill the store directly, which
// has to happen before prompt opens the dialog. Saving and deleting act on the store at once,
// while the caller's paper is settled only when the sheet itself is closed with OK.
CustomPaperRecord Record(const std::u16string& name, DWORD code, DWORD unit, float width, float length) {
  CustomPaperRecord r{};
  // At most 24 characters are copied; the zeroed record ends a shorter name.
  for (size_t i = 0; i < name.size() && i < 24; ++i) r.Name[i] = name[i];
  r.PaperCode = code;
  r.Unit = unit;
  r.RawWidth = width;
  r.RawLength = length;
  // Adding a half before the cast rounds to the nearest dot: 4960.629 gives 4961 and 7015.748
  // gives 7016.
  r.Width = static_cast<WORD>(width + 0.5f);
  r.Length = static_cast<WORD>(length + 0.5f);
  return r;
}

// Returns void because the fatal assertions need it. Prepare must succeed before Add, and the
// whole record is stored under its own name.
void Store(const CustomPaperRecord& r) {
  CustomPaperStore store;
  ASSERT_TRUE(store.Prepare());
  ASSERT_TRUE(store.Add(r.Name, &r, sizeof r));
}

// Steps that empty a text box of at most `n` characters.
std::string Clear(int id, int n = 16) { return "focus " + std::to_string(id) + "\n" + EraseSteps(id, n); }

// After these steps two windows are open, so a script closes twice: the first ok or cancel ends
// the dialog, the last ok the sheet.
const std::string kOpen = "activate 1\nclick 1407\n";

class CustomPaperSheet : public PageSheetTest {};

TEST_F(CustomPaperSheet, AnEmptyStoreOpensWithA4) {
  // "Custom settings" stands for a size without a saved name, so there is nothing to save under
  // (1421) and nothing to delete (1417).
  ASSERT_EQ(prompt(kOpen + "text 0 = Custom paper\ntext 1358 = 210.0\ntext 1442 = 297.0\ntext 1274 = mm\n"
                           "text 1009 = Custom settings\nenabled 1421 = no\nenabled 1417 = no\nchecked 1110 = on\n"
                           "checked 1111 = off\nsnapshot C:\\custom-paper.png\ncancel\nok\n"),
            IDOK);
  keep_picture(u"C:\\custom-paper.png");
  EXPECT_EQ(out().dm.dmPaperSize, 9);
  EXPECT_TRUE(ListCustomPapers(false).empty());
}

TEST_F(CustomPaperSheet, NamesTypedEnableSaveOrAreCleaned) {
  // 1421 saves and 1417 deletes. The point in "Label.1" is removed as it is typed, while "Custom
  // settings" and the built-in "A4 paper" stay as typed but cannot be saved.
  ASSERT_EQ(prompt(kOpen + Clear(1009) + "enabled 1421 = no\nenabled 1417 = no\ntype 1009 Label 1\nenabled 1421 = yes\n" +
                   Clear(1009) + "type 1009 Label.1\ntext 1009 = Label1\n" + Clear(1009) +
                   "type 1009 Custom settings\nenabled 1421 = no\n" + Clear(1009) +
                   "type 1009 A4 paper\nenabled 1421 = no\nenabled 1417 = no\ncancel\nok\n"),
            IDOK);
  EXPECT_TRUE(ListCustomPapers(false).empty());
}

TEST_F(CustomPaperSheet, WidthsAreCheckedWhileTypedAndWhenLeft) {
  // The second decimal of 216.05 is dropped during typing. The range is applied only when the
  // field is left: 216.1 stays until the focus moves, then becomes 216.0, and 74 becomes 75.0.
  ASSERT_EQ(prompt(kOpen + Clear(1358, 6) + "type 1358 216.05\ntext 1358 = 216.0\n" + Clear(1358, 6) +
                   "type 1358 216.1\ntext 1358 = 216.1\nfocus 1442\ntext 1358 = 216.0\n" + Clear(1358, 6) +
                   "type 1358 74\nfocus 1442\ntext 1358 = 75.0\ntext 1009 = Custom settings\ncancel\nok\n"),
            IDOK);
  EXPECT_EQ(out().dm.dmPaperSize, 9);
}

TEST_F(CustomPaperSheet, InchesShowTheSameSizeCut) {
  // 210 mm is 8.2677 inches, shown as 8.27, and 297 mm is 11.6929, shown as 11.69. Switching back
  // has to show 210.0 again, although 8.27 inches alone would be 210.058 mm.
  ASSERT_EQ(prompt(kOpen + "click 1111\nchecked 1111 = on\nchecked 1110 = off\ntext 1358 = 8.27\ntext 1442 = 11.69\n"
                           "text 1274 = in\nclick 1110\ntext 1358 = 210.0\ncancel\nok\n"),
            IDOK);
}

TEST_F(CustomPaperSheet, SavedSizeBecomesThePaper) {
  // OK saves the named size without a click on 1421. Moving the focus to 1009 first makes the
  // dialog check the length just typed.
  ASSERT_EQ(prompt(kOpen + Clear(1358, 6) + "type 1358 100.0\n" + Clear(1442, 6) + "type 1442 200.0\nfocus 1009\n" +
                   Clear(1009) + "type 1009 Label1\nenabled 1421 = yes\nok\nselection 1404 = 28\nok\n"),
            IDOK);
  auto stored = ListCustomPapers(false);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::u16string(stored[0].Name), u"Label1");
  EXPECT_EQ(stored[0].PaperCode, 288u);
  EXPECT_EQ(stored[0].Unit, 1u);
  EXPECT_EQ(stored[0].Width, 2362);  // 100 mm at 600 dpi
  EXPECT_EQ(out().dm.dmPaperSize, 288);
  // DEVMODE sizes are in tenths of a millimetre, so 100 mm is 1000, while the stored record counts
  // dots.
  EXPECT_EQ(out().dm.dmPaperWidth, 1000);
  EXPECT_EQ(out().dm.dmPaperLength, 2000);
}

TEST_F(CustomPaperSheet, TheNextCodeFillsTheFirstGap) {
  // 290 is left free between used codes; a rule of highest code plus one would give 292 instead.
  for (DWORD code : {288u, 289u, 291u})
    Store(Record(u"Size" + std::u16string(1, char16_t(u'0' + code % 10)), code, 1, 4960.629f, 7015.748f));
  ASSERT_EQ(prompt(kOpen + "focus 1009\n" + Clear(1009) + "type 1009 Label9\nclick 1421\nok\nok\n"), IDOK);
  // Stays false when no record has the name, so a save that did nothing fails as well.
  bool found = false;
  for (const CustomPaperRecord& r : ListCustomPapers(false))
    if (std::u16string(r.Name) == u"Label9") found = r.PaperCode == 290;
  EXPECT_TRUE(found);
  EXPECT_EQ(out().dm.dmPaperSize, 290);
}

TEST_F(CustomPaperSheet, ASeventeenthSizeIsRefusedAndAnExistingNameAsked) {
  // Sixteen records fill the store, with codes 288 to 303 and names Sizea to Sizep.
  for (DWORD i = 0; i < 16; ++i) Store(Record(u"Size" + std::u16string(1, char16_t(u'a' + i)), 288 + i, 1, 5000, 7000));
  ASSERT_EQ(prompt(kOpen + "focus 1009\n" + Clear(1009) + "type 1009 Extra\nanswer ok\nclick 1421\ncancel\nok\n"), IDOK);
  EXPECT_EQ(ListCustomPapers(false).size(), 16u);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, u"At most 16 custom papers can be saved.");
  EXPECT_EQ(boxes()[0].caption, u"Warning");
}

TEST_F(CustomPaperSheet, SavingUnderAnExistingNameKeepsItsCode) {
  // 300 is neither the first code nor the next free one, which would be 289, so a newly assigned
  // code could not pass for the kept one.
  Store(Record(u"Label1", 300, 1, 5000, 7000));
  Store(Record(u"Other", 288, 1, 5000, 7000));
  ASSERT_EQ(prompt(kOpen + Clear(1358, 6) + "type 1358 100.0\nfocus 1009\n" + Clear(1009) +
                   "type 1009 Label1\nanswer yes\nclick 1421\nok\nok\n"),
            IDOK);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, u"A custom paper of this name exists. Replace it?");
  EXPECT_EQ(boxes()[0].flags & MB_YESNO, UINT(MB_YESNO));
  for (const CustomPaperRecord& r : ListCustomPapers(false))
    if (std::u16string(r.Name) == u"Label1") {
      EXPECT_EQ(r.PaperCode, 300u);
      // The stored width was 5000; 2362 dots is the 100 mm typed here, which shows that the record
      // was replaced.
      EXPECT_EQ(r.Width, 2362);
    }
  EXPECT_EQ(out().dm.dmPaperSize, 300);
}

TEST_F(CustomPaperSheet, DeletingTheCurrentPaperThenCancelGivesA4) {
  Store(Record(u"Label1", 288, 1, 4960.629f, 7015.748f));
  std::vector<BYTE> in = defaults();
  // The sheet opens with the stored paper as the current one, so the deletion removes the very
  // record this code refers to.
  as_settings(in).dm.dmPaperSize = 288;
  ASSERT_EQ(prompt(kOpen + "text 1009 = Label1\nenabled 1417 = yes\nclick 1417\ntext 1009 = Custom settings\n"
                           "enabled 1417 = no\ncancel\nok\n",
                   in),
            IDOK);
  EXPECT_TRUE(ListCustomPapers(false).empty());  // Cancel does not undo the store
  // No record carries code 288 any more, so the paper falls back to 9, A4.
  EXPECT_EQ(out().dm.dmPaperSize, 9);
}

TEST_F(CustomPaperSheet, AnInchRecordPastFourteenInchesShowsFourteen) {
  // At 600 dots per inch 5100 is 8.5 inches, and 8409 is 14.015, just past the limit that the
  // dialog then shows as 14.00.
  Store(Record(u"Tall", 288, 2, 5100, 8409));
  std::vector<BYTE> in = defaults();
  as_settings(in).dm.dmPaperSize = 288;
  ASSERT_EQ(prompt(kOpen + "checked 1111 = on\ntext 1358 = 8.50\ntext 1442 = 14.00\ntext 1009 = Tall\n"
                           "enabled 1417 = yes\ncancel\nok\n",
                   in),
            IDOK);
  // Only the display was limited: after Cancel the caller still has the stored paper.
  EXPECT_EQ(out().dm.dmPaperSize, 288);
}

TEST_F(CustomPaperSheet, HelpButtonAndControls) {
  ASSERT_EQ(prompt(kOpen + "click 1112\nhelp 1358\nhelp 1064\ncancel\nok\n"), IDOK);
  std::string log = read_file(root() + "/shell/help.log");
  EXPECT_NE(log.find("5100"), std::string::npos) << log;
  EXPECT_NE(log.find("1142"), std::string::npos) << log;
  EXPECT_NE(log.find("2003"), std::string::npos) << log;
}

class LetterCustomPaperSheet : public CustomPaperSheet {
 protected:
  // With this locale the dialog starts in inches; the test below finds 1111 checked without a
  // click.
  int locale() const override { return kUnitedStates; }
};

TEST_F(LetterCustomPaperSheet, DefaultsAreTheLargestInchSize) {
  // 1064 brings the defaults back, and the unit must still be inches afterwards.
  ASSERT_EQ(prompt(kOpen + "checked 1111 = on\nclick 1064\ntext 1358 = 8.50\ntext 1442 = 14.00\nchecked 1111 = on\n"
                           "cancel\nok\n"),
            IDOK);
}

class RussianCustomPaperSheet : public CustomPaperSheet {
 protected:
  const char* language() const override { return "Russian"; }
};

TEST_F(RussianCustomPaperSheet, SizesWithADecimalComma) {
  // The comma applies both to the sizes shown and to typing: the point of "100." is refused,
  // leaving "100", while "100,5" is accepted.
  ASSERT_EQ(prompt(kOpen + "text 1358 = 210,0\ntext 1442 = 297,0\n" + Clear(1358, 6) +
                   "type 1358 100.\ntext 1358 = 100\n" + Clear(1358, 6) + "type 1358 100,5\ntext 1358 = 100,5\n"
                   "cancel\nok\n"),
            IDOK);
}

}  // namespace
