// CreateFile, share modes, handle calls, names and folders.
#include <root_test.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>

#include "file/kstream.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Checks the Win32 file calls against a root folder on the host: opening, sharing, positions,
// attributes, links, devices, folders and temporary names. Tests usually put files in place
// through host paths, act on them through Windows names, and compare both the returned error and
// what is left on the host. Many cases are table rows run in a loop, where each pass restores the
// file or closes its handles so that no row depends on the one before. GetLastError is read
// straight after the call it belongs to, since any further call may replace it.
class FileTest : public winp::testing::RootTest {
 protected:
  HANDLE open(const char16_t* name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(name, access, share, nullptr, disposition, flags, nullptr);
  }
  // Reads from the current position until ReadFile succeeds with 0 bytes, the sign for the end of
  // the file. A failing read ends the loop too, so an error shows up as missing content.
  std::string read_all(HANDLE h) {
    std::string out;
    char buf[256];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
  }
};

TEST_F(FileTest, OpensAnExistingFileWhateverTheCase) {
  write_file(root() + "/c/Windows/T7415.ini", "[TWAIN]\n");
  HANDLE h = open(u"c:\\WINDOWS\\t7415.INI", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(read_all(h), "[TWAIN]\n");
  EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_DISK);
  EXPECT_TRUE(CloseHandle(h));
  // An 8-bit name goes through the ANSI code page to the same file.
  h = CreateFileA("C:\\windows\\T7415.INI", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_all(h), "[TWAIN]\n");
  CloseHandle(h);
}

// A pipe or socket node in the root is no Windows file: opening it fails at once, for reading and
// for writing, instead of waiting for the pipe's other end.
TEST_F(FileTest, PipesAndSocketsInTheRootAreRefusedAtOnce) {
  std::filesystem::create_directories(root() + "/c/scans");
  ASSERT_EQ(::mkfifo((root() + "/c/scans/pipe.bmp").c_str(), 0644), 0);
  // A plain POSIX open of a FIFO waits for its other end, so an open that let the node through
  // would hang the test here. OPEN_ALWAYS is tried as well because it must not take the node for
  // an absent file.
  for (DWORD access : {DWORD(GENERIC_READ), DWORD(GENERIC_WRITE)}) {
    for (DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(OPEN_ALWAYS)}) {
      SCOPED_TRACE(access);
      HANDLE h = open(u"C:\\scans\\pipe.bmp", access, FILE_SHARE_READ, disposition);
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  // The node is still there, neither replaced nor removed.
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/c/scans/pipe.bmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileTest, DispositionsOnExistingAndAbsentFiles) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;          // GetLastError after the call
    const char* content;  // afterwards; nullptr: no file
  };
  // CREATE_ALWAYS and OPEN_ALWAYS report ERROR_ALREADY_EXISTS even though they succeed, which is
  // how a caller learns that the file was there. The other successful opens must leave 0.
  const Case cases[] = {
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {CREATE_ALWAYS, false, true, 0, ""},
      {OPEN_EXISTING, true, true, 0, "old"},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {OPEN_ALWAYS, false, true, 0, ""},
      {TRUNCATE_EXISTING, true, true, 0, ""},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
  };
  const std::string host = root() + "/c/Users/Public/f.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " absent"));
    ::unlink(host.c_str());
    if (c.exists) write_file(host, "old");
    // A stale value: the rows that expect 0 pass only if the successful open resets the last error
    // itself.
    SetLastError(12345);
    HANDLE h = open(u"C:\\Users\\Public\\f.dat", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.content) {
      ASSERT_TRUE(exists(host));
      EXPECT_EQ(read_file(host), c.content);
    } else {
      EXPECT_FALSE(exists(host));
    }
  }
}

