// The watermark page on a staged root: the document sheet through DocumentPropertiesW played by
// the window layer's steps; the settings file's watermarks and the caller's settings after.
#include "page_sheet_test.h"

#include "settings_stores.h"
#include "ui_helpers.h"
#include "watermark_page.h"
#include "watermark_preview.h"

#include <win/shell.h>
#include <win/user.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace {

// Runs the watermark page inside the document sheet and checks the stored records, the settings
// handed back to the caller, the message boxes and the drawn preview; later tests call the store
// and publishing functions directly. A page test usually seeds the store with seed() or
// seed_builtins(), plays a script through sheet() on this zero-based tab, then reads
// StoredWatermarks() and out(). The settings file has to be prepared before a test touches the
// store itself. Indexes 0 to 2 belong to the built-in records, so a user's watermark starts at 3.
constexpr int kWatermarkTab = 3;

// The shared folder of this root: the common documents for the Windows version the root reports.
std::u16string PublicFolder() {
  // Zeroed so that a lookup that fills nothing in yields an empty folder and not stray characters.
  WCHAR folder[MAX_PATH] = {};
  // The version class picks the source of the folder: any class but 0 reads the environment
  // variable, class 0 asks the shell for the common documents.
  if (GetWindowsVersionClass() != 0)
    GetEnvironmentVariableW(u"PUBLIC", folder, MAX_PATH);
  else
    SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, folder);
  return folder;
}
std::u16string ConfigFolder() { return PublicFolder() + u"\\TESSARO\\Config"; }

// Kind 0 is no watermark, 1 a text and 2 a picture. The record starts zeroed, which ends the
// strings copied without terminators. Angle 0 and size 72 differ from the 45 and 114 of the page's
// own built-in records, so a test can tell the two apart.
WatermarkRecord Record(WORD index, WORD kind, const char16_t* name, const char16_t* text = u"") {
  WatermarkRecord r{};
  r.Index = index;
  r.Kind = kind;
  std::char_traits<char16_t>::copy(r.Name, name, std::char_traits<char16_t>::length(name));
  std::char_traits<char16_t>::copy(r.Text, text, std::char_traits<char16_t>::length(text));
  std::char_traits<char16_t>::copy(r.FontName, u"Arial", 5);
  r.FontSize = 72;
  r.Position = 5;
  r.OffsetX = r.OffsetY = 50;
  r.Darkness = 1;
  r.PictureScale = 100;
  return r;
}

// Keeps the store's order, so comparing the result checks the order as well as the names.
std::vector<std::u16string> Names(const std::vector<WatermarkRecord>& records) {
  std::vector<std::u16string> out;
  for (const auto& r : records) out.emplace_back(r.Name);
  return out;
}

// Scripts run on the watermark tab of the real sheet, so what the page does on opening, such as
// seeding or sorting the store, is part of each sheet() call.
class WatermarkPageSheet : public PageSheetTest {
 protected:
  // The store holding exactly `records`, in this order.
  void seed(const std::vector<WatermarkRecord>& records) {
    ASSERT_TRUE(PrepareSettingsFile());
    WatermarkStore store;
    // Walks a copy of the list, so removing from the store meanwhile does not disturb the loop.
    for (const auto& r : StoredWatermarks()) store.Remove(r.Name);
    // Added one after another, unsorted, since one test depends on a store that is out of index
    // order.
    for (const auto& r : records) ASSERT_EQ(store.Add(r.Name, &r, sizeof r), 1) << Utf8(r.Name);
  }
  // `more` follows the three built-ins, so its records should carry indexes from 3 upwards to keep
  // the store sorted.
  void seed_builtins(std::vector<WatermarkRecord> more = {}) {
    std::vector<WatermarkRecord> all = {Record(0, 0, u"No watermark"), Record(1, 1, u"Confidential", u"Confidential"),
                                        Record(2, 1, u"Watermark", u"Watermark")};
    all.insert(all.end(), more.begin(), more.end());
    seed(all);
  }
  // Returns the sheet's result, IDOK or IDCANCEL. `in` is taken by value, so a test can pass the
  // same settings to two sheets.
  LONG sheet(const std::string& script, std::vector<BYTE> in = {}) {
    return prompt_tab(kWatermarkTab, script, std::move(in));
  }
  // A 24-bit BMP of 4 x 4 pixels.
  std::u16string bmp(const std::u16string& path, uint8_t fill = 0x40) {
    // 54 bytes of headers plus 16 pixels of 3 bytes make 102 bytes. A row of 4 pixels takes 12
    // bytes, already a multiple of 4, so it needs no padding.
    std::vector<uint8_t> b(54 + 16 * 3, fill);
    // memcpy, because the fields lie at offsets such as 2 and 10 that are not aligned for a 32-bit
    // store.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    // The vector was filled with the pixel value throughout, so the header bytes must be zeroed
    // before their fields are set.
    std::memset(b.data(), 0, 54);
    b[0] = 'B', b[1] = 'M';
    put32(2, uint32_t(b.size()));
    // The pixels begin right after the 14-byte file header and the 40-byte info header.
    put32(10, 54);
    put32(14, 40);
    put32(18, 4);
    put32(22, 4);
    // One plane and 24 bits per pixel; only the low bytes of these 16-bit little-endian fields
    // need setting.
    b[26] = 1, b[28] = 24;
    const std::string file = host(path);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // path is returned.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return path;
  }
  std::string config_file(const std::string& name) { return host(ConfigFolder()) + "/" + name; }
};

