// 64-bit stream positions on the runtime's streams.
#include <root_test.h>
#include <win/crtio.h>

#include <cerrno>
#include <string>

namespace {

class CrtSeek : public winp::testing::RootTest {};

TEST_F(CrtSeek, SeeksFromEachOriginAndPastFourGigabytes) {
  write_file(root() + "/c/seek.bin", "0123456789");
  FILE* f = _wfopen(u"C:\\SEEK.BIN", u"rb+");
  ASSERT_NE(f, nullptr) << errno;
  EXPECT_EQ(_fseeki64(f, 0, SEEK_END), 0);
  EXPECT_EQ(_ftelli64(f), 10);
  EXPECT_EQ(_fseeki64(f, -3, SEEK_CUR), 0);
  EXPECT_EQ(std::fgetc(f), '7');
  EXPECT_EQ(_fseeki64(f, 4, SEEK_SET), 0);
  EXPECT_EQ(std::fgetc(f), '4');
  EXPECT_EQ(_ftelli64(f), 5);
  // A position a 32-bit offset cannot hold; reading there finds the end.
  const int64_t far = int64_t(5) << 30;
  EXPECT_EQ(_fseeki64(f, far, SEEK_SET), 0);
  EXPECT_EQ(_ftelli64(f), far);
  EXPECT_EQ(std::fgetc(f), EOF);
  // Writing after a seek lands where the seek said.
  EXPECT_EQ(_fseeki64(f, 2, SEEK_SET), 0);
  EXPECT_EQ(std::fputc('x', f), 'x');
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(read_file(root() + "/c/seek.bin"), "01x3456789");
}

TEST_F(CrtSeek, RefusesWhatTheRuntimeRefuses) {
  write_file(root() + "/c/seek.bin", "0123");
  FILE* f = _wfopen(u"C:\\seek.bin", u"rb");
  ASSERT_NE(f, nullptr);
  struct Case {
    const char* what;
    FILE* stream;
    int64_t offset;
    int origin;
  };
  const Case cases[] = {{"no stream", nullptr, 0, SEEK_SET},
                        {"unknown origin", f, 0, 7},
                        {"before the start", f, -5, SEEK_END}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(_fseeki64(c.stream, c.offset, c.origin), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
  }
  EXPECT_EQ(_ftelli64(f), 0);  // a refused seek leaves the position
  errno = 0;
  EXPECT_EQ(_ftelli64(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  std::fclose(f);
}

}  // namespace
