// FindFirstFile and FindNextFile: wildcards, order and the end.
#include <root_test.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Checks directory searches against a small tree built with host file calls. SetUp puts six
// five-byte files and an empty folder into c/Data below the test root, and the tests reach them as
// C:\Data through the Windows functions. find_all runs a whole search for tests that need just the
// names and the final error; tests of attributes and handles call the search functions themselves.
class FindTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    for (const char* f : {"b.txt", "A.txt", "c.TXT", "readme", "a1.dat", "ab.dat"})
      write_file(root() + "/c/Data/" + f, "12345");
    ::mkdir((root() + "/c/Data/Sub").c_str(), 0755);
  }
  // Every name the search returns, in order; the last error after the end.
  std::vector<std::string> find_all(const char16_t* pattern, DWORD* end_error = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) {
      // A failed first call leaves no handle to close, so the caller gets an empty list and the
      // error of FindFirstFileW itself.
      if (end_error) *end_error = GetLastError();
      return names;
    }
    // FindFirstFileW has already filled d with the first entry, so the body must run once before
    // FindNextFileW overwrites it.
    do {
      names.push_back(winp::u16_to_utf8(d.cFileName));
    } while (FindNextFileW(h, &d));
    // Read before FindClose, which may replace the thread's last error.
    if (end_error) *end_error = GetLastError();
    EXPECT_TRUE(FindClose(h));
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(FindTest, WildcardsMatchIgnoringCaseInNameOrder) {
  struct Case {
    const char16_t* pattern;
    Names names;
  };
  // Order ignores case and compares character by character: "A.txt" precedes "a1.dat" because '.'
  // sorts before '1'. "*.*" and "readme.*" also match names without a dot, and a path without
  // wildcards yields the folder itself in its stored spelling, "Data".
  const Case cases[] = {
      {u"C:\\data\\*.txt", {"A.txt", "b.txt", "c.TXT"}},
      {u"C:\\DATA\\*", {".", "..", "A.txt", "a1.dat", "ab.dat", "b.txt", "c.TXT", "readme", "Sub"}},
      {u"C:\\Data\\*.*", {".", "..", "A.txt", "a1.dat", "ab.dat", "b.txt", "c.TXT", "readme", "Sub"}},
      {u"C:\\Data\\a?.dat", {"a1.dat", "ab.dat"}},
      {u"C:\\Data\\?.txt", {"A.txt", "b.txt", "c.TXT"}},
      {u"C:\\Data\\README", {"readme"}},
      {u"C:\\Data\\readme.*", {"readme"}},
      {u"C:\\Data\\*b*", {"ab.dat", "b.txt", "Sub"}},
      {u"C:\\data", {"Data"}},
  };
  for (const Case& c : cases) {
    DWORD end = 0;
    EXPECT_EQ(find_all(c.pattern, &end), c.names) << winp::u16_to_utf8(c.pattern);
    EXPECT_EQ(end, (DWORD)ERROR_NO_MORE_FILES);
  }
}

TEST_F(FindTest, EntriesCarryAttributesAndSizes) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(u"C:\\Data\\s*", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(d.cFileName), u"Sub");
  EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
  h = FindFirstFileW(u"C:\\Data\\b.txt", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(d.nFileSizeLow, 5u);
  EXPECT_EQ(d.nFileSizeHigh, 0u);
  // A zero high half would mean a time within about seven minutes of the start of 1601, which is
  // how an unfilled field would look.
  EXPECT_NE(d.ftLastWriteTime.dwHighDateTime, 0u);
  FindClose(h);
  // The 8-bit form gives the same entries.
  WIN32_FIND_DATAA a;
  h = FindFirstFileA("C:\\Data\\*.dat", &a);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(a.cFileName, "a1.dat");
  ASSERT_TRUE(FindNextFileA(h, &a));
  EXPECT_STREQ(a.cFileName, "ab.dat");
  EXPECT_FALSE(FindNextFileA(h, &a));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  FindClose(h);
}

TEST_F(FindTest, MissingMatchesFoldersAndHandles) {
  DWORD end = 0;
  EXPECT_TRUE(find_all(u"C:\\Data\\*.bmp", &end).empty());
  // The folder exists but holds no match; the missing folder below gives the path error instead.
  EXPECT_EQ(end, (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(find_all(u"C:\\Nothing\\*", &end).empty());
  EXPECT_EQ(end, (DWORD)ERROR_PATH_NOT_FOUND);
  // A drive's root lists no "." and "..".
  Names top = find_all(u"C:\\*");
  ASSERT_FALSE(top.empty());
  EXPECT_NE(top[0], ".");
  EXPECT_EQ(top[0], "Data");

  // A find handle is not a file handle, and a file handle is not a find handle.
  WIN32_FIND_DATAW d;
  HANDLE f = FindFirstFileW(u"C:\\Data\\*", &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char buf[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(f, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  HANDLE file = CreateFileW(u"C:\\Data\\b.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(FindClose(file));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindNextFileW(file, &d));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(file);
  EXPECT_TRUE(FindClose(f));
  // The close above ended the handle, so closing it again has to fail.
  EXPECT_FALSE(FindClose(f));
}

}  // namespace
