// The save-settings record, the target path built from it and the after-scan
// actions: opening, and the four ways of handing the files to a mail program.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "writer_support.h"

namespace writer_test {
namespace {

class SettingsTest : public WriterRoot {};

// ---- the record ----

TEST_F(SettingsTest, SettingsFileLiesUnderTheIniFoldersAndTheyAreMade) {
  WCHAR path[MAX_PATH];
  GetSettingsFilePath(path, MAX_PATH);
  EXPECT_EQ(std::u16string(path), settings_file());
  EXPECT_TRUE(fs::is_directory(host(appdata_ + u"\\TESSARO\\T7415")));

  // Cut to the caller's capacity, terminated.
  WCHAR small[12];
  // Twelve units hold 11 characters and the terminator, hence the 11 characters compared.
  GetSettingsFilePath(small, 12);
  EXPECT_EQ(std::u16string(small), settings_file().substr(0, 11));
}

TEST_F(SettingsTest, SettingsFileWithoutIniKeysIsInTheApplicationDataFolder) {
  // The new ini file has the section but no key for the settings path. The lookup fails and is
  // logged, and the caller still gets a path it can use.
  write_file(host(ini_), "[TWAIN]\r\nFile Prefix=T7415\r\n");
  WCHAR path[MAX_PATH];
  GetSettingsFilePath(path, MAX_PATH);
  EXPECT_EQ(std::u16string(path), appdata_ + u"imgSaveSettings.dat");
  EXPECT_NE(debug_output().find("Error: GetPrivateProfileString(Setting Path) failed"), std::string::npos);
}

TEST_F(SettingsTest, RecordIsReadWholeWithEveryField) {
  SaveSettings r = Record(u"C:\\scans", u"name", u"JPG");
  r.bOpenFile = 1;
  r.bOpenFolder = 1;
  r.bSendMail = 0;
  Copy260(r.szMailProgram, u"C:\\Tools\\mailer.exe");
  r.dwManualDuplex = 7;
  r.bMergeScan = 1;
  // 0x101 has bits in two bytes, so a flag cut to one byte or turned into 1 would fail the
  // comparison of the whole record.
  r.bPageReorder = 0x101;
  r.bIDCardScan = 1;
  r.IDCardLayout = 3;
  r.skipblankpage = 1;
  r.bAutoCrop = 1;
  r.clipwidth = 1000;
  r.clipheight = 2000;
  WriteRecord(r);

  CSaveSettings s;
  ASSERT_TRUE(s.GetSaveSettings());
  // Compares raw bytes, including whatever follows the terminators in the text fields, so the
  // record must arrive exactly as it was stored.
  EXPECT_EQ(std::memcmp(&s.m_SaveSettings, &r, sizeof r), 0);
  // The extension's case is kept: it also names the file.
  EXPECT_EQ(std::u16string(s.m_szTargetPath), u"C:\\scans\\name.JPG");
  EXPECT_EQ(OutputTypeOf(s.m_szTargetPath), kTypeJPEG);
  EXPECT_NE(debug_output().find("*** bMergeScan = TRUE in GetSaveSettings()"), std::string::npos);
  EXPECT_NE(debug_output().find("*** bIDCardScan = TRUE in GetSaveSettings()"), std::string::npos);
}

TEST_F(SettingsTest, ShortOrMissingRecordLeavesThePreviousOneAndNoTarget) {
  // One object goes through all the reads, so a failed read can be compared with the last good
  // one: the record stays, but the target path is emptied and the old name can't be used for a new
  // batch.
  CSaveSettings s;
  EXPECT_FALSE(s.GetSaveSettings());  // no file yet
  WriteRecord(Record(u"C:\\scans", u"first", u"pdf"));
  ASSERT_TRUE(s.GetSaveSettings());
  SaveSettings before = s.m_SaveSettings;

  SaveSettings next = Record(u"C:\\other", u"second", u"tif");
  // The last size is a single byte short of a record, which shows that a partial read doesn't
  // count, however close it comes.
  for (size_t bytes : {size_t{0}, size_t{1040}, sizeof(SaveSettings) - 1}) {
    SCOPED_TRACE(bytes);
    WriteRecord(next, bytes);
    EXPECT_FALSE(s.GetSaveSettings());
    EXPECT_EQ(std::memcmp(&s.m_SaveSettings, &before, sizeof before), 0);
    EXPECT_EQ(s.m_szTargetPath[0], 0);
  }
  // A longer file gives its first record.
  std::string longer(reinterpret_cast<const char*>(&next), sizeof next);
  longer += "trailing";
  write_file(host(settings_file()), longer);
  EXPECT_TRUE(s.GetSaveSettings());
  EXPECT_EQ(std::u16string(s.m_szTargetPath), u"C:\\other\\second.tif");
}

TEST_F(SettingsTest, ReloadKeepsTheTargetPath) {
  WriteRecord(Record(u"C:\\scans", u"a", u"tif"));
  CSaveSettings s;
  ASSERT_TRUE(s.GetSaveSettings());
  SaveSettings r = Record(u"C:\\scans", u"b", u"tif");
  r.bAutoCrop = 1;
  WriteRecord(r);
  // The record now names b, yet the target must stay a.tif: a reload refreshes the options without
  // moving a batch that already has its target.
  ASSERT_TRUE(s.ReloadSaveSettings());
  EXPECT_EQ(s.m_SaveSettings.bAutoCrop, 1);
  EXPECT_EQ(std::u16string(s.m_szTargetPath), u"C:\\scans\\a.tif");
}

TEST_F(SettingsTest, RecordIsReadWhileTheWriterHoldsAndReplacesIt) {
  WriteRecord(Record(u"C:\\scans", u"a", u"tif"));
  // The data source may hold the file open for writing and move a new one over it.
  HANDLE held = CreateFileW(settings_file().c_str(), GENERIC_WRITE | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The held handle has write and delete access. Windows refuses a second open whose share mode
  // leaves out either of them, so the reader has to share both, besides asking for no more than
  // the holder shares.
  CSaveSettings s;
  EXPECT_TRUE(s.GetSaveSettings());
  CloseHandle(held);
}

// One row of the path table. The expected text also carries the verdict: when it is empty, both
// BuildTargetPath and GetSaveSettings must return FALSE and leave an empty target.
struct TargetCase {
  std::u16string folder, name, extension;
  std::u16string expected;  // empty: refused
};

TEST_F(SettingsTest, TargetPaths) {
  const std::u16string long_folder = u"C:\\" + std::u16string(250, u'f');  // 253 characters
  // A separator is added unless the folder ends in one of either kind, and an empty extension
  // still leaves the dot. Names or extensions that could leave the folder, name a drive or stream,
  // or hold characters not allowed in file names are refused, as are folders that aren't absolute.
  // At the length limit, 253 + 1 + 2 + 1 + 3 is 260 characters, which leaves no room for the
  // terminator in 260 units.
  const TargetCase cases[] = {
      {u"C:\\scans", u"a", u"JPG", u"C:\\scans\\a.JPG"},
      {u"C:\\scans\\", u"a", u"pdf", u"C:\\scans\\a.pdf"},
      {u"C:/scans/", u"a", u"pdf", u"C:/scans/a.pdf"},
      {u"\\\\server\\share", u"a", u"pdf", u"\\\\server\\share\\a.pdf"},
      {u"C:\\scans", u"a", u"", u"C:\\scans\\a."},
      {u"C:\\scans", u"a b.c", u"PDF(\u516C\u6587)", u"C:\\scans\\a b.c.PDF(\u516C\u6587)"},
      {u"C:\\scans", u"..\\..\\Windows\\win", u"ini", u""},
      {u"C:\\scans", u"..", u"pdf", u""},
      {u"C:\\scans", u".", u"pdf", u""},
      {u"C:\\scans", u"a", u"..", u""},
      {u"C:\\scans", u"a", u"pdf\\..\\..\\x", u""},
      {u"C:\\scans", u"a/b", u"pdf", u""},
      {u"C:\\scans", u"D:evil", u"pdf", u""},
      {u"C:\\scans", u"a", u"pdf:stream", u""},
      {u"C:\\scans", u"a?", u"pdf", u""},
      {u"C:\\scans", u"a\u0001", u"pdf", u""},
      {u"C:\\scans", u"a|b", u"pdf", u""},
      {u"scans", u"a", u"pdf", u""},
      {u"\\scans", u"a", u"pdf", u""},
      {u"C:scans", u"a", u"pdf", u""},
      {u"", u"a", u"pdf", u""},
      // 253 + "\" + "a" + "." + 3 = 259 characters: the longest target.
      {long_folder, u"a", u"pdf", long_folder + u"\\a.pdf"},
      {long_folder, u"ab", u"pdf", u""},
      {long_folder + u"\\", u"ab", u"pdf", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.folder + u" | " + c.name + u" | " + c.extension));
    SaveSettings r = Record(c.folder, c.name, c.extension);
    // Left uninitialised on purpose of the check: a refused record must still write a terminator,
    // or the comparison below would read stray characters.
    WCHAR target[260];
    EXPECT_EQ(BuildTargetPath(r, target), c.expected.empty() ? FALSE : TRUE);
    EXPECT_EQ(std::u16string(target), c.expected);
    // The same record in the file: refused records are unreadable.
    WriteRecord(r);
    CSaveSettings s;
    EXPECT_EQ(s.GetSaveSettings(), c.expected.empty() ? FALSE : TRUE);
    EXPECT_EQ(std::u16string(s.m_szTargetPath), c.expected);
  }
}

TEST_F(SettingsTest, TextsAreReadWithinTheirField) {
  // No terminator anywhere in the name or the extension.
  SaveSettings r = Record(u"C:\\s", std::u16string(260, u'n'), std::u16string(260, u'e'));
  WriteRecord(r);
  CSaveSettings s;
  EXPECT_FALSE(s.GetSaveSettings());  // 259 + 259 characters do not fit a target
  r = Record(u"C:\\s", u"n", std::u16string(260, u'e'));
  r.szFolder[259] = u'x';  // folder terminated early, last character stray
  WCHAR target[260];
  // The folder is read as its 4 characters up to the terminator, not to the stray one. With the
  // separator, the name, the dot and 259 characters of extension that makes 266, too long for a
  // target.
  EXPECT_FALSE(BuildTargetPath(r, target));
}

TEST_F(SettingsTest, PathFolders) {
  const struct {
    std::u16string path, folder;
    int result;
  } cases[] = {
      {u"C:\\Tools\\mailer.exe", u"C:\\Tools\\", 0},
      {u"C:/Tools/mailer.exe", u"C:/Tools/", 0},
      {u"C:\\Tools\\", u"C:\\Tools\\", 0},
      {u"mailer.exe", u"", -1},
      {u"", u"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.path));
    // The question mark shows whether a failing call empties the output. A found folder keeps its
    // last separator, so a file name can be appended directly.
    WCHAR folder[260] = {u'?'};
    EXPECT_EQ(GetPathFolder(c.path.c_str(), folder), c.result);
    EXPECT_EQ(std::u16string(folder), c.folder);
  }
}

// ---- mail ----

class MailTest : public WriterRoot {
 protected:
  void SetUp() override {
    WriterRoot::SetUp();
    speed_up_clock(200);
    fs::create_directories(host(u"C:\\Users\\Public"));
  }
  // A batch's settings as the dialog holds them after the batch.
  void Batch(CSaveSettings& s, std::u16string_view name, std::u16string_view extension,
             const std::vector<std::u16string>& saved, std::u16string_view program = u"") {
    // Fills the record in memory instead of reading a settings file, so these tests don't depend
    // on the reading code.
    s.m_SaveSettings = Record(u"C:\\scans", name, extension);
    Copy260(s.m_SaveSettings.szMailProgram, program);
    BuildTargetPath(s.m_SaveSettings, s.m_szTargetPath);
    for (const auto& f : saved) {
      s.m_SavedFiles.Add(f.c_str());
      // The text written names the path it was written for, so a later read of a copy tells which
      // scan it came from.
      write_file(host(f), "scan " + Utf8(f));
    }
  }
  // The model's mail program is the recorder.
  static constexpr char16_t kModelMail[] = u"C:\\Windows\\System32\\T7415mail.exe";
  COutputWriter writer;  // type 0 unless a test begins an OCR batch
};

TEST_F(MailTest, DefaultClientGetsTheQuotedListFromTheModelsProgram) {
  Install(PUSHSCAN, kModelMail);
  CSaveSettings s;
  Batch(s, u"a b", u"jpg", {u"C:\\scans\\a b.jpg", u"C:\\scans\\a b_002.jpg"});
  EXPECT_EQ(s.SentToEmail(writer), 0);
  auto runs = WaitRuns(kModelMail, 1);
  ASSERT_EQ(runs.size(), 1u);
  // The parameter text is the whole command line.
  EXPECT_EQ(runs[0], " \"C:\\scans\\a b.jpg\" \"C:\\scans\\a b_002.jpg\" ");
}

TEST_F(MailTest, MissingModelProgramFailsWithoutAStart) {
  CSaveSettings s;
  Batch(s, u"a", u"jpg", {u"C:\\scans\\a.jpg"});
  EXPECT_EQ(s.SentToEmail(writer), -1);
  EXPECT_NE(debug_output().find("UseMAPItoSendEmail: CreateProcess"), std::string::npos);
}

TEST_F(MailTest, ListThatDoesNotFitACommandLineStartsNothing) {
  Install(PUSHSCAN, kModelMail);
  CSaveSettings s;
  s.m_SaveSettings = Record(u"C:\\scans", u"a", u"jpg");
  // 9 characters of folder, 240 of name and the digit added below make 250. Quotes and a space
  // bring a path to 253 in the list, so 140 paths with the leading space need 35421 characters.
  const std::u16string long_name = u"C:\\scans\\" + std::u16string(240, u'p');
  // 140 paths of 250 characters (253 in the list) are over 32767; 100 are not.
  for (int i = 0; i < 140; ++i) s.m_SavedFiles.Add((long_name + std::u16string(1, u'0' + i % 10)).c_str());
  CString list;
  EXPECT_FALSE(s.BuildMailFileList(kTypeJPEG, list, 0));
  // The list is left empty rather than cut short, since a shortened one would send a mail with
  // scans missing.
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(s.SentToEmail(writer), -1);
  ::usleep(100000);
  // The pause before this gives a program started by mistake time to record its run.
  EXPECT_TRUE(Runs(kModelMail).empty());
  EXPECT_NE(debug_output().find("does not fit a command line"), std::string::npos);
  // Fewer files fit.
  s.m_SavedFiles.SetSize(100);
  EXPECT_TRUE(s.BuildMailFileList(kTypeJPEG, list, 0));
  // One leading space, then for each path two quotes and a space after it: 1 + 100 * 253 is 25301,
  // below the limit.
  EXPECT_EQ(list.GetLength(), 1 + 100 * (250 + 3));
  // The limit is CreateProcess's: 32766 characters and the terminator.
  for (int length : {32762, 32763}) {
    // A single path adds 4 characters to its length: 32762 gives 32766, which just fits, and 32763
    // gives 32767, which leaves no room for the terminator. The files don't exist, so the list is
    // built from the names alone for this type.
    s.m_SavedFiles.RemoveAll();
    s.m_SavedFiles.Add((u"C:\\" + std::u16string(length - 3, u'q')).c_str());
    EXPECT_EQ(s.BuildMailFileList(kTypeJPEG, list, 0), length == 32762 ? TRUE : FALSE) << length;
  }
}

TEST_F(MailTest, OcrBatchMailsTheDocumentsNotTheImage) {
  CSaveSettings s;
  // The folder's name begins with the image's extension, so replacing the first "tif" in the path
  // instead of the extension at its end would damage the folder.
  s.m_SaveSettings = Record(u"C:\\tif scans", u"name", u"docx");
  s.m_SavedFiles.Add(u"C:\\tif scans\\name.tif");
  CString list;
  ASSERT_TRUE(s.BuildMailFileList(kTypeDOCX, list, 0));
  EXPECT_EQ(std::u16string(list), u" \"C:\\tif scans\\name.docx\" ");
  // The same string is passed again. The exact comparison shows that a call replaces the earlier
  // list instead of adding to it.
  ASSERT_TRUE(s.BuildMailFileList(kTypeOCRPDF, list, 0));
  EXPECT_EQ(std::u16string(list), u" \"C:\\tif scans\\name.PDF\" ");
  // Other types keep the names.
  ASSERT_TRUE(s.BuildMailFileList(kTypeTIFF, list, 0));
  EXPECT_EQ(std::u16string(list), u" \"C:\\tif scans\\name.tif\" ");
}

TEST_F(MailTest, FoxmailCommandIsRunAsAProgramWithTheList) {
  const std::u16string foxmail = u"C:\\Program Files\\Foxmail\\Foxmail.exe";
  Install(PUSHSCAN, foxmail);
  // The current user's default value names the client, and the machine's key of that name holds
  // the command to run. Both must be set for the lookup to succeed.
  const std::u16string client = u"Foxmail";
  SetDefault(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", &client);
  // Quoted with arguments after it, as such commands are registered.
  const std::u16string command = u"\"" + foxmail + u"\" /compose %1";
  SetDefault(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail\\Foxmail\\shell\\open\\command", &command);
  CSaveSettings s;
  Batch(s, u"a", u"pdf", {u"C:\\scans\\a.pdf"});
  EXPECT_EQ(s.SentToEmail(writer), 0);
  auto runs = WaitRuns(foxmail, 1);
  ASSERT_EQ(runs.size(), 1u);
  // The registered arguments are dropped and the program is quoted again. Two spaces follow it:
  // one separates program and parameters, the other is the list's own leading space.
  EXPECT_EQ(runs[0], "\"C:\\Program Files\\Foxmail\\Foxmail.exe\"  \"C:\\scans\\a.pdf\" ");

  // Unquoted, with an argument: the program is up to its ".exe".
  const std::u16string bare = foxmail + u" -x";
  SetDefault(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail\\Foxmail\\shell\\open\\command", &bare);
  // The path has a space in "Program Files", so cutting the unquoted command at its first space
  // would leave no usable program.
  EXPECT_EQ(s.SentToEmail(writer), 0);
  // The recorder's runs add up, so the second start brings the count to 2.
  EXPECT_EQ(WaitRuns(foxmail, 2).size(), 2u);

  // A registered command without a folder sends nothing.
  const std::u16string no_folder = u"Foxmail.exe";
  SetDefault(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail\\Foxmail\\shell\\open\\command", &no_folder);
  EXPECT_EQ(s.SentToEmail(writer), -1);
}

TEST_F(MailTest, UsersProgramGetsACopyInAFolderOfItsOwn) {
  // A record named like the program must not replace it.
  const std::u16string program = u"C:\\Tools\\mailer.exe";
  Install(PUSHSCAN, program);
  // Read before the mail is sent, to compare with the program's bytes afterwards.
  const std::string program_bytes = read_file(host(program));
  CSaveSettings s;
  Batch(s, u"mailer", u"exe", {u"C:\\scans\\mailer.exe"}, program);
  // Set to a known folder so the test can see whether sending a mail leaves the process's current
  // folder changed.
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\scans"));

  EXPECT_EQ(s.SentToEmail(writer), 0);
  auto runs = WaitRuns(program, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(read_file(host(program)), program_bytes);
  // Moving the program aside and back would also keep its bytes, so a leftover backup is checked
  // for as well.
  EXPECT_FALSE(exists(host(u"C:\\Tools\\mailer.exe.bak")));
  WCHAR current[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, current);
  EXPECT_EQ(std::u16string(current), u"C:\\scans");

  // The one parameter is the copy, quoted, in a new folder under the temporary folder.
  WCHAR temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::string prefix = "\"" + Utf8(program) + "\" \"" + Utf8(temp) + "ScanMail";
  // rfind with position 0 tests whether the text starts with the prefix. The rest of the folder's
  // name isn't known in advance.
  ASSERT_EQ(runs[0].rfind(prefix, 0), 0u) << runs[0];
  ASSERT_EQ(runs[0].back(), '"');
  // Cuts off the quoted program, the space and the opening quote. The pop_back after it drops the
  // closing quote, which leaves the bare path of the copy.
  std::string copy = runs[0].substr(std::string("\"" + Utf8(program) + "\" \"").size());
  copy.pop_back();
  // The separator and "mailer.exe" are 11 characters, so the copy keeps the scan's own name.
  ASSERT_EQ(copy.substr(copy.size() - 11), "\\mailer.exe");
  // Widens byte by byte, which is right only for an ASCII path.
  std::u16string copy16(copy.begin(), copy.end());
  // The scan and the program share a name, so the content proves that the copy was made from the
  // scan.
  EXPECT_EQ(read_file(host(copy16)), "scan C:\\scans\\mailer.exe");

  // A second mail makes a second folder; the first copy stays while its program may read it.
  EXPECT_EQ(s.SentToEmail(writer), 0);
  ASSERT_EQ(WaitRuns(program, 2).size(), 2u);
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(host(temp)))
    if (e.path().filename().string().rfind("ScanMail", 0) == 0) folders.insert(e.path().string());
  // Counted after both mails: two folders mean that the second call neither reused nor removed the
  // first one.
  EXPECT_EQ(folders.size(), 2u);

  // Once the programs are gone, the next start of the application removes them.
  ::usleep(200000);
  // The wait before this lets the recorder processes end, because a folder whose owner still runs
  // is kept.
  RemoveStaleMailCopies();
  for (const auto& f : folders) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(MailTest, CopiesOfARunningMailProgramStay) {
  WCHAR temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // Three folders for three outcomes: an owner that runs, an owner that is gone, and a name
  // without the prefix, which isn't a mail copy at all.
  const std::u16string mine = std::u16string(temp) + u"ScanMail_running";
  const std::u16string gone = std::u16string(temp) + u"ScanMail_gone";
  const std::u16string other = std::u16string(temp) + u"Unrelated";
  for (const auto& f : {mine, gone, other}) fs::create_directories(host(f));
  // The test's own process id is certain to belong to a running process while the removal looks at
  // it.
  write_file(host(mine + u"\\owner.pid"), std::to_string(GetCurrentProcessId()));
  write_file(host(gone + u"\\owner.pid"), "999999999");
  // A second file beside the owner's record, so the folder has to be removed with all its
  // contents.
  write_file(host(gone + u"\\a.pdf"), "x");
  RemoveStaleMailCopies();
  EXPECT_TRUE(fs::exists(host(mine)));
  EXPECT_FALSE(fs::exists(host(gone)));
  EXPECT_TRUE(fs::exists(host(other)));
}

TEST_F(MailTest, UsersProgramThatDoesNotStartLeavesNoCopy) {
  CSaveSettings s;
  // The program is not installed, so its start fails. No process will ever read the copy, and it
  // has to go before the call returns.
  Batch(s, u"a", u"pdf", {u"C:\\scans\\a.pdf"}, u"C:\\Tools\\missing.exe");
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\scans"));
  EXPECT_EQ(s.SentToEmail(writer), -1);
  WCHAR temp[MAX_PATH], current[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // With an error code the iterator of a missing folder is simply at its end, so a temporary
  // folder that was never made passes instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(host(temp), ec))
    EXPECT_NE(e.path().filename().string().rfind("ScanMail", 0), 0u) << e.path();
  // The current folder must also be unchanged after a failed start.
  GetCurrentDirectoryW(MAX_PATH, current);
  EXPECT_EQ(std::u16string(current), u"C:\\scans");
  // A program without a folder part sends nothing.
  Copy260(s.m_SaveSettings.szMailProgram, u"mailer.exe");
  EXPECT_EQ(s.SentToEmail(writer), -1);
}

TEST_F(MailTest, OutlookSwitchesTheDefaultClientAndPutsItBack) {
  Install(PUSHSCAN, kModelMail);
  const std::u16string before = u"Thunder";
  // A null kept means there was no default client before, during is the client expected while the
  // mail is handed over, and model_program says whether the model's mail program is there. The
  // user's programs in the rows are not installed: their file names choose the client, in upper or
  // mixed case, and the model's program is the one started.
  const struct {
    std::u16string program;
    const std::u16string* kept;
    std::u16string during;
    bool model_program;
  } cases[] = {
      {u"C:\\Program Files\\Office\\OUTLOOK.EXE", &before, u"Microsoft Outlook", true},
      {u"C:\\Program Files\\Outlook Express\\msimn.exe", &before, u"Outlook Express", true},
      {u"C:\\Program Files\\Office\\outicon.exe", nullptr, u"Microsoft Outlook", true},
      // The model's program missing: the client is put back all the same.
      {u"C:\\Program Files\\Office\\Outlook.exe", &before, u"Microsoft Outlook", false},
      {u"C:\\Program Files\\Office\\Outlook.exe", nullptr, u"Microsoft Outlook", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.program));
    SetDefault(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", c.kept);
    if (!c.model_program) fs::remove(host(kModelMail));
    CSaveSettings s;
    Batch(s, u"a", u"pdf", {u"C:\\scans\\a.pdf"}, c.program);

    std::atomic<bool> done{false};
    std::set<std::u16string> seen;
    // The switch is undone before SentToEmail returns, so it can be seen only from a second
    // thread. The thread samples the value every 200 microseconds and collects what it finds.
    std::thread watch([&] {
      while (!done) {
        seen.insert(GetDefault(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail"));
        ::usleep(200);
      }
    });
    int rc = s.SentToEmail(writer);
    // Must come before the join, or the thread would loop for ever. The set is read only after the
    // join, so it needs no lock.
    done = true;
    watch.join();
    EXPECT_EQ(rc, c.model_program ? 0 : -1);
    EXPECT_TRUE(seen.count(c.during)) << Utf8(c.during);
    // Checked for failed starts too: the earlier client comes back, and where there was none, none
    // may be left behind.
    EXPECT_EQ(GetDefault(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail"), c.kept ? *c.kept : u"<none>");
    // Later rows and the check after the loop need the program again.
    if (!c.model_program) Install(PUSHSCAN, kModelMail);
  }

  // A value of another type comes back as it was.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // A number instead of a text: putting it back must restore the type and the raw bytes, since a
  // value saved and written as a string would fail one of the checks below.
  const DWORD seven = 7;
  RegSetValueExW(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4);
  CSaveSettings s;
  Batch(s, u"a", u"pdf", {u"C:\\scans\\a.pdf"}, u"C:\\Office\\OUTLOOK.EXE");
  EXPECT_EQ(s.SentToEmail(writer), 0);
  DWORD type = 0, value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD{REG_DWORD});
  EXPECT_EQ(value, 7u);
  RegCloseKey(key);
}

// ---- the after-scan actions ----

class AfterScanTest : public MailTest {
 protected:
  // Without a log nothing was opened, so that gives an empty text rather than a failed read.
  std::string Opened() {
    std::string path = root() + "/shell/opened.log";
    return exists(path) ? read_file(path) : std::string();
  }
};

TEST_F(AfterScanTest, MailWinsOverOpening) {
  Install(PUSHSCAN, kModelMail);
  CSaveSettings s;
  Batch(s, u"a", u"jpg", {u"C:\\scans\\a.jpg"});
  // All three actions are set at once. DoAfterScan gives no result to check, so the outcome is
  // read from the recorder's runs and from the shell's log.
  s.m_SaveSettings.bSendMail = 1;
  s.m_SaveSettings.bOpenFile = 1;
  s.m_SaveSettings.bOpenFolder = 1;
  s.DoAfterScan(writer);
  EXPECT_EQ(WaitRuns(kModelMail, 1).size(), 1u);
  EXPECT_EQ(Opened(), "");
}

TEST_F(AfterScanTest, OpenFileOpensTheTarget) {
  CSaveSettings s;
  Batch(s, u"a", u"jpg", {u"C:\\scans\\a.jpg"});
  s.m_SaveSettings.bOpenFile = 1;
  s.DoAfterScan(writer);
  EXPECT_EQ(Opened(), "open\tC:\\scans\\a.jpg\t\t1\n");
}

TEST_F(AfterScanTest, OpenFolderSelectsTheSavedFiles) {
#if !SCANAPP_HAVE_SHELL_ITEMS
  GTEST_SKIP() << "the layer has no shell items yet";
#else
  CSaveSettings s;
  Batch(s, u"a", u"jpg", {u"C:\\scans\\a.jpg", u"C:\\scans\\a_002.jpg"});
  // One request must select both files. The log shows the folder once, then the files joined by a
  // bar.
  s.m_SaveSettings.bOpenFolder = 1;
  s.DoAfterScan(writer);
  EXPECT_EQ(Opened(), "select\tC:\\scans\tC:\\scans\\a.jpg|C:\\scans\\a_002.jpg\t1\n");

  // An OCR batch selects the documents that are there, not the deleted image.
  fs::remove(root() + "/shell/opened.log");
  // The fixture's writer has no OCR type, so this part begins a batch on a writer of its own.
  COutputWriter ocr;
  WCHAR target[260] = u"C:\\scans\\r.txt";
  ASSERT_TRUE(ocr.BeginBatch(target));
  CSaveSettings t;
  t.m_SaveSettings = Record(u"C:\\scans", u"r", u"txt");
  t.m_SaveSettings.bOpenFolder = 1;
  // BeginBatch takes the target as a writable buffer, so the saved file is taken from it after the
  // call, as it stands then.
  t.m_SavedFiles.Add(target);
  write_file(host(u"C:\\scans\\r.txt"), "text");
  t.DoAfterScan(ocr);
  EXPECT_EQ(Opened(), "select\tC:\\scans\tC:\\scans\\r.txt\t1\n");

  // A folder the shell cannot parse opens nothing.
  fs::remove_all(host(u"C:\\scans"));
  // Removes the earlier entry, so an empty result can only come from the next call.
  fs::remove(root() + "/shell/opened.log");
  // The settings still list the two files, but their folder is gone, so there is nothing to select
  // them in.
  s.DoAfterScan(writer);
  EXPECT_EQ(Opened(), "");
#endif
}

TEST_F(AfterScanTest, OcrBatchOpensTheDocumentWhenItIsThere) {
  WCHAR target[260] = u"C:\\scans\\a.docx";
  ASSERT_TRUE(writer.BeginBatch(target));
  ASSERT_EQ(writer.GetOutputType(), kTypeDOCX);
  CSaveSettings s;
  s.m_SaveSettings = Record(u"C:\\scans", u"a", u"docx");
  s.m_SaveSettings.bOpenFile = 1;
  // Copied after BeginBatch, so the settings hold the path as that call left it.
  std::memcpy(s.m_szTargetPath, target, sizeof target);
  s.m_SavedFiles.Add(target);
  CStringArray files;
  // The list holds documents found on the drive: none at this point, one after the file is written
  // below. That is why the first DoAfterScan opens nothing although the open flag is set.
  s.ActionFiles(kTypeDOCX, files);
  EXPECT_EQ(files.GetSize(), 0);
  s.DoAfterScan(writer);  // no document: nothing opened
  EXPECT_EQ(Opened(), "");

  write_file(host(u"C:\\scans\\a.docx"), "doc");
  s.ActionFiles(kTypeDOCX, files);
  ASSERT_EQ(files.GetSize(), 1);
  EXPECT_EQ(std::u16string(files[0]), u"C:\\scans\\a.docx");
  s.DoAfterScan(writer);
  EXPECT_EQ(Opened(), "open\tC:\\scans\\a.docx\t\t1\n");
}

TEST_F(AfterScanTest, KeptPagesAreFreedAndTheBatchFlagCleared) {
  APP* page = new APP;
  ASSERT_TRUE(page->Create(4096, nullptr));
  // Copied now, because DoAfterScan deletes the page and the pointer must not be used after it.
  const std::u16string file(static_cast<LPCWSTR>(page->m_strFile));
  // The global table takes over the pages allocated here. DoAfterScan frees them, so the test must
  // not delete them itself.
  g_PageTable[0] = page;
  // A page without Create has no mapping and no file, and freeing it must work as well.
  g_PageTable[1] = new APP;
  g_nPageCount = 2;
  // Fewer kept pages than the table holds, yet both entries must be freed and cleared.
  g_nKeptPages = 1;
  g_bOCRBatch = TRUE;
  CSaveSettings s;
  s.DoAfterScan(writer);
  EXPECT_EQ(g_PageTable[0], nullptr);
  EXPECT_EQ(g_PageTable[1], nullptr);
  EXPECT_EQ(g_nPageCount, 0);
  EXPECT_FALSE(g_bOCRBatch);
  EXPECT_FALSE(exists(host(file)));
  // The global outlives this test, so it is set back for the tests that run after it in the same
  // process.
  g_nKeptPages = 0;
}

TEST_F(AfterScanTest, WaitsForTheProgressWindowToClose) {
  // The flag is true by default. It is false here until the thread sets it, so DoAfterScan has
  // something to wait for.
  bProgressClosed = false;
  std::atomic<bool> closed_by_thread{false};
  std::thread progress([&] {
    ::usleep(100000);
    // Set before the flag that releases DoAfterScan. In the other order the call could return
    // between the two lines, and the check below would fail by chance.
    closed_by_thread = true;
    bProgressClosed = true;
  });
  CSaveSettings s;
  s.DoAfterScan(writer);
  // Checked before the join: after it the value would be true even if DoAfterScan hadn't waited.
  EXPECT_TRUE(closed_by_thread);
  progress.join();
}

}  // namespace
}  // namespace writer_test
