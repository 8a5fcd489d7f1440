// Reception of ASP image data: raw rows in blocks of whole rows, colour planes,
// JPEG streams spooled and decoded, every form resampled alike, held sides for
// two-sided jobs, and the raw dumps. The two-sided store, the JPEG decoder and
// resampling have files of their own.
#include "reception_io.h"

#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/device/jpeg_decoder.h>
#include <velkor/device/scanjob.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace mvScanApi {

namespace {

constexpr DWORD kPieceTimeout = 120000;
constexpr DWORD kPiece = 65536;
// No real colour plane comes near this; a larger one is not allocated.
constexpr DWORD kMaxPlane = 256u << 20;

void record_if_none(ScanDevice* d, int e) {
  if (d->m_LastError == kErrNone) d->m_LastError = e;
}

bool temp_folder(std::u16string& out) {
  WCHAR path[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  if (n == 0 || n > MAX_PATH) return false;
  out.assign(path, n);
  return true;
}

void read_failed(ScanDevice* d) {
  DebugPrint("ReadImageData: Read failed\n");
  record_if_none(d, kErrRead);
}

// ---- JPEG decoding ----

// Hands each block of decoded rows to the device's callback as e_JpegData.
class NotifyRows : public JpegRowSink {
 public:
  explicit NotifyRows(ScanDevice* device) : m_device(device) {}
  void Rows(const JpegRows& block) override {
    DataBlockInfo info{e_JpegData,       block.height, block.width, block.bytesPerRow, block.components,
                       block.rows * block.bytesPerRow, block.rows};
    DeliverBlock(m_device, info, block.data);
  }

 private:
  ScanDevice* m_device;
};

// Decodes an open spool file from its start; the file is closed either way.
bool decode_file(ScanDevice* d, HANDLE& file, BYTE* buffer, DWORD size) {
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  DebugPrint("uncompress jpeg data BEGIN");
  NotifyRows sink(d);
  bool ok = DecodeJpeg(file, buffer, size, sink);
  if (!ok) DebugPrint("uncompress jpeg, JPEG code has signaled an error");
  DebugPrint("uncompress jpeg data END");
  close_file(file);
  return ok;
}

// ---- the paths ----

bool raw_path(ScanDevice* d, DWORD payload, DataBlockInfo base, BYTE* buffer, DWORD size) {
  Reception& rx = reception();
  rx.kind = kKindRaw;
  if (payload == 0) return true;
  const DWORD bpr = base.BytesPerRow;
  if (bpr == 0 || bpr > size) {
    // No whole row fits the buffer: the page cannot be cut into blocks.
    DebugPrint("ReadImageData: rows of %u bytes cannot be received", bpr);
    drop_bytes(d, payload);
    d->m_LastError = kErrProtocol;
    return false;
  }
  const DWORD block_max = size / bpr * bpr;
  DWORD left = payload;
  while (left > 0) {
    DWORD block = std::min(left, block_max);
    if (!read_bytes(d, buffer, block)) {
      read_failed(d);
      return false;
    }
    left -= block;
    if (rx.dump) write_all(rx.dump, buffer, block);
    CheckCancel(d);
    DataBlockInfo info = base;
    info.ScanBlockSize = block;
    info.DataNumberOfRows = block / bpr;
    DeliverBlock(d, info, buffer);
  }
  return true;
}

bool planar_path(ScanDevice* d, DWORD payload, const ScanDataHeader& h) {
  Reception& rx = reception();
  // Interleaved planes are rows like raw ones, back sides held the same way.
  rx.kind = kKindRaw;
  int slot = 0;
  while (slot < 3 && rx.planeFull[slot]) ++slot;
  // The three planes of one page must agree in size and geometry.
  bool agrees = payload > 0 && payload <= kMaxPlane;
  if (agrees && slot > 0)
    agrees = payload == rx.planes[0].size() && h.PixelsPerRowPadded == rx.planeHeader.PixelsPerRowPadded &&
             h.NumberOfRows == rx.planeHeader.NumberOfRows;
  if (!agrees) {
    DebugPrint("ReadImageData: colour plane of %u bytes does not match its page", payload);
    FreePlanes(false);
    drop_bytes(d, payload);
    d->m_LastError = kErrProtocol;
    return false;
  }
  // The plane grows as its bytes arrive: an announced length alone allocates nothing.
  std::vector<BYTE>& plane = rx.planes[slot];
  plane.clear();
  BYTE piece[4096];
  for (DWORD left = payload; left > 0;) {
    DWORD k = std::min<DWORD>(left, sizeof piece);
    if (!read_bytes(d, piece, k)) {
      read_failed(d);
      plane.clear();
      return false;
    }
    plane.insert(plane.end(), piece, piece + k);
    left -= k;
  }
  rx.planeFull[slot] = true;
  if (slot == 0) rx.planeHeader = h;
  CheckCancel(d);
  if (slot < 2) return true;
  try {
    rx.interleaved.assign(uint64_t(payload) * 3, 0);
  } catch (const std::bad_alloc&) {
    FreePlanes(false);
    record_if_none(d, kErrRead);
    return false;
  }
  BYTE* out = rx.interleaved.data();
  for (DWORD i = 0; i < payload; ++i) {
    out[3 * i] = rx.planes[2][i];
    out[3 * i + 1] = rx.planes[1][i];
    out[3 * i + 2] = rx.planes[0][i];
  }
  DataBlockInfo info{e_RGBPacked, 0,           h.PixelsPerRowPadded, 3 * h.PixelsPerRowPadded,
                     3,           3 * payload, h.NumberOfRows};
  DeliverBlock(d, info, out);
  FreePlanes(false);
  return true;
}

// Copies the payload into `file` (and the dump when asked) in buffer-sized blocks.
bool spool(ScanDevice* d, HANDLE file, DWORD payload, BYTE* buffer, DWORD size, bool dump, bool log) {
  Reception& rx = reception();
  DWORD left = payload;
  while (left > 0) {
    DWORD block = std::min(left, size);
    if (log) DebugPrint("numToRead = %d", static_cast<int>(block));
    if (!read_bytes(d, buffer, block)) {
      read_failed(d);
      return false;
    }
    left -= block;
    if (!write_all(file, buffer, block)) {
      record_if_none(d, kErrWrite);
      drop_bytes(d, left);
      return false;
    }
    if (dump && rx.dump) write_all(rx.dump, buffer, block);
  }
  return true;
}

bool jpeg_path(ScanDevice* d, DWORD payload, BYTE* buffer, DWORD size) {
  Reception& rx = reception();
  rx.kind = kKindJpeg;
  HANDLE file = CreateReceptionTemp("scandata.jpeg.TMP", "FETAIL: tmpfile error!");
  if (!file) {
    record_if_none(d, kErrWrite);
    drop_bytes(d, payload);
    return false;
  }
  d->m_PageImageBytes = payload;
  DebugPrint("receiving wifi data BEGIN");
  bool ok = spool(d, file, payload, buffer, size, true, true);
  DebugPrint("receiving wifi data END");
  if (!ok) {
    close_file(file);
    return false;
  }
  return decode_file(d, file, buffer, size);
}

bool held_jpeg_path(ScanDevice* d, DWORD payload, BYTE* buffer, DWORD size) {
  Reception& rx = reception();
  rx.kind = kKindHeldJpeg;
  const bool back = rx.backSide;
  HANDLE& file = back ? rx.jpegBack : rx.jpegFront;
  if (!file) {
    file = back ? CreateReceptionTemp("scandata.jpeg2.TMP", "FETAIL: tmpfile2 error!")
                : CreateReceptionTemp("scandata.jpeg1.TMP", "FETAIL: tmpfile1 error!");
    if (!file) {
      record_if_none(d, kErrWrite);
      drop_bytes(d, payload);
      return false;
    }
    if (!back) d->m_PageImageBytes = 0;
  }
  if (!back) d->m_PageImageBytes += payload;
  if (back) rx.heldThisPage = true;
  DebugPrint(back ? "receiving wifi data2 BEGIN" : "receiving wifi data1 BEGIN");
  bool ok = spool(d, file, payload, buffer, size, false, false);
  DebugPrint(back ? "receiving wifi data2 END" : "receiving wifi data1 END");
  return ok;
}

}  // namespace

void NotifyPageStart(ScanDevice* d) {
  Reception& rx = reception();
  rx.phase = RowPhase{};
  rx.pageStartPending = false;
  Notify(d, eScnrNotify_startpage, 0, nullptr);
}

void DeliverBlock(ScanDevice* d, DataBlockInfo info, BYTE* block) {
  Reception& rx = reception();
  if (!d->m_Callback) return;
  if (rx.backSide && (g_bAutoDuplex || g_bTellanAutoDuplex)) {
    StoreBackSideBlock(info, block);
    rx.heldThisPage = true;
    return;
  }
  if (rx.pageStartPending) NotifyPageStart(d);
  if (d->m_bResolutionMapped) ResampleBlock(d, block, &info, &rx.phase);
  Notify(d, eScnrNotify_readblockinfo, sizeof info, &info);
  Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), block);
}

