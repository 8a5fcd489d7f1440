// File mappings: windows onto files, alignment, growth, memory-backed mappings.
#include <root_test.h>
#include <smalldisk.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/mapping.h>

#include <cstring>
#include <string>

// The full-disk test mounts a small disk of its own.
static winp::testing::MountnsSetup mountns;

namespace {

// View offsets must be multiples of this, not just of the 4096-byte page. The system info test
// checks that GetSystemInfo reports the same number.
constexpr DWORD kGran = 65536;

class MappingTest : public winp::testing::RootTest {
 protected:
  // A file of three granules whose byte i is (i * 7 + i / 65536) & 0xFF.
  static std::string pattern() {
    std::string s(3 * kGran, '\0');
    // The i / kGran term tells the granules apart. i * 7 alone repeats every 256 bytes, so all
    // three granules would be equal and a view at the wrong offset would still match; with it
    // their first bytes are 0, 1 and 2.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / kGran) & 0xFF);
    return s;
  }
  // The file must exist already, and share mode 0 keeps other opens out while the handle lives.
  // Failure gives INVALID_HANDLE_VALUE, not null, whereas CreateFileMappingW and MapViewOfFile
  // fail with null.
  HANDLE open_rw(const char16_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
};

TEST_F(MappingTest, AWindowAtAnAlignedOffsetReadsAndWritesTheFile) {
  const std::string data = pattern();
  write_file(root() + "/c/img.raw", data);
  HANDLE file = open_rw(u"C:\\img.raw");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A maximum size of 0 takes the current size of the file, here three granules.
  HANDLE map = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(map, nullptr) << GetLastError();
  auto* view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, kGran, 8192));
  ASSERT_NE(view, nullptr) << GetLastError();
  EXPECT_EQ(std::memcmp(view, data.data() + kGran, 8192), 0);
  std::memcpy(view + 10, "WRITTEN", 7);
  // The address to flush may lie inside the view, but UnmapViewOfFile below needs the base.
  ASSERT_TRUE(FlushViewOfFile(view + 10, 7));
  ASSERT_TRUE(UnmapViewOfFile(view));
  CloseHandle(map);

  // Through the file handle, and in the file itself.
  OVERLAPPED ov = {};
  // The OVERLAPPED offset, 65546, sets where ReadFile starts, so the file pointer need not be
  // moved first.
  ov.Offset = kGran + 10;
  char buf[7];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(file, buf, 7, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "WRITTEN");
  CloseHandle(file);
  std::string now = read_file(root() + "/c/img.raw");
  ASSERT_EQ(now.size(), data.size());
  EXPECT_EQ(now.substr(kGran + 10, 7), "WRITTEN");
  // The seven bytes take up 65546 to 65552. Everything before and after them must still be the
  // pattern, so a write at a wrong offset or of a whole stale page would show here.
  EXPECT_EQ(now.substr(0, kGran + 10), data.substr(0, kGran + 10));
  EXPECT_EQ(now.substr(kGran + 17), data.substr(kGran + 17));
}

