/*
 * Tests command line splitting, launching through the shell, folder lookup and the path helpers.
 * The string tests need no root, while those on the Shell fixture work in one and inspect its
 * disk. A launch ends in one of two places: a program runs and writes a report that the test reads
 * back, and anything else that can be opened becomes a line in opened.log. A target that can't be
 * found leaves neither and returns an error code. A report may be read only once the probe has
 * written it, so those tests wait first.
 */
#include <win/kernel.h>
#include <win/shell.h>
#include <winp/base.h>

#include "../process/probe_fixture.h"

namespace winp::testing {
namespace {

// Copies the arguments out before the array is freed. CommandLineToArgvW returns pointers and
// strings in one block, so a single LocalFree releases both. On failure the result is empty and
// argc_out keeps its old value.
std::vector<std::u16string> split(const char16_t* line, int* argc_out = nullptr) {
  int argc = -1;
  LPWSTR* argv = CommandLineToArgvW(line, &argc);
  std::vector<std::u16string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.push_back(u16(argv[i]));
  // The array has one more entry than argc says, a null that ends it.
  EXPECT_EQ(argv[argc], nullptr);
  EXPECT_EQ(LocalFree(argv), nullptr);
  if (argc_out) *argc_out = argc;
  return out;
}

TEST(CommandLineToArgv, WindowsRules) {
  // Backslashes count only in front of a quote, and there in pairs. Three and a quote give one
  // backslash and a literal quote, so a\\\"b becomes a\"b. Four and a quote give two backslashes,
  // and the quote then closes the argument. The first word follows other rules: in "a\"b c the
  // second quote ends the quoting, and the backslash stays, giving a\b and c.
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"prog   a\t\tb  ", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\p.exe\" x", {u"C:\\Program Files\\p.exe", u"x"}},
      // The program name: backslashes literal, quotes only toggle.
      {u"C:\\dir\\\"p q\"r.exe x", {u"C:\\dir\\p qr.exe", u"x"}},
      {u"\"a\\\"b c", {u"a\\b", u"c"}},
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},                    // backslashes not before a quote
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},                // 2n+1 backslashes + quote
      {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},            // 2n backslashes + quote closes
      {u"p \"\" x", {u"p", u"", u"x"}},                    // an empty argument
      {u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},          // doubled quote inside quotes
      {u"p \"a\"\"b c\" d", {u"p", u"a\"b c", u"d"}},      // ... and quoting goes on
      {u"p a\"b c\"d", {u"p", u"ab cd"}},                  // quotes inside a word
      {u"p \"unterminated arg", {u"p", u"unterminated arg"}},
      {u"p \\\\server\\share\\", {u"p", u"\\\\server\\share\\"}},
      {u"p \"x\\\\\\\\\"", {u"p", u"x\\\\"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.line), c.args) << u16_to_utf8(c.line);
}

TEST(CommandLineToArgv, EmptyLineGivesTheProgramPath) {
  int argc = 0;
  std::vector<std::u16string> args = split(u"", &argc);
  ASSERT_EQ(argc, 1);
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(args[0], utf8_to_u16(std::string(buf, static_cast<size_t>(n))));  // outside any root
  // Without a place for the count the call fails, even though the line is valid.
  EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
}

using Shell = ProbeTest;