// Nothing is seeded here, so the page has to fill the store. Edit (1182) and delete (1066) stay
// disabled on all three rows, and the double-click on row 2 opens no dialog, as the script goes on
// with the page's controls.
TEST_F(WatermarkPageSheet, AFreshStoreGetsTheThreeBuiltInsAndRowsZeroToTwoAreLocked) {
  ASSERT_EQ(sheet("items 1145 = No watermark|Confidential|Watermark\nselection 1145 = 0\n"
                  "enabled 1182 = no\nenabled 1066 = no\nenabled 1195 = no\nenabled 1185 = yes\n"
                  "select 1145 #1\nenabled 1182 = no\nenabled 1066 = no\nenabled 1195 = yes\n"
                  "double-click 1145 #2\nenabled 1182 = no\nenabled 1066 = no\n"
                  "select 1145 #1\nok\n"),
            IDOK);
  auto stored = StoredWatermarks();
  EXPECT_EQ(Names(stored), (std::vector<std::u16string>{u"No watermark", u"Confidential", u"Watermark"}));
  ASSERT_EQ(stored.size(), 3u);
  // 45 and 114 come from the page's built-in record; Record() would have given 0 and 72.
  EXPECT_EQ(stored[1].Angle, 45);
  EXPECT_EQ(stored[1].FontSize, 114);
  EXPECT_EQ(out().priv.WatermarkData.Index, 1);
  EXPECT_EQ(std::u16string(out().priv.WatermarkData.Text), u"Confidential");
  // Changing the watermark means the settings no longer match a named favourite.
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), u"Custom settings");
  EXPECT_TRUE(boxes().empty());
}

// The box is shown off and disabled for row 0, but that is display only: the caller's
// FirstPageOnly must come back as 1, ready for the next watermark.
TEST_F(WatermarkPageSheet, ChoosingNoWatermarkLeavesFirstPageOnlyAsItWas) {
  seed_builtins();
  std::vector<BYTE> in = defaults();
  as_settings(in).priv.WatermarkData = Record(1, 1, u"Confidential", u"Confidential");
  as_settings(in).priv.FirstPageOnly = 1;
  ASSERT_EQ(sheet("selection 1145 = 1\nchecked 1195 = on\nselect 1145 #0\nchecked 1195 = off\nenabled 1195 = no\nok\n",
                  in),
            IDOK);
  EXPECT_EQ(out().priv.WatermarkData.Index, 0);
  EXPECT_EQ(out().priv.FirstPageOnly, 1);
}

