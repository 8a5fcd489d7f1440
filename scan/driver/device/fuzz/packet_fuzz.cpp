// Fuzzes the scan job's packet parser and image reception: after a good reply
// to the job start, the device's bytes are the packet stream. The first input
// byte picks the two-sided modes (bits 0 to 2), the resolution mapping (bit 3)
// and the page-file mode (bits 4 and 5: none, Tellan, Pirra A3, Pirra A3
// two-sided). Every block must come whole from the job's buffer, a page file's
// path must hold no zero and name nothing longer than the host takes, the job
// end is reported once and last, no read goes past the input, and no temporary
// file of reception or page file of the job stays open.
#include <velkor/device/scanjob.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_device.h"
#include "fuzz_root.h"

using namespace mvScanApi;

namespace {

struct Seen {
  bool page_files = false;
  const ScanDevice* device = nullptr;
  std::vector<int> messages;
  DataBlockInfo info{};
  bool info_pending = false;
  unsigned checksum = 0;
};

int WINAPI on_note(void* ctx, int msg, int err, void* data) {
  auto* s = static_cast<Seen*>(ctx);
  s->messages.push_back(msg);
  if (msg == eScnrNotify_readblockinfo) {
    FUZZ_CHECK(err == static_cast<int>(sizeof(DataBlockInfo)) && data);
    std::memcpy(&s->info, data, sizeof s->info);
    // A record page is replayed as the device wrote its records.
    if (s->info.DataType == e_JpegData && !s->page_files)
      FUZZ_CHECK(uint64_t(s->info.BytesPerRow) * s->info.DataNumberOfRows == s->info.ScanBlockSize);
    s->info_pending = true;
  } else if (msg == eScnrNotify_imagedata) {
    FUZZ_CHECK(s->info_pending && static_cast<DWORD>(err) == s->info.ScanBlockSize);
    s->info_pending = false;
    // Every byte handed on must be readable (the sanitizer sees an overrun).
    const BYTE* p = static_cast<const BYTE*>(data);
    for (int i = 0; i < err; ++i) s->checksum += p[i];
    // A path is at most 259 bytes and followed by its terminating zero.
    const DataBlockInfo path{0, 0, 0, 0, 0, s->info.ScanBlockSize, 0};
    if (s->page_files && s->device->m_nDataType != e_RecordData && std::memcmp(&s->info, &path, sizeof path) == 0 &&
        err > 0) {
      FUZZ_CHECK(err <= 259 && std::memchr(p, 0, static_cast<size_t>(err)) == nullptr && p[err] == 0);
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > winp::fuzz::kMaxInput) return 0;
  winp::fuzz::root();
  const uint8_t mode = data[0];
  std::vector<uint8_t> wire(sizeof(AspHeader));
  AspHeader ok = make_header(e_StartScanJob);
  swap_words(&ok, sizeof ok);
  std::memcpy(wire.data(), &ok, sizeof ok);
  wire.insert(wire.end(), data + 1, data + size);

  g_bAutoDuplex = (mode & 1) != 0;
  g_bTellanAutoDuplex = (mode & 6) == 2;
  g_bCancelRequest = false;
  const int page_files = (mode >> 4) & 3;
  g_bTellanMode = page_files == 1;
  g_bPirraA3Mode = page_files >= 2;
  devfuzz::FuzzDevice dev(wire.data(), wire.size());
  dev.m_bPirraAutoDuplex = page_files == 3;
  dev.m_bResolutionMapped = (mode & 8) != 0;
  dev.m_RequestedResolution = 100;
  dev.m_DeviceResolution = 150;
  Seen seen;
  seen.page_files = page_files != 0;
  seen.device = &dev;
  dev.m_Callback = &on_note;
  dev.m_CallbackContext = &seen;
  ScanContext context;
  CScanReceiver receiver(&dev);
  bool ended = ScanPacketLoop(&dev, &receiver, context.DataBuffer.data(),
                              static_cast<DWORD>(context.DataBuffer.size()), &context);

  FUZZ_CHECK(dev.consumed() <= wire.size());
  FUZZ_CHECK(!seen.messages.empty() && seen.messages.back() == eScnrNotify_endjob);
  FUZZ_CHECK(std::count(seen.messages.begin(), seen.messages.end(), int(eScnrNotify_endjob)) == 1);
  FUZZ_CHECK(devfuzz::known_error(dev.m_LastError));
  FUZZ_CHECK(!ended || dev.m_LastError == 0 || dev.m_LastError == kErrProtocol);
  Reception& rx = reception();
  FUZZ_CHECK(!rx.store && !rx.jpegFront && !rx.jpegBack && !rx.dump);
  FUZZ_CHECK(!dev.m_JpegFileF && !dev.m_JpegFileB && dev.m_PageFilesMade.empty());
  g_bTellanMode = false;
  g_bPirraA3Mode = false;
  g_bAutoDuplex = false;
  g_bTellanAutoDuplex = false;
  return 0;
}