TEST_F(Shell, ExecuteStartsProgram) {
  // Set in this process and inherited by the probe, which then exits with 9; the wait below checks
  // for that code.
  SetEnvironmentVariableW(u"PROBE_EXIT", u"9");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Without this flag no process handle comes back, and the test could not wait for the exit. The
  // handle belongs to the caller, who closes it.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = kProbe;
  info.lpParameters = u"a \"b c\"";
  info.lpDirectory = u"C:\\Users\\user\\Documents";
  info.nShow = SW_HIDE;
  ASSERT_TRUE(ShellExecuteExW(&info));
  // Values above 32 mean success; 32 and below are error codes.
  EXPECT_GT(reinterpret_cast<INT_PTR>(info.hInstApp), 32);
  ASSERT_NE(info.hProcess, nullptr);
  // The wait also guarantees that the report is complete before it is read.
  EXPECT_EQ(wait_exit(info.hProcess), 9u);
  CloseHandle(info.hProcess);
  ProbeReport r = report();
  // The file is put in quotes in front of the parameters, which are passed on unchanged. Without
  // the quotes the space in Program Files would split the path, and argv would not have three
  // entries.
  EXPECT_EQ(r.cmdline, "\"C:\\Program Files\\Probe\\probe.exe\" a \"b c\"");
  EXPECT_EQ(r.argv, (std::vector<std::string>{"C:\\Program Files\\Probe\\probe.exe", "a", "b c"}));
  // The show value reaches the program as a number; SW_HIDE is 0.
  EXPECT_EQ(r.fields["show"], "0");
  EXPECT_EQ(r.fields["flags"], "1");
  EXPECT_EQ(r.fields["cwd"], "C:\\Users\\user\\Documents");
  EXPECT_FALSE(exists(root() + "/shell/opened.log"));

  // The plain form, a bare name found by the program search.
  install_probe(u"C:\\Windows\\otherprobe.exe");
  SetEnvironmentVariableW(u"PROBE_MODE", u"exit");
  // The first run's report has to go, or the loop below would stop at once and the old report
  // would be read.
  std::remove(host(u"C:\\probe.txt").c_str());
  HINSTANCE rc = ShellExecuteW(nullptr, u"open", u"otherprobe.exe", u"z", nullptr, SW_SHOWNORMAL);
  EXPECT_GT(reinterpret_cast<INT_PTR>(rc), 32);
  // ShellExecuteW returns no process handle, so the new report's appearance is the only sign that
  // the program ran. The loop gives up after 6000 rounds.
  for (int i = 0; i < 6000 && !exists(host(u"C:\\probe.txt")); ++i) clock_sleep(5);
  EXPECT_EQ(report().fields["exe"], "C:\\Windows\\otherprobe.exe");
}

TEST_F(Shell, DocumentsFoldersAndAddressesAreRecorded) {
  // The first request spells the name in lower case. The file is found all the same, and the log
  // keeps the spelling of the request.
  write_file(host(u"C:\\Users\\user\\Documents\\Report.pdf"), "%PDF");
  EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", u"C:\\Users\\user\\Documents\\report.pdf",
                                                    nullptr, nullptr, SW_SHOW)),
            32);
  // An address has no file behind it and still succeeds. The missing verb is logged as open.
  EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, u"https://example.com/help?a=1", nullptr,
                                                    nullptr, SW_SHOWNORMAL)),
            32);
  EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"explore", u"C:\\Program Files", nullptr, nullptr,
                                                    SW_SHOWMAXIMIZED)),
            32);
  // Relative to the given directory, with parameters holding a tab.
  EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "print", "Report.pdf", "/p\t2",
                                                    "C:\\Users\\user\\Documents", SW_HIDE)),
            32);
  EXPECT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", u"mailto:someone@example.com", nullptr,
                                                    nullptr, SW_SHOW)),
            32);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The first flag has the variable in the file name expanded before the lookup. The second asks
  // for a process handle, so that the null below means no process exists and not that none was
  // requested.
  info.fMask = SEE_MASK_DOENVSUBST | SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"%USERPROFILE%\\Documents\\Report.pdf";
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(info.hProcess, nullptr);  // nothing was started
  // The fields are verb, target, parameters and show value. SW_SHOW is 5, SW_SHOWNORMAL 1,
  // SW_SHOWMAXIMIZED 3 and SW_HIDE 0. The relative name is logged with its directory in front, and
  // the tab in the parameters has become a space.
  EXPECT_EQ(read_file(root() + "/shell/opened.log"),
            "open\tC:\\Users\\user\\Documents\\report.pdf\t\t5\n"
            "open\thttps://example.com/help?a=1\t\t1\n"
            "explore\tC:\\Program Files\t\t3\n"
            "print\tC:\\Users\\user\\Documents\\Report.pdf\t/p 2\t0\n"
            "open\tmailto:someone@example.com\t\t5\n"
            "open\tC:\\Users\\user\\Documents\\Report.pdf\t\t1\n");
}

