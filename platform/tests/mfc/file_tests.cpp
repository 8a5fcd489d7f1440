/*
 * Checks CFile against real files in the test root, mostly by writing through the class and
 * reading the result back from the host side, or the other way round. Open reports failure by
 * returning false and filling an optional CFileException, while the constructor and the other
 * operations throw a pointer to one. The helper thrown() turns such an exception into a pair of
 * cause and OS error, so that one comparison covers both. Each CFile closes its file at the end of
 * its scope, and several tests use inner blocks so that the next open or read comes after that.
 * The last test checks the mapping from OS errors to causes without any file.
 */
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/mfc.h>

#include <string>

#include "mfc_test_util.h"

namespace {

using mfc_test::u8;

class CFileTest : public winp::testing::RootTest {
 protected:
  // Runs `f`; returns the cause and OS error of the CFileException* it threw
  // ({-1, 0} when nothing was thrown), deleting the exception through its base.
  template <typename F>
  static std::pair<int, LONG> thrown(F f) {
    try {
      f();
    } catch (CException* e) {
      // The exception is caught by its base type, so a different kind can arrive too; it is
      // reported as cause -2 and cannot be taken for a file error or for no exception.
      auto* fe = dynamic_cast<CFileException*>(e);
      std::pair<int, LONG> got =
          fe ? std::pair<int, LONG>{fe->m_cause, fe->m_lOsError} : std::pair<int, LONG>{-2, 0};
      // The values are copied out before this, as the object is gone afterwards. Exceptions thrown
      // by pointer are released with Delete by whoever catches them.
      e->Delete();
      return got;
    }
    return {-1, 0};
  }
};

TEST_F(CFileTest, WritesReadsAndSeeksARoundTrip) {
  const LPCWSTR path = u"C:\\Users\\Public\\scan.bin";
  {
    CFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeCreate | CFile::modeWrite | CFile::typeBinary));
    EXPECT_NE(f.m_hFile, CFile::hFileNull);
    f.Write("header--", 8);
    f.Write("0123456789", 10);
    EXPECT_EQ(f.GetPosition(), 18u);
    EXPECT_EQ(f.GetLength(), 18u);
    // From the end at 18, ten bytes back is 8, the first digit. The write of "AB" then replaces
    // "01" and does not insert.
    EXPECT_EQ(f.Seek(-10, CFile::current), 8u);
    f.Write("AB", 2);
    EXPECT_EQ(f.SeekToEnd(), 18u);
    f.Write("!", 1);
    f.Flush();
    EXPECT_EQ(u8(f.GetFileName()), "scan.bin");
    EXPECT_EQ(u8(f.GetFileTitle()), "scan");
    EXPECT_EQ(f.GetFilePath().CompareNoCase(path), 0) << u8(f.GetFilePath());
    f.Close();
    // Close puts the member back to the null handle, which is how a closed object can be told from
    // an open one.
    EXPECT_EQ(f.m_hFile, CFile::hFileNull);
  }
  EXPECT_EQ(read_file(host(path)), "header--AB23456789!");

  CFile f(path, CFile::modeRead | CFile::shareDenyWrite);
  char buf[32] = {};
  EXPECT_EQ(f.Read(buf, 8), 8u);
  EXPECT_EQ(std::string(buf, 8), "header--");
  // The file has 19 bytes, so three before the end is 16. The read below asks for 32 bytes and
  // gets the remaining three without an error.
  EXPECT_EQ(f.Seek(-3, CFile::end), 16u);
  EXPECT_EQ(f.Read(buf, sizeof buf), 3u);  // short read at the end
  EXPECT_EQ(std::string(buf, 3), "89!");
  // At the end of the file a read returns 0 and does not throw.
  EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
  f.SeekToBegin();
  EXPECT_EQ(f.Seek(8, CFile::begin), 8u);
  EXPECT_EQ(f.Read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "AB");
  EXPECT_EQ(f.Read(buf, 0), 0u);
}

TEST_F(CFileTest, CreateTruncatesUnlessNoTruncateAndSetLengthResizes) {
  const LPCWSTR path = u"C:\\ProgramData\\keep.dat";
  write_file(host(u"C:\\ProgramData") + "/keep.dat", "old content");
  {
    // With modeNoTruncate an existing file keeps its 11 bytes, and the position starts at 0, not
    // at the end.
    CFile f(path, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite);
    EXPECT_EQ(f.GetLength(), 11u);
    EXPECT_EQ(f.GetPosition(), 0u);
    f.SeekToEnd();
    f.Write("+", 1);
    // The "+" made the file 12 bytes long; this cuts it to "old c".
    f.SetLength(5);
    EXPECT_EQ(f.GetLength(), 5u);
    // Growing again must not bring back the bytes cut off: the three new ones read as zero.
    f.SetLength(8);
    f.Seek(0, CFile::begin);
    char buf[8];
    EXPECT_EQ(f.Read(buf, 8), 8u);
    // The length is given explicitly because the text contains null characters, where a plain
    // literal would end.
    EXPECT_EQ(std::string(buf, 8), std::string("old c\0\0\0", 8));
  }
  {
    // The same create flag without modeNoTruncate empties the file on open.
    CFile f(path, CFile::modeCreate | CFile::modeWrite);
    EXPECT_EQ(f.GetLength(), 0u);
  }
  EXPECT_EQ(read_file(host(path)), "");
}

