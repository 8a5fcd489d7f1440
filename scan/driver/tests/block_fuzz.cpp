// Fuzzes what the default family does with the device's image blocks: the
// block header it is told of (message 4) and the block itself (message 5,
// AddDataToPool), for a page geometry the input chooses, on a scanner opened
// against the simulated device on a loopback address. Input: colour mode,
// width and rows of the window, then blocks of a 28-byte header, a 4-byte
// length and that many bytes. A block either passes or ends the job with the
// I/O status; nothing reads or writes outside the buffers (the sanitizers
// see that).
#include "ctscanner.h"

#include <sim/asp/device.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

// The device, once per process, on an address of the process's own (the
// driver's port is fixed, and harnesses run side by side).
const std::string& device_address() {
  static const std::string* address = [] {
    const int pid = static_cast<int>(getpid());
    auto* a = new std::string("127.86." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1));
    auto* dev = new sim::asp::Device;
    std::string err;
    if (!dev->listen_tcp(*a, 9200, &err)) {
      std::fprintf(stderr, "the simulated device cannot listen on %s: %s\n", a->c_str(), err.c_str());
      std::abort();
    }
    return a;
  }();
  return *address;
}

uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  winp::fuzz::root();
  if (size < 3 || size > winp::fuzz::kMaxInput) return 0;
  // No effect library: only the family's own code runs.
  velkor::CTScanner scanner(u"C:\\nowhere\\none.dll");
  FUZZ_CHECK(scanner.Open(device_address().c_str()) == 0);
  const int mode = data[0] % 4;
  const int width = 1 + data[1] % 64, rows = 1 + data[2] % 128;
  // 150 dpi: eight 1200ths of an inch per pixel.
  FUZZ_CHECK(scanner.SetScanParameter(150, 150, mode, 0, 0, width * 8, rows * 8, 0, 0) == 0);
  size_t at = 3;
  while (size - at >= sizeof(DataBlockInfo) + 4) {
    DataBlockInfo head;
    std::memcpy(&head, data + at, sizeof head);
    at += sizeof head;
    const size_t n = std::min<size_t>(word(data + at), size - at - 4);
    at += 4;
    // The block in a heap buffer of exactly its size, so an over-read is seen.
    std::vector<BYTE> block(data + at, data + at + n);
    at += n;
    scanner.HandleScanMsg(eScnrNotify_readblockinfo, sizeof head, &head);
    scanner.HandleScanMsg(eScnrNotify_imagedata, static_cast<int>(n), block.empty() ? nullptr : block.data());
    const int err = scanner.GetLastError();
    FUZZ_CHECK(err == 0 || err == Velkor_STATUS_IO_ERROR);
    if (err != 0) break;
  }
  return 0;
}
