// The C runtime's file calls on Windows paths.
#include <root_test.h>
#include <win/crtio.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>

#include <cerrno>
#include <string>

namespace {

// Checks that the C runtime's file calls, given Windows paths, produce the contents, errno values
// and sharing behaviour of the Windows runtime. The tests mostly prepare files under root() with
// host helpers, act on them through their C: names, and then compare contents or existence from
// the host side. Where errno is checked, it is read right after the failing call, because a later
// call may change it.
class CrtIo : public winp::testing::RootTest {};

TEST_F(CrtIo, ModesReadWriteAndAppendLikeTheRuntime) {
  write_file(root() + "/c/Windows/m.txt", "hello");
  struct Case {
    const char16_t* mode;
    const char* write;
    const char* after;
  };
  // Each row starts from "hello": w empties the file, a adds at the end, and r+ overwrites from
  // the start without cutting, so "J" gives "Jello".
  const Case cases[] = {
      {u"w", "new", "new"},   {u"wb", "new", "new"},     {u"a", "+more", "hello+more"},
      {u"ab+", "!", "hello!"}, {u"r+", "J", "Jello"},    {u"r+t", "Y", "Yello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winp::u16_to_utf8(c.mode));
    write_file(root() + "/c/Windows/m.txt", "hello");
    // The case differs from the host's m.txt on purpose. If the lookup were case-sensitive, a w or
    // a mode would create a second file and m.txt would stay "hello".
    FILE* f = _wfopen(u"C:\\WINDOWS\\M.TXT", c.mode);
    ASSERT_NE(f, nullptr) << errno;
    EXPECT_GE(std::fputs(c.write, f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read_file(root() + "/c/Windows/m.txt"), c.after);
  }
  write_file(root() + "/c/Windows/m.txt", "hello");
  FILE* f = _wfopen(u"C:\\Windows\\m.txt", u"rb");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // The read asked for 16 bytes and met the end of the file; a successful seek also clears that
  // end-of-file state.
  EXPECT_EQ(std::fseek(f, 1, SEEK_SET), 0);
  EXPECT_EQ(std::fgetc(f), 'e');
  EXPECT_EQ(std::fputc('x', f), EOF);  // opened for reading only
  std::fclose(f);
  EXPECT_EQ(read_file(root() + "/c/Windows/m.txt"), "hello");
}

TEST_F(CrtIo, FailuresSetTheRuntimesErrnoValues) {
  write_file(root() + "/c/ro.txt", "ro");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char16_t* path;
    const char16_t* mode;
    int err;
  };
  // Climbing above the drive and opening a folder both give EACCES, not ENOENT. The last three
  // rows fail on the mode text alone and must not create x.txt, which is checked after the loop.
  const Case cases[] = {
      {u"C:\\missing.txt", u"r", ENOENT},
      {u"C:\\no\\dir\\x.txt", u"w", ENOENT},
      {u"C:\\..\\..\\etc\\passwd", u"r", EACCES},
      {u"C:\\ro.txt", u"w", EACCES},
      {u"C:\\Windows", u"r", EACCES},
      {u"C:\\x.txt", u"w, ccs=UTF-8", EINVAL},
      {u"C:\\x.txt", u"q", EINVAL},
      {u"C:\\x.txt", u"", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winp::u16_to_utf8(c.path) + " " + winp::u16_to_utf8(c.mode));
    errno = 0;
    EXPECT_EQ(_wfopen(c.path, c.mode), nullptr);
    EXPECT_EQ(errno, c.err);
    // A non-null start value shows that a failing _wfopen_s stores null itself; this pointer is
    // never used as a stream.
    FILE* f = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(_wfopen_s(&f, c.path, c.mode), c.err);
    EXPECT_EQ(f, nullptr);
  }
  EXPECT_EQ(read_file(root() + "/c/ro.txt"), "ro");
  EXPECT_FALSE(exists(root() + "/c/x.txt"));
  EXPECT_EQ(_wfopen_s(nullptr, u"C:\\ro.txt", u"r"), EINVAL);
}

TEST_F(CrtIo, StreamsTakePartInShareModes) {
  write_file(root() + "/c/s.txt", "shared");
  FILE* f = _wfsopen(u"C:\\s.txt", u"r", _SH_DENYWR);
  ASSERT_NE(f, nullptr);
  // The request itself shares reading and writing, so the refusal can only come from the stream's
  // deny-write mode.
  EXPECT_EQ(CreateFileW(u"C:\\s.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  FILE* g = _wfopen(u"C:\\s.txt", u"r");  // reading is still allowed
  ASSERT_NE(g, nullptr);
  std::fclose(g);
  std::fclose(f);
  // Sharing nothing, this open succeeds only once both streams have given up their claims. It then
  // tests the other direction, a handle that keeps a stream out.
  HANDLE h = CreateFileW(u"C:\\s.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_EQ(_wfopen(u"C:\\s.txt", u"r"), nullptr);
  EXPECT_EQ(errno, EACCES);
  CloseHandle(h);
  // The file is free again, so the refusal comes from the unknown share flag.
  EXPECT_EQ(_wfsopen(u"C:\\s.txt", u"r", 0x99), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(CrtIo, NamesFoldersAndStat) {
  FILE* f = nullptr;
  ASSERT_EQ(fopen_s(&f, "C:\\Users\\Public\\a.bin", "wb"), 0);
  std::fwrite("12345678", 1, 8, f);
  std::fclose(f);

  struct _stat64 st;
  ASSERT_EQ(_wstat64(u"c:\\users\\public\\A.BIN", &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFREG);
  EXPECT_EQ(st.st_mode & 0777, 0666);
  // Drives count from A as 0, which makes C 2.
  EXPECT_EQ(st.st_dev, 2u);  // drive C
  EXPECT_GT(st.st_mtime, 1000000000);
  struct _stat st32;
  ASSERT_EQ(_wstat(u"C:\\Users", &st32), 0);
  EXPECT_EQ(st32.st_mode & _S_IFMT, _S_IFDIR);
  EXPECT_EQ(_wstat64(u"C:\\none", &st), -1);
  EXPECT_EQ(errno, ENOENT);

  // Mode 4 asks for reading, 2 for writing and 6 for both.
  EXPECT_EQ(_waccess(u"C:\\Users\\Public\\a.bin", 6), 0);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Users\\Public\\a.bin", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(_waccess(u"C:\\Users\\Public\\a.bin", 4), 0);
  EXPECT_EQ(_waccess(u"C:\\Users\\Public\\a.bin", 2), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(_wunlink(u"C:\\Users\\Public\\a.bin"), -1);
  EXPECT_EQ(errno, EACCES);
  // The renames and the removal below need a writable file; with the attribute set, _wunlink was
  // just refused.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Users\\Public\\a.bin", FILE_ATTRIBUTE_NORMAL));

  EXPECT_EQ(_wmkdir(u"C:\\Users\\Public\\New"), 0);
  EXPECT_EQ(_wmkdir(u"C:\\Users\\Public\\new"), -1);
  EXPECT_EQ(errno, EEXIST);
  write_file(root() + "/c/Users/Public/b.bin", "b");
  EXPECT_EQ(_wrename(u"C:\\Users\\Public\\a.bin", u"C:\\Users\\Public\\b.bin"), -1);
  EXPECT_EQ(errno, EACCES);  // the runtime does not replace
  // The moved file also keeps the folder from being empty, so _wrmdir fails until that file is
  // removed.
  EXPECT_EQ(_wrename(u"C:\\Users\\Public\\a.bin", u"C:\\Users\\Public\\New\\a.bin"), 0);
  EXPECT_EQ(_wrmdir(u"C:\\Users\\Public\\New"), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(_wremove(u"C:\\Users\\Public\\New\\a.bin"), 0);
  EXPECT_EQ(_wremove(u"C:\\Users\\Public\\New\\a.bin"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_wrmdir(u"C:\\Users\\Public\\New"), 0);
  EXPECT_FALSE(exists(root() + "/c/Users/Public/New"));
}

}  // namespace