TEST_F(WatermarkPageSheet, SixteenRecordsRefuseBothNewButtons) {
  std::vector<WatermarkRecord> more;
  std::vector<std::u16string> names;
  // The names run from "Mark D" for i = 3 to "Mark P" for i = 15, which are 13 records and with
  // the three built-ins exactly the limit of 16.
  for (int i = 3; i < 16; ++i) names.push_back(u"Mark " + std::u16string(1, char16_t('A' + i)));
  for (int i = 3; i < 16; ++i) more.push_back(Record(WORD(i), 1, names[i - 3].c_str(), u"x"));
  seed_builtins(more);
  // Each button is answered by the message and no dialog opens, so the next click still reaches
  // the page.
  ASSERT_EQ(sheet("click 1185\nclick 1186\nok\n"), IDOK);
  const std::string full = "No more than 16 watermarks can be kept.";
  EXPECT_EQ(box_texts(), (std::vector<std::string>{full, full}));
  EXPECT_EQ(StoredWatermarks().size(), 16u);
}

// The store is seeded in the order 5, 0, 3, 1, 2 and listed as 0, 1, 2, 3, 5. Rows and indexes
// part after the gap: row 3 is index 3, but row 4 is index 5.
TEST_F(WatermarkPageSheet, AStoreOutOfOrderIsRewrittenInIndexOrder) {
  seed({Record(5, 1, u"Five", u"5"), Record(0, 0, u"No watermark"), Record(3, 1, u"Three", u"3"),
        Record(1, 1, u"Confidential", u"Confidential"), Record(2, 1, u"Watermark", u"Watermark")});
  ASSERT_EQ(sheet("items 1145 = No watermark|Confidential|Watermark|Three|Five\nselect 1145 #3\n"
                  "enabled 1182 = yes\nenabled 1066 = yes\nok\n"),
            IDOK);
  // Reads the store again, to show that the file was rewritten and not just the list sorted.
  EXPECT_EQ(Names(StoredWatermarks()),
            (std::vector<std::u16string>{u"No watermark", u"Confidential", u"Watermark", u"Three", u"Five"}));
  EXPECT_EQ(out().priv.WatermarkData.Index, 3);
}

TEST_F(WatermarkPageSheet, DeletingAWatermarkOfTheUserFallsBackToTheFirst) {
  seed_builtins({Record(3, 1, u"Draft", u"Draft")});
  // Row 3 is the user's own, so delete is enabled there; after it the selection is on row 0, where
  // delete is disabled again.
  ASSERT_EQ(sheet("select 1145 #3\nclick 1066\nitems 1145 = No watermark|Confidential|Watermark\n"
                  "selection 1145 = 0\nenabled 1066 = no\nok\n"),
            IDOK);
  EXPECT_EQ(StoredWatermarks().size(), 3u);
  EXPECT_EQ(out().priv.WatermarkData.Index, 0);
}

TEST_F(WatermarkPageSheet, NewAndEditOpenTheDialogsAndTheListFollows) {
  seed_builtins();
  // The first ok closes the dialog, and the steps after it look at the page: the new record is
  // listed last and already selected. The final ok closes the sheet.
  ASSERT_EQ(sheet("click 1185\n" + EraseSteps(1218, 16) + "type 1218 Draft\nok\n"
                  "items 1145 = No watermark|Confidential|Watermark|Draft\nselection 1145 = 3\n"
                  "enabled 1182 = yes\nenabled 1066 = yes\nok\n"),
            IDOK);
  auto stored = StoredWatermarks();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(std::u16string(stored[3].Name), u"Draft");
  EXPECT_EQ(stored[3].Index, 3);
  EXPECT_EQ(out().priv.WatermarkData.Index, 3);
  EXPECT_EQ(std::u16string(out().priv.WatermarkData.Text), u"Draft");
  EXPECT_EQ(std::u16string(out().priv.FavoriteName), u"Custom settings");
  // The edit dialog opens on the user's row and its OK keeps the record.
  ASSERT_EQ(sheet("select 1145 Draft\ndouble-click 1145 Draft\ntext 1218 = Draft\nok\nselection 1145 = 3\nok\n"), IDOK);
  // OK in the edit dialog writes over the record at index 3 and does not add a second "Draft".
  EXPECT_EQ(StoredWatermarks().size(), 4u);
  EXPECT_EQ(out().priv.WatermarkData.Index, 3);
}