TEST_F(FileTest, BadNamesAndPlacesFailWithWindowsErrors) {
  write_file(root() + "/c/a.txt", "x");
  struct Case {
    const char16_t* name;
    DWORD disposition;
    DWORD error;
  };
  // A missing folder and a file used as a folder give the same error. Climbing above the drive is
  // refused, not stopped at its root, and 9 lies outside the dispositions, which run from 1 to 5.
  const Case cases[] = {
      {u"C:\\no\\such\\dir\\f.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {u"C:\\a.txt\\inside.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {u"C:\\..\\..\\etc\\passwd", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {u"C:\\Windows\\..\\..\\..\\escaped-root-file", CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {u"C:\\Windows\\*.ini", OPEN_EXISTING, ERROR_INVALID_NAME},
      {u"C:\\Windows", OPEN_EXISTING, ERROR_ACCESS_DENIED},  // a folder without backup semantics
      {u"C:\\a.txt", 9, ERROR_INVALID_PARAMETER},
      {u"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winp::u16_to_utf8(c.name));
    HANDLE h = open(c.name, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Three steps up from root()/c/Windows lead to the parent of root(), where the CREATE_ALWAYS row
  // would have put the file had it been followed.
  EXPECT_FALSE(exists(root() + "/../escaped-root-file"));
  // Truncating needs write access.
  EXPECT_EQ(open(u"C:\\a.txt", GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(read_file(root() + "/c/a.txt"), "x");
  // A folder opens with backup semantics.
  HANDLE d = open(u"C:\\Windows", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  FILETIME ft = {};
  EXPECT_TRUE(GetFileTime(d, nullptr, nullptr, &ft));
  // The high part advances about every 429 seconds (2^32 units of 100 ns) counted from 1601, so it
  // is non-zero for any present-day time.
  EXPECT_NE(ft.dwHighDateTime, 0u);
  CloseHandle(d);
}

TEST_F(FileTest, ShareModesBetweenHandlesOfThisProcess) {
  write_file(root() + "/c/s.txt", "keep me");
  const DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
  const DWORD SR = FILE_SHARE_READ, SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Case {
    DWORD access1, share1, access2, share2;
    bool second_opens;
  };
  // The second open succeeds only if each handle's access is covered by the other's share mode.
  // R/SR then W/SRW fails because the first does not share writing; W/SR then R/SR fails because
  // the second does not share the writing already held. Access 0 claims nothing, so even an
  // exclusive open passes beside it.
  const Case cases[] = {
      {R, SR, R, SR, true},     {R, SR, W, SRW, false},  {R, SRW, W, SRW, true},  {W, SR, R, SR, false},
      {W, SRW, R, SR, false},   {W, SRW, R, SRW, true},  {RW, 0, R, SRW, false},  {0, 0, RW, 0, true},
      {R, SR, RW, SR, false},   {RW, SRW, RW, SRW, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                    << c.share2);
    HANDLE a = open(u"C:\\s.txt", c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // The other spelling shows that claims belong to the file and not to the name it was opened
    // by.
    HANDLE b = open(u"C:\\S.TXT", c.access2, c.share2, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_opens);
    if (b != INVALID_HANDLE_VALUE)
      CloseHandle(b);
    else
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    // Released in each pass, or the claim would decide the next row.
    CloseHandle(a);
  }
  // A refused replacing open loses nothing, and closing the holder frees the file.
  HANDLE a = open(u"C:\\s.txt", R, SR, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS empties the file, so the share check has to come before the truncation for the
  // content to survive.
  EXPECT_EQ(open(u"C:\\s.txt", RW, SRW, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_EQ(read_file(root() + "/c/s.txt"), "keep me");
  // Deleting and renaming both need FILE_SHARE_DELETE from every holder, and a shares only
  // reading.
  EXPECT_FALSE(DeleteFileW(u"C:\\s.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileW(u"C:\\s.txt", u"C:\\t.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  CloseHandle(a);
  // An exclusive open works only if the closed handle left no claim behind.
  HANDLE w = open(u"C:\\s.txt", RW, 0, OPEN_EXISTING);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  // Sharing delete lets the file go while open.
  a = open(u"C:\\s.txt", R, SR | FILE_SHARE_DELETE, OPEN_EXISTING);
  EXPECT_TRUE(DeleteFileW(u"C:\\s.txt"));
  EXPECT_FALSE(exists(root() + "/c/s.txt"));
  CloseHandle(a);
}

TEST_F(FileTest, ShareModesAcrossProcessesEndWithTheHolder) {
  write_file(root() + "/c/x.bin", "data");
  // The child reports through this pipe once its open is done; without it the parent could test
  // the share modes too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE h = CreateFileW(u"C:\\X.BIN", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char ok = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // The child keeps its handle until it is killed. Leaving this block would make it run the
    // parent's half of the test.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent has closed its own write end, so a child that dies before reporting makes this read
  // return 0 instead of blocking.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');

  // Both sides ask for reading and share reading, so the two processes can hold the file together.
  HANDLE r = open(u"C:\\x.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(r, INVALID_HANDLE_VALUE) << "reading is shared";
  CloseHandle(r);
  EXPECT_EQ(open(u"C:\\x.bin", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(u"C:\\x.bin"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);

  ::kill(child, SIGKILL);
  int status = 0;
  // SIGKILL gives the child no chance to close its handle, so the claim must end with the process.
  // Waiting makes sure that the process is gone before the file is opened again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  HANDLE w = open(u"C:\\x.bin", GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_NE(w, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(w);
}

TEST_F(FileTest, ReadOnlyAttributeRefusesWritingAndDeleting) {
  write_file(root() + "/c/ro.txt", "fixed");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  DWORD attrs = GetFileAttributesW(u"C:\\RO.TXT");
  // Only these two bits are compared, so the test does not depend on whether the hidden bit is
  // reported.
  EXPECT_EQ(attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY), (DWORD)FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(open(u"C:\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // Only reading is asked for, so the refusal comes from CREATE_ALWAYS, which would replace the
  // content.
  EXPECT_EQ(open(u"C:\\ro.txt", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(u"C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_file(root() + "/c/ro.txt"), "fixed");
  HANDLE h = open(u"C:\\ro.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  // FILE_ATTRIBUTE_NORMAL stands for no other attribute. Setting it cleared the read-only bit,
  // without which the delete below would be refused again.
  EXPECT_EQ(GetFileAttributesW(u"C:\\ro.txt"), (DWORD)FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileW(u"C:\\ro.txt"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\ro.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // A missing folder gives ERROR_PATH_NOT_FOUND, while a missing last part, just above, gives
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesW(u"C:\\nothere\\ro.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, PositionsSizesAndTheInvalidPointerProtocol) {
  HANDLE h = open(u"C:\\p.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  // The write left the position at 10, so -4 gives 6, and the 8-byte read that follows gets only
  // the 4 bytes left.
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_CURRENT), 6u);
  char buf[8] = {};
  ASSERT_TRUE(ReadFile(h, buf, 8, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "6789");
  ASSERT_TRUE(ReadFile(h, buf, 8, &n, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(n, 0u);

  // A negative position is refused and the position stays.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
  // Moving by 0 from the current position is the way to ask for it.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);

  // Positions past 4 GiB need the high part; low part all ones is a valid answer.
  LONG high = 0;
  // The stale 77 must be cleared by the successful call, because the last error is all that
  // separates this position from a failure.
  SetLastError(77);
  // With a high part supplied, the low part counts as unsigned: high 0 and low -1 make
  // 0x00000000FFFFFFFF, a position just below 4 GiB.
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);  // 0xFFFFFFFF is the position here, not a failure
  EXPECT_EQ(high, 0);
  // High 1 and low 5 make 4294967301, and the call gives the two halves back separately.
  high = 1;
  EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
  EXPECT_EQ(high, 1);
  LARGE_INTEGER pos{}, dist{};
  dist.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(h, dist, &pos, FILE_CURRENT));
  EXPECT_EQ(pos.QuadPart, (1LL << 32) + 5);
  // The position no longer fits in 32 bits and there is no high part to return it in, so even this
  // query is refused.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  // SetEndOfFile cuts at the position.
  EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
  ASSERT_TRUE(SetEndOfFile(h));
  // Starts at 9 to show that the call writes the high half even when it is 0.
  DWORD size_high = 9;
  EXPECT_EQ(GetFileSize(h, &size_high), 3u);
  EXPECT_EQ(size_high, 0u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 3);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(read_file(root() + "/c/p.bin"), "012");

  // A read-only handle cannot write, truncate or flush.
  h = open(u"C:\\p.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(h);
  // The handle is closed, so even reading, which it used to allow, fails.
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// Counts the signals an OVERLAPPED's event receives.
class CountingEvent : public winp::KObject {
 public:
  const char* kind() const override { return "test-event"; }
  bool signal() override {
    ++count;
    return true;
  }
  // A count and not a flag, so that a request signalling twice would be noticed.
  int count = 0;
};

TEST_F(FileTest, OverlappedRequestsCompleteAtOnceAndSignalTheEvent) {
  write_file(root() + "/c/o.bin", "abcdefgh");
  // The test keeps this pointer beside the handle so that it can read the count directly.
  auto ev = std::make_shared<CountingEvent>();
  HANDLE evh = winp::handle_insert(ev);
  HANDLE h = open(u"C:\\o.bin", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  // The request carries its own position: 3 bytes from offset 2 of "abcdefgh" are "cde".
  ov.Offset = 2;
  ov.hEvent = evh;
  char buf[4] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, 3, &n, &ov));
  EXPECT_EQ(std::string(buf, 3), "cde");
  // Internal holds the final status, 0 for success, and InternalHigh the number of bytes moved.
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(ov.InternalHigh, 3u);
  EXPECT_EQ(ev->count, 1);

  // Cleared so that the results of the read cannot pass for those of the write.
  ov = {};
  ov.Offset = 6;
  ov.hEvent = evh;
  // The byte count may be null when an OVERLAPPED is given; the amount is then read from
  // InternalHigh.
  ASSERT_TRUE(WriteFile(h, "XY", 2, nullptr, &ov));
  EXPECT_EQ(ov.InternalHigh, 2u);
  EXPECT_EQ(ev->count, 2);

  ov = {};
  // Offset 100 lies past the 8-byte file. An overlapped read there fails with ERROR_HANDLE_EOF,
  // whereas a plain read at the end succeeds with 0 bytes.
  ov.Offset = 100;
  EXPECT_FALSE(ReadFile(h, buf, 3, &n, &ov));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
  // An overlapped handle has no position to read from.
  EXPECT_FALSE(ReadFile(h, buf, 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  CloseHandle(h);
  CloseHandle(evh);
  EXPECT_EQ(read_file(root() + "/c/o.bin"), "abcdefXY");
}

// A handle with the right to append only writes at the end, wherever its pointer stands.
TEST_F(FileTest, AppendOnlyHandlesWriteAtTheEnd) {
  write_file(host(u"C:\\log.txt"), "first\n");
  for (const char* line : {"second\n", "third\n"}) {
    // FILE_APPEND_DATA is asked for without GENERIC_WRITE, since general write access would let
    // the pointer decide where data goes. OPEN_ALWAYS keeps the lines already written.
    HANDLE h = CreateFileW(u"C:\\log.txt", FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER zero{};
    // Points at the start on purpose: a write that obeyed the pointer would land on "first".
    SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, line, DWORD(std::strlen(line)), &put, nullptr));
    CloseHandle(h);
  }
  EXPECT_EQ(read_file(host(u"C:\\log.txt")), "first\nsecond\nthird\n");
}

// A symbolic link is deleted itself; the file it names, inside the root or out of it, stays.
TEST_F(FileTest, DeleteFileRemovesALinkNotItsTarget) {
  const std::string inside = host(u"C:\\victim.txt");
  write_file(inside, "keep me");
  const std::string outside = root() + "/../outside-victim.txt";
  write_file(outside, "keep me too");
  // This link is relative and stays inside the root, while the next one is absolute and leads out
  // of it, so both kinds of target are covered.
  ASSERT_EQ(::symlink("victim.txt", host(u"C:\\link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (host(u"C:\\") + "/out.txt").c_str()), 0);
  EXPECT_TRUE(DeleteFileW(u"C:\\LINK.TXT"));
  EXPECT_TRUE(DeleteFileW(u"C:\\out.txt"));
  struct stat st;
  // lstat looks at the link itself, so its failure means that the entry is gone and not merely
  // that the target cannot be reached.
  EXPECT_NE(::lstat(host(u"C:\\link.txt").c_str(), &st), 0) << "the link is gone";
  EXPECT_NE(::lstat((host(u"C:\\") + "/out.txt").c_str(), &st), 0);
  EXPECT_EQ(read_file(inside), "keep me");
  EXPECT_EQ(read_file(outside), "keep me too");
  // This file lies beside the root, so the test removes it itself.
  std::filesystem::remove(outside);
  // Through a link to a folder the file named is what goes.
  std::filesystem::create_directories(host(u"C:\\real"));
  write_file(host(u"C:\\real\\a.txt"), "a");
  ASSERT_EQ(::symlink("real", (host(u"C:\\") + "/alias").c_str()), 0);
  // Only a link in the last part of the path is taken as the thing to delete; one in a folder part
  // is followed.
  EXPECT_TRUE(DeleteFileW(u"C:\\alias\\a.txt"));
  EXPECT_FALSE(exists(host(u"C:\\real\\a.txt")));
}

TEST_F(FileTest, DeleteOnCloseRemovesTheFileWithTheLastHandle) {
  HANDLE h = open(u"C:\\gone.tmp", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                  FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The file stays visible while the handle is open, and closing this only handle is what removes
  // it.
  EXPECT_TRUE(exists(root() + "/c/gone.tmp"));
  CloseHandle(h);
  EXPECT_FALSE(exists(root() + "/c/gone.tmp"));
}

// A device stream that answers control requests by echoing the input reversed.
class EchoDevice : public winp::KStream {
 public:
  // The result is a Windows error number that the caller later finds in GetLastError. The returned
  // size is set only on success.
  DWORD device_io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD& returned,
                          LPOVERLAPPED) override {
    if (code != 0x220004) return ERROR_INVALID_PARAMETER;
    // Checked before anything is written, because the loop below fills in_size bytes of the
    // output.
    if (out_size < in_size) return ERROR_INSUFFICIENT_BUFFER;
    // The loop writes the front of the output while still reading the back of the input, so the
    // two buffers must not overlap.
    for (DWORD i = 0; i < in_size; ++i)
      static_cast<char*>(out)[i] = static_cast<const char*>(in)[in_size - 1 - i];
    returned = in_size;
    return ERROR_SUCCESS;
  }
};

TEST_F(FileTest, DeviceNamesGoToTheRegisteredOpeners) {
  // Static, so the opener can write it without a capture and it still exists if the registered
  // opener is called after this test.
  static std::u16string asked;
  winp::register_device_opener(u"EchoDev", [](std::u16string_view name, DWORD, DWORD, DWORD,
                                              std::shared_ptr<winp::KStream>& out) -> DWORD {
    asked = std::u16string(name);
    // The opener gets the name without its device prefix. ECHODEV2 has 8 characters with the digit
    // at index 7; digits 0 to 3 are served, so EchoDev9 is declined.
    if (name.size() != 8 || name[7] < u'0' || name[7] > u'3') return ERROR_FILE_NOT_FOUND;
    out = std::make_shared<EchoDevice>();
    return ERROR_SUCCESS;
  });
  winp::register_device_opener(u"BusyDev", [](std::u16string_view, DWORD, DWORD, DWORD,
                                              std::shared_ptr<winp::KStream>&) -> DWORD { return ERROR_ACCESS_DENIED; });
  // Registered as EchoDev and asked for in capitals: the lookup ignores case, but the opener sees
  // the caller's spelling.
  HANDLE h = open(u"\\\\.\\ECHODEV2", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(asked, u"ECHODEV2");
  char out[4] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, 0x220004, (LPVOID) "abc", 3, out, sizeof out, &got, nullptr));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(out, 3), "cba");
  // One byte of room for a 3-byte answer: the device's own error number reaches the caller
  // unchanged.
  EXPECT_FALSE(DeviceIoControl(h, 0x220004, (LPVOID) "abc", 3, out, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  // What the stream does not implement is an invalid function.
  EXPECT_FALSE(ReadFile(h, out, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
  EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_CHAR);
  CloseHandle(h);

  struct Case {
    const char16_t* name;
    DWORD error;
  };
  const Case cases[] = {
      {u"\\\\.\\EchoDev9", ERROR_FILE_NOT_FOUND},  // the opener declines
      {u"\\\\.\\Usbscan0", ERROR_FILE_NOT_FOUND},  // nobody serves it
      {u"\\\\.\\BusyDev1", ERROR_ACCESS_DENIED},   // the opener's own answer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open(c.name, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE) << winp::u16_to_utf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << winp::u16_to_utf8(c.name);
  }
  // Files have no control requests.
  write_file(root() + "/c/f", "");
  HANDLE f = open(u"C:\\f", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_FALSE(DeviceIoControl(f, 0x220004, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
  CloseHandle(f);
}

TEST_F(FileTest, CopyMoveAndFolders) {
  write_file(root() + "/c/src.txt", "source");
  write_file(root() + "/c/dst.txt", "target");
  // TRUE means fail if the target exists, so dst.txt must keep its content.
  EXPECT_FALSE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  EXPECT_EQ(read_file(root() + "/c/dst.txt"), "target");
  EXPECT_TRUE(CopyFileW(u"C:\\SRC.txt", u"C:\\dst.txt", FALSE));
  EXPECT_EQ(read_file(root() + "/c/dst.txt"), "source");
  EXPECT_FALSE(CopyFileW(u"C:\\missing.txt", u"C:\\x.txt", FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // This has to be noticed before the target is emptied, or the copy would destroy its own source.
  EXPECT_FALSE(CopyFileW(u"C:\\src.txt", u"C:\\src.txt", FALSE));  // onto itself
  EXPECT_EQ(read_file(root() + "/c/src.txt"), "source");

  // An existing target gives ERROR_ALREADY_EXISTS here, whereas CopyFileW reports
  // ERROR_FILE_EXISTS.
  EXPECT_FALSE(MoveFileW(u"C:\\src.txt", u"C:\\dst.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(u"C:\\src.txt", u"C:\\dst.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(exists(root() + "/c/src.txt"));
  // The new name already finds this same file, so the check for an existing target must let it
  // pass, and the host entry must really change its spelling.
  EXPECT_TRUE(MoveFileW(u"C:\\dst.txt", u"C:\\DST.TXT"));  // a change of case
  EXPECT_EQ(read_file(root() + "/c/DST.TXT"), "source");
  EXPECT_FALSE(exists(root() + "/c/dst.txt"));

  EXPECT_TRUE(CreateDirectoryW(u"C:\\Data", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"c:\\data", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\none\\sub", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // Besides testing a move into a folder, this fills the folder so that the removal below is
  // refused.
  EXPECT_TRUE(MoveFileW(u"C:\\DST.TXT", u"C:\\data\\moved.txt"));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\Data"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  // DeleteFileW takes no folders, empty or not.
  EXPECT_FALSE(DeleteFileW(u"C:\\Data"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetFileAttributesW(u"C:\\data"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  WIN32_FILE_ATTRIBUTE_DATA ad = {};
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\data\\moved.txt", GetFileExInfoStandard, &ad));
  EXPECT_EQ(ad.nFileSizeLow, 6u);
  EXPECT_TRUE(DeleteFileW(u"C:\\data\\MOVED.TXT"));
  EXPECT_FALSE(DeleteFileW(u"C:\\data\\moved.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\data"));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\data"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, StandardFoldersFollowTheCountAndBufferRule) {
  WCHAR buf[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 10u);
  EXPECT_EQ(std::u16string(buf), u"C:\\Windows");
  // The return value has two meanings: the length without the terminator on success (10), and the
  // size needed with it when the buffer is too small (11).
  EXPECT_EQ(GetWindowsDirectoryW(buf, 10), 11u);  // no room for the terminator
  EXPECT_EQ(GetSystemDirectoryW(buf, MAX_PATH), 19u);
  EXPECT_EQ(std::u16string(buf), u"C:\\Windows\\System32");
  char abuf[MAX_PATH];
  EXPECT_EQ(GetSystemDirectoryA(abuf, MAX_PATH), 19u);
  EXPECT_STREQ(abuf, "C:\\Windows\\System32");

  const std::u16string temp = u"C:\\Users\\user\\AppData\\Local\\Temp\\";
  // The trailing backslash belongs to the path and is counted; asking with size 0 adds the
  // terminator.
  EXPECT_EQ(GetTempPathW(0, nullptr), temp.size() + 1);
  EXPECT_EQ(GetTempPathW(MAX_PATH, buf), temp.size());
  EXPECT_EQ(std::u16string(buf), temp);

  // The relative names in the table below resolve against this folder, and their results keep the
  // lower-case spelling given here. The failed change further down must therefore leave it in
  // place.
  ASSERT_TRUE(SetCurrentDirectoryW(u"c:\\windows\\system32"));
  EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buf), 19u);
  EXPECT_EQ(GetCurrentDirectoryW(3, buf), 20u);
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Windows\\nothing"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

  struct Case {
    const char16_t* in;
    const char16_t* full;
    const char16_t* file_part;
  };
  // From system32, one step up gives C:\windows\win.ini. Surplus steps stop at the drive root
  // here, where CreateFileW refuses them. D: has no current folder of its own set, so its root is
  // used, and a name ending in a backslash has no file part.
  const Case cases[] = {
      {u"..\\win.ini", u"C:\\windows\\win.ini", u"win.ini"},
      {u"drivers\\.\\x.dll", u"C:\\windows\\system32\\drivers\\x.dll", u"x.dll"},
      {u"C:\\a\\..\\..\\b\\", u"C:\\b\\", nullptr},
      {u"D:data.txt", u"D:\\data.txt", u"data.txt"},
      {u"\\Users", u"C:\\Users", u"Users"},
  };
  for (const Case& c : cases) {
    LPWSTR part = nullptr;
    // The file part points into buf, so it has to be looked at before the next call overwrites the
    // buffer.
    DWORD n = GetFullPathNameW(c.in, MAX_PATH, buf, &part);
    EXPECT_EQ(std::u16string(buf), c.full) << winp::u16_to_utf8(c.in);
    EXPECT_EQ(n, winp::u16len(c.full));
    if (c.file_part)
      EXPECT_EQ(std::u16string(part ? part : u""), c.file_part);
    else
      EXPECT_EQ(part, nullptr);
  }
  EXPECT_EQ(GetFullPathNameW(u"x", 4, buf, nullptr), 22u);  // "C:\windows\system32\x" and its terminator

  EXPECT_EQ(GetDriveTypeW(u"C:\\"), (UINT)DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), (UINT)DRIVE_NO_ROOT_DIR);
  ULARGE_INTEGER avail{}, total{}, free_bytes{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &avail, &total, &free_bytes));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(avail.QuadPart, total.QuadPart);
  EXPECT_EQ(GetLongPathNameW(u"C:\\Windows\\System32", buf, MAX_PATH), 19u);
  // This call needs the name to exist and returns 0 otherwise, while GetFullPathNameW only works
  // on the text.
  EXPECT_EQ(GetLongPathNameW(u"C:\\Windows\\nothing", buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, TemporaryFileNamesAreUniqueAndCreated) {
  WCHAR temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  WCHAR a[MAX_PATH], b[MAX_PATH];
  // The number 0 asks the function to choose one and create the file, which is why the same
  // arguments give a different name the second time.
  UINT na = GetTempFileNameW(temp, u"scanner", 0, a);
  UINT nb = GetTempFileNameW(temp, u"scanner", 0, b);
  ASSERT_NE(na, 0u);
  ASSERT_NE(nb, 0u);
  EXPECT_NE(na, nb);
  EXPECT_NE(std::u16string(a), std::u16string(b));
  for (const WCHAR* name : {a, b}) {
    std::u16string s(name);
    // Only the first three characters of the prefix are used, so "scanner" becomes "sca".
    EXPECT_EQ(s.rfind(std::u16string(temp) + u"sca", 0), 0u) << winp::u16_to_utf8(s);
    EXPECT_EQ(s.substr(s.size() - 4), u".tmp");
    std::string h = host(s);
    EXPECT_TRUE(exists(h)) << h;
    EXPECT_EQ(read_file(h), "");
  }
  // The number is the hexadecimal part of the name.
  char hex[16];
  std::snprintf(hex, sizeof hex, "sca%X.tmp", na);
  // The folder from GetTempPathW ends in a backslash, so its length is where the bare file name
  // starts.
  EXPECT_EQ(winp::u16_to_utf8(std::u16string(a)).substr(winp::u16len(temp)), hex);

  // A given number makes the name only.
  EXPECT_EQ(GetTempFileNameW(u"C:\\Windows", u"ab", 0x1A2B, a), 0x1A2Bu);
  EXPECT_EQ(std::u16string(a), u"C:\\Windows\\ab1A2B.tmp");
  EXPECT_FALSE(exists(root() + "/c/Windows/ab1A2B.tmp"));
  // With number 0 a file would have to be created, so a missing folder makes the call fail.
  EXPECT_EQ(GetTempFileNameW(u"C:\\nowhere", u"ab", 0, a), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
}

// A link planted under a name: FILE_FLAG_OPEN_REPARSE_POINT never reaches its target, the plain
// open still follows it.
TEST_F(FileTest, OpenReparsePointNeverFollowsALink) {
  write_file(host(u"C:\\target.txt"), "keep");
  ASSERT_EQ(::symlink(host(u"C:\\target.txt").c_str(), host(u"C:\\link.exe").c_str()), 0);
  // Following the link would empty the target with CREATE_ALWAYS and expose its content with
  // OPEN_EXISTING, so both are tried.
  for (DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(OPEN_EXISTING)}) {
    SetLastError(0);
    HANDLE h = CreateFileW(u"C:\\link.exe", disposition == OPEN_EXISTING ? GENERIC_READ : GENERIC_WRITE, 0, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // Checked before the last open of this test, whose CREATE_ALWAYS empties the same file.
  EXPECT_EQ(read_file(host(u"C:\\target.txt")), "keep");
  // Without the flag the link is followed, which also shows that the refusals above came from the
  // flag and not from a broken link.
  HANDLE h = CreateFileW(u"C:\\link.exe", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A plain file opens with the flag as without it.
  h = CreateFileW(u"C:\\target.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

}  // namespace
