// The spooler's queries and events: capabilities, conversion, the print check, the upgrade and the
// printer, driver and document events.
#include "entry_test.h"

#include "entry_points.h"
#include "paper.h"
#include "printer_data.h"
#include "settings_stores.h"
#include "spooler_calls.h"
#include "ui_helpers.h"

#include <win/winddiui.h>

#include <set>

namespace {

// Calls the driver's spooler-facing entry points directly and compares their return codes, output
// buffers, last error and stored printer data with fixed expectations. Most cases start from
// fresh_record(), change a few DEVMODE or private fields, and pass the record to an entry point.
// Custom papers travel through the settings store before the capability or XPS calls read them
// back, while upgrade and printer-event results are read from the printer's data values. Two
// pieces of state outlive a single call and make order matter: the paper count announced by a size
// query, and the process-wide language library. The helpers below supply user names, the settings
// path, the extra executables and real print jobs.
class SpoolerCallsTest : public EntryTest {
 protected:
  // Returns the suffix that the per-user printer data value names end with, as GetUserNameSuffix
  // writes it for the user the thread runs as at that moment.
  std::u16string user_suffix() {
    WCHAR user[32];
    GetUserNameSuffix(user);
    return user;
  }
  // GetUserNameW takes the buffer length in characters through n and overwrites it, so n is set
  // afresh on each call. 257 leaves room for a 256-character name and its terminator. During
  // impersonation the result is the impersonated user, which the cache refresh cases depend on.
  std::u16string current_user() {
    WCHAR name[257] = {};
    DWORD n = 257;
    GetUserNameW(name, &n);
    return name;
  }
  // Asks the settings code for its own path and turns it into a host path, so that read_file looks
  // at the same file the driver writes.
  std::string settings_file() {
    WCHAR path[SETTINGS_PATH_CHARS];
    SettingsFileAccess files;
    files.GetSettingsFilePath(path);
    return host(path);
  }
  // The cache refresh cases call this before raising their event; the other cases run without the
  // library.
  void install_spoolss() { install(SPOOLSS_DLL, "spoolss.dll"); }
  // The stand-in prompt, where the document event starts it from.
  void install_prompt() {
    // The prompt is looked for in the "3" subdirectory of the printer driver directory, so the
    // recorder is copied there under the prompt's file name. overwrite_existing matters because
    // copy_file otherwise reports an error when an earlier run left a copy behind.
    std::string dir = host(winp::printer_driver_dir() + u"\\3");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(PROMPT_RECORDER, dir + "/T7415Ovidra.exe",
                               std::filesystem::copy_options::overwrite_existing);
  }
  // A job of `printer` (by name) whose DEVMODE is `devmode`; its id.
  DWORD start_job(const std::u16string& printer, std::vector<BYTE> devmode) {
    // The DEVMODE reaches the job through the printer defaults given at open time, not through the
    // document info. The vector is taken by value because the structure wants a mutable pointer;
    // its bytes stay alive until the function returns, past StartDocPrinterW.
    PRINTER_DEFAULTSW d = {nullptr, reinterpret_cast<DEVMODEW*>(devmode.data()), PRINTER_ACCESS_USE};
    HANDLE h = nullptr;
    // EXPECT is used because the function returns a value, and gtest's ASSERT macros compile only
    // in functions returning void. A failed open therefore continues with a null handle and shows
    // up again as job id 0.
    EXPECT_TRUE(OpenPrinterW(const_cast<LPWSTR>(printer.c_str()), &h, &d));
    // The handle is kept in open_ and not closed here, so the job is still there when the caller
    // hands its id to the document event.
    open_.push_back(h);
    DOC_INFO_1W doc = {const_cast<LPWSTR>(u"document"), nullptr, nullptr};
    DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
    EXPECT_NE(id, 0u);
    return id;
  }
};

// Stores a custom paper as the custom paper dialog does.
void StorePaper(const std::u16string& name, WORD width, WORD length, DWORD code) {
  // Width and length are in dots at 600 per inch, as the expected sizes show: 1800 dots are 3
  // inches, or 76.2 mm, which DC_PAPERSIZE reports as 762 tenths of a millimetre.
  // Zero-initialising the record keeps fields not set here from carrying stack bytes into the
  // store.
  CustomPaperRecord r{};
  r.Width = width;
  r.Length = length;
  // The limit of 25 includes the terminator, so a name longer than 24 characters is cut.
  lstrcpynW(r.Name, name.c_str(), 25);
  r.PaperCode = code;
  r.Unit = 1;
  CustomPaperStore store;
  // Prepare has to succeed before Add. A failed ASSERT leaves only this helper, so the calling
  // test goes on and fails later on its paper counts.
  ASSERT_TRUE(store.Prepare());
  ASSERT_EQ(store.Add(name.c_str(), &r, sizeof(r)), 1);
}

// With out left null this is a size query, which returns a count or a fixed value; with a buffer
// it is a fetch. The port is passed as null throughout, and a null dm means no orientation is
// supplied.
DWORD Cap(WORD cap, void* out = nullptr, DEVMODEW* dm = nullptr) {
  return DrvDeviceCapabilities(nullptr, const_cast<LPWSTR>(kDriverName), cap, out, dm);
}

// ---- capabilities ----

TEST_F(SpoolerCallsTest, FixedCapabilities) {
  // Orientation is the one thing changed in this record, so the two landscape rows show its effect
  // on the extents alone.
  std::vector<BYTE> landscape = fresh_record();
  as_record(landscape)->dm.dmOrientation = DMORIENT_LANDSCAPE;
  DEVMODEW* land = &as_record(landscape)->dm;
  // Extents are packed by MAKELONG with the width in the low word and the length in the high word,
  // in tenths of a millimetre. The minimum of 762 by 1270 is 76.2 by 127 mm, and landscape swaps
  // the two words. DC_SIZE and DC_EXTRA add up to the full record: 220 + 4848 = 5068. An
  // unsupported capability gives -1, which must stay distinct from a supported one whose answer is
  // 0.
  struct Case {
    WORD cap;
    DEVMODEW* dm;
    DWORD result;
  } cases[] = {
      {DC_FIELDS, nullptr, 0xBF1F},
      {DC_MINEXTENT, nullptr, static_cast<DWORD>(MAKELONG(762, 1270))},
      {DC_MINEXTENT, land, static_cast<DWORD>(MAKELONG(1270, 762))},
      {DC_MAXEXTENT, nullptr, static_cast<DWORD>(MAKELONG(2159, 3556))},
      {DC_MAXEXTENT, land, static_cast<DWORD>(MAKELONG(3556, 2159))},
      {DC_BINS, nullptr, 2},
      {DC_DUPLEX, nullptr, 1},
      {DC_SIZE, nullptr, 220},
      {DC_EXTRA, nullptr, 4848},
      {DC_VERSION, nullptr, 0x0401},
      {DC_DRIVER, nullptr, 0x0600},
      {DC_BINNAMES, nullptr, 2},
      {DC_ENUMRESOLUTIONS, nullptr, 2},
      {DC_FILEDEPENDENCIES, nullptr, 0},
      {DC_TRUETYPE, nullptr, 0},
      {DC_PAPERS, nullptr, 28},
      {DC_PAPERSIZE, nullptr, 28},
      {DC_PAPERNAMES, nullptr, 28},
      {DC_ORIENTATION, nullptr, 90},
      {DC_COPIES, nullptr, 999},
      {DC_BINADJUST, nullptr, 0},
      {DC_COLLATE, nullptr, 1},
      {DC_MEDIAREADY, nullptr, 28},
      {DC_STAPLE, nullptr, 0},
      {DC_PRINTRATEPPM, nullptr, 0},
      {DC_COLORDEVICE, nullptr, 0},  // only the one publishing program gets 1
      {DC_EMF_COMPLIANT, nullptr, static_cast<DWORD>(-1)},
      {DC_NUP, nullptr, static_cast<DWORD>(-1)},
      {200, nullptr, static_cast<DWORD>(-1)},
  };
  // Every row passes a null output, so the paper and bin rows check counts, not contents.
  for (const Case& k : cases) EXPECT_EQ(Cap(k.cap, nullptr, k.dm), k.result) << "capability " << k.cap;
}

// Codes, sizes and names are parallel arrays: index i describes the same paper in each. Index 1 is
// A4 here and also in the names test, so reordering PaperTable changes what callers see at a given
// index.
TEST_F(SpoolerCallsTest, PaperCodesAndSizesInTableOrder) {
  // 28 is the number of built-in rows; no custom paper is stored in this case, so the buffers need
  // no further room.
  std::vector<WORD> codes(28);
  ASSERT_EQ(Cap(DC_PAPERS, codes.data()), 28u);
  for (int i = 0; i < PAPER_TABLE_ROWS; ++i) EXPECT_EQ(codes[i], PaperTable[i].code) << i;

  std::vector<POINT> sizes(28);
  ASSERT_EQ(Cap(DC_PAPERSIZE, sizes.data()), 28u);
  EXPECT_EQ(sizes[1].x, 2100);  // A4
  EXPECT_EQ(sizes[1].y, 2970);
  EXPECT_EQ(sizes[0].x, 2159);  // Letter
  EXPECT_EQ(sizes[0].y, 2794);
  EXPECT_EQ(sizes[11].x, 1850);  // 263
  EXPECT_EQ(sizes[11].y, 2600);

  // The table rows keep their portrait size in landscape.
  std::vector<BYTE> landscape = fresh_record();
  // The maximum extent does turn in landscape, as FixedCapabilities shows, so a caller must not
  // expect the two capabilities to treat orientation alike.
  as_record(landscape)->dm.dmOrientation = DMORIENT_LANDSCAPE;
  std::vector<POINT> turned(28);
  ASSERT_EQ(Cap(DC_PAPERSIZE, turned.data(), &as_record(landscape)->dm), 28u);
  EXPECT_EQ(turned[1].x, 2100);
  EXPECT_EQ(turned[1].y, 2970);
}

// Bins and their names are parallel too: code 7 goes with the automatic entry and code 4 with
// manual feed.
TEST_F(SpoolerCallsTest, BinsResolutionsAndFileDependencies) {
  WORD bins[2] = {};
  EXPECT_EQ(Cap(DC_BINS, bins), 2u);
  EXPECT_EQ(bins[0], 7);
  EXPECT_EQ(bins[1], 4);

  // DC_BINNAMES uses fixed slots of 24 characters including the terminator, which is why the
  // longer text ends after 23. The second name must begin exactly at the next slot whatever the
  // length of the first.
  WCHAR names[2][24];
  EXPECT_EQ(Cap(DC_BINNAMES, names), 2u);
  EXPECT_EQ(U16(names[0]), u"Automatically select th");  // 4017 cut to 23 characters
  EXPECT_EQ(U16(names[1]), u"Manual feed");

  // Each resolution is a pair of LONGs, horizontal then vertical, so a count of 2 fills four
  // elements: 600 by 600 and 1200 by 600.
  LONG res[4] = {};
  EXPECT_EQ(Cap(DC_ENUMRESOLUTIONS, res), 2u);
  EXPECT_EQ(res[0], 600);
  EXPECT_EQ(res[1], 600);
  EXPECT_EQ(res[2], 1200);
  EXPECT_EQ(res[3], 600);

  WCHAR deps[64];
  // The marker shows that the call really writes an empty string. A count of 0 alone would also be
  // returned by a call that left the buffer untouched.
  deps[0] = u'x';
  EXPECT_EQ(Cap(DC_FILEDEPENDENCIES, deps), 0u);
  EXPECT_EQ(deps[0], 0);
}

TEST_F(SpoolerCallsTest, PaperNamesFromTheLanguageLibrary) {
  // Names occupy fixed slots of 64 characters, so name i starts at i * 64. The question-mark fill
  // makes a slot that was skipped or left unterminated visible.
  std::vector<WCHAR> names(28 * 64, u'?');
  ASSERT_EQ(Cap(DC_PAPERNAMES, names.data()), 28u);
  auto name = [&](int i) { return U16(&names[i * 64]); };
  EXPECT_EQ(name(0), u"Letter paper");
  EXPECT_EQ(name(1), u"A4 paper");
  EXPECT_EQ(name(9), u"Japanese postcard");
  EXPECT_EQ(name(14), u"A6 paper");
  EXPECT_EQ(name(19), u"Statement paper");
  EXPECT_EQ(name(27).size(), 63u);  // a longer text is cut to 63 characters
  EXPECT_EQ(name(27).substr(0, 9), u"Paper 280");

  std::vector<WCHAR> ready(28 * 64, u'?');
  ASSERT_EQ(Cap(DC_MEDIAREADY, ready.data()), 28u);
  // Comparing the whole buffers also covers the characters after each terminator, so both
  // capabilities must leave the slack of a slot in the same state.
  EXPECT_EQ(ready, names);
}

// Custom papers are appended after the 28 built-in rows in the order they were stored, so the
// first has index 28 and the second index 29.
TEST_F(SpoolerCallsTest, CustomPapersFollowTheTable) {
  StorePaper(u"Poster", 4960, 7015, 288);
  StorePaper(u"Card", 1800, 3000, 289);
  // This loop is more than a count check: a size query sets the count that later fetches may fill,
  // so it comes before the fetches into buffers of 30.
  for (WORD cap : {DC_PAPERS, DC_PAPERSIZE, DC_PAPERNAMES}) EXPECT_EQ(Cap(cap), 30u) << cap;

  std::vector<WORD> codes(30);
  ASSERT_EQ(Cap(DC_PAPERS, codes.data()), 30u);
  EXPECT_EQ(codes[27], 280);
  EXPECT_EQ(codes[28], 288);
  EXPECT_EQ(codes[29], 289);

  std::vector<POINT> sizes(30);
  ASSERT_EQ(Cap(DC_PAPERSIZE, sizes.data()), 30u);
  // 4960 dots at 600 per inch are 209.97 mm, reported rounded as 2100 tenths of a millimetre; 7015
  // dots become 2970 in the same way.
  EXPECT_EQ(sizes[28].x, 2100);
  EXPECT_EQ(sizes[28].y, 2970);
  EXPECT_EQ(sizes[29].x, 762);
  EXPECT_EQ(sizes[29].y, 1270);
  // In landscape the custom papers turn, the table rows do not.
  std::vector<BYTE> landscape = fresh_record();
  as_record(landscape)->dm.dmOrientation = DMORIENT_LANDSCAPE;
  ASSERT_EQ(Cap(DC_PAPERSIZE, sizes.data(), &as_record(landscape)->dm), 30u);
  EXPECT_EQ(sizes[1].x, 2100);
  EXPECT_EQ(sizes[1].y, 2970);
  EXPECT_EQ(sizes[28].x, 2970);
  EXPECT_EQ(sizes[28].y, 2100);

  std::vector<WCHAR> names(30 * 64);
  ASSERT_EQ(Cap(DC_PAPERNAMES, names.data()), 30u);
  EXPECT_EQ(U16(&names[27 * 64]).substr(0, 9), u"Paper 280");
  // The name gets the size appended in whole millimetres. The fraction is dropped, so 76.2 by
  // 127.0 mm reads "76 x 127mm".
  EXPECT_EQ(U16(&names[28 * 64]), u"Poster (210 x 297mm)");
  EXPECT_EQ(U16(&names[29 * 64]), u"Card (76 x 127mm)");
}

TEST_F(SpoolerCallsTest, OnlyPaperNamesPrepareTheSettingsFile) {
  // The path is taken first and the three queries run in this order because the names query
  // changes the file. Asking for names earlier would hide that codes and sizes leave it at 114
  // bytes. All are size queries, so even counting the names prepares the file.
  const std::string file = settings_file();
  EXPECT_EQ(Cap(DC_PAPERS), 28u);
  EXPECT_EQ(Cap(DC_PAPERSIZE), 28u);
  EXPECT_EQ(read_file(file).size(), 114u);  // made by the load, without branches
  EXPECT_EQ(Cap(DC_PAPERNAMES), 28u);
  EXPECT_EQ(read_file(file).size(), 408u);
}

// A caller usually asks for the count, allocates, and then fetches. The store can grow in between,
// so a fetch is bounded by the announced count, here 28 + 2 = 30, and not by the current number of
// papers, 31.
TEST_F(SpoolerCallsTest, FetchWritesNoMoreThanTheSizeQueryAnnounced) {
  StorePaper(u"One", 2000, 3000, 288);
  StorePaper(u"Two", 2100, 3100, 289);
  ASSERT_EQ(Cap(DC_PAPERS), 30u);
  // Another program adds a paper between the caller's two calls.
  StorePaper(u"Three", 2200, 3200, 290);

  // The buffer has one element more than announced, filled with a marker, so that a write of the
  // 31st paper lands in owned memory and is detected.
  std::vector<WORD> codes(31, 0xCCCC);
  EXPECT_EQ(Cap(DC_PAPERS, codes.data()), 30u);
  EXPECT_EQ(codes[29], 289);
  EXPECT_EQ(codes[30], 0xCCCC);

  // The names and sizes a caller sizes by the same count stay inside it too.
  std::vector<WCHAR> names(31 * 64, 0xCCCC);
  // No size query for names or sizes was made in this case; the limit of 30 comes from the
  // DC_PAPERS query. The three capabilities therefore share one announced count.
  EXPECT_EQ(Cap(DC_PAPERNAMES, names.data()), 30u);
  // 2100 dots are 88.9 mm and 3100 dots are 131.2 mm; dropping the fractions gives 88 x 131.
  EXPECT_EQ(U16(&names[29 * 64]), u"Two (88 x 131mm)");
  for (size_t i = 30 * 64; i < names.size(); ++i) ASSERT_EQ(names[i], 0xCCCC) << i;
  std::vector<POINT> sizes(31, POINT{-1, -1});
  EXPECT_EQ(Cap(DC_PAPERSIZE, sizes.data()), 30u);
  EXPECT_EQ(sizes[30].x, -1);

  // A new size query announces the new count.
  EXPECT_EQ(Cap(DC_PAPERS), 31u);
  EXPECT_EQ(Cap(DC_PAPERS, codes.data()), 31u);
  EXPECT_EQ(codes[30], 290);
}

TEST_F(SpoolerCallsTest, NamesNeedTheLanguageLibrary) {
  // With the library gone a fetch of texts fails as a whole with -1, with no partial list or empty
  // names, so callers have to test for -1 before using the buffer.
  uninstall("T7415enus.dll");
  std::vector<WCHAR> buf(28 * 64);
  for (WORD cap : {DC_BINNAMES, DC_PAPERNAMES, DC_MEDIAREADY})
    EXPECT_EQ(Cap(cap, buf.data()), static_cast<DWORD>(-1)) << cap;
  // Counting needs no library.
  EXPECT_EQ(Cap(DC_PAPERNAMES), 28u);
  EXPECT_EQ(Cap(DC_BINNAMES), 2u);
}

// ---- conversion ----

TEST_F(SpoolerCallsTest, ConvertCopiesIntoTheCallersRecord) {
  std::vector<BYTE> in = fresh_record();
  as_record(in)->dm.dmCopies = 5;
  as_record(in)->priv.Thickness = 2;
  std::vector<BYTE> out = fresh_record();
  LONG size = sizeof(DriverDevmode);
  EXPECT_TRUE(DrvConvertDevMode(nullptr, &as_record(in)->dm, &as_record(out)->dm, &size, CDM_CONVERT));
  EXPECT_EQ(size, 5068);
  EXPECT_EQ(as_record(out)->dm.dmCopies, 5);
  EXPECT_EQ(as_record(out)->priv.Thickness, 2);
}

TEST_F(SpoolerCallsTest, ConvertRefusesASizeBelowTheOutputRecord) {
  std::vector<BYTE> in = fresh_record();
  std::vector<BYTE> out = fresh_record();
  // Everything beyond the claimed 300 bytes becomes a guard area inside the same vector. The size
  // argument must win over the sizes in the output header, or the conversion would overwrite it.
  std::memset(out.data() + 300, 0xCC, out.size() - 300);
  LONG size = 300;  // the header says 5068 bytes; the caller owns 300
  SetLastError(0);
  EXPECT_FALSE(DrvConvertDevMode(nullptr, &as_record(in)->dm, &as_record(out)->dm, &size, CDM_CONVERT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (size_t i = 300; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << i;
}

// The older layout has a 192-byte public part and 112 bytes of driver data, 304 in all. The driver
// data is delivered as zeros, so private settings do not survive this conversion while public
// fields such as the copies do.
TEST_F(SpoolerCallsTest, ConvertTo351Layout) {
  std::vector<BYTE> in = fresh_record();
  as_record(in)->dm.dmCopies = 3;
  std::vector<BYTE> out(304, 0xCC);
  // One byte short is the closest failing value. The refusal writes the needed 304 back into size,
  // which lets a caller allocate and retry.
  LONG size = 303;
  SetLastError(0);
  EXPECT_FALSE(DrvConvertDevMode(nullptr, &as_record(in)->dm, reinterpret_cast<DEVMODEW*>(out.data()), &size,
                                 CDM_CONVERT351));
  EXPECT_EQ(size, 304);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  size = 304;
  EXPECT_TRUE(DrvConvertDevMode(nullptr, &as_record(in)->dm, reinterpret_cast<DEVMODEW*>(out.data()), &size,
                                CDM_CONVERT351));
  EXPECT_EQ(size, 304);
  const auto* dm = reinterpret_cast<const DEVMODEW*>(out.data());
  EXPECT_EQ(dm->dmSpecVersion, 0x0320);
  EXPECT_EQ(dm->dmSize, 192);
  EXPECT_EQ(dm->dmDriverVersion, 0x0350);
  EXPECT_EQ(dm->dmDriverExtra, 112);
  EXPECT_EQ(dm->dmCopies, 3);
  for (size_t i = 192; i < 304; ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST_F(SpoolerCallsTest, ConvertToDriverDefault) {
  add_printer();
  // The output begins as marker bytes with no valid header, so in this mode the call cannot depend
  // on sizes found in the output record. The size argument alone describes the buffer.
  std::vector<BYTE> out(sizeof(DriverDevmode), 0xCC);
  LONG size = 5067;
  SetLastError(0);
  EXPECT_FALSE(DrvConvertDevMode(const_cast<LPWSTR>(kPrinterName), nullptr, &as_record(out)->dm, &size,
                                 CDM_DRIVER_DEFAULT));
  EXPECT_EQ(size, 5068);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // This call reuses the size that the failed one set to 5068, the usual pattern of query first
  // and then fetch.
  EXPECT_TRUE(DrvConvertDevMode(const_cast<LPWSTR>(kPrinterName), nullptr, &as_record(out)->dm, &size,
                                CDM_DRIVER_DEFAULT));
  // The printer was added without a default of its own, so the result must match a fresh record
  // byte for byte, including any padding.
  EXPECT_EQ(std::memcmp(out.data(), fresh_record().data(), out.size()), 0);
  EXPECT_EQ(U16(as_record(out)->dm.dmDeviceName), kDriverName);

  SetLastError(0);
  EXPECT_FALSE(DrvConvertDevMode(const_cast<LPWSTR>(u"No such printer"), nullptr, &as_record(out)->dm, &size,
                                 CDM_DRIVER_DEFAULT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SpoolerCallsTest, ConvertRejectsOtherModesAndMissingSize) {
  std::vector<BYTE> in = fresh_record(), out = fresh_record();
  LONG size = 5068;
  // The valid modes are 1, 2 and 4, so 3 combines the bits of two of them. Its refusal shows that
  // the mode is compared as a value and not tested as a set of flags.
  for (DWORD mode : {0u, 3u, 8u}) {
    // The last error is cleared in each round; otherwise the code left by the previous round would
    // satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(DrvConvertDevMode(nullptr, &as_record(in)->dm, &as_record(out)->dm, &size, mode)) << mode;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << mode;
  }
  SetLastError(0);
  EXPECT_FALSE(DrvConvertDevMode(nullptr, &as_record(in)->dm, &as_record(out)->dm, nullptr, CDM_CONVERT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- the print check ----

TEST_F(SpoolerCallsTest, PrintCheck) {
  EXPECT_FALSE(DevQueryPrintEx(nullptr));
  DEVQUERYPRINT_INFO info{};
  info.cbSize = sizeof info;
  info.Level = 0;
  EXPECT_FALSE(DevQueryPrintEx(&info));
  info.Level = 1;
  EXPECT_TRUE(DevQueryPrintEx(&info));  // no DEVMODE to check
  std::vector<BYTE> good = fresh_record();
  info.pDevMode = &as_record(good)->dm;
  EXPECT_TRUE(DevQueryPrintEx(&info));
}

TEST_F(SpoolerCallsTest, PrintCheckExplainsARefusedDevmode) {
  std::vector<BYTE> bad = fresh_record();
  // 156 is not the 220 bytes the driver expects in dmSize, which is enough for the record to be
  // refused although the other fields are still good.
  as_record(bad)->dm.dmSize = 156;
  WCHAR message[64];
  DEVQUERYPRINT_INFO info{};
  info.cbSize = sizeof info;
  info.Level = 1;
  info.pDevMode = &as_record(bad)->dm;
  info.pszErrorStr = message;
  info.cchErrorStr = 64;

  // Before any sheet loaded the process-wide language library the message is empty.
  message[0] = u'x';
  // This half depends on the process-wide library not being loaded yet, so it has to stay before
  // the load. The refusal itself does not need the text: the call fails either way, and a needed
  // length of 1 is the terminator alone.
  EXPECT_FALSE(DevQueryPrintEx(&info));
  EXPECT_EQ(message[0], 0);
  EXPECT_EQ(info.cchNeeded, 1u);

  ASSERT_EQ(LoadProcessLanguageLibrary(), 0u);
  const std::u16string text = u"The print settings of this job cannot be used.";
  EXPECT_FALSE(DevQueryPrintEx(&info));
  EXPECT_EQ(U16(message), text);
  EXPECT_EQ(info.cchNeeded, text.size() + 1);

  // Ten characters hold nine of text and the terminator. cchNeeded still reports the full length
  // plus one, so a caller can tell that the message was cut and how much room it takes.
  info.cchErrorStr = 10;
  EXPECT_FALSE(DevQueryPrintEx(&info));
  EXPECT_EQ(U16(message), text.substr(0, 9));
  EXPECT_EQ(info.cchNeeded, text.size() + 1);
}

// Each "%!" takes an integer argument and is replaced by the string with that resource id, while
// "%%" gives a single percent sign. The result is the number of characters written without the
// terminator; needed counts the untruncated text with it.
TEST_F(SpoolerCallsTest, FormatResourceMessageExpandsStringIds) {
  ASSERT_EQ(LoadProcessLanguageLibrary(), 0u);
  HMODULE lib = ProcessLanguageLibrary();
  WCHAR out[64];
  DWORD needed = 0;
  // "[Paper] 100% [Device]" has 7 + 1 + 4 + 1 + 8 = 21 characters, so 22 are needed.
  EXPECT_EQ(FormatResourceMessage(lib, out, 64, &needed, u"[%!] 100%% [%!]", 216, 275), 21);
  EXPECT_EQ(U16(out), u"[Paper] 100% [Device]");
  EXPECT_EQ(needed, 22u);
  // Room for 4 leaves 3 characters of "Paper", but needed stays at 5 + 1 = 6.
  EXPECT_EQ(FormatResourceMessage(lib, out, 4, &needed, u"%!", 216), 3);
  EXPECT_EQ(U16(out), u"Pap");
  EXPECT_EQ(needed, 6u);
  // An id without a string expands to nothing, and a null buffer of length 0 is accepted, so this
  // form can be used just to measure.
  EXPECT_EQ(FormatResourceMessage(lib, nullptr, 0, &needed, u"%!", 9999), 0);
  EXPECT_EQ(needed, 1u);
}

// ---- the upgrade ----

TEST_F(SpoolerCallsTest, UpgradeBringsPrinterDataToTheCurrentVersion) {
  HANDLE printer = add_printer();
  struct Case {
    std::vector<BYTE> old;  // empty: no value
    std::vector<BYTE> want;
  } cases[] = {
      {{}, {0x00, 0x06, 0x08, 0x00, 0, 0, 0, 0}},
      // An older record keeps the bytes its size field covers.
      {{0x00, 0x05, 0x06, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}, {0x00, 0x06, 0x08, 0x00, 0xAA, 0xBB, 0, 0}},
      // A size field beyond the value's own length takes only what is there.
      {{0x00, 0x05, 0x40, 0x00, 0xAA}, {0x00, 0x06, 0x08, 0x00, 0xAA, 0, 0, 0}},
      // A current record is written back as it stands.
      {{0x00, 0x07, 0x08, 0x00, 1, 2, 3, 4}, {0x00, 0x07, 0x08, 0x00, 1, 2, 3, 4}},
  };
  DRIVER_UPGRADE_INFO_1 up = {const_cast<LPWSTR>(kPrinterName), nullptr};
  for (const Case& k : cases) {
    if (k.old.empty()) {
      // Deleting and adding the printer again is how a case gets a printer without the value. The
      // handle has to be replaced as well, since the old one belongs to the deleted printer.
      winp::delete_printer(kPrinterName);
      printer = add_printer();
    } else {
      ASSERT_TRUE(WritePrinterDataValue(printer, k.old.data(), static_cast<DWORD>(k.old.size()), kPrinterData));
    }
    EXPECT_TRUE(DrvUpgradePrinter(1, reinterpret_cast<LPBYTE>(&up)));
    EXPECT_EQ(printer_data(printer, u"PrinterData"), k.want);
    // The length is stored as a separate four-byte little-endian value and must be 8 in each case,
    // also when the old record was shorter.
    std::vector<BYTE> size = printer_data(printer, u"PrinterDataSize");
    EXPECT_EQ(size, (std::vector<BYTE>{8, 0, 0, 0}));
  }
}

// Each row breaks a single condition: a level other than 1, no info structure, or a printer that
// does not exist. All end in the same error code, so a caller cannot tell them apart.
TEST_F(SpoolerCallsTest, UpgradeRefusesBadArguments) {
  add_printer();
  DRIVER_UPGRADE_INFO_1 up = {const_cast<LPWSTR>(kPrinterName), nullptr};
  DRIVER_UPGRADE_INFO_1 missing = {const_cast<LPWSTR>(u"No such printer"), nullptr};
  struct Case {
    DWORD level;
    DRIVER_UPGRADE_INFO_1* info;
  } cases[] = {{2, &up}, {0, &up}, {1, nullptr}, {1, &missing}};
  for (const Case& k : cases) {
    SetLastError(0);
    EXPECT_FALSE(DrvUpgradePrinter(k.level, reinterpret_cast<LPBYTE>(k.info)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

// ---- printer and driver events ----

TEST_F(SpoolerCallsTest, InitializeStoresTheSettingsForTheUser) {
  HANDLE printer = add_printer();
  EXPECT_TRUE(DrvPrinterEvent(const_cast<LPWSTR>(kPrinterName), PRINTER_EVENT_INITIALIZE, 0, 0));
  std::vector<BYTE> data = printer_data(printer, u"PrivateDevmodeData" + user_suffix());
  ASSERT_EQ(data.size(), 5068u);
  // The bytes CC 13 00 00 are 0x13CC in little-endian order, which is 5068.
  EXPECT_EQ(printer_data(printer, u"PrivateDevmodeDataSize" + user_suffix()), (std::vector<BYTE>{0xCC, 0x13, 0, 0}));
  const DriverDevmode* r = as_record(data);
  EXPECT_EQ(r->priv.Signature, PRIVATE_DEVMODE_SIGNATURE);
  EXPECT_EQ(U16(r->dm.dmDeviceName), kDriverName);
  EXPECT_EQ(default_devmode(printer), data);
}

// The identity is switched during the work and must be put back before the event returns, or the
// client's thread would go on as the spooler. The data value shows who did the work, because its
// name is built from the user current at the time of writing.
TEST_F(SpoolerCallsTest, CacheRefreshRunsAsTheSpoolerAndReturnsToTheClient) {
  HANDLE printer = add_printer();
  install_spoolss();
  const std::u16string me = current_user();
  EXPECT_TRUE(DrvPrinterEvent(const_cast<LPWSTR>(kPrinterName), PRINTER_EVENT_CACHE_REFRESH, 0, 0));
  EXPECT_EQ(current_user(), me);
  // The work ran as the spooler: the per-user value carries its name.
  EXPECT_EQ(printer_data(printer, u"PrivateDevmodeData" + std::u16string(winp::kSpoolerUser)).size(), 5068u);
  EXPECT_TRUE(printer_data(printer, u"PrivateDevmodeData" + me).empty());
  EXPECT_EQ(default_devmode(printer).size(), 5068u);
}

TEST_F(SpoolerCallsTest, CacheRefreshReturnsToTheClientWhenThePrinterDoesNotOpen) {
  add_printer();
  install_spoolss();
  const std::u16string me = current_user();
  // The failure is injected at the open, after which the call has to restore the client on its
  // error path too. A name that does not exist is tried as a second way to fail.
  winp::spool_fail_open(kPrinterName, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DrvPrinterEvent(const_cast<LPWSTR>(kPrinterName), PRINTER_EVENT_CACHE_REFRESH, 0, 0));
  EXPECT_EQ(current_user(), me);
  EXPECT_FALSE(DrvPrinterEvent(const_cast<LPWSTR>(u"No such printer"), PRINTER_EVENT_CACHE_REFRESH, 0, 0));
  EXPECT_EQ(current_user(), me);
}

// Without the language library no UI context can be built, and so no settings are stored. The
// event still reports success, while a printer that does not open makes it fail: the result tells
// about the printer, not about whether defaults were written.
TEST_F(SpoolerCallsTest, InitializeWithoutAContextStillSucceeds) {
  HANDLE printer = add_printer();
  uninstall("T7415enus.dll");
  EXPECT_TRUE(DrvPrinterEvent(const_cast<LPWSTR>(kPrinterName), PRINTER_EVENT_INITIALIZE, 0, 0));
  EXPECT_TRUE(printer_data(printer, u"PrivateDevmodeData" + user_suffix()).empty());
  EXPECT_TRUE(default_devmode(printer).empty());
  EXPECT_FALSE(DrvPrinterEvent(const_cast<LPWSTR>(u"No such printer"), PRINTER_EVENT_INITIALIZE, 0, 0));
}

// Unhandled events answer differently by kind: printer events return TRUE and driver events FALSE,
// unknown numbers such as 42 and 7 included. The final checks need a printer that no initialize
// event has touched.
TEST_F(SpoolerCallsTest, OtherPrinterAndDriverEventsChangeNothing) {
  HANDLE printer = add_printer();
  for (INT event : {PRINTER_EVENT_CONFIGURATION_CHANGE, PRINTER_EVENT_ADD_CONNECTION, PRINTER_EVENT_DELETE,
                    PRINTER_EVENT_CACHE_DELETE, PRINTER_EVENT_ATTRIBUTES_CHANGED, 42})
    EXPECT_TRUE(DrvPrinterEvent(const_cast<LPWSTR>(kPrinterName), event, 0, 0)) << event;
  for (DWORD event : {DWORD{DRIVER_EVENT_INITIALIZE}, DWORD{DRIVER_EVENT_DELETE}, DWORD{7}})
    EXPECT_FALSE(DrvDriverEvent(event, 1, nullptr, 0)) << event;
  EXPECT_TRUE(printer_data(printer, u"PrivateDevmodeData" + user_suffix()).empty());
  EXPECT_TRUE(default_devmode(printer).empty());
}

// ---- document events ----

TEST_F(SpoolerCallsTest, DocumentEventResults) {
  struct Case {
    INT event;
    INT result;
  } cases[] = {
      {DOCUMENTEVENT_CREATEDCPRE, 1}, {DOCUMENTEVENT_STARTDOC, 1},   {DOCUMENTEVENT_STARTPAGE, 1},
      {DOCUMENTEVENT_DELETEDC, 1},    {DOCUMENTEVENT_ENDDOCPOST, 1}, {DOCUMENTEVENT_STARTDOCPOST, 1},
      {DOCUMENTEVENT_CREATEDCPOST, 0}, {DOCUMENTEVENT_ENDPAGE, 0},   {DOCUMENTEVENT_ENDDOC, 0},
      {DOCUMENTEVENT_ABORTDOC, 0},    {DOCUMENTEVENT_ESCAPE, 0},     {DOCUMENTEVENT_QUERYFILTER, 0},
      {99, 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(DrvDocumentEvent(nullptr, nullptr, k.event, 0, nullptr, 0, nullptr), k.result) << k.event;
}

// The prompt starts for a duplex value other than 1, or for a set booklet flag on its own, as the
// simplex booklet row shows. The short record asks for duplex 2 and still starts nothing, since
// the record ends before the private part.
TEST_F(SpoolerCallsTest, TwoSidedAndBookletJobsStartThePrompt) {
  install_prompt();
  struct Case {
    const char16_t* driver;
    short duplex;
    WORD booklet;
    WORD size;  // dmSize of the job's DEVMODE; a shorter one has no private part to read
    bool starts;
  } cases[] = {
      {u"Simplex driver", 1, 0, 220, false},
      {u"Short driver", 2, 0, 156, false},
      {u"Booklet driver", 1, 1, 220, true},
      {u"Horizontal driver", 3, 0, 220, true},
      {u"Vertical driver", 2, 0, 220, true},
  };
  size_t expected = 0;
  for (const Case& k : cases) {
    // Each row has its own driver name because that name ends up on the prompt's command line,
    // which is how a recorded start is traced back to its row.
    std::u16string printer = std::u16string(k.driver) + u" printer";
    HANDLE h = add_printer(printer, PRINTER_ATTRIBUTE_LOCAL, {}, k.driver);
    std::vector<BYTE> dm = fresh_record(k.driver);
    as_record(dm)->dm.dmDuplex = k.duplex;
    as_record(dm)->priv.BookletFlag = k.booklet;
    // The size fields and the buffer are shortened together, so the job really carries 156 bytes
    // with no driver data behind them.
    if (k.size != 220) {
      as_record(dm)->dm.dmSize = k.size;
      as_record(dm)->dm.dmDriverExtra = 0;
      dm.resize(k.size);
    }
    DWORD job = start_job(printer, dm);
    // The event finds the settings through the job id in its input buffer, so the job must already
    // be started. The result is 1 whether or not a prompt starts, which is why the starts are
    // counted separately.
    EXPECT_EQ(DrvDocumentEvent(h, nullptr, DOCUMENTEVENT_STARTDOCPOST, sizeof(job), &job, 0, nullptr), 1);
    if (k.starts) ++expected;
  }
  // A job that cannot be read starts nothing.
  DWORD no_job = 4711;
  EXPECT_EQ(DrvDocumentEvent(open_.front(), nullptr, DOCUMENTEVENT_STARTDOCPOST, 4, &no_job, 0, nullptr), 1);

  std::vector<std::string> starts = prompt_starts(expected);
  ASSERT_EQ(starts.size(), expected);
  const std::string exe = winp::u16_to_utf8(winp::printer_driver_dir()) + "\\3\\T7415Ovidra.exe";
  // The prompts are separate processes and may be recorded in any order, so the lines go into a
  // set and are looked up by content. The size check before this catches a duplicate that the set
  // would swallow.
  std::set<std::string> lines(starts.begin(), starts.end());
  for (const Case& k : cases) {
    std::string driver = winp::u16_to_utf8(k.driver);
    // A line holds the program path, a tab, and the command line with the path in quotes and the
    // driver name after it without quotes.
    EXPECT_EQ(lines.count(exe + "\t\"" + exe + "\" " + driver), k.starts ? 1u : 0u) << driver;
  }
}

// ---- the XPS converter's adjustment ----

TEST_F(SpoolerCallsTest, XpsAdjustmentFillsTheImageableArea) {
  std::vector<BYTE> a4 = fresh_record();
  as_record(a4)->dm.dmPaperSize = DMPAPER_A4;
  // With no print quality in the record, the resolution property is expected to come out as 600.
  as_record(a4)->dm.dmPrintQuality = 0;
  LONG area[4] = {};
  PrintNamedProperty props[3] = {};
  props[0].propertyName = const_cast<WCHAR*>(u"MxdcImageableArea");
  props[0].propertyValue.ePropertyType = kPropertyTypeBuffer;
  props[0].propertyValue.value.propertyBlob = {sizeof(area), area};
  props[1].propertyName = const_cast<WCHAR*>(u"MxdcImageCompressionType");
  props[1].propertyValue.ePropertyType = kPropertyTypeInt32;
  // A value other than the expected result is put in first, so that the 0 checked below must have
  // been written by the call.
  props[1].propertyValue.value.propertyInt32 = 5;
  props[2].propertyName = const_cast<WCHAR*>(u"MxdcDotsPerInch");
  props[2].propertyValue.ePropertyType = kPropertyTypeInt32;
  PrintPropertiesCollection coll = {3, props};
  EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 5068, &as_record(a4)->dm, nullptr, nullptr, nullptr, &coll), S_OK);
  EXPECT_EQ(area[0], 4000);
  EXPECT_EQ(area[1], 4000);
  EXPECT_EQ(area[2], 206000);
  EXPECT_EQ(area[3], 293000);
  EXPECT_EQ(props[1].propertyValue.value.propertyInt32, 0);
  EXPECT_EQ(props[2].propertyValue.value.propertyInt32, 600);
}

TEST_F(SpoolerCallsTest, XpsAdjustmentPaperChoice) {
  // The fallback paper depends on the machine's locale, so the expectation is computed at run
  // time: A4, or Letter with 215900 - 4000 = 211900 and 279400 - 4000 = 275400.
  const LONG locale_right = LocaleUsesA4() ? 206000 : 211900;
  const LONG locale_bottom = LocaleUsesA4() ? 293000 : 275400;
  // The two rows for code 300 differ only in dmDriverExtra. With the private part the code counts
  // as a custom paper and gets A4's size; without it the code is treated like an unknown one.
  struct Case {
    short paper;
    WORD extra;
    LONG right, bottom;  // micrometres
  } cases[] = {
      {DMPAPER_LETTER, 4848, 2159 * 100 - 4000, 2794 * 100 - 4000},
      {263, 4848, 185000 - 4000, 260000 - 4000},
      {300, 4848, 206000, 293000},  // a custom code with no stored paper has A4's size
      {300, 0, locale_right, locale_bottom},  // without the private part: the locale's paper
      {1234, 4848, locale_right, locale_bottom},  // unknown: the locale's paper
  };
  for (const Case& k : cases) {
    std::vector<BYTE> rec = fresh_record();
    as_record(rec)->dm.dmPaperSize = k.paper;
    as_record(rec)->dm.dmDriverExtra = k.extra;
    LONG area[4] = {};
    PrintNamedProperty prop = {};
    prop.propertyName = const_cast<WCHAR*>(u"MxdcImageableArea");
    prop.propertyValue.ePropertyType = kPropertyTypeBuffer;
    prop.propertyValue.value.propertyBlob = {sizeof(area), area};
    PrintPropertiesCollection coll = {1, &prop};
    EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 5068, &as_record(rec)->dm, nullptr, nullptr, nullptr, &coll), S_OK);
    EXPECT_EQ(area[2], k.right) << k.paper;
    EXPECT_EQ(area[3], k.bottom) << k.paper;
  }
}

TEST_F(SpoolerCallsTest, XpsAdjustmentFindsAStoredCustomPaper) {
  // The stored code 290 is what links the DEVMODE to the paper. 1800 by 3000 dots at 600 per inch
  // are 76200 by 127000 micrometres, so the lookup is told apart from the A4 size given to a
  // custom code with no stored paper.
  StorePaper(u"Card", 1800, 3000, 290);
  std::vector<BYTE> rec = fresh_record();
  as_record(rec)->dm.dmPaperSize = 290;
  LONG area[4] = {};
  PrintNamedProperty prop = {};
  prop.propertyName = const_cast<WCHAR*>(u"MxdcImageableArea");
  prop.propertyValue.ePropertyType = kPropertyTypeBuffer;
  prop.propertyValue.value.propertyBlob = {sizeof(area), area};
  PrintPropertiesCollection coll = {1, &prop};
  EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 5068, &as_record(rec)->dm, nullptr, nullptr, nullptr, &coll), S_OK);
  EXPECT_EQ(area[2], 76200 - 4000);
  EXPECT_EQ(area[3], 127000 - 4000);
}

// S_OK means that at least one property was handled, even if a later one could not be. E_NOTIMPL
// is returned when there is no collection, when it is empty, or when the walk ends before anything
// was set.
TEST_F(SpoolerCallsTest, XpsAdjustmentStopsAtAPropertyOfTheWrongType) {
  std::vector<BYTE> rec = fresh_record();  // dmPrintQuality 600
  EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 5068, &as_record(rec)->dm, nullptr, nullptr, nullptr, nullptr),
            E_NOTIMPL);
  PrintPropertiesCollection empty = {0, nullptr};
  EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 5068, &as_record(rec)->dm, nullptr, nullptr, nullptr, &empty),
            E_NOTIMPL);

  PrintNamedProperty dpi = {};
  dpi.propertyName = const_cast<WCHAR*>(u"MxdcDotsPerInch");
  dpi.propertyValue.ePropertyType = kPropertyTypeInt32;
  dpi.propertyValue.value.propertyInt32 = 300;
  PrintPropertiesCollection only_dpi = {1, &dpi};
  EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 5068, &as_record(rec)->dm, nullptr, nullptr, nullptr, &only_dpi),
            E_NOTIMPL);
  // The value stays at 300 for a record whose print quality is already 600, unlike the record with
  // quality 0 in XpsAdjustmentFillsTheImageableArea, where the property is set.
  EXPECT_EQ(dpi.propertyValue.value.propertyInt32, 300);

  // A wrongly typed compression property ends the walk before the area is filled.
  LONG area[4] = {};
  PrintNamedProperty props[3] = {};
  // A property with an unknown name is passed over without ending the walk; the next call reaches
  // the compression property behind it and returns S_OK.
  props[0].propertyName = const_cast<WCHAR*>(u"SomethingElse");
  props[1].propertyName = const_cast<WCHAR*>(u"MxdcImageCompressionType");
  props[1].propertyValue.ePropertyType = kPropertyTypeString;
  props[2].propertyName = const_cast<WCHAR*>(u"MxdcImageableArea");
  props[2].propertyValue.ePropertyType = kPropertyTypeBuffer;
  props[2].propertyValue.value.propertyBlob = {sizeof(area), area};
  PrintPropertiesCollection coll = {3, props};
  EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 5068, &as_record(rec)->dm, nullptr, nullptr, nullptr, &coll), E_NOTIMPL);
  EXPECT_EQ(area[2], 0);

  // A buffer of the wrong size, or no DEVMODE, does not fit either.
  props[1].propertyValue.ePropertyType = kPropertyTypeInt32;
  // The area takes four LONGs, 16 bytes, so 12 does not fit and nothing is written. The result is
  // still S_OK because the compression property before it was set.
  props[2].propertyValue.value.propertyBlob.cbBuf = 12;
  EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 5068, &as_record(rec)->dm, nullptr, nullptr, nullptr, &coll), S_OK);
  EXPECT_EQ(area[2], 0);
  props[2].propertyValue.value.propertyBlob.cbBuf = 16;
  EXPECT_EQ(MxdcGetPDEVAdjustment(nullptr, 0, nullptr, nullptr, nullptr, nullptr, &coll), S_OK);
  EXPECT_EQ(area[2], 0);
}

}  // namespace