TEST_F(WatermarkPageSheet, ApplyPublishesThePictureAsItsNameInTheConfigFolder) {
  const std::u16string path = bmp(u"C:\\pics\\logo.bmp", 0x40);
  WatermarkRecord logo = Record(3, 2, u"Logo");
  std::char_traits<char16_t>::copy(logo.PicturePath, path.c_str(), path.size());
  seed_builtins({logo});
  // An older copy is replaced.
  std::filesystem::create_directories(std::filesystem::path(config_file("logo.bmp")).parent_path());
  // Different content under the same name, so the comparison below fails if the old copy is kept.
  std::ofstream(config_file("logo.bmp")) << "old";
  ASSERT_EQ(sheet("select 1145 Logo\nok\n"), IDOK);
  EXPECT_EQ(read_file(config_file("logo.bmp")), read_file(host(path)));
  EXPECT_EQ(out().priv.WatermarkData.Index, 3);
  // The settings go on pointing at the user's file; the copy in the config folder does not replace
  // the path.
  EXPECT_EQ(std::u16string(out().priv.WatermarkData.PicturePath), path);
  // Nothing but the copy is left in the folder.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(config_file("logo.bmp")).parent_path()))
    files += e.is_regular_file();
  // A temporary file left from the copying would make this 2.
  EXPECT_EQ(files, 1);
}

TEST_F(WatermarkPageSheet, TheOverlayIsShownWithoutItsExtensionAndTheDefaultsRestoreIt) {
  seed_builtins();
  std::vector<BYTE> in = defaults();
  std::char_traits<char16_t>::copy(as_settings(in).priv.OverlayFileName, u"C:\\forms\\letter.ovl", 19);
  as_settings(in).priv.OverlayFlag = 1;
  as_settings(in).priv.FirstPageOnly = 1;
  as_settings(in).priv.WatermarkData = Record(2, 1, u"Watermark", u"Watermark");
  // The extension is hidden in the edit only; the name handed back below still has it.
  ASSERT_EQ(sheet("text 1199 = C:\\forms\\letter\nok\n", in), IDOK);
  EXPECT_EQ(std::u16string(out().priv.OverlayFileName), u"C:\\forms\\letter.ovl");
  EXPECT_EQ(out().priv.OverlayFlag, 1);
  const std::u16string folder = PublicFolder() + u"\\TESSARO\\form\\";
  // Checks the helper against a literal path, so that a wrong folder cannot go unnoticed by being
  // used on both sides of the comparisons below.
  ASSERT_EQ(folder, u"C:\\Users\\Public\\Documents\\TESSARO\\form\\");
  // Starts from the same `in`, with overlay, first-page flag and watermark all set, so the
  // defaults button has something to undo in each of them.
  ASSERT_EQ(sheet("click 1064\ntext 1199 = " + Utf8(folder) + "\nselection 1145 = 0\nchecked 1195 = off\nok\n", in),
            IDOK);
  EXPECT_EQ(std::u16string(out().priv.OverlayFileName), folder);
  EXPECT_EQ(out().priv.OverlayFlag, 0);
  EXPECT_EQ(out().priv.FirstPageOnly, 0);
  EXPECT_EQ(out().priv.WatermarkData.Index, 0);
}

TEST_F(WatermarkPageSheet, APosterRefusesEveryWatermarkButNone) {
  seed_builtins();
  std::vector<BYTE> in = defaults();
  // 22 selects the poster, which the page refuses to combine with row 1; the selection goes back
  // to row 0.
  as_settings(in).priv.MultipleUp = 22;
  ASSERT_EQ(sheet("select 1145 #1\nselection 1145 = 0\nok\n", in), IDOK);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"The poster cannot be printed with a watermark."}));
  EXPECT_EQ(out().priv.WatermarkData.Index, 0);
}

// Two ways to a picture are refused: the button for a new one and the choice of a stored one. The
// record stays in the store, since its file is in order and just this printer cannot use it.
TEST_F(WatermarkPageSheet, APrinterConnectionRefusesPictures) {
  const std::u16string path = bmp(u"C:\\pics\\logo.bmp");
  WatermarkRecord logo = Record(3, 2, u"Logo");
  std::char_traits<char16_t>::copy(logo.PicturePath, path.c_str(), path.size());
  seed_builtins({logo});
  winp::PrinterSetup connection;
  connection.name = u"\\\\printhost\\T7415";
  connection.server = u"\\\\printhost";
  connection.attributes = PRINTER_ATTRIBUTE_NETWORK;
  // A fatal assertion inside a helper ends the helper alone; this wrapper ends the test too.
  ASSERT_NO_FATAL_FAILURE(use_printer(connection));
  ASSERT_EQ(sheet("click 1186\nselect 1145 Logo\nselection 1145 = 0\nok\n"), IDOK);
  const std::string refused = "A picture watermark cannot be used on a printer connection.";
  EXPECT_EQ(box_texts(), (std::vector<std::string>{refused, refused}));
  EXPECT_EQ(out().priv.WatermarkData.Index, 0);
  EXPECT_EQ(StoredWatermarks().size(), 4u);
}