TEST_F(Shell, MissingTargetsFail) {
  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open", u"C:\\Users\\user\\nothing.pdf", nullptr,
                                                    nullptr, SW_SHOW)),
            SE_ERR_FNF);
  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, u"nothing.exe", nullptr, nullptr, SW_SHOW)),
            SE_ERR_FNF);
  // Here the folder is missing and not just the file, which has a code of its own.
  EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, u"C:\\No Folder\\x.pdf", nullptr, nullptr,
                                                    SW_SHOW)),
            SE_ERR_PNF);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"C:\\Windows\\missing.exe";
  // This form reports one failure in three places: the return value, the last error and hInstApp.
  // The process handle must stay null.
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reinterpret_cast<INT_PTR>(info.hInstApp), SE_ERR_FNF);
  EXPECT_EQ(info.hProcess, nullptr);
  EXPECT_FALSE(exists(root() + "/shell/opened.log"));
}

TEST_F(Shell, FolderPaths) {
  struct Case {
    int csidl;
    const char16_t* path;
    bool made_by_root;
  } cases[] = {
      {CSIDL_APPDATA, u"C:\\Users\\user\\AppData\\Roaming", true},
      {CSIDL_LOCAL_APPDATA, u"C:\\Users\\user\\AppData\\Local", true},
      {CSIDL_COMMON_APPDATA, u"C:\\ProgramData", true},
      {CSIDL_DESKTOP, u"C:\\Users\\user\\Desktop", true},
      {CSIDL_DESKTOPDIRECTORY, u"C:\\Users\\user\\Desktop", true},
      {CSIDL_PERSONAL, u"C:\\Users\\user\\Documents", true},
      {CSIDL_COMMON_DOCUMENTS, u"C:\\Users\\Public\\Documents", true},
      {CSIDL_WINDOWS, u"C:\\Windows", true},
      {CSIDL_SYSTEM, u"C:\\Windows\\System32", true},
      {CSIDL_PROGRAM_FILES, u"C:\\Program Files", true},
      {CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (x86)", true},
      {CSIDL_STARTMENU, u"C:\\Users\\user\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu", false},
      {CSIDL_PROGRAMS, u"C:\\Users\\user\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs", false},
      {CSIDL_COMMON_PROGRAMS, u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs", false},
      {CSIDL_COMMON_DESKTOPDIRECTORY, u"C:\\Users\\Public\\Desktop", false},
  };
  // The order of the cases counts. Creating Programs would also create the Start Menu above it, so
  // the Start Menu comes first, while it can still be seen to be absent.
  for (const Case& c : cases) {
    char16_t buf[MAX_PATH];
    HRESULT hr = SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, buf);
    // These folders don't exist yet, so the plain query must fail. Adding CSIDL_FLAG_CREATE makes
    // the folder, and the checks below then apply to both kinds.
    if (!c.made_by_root) {
      EXPECT_EQ(hr, E_FAIL) << c.csidl;
      hr = SHGetFolderPathW(nullptr, c.csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buf);
    }
    EXPECT_EQ(hr, S_OK) << c.csidl;
    EXPECT_EQ(std::u16string(buf), c.path) << c.csidl;
    std::string h = host(buf);
    // Searching from position 0 backwards can only match at the start, so this checks that the
    // folder lies inside the root's C drive.
    EXPECT_EQ(h.rfind(root() + "/c/", 0), 0u) << h;
    EXPECT_TRUE(std::filesystem::is_directory(h)) << h;
  }
  char16_t buf[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, buf), E_INVALIDARG);
  char abuf[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_WINDOWS, nullptr, 0, abuf), S_OK);
  EXPECT_STREQ(abuf, "C:\\Windows");
  // Here the buffer comes before the folder number, and the result is a BOOL instead of an
  // HRESULT.
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, buf, CSIDL_APPDATA, FALSE));
  EXPECT_EQ(std::u16string(buf), u"C:\\Users\\user\\AppData\\Roaming");
}