Reception& reception() {
  static Reception r;
  return r;
}

// Reads `n` bytes in pieces of at most 64 KiB, short transfers continued.
bool read_bytes(ScanDevice* d, BYTE* dst, DWORD n) {
  DWORD got = 0;
  while (got < n) {
    DWORD k = 0;
    if (!d->Read(dst + got, std::min(kPiece, n - got), &k, kPieceTimeout) || k == 0) return false;
    got += k;
  }
  return true;
}

// Reads and drops `n` payload bytes so that the stream keeps step.
bool drop_bytes(ScanDevice* d, DWORD n) {
  BYTE block[4096];
  while (n > 0) {
    DWORD k = 0;
    if (!d->Read(block, std::min<DWORD>(n, sizeof block), &k, kPieceTimeout) || k == 0) return false;
    n -= k;
  }
  return true;
}

bool write_all(HANDLE f, const void* data, DWORD n) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(f, p, n, &w, nullptr) || w == 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// Reads up to `n` bytes, repeating short reads; the count that arrived.
DWORD read_file(HANDLE f, void* data, DWORD n) {
  BYTE* p = static_cast<BYTE*>(data);
  DWORD got = 0;
  while (got < n) {
    DWORD r = 0;
    if (!ReadFile(f, p + got, n - got, &r, nullptr) || r == 0) break;
    got += r;
  }
  return got;
}

