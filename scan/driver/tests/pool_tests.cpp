// The page pools with a writer and a reader thread, their answers, the
// five-minute give-up and the exclusive page-file names.
#include "datapool.h"

#include <root_test.h>
#include <velkor/base/values.h>
#include <win/kernel/file.h>
#include <win/kernel/time.h>
#include <winp/base.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velkor::CDataPool;
using velkor::CDataPoolFile;

// The byte at position `i` of page `page`: a pattern with no short period.
BYTE pattern(uint64_t page, uint64_t i) {
  return static_cast<BYTE>((i * 2654435761u >> 13) + page * 31 + (i >> 20));
}

class PoolTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    velkor::m_ReadPages = 0;
  }
  std::string temp_host() { return host(u"C:\\Users\\user\\AppData\\Local\\Temp"); }
  std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(temp_host())) names.push_back(e.path().filename().string());
    return names;
  }
  std::string host_of(const std::u16string& win) { return host(win); }
};

// ---- the ring ----

TEST_F(PoolTest, RingCarriesAPageWholeAndInOrderAcrossItsEnd) {
  speed_up_clock(1000);
  CDataPool pool;
  // Larger than the ring, so it wraps several times; odd block and page sizes.
  const DWORD page = 3 * CDataPool::kRingSize + 12345;
  const int block = 65536 + 3;
  pool.SetDataSize(static_cast<int>(page));
  std::thread writer([&] {
    std::vector<BYTE> buf(block);
    DWORD pos = 0;
    while (pos < page) {
      int n = block;  // the last put may carry past the page's end
      while (pool.WaitForRoom(n) != 0) {
      }
      for (int i = 0; i < n; ++i) buf[i] = pattern(0, pos + i);
      ASSERT_EQ(pool.Put(buf.data(), n), n);
      pos += n;
    }
    EXPECT_EQ(pool.Put(buf.data(), 1), 0) << "a full page takes nothing more";
  });
  std::vector<BYTE> got(block);
  DWORD pos = 0;
  int answer;
  while ((answer = pool.WaitForDataLen(static_cast<int>(std::min<DWORD>(block, page - pos)))) != 5) {
    if (answer == 258) continue;
    ASSERT_EQ(answer, 0);
    int n = static_cast<int>(std::min<DWORD>(block, page - pos));
    int count = -1;
    ASSERT_EQ(pool.Get(got.data(), n, &count), 0);
    ASSERT_EQ(count, n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], pattern(0, pos + i)) << "at " << pos + i;
    pos += n;
  }
  writer.join();
  EXPECT_EQ(pos, page);
}

TEST_F(PoolTest, RingPutOnAFullPageAndSplitAtTheRingEnd) {
  CDataPool pool;
  pool.SetDataSize(100);
  std::vector<BYTE> data(90, 1);
  ASSERT_EQ(pool.Put(data.data(), 90), 90);
  BYTE twenty[20] = {};
  int put = 0;
  EXPECT_EQ(pool.Put(twenty, 20, &put), 20);  // whole, past the page's end
  EXPECT_EQ(put, 20);
  EXPECT_EQ(pool.BytesIn(), 110u);
  EXPECT_EQ(pool.Put(twenty, 20), 0);

  // Up to 10 bytes before the ring's end, then 30 bytes across it.
  pool.Reset();
  pool.SetDataSize(static_cast<int>(CDataPool::kRingSize) * 2);
  std::vector<BYTE> fill(CDataPool::kRingSize - 10);
  ASSERT_EQ(pool.Put(fill.data(), static_cast<int>(fill.size())), static_cast<int>(fill.size()));
  ASSERT_EQ(pool.Get(fill.data(), static_cast<int>(fill.size())), 0);
  BYTE across[30], back[30] = {};
  for (int i = 0; i < 30; ++i) across[i] = static_cast<BYTE>(200 + i);
  ASSERT_EQ(pool.WaitForRoom(30), 0);
  ASSERT_EQ(pool.Put(across, 30), 30);
  ASSERT_EQ(pool.WaitForDataLen(30), 0);
  ASSERT_EQ(pool.Get(back, 30), 0);
  EXPECT_EQ(std::memcmp(across, back, 30), 0);
}

