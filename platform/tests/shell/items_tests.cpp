// The desktop folder's parsing and SHOpenFolderAndSelectItems' record.
#include <gtest/gtest.h>
#include <win/kernel.h>
#include <win/shlobj.h>
#include <winp/base.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "root_test.h"

namespace winp::testing {
namespace {

// The files go onto the disk before any parsing, because the desktop folder only gives lists for
// paths that exist. Tests free the lists they obtain; the fixture owns only the desktop folder.
class ShellItems : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::filesystem::create_directories(host(u"C:\\Scans\\Two Words"));
    write_file(host(u"C:\\Scans\\a.jpg"), "a");
    write_file(host(u"C:\\Scans\\Two Words\\b.jpg"), "b");
    ASSERT_EQ(SHGetDesktopFolder(&desktop_), S_OK);
  }
  void TearDown() override {
    if (desktop_) {
      // A count of 0 shows that the test's reference was the last one, so a leaked reference in
      // any test fails here.
      EXPECT_EQ(desktop_->Release(), 0u);
    }
    RootTest::TearDown();
  }

  HRESULT parse(const char16_t* name, LPITEMIDLIST* out, ULONG* eaten = nullptr, ULONG* attributes = nullptr) {
    // ParseDisplayName takes a writable string, so the name is copied into a buffer that lives
    // until the call returns.
    std::u16string n = name;
    return desktop_->ParseDisplayName(nullptr, nullptr, n.data(), eaten, out, attributes);
  }

  // A log that was never made reads as an empty string, so a test can check that nothing was
  // recorded without looking for the file first.
  std::string opened_log() {
    std::string p = root() + "/shell/opened.log";
    return exists(p) ? read_file(p) : std::string();
  }

  IShellFolder* desktop_ = nullptr;
};

TEST_F(ShellItems, ParsesPathsThatExist) {
  struct {
    const char16_t* name;
    HRESULT want;
    const char16_t* path;  // what the list holds
    ULONG attributes;
  } cases[] = {
      {u"C:\\Scans\\a.jpg", S_OK, u"C:\\Scans\\a.jpg", SFGAO_FILESYSTEM},
      {u"c:\\scans\\two words", S_OK, u"C:\\scans\\two words", SFGAO_FILESYSTEM | SFGAO_FOLDER},
      {u"C:\\Scans\\gone.jpg", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr, 0},
      {u"C:\\Nowhere\\gone.jpg", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), nullptr, 0},
      {u"Scans\\a.jpg", E_INVALIDARG, nullptr, 0},
      {u"", E_INVALIDARG, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(u16_to_utf8(c.name));
    // The list starts as a non-null dummy, so a null after a failed parse proves that the call
    // cleared it.
    LPITEMIDLIST list = reinterpret_cast<LPITEMIDLIST>(1);
    // On input the attributes are a question, on output the answer. For a.jpg all three bits go in
    // and only SFGAO_FILESYSTEM may come back.
    ULONG eaten = 0, attributes = SFGAO_FILESYSTEM | SFGAO_FOLDER | 0x1;
    EXPECT_EQ(parse(c.name, &list, &eaten, &attributes), c.want);
    if (c.want != S_OK) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(eaten, u16len(c.name));
    EXPECT_EQ(attributes, c.attributes);
    WCHAR path[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListW(list, path));
    // The drive letter is raised but the rest keeps the spelling given: c:\scans\two words comes
    // back as C:\scans\two words, although the folder was made as Scans\Two Words.
    EXPECT_EQ(u16(path), c.path);
    ILFree(list);
  }
}

TEST_F(ShellItems, OpeningAFolderRecordsTheSelection) {
  LPITEMIDLIST folder = nullptr, a = nullptr, b = nullptr;
  ASSERT_EQ(parse(u"C:\\Scans", &folder), S_OK);
  ASSERT_EQ(parse(u"C:\\Scans\\a.jpg", &a), S_OK);
  ASSERT_EQ(parse(u"C:\\Scans\\Two Words\\b.jpg", &b), S_OK);
  // These are full lists from the desktop, not lists relative to the folder, and b lies one level
  // further down. The log must still show both complete paths.
  PCUITEMID_CHILD items[] = {a, b};
  EXPECT_EQ(SHOpenFolderAndSelectItems(folder, 2, items, 0), CO_E_NOTINITIALIZED) << "COM comes first";
  EXPECT_EQ(opened_log(), "");

  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  EXPECT_EQ(SHOpenFolderAndSelectItems(folder, 2, items, 0), S_OK);
  // No items with a null array is a valid request and leaves the third field empty. A count of 1
  // with a null array is refused further down.
  EXPECT_EQ(SHOpenFolderAndSelectItems(folder, 0, nullptr, 0), S_OK);
  EXPECT_EQ(opened_log(),
            "select\tC:\\Scans\tC:\\Scans\\a.jpg|C:\\Scans\\Two Words\\b.jpg\t1\n"
            "select\tC:\\Scans\t\t1\n");

  // A folder that went away, or a list of another shape, records nothing.
  LPITEMIDLIST sub = nullptr;
  ASSERT_EQ(parse(u"C:\\Scans\\Two Words", &sub), S_OK);
  // The list was made while the folder existed, so the error can only come from a check made when
  // the folder is opened.
  std::filesystem::remove_all(host(u"C:\\Scans\\Two Words"));
  EXPECT_EQ(SHOpenFolderAndSelectItems(sub, 1, items, 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // One item in the usual layout: a two-byte size of 3, one byte of data, then the two zero bytes
  // that end the list. The framing is sound, so it is the content that must be refused.
  const BYTE odd[] = {3, 0, 'x', 0, 0};
  EXPECT_EQ(SHOpenFolderAndSelectItems(reinterpret_cast<PCIDLIST_ABSOLUTE>(odd), 0, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(SHOpenFolderAndSelectItems(folder, 1, nullptr, 0), E_INVALIDARG);
  const std::string log = opened_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  CoUninitialize();
  for (LPITEMIDLIST l : {folder, a, b, sub}) ILFree(l);
}

TEST_F(ShellItems, LinesFromManyThreadsStayWhole) {
  LPITEMIDLIST folder = nullptr, a = nullptr;
  ASSERT_EQ(parse(u"C:\\Scans", &folder), S_OK);
  ASSERT_EQ(parse(u"C:\\Scans\\a.jpg", &a), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // COM is set up per thread, so each worker needs its own pair of calls around its requests.
      CoInitialize(nullptr);
      PCUITEMID_CHILD items[] = {a, a, a};
      for (int i = 0; i < 40; ++i) EXPECT_EQ(SHOpenFolderAndSelectItems(folder, 3, items, 0), S_OK);
      CoUninitialize();
    });
  for (auto& t : threads) t.join();
  // Read only after the joins, when every writer is done.
  std::istringstream in(opened_log());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A line broken up by another thread fails this comparison, and a lost one fails the count of
    // 320 below.
    EXPECT_EQ(line, "select\tC:\\Scans\tC:\\Scans\\a.jpg|C:\\Scans\\a.jpg|C:\\Scans\\a.jpg\t1");
  }
  EXPECT_EQ(lines, 8 * 40);
  ILFree(folder);
  ILFree(a);
}

}  // namespace
}  // namespace winp::testing