void close_file(HANDLE& f) {
  if (f) CloseHandle(f);
  f = nullptr;
}

DWORD BytesPerPixel(DWORD type) {
  switch (type) {
    case e_xRGBPacked:
      return 4;
    case e_MonoData:
    case e_MonoDataMirrored:
      return 1;
    default:
      return 3;
  }
}

bool ReadImageData(ScanDevice* d, ScanReceiverIntf* receiver, const AspHeader& packet, BYTE* buffer,
                   DWORD size, ScanContext* context) {
  if (packet.DataLength < sizeof(ScanDataHeader)) {
    // Too short for its own data header: drop what it announced.
    drop_bytes(d, packet.DataLength);
    d->m_LastError = kErrProtocol;
    return false;
  }
  ScanDataHeader h{};
  if (!d->ReadExact(&h, sizeof h, kPieceTimeout)) {
    record_if_none(d, kErrRead);
    return false;
  }
  swap_words(&h, sizeof h);
  CheckCancel(d);
  const DWORD payload = packet.DataLength - static_cast<DWORD>(sizeof h);
  if (!g_bCancelRequest && receiver) receiver->HandleDataHeader(context, &h);
  const DWORD bpp = BytesPerPixel(h.DataType);
  const uint64_t bpr = uint64_t(bpp) * h.PixelsPerRowPadded;
  DataBlockInfo base{
      h.DataType, 0, h.PixelsPerRowPadded, bpr > 0xFFFFFFFFu ? 0u : static_cast<DWORD>(bpr), bpp, 0, 0};
  if (context) context->lastHeader.DataType = h.DataType;
  d->m_nDataType = h.DataType;
  bool ok;
  DWORD left = payload;
  if (h.DataType == e_Planar) {
    ok = planar_path(d, payload, h);
  } else if (payload && g_bPirraA3Mode) {
    PirraA3_ReadImageData(d, d->m_bPirraAutoDuplex ? static_cast<int>(packet.Param1) : 0, base, &left);
    ok = left == 0;
  } else if (payload && g_bTellanMode) {
    Tellan_ReadImageData(d, base, &left);
    ok = left == 0;
  } else if (payload && h.DataType == e_JpegData && g_bAutoDuplex) {
    ok = held_jpeg_path(d, payload, buffer, size);
  } else if (payload && h.DataType == e_JpegData) {
    ok = jpeg_path(d, payload, buffer, size);
  } else {
    ok = raw_path(d, payload, base, buffer, size);
  }
  if (!ok || d->m_CancelSent) return false;
  d->m_LastError = kErrNone;
  return true;
}

