/*
 * Checks a page buffer through its public fields and the files it leaves in the drive's folders. A
 * successful Create makes a file of the asked size and maps it, GetDataHandle gives views onto
 * parts of it, and Close or the destructor deletes the file. Two pointers come back from
 * GetDataHandle: the view, which the caller must hand to UnmapViewOfFile, and the address of the
 * first byte asked for.
 */
#include <pagebuffer.h>
#include <root_test.h>

#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class PageBufferTest : public winp::testing::RootTest {
 protected:
  std::string temp_dir() { return host(winp::user_temp_dir()); }

  // Counts regular files directly in the temporary folder, so 0 at the end of a test means that no
  // page file was left behind there.
  size_t temp_files() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(temp_dir())) n += e.is_regular_file();
    return n;
  }
};

TEST_F(PageBufferTest, NewBufferIsEmptyAndClosingItDoesNothing) {
  APP page;
  EXPECT_EQ(page.m_hMapping, nullptr);
  EXPECT_TRUE(page.m_strFile.IsEmpty());
  EXPECT_EQ(page.m_dwSize, 0u);
  // The OR of the five fields is 0 just when all of them are 0.
  EXPECT_EQ(page.m_nWidth | page.m_nHeight | page.m_nBitsPerPixel | page.m_nBytesPerRow | page.m_nResolution,
            0);
  page.Close();
  EXPECT_EQ(page.m_hMapping, nullptr);
  // Starts as a non-null value, so the check below shows that the refused call itself cleared the
  // pointer.
  LPBYTE data = reinterpret_cast<LPBYTE>(1);
  EXPECT_EQ(page.GetDataHandle(0, 1, &data), nullptr);
  EXPECT_EQ(data, nullptr);
}

TEST_F(PageBufferTest, CreateMakesAnImgFileOfExactlyTheSizeAndCloseDeletesIt) {
  {
    APP page;
    ASSERT_TRUE(page.Create(200000, nullptr));
    ASSERT_NE(page.m_hMapping, nullptr);
    EXPECT_EQ(page.m_dwSize, 200000u);
    std::u16string path(page.m_strFile.GetString());
    std::u16string temp = winp::user_temp_dir() + u"\\Img";
    ASSERT_EQ(path.substr(0, temp.size()), temp);
    std::string file = host(path);
    EXPECT_EQ(fs::file_size(file), 200000u);

    // 101 pixels of 3 bytes take 303 bytes, and a row rounded up to a multiple of 4 takes 304.
    page.SetInfo(101, 7, 24, 304, 300);
    EXPECT_EQ(page.m_nWidth, 101);
    EXPECT_EQ(page.m_nHeight, 7);
    EXPECT_EQ(page.m_nBitsPerPixel, 24);
    EXPECT_EQ(page.m_nBytesPerRow, 304);
    EXPECT_EQ(page.m_nResolution, 300);

    page.Close();
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(page.m_hMapping, nullptr);
    EXPECT_TRUE(page.m_strFile.IsEmpty());

    // The closed object is used again and left open, so the end of the block has a file to delete.
    ASSERT_TRUE(page.Create(4096, nullptr));
    file = host(std::u16string(page.m_strFile.GetString()));
    EXPECT_TRUE(exists(file));
  }  // the destructor closes too
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(PageBufferTest, CreateUnderAGivenNameAndFailures) {
  APP page;
  std::u16string name = u"C:\\Users\\user\\page.raw";
  ASSERT_TRUE(page.Create(1000, name.c_str()));
  EXPECT_EQ(fs::file_size(host(name)), 1000u);
  page.Close();
  EXPECT_FALSE(exists(host(name)));

  EXPECT_FALSE(page.Create(0, nullptr)) << "an empty page is refused";
  EXPECT_EQ(page.m_hMapping, nullptr);
  EXPECT_FALSE(page.Create(1000, u"C:\\no such folder\\page.raw"));
  EXPECT_EQ(page.m_hMapping, nullptr);
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(PageBufferTest, UnalignedWindowMapsFromTheGranularityBelow) {
  APP page;
  ASSERT_TRUE(page.Create(3 * 65536, nullptr));
  // A view can start only at a multiple of the allocation granularity, 65536, so this offset lies
  // 1234 bytes into the view.
  const DWORD offset = 65536 + 1234;
  LPBYTE data = nullptr;
  LPVOID view = page.GetDataHandle(offset, 100, &data);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view) % 4096, 0u);
  EXPECT_EQ(data, static_cast<LPBYTE>(view) + 1234);
  std::memcpy(data, "window", 6);
  ASSERT_TRUE(UnmapViewOfFile(view));

  // Another window over the same bytes sees what the first wrote, as does the file.
  view = page.GetDataHandle(offset - 4, 10, &data);
  // This window starts 4 bytes earlier, so the text written before is now at data + 4.
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::memcmp(data + 4, "window", 6), 0);
  UnmapViewOfFile(view);
  std::string bytes = read_file(host(std::u16string(page.m_strFile.GetString())));
  EXPECT_EQ(bytes.substr(offset, 6), "window");
}

TEST_F(PageBufferTest, WindowLimits) {
  APP page;
  ASSERT_TRUE(page.Create(70000, nullptr));
  struct Case {
    DWORD offset, length;
    bool valid;
  } cases[] = {
      {0, 70000, true},     // the whole page
      {69999, 1, true},     // ends exactly at the size
      {65536, 4464, true},  // the tail from a granularity boundary
      {69999, 2, false},    // one byte more
      {0, 70001, false},       {70000, 1, false}, {0xFFFFFFFFu, 2, false},  // would wrap to 1 in 32 bits
      {2, 0xFFFFFFFFu, false}, {100, 0, false},                             // nothing to map
  };
  // The valid rows end at or before 70000: 69999 + 1 is 70000 and passes, 69999 + 2 is 70001 and
  // fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    LPBYTE data = nullptr;
    LPVOID view = page.GetDataHandle(c.offset, c.length, &data);
    EXPECT_EQ(view != nullptr, c.valid);
    if (view) {
      data[c.length - 1] = 0x5A;  // the last byte of the window is really there
      UnmapViewOfFile(view);
    } else {
      EXPECT_EQ(data, nullptr);
    }
  }
  EXPECT_NE(debug_output().find("APP::GetDataHandle : size error"), std::string::npos);
}

}  // namespace