TEST_F(MappingTest, OffsetsSizesAndAccessAreChecked) {
  write_file(root() + "/c/img.raw", pattern());
  // The handle has read access only, which limits the protection a mapping made from it may ask
  // for.
  HANDLE file = CreateFileW(u"C:\\img.raw", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);  // the handle cannot write
  HANDLE map = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(map, nullptr);
  struct Case {
    DWORD access;
    DWORD offset;
    SIZE_T bytes;
    DWORD error;  // 0: maps
  };
  // The mapping is 196608 bytes long. A view of kGran + 1 bytes from 131072 would end at 196609,
  // one byte too far. A size of 0 means up to the end, but from offset 196608 nothing is left, so
  // that is refused too. FILE_MAP_COPY needs no write access to the file, so a read-only mapping
  // allows it.
  const Case cases[] = {
      {FILE_MAP_READ, 4096, 100, ERROR_MAPPED_ALIGNMENT},
      {FILE_MAP_READ, kGran + 1, 0, ERROR_MAPPED_ALIGNMENT},
      {FILE_MAP_READ, 2 * kGran, kGran + 1, ERROR_ACCESS_DENIED},  // past the end of the mapping
      {FILE_MAP_READ, 3 * kGran, 0, ERROR_ACCESS_DENIED},
      {FILE_MAP_WRITE, 0, 10, ERROR_ACCESS_DENIED},  // a read-only mapping
      {FILE_MAP_READ, 2 * kGran, 0, 0},             // to the end
      {FILE_MAP_COPY, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "access " << c.access << " offset " << c.offset << " bytes " << c.bytes);
    void* v = MapViewOfFile(map, c.access, 0, c.offset, c.bytes);
    if (c.error == 0) {
      ASSERT_NE(v, nullptr) << GetLastError();
      // An inner address is no view base.
      EXPECT_FALSE(UnmapViewOfFile(static_cast<char*>(v) + 4096));
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ADDRESS);
      // The base still unmaps here, so the refused call on the inner address left the view in
      // place.
      EXPECT_TRUE(UnmapViewOfFile(v));
    } else {
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // A stack address belongs to no view at all and gets the same error as an inner one.
  EXPECT_FALSE(UnmapViewOfFile(&map));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ADDRESS);
  CloseHandle(map);
  CloseHandle(file);
}

TEST_F(MappingTest, TheMappingOutlivesTheFileHandle) {
  const std::string data = pattern();
  write_file(root() + "/c/img.raw", data);
  HANDLE file = open_rw(u"C:\\img.raw");
  HANDLE map = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(map, nullptr);
  // The mapping object must hold the file open by itself, as the view is only made after this
  // close.
  ASSERT_TRUE(CloseHandle(file));
  // The last granule starts at this offset, so size 0 gives exactly kGran bytes.
  auto* view = static_cast<char*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 2 * kGran, 0));
  ASSERT_NE(view, nullptr) << GetLastError();
  EXPECT_EQ(std::memcmp(view, data.data() + 2 * kGran, kGran), 0);
  view[0] = 'Z';
  CloseHandle(map);  // views stay usable until unmapped
  view[1] = 'Y';
  ASSERT_TRUE(UnmapViewOfFile(view));
  // Nothing was flushed explicitly. Both the byte written before the mapping handle was closed and
  // the one written after it must have reached the file.
  EXPECT_EQ(read_file(root() + "/c/img.raw").substr(2 * kGran, 2), "ZY");
}

TEST_F(MappingTest, ALargerSizeGrowsTheFileAnEmptyFileNeedsASize) {
  write_file(root() + "/c/small.bin", "0123456789");
  HANDLE file = open_rw(u"C:\\small.bin");
  // The file has 10 bytes and the mapping asks for 200000, so the file is extended when the
  // mapping is created, before any view exists.
  HANDLE map = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 200000, nullptr);
  ASSERT_NE(map, nullptr) << GetLastError();
  EXPECT_EQ(GetFileSize(file, nullptr), 200000u);
  auto* view = static_cast<char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 3 * kGran, 0));
  ASSERT_NE(view, nullptr);
  // The view starts at 196608 and is 3392 bytes long, so index 3391 is the last byte of the file.
  // The size is no multiple of the page, and the tail must still be written back.
  view[200000 - 3 * kGran - 1] = 'E';
  UnmapViewOfFile(view);
  CloseHandle(map);
  CloseHandle(file);
  std::string now = read_file(root() + "/c/small.bin");
  ASSERT_EQ(now.size(), 200000u);
  EXPECT_EQ(now.substr(0, 10), "0123456789");
  EXPECT_EQ(now.back(), 'E');

  write_file(root() + "/c/empty.bin", "");
  file = open_rw(u"C:\\empty.bin");
  // With no size given and no bytes in the file there is nothing to map, which has an error code
  // of its own.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_INVALID);
  CloseHandle(file);
  // A read-only mapping cannot grow its file.
  file = CreateFileW(u"C:\\small.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // 300000 is more than the 200000 bytes left by the first part of the test. The refusal must also
  // leave that length alone.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 300000, nullptr), nullptr);
  EXPECT_EQ(GetFileSize(file, nullptr), 200000u);
  CloseHandle(file);
}