TEST_F(CFileTest, OpenFailureFillsTheException) {
  write_file(host(u"C:\\Users\\Public") + "/locked.txt", "x");
  // holder stays open until the end of the test, so the last row runs into its exclusive lock.
  CFile holder;
  ASSERT_TRUE(holder.Open(u"C:\\Users\\Public\\locked.txt", CFile::modeRead | CFile::shareExclusive));

  const struct {
    const char* what;
    LPCWSTR path;
    UINT flags;
    int cause;
    LONG os_error;
  } cases[] = {
      {"missing file", u"C:\\Users\\Public\\none.txt", CFile::modeRead, CFileException::fileNotFound,
       ERROR_FILE_NOT_FOUND},
      {"missing folder", u"C:\\No\\Such\\dir\\a.txt", CFile::modeCreate | CFile::modeWrite,
       CFileException::badPath, ERROR_PATH_NOT_FOUND},
      {"held exclusively", u"C:\\Users\\Public\\locked.txt", CFile::modeRead | CFile::shareDenyNone,
       CFileException::sharingViolation, ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    CFile f;
    CFileException e;
    EXPECT_FALSE(f.Open(c.path, c.flags, &e)) << c.what;
    EXPECT_EQ(e.m_cause, c.cause) << c.what;
    EXPECT_EQ(e.m_lOsError, c.os_error) << c.what;
    // The exception keeps the path just as it was passed to Open, and the message built from it
    // must contain that path.
    EXPECT_EQ(e.m_strFileName, c.path) << c.what;
    EXPECT_EQ(f.m_hFile, CFile::hFileNull) << c.what;
    WCHAR msg[200];
    EXPECT_TRUE(e.GetErrorMessage(msg, 200));
    EXPECT_NE(CString(msg).Find(c.path), -1) << c.what << ": " << u8(msg);
  }
  CFile f;
  EXPECT_FALSE(f.Open(u"C:\\Users\\Public\\none.txt", CFile::modeRead));  // the record is optional

  // A constructor has no return value to report failure with, so the same missing file leads to an
  // exception here.
  EXPECT_EQ(thrown([] { CFile g(u"C:\\Users\\Public\\none.txt", CFile::modeRead); }),
            (std::pair<int, LONG>{CFileException::fileNotFound, ERROR_FILE_NOT_FOUND}));
}

TEST_F(CFileTest, ShareFlagsDecideWhoMayOpenNext) {
  write_file(host(u"C:\\Users\\Public") + "/shared.txt", "x");
  const LPCWSTR path = u"C:\\Users\\Public\\shared.txt";
  // Sharing is checked both ways: the first open must allow the access the second wants, and the
  // second must allow the access the first already has. So a writer that denies nothing still
  // blocks a reader that asks for shareDenyWrite, while two writers get along under shareDenyRead.
  const struct {
    UINT first, second;
    bool second_opens;
  } cases[] = {
      {CFile::modeWrite | CFile::shareDenyNone, CFile::modeReadWrite | CFile::shareDenyNone, true},
      {CFile::modeRead | CFile::shareDenyWrite, CFile::modeRead | CFile::shareDenyNone, true},
      {CFile::modeRead | CFile::shareDenyWrite, CFile::modeWrite | CFile::shareDenyNone, false},
      {CFile::modeWrite | CFile::shareDenyRead, CFile::modeRead | CFile::shareDenyNone, false},
      {CFile::modeWrite | CFile::shareDenyRead, CFile::modeWrite | CFile::shareDenyNone, true},
      {CFile::modeRead | CFile::shareDenyNone, CFile::modeRead | CFile::shareDenyWrite, true},
      {CFile::modeWrite | CFile::shareDenyNone, CFile::modeRead | CFile::shareDenyWrite, false},
      {CFile::modeRead | CFile::shareExclusive, CFile::modeRead | CFile::shareDenyNone, false},
  };
  for (const auto& c : cases) {
    // Both objects are made anew for each row, so their handles are closed before the next pair is
    // tried.
    CFile first;
    ASSERT_TRUE(first.Open(path, c.first)) << std::hex << c.first;
    CFile second;
    CFileException e;
    EXPECT_EQ(second.Open(path, c.second, &e), c.second_opens ? TRUE : FALSE)
        << std::hex << c.first << " then " << c.second;
    // A successful open must leave the record at its initial cause, none.
    EXPECT_EQ(e.m_cause, c.second_opens ? CFileException::none : CFileException::sharingViolation);
  }
}

TEST_F(CFileTest, ReadAndWriteAgainstTheAccessModeThrow) {
  const LPCWSTR path = u"C:\\Users\\Public\\out.bin";
  CFile w(path, CFile::modeCreate | CFile::modeWrite);
  w.Write("data", 4);
  char buf[4];
  // The file is open, but only for writing, so the refusal comes from the access mode and not from
  // the file.
  EXPECT_EQ(thrown([&] { w.Read(buf, 4); }),
            (std::pair<int, LONG>{CFileException::accessDenied, ERROR_ACCESS_DENIED}));
  w.Close();

  CFile r(path, CFile::modeRead);
  EXPECT_EQ(thrown([&] { r.Write("x", 1); }),
            (std::pair<int, LONG>{CFileException::accessDenied, ERROR_ACCESS_DENIED}));
  EXPECT_EQ(thrown([&] { r.Seek(-1, CFile::begin); }),
            (std::pair<int, LONG>{CFileException::badSeek, ERROR_NEGATIVE_SEEK}));
  // The failed seek must not have moved the position.
  EXPECT_EQ(r.GetPosition(), 0u);

  try {
    w.Write("x", 1);  // closed: the handle is gone
    ADD_FAILURE() << "no exception";
  } catch (CFileException* e) {
    EXPECT_EQ(e->m_lOsError, ERROR_INVALID_HANDLE);
    e->Delete();
  }
}

TEST_F(CFileTest, RenameAndRemove) {
  write_file(host(u"C:\\Users\\Public") + "/a.txt", "abc");
  CFile::Rename(u"C:\\Users\\Public\\a.txt", u"C:\\Users\\Public\\b.txt");
  EXPECT_FALSE(exists(host(u"C:\\Users\\Public") + "/a.txt"));
  EXPECT_EQ(read_file(host(u"C:\\Users\\Public\\b.txt")), "abc");
  // The first rename took a.txt away, so the same source is now missing.
  EXPECT_EQ(thrown([] { CFile::Rename(u"C:\\Users\\Public\\a.txt", u"C:\\Users\\Public\\c.txt"); }),
            (std::pair<int, LONG>{CFileException::fileNotFound, ERROR_FILE_NOT_FOUND}));
  CFile::Remove(u"C:\\Users\\Public\\b.txt");
  EXPECT_FALSE(exists(host(u"C:\\Users\\Public") + "/b.txt"));
  EXPECT_EQ(thrown([] { CFile::Remove(u"C:\\Users\\Public\\b.txt"); }),
            (std::pair<int, LONG>{CFileException::fileNotFound, ERROR_FILE_NOT_FOUND}));
}

TEST_F(CFileTest, WrappedHandleStaysOpenAfterTheObject) {
  HANDLE h = CreateFileW(u"C:\\Users\\Public\\h.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    // An object built from a handle uses it without owning it, so the end of this block must leave
    // h open.
    CFile f(h);
    f.Write("xyz", 3);
    EXPECT_EQ(f.GetLength(), 3u);
  }
  DWORD put = 0;
  // The handle and the wrapper share one file position, so this byte lands after "xyz".
  EXPECT_TRUE(WriteFile(h, "w", 1, &put, nullptr));  // not closed by the wrapper
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(read_file(host(u"C:\\Users\\Public\\h.bin")), "xyzw");
}

TEST(CFileExceptionTest, MapsOsErrorsToCauses) {
  // Different errors may share a cause: an existing file counts as accessDenied. A code without an
  // entry of its own, such as 99999, gives genericException, and 0 gives none.
  const struct {
    LONG os_error;
    int cause;
  } cases[] = {{0, CFileException::none},
               {ERROR_FILE_NOT_FOUND, CFileException::fileNotFound},
               {ERROR_PATH_NOT_FOUND, CFileException::badPath},
               {ERROR_ACCESS_DENIED, CFileException::accessDenied},
               {ERROR_SHARING_VIOLATION, CFileException::sharingViolation},
               {ERROR_LOCK_VIOLATION, CFileException::lockViolation},
               {ERROR_HANDLE_EOF, CFileException::endOfFile},
               {ERROR_DISK_FULL, CFileException::diskFull},
               {ERROR_NEGATIVE_SEEK, CFileException::badSeek},
               {ERROR_TOO_MANY_OPEN_FILES, CFileException::tooManyOpenFiles},
               {ERROR_ALREADY_EXISTS, CFileException::accessDenied},
               {99999, CFileException::genericException}};
  for (const auto& c : cases)
    EXPECT_EQ(CFileException::OsErrorToException(c.os_error), c.cause) << c.os_error;
}

}  // namespace
