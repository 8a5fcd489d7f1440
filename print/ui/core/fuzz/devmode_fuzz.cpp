// A DEVMODE from outside, of any size and content, through the settings core's merge, conversion
// and copy-out and through the renderer's repair and settings reader. The record lies in a heap
// block that ends where its header says it ends, so a read past what it claims shows under the
// address sanitizer; the claimed dmSize and dmDriverExtra are anything that fits the input.
//
// Input: two control bytes (which target header, the size of the caller's buffers), then the record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devmode_merge.h"
#include "devmode_model.h"
#include "driver_devmode.h"
#include "fuzz_check.h"
#include "fuzz_root.h"
#include "pdev.h"

namespace {

constexpr size_t kHeader = offsetof(DEVMODEW, dmFields);

// A heap block of exactly `size` bytes holding `data`.
struct Block {
  Block(const void* data, size_t n) : size(std::min(n, winp::fuzz::kMaxInput * 2)) {
    bytes = static_cast<BYTE*>(std::malloc(size ? size : 1));
    FUZZ_CHECK(bytes);
    if (size) std::memcpy(bytes, data, size);
  }
  ~Block() { std::free(bytes); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  DEVMODEW* dm() { return reinterpret_cast<DEVMODEW*>(bytes); }
  BYTE* bytes;
  size_t size;
};

const DriverDevmode& Defaults() {
  static const DriverDevmode* d = [] {
    winp::fuzz::root();
    auto* r = new DriverDevmode;
    FUZZ_CHECK(SetDefaultDevmode(r, u"Fuzz Printer") == 1);
    return r;
  }();
  return *d;
}

size_t Claimed(const DEVMODEW* dm) { return static_cast<size_t>(dm->dmSize) + dm->dmDriverExtra; }

// A whole driver record is valid as it stands: validating it again changes nothing.
void CheckValid(const PrivateDevmode& p) {
  PrivateDevmode again;
  std::memcpy(&again, &p, sizeof again);
  ValidatePrivateDevmode(&again);
  FUZZ_CHECK(std::memcmp(&again, &p, sizeof again) == 0);
}

void Merge(const Block& rec) {
  const DEVMODEW* s = reinterpret_cast<const DEVMODEW*>(rec.bytes);
  DriverDevmode t;
  std::memcpy(&t, &Defaults(), sizeof t);
  int merged = MergeDevmode(&t, s);
  if (!merged) FUZZ_CHECK(std::memcmp(&t, &Defaults(), sizeof t) == 0);
  FUZZ_CHECK(t.dm.dmSize == sizeof(DEVMODEW) && t.dm.dmDriverExtra == PRIVATE_DEVMODE_SIZE);
  // The private part is the target's own or a validated copy of the source's; only the Duplex
  // that goes with a two-sided public setting is taken as the source has it.
  FUZZ_CHECK(t.priv.Signature == PRIVATE_DEVMODE_SIGNATURE);
  t.priv.Duplex = 1;
  CheckValid(t.priv);

  // A blank target takes the source's header only when its extra fits the record.
  DriverDevmode blank;
  std::memset(&blank, 0, sizeof blank);
  blank.dm.dmSize = sizeof(DEVMODEW);
  blank.dm.dmSpecVersion = DRIVER_SPEC_VERSION;
  if (MergeDevmode(&blank, s)) FUZZ_CHECK(Claimed(&blank.dm) <= sizeof(DriverDevmode));

  std::memcpy(&t, &Defaults(), sizeof t);
  if (MergePublicFields(&t, s)) {
    FUZZ_CHECK(t.dm.dmCopies >= 1 && t.dm.dmCopies <= 999);
    FUZZ_CHECK(t.dm.dmColor == DMCOLOR_MONOCHROME);
  }
}

void Validate(const Block& rec) {
  PrivateDevmode p;
  std::memset(&p, 0, sizeof p);
  std::memcpy(&p, rec.bytes, rec.size < sizeof p ? rec.size : sizeof p);
  FUZZ_CHECK(ValidatePrivateDevmode(&p) == S_OK);
  FUZZ_CHECK(p.Signature == PRIVATE_DEVMODE_SIGNATURE);
  CheckValid(p);
}

// The caller's buffer for a conversion: `size` bytes whose header is the driver's, a blank one
// or the record's own.
std::vector<BYTE> TargetHeader(int kind, const Block& rec) {
  std::vector<BYTE> h(sizeof(DEVMODEW), 0);
  if (kind == 0) {
    std::memcpy(h.data(), &Defaults().dm, sizeof(DEVMODEW));
  } else if (kind == 1) {
    auto* dm = reinterpret_cast<DEVMODEW*>(h.data());
    dm->dmSpecVersion = DRIVER_SPEC_VERSION;
    dm->dmSize = sizeof(DEVMODEW);
  } else {
    std::memcpy(h.data(), rec.bytes, rec.size < h.size() ? rec.size : h.size());
  }
  return h;
}

void Convert(const Block& rec, int kind, size_t size) {
  std::vector<BYTE> h = TargetHeader(kind, rec);
  std::vector<BYTE> fill(size + 1, 0);
  std::memcpy(fill.data(), h.data(), size < h.size() ? size : h.size());
  Block target(fill.data(), size);
  int copied = ConvertDevmode(target.dm(), static_cast<DWORD>(size), reinterpret_cast<const DEVMODEW*>(rec.bytes));
  FUZZ_CHECK(copied >= 0 && static_cast<size_t>(copied) <= size);
  if (copied) FUZZ_CHECK(Claimed(target.dm()) <= size);
}

void CopyOut(const Block& rec, size_t size) {
  std::vector<BYTE> zero(size + 1, 0);
  Block buffer(zero.data(), size);
  const DEVMODEW* in = reinterpret_cast<const DEVMODEW*>(rec.bytes);
  if (CopyDevmodeOut(&Defaults().dm, in, buffer.dm(), static_cast<DWORD>(size))) {
    FUZZ_CHECK(size >= kHeader && Claimed(buffer.dm()) <= size);
    FUZZ_CHECK(buffer.dm()->dmSize <= in->dmSize || buffer.dm()->dmSize == sizeof(DEVMODEW));
  }
}

void Render(const Block& rec) {
  Block copy(rec.bytes, rec.size);
  if (pellory::RepairPrivateDevmode(copy.dm())) {
    FUZZ_CHECK(copy.dm()->dmSize >= sizeof(DEVMODEW) && copy.dm()->dmDriverExtra >= PRIVATE_DEVMODE_SIZE);
    DWORD signature;
    std::memcpy(&signature, copy.bytes + copy.dm()->dmSize, sizeof signature);
    FUZZ_CHECK(signature == PRIVATE_DEVMODE_SIGNATURE);
  }
  // The settings reader repairs the caller's record in place and reads a whole one from it.
  Block again(rec.bytes, rec.size);
  auto* pdev = static_cast<pellory::DriverPdev*>(std::calloc(1, sizeof(pellory::DriverPdev)));
  FUZZ_CHECK(pdev);
  if (pellory::ReadDevmodeSettings(pdev, again.dm())) {
    FUZZ_CHECK(pdev->devmode.dm.dmSize == sizeof(DEVMODEW));
    FUZZ_CHECK(pdev->devmode.dm.dmDriverExtra == PRIVATE_DEVMODE_SIZE);
    FUZZ_CHECK(pdev->paper_width > 0 && pdev->paper_height > 0);
    FUZZ_CHECK(pdev->pages_per_sheet >= 1 && pdev->pages_per_sheet <= 9);
    GDIINFO gdi;
    pellory::FillGdiInfo(pdev, sizeof gdi, &gdi);
  }
  std::free(pdev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput || size < 2 + kHeader) return 0;
  Defaults();
  const int kind = data[0] % 3;
  // Buffer sizes around the interesting ones: the header, the public part, the whole record.
  static const size_t kSizes[] = {0, kHeader - 1, kHeader, 100, sizeof(DEVMODEW) - 1, sizeof(DEVMODEW),
                                  sizeof(DEVMODEW) + 2, sizeof(DriverDevmode) - 1, sizeof(DriverDevmode),
                                  sizeof(DriverDevmode) + 100};
  const size_t buffer = kSizes[(data[1] & 0x7F) % std::size(kSizes)] + (data[1] >> 7) * 6;
  data += 2;
  size -= 2;

  // The record ends where its header says (never before the header itself); a claim beyond the
  // input is cut to what the input holds, as a caller's buffer always holds what it claims.
  DEVMODEW head;
  std::memcpy(&head, data, kHeader);
  size_t public_size = head.dmSize, extra = head.dmDriverExtra;
  if (public_size > size) public_size = size, extra = 0;
  if (public_size + extra > size) extra = size - public_size;
  std::vector<BYTE> bytes(data, data + size);
  auto* dm = reinterpret_cast<DEVMODEW*>(bytes.data());
  dm->dmSize = static_cast<WORD>(public_size);
  dm->dmDriverExtra = static_cast<WORD>(extra);
  size_t length = public_size + extra;
  if (length < kHeader) length = kHeader;
  Block rec(bytes.data(), length);

  Merge(rec);
  Validate(rec);
  Convert(rec, kind, buffer);
  CopyOut(rec, buffer);
  Render(rec);
  return 0;
}