// Growing a file takes its blocks at once: on a full disk the mapping is refused with
// ERROR_DISK_FULL and the file keeps its size, instead of a view that faults when written.
TEST_F(MappingTest, GrowingAFileOnAFullDiskFailsAtOnce) {
  // The disk holds 262144 bytes, which is 4 * kGran. The first request below is one byte more than
  // that, and the second, 3 * kGran, leaves a granule spare.
  winp::testing::SmallDisk disk(root() + "/c/small", 256 * 1024);
  // Where the small disk cannot be mounted the test is skipped with the reason, not failed.
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  write_file(disk.dir() + "/page.bin", "0123456789");
  HANDLE file = open_rw(u"C:\\small\\page.bin");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Clearing the last error makes sure the code checked below was set by the call itself.
  SetLastError(0);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 4 * kGran + 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(GetFileSize(file, nullptr), 10u);
  // What fits is mapped, and every byte of it can be written.
  HANDLE map = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 3 * kGran, nullptr);
  ASSERT_NE(map, nullptr) << GetLastError();
  auto* view = static_cast<char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // Every byte after the original ten is touched, since a block that was not really reserved would
  // only fail when written.
  std::memset(view + 10, 'x', 3 * kGran - 10);
  UnmapViewOfFile(view);
  CloseHandle(map);
  CloseHandle(file);
  std::string now = read_file(disk.dir() + "/page.bin");
  ASSERT_EQ(now.size(), 3u * kGran);
  EXPECT_EQ(now.substr(0, 11), "0123456789x");
}

TEST_F(MappingTest, MemoryBackedMappingsShareTheirBytesBetweenViews) {
  // There is no file to take a size from, so a memory-backed mapping must be given one.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * kGran, nullptr);
  ASSERT_NE(map, nullptr);
  auto* a = static_cast<char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // b starts one granule in, so b[0] and a[kGran] are the same byte.
  auto* b = static_cast<char*>(MapViewOfFile(map, FILE_MAP_READ, 0, kGran, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a[kGran], 0);
  std::memcpy(a + kGran, "page", 4);
  EXPECT_EQ(std::string(b, 4), "page");
  // A copy-on-write view keeps its changes to itself.
  auto* c = static_cast<char*>(MapViewOfFile(map, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_NE(c, nullptr);
  // c showed the shared bytes until this write, which gives it a private copy of the page. a must
  // go on reading 'p'.
  c[kGran] = 'P';
  EXPECT_EQ(a[kGran], 'p');
  // A handle duplicate names the same mapping.
  HANDLE dup = nullptr;
  // The duplicate is made before the first handle is closed, so the mapping has an open handle
  // throughout and a new view can be made through dup.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), map, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(map);
  auto* d = static_cast<char*>(MapViewOfFile(dup, FILE_MAP_READ, 0, kGran, 4));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d, 4), "page");
  for (void* v : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(c), static_cast<void*>(d)})
    EXPECT_TRUE(UnmapViewOfFile(v));
  CloseHandle(dup);
}

TEST_F(MappingTest, SystemInfoGivesTheAlignmentRules) {
  SYSTEM_INFO si;
  // The fill makes a field that GetSystemInfo does not set stand out, since it would keep 0xAB
  // bytes instead of a plausible zero.
  std::memset(&si, 0xAB, sizeof si);
  GetSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(si.dwPageSize, 4096u);
  EXPECT_EQ(si.dwAllocationGranularity, kGran);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  EXPECT_NE(si.dwActiveProcessorMask, 0u);
  SYSTEM_INFO native;
  GetNativeSystemInfo(&native);
  // The comparison takes in the whole structure, reserved bytes included, so both functions must
  // fill all of it and agree.
  EXPECT_EQ(std::memcmp(&si, &native, sizeof si), 0);
}

}  // namespace