TEST_F(PoolTest, RingAnswers) {
  speed_up_clock(1000);
  CDataPool pool;
  pool.SetDataSize(0);
  EXPECT_EQ(pool.WaitForDataLen(1), 5);  // page size 0: exhausted at once
  pool.SetDataSize(1000);
  EXPECT_EQ(pool.WaitForDataLen(10), 258);  // empty
  BYTE b[600] = {};
  pool.Put(b, 600);
  EXPECT_EQ(pool.WaitForDataLen(600), 0);
  EXPECT_EQ(pool.WaitForDataLen(601), 258);
  EXPECT_EQ(pool.WaitForRoom(static_cast<int>(CDataPool::kRingSize) - 600), 0);
  EXPECT_EQ(pool.WaitForRoom(static_cast<int>(CDataPool::kRingSize) - 599), 258);
  pool.Put(b, 500);  // in 1100: the page is full
  EXPECT_EQ(pool.WaitForRoom(1), 258) << "full, but not yet read";
  pool.Get(b, 600);
  pool.Get(b, 500);
  EXPECT_EQ(pool.WaitForRoom(1), 0) << "full and read";
  EXPECT_EQ(pool.WaitForDataLen(1), 5);
}

TEST_F(PoolTest, ReaderWaitingOnAnEmptyRingWakesWhenDataComes) {
  // At this speed the 100 ms poll would last 100 s: only the put can end the wait.
  speed_up_clock(0.001);
  CDataPool pool;
  pool.SetDataSize(1000);
  int answer = -1;
  uint64_t waited = 0;
  std::thread reader([&] {
    uint64_t start = winp::clock_ms();
    answer = pool.WaitForDataLen(64);
    waited = winp::clock_ms() - start;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the reader look first
  BYTE data[64] = {};
  pool.Put(data, 64);
  reader.join();
  EXPECT_EQ(answer, 0);
  EXPECT_LT(waited, 100u) << "layer milliseconds";
}

// ---- the file pool ----

// Writes `pages` pages through a pool as the default family's output pool
// does (page-file mode, automatic open, never more than a page lacks) while
// a reader takes them out in blocks.
TEST_F(PoolTest, FilePoolCarriesPagesWholeAndInOrder) {
  speed_up_clock(1000);
  const int pages = 3;
  const DWORD page = (1u << 20) + 13;
  const int block = 65536 + 1;
  std::vector<std::u16string> names;
  {
    CDataPoolFile pool;
    pool.SetDataSize(static_cast<int>(page));
    pool.SetTwainMode(true);
    pool.SetAutoOpen(true);
    std::thread writer([&] {
      std::vector<BYTE> buf(block);
      for (int p = 0; p < pages; ++p) {
        for (DWORD pos = 0; pos < page;) {
          int n = static_cast<int>(std::min<DWORD>(block, page - pos));
          for (int i = 0; i < n; ++i) buf[i] = pattern(p, pos + i);
          ASSERT_EQ(pool.WaitForRoom(n), 0);
          ASSERT_EQ(pool.Put(buf.data(), n), n);
          pos += n;
        }
      }
    });
    std::vector<BYTE> got(block);
    for (int p = 0; p < pages; ++p) {
      for (DWORD pos = 0; pos < page;) {
        int n = static_cast<int>(std::min<DWORD>(block, page - pos));
        int answer = pool.WaitForDataLen(n);
        if (answer == 258) continue;
        ASSERT_EQ(answer, 0);
        int count = -1;
        ASSERT_EQ(pool.Get(got.data(), n, &count), 0);
        ASSERT_EQ(count, n);
        for (int i = 0; i < n; ++i)
          ASSERT_EQ(got[i], pattern(p, pos + i)) << "page " << p << " at " << pos + i;
        pos += n;
      }
      EXPECT_EQ(velkor::m_ReadPages.load(), p + 1);
    }
    writer.join();
    names = pool.FileNames();
    ASSERT_EQ(names.size(), static_cast<size_t>(pages));
    for (const std::u16string& n : names) {
      EXPECT_NE(n.find(u"C:\\Users\\user\\AppData\\Local\\Temp\\AdjData"), std::u16string::npos);
      EXPECT_FALSE(exists(host_of(n))) << "a page read whole is deleted";
    }
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(PoolTest, RawPageEndsPaddedWhiteAndUnreadPagesGoWithThePool) {
  CDataPoolFile pool;
  pool.SetDataSize(1000);
  BYTE data[600];
  for (int i = 0; i < 600; ++i) data[i] = static_cast<BYTE>(i);
  EXPECT_EQ(pool.Put(data, 600), 0) << "outside page-file mode a page must be begun";
  pool.ResetPool();
  int put = 0;
  ASSERT_EQ(pool.Put(data, 600, &put), 600);
  EXPECT_EQ(put, 600);
  EXPECT_EQ(pool.GetWriteBytes(), 600u);
  pool.EndData();
  EXPECT_EQ(pool.GetWriteBytes(), 1000u);
  EXPECT_EQ(pool.Put(data, 1), 0) << "the page is full";
  pool.ResetPool();
  BYTE whole[1000] = {};
  EXPECT_EQ(pool.Put(whole, 1000), 1000);
  pool.EndData();  // already full: only closes
  ASSERT_EQ(pool.FileNames().size(), 2u);
  EXPECT_EQ(read_file(host_of(pool.FileNames()[1])).size(), 1000u);

  BYTE got[1000] = {};
  int count = 0;
  ASSERT_EQ(pool.WaitForDataLen(800), 0);
  pool.Get(got, 800, &count);
  EXPECT_EQ(count, 800);
  EXPECT_EQ(std::memcmp(got, data, 600), 0);
  for (int i = 600; i < 800; ++i) ASSERT_EQ(got[i], 0xFF);
  pool.Get(got, 500, &count);
  EXPECT_EQ(count, 200) << "a get never reads past its page file";
  EXPECT_FALSE(exists(host_of(pool.FileNames()[0])));
  EXPECT_EQ(velkor::m_ReadPages.load(), 0) << "only page-file mode counts pages read";
  pool.EmptyPool();
  EXPECT_TRUE(pool.FileNames().empty());
  EXPECT_TRUE(temp_files().empty()) << "emptying deletes unread pages too";
}

TEST_F(PoolTest, PageFilePutsWithAndWithoutAutomaticOpen) {
  BYTE data[600] = {};
  {
    CDataPoolFile pool;  // automatic open: the put that reaches the page size closes the file
    pool.SetDataSize(1000);
    pool.SetTwainMode(true);
    pool.SetAutoOpen(true);
    EXPECT_EQ(pool.Put(data, 600), 600);
    EXPECT_EQ(pool.Put(data, 600), 600);
    EXPECT_EQ(pool.FileNames().size(), 1u);
    EXPECT_EQ(read_file(host_of(pool.FileNames()[0])).size(), 1200u);
    EXPECT_EQ(pool.Put(data, 600), 600);
    EXPECT_EQ(pool.FileNames().size(), 2u);
  }
  {
    CDataPoolFile pool;  // without: the owner begins each page, puts are cut to the page
    pool.SetDataSize(1000);
    pool.SetTwainMode(true);
    int got = -1;
    EXPECT_EQ(pool.Get(data, 10, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(pool.Put(data, 600), 0);
    pool.ResetPool();
    EXPECT_EQ(pool.Put(data, 600), 600);
    EXPECT_EQ(pool.Put(data, 600), 400);
    EXPECT_EQ(pool.Put(data, 600), 0);
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(PoolTest, ReaderGivesUpAfterFiveMinutesWithoutANewPage) {
  // Five minutes are 300 ms here; a faster clock would turn a few milliseconds of scheduling delay
  // on a loaded machine into minutes and end the fresh wait at the bottom early.
  speed_up_clock(1000);
  CDataPoolFile pool;
  pool.SetDataSize(100);
  pool.SetTwainMode(true);
  pool.SetAutoOpen(true);
  BYTE data[100] = {};
  pool.Put(data, 100);
  ASSERT_EQ(pool.WaitForDataLen(100), 0);
  pool.Get(data, 100);
  EXPECT_EQ(velkor::m_ReadPages.load(), 1);

  // The writer never begins page 2.
  uint64_t start = winp::clock_ms();
  int answer, looks = 0;
  while ((answer = pool.WaitForDataLen(100)) == 258) ++looks;
  EXPECT_EQ(answer, 14);
  EXPECT_GE(winp::clock_ms() - start, 300000u);
  EXPECT_GE(looks, 1) << "258 while the five minutes run";
  EXPECT_EQ(pool.WaitForDataLen(100), 14) << "and on every further look";

  // A new page ends the wait; the next wait starts its five minutes afresh.
  pool.Put(data, 50);
  EXPECT_EQ(pool.WaitForDataLen(50), 0);
  pool.Get(data, 50);
  pool.Put(data, 50);
  pool.Get(data, 50);
  EXPECT_EQ(pool.WaitForDataLen(1), 258);
  EXPECT_NE(debug_output().find("WaitForDateLen TIMEOUT 5 min for "), std::string::npos);
}

TEST_F(PoolTest, FilePoolAnswers) {
  speed_up_clock(1000);
  CDataPoolFile pool;
  pool.SetDataSize(0);
  EXPECT_EQ(pool.WaitForDataLen(1), 5);
  pool.SetDataSize(1000);
  pool.ResetPool();
  BYTE data[1000] = {};
  pool.Put(data, 300);
  EXPECT_EQ(pool.WaitForDataLen(300), 0);
  EXPECT_EQ(pool.WaitForDataLen(301), 258);
  EXPECT_EQ(pool.WaitForRoom(1 << 30), 0);
  pool.EndData();
  pool.ResetPool();  // the reader's page is now complete
  EXPECT_EQ(pool.WaitForDataLen(5000), 0);
  EXPECT_EQ(pool.GetWriteBytes(), 1000u);
  pool.Get(data, 1000);
  EXPECT_EQ(pool.GetWriteBytes(), 0u);
}

// ---- exclusive page-file names ----

// The names the pool would give its first file in this second and the next two.
std::vector<std::u16string> likely_names(const char16_t* kind) {
  std::vector<std::u16string> out;
  SYSTEMTIME now;
  GetSystemTime(&now);
  FILETIME ft;
  SystemTimeToFileTime(&now, &ft);
  for (int s = 0; s < 3; ++s) {
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    t.QuadPart += static_cast<ULONGLONG>(s) * 10000000ull;
    FILETIME f2{t.LowPart, t.HighPart};
    SYSTEMTIME st;
    FileTimeToSystemTime(&f2, &st);
    std::string name = "C:\\Users\\user\\AppData\\Local\\Temp\\" + winp::u16_to_utf8(kind);
    char tail[64];
    std::snprintf(tail, sizeof tail, "%04d%02d%02d%02d%02d%02d-", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    name += tail;
    out.push_back(winp::utf8_to_u16(name));
  }
  return out;
}

TEST_F(PoolTest, TakenNamesAreNeverTruncatedOrFollowed) {
  fs::create_directories(root() + "/victims");
  const std::string victim = root() + "/victims/victim.txt";
  write_file(victim, "precious");
  const std::string through_dangling = root() + "/victims/made-through-link";
  std::vector<std::string> kept;
  for (const std::u16string& base : likely_names(u"RawData")) {
    std::string one = host_of(base + u"001.dat");
    write_file(one, "keep");  // another process's page in the same second
    kept.push_back(one);
    fs::create_symlink(victim, host_of(base + u"002.dat"));
    fs::create_symlink(through_dangling, host_of(base + u"003.dat"));
  }
  CDataPoolFile pool;
  pool.SetDataSize(4);
  pool.ResetPool();
  ASSERT_EQ(pool.FileNames().size(), 1u);
  EXPECT_NE(pool.FileNames()[0].find(u"-004.dat"), std::u16string::npos)
      << winp::u16_to_utf8(pool.FileNames()[0]);
  ASSERT_EQ(pool.Put(reinterpret_cast<const BYTE*>("page"), 4), 4);
  pool.EndData();
  EXPECT_EQ(read_file(host_of(pool.FileNames()[0])), "page");
  for (const std::string& k : kept) EXPECT_EQ(read_file(k), "keep");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(through_dangling));
}

TEST_F(PoolTest, TwoPoolsInTheSameSecondKeepTheirOwnPages) {
  CDataPoolFile a, b;
  a.SetDataSize(3);
  b.SetDataSize(3);
  a.ResetPool();
  b.ResetPool();
  a.Put(reinterpret_cast<const BYTE*>("aaa"), 3);
  b.Put(reinterpret_cast<const BYTE*>("bbb"), 3);
  a.EndData();
  b.EndData();
  ASSERT_NE(a.FileNames()[0], b.FileNames()[0]);
  BYTE got[3];
  int n = 0;
  a.Get(got, 3, &n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), "aaa");
  b.Get(got, 3, &n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), "bbb");
}

}  // namespace