TEST_F(Shell, CreateDirectoryEx) {
  // All three missing levels are made in one call. The function returns the error code itself, so
  // success is 0.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"C:\\ProgramData\\Maker\\Scan\\Logs", nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/c/ProgramData/Maker/Scan/Logs"));
  // Other letter case still names the existing folder. The code is returned and also set as the
  // last error.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"c:\\programdata\\MAKER\\scan", nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"relative\\dir", nullptr), ERROR_BAD_PATHNAME);
  write_file(host(u"C:\\ProgramData\\afile"), "x");
  // A file in the way is told apart from an existing folder, and a file used as a parent counts as
  // a path that is not there.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"C:\\ProgramData\\afile", nullptr), ERROR_FILE_EXISTS);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"C:\\ProgramData\\afile\\below", nullptr), ERROR_PATH_NOT_FOUND);
}

TEST_F(Shell, PathQueries) {
  write_file(host(u"C:\\Windows\\T7.ini"), "[x]\n");
  EXPECT_TRUE(PathFileExistsW(u"c:\\windows\\t7.INI"));
  EXPECT_TRUE(PathFileExistsA("C:\\Windows"));
  EXPECT_FALSE(PathFileExistsW(u"C:\\Windows\\none.ini"));
  // Success is the attribute bit and not TRUE, so a comparison with TRUE would fail.
  EXPECT_EQ(PathIsDirectoryW(u"C:\\Windows"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(PathIsDirectoryW(u"C:\\Windows\\T7.ini"));
  EXPECT_FALSE(PathIsDirectoryW(u"C:\\Nothing"));
}

TEST(PathStrings, FindFileNameAndExtension) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
    const char16_t* ext;
  } cases[] = {
      {u"C:\\dir\\file.txt", u"file.txt", u".txt"},
      {u"C:\\dir.d\\file", u"file", u""},
      {u"file.tar.gz", u"file.tar.gz", u".gz"},
      {u"C:\\dir\\", u"dir\\", u""},
      {u"C:file.ini", u"file.ini", u".ini"},
      {u"\\\\server\\share\\a.b", u"a.b", u".b"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u16(PathFindFileNameW(c.path)), c.name) << u16_to_utf8(c.path);
    LPWSTR ext = PathFindExtensionW(c.path);
    EXPECT_EQ(u16(ext), c.ext) << u16_to_utf8(c.path);
    // With no extension the pointer goes to the string's terminator and is never null.
    EXPECT_TRUE(ext >= c.path && *ext == (c.ext[0] ? u'.' : u'\0'));  // a pointer into the string
  }
}

TEST(PathStrings, RemoveFileSpec) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
    BOOL changed;
  } cases[] = {
      {u"C:\\dir\\file.txt", u"C:\\dir", TRUE}, {u"C:\\file.txt", u"C:\\", TRUE}, {u"C:\\", u"C:\\", FALSE},
      {u"C:\\dir\\", u"C:\\dir", TRUE},         {u"file.txt", u"", TRUE},         {u"\\file", u"\\", TRUE},
  };
  for (const Case& c : cases) {
    char16_t buf[MAX_PATH];
    std::u16string in = c.in;
    // The function edits its argument, so each case works on a copy that includes the terminator.
    std::copy(in.c_str(), in.c_str() + in.size() + 1, buf);
    EXPECT_EQ(PathRemoveFileSpecW(buf), c.changed) << u16_to_utf8(c.in);
    EXPECT_EQ(u16(buf), c.out) << u16_to_utf8(c.in);
  }
}