// The file of this record is never created, so choosing it removes the record from the list and
// the store, leaving the three built-ins.
TEST_F(WatermarkPageSheet, APictureThatCannotBeLoadedIsRemovedWhenChosen) {
  WatermarkRecord gone = Record(3, 2, u"Gone");
  std::char_traits<char16_t>::copy(gone.PicturePath, u"C:\\pics\\gone.bmp", 16);
  seed_builtins({gone});
  ASSERT_EQ(sheet("select 1145 Gone\nitems 1145 = No watermark|Confidential|Watermark\nselection 1145 = 0\nok\n"), IDOK);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"The picture of this watermark cannot be loaded; the watermark is removed."}));
  EXPECT_EQ(StoredWatermarks().size(), 3u);
  EXPECT_EQ(out().priv.WatermarkData.Index, 0);
}

// The topics are compared in the order asked. The list, edit and delete share 1180, and the two
// buttons for new watermarks share 1181. Nine requests give eight topics.
TEST_F(WatermarkPageSheet, HelpTopicsOfTheControlsAndThePage) {
  seed_builtins({Record(3, 1, u"Draft", u"Draft")});
  // A user's watermark chosen, so that edit, delete and the first-page box take the keyboard.
  ASSERT_EQ(sheet("select 1145 #3\nhelp 1145\nhelp 1182\nhelp 1066\nhelp 1195\nhelp 1185\nhelp 1186\nhelp 1064\nhelp 1199\nclick 9\n"
                  "cancel\n"),
            IDCANCEL);
  // The overlay name has no topic; the sheet's Help button gives the page's.
  EXPECT_EQ(help_topics(), (std::vector<std::string>{"1180", "1180", "1180", "1737", "1181", "1181", "2006", "513"}));
}

TEST_F(WatermarkPageSheet, TheSheetHasFourTabs) {
  seed_builtins();
  // Lets a failing step be recorded instead of failing the test at once, since "activate 4" is
  // meant to fail.
  expect_failures();
  ASSERT_EQ(prompt("activate 3\nitems 1145 = No watermark|Confidential|Watermark\nactivate 4\nok\n"), IDOK);
  EXPECT_EQ(failed_.size(), 1u);  // no fifth tab
}

TEST_F(WatermarkPageSheet, ThePreviewShowsTheChosenWatermark) {
  seed_builtins();
  ASSERT_EQ(sheet("rect 0\nrect 1193\nsnapshot C:\\watermark-none.png\nselect 1145 #1\nvisible 1350 = no\n"
                  "snapshot C:\\watermark-confidential.png\nok\n"),
            IDOK);
  // Each "rect" step adds an answer in script order: first the window, then the preview control.
  ASSERT_GE(answered_.size(), 2u);
  const RECT window = parse_rect(answered_[0].value), control = parse_rect(answered_[1].value);
  const RECT& preview = control;
  // The page lies 4 pixels inside the control on each side; the band between is the preview's
  // surround.
  const RECT page{control.left + 4, control.top + 4, control.right - 4, control.bottom - 4};
  EXPECT_EQ(preview.right - preview.left, WATERMARK_PREVIEW_PORTRAIT_W);
  EXPECT_EQ(preview.bottom - preview.top, WATERMARK_PREVIEW_PORTRAIT_H);
  Picture none = keep_picture(u"C:\\watermark-none.png");
  Picture confidential = keep_picture(u"C:\\watermark-confidential.png");
  // Snapshots start at the window's corner, so the window's position is taken off the screen
  // coordinates. Two pixels in is still the grey surround.
  EXPECT_EQ(none.at(preview.left - window.left + 2, preview.top - window.top + 2), 0x646464u);
  // Without a watermark each pixel of the page is white, so the count equals its area.
  EXPECT_EQ(count_colour(none, window, page, 0xFFFFFF), (page.right - page.left) * (page.bottom - page.top));
  // A lower bound and not an exact count, as the number of grey pixels depends on how the text is
  // drawn.
  EXPECT_GT(count_colour(confidential, window, page, 0x909090), 20);
}

