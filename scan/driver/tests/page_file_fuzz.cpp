// Fuzzes the default family's page-file step: a page file of the fuzzer's
// bytes handed over by path as the device library hands it, then decoded,
// fitted (Tellan or Pirra A3), given margins and pooled, for a geometry the
// input picks. Input: mode (bit 0 Pirra A3, bit 1 the page at an odd index,
// bit 2 back rotation, bit 3 the custom size, bit 4 the horizontal flag),
// colour mode, source, window width and rows, the Pirra window's top, then
// the page file. The step either pools the page or fails it (-2); it never
// reads or writes outside its buffers and leaves no ".dat" file behind.
#include "ctscanner.h"

#include <velkor/base/values.h>
#include <win/kernel.h>

#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

const char kPagePath[] = "C:\\fuzz\\page.jpg";

void hand_over(velkor::CTScanner& s, const std::string& path) {
  DataBlockInfo info{};
  info.ScanBlockSize = static_cast<DWORD>(path.size());
  s.HandleScanMsg(eScnrNotify_readblockinfo, sizeof info, &info);
  // Exactly the path's bytes, so a read past them is seen.
  std::vector<char> bytes(path.begin(), path.end());
  s.HandleScanMsg(eScnrNotify_imagedata, static_cast<int>(bytes.size()), bytes.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = winp::fuzz::root();
  if (size < 7 || size > winp::fuzz::kMaxInput) return 0;
  const uint8_t flags = data[0];
  const bool pirra = flags & 1, odd = flags & 2;
  velkor::g_bIsPirraA3 = pirra;
  velkor::g_bIsTellan = !pirra;
  velkor::g_nBackRotation = (flags & 4) ? 1 : 0;
  velkor::g_nScanCustom = (flags & 8) ? 1 : 0;
  velkor::g_nHorizontal = (flags & 16) ? 1 : 0;
  const int mode = data[1] % 4;
  const int src = data[2] % 4;
  const int width = 1 + data[3] % 128, rows = 1 + data[4] % 128, top = data[5] % 64;
  std::filesystem::create_directories(root + "/c/fuzz");
  winp::fuzz::replace_file(root + "/c/fuzz/page.jpg", data + 6, size - 6);
  {
    velkor::CTScanner scanner(u"C:\\nowhere\\none.dll");
    // 150 dpi: eight 1200ths of an inch per pixel.
    FUZZ_CHECK(scanner.SetScanParameter(150, 150, mode, 0, top * 8, width * 8, (top + rows) * 8, 0, src) == 0);
    hand_over(scanner, kPagePath);
    if (odd) hand_over(scanner, kPagePath);
    int rc = scanner.DataAdj_JPG();
    FUZZ_CHECK(rc == 0 || rc == -2);
    if (odd && rc == 0) {
      rc = scanner.DataAdj_JPG();
      FUZZ_CHECK(rc == 0 || rc == -2);
    }
    FUZZ_CHECK(!std::filesystem::exists(root + "/c/fuzz/page.dat"));
  }
  velkor::g_bIsPirraA3 = false;
  velkor::g_bIsTellan = false;
  return 0;
}