TEST(PathStrings, CombineAndAppend) {
  // The two functions differ on a leading backslash. Combining C:\dir with \root.txt starts again
  // at the drive's root, while appending drops the backslash and stays in C:\dir. Steps up stop at
  // the root, so C:\a\..\.. with x gives C:\x.
  struct Case {
    const char16_t* dir;
    const char16_t* file;
    const char16_t* combined;
    const char16_t* appended;
  } cases[] = {
      {u"C:\\dir", u"file.txt", u"C:\\dir\\file.txt", u"C:\\dir\\file.txt"},
      {u"C:\\dir\\", u"sub\\f", u"C:\\dir\\sub\\f", u"C:\\dir\\sub\\f"},
      {u"C:\\dir", u"\\root.txt", u"C:\\root.txt", u"C:\\dir\\root.txt"},
      {u"C:\\dir", u"D:\\other", u"D:\\other", u"D:\\other"},
      {u"C:\\a\\b", u"..\\c", u"C:\\a\\c", u"C:\\a\\c"},
      {u"C:\\a", u".\\b\\.\\c", u"C:\\a\\b\\c", u"C:\\a\\b\\c"},
      {u"C:\\", u"x", u"C:\\x", u"C:\\x"},
      {u"C:\\a\\..\\..", u"x", u"C:\\x", u"C:\\x"},
  };
  for (const Case& c : cases) {
    char16_t buf[MAX_PATH];
    EXPECT_EQ(PathCombineW(buf, c.dir, c.file), buf);
    EXPECT_EQ(u16(buf), c.combined) << u16_to_utf8(c.dir) << " + " << u16_to_utf8(c.file);
    std::u16string d = c.dir;
    // Appending works in place, so the buffer, which now holds the combined path, is set back to
    // the directory first.
    std::copy(d.c_str(), d.c_str() + d.size() + 1, buf);
    EXPECT_TRUE(PathAppendW(buf, c.file));
    EXPECT_EQ(u16(buf), c.appended) << u16_to_utf8(c.dir) << " + " << u16_to_utf8(c.file);
  }
  char16_t buf[MAX_PATH];
  // The name alone has MAX_PATH characters and leaves no room for a terminator. The call must fail
  // and empty the buffer, so no stale path remains from before.
  std::u16string longname(MAX_PATH, u'x');
  EXPECT_EQ(PathCombineW(buf, u"C:\\dir", longname.c_str()), nullptr);
  EXPECT_EQ(buf[0], u'\0');
}

TEST(PathStrings, BackslashesAndExtensions) {
  char16_t buf[MAX_PATH] = u"C:\\dir";
  LPWSTR end = PathAddBackslashW(buf);
  EXPECT_EQ(u16(buf), u"C:\\dir\\");
  // C:\dir has six characters, so the terminator sits at index 7 once the backslash is added.
  EXPECT_EQ(end, buf + 7);
  EXPECT_EQ(PathAddBackslashW(buf), buf + 7);  // already there
  end = PathRemoveBackslashW(buf);
  EXPECT_EQ(u16(buf), u"C:\\dir");
  // After a removal the pointer marks where the backslash was, now the terminator at index 6. With
  // nothing to remove it marks the last character, the r at index 5.
  EXPECT_EQ(end, buf + 6);
  end = PathRemoveBackslashW(buf);  // nothing to remove: the last character
  EXPECT_EQ(end, buf + 5);
  char16_t root[MAX_PATH] = u"C:\\";
  PathRemoveBackslashW(root);
  // Without its backslash C: would mean the current directory of the drive, so a root is left as
  // it is.
  EXPECT_EQ(u16(root), u"C:\\");

  char16_t file[MAX_PATH] = u"C:\\scan.d\\page.tif";
  EXPECT_TRUE(PathRenameExtensionW(file, u".pdf"));
  // The dot in the folder name scan.d must be left alone. A name with no extension gets the new
  // one added at its end.
  EXPECT_EQ(u16(file), u"C:\\scan.d\\page.pdf");
  char16_t bare[MAX_PATH] = u"C:\\scan.d\\page";
  EXPECT_TRUE(PathRenameExtensionW(bare, u".jpg"));
  EXPECT_EQ(u16(bare), u"C:\\scan.d\\page.jpg");
}

}  // namespace
}  // namespace winp::testing