// Runs the same set-up with the sheet in a right-to-left language.
class WatermarkPageArabic : public WatermarkPageSheet {
 protected:
  const char* language() const override { return "Arabic"; }
};

TEST_F(WatermarkPageArabic, ThePreviewKeepsItsSideAndIsCentredOnTheLabel) {
  seed_builtins();
  ASSERT_EQ(sheet("rect 0\nrect 1193\nrect 1192\nrect 1145\nok\n"), IDOK);
  ASSERT_GE(answered_.size(), 4u);
  // The answers follow the script: window, preview, label, list.
  const RECT window = parse_rect(answered_[0].value), preview = parse_rect(answered_[1].value);
  const RECT label = parse_rect(answered_[2].value), list = parse_rect(answered_[3].value);
  EXPECT_EQ(preview.right - preview.left, WATERMARK_PREVIEW_PORTRAIT_W);
  EXPECT_EQ(preview.bottom - preview.top, WATERMARK_PREVIEW_PORTRAIT_H);
  // One pixel of tolerance, because each centre is halved in integers.
  EXPECT_NEAR((preview.top + preview.bottom) / 2, (label.top + label.bottom) / 2, 1);
  EXPECT_GE(preview.top, label.top);  // inside the frame that labels it
  EXPECT_LE(preview.bottom, label.bottom);
  // It keeps its side of the page: beside the list, not over it.
  EXPECT_TRUE(preview.left >= list.right || preview.right <= list.left);
  EXPECT_GT(preview.left, window.left);
  EXPECT_LT(preview.right, window.right);
}

TEST_F(WatermarkPageSheet, TheBuiltInRecordsAndThePageStateBelongToTheirThread) {
  // A context made by hand with nothing but the language set, enough for the names to be
  // localised.
  UiContext* c = static_cast<UiContext*>(std::calloc(1, sizeof(UiContext)));
  c->language = LoadLibraryW(driver_file(u"T7415enus.dll").c_str());
  ASSERT_NE(c->language, nullptr);
  LocalizeBuiltInWatermarks(c);
  // The built-in records count from 1, one more than their row in the list; number 4 is the
  // template for a new watermark.
  EXPECT_EQ(std::u16string(BuiltInWatermark(1).Name), u"No watermark");
  EXPECT_EQ(std::u16string(BuiltInWatermark(4).Name), u"<New>");
  std::u16string other;
  bool allowed = false;
  int preview = 0;
  // The new thread must see its own untouched state: the name before localising, pictures allowed
  // and the default preview control. The starting values false and 0 differ from those expected,
  // and join() comes before the results are read.
  std::thread([&] {
    other = BuiltInWatermark(1).Name;
    allowed = WatermarkPicturesAllowed();
    preview = WatermarkPreviewControl();
  }).join();
  EXPECT_EQ(other, u"[No Watermark]");
  EXPECT_TRUE(allowed);
  EXPECT_EQ(preview, 1193);
  FreeLibrary(c->language);
  std::free(c);
}

// ---- the store and apply's copy on their own ----

class WatermarkStoreTest : public PageSheetTest {};

TEST_F(WatermarkStoreTest, NextIndexWrapsToTheLowestFreeIndexAboveTwo) {
  std::vector<WatermarkRecord> r = {Record(0, 0, u"a"), Record(1, 1, u"b"), Record(2, 1, u"c"), Record(7, 1, u"d")};
  // One above the highest index, 7, although 3 to 6 are free.
  EXPECT_EQ(NextWatermarkIndex(r.data(), int(r.size())), 8);
  r.push_back(Record(0xFFFF, 1, u"e"));
  // 0xFFFF + 1 does not fit a WORD, so the search restarts at 3, the lowest index not kept for the
  // built-ins. With 3 and 4 taken below, it gives 5.
  EXPECT_EQ(NextWatermarkIndex(r.data(), int(r.size())), 3);
  r.push_back(Record(3, 1, u"f"));
  r.push_back(Record(4, 1, u"g"));
  EXPECT_EQ(NextWatermarkIndex(r.data(), int(r.size())), 5);
  // Through the store too.
  ASSERT_TRUE(PrepareSettingsFile());
  EXPECT_EQ(NextWatermarkIndex(), 3);  // the empty store is seeded first
  ASSERT_TRUE(AddWatermark(Record(0xFFFF, 1, u"Last")));
  EXPECT_EQ(NextWatermarkIndex(), 3);
  int count = 0;
  WatermarkRecord* listed = ListWatermarks(&count);
  // The three seeded records and "Last". The array belongs to the caller, who frees it.
  EXPECT_EQ(count, 4);
  std::free(listed);
}

