// The files the renderer stores and reads back, changed behind its back: the replay files (the
// job header and the spooled sheets, resent at the end of the document) and the pages-per-sheet
// store (each page's cell, read back into the sheet). Whatever the files hold, a replay resends
// exactly the sheets the file holds or fails, and composing a sheet stays inside its buffers.
//
// Input: the first byte picks the file; the replay takes ten bytes of job state, a sheet count
// with 16-bit sizes and a header length (a large one grows the header file), then the header and
// sheet bytes; the store takes the sheet geometry and nine cell records, then the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <win/kernel.h>

#include "fuzz_check.h"
#include "fuzz_root.h"
#include "job.h"

namespace {

using pellory::DriverPdev;

struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v |= n ? static_cast<uint32_t>(*p) << (8 * i) : 0;
      if (n) ++p, --n;
    }
    return v;
  }
};

HMODULE Backend() {
  static HMODULE m = [] {
    // Modules load from inside the machine root.
    std::filesystem::copy_file(FUZZ_BACKEND_DLL, winp::fuzz::root() + "/c/Windows/System32/FuzzBackend.dll");
    HMODULE h = LoadLibraryA("C:\\Windows\\System32\\FuzzBackend.dll");
    FUZZ_CHECK(h);
    return h;
  }();
  return m;
}

unsigned long long TakeWritten() {
  using Fn = unsigned long long (*)();
  static Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(Backend(), "FuzzTakeWritten")));
  FUZZ_CHECK(fn);
  return fn();
}

void Write(HANDLE file, const uint8_t* data, size_t size) {
  DWORD written = 0;
  FUZZ_CHECK(size == 0 || (WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size));
}

void Replay(DriverPdev* pdev, Reader in) {
  const uint32_t flags = in.take(1);
  pdev->collate = flags & 1;
  pdev->copies = static_cast<SHORT>(in.take(1) % 4);
  pdev->reverse_order = in.take(1) & 1;
  pdev->duplex_mode = in.take(1) % 3;
  const DWORD sheets = in.take(1) % 12;
  DWORD header = in.take(4);
  // Up to 64 KiB of header bytes come from the input; beyond that the file is only made longer.
  const bool grow = header > 0xFFFF;
  // Files of gigabytes take their time: most runs grow the file by at most 64 MiB.
  if (grow && !(flags & 0x80)) header &= 0x03FFFFFF;
  if (header == 0xFFFFFFFF) --header;
  unsigned long long total = 0;
  FUZZ_CHECK(pellory::OpenReplayFiles(pdev));
  for (DWORD i = 0; i < sheets; ++i) {
    pdev->sheet_sizes[i] = in.take(2);
    total += pdev->sheet_sizes[i];
  }
  size_t header_bytes = grow ? 0 : std::min<size_t>(header, in.n);
  Write(pdev->header_file, in.p, header_bytes);
  in.p += header_bytes;
  in.n -= header_bytes;
  if (grow) {
    LONG high = 0;
    SetFilePointer(pdev->header_file, static_cast<LONG>(header), &high, FILE_BEGIN);
    FUZZ_CHECK(SetEndOfFile(pdev->header_file));
  }
  Write(pdev->sheet_file, in.p, in.n);

  DWORD listed = 0;
  while (listed < sheets && pdev->sheet_sizes[listed]) ++listed;
  unsigned long long listed_total = 0;
  for (DWORD i = 0; i < listed; ++i) listed_total += pdev->sheet_sizes[i];
  (void)total;
  TakeWritten();
  BOOL ok = pellory::ReplayAtEndDoc(pdev);
  unsigned long long written = TakeWritten();
  // Every listed sheet lies in the file exactly when the replay succeeds.
  FUZZ_CHECK((ok != FALSE) == (listed > 0 && listed_total <= in.n));
  unsigned long long copies = pdev->copies > 1 && pdev->collate ? pdev->copies : 1;
  unsigned long long header_size = grow ? header : header_bytes;
  FUZZ_CHECK(written <= 2 * header_size + copies * listed_total);
  pellory::ReleaseJobFiles(pdev);
}

void Compose(DriverPdev* pdev, Reader in) {
  static const DWORD kPages[] = {2, 4, 9};
  pdev->pages_per_sheet = kPages[in.take(1) % 3];
  pdev->page_order = in.take(1) % 8;
  pdev->orientation = (in.take(1) & 1) ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  pdev->fixed_sheet_width = static_cast<LONG>(in.take(1) + 1);
  pdev->fixed_sheet_height = static_cast<LONG>(in.take(1) + 1);
  pdev->sheet_width = pdev->fixed_sheet_width;
  pdev->sheet_height = pdev->fixed_sheet_height;
  if (pdev->orientation == DMORIENT_LANDSCAPE) std::swap(pdev->sheet_width, pdev->sheet_height);
  const size_t sheet = static_cast<size_t>(pdev->fixed_sheet_width) * pdev->fixed_sheet_height;
  std::vector<BYTE> bits(sheet, 0x80);
  pdev->sheet_bits = bits.data();
  FUZZ_CHECK(pellory::OpenNupFile(pdev));
  pdev->nup_count = in.take(1) % 10;
  for (DriverPdev::NupSlot& s : pdev->nup_slots) {
    s.row_bytes = in.take(1);
    s.rows = in.take(1);
    // Mostly what the store writes; sometimes a record that does not add up.
    const uint32_t odd = in.take(1);
    s.bytes = odd < 0xF0 ? s.row_bytes * s.rows : s.row_bytes * s.rows + odd;
    s.offset = in.take(2);
    s.orientation = (in.take(1) & 1) ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  }
  Write(pdev->nup_file, in.p, in.n);
  const bool stored = pdev->nup_count > 0;
  BOOL ok = pellory::NupSheetDue(pdev, 2);
  FUZZ_CHECK(ok == FALSE || stored);
  FUZZ_CHECK(pdev->nup_count == 0 && pdev->nup_offset == 0);
  // A stored sheet that cannot be composed is sent white.
  if (!ok && stored)
    for (size_t i = 0; i < sheet; ++i) FUZZ_CHECK(bits[i] == 0xFF);
  pdev->sheet_bits = nullptr;
  pellory::ReleaseJobFiles(pdev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput || size < 1) return 0;
  auto* pdev = static_cast<DriverPdev*>(std::calloc(1, sizeof(DriverPdev)));
  FUZZ_CHECK(pdev);
  pdev->backend = Backend();
  Reader in{data + 1, size - 1};
  if (data[0] & 1)
    Compose(pdev, in);
  else
    Replay(pdev, in);
  std::free(pdev);
  return 0;
}
