// The watermark dialogs on a staged root, opened from the test with the language library's
// templates and driven by the window layer's steps; the store and the chosen watermark after.
#include "page_sheet_test.h"

#include "settings_stores.h"
#include "ui_context.h"
#include "watermark_dialogs.h"

#include <win/commctrl.h>
#include <win/user.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

// Plays scripted steps against the text and picture watermark dialogs, then compares the stored
// records, the context's chosen watermark and the message boxes with what the script should have
// caused. The first fixture seeds indexes 0 to 2 and opens a dialog directly through run(), while
// the second reaches the same dialogs from the sheet through prompt(). Steps are queued before the
// dialog opens, and an answer to a message box or file dialog stands ahead of the step that raises
// it. With the three seeded records in place, the first watermark a test creates gets index 3.
WatermarkRecord TextRecord(WORD index, const char16_t* name, const char16_t* text) {
  WatermarkRecord r{};
  r.Index = index;
  r.Kind = 1;
  std::char_traits<char16_t>::copy(r.Name, name, std::char_traits<char16_t>::length(name));
  std::char_traits<char16_t>::copy(r.Text, text, std::char_traits<char16_t>::length(text));
  std::char_traits<char16_t>::copy(r.FontName, u"Arial", 5);
  r.FontSize = 114;
  r.Angle = 45;
  r.Position = 5;
  r.OffsetX = r.OffsetY = 50;
  r.Darkness = 1;
  return r;
}

// A copy: the list is often a temporary.
std::optional<WatermarkRecord> Named(const std::vector<WatermarkRecord>& records, const std::u16string& name) {
  // Names are compared whole and with case, and the first match in store order wins. The match is
  // copied into the optional, so it outlives the vector passed in.
  for (const auto& r : records)
    if (std::u16string(r.Name) == name) return r;
  return std::nullopt;
}

// Keeps one UiContext across all runs of a test, so a second run() in edit mode starts from the
// record the first one left in priv->WatermarkData.
class WatermarkDialogs : public PageSheetTest {
 protected:
  void SetUp() override {
    PageSheetTest::SetUp();
    InitCommonControls();  // what the sheet has done before the page opens a dialog
    // Zeroed memory matters here: the driver name below is copied without its terminator and ends
    // at the zero already there.
    context_ = static_cast<UiContext*>(std::calloc(1, sizeof(UiContext)));
    std::char_traits<char16_t>::copy(context_->driver_name, kSheetPrinter,
                                     std::char_traits<char16_t>::length(kSheetPrinter));
    // Comes after the driver name is filled in. The tests read context_->priv straight after
    // SetUp, and calloc left that pointer null, so this call has to set it.
    FinishUiContext(context_);
    context_->language = LoadLibraryW(driver_file(u"T7415enus.dll").c_str());
    context_->bitmaps = LoadLibraryW(driver_file(u"T7415ResBmp.dll").c_str());
    // Without the language library there are no dialog templates to open, so the set-up stops here
    // and the test body is skipped.
    ASSERT_NE(context_->language, nullptr);
    // The three records the page seeds an empty store with.
    WatermarkStore store;
    // The settings file has to exist before the store's first Add, which writes into it.
    ASSERT_TRUE(PrepareSettingsFile());
    for (const WatermarkRecord& r : {TextRecord(0, u"[No Watermark]", u""), TextRecord(1, u"Confidential", u"Confidential"),
                                     TextRecord(2, u"Watermark", u"Watermark")})
      ASSERT_EQ(store.Add(r.Name, &r, sizeof r), 1);
    // From here on boxes() holds just what the test itself raises; several tests count the boxes
    // from zero.
    winp::ui::clear_message_boxes();
    winp::ui::clear_common_dialogs();
  }
  // The context goes before the base fixture takes the staged root down. Steps are cleared as
  // well, in case a failed assertion ended the test with some still queued.
  void TearDown() override {
    ReleaseUiContext(context_);
    winp::ui::clear_steps();
    PageSheetTest::TearDown();
  }
  // Returns the dialog's own result, which the tests expect to be IDOK after "ok" and 0 after
  // "cancel". `edit` false opens the dialog for a new watermark, true on the one in the context.
  INT_PTR run(const std::string& script, bool picture, bool edit) {
    // The steps must be queued first, because the Open call returns only once the dialog has
    // closed.
    steps(script);
    const INT_PTR result = picture ? OpenPictureWatermarkDialog(nullptr, context_, edit)
                                   : OpenTextWatermarkDialog(nullptr, context_, edit);
    // Steps left over mean the dialog closed before the script ended, so its later checks were not
    // made. This is an expectation, not an assertion, so that the queue is still cleared and the
    // result returned.
    EXPECT_EQ(winp::ui::steps_left(), 0u) << "steps left unplayed";
    winp::ui::clear_steps();
    return result;
  }
  // A picture file of `size` bytes beginning with "BM" (or `magic`), at a Windows path.
  std::u16string picture_file(const std::string& name, uintmax_t size, const char* magic = "BM") {
    // The name is widened character by character, which is right for ASCII names only.
    const std::u16string path = u"C:\\pictures\\" + std::u16string(name.begin(), name.end());
    const std::string file = host(path);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    {
      // The inner scope closes the stream, so the magic is on disk before the file is resized.
      std::ofstream out(file, std::ios::binary);
      out << magic;
    }
    // Growing the file pads it with zero bytes, so a 30 MiB file needs no buffer. A size of 0 cuts
    // off the magic too and leaves an empty file.
    std::filesystem::resize_file(file, size);
    return path;
  }
  UiContext* context_ = nullptr;
};