TEST_F(WatermarkStoreTest, ReplaceTakesThePlaceOfEveryRecordWithTheIndex) {
  ASSERT_TRUE(PrepareSettingsFile());
  int count = 0;
  // Called for its side effect: listing an empty store seeds the built-ins. The list itself is
  // freed unread.
  std::free(ListWatermarks(&count));
  ASSERT_TRUE(AddWatermark(Record(4, 1, u"Old", u"old")));
  // The record is found by its index and not its name, so "Old" gives way to "New".
  EXPECT_TRUE(ReplaceWatermark(Record(4, 1, u"New", u"new")));
  // The first name is the seed's, localised or not by an earlier page on this thread.
  auto names = Names(StoredWatermarks());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(std::vector<std::u16string>(names.begin() + 1, names.end()),
            (std::vector<std::u16string>{u"Confidential", u"Watermark", u"New"}));
  EXPECT_EQ(StoredWatermarks()[3].Text, std::u16string(u"new"));
  // No record has index 9, so nothing is replaced, and the count below shows that nothing was
  // added either.
  EXPECT_FALSE(ReplaceWatermark(Record(9, 1, u"Nine")));
  EXPECT_EQ(StoredWatermarks().size(), 4u);
}

// A store whose adds fail from the n-th on, as a full disk would make them.
class FailingStore : public WatermarkStore {
 public:
  explicit FailingStore(int fail_from) : fail_from_(fail_from) {}
  int Add(const WCHAR* name, const void* data, int size) override {
    // Calls count from 1 and failed ones are included; with 1 the very first Add fails. The
    // counter comes first in the condition, so it advances on each call.
    if (++adds_ >= fail_from_ && failing_) {
      failing_ = false;  // the one failure; the repair's adds go through
      return 0;
    }
    return WatermarkStore::Add(name, data, size);
  }
  int adds_ = 0;

 private:
  int fail_from_;
  bool failing_ = true;
};

TEST_F(WatermarkStoreTest, AFailedRewriteLosesNoRecord) {
  ASSERT_TRUE(PrepareSettingsFile());
  WatermarkStore plain;
  const std::vector<WatermarkRecord> records = {Record(5, 1, u"Five"), Record(0, 0, u"None"), Record(3, 1, u"Three"),
                                                Record(1, 1, u"One"), Record(2, 1, u"Two")};
  // Sorting writes five records, so this lets each of the five adds fail in turn.
  for (int fail = 1; fail <= 5; ++fail) {
    // Each round starts again from the unsorted store, otherwise the sort might find nothing to
    // do.
    for (const auto& r : StoredWatermarks()) plain.Remove(r.Name);
    for (const auto& r : records) ASSERT_EQ(plain.Add(r.Name, &r, sizeof r), 1);
    FailingStore store(fail);
    EXPECT_FALSE(SortWatermarkStore(store)) << fail;
    auto names = Names(StoredWatermarks());
    // Sorted by name, because after a failure the test asks that all records survive and not in
    // what order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Five", u"None", u"One", u"Three", u"Two"})) << fail;
  }
  WatermarkStore store;
  EXPECT_TRUE(SortWatermarkStore(store));
  EXPECT_EQ(Names(StoredWatermarks()), (std::vector<std::u16string>{u"None", u"One", u"Two", u"Three", u"Five"}));
}