bool DecodeJpegFile(ScanDevice* d, HANDLE& file, BYTE* buffer, DWORD size, bool end_of_page) {
  // A decoded spool is held no more: its blocks go to the host.
  reception().backSide = false;
  if (!end_of_page) NotifyPageStart(d);
  if (file && !decode_file(d, file, buffer, size)) return false;
  if (!end_of_page) Notify(d, eScnrNotify_endpage, 0, nullptr);
  return true;
}

HANDLE CreateReceptionTemp(const char* name, const char* failure_line) {
  std::u16string dir;
  if (!temp_folder(dir)) {
    DebugPrint("%s", failure_line);
    return nullptr;
  }
  std::string base(name), stem = base, ext;
  if (size_t dot = base.rfind('.'); dot != std::string::npos) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  // CREATE_NEW never opens what is there (a file or a link): a taken name
  // moves on to the next one.
  for (int i = 0; i < 32; ++i) {
    std::string leaf = i == 0 ? base : stem + "~" + std::to_string(i) + ext;
    std::u16string path = dir + velkor::from_code_page(CP_UTF8, leaf);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DebugPrint("%s", velkor::to_code_page(CP_UTF8, path).c_str());
      return h;
    }
    DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) break;
  }
  DebugPrint("%s", failure_line);
  return nullptr;
}

void OpenPageDump() {
  Reception& rx = reception();
  close_file(rx.dump);
  if (!rx.saveImages) return;
  ++rx.dumpCounter;
  std::u16string dir;
  if (!temp_folder(dir)) {
    DebugPrint("Failed to GetTempPathA for saving images from FW");
    return;
  }
  char leaf[32];
  std::snprintf(leaf, sizeof leaf, "original-%d.raw", rx.dumpCounter);
  std::u16string path = dir + velkor::from_code_page(CP_UTF8, leaf);
  // The dump replaces an older one; removing the name first means a link
  // left there is never written through.
  DeleteFileW(path.c_str());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DebugPrint("Failed to fopen for saving images from FW");
    return;
  }
  rx.dump = h;
}

void ClosePageDump() { close_file(reception().dump); }

void FreePlanes(bool and_interleaved) {
  Reception& rx = reception();
  for (int i = 0; i < 3; ++i) {
    std::vector<BYTE>().swap(rx.planes[i]);
    rx.planeFull[i] = false;
  }
  if (and_interleaved) std::vector<BYTE>().swap(rx.interleaved);
}

void CloseReceptionFiles() {
  Reception& rx = reception();
  close_file(rx.jpegFront);
  close_file(rx.jpegBack);
  CloseDuplexStore();
  ClosePageDump();
}

}  // namespace mvScanApi