// The second run guards against a dialog that counts its own record as a clash: "Confidential"
// belongs to index 1 and "Confidential~1" to the edited record, so a name made without regard to
// that would move on to "Confidential~2".
TEST_F(WatermarkDialogs, TypedTextTakesAFreeNameAndIsKeptWhenEditedAgain) {
  // "<New>" in the text edit; the built-in "Confidential" owns the plain name.
  ASSERT_EQ(run(EraseSteps(1218, 16) + "key 1218 delete\ntype 1218 Confidential\ntext 1173 = Confidential~1\n"
                "enabled 1173 = no\nok\n",
                false, false),
            IDOK);
  auto stored = StoredWatermarks();
  ASSERT_EQ(stored.size(), 4u);
  const auto made = Named(stored, u"Confidential~1");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Index, 3);
  EXPECT_EQ(std::u16string(made->Text), u"Confidential");
  // The whole record is compared, not just its name, so the context and the store must hold the
  // same bytes.
  EXPECT_EQ(std::memcmp(&context_->priv->WatermarkData, &*made, sizeof *made), 0);
  EXPECT_TRUE(boxes().empty());

  // Edited with the same text again (typed away and back): the name stays its own.
  ASSERT_EQ(run("text 1173 = Confidential~1\nkey 1218 end\ntype 1218 x\nkey 1218 back\ntext 1173 = Confidential~1\n"
                "text 0 = Edit text watermark\nok\n",
                false, true),
            IDOK);
  // Still four records: the edit replaced the record at index 3 and did not add a fifth.
  stored = StoredWatermarks();
  EXPECT_EQ(stored.size(), 4u);
  ASSERT_TRUE((Named(stored, u"Confidential~1")).has_value());
  EXPECT_EQ(Named(stored, u"Confidential~1")->Index, 3);
}