TEST_F(WatermarkStoreTest, OnlyARegularBmpWithinTheLimitIsPublished) {
  // Writes a file on the staged root and hands back its Windows path, so it can stand inside the
  // call under test.
  auto file = [&](const std::u16string& path, const std::string& bytes) {
    const std::string f = host(path);
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    std::ofstream(f, std::ios::binary) << bytes;
    return path;
  };
  const std::string config = host(ConfigFolder());
  auto published = [&](const std::string& name) { return std::filesystem::exists(config + "/" + name); };

  EXPECT_TRUE(PublishWatermarkPicture(file(u"C:\\pics\\small.bmp", "BM....").c_str()));
  EXPECT_TRUE(published("small.bmp"));
  // The last separator is a forward slash here, and the name after it must still be found.
  EXPECT_TRUE(PublishWatermarkPicture(file(u"C:\\pics/slash.bmp", "BM").c_str()));
  EXPECT_TRUE(published("slash.bmp"));

  // The extension decides here: a file of another type is not copied into the shared folder.
  EXPECT_FALSE(PublishWatermarkPicture(file(u"C:\\pics\\secret.txt", "password").c_str()));
  EXPECT_FALSE(published("secret.txt"));
  EXPECT_FALSE(PublishWatermarkPicture(u"C:\\pics\\missing.bmp"));
  std::filesystem::create_directories(host(u"C:\\pics\\folder.bmp"));
  EXPECT_FALSE(PublishWatermarkPicture(u"C:\\pics\\folder.bmp"));
  EXPECT_FALSE(published("folder.bmp"));
  // Opening a pipe for reading waits for a writer, so the file type has to be checked without
  // blocking, or this test would hang.
  ASSERT_EQ(mkfifo(host(u"C:\\pics\\pipe.bmp").c_str(), 0600), 0);
  EXPECT_FALSE(PublishWatermarkPicture(u"C:\\pics\\pipe.bmp"));
  EXPECT_FALSE(published("pipe.bmp"));
  // 30 MiB pass, one byte more does not.
  const std::string limit = host(u"C:\\pics\\limit.bmp");
  std::ofstream(limit, std::ios::binary) << "BM";
  std::filesystem::resize_file(limit, WATERMARK_COPY_LIMIT);
  EXPECT_TRUE(PublishWatermarkPicture(u"C:\\pics\\limit.bmp"));
  std::filesystem::resize_file(limit, WATERMARK_COPY_LIMIT + 1);
  // Removes the copy just published, so that the check below speaks of the second attempt.
  std::filesystem::remove(config + "/limit.bmp");
  EXPECT_FALSE(PublishWatermarkPicture(u"C:\\pics\\limit.bmp"));
  EXPECT_FALSE(published("limit.bmp"));
  // Name parts that name no file of the folder, and destinations past 259 characters.
  file(u"C:\\pics\\dots\\x.bmp", "BM");
  EXPECT_FALSE(PublishWatermarkPicture(u"C:\\pics\\dots\\x.bmp\\.."));
  EXPECT_FALSE(PublishWatermarkPicture(u"C:\\pics\\dots\\."));
  EXPECT_FALSE(PublishWatermarkPicture(u"C:\\pics\\dots\\"));
  // The name has 234 characters. The source path, at 242, is still short enough, but behind the 41
  // characters of the config folder the destination reaches 275.
  const std::u16string long_name = u"C:\\pics\\" + std::u16string(230, u'n') + u".bmp";
  file(long_name, "BM");
  EXPECT_FALSE(PublishWatermarkPicture(long_name.c_str()));
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(config))
    EXPECT_EQ(e.path().extension().string() == ".tmp", false) << e.path();
}

TEST_F(WatermarkStoreTest, TheOverlayNameLosesEverythingFromItsLastDot) {
  WCHAR out[260];
  OverlayDisplayName(out, u"C:\\forms\\letter.ovl", 260);
  EXPECT_EQ(std::u16string(out), u"C:\\forms\\letter");
  // Without a dot the whole name stays, so a bare folder is shown as it is.
  OverlayDisplayName(out, u"C:\\TESSARO\\form\\", 260);
  EXPECT_EQ(std::u16string(out), u"C:\\TESSARO\\form\\");
  // Only the part from the last dot goes; the earlier dot stays.
  OverlayDisplayName(out, u"a.b.c", 260);
  EXPECT_EQ(std::u16string(out), u"a.b");
}

}  // namespace
