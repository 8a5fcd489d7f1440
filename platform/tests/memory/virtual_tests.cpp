// Whole pages from VirtualAlloc: what it refuses, what it gives, and large pages.
#include <gtest/gtest.h>
#include <win/kernel.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(VirtualAlloc, RefusesWhatItDoesNotDo) {
  // This is 0 on a host without large pages. The large page rows then fall back to 4096 bytes and
  // must be refused with the same error.
  const SIZE_T large = GetLargePageMinimum();
  struct Case {
    const char* what;
    LPVOID address;
    SIZE_T size;
    DWORD type;
    DWORD protect;
    DWORD error;
  };
  // Its address only serves as a non-null request; nothing is mapped there.
  int somewhere = 0;
  const Case cases[] = {
      {"at a given address", &somewhere, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, ERROR_INVALID_ADDRESS},
      {"no bytes", nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
      {"reserve alone", nullptr, 4096, MEM_RESERVE, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
      {"no kind", nullptr, 4096, 0, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
      {"unknown protection", nullptr, 4096, MEM_COMMIT, 0x40, ERROR_INVALID_PARAMETER},
      {"large pages without reserve", nullptr, large ? large : 4096, MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE,
       ERROR_INVALID_PARAMETER},
      {"large pages, size not a multiple", nullptr, large ? large + 4096 : 4096,
       MEM_COMMIT | MEM_RESERVE | MEM_LARGE_PAGES, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Several rows in a row expect the same code, so without this reset a call that sets no error
    // could pass on the one before it.
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST(VirtualAlloc, GivesZeroedWritablePagesUntilReleased) {
  // MEM_COMMIT alone must act as if MEM_RESERVE had been given too, so both kinds go through the
  // same steps.
  for (DWORD type : {DWORD(MEM_COMMIT), DWORD(MEM_COMMIT | MEM_RESERVE)}) {
    // 12305 bytes take four pages, 16384 bytes in all.
    const SIZE_T size = 3 * 4096 + 17;  // rounded up to whole pages
    auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, size, type, PAGE_READWRITE));
    ASSERT_NE(p, nullptr) << type;
    bool zero = true;
    for (SIZE_T i = 0; i < size; ++i) zero = zero && p[i] == 0;
    EXPECT_TRUE(zero) << type;
    // The values wrap every 256 bytes, so the last one, at index 12304, is 16.
    for (SIZE_T i = 0; i < size; ++i) p[i] = BYTE(i);
    EXPECT_EQ(p[size - 1], BYTE(size - 1));

    SetLastError(0);
    // None of the three refused calls may free anything, as the full release after them has to
    // succeed. It takes the base address, size 0 and MEM_RELEASE together.
    EXPECT_FALSE(VirtualFree(p, 4096, MEM_RELEASE));  // a release frees the whole region only
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(VirtualFree(p, 0, MEM_DECOMMIT));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(VirtualFree(p + 4096, 0, MEM_RELEASE));  // not the address it gave
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    // p is passed only as a number here and must not be read or written any more.
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));  // already released
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
  }
}

// The kernel's word on whether the mapping at `p` may be backed by large pages.
std::string LargePageEligibility(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::string line;
  bool inside = false;
  // In smaps each mapping has a header line with its address range, followed by its fields, so the
  // last header seen decides which mapping a field belongs to.
  while (std::getline(smaps, line)) {
    unsigned long long from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    // A header starts like "7f0000000000-7f0000400000": the hex read stops at the dash, which goes
    // into its own variable. Field lines fail this test by their kB unit or because their name
    // does not read as a number and a dash.
    if (line.find("kB") == std::string::npos && (head >> std::hex >> from >> dash >> to) && dash == '-') {
      // The end address is exclusive, so an address equal to it belongs to the next mapping.
      inside = at >= from && at < to;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      // The label is 12 characters long, so the search for the value skips the blanks from there
      // on.
      return line.substr(line.find_first_not_of(' ', 12));
    }
  }
  // Empty means that no mapping holds the address or that the kernel does not report the field.
  // The caller then leaves the check out.
  return "";
}

TEST(VirtualAlloc, LargePagesStartOnALargePageAndMayBeLarge) {
  const SIZE_T large = GetLargePageMinimum();
  if (large == 0) GTEST_SKIP() << "the host has no large pages";
  // Two large pages put the first and the last byte checked below into different ones.
  auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * large, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES,
                                            PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % large, 0u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[2 * large - 1], 0);
  p[0] = 1;
  p[2 * large - 1] = 2;

  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes((std::istreambuf_iterator<char>(mode)), std::istreambuf_iterator<char>());
  // The kernel puts the active mode in brackets. With never chosen, no mapping is eligible, so
  // there is nothing to check.
  if (modes.find("[never]") == std::string::npos) {
    std::string eligible = LargePageEligibility(p);
    if (!eligible.empty()) {
      EXPECT_EQ(eligible, "1");
    }
  }
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

}  // namespace