// One long script, since the controls act on each other: the position switches the offset edits on
// and off, and the angle edit corrects itself both while typing and on losing the focus.
TEST_F(WatermarkDialogs, AngleOffsetsAndListsOfTheTextDialog) {
  const std::string script =
      "text 0 = New text watermark\n"
      "items 1010 = 12|24|36|44|54|72|88|114|140|200|288\n"
      "items 1393 = Lightest|Light|Normal|Dark|Darkest\n"
      "checked 1240 = on\nenabled 1237 = no\n"
      // Custom position gives the offsets back; the centre resets them to 50.
      "click 1125\nenabled 1237 = yes\nenabled 1245 = yes\n"
      "focus 1237\n" + EraseSteps(1237, 3) + "type 1237 20\nfocus 1239\ntext 1237 = 20\n"
      "spin 1245 3\ntext 1239 = 53\n"
      // The angle: "---" becomes "-" while typing, an emptied angle is -90 when left.
      "focus 1228\n" + EraseSteps(1228, 3) + "key 1228 delete\ntype 1228 ---\ntext 1228 = -\n"
      "key 1228 back\nfocus 1218\ntext 1228 = -90\n"
      "focus 1228\n" + EraseSteps(1228, 3) + "type 1228 30\nspin 1229 2\ntext 1228 = 32\n"
      "focus 1218\n" + EraseSteps(1218, 16) + "type 1218 Draft\nselect 1010 288\nselect 1393 Dark\ncheck 1243 on\nok\n";
  ASSERT_EQ(run(script, false, false), IDOK);
  // A reference to the live record in the context, so it shows what the dialog wrote on OK.
  const WatermarkRecord& r = context_->priv->WatermarkData;
  EXPECT_EQ(std::u16string(r.Name), u"Draft");
  // 10 is the value for the custom position chosen with 1125; the centre, 1240, gives 5 further
  // down.
  EXPECT_EQ(r.Position, 10);
  EXPECT_EQ(r.OffsetX, 20);
  // The vertical offset was reset to 50 and then spun up by 3.
  EXPECT_EQ(r.OffsetY, 53);
  // 30 typed plus two spin steps.
  EXPECT_EQ(r.Angle, 32);
  // The size is stored as the number shown in the list, whereas the darkness below is stored as a
  // zero-based row: "Dark" is the fourth entry, so 3.
  EXPECT_EQ(r.FontSize, 288);
  EXPECT_EQ(r.Darkness, 3);
  EXPECT_EQ(r.Bold, 1);
  ASSERT_TRUE((Named(StoredWatermarks(), u"Draft")).has_value());
  EXPECT_EQ(Named(StoredWatermarks(), u"Draft")->Angle, 32);

  // The centre again: both offsets 50 and disabled.
  ASSERT_EQ(run("click 1240\ntext 1237 = 50\ntext 1239 = 50\nenabled 1239 = no\nenabled 1238 = no\nok\n", false, true),
            IDOK);
  // This run began with position 10 and offsets 20 and 53, so the values show that the click on
  // the centre reset them.
  EXPECT_EQ(context_->priv->WatermarkData.Position, 5);
  EXPECT_EQ(context_->priv->WatermarkData.OffsetX, 50);
  EXPECT_EQ(context_->priv->WatermarkData.OffsetY, 50);
}

TEST_F(WatermarkDialogs, CancelChangesNothing) {
  // A copy rather than a reference, otherwise the comparison at the end would set the record
  // against itself.
  const WatermarkRecord before = context_->priv->WatermarkData;
  const auto stored = StoredWatermarks();
  EXPECT_EQ(run(EraseSteps(1218, 16) + "type 1218 Secret\ncancel\n", false, false), 0);
  // The picture dialog is left the same way after a name has been typed into it.
  EXPECT_EQ(run("focus 1112\nkey tab\ntype 1173 Other\ncancel\n", true, false), 0);
  EXPECT_EQ(std::memcmp(&context_->priv->WatermarkData, &before, sizeof before), 0);
  EXPECT_EQ(StoredWatermarks().size(), stored.size());
  EXPECT_FALSE((Named(StoredWatermarks(), u"Secret")).has_value());
}

TEST_F(WatermarkDialogs, PictureFilesAreCheckedWhenChosenAndWhenSaved) {
  // 30 * 1024 * 1024 = 31457280, the largest size still accepted; the next file is one byte
  // longer.
  const std::u16string exact = picture_file("exact.bmp", 31457280);
  const std::u16string over = picture_file("over.bmp", 31457281);
  const std::u16string text = picture_file("text.bmp", 100, "PK");
  // Narrows character by character for the script, which holds because these paths are ASCII.
  auto utf8 = [](const std::u16string& s) { return std::string(s.begin(), s.end()); };
  // The result is 0 for an acceptable file, 1 for one that is not a BMP and 2 for one that is too
  // large. An empty file counts as no BMP.
  EXPECT_EQ(CheckPictureFile(exact.c_str()), 0);
  EXPECT_EQ(CheckPictureFile(over.c_str()), 2);
  EXPECT_EQ(CheckPictureFile(text.c_str()), 1);
  EXPECT_EQ(CheckPictureFile(picture_file("empty.bmp", 0).c_str()), 1);

  // Too large and not a picture: refused with their warnings, the path edit stays empty.
  ASSERT_EQ(run("answer file " + utf8(over) + "\nanswer ok\nclick 1208\ntext 1207 = \n"
                "answer file " + utf8(text) + "\nanswer ok\nclick 1208\ntext 1207 = \ncancel\n",
                true, false),
            0);
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, u"The picture file is larger than 30 MB.");
  EXPECT_EQ(shown[1].text, u"The file is not a BMP picture.");
  // Drops the two warnings, so that the check after the next run sees that run's boxes alone.
  winp::ui::clear_message_boxes();

  // Exactly 30 MiB is taken and saved under the typed name; a '.' typed falls back.
  ASSERT_EQ(run("text 0 = New picture watermark\nanswer file " + utf8(exact) + "\nclick 1208\ntext 1207 = " +
                    utf8(exact) + "\nfocus 1112\nkey tab\ntype 1173 Lo.go\ntext 1173 = Logo\ncheck 1209 off\nok\n",
                true, false),
            IDOK);
  EXPECT_TRUE(boxes().empty());
  const auto logo = Named(StoredWatermarks(), u"Logo");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->Kind, 2);
  EXPECT_EQ(logo->Index, 3);
  EXPECT_EQ(logo->Transparent, 0);
  EXPECT_EQ(std::u16string(logo->PicturePath), exact);
  EXPECT_EQ(std::memcmp(&context_->priv->WatermarkData, &*logo, sizeof *logo), 0);
}

// Each path is put straight into the record and the dialog opened in edit mode, so the check made
// on OK is tested apart from the one made when a file is picked.
TEST_F(WatermarkDialogs, PathsThatAreNoDrivePathsAreRefusedWhenSaved) {
  struct Case {
    const char* name;
    std::u16string path;
  } cases[] = {
      {"a network path", u"\\\\server\\share\\logo.bmp"},
      {"a path shorter than a drive", u"C:.bmp"},
      {".BMP not at the end", u"C:\\a.bmp.txt"},
      {"a missing file", u"C:\\pictures\\missing.bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winp::ui::clear_message_boxes();
    // The path edit is disabled: the record's path is what the dialog shows.
    context_->priv->WatermarkData = TextRecord(9, u"Pic", u"");
    // TextRecord makes a text record of kind 1; 2 turns it into a picture record.
    context_->priv->WatermarkData.Kind = 2;
    // The extra character copies the terminator along with the path.
    std::char_traits<char16_t>::copy(context_->priv->WatermarkData.PicturePath, c.path.c_str(), c.path.size() + 1);
    // OK raises the warning and leaves the dialog open, which is why the script still needs a
    // cancel and the result is 0.
    ASSERT_EQ(run("answer ok\nok\ncancel\n", true, true), 0);
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Choose a BMP file on a local drive.");
    EXPECT_EQ(shown[0].caption, u"Warning");
    EXPECT_FALSE((Named(StoredWatermarks(), u"Pic")).has_value());
  }
}

TEST_F(WatermarkDialogs, GeneratedNamesStayWithinTheStoreLimit) {
  TextWatermarkDialog dialog;
  WatermarkRecord working{};
  // An index no stored record has, so none of the stored names can pass for the dialog's own.
  working.Index = 40;
  dialog.record = &working;
  dialog.new_record = 1;
  WatermarkStore store;
  const std::u16string text(64, u'W');
  // The text cut to 31 characters is taken, so is its "~1": the next is "~2", still 31 long.
  for (const std::u16string& name : {std::u16string(31, u'W'), std::u16string(29, u'W') + u"~1"}) {
    // Both names are 31 characters long, so both records get index 41, which differs from the 40
    // of the working record.
    WatermarkRecord r = TextRecord(static_cast<WORD>(10 + name.size()), u"", u"");
    std::char_traits<char16_t>::copy(r.Name, name.c_str(), name.size());
    ASSERT_EQ(store.Add(r.Name, &r, sizeof r), 1);
  }
  // The suffix takes the place of the last characters: 31 W are taken, 29 W and "~1" are taken, so
  // 29 W and "~2" is the answer. The caller owns the returned string and frees it.
  WCHAR* name = MakeWatermarkName(&dialog, context_, text.c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), std::u16string(29, u'W') + u"~2");
  std::free(name);
  name = MakeWatermarkName(&dialog, context_, u"Confidential");
  EXPECT_EQ(std::u16string(name), u"Confidential~1");
  std::free(name);
  name = MakeWatermarkName(&dialog, context_, u"Fresh");
  EXPECT_EQ(std::u16string(name), u"Fresh");
  std::free(name);
}

}  // namespace

namespace {

// The same control leads to a different topic for a new and for an edited watermark: 1228 gives
// 1192 in one and 5003 in the other. The click on 1112 adds the topic of the dialog as a whole.
TEST_F(WatermarkDialogs, HelpTopicsByDialogAndMode) {
  struct Case {
    const char* name;
    bool picture, edit;
    std::string script;
    std::vector<std::string> topics;
  } cases[] = {
      {"text, new", false, false, "help 1228\nhelp 1393\nhelp 1153\nclick 1112\ncancel\n", {"1192", "1194", "4300"}},
      {"text, edited", false, true, "help 1228\nhelp 1240\nclick 1112\ncancel\n", {"5003", "5004", "4100"}},
      {"picture, new", true, false, "help 1209\nhelp 1208\nclick 1112\ncancel\n", {"1197", "1196", "4400"}},
      {"picture, edited", true, true, "help 1173\nclick 1112\ncancel\n", {"5006", "4200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a log, so the line count covers that case alone; removing a log
    // that is not there is no error.
    std::filesystem::remove(root() + "/shell/help.log");
    context_->priv->WatermarkData = TextRecord(7, u"Mine", u"Mine");
    EXPECT_EQ(run(c.script, c.picture, c.edit), 0);
    const std::string log = read_file(root() + "/shell/help.log");
    // One line a topic: the static label 1153 has none.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(c.topics.size())) << log;
    // Looks for each topic anywhere in the log; the order of the lines is not checked.
    for (const std::string& topic : c.topics) EXPECT_NE(log.find(topic), std::string::npos) << topic << "\n" << log;
  }
}

}  // namespace

namespace {

TEST_F(WatermarkDialogs, WithThePosterNothingIsStored) {
  // 22 is the setting that stands for the poster.
  context_->priv->MultipleUp = 22;
  const WatermarkRecord before = context_->priv->WatermarkData;
  // The dialog still ends with IDOK: the message replaces the saving, not the closing.
  EXPECT_EQ(run(EraseSteps(1218, 16) + "type 1218 Poster\nanswer ok\nok\n", false, false), IDOK);
  EXPECT_EQ(run("answer ok\nok\n", true, false), IDOK);
  // The boxes of both runs add up, as nothing clears them in between.
  ASSERT_EQ(boxes().size(), 2u);
  EXPECT_EQ(boxes()[0].text, u"The poster cannot be printed with a watermark.");
  EXPECT_EQ(boxes()[0].caption, u"Paper");
  EXPECT_EQ(StoredWatermarks().size(), 3u);
  EXPECT_EQ(std::memcmp(&context_->priv->WatermarkData, &before, sizeof before), 0);
}

// The dialogs as the watermark page opens them, the sheet through DocumentPropertiesW.
class WatermarkDialogsOfThePage : public PageSheetTest {
 protected:
  // Put in front of each script, because the sheet has to show the watermark page before its
  // buttons can be clicked. Tabs count from 0.
  static constexpr const char* kTab = "activate 3\n";
};

TEST_F(WatermarkDialogsOfThePage, NewTextAndPictureWatermarksReachTheStoreAndTheCaller) {
  // The first ok closes the dialog and the second the sheet. No record is seeded by this test; the
  // page fills the empty store itself.
  ASSERT_EQ(prompt(std::string(kTab) + "click 1185\ntext 0 = New text watermark\n" + EraseSteps(1218, 16) +
                   "type 1218 Confidential\ntext 1173 = Confidential~1\nok\nok\n"),
            IDOK);
  EXPECT_TRUE(boxes().empty());
  auto made = Named(StoredWatermarks(), u"Confidential~1");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Index, 3);
  EXPECT_EQ(std::u16string(out().priv.WatermarkData.Name), u"Confidential~1");
  EXPECT_EQ(std::u16string(out().priv.WatermarkData.Text), u"Confidential");

  // Edited from the page: the same name, the angle changed.
  ASSERT_EQ(prompt(std::string(kTab) + "select 1145 Confidential~1\nclick 1182\ntext 0 = Edit text watermark\n"
                   "focus 1228\n" + EraseSteps(1228, 3) + "type 1228 -30\nfocus 1218\nok\nok\n"),
            IDOK);
  made = Named(StoredWatermarks(), u"Confidential~1");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Angle, -30);
  EXPECT_EQ(out().priv.WatermarkData.Angle, -30);
  EXPECT_EQ(StoredWatermarks().size(), 4u);

  // A picture.
  const std::string file = host(u"C:\\pictures\\logo.bmp");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  {
    std::ofstream bmp(file, std::ios::binary);
    bmp << "BM";
  }
  // Pads the two-byte file with zeros to a plausible size; the signature stays in front.
  std::filesystem::resize_file(file, 4096);
  ASSERT_EQ(prompt(std::string(kTab) + "click 1186\ntext 0 = New picture watermark\nanswer file C:\\pictures\\logo.bmp\n"
                   "click 1208\nfocus 1112\nkey tab\ntype 1173 Logo\nok\nok\n"),
            IDOK);
  auto logo = Named(StoredWatermarks(), u"Logo");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->Kind, 2);
  // Index 3 went to the text watermark made above, so the picture gets the next one.
  EXPECT_EQ(logo->Index, 4);
  EXPECT_EQ(std::u16string(out().priv.WatermarkData.Name), u"Logo");
  EXPECT_EQ(std::u16string(out().priv.WatermarkData.PicturePath), u"C:\\pictures\\logo.bmp");
}

TEST_F(WatermarkDialogsOfThePage, ANewTextLeftAsNewIsRefusedAndCancelKeepsTheStore) {
  // The first ok is refused and the dialog stays open, cancel leaves it, and the last ok closes
  // the sheet, hence IDOK.
  ASSERT_EQ(prompt(std::string(kTab) + "click 1185\ntext 1173 = <New>\nanswer ok\nok\ncancel\nok\n"), IDOK);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, u"Give the watermark a name of its own.");
  EXPECT_EQ(boxes()[0].caption, u"Warning");
  EXPECT_EQ(StoredWatermarks().size(), 3u);
  EXPECT_EQ(out().priv.WatermarkData.Index, 0);  // still no watermark
}

}  // namespace
