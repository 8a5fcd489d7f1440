// Reception of ASP image data: raw rows in blocks of whole rows, colour planes,
// JPEG streams spooled and decoded, held sides for two-sided jobs, the
// two-sided store with its replays, resampling and the raw dumps.
#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/device/scanjob.h>
#include <win/kernel.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// libjpeg's header wants <cstdio> first; INT32 is the platform's already.
#include <cstddef>
#define XMD_H
#include <jpeglib.h>
#undef XMD_H

namespace mvScanApi {

namespace {

constexpr DWORD kPieceTimeout = 120000;
constexpr DWORD kPiece = 65536;
// No real colour plane comes near this; a larger one is not allocated.
constexpr DWORD kMaxPlane = 256u << 20;

void record_if_none(ScanDevice* d, int e) {
  if (d->m_LastError == kErrNone) d->m_LastError = e;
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

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

struct JpegSource {
  jpeg_source_mgr pub;
  HANDLE file;
  bool ended;  // the file ran out before the image did
  JOCTET buf[65536];
};

void jpeg_error_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

void src_init(j_decompress_ptr) {}
boolean src_fill(j_decompress_ptr c) {
  auto* s = reinterpret_cast<JpegSource*>(c->src);
  DWORD n = 0;
  if (!ReadFile(s->file, s->buf, sizeof s->buf, &n, nullptr) || n == 0) {
    // A stream cut short ends in an end marker, as the library expects.
    s->ended = true;
    s->buf[0] = 0xFF;
    s->buf[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buf;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}
void src_skip(j_decompress_ptr c, long count) {
  auto* s = reinterpret_cast<JpegSource*>(c->src);
  while (count > 0) {
    if (static_cast<size_t>(count) <= s->pub.bytes_in_buffer) {
      s->pub.next_input_byte += count;
      s->pub.bytes_in_buffer -= static_cast<size_t>(count);
      return;
    }
    count -= static_cast<long>(s->pub.bytes_in_buffer);
    src_fill(c);
  }
}
void src_term(j_decompress_ptr) {}

// Everything the decoder needs, reached through one pointer: the jump back
// from the library leaves nothing in registers that could be lost.
struct JpegRun {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegSource src;
  ScanDevice* device;
  BYTE* buffer;
  DWORD size;
  DWORD rows;
};

// Only trivially destructible locals here: the library's error exit jumps back.
bool decode_rows(JpegRun* run) {
  if (setjmp(run->err.jump)) {
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  jpeg_create_decompress(&run->cinfo);
  // A page never needs more; a forged header must not make the library try.
  run->cinfo.mem->max_memory_to_use = 512L << 20;
  run->src.pub.init_source = src_init;
  run->src.pub.fill_input_buffer = src_fill;
  run->src.pub.skip_input_data = src_skip;
  run->src.pub.resync_to_restart = jpeg_resync_to_restart;
  run->src.pub.term_source = src_term;
  run->src.pub.bytes_in_buffer = 0;
  run->src.pub.next_input_byte = nullptr;
  run->cinfo.src = &run->src.pub;
  if (jpeg_read_header(&run->cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  jpeg_start_decompress(&run->cinfo);
  const uint64_t bpr = uint64_t(run->cinfo.output_components) * run->cinfo.output_width;
  if (bpr == 0 || bpr > run->size) {
    DebugPrint("uncompress jpeg, a row of %llu bytes does not fit the buffer", (unsigned long long)bpr);
    jpeg_destroy_decompress(&run->cinfo);
    return false;
  }
  const DWORD per_block = run->size / static_cast<DWORD>(bpr);
  run->rows = 0;
  while (run->cinfo.output_scanline < run->cinfo.output_height) {
    JSAMPROW row = run->buffer + uint64_t(run->rows) * bpr;
    if (jpeg_read_scanlines(&run->cinfo, &row, 1) != 1) break;
    if (run->src.ended) {
      // The rest of the page would be filler made up by the library.
      jpeg_destroy_decompress(&run->cinfo);
      return false;
    }
    ++run->rows;
    if (run->rows == per_block || run->cinfo.output_scanline == run->cinfo.output_height) {
      DataBlockInfo info{e_JpegData,
                         run->cinfo.output_height,
                         run->cinfo.output_width,
                         static_cast<DWORD>(bpr),
                         static_cast<DWORD>(run->cinfo.output_components),
                         static_cast<DWORD>(run->rows * bpr),
                         run->rows};
      Notify(run->device, eScnrNotify_readblockinfo, sizeof info, &info);
      Notify(run->device, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), run->buffer);
      run->rows = 0;
    }
  }
  jpeg_finish_decompress(&run->cinfo);
  jpeg_destroy_decompress(&run->cinfo);
  return true;
}

// Decodes an open spool file from its start; the file is closed either way.
bool decode_file(ScanDevice* d, HANDLE& file, BYTE* buffer, DWORD size) {
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  DebugPrint("uncompress jpeg data BEGIN");
  std::unique_ptr<JpegRun> run(new (std::nothrow) JpegRun{});
  bool ok = false;
  if (run) {
    run->cinfo.err = jpeg_std_error(&run->err.pub);
    run->err.pub.error_exit = jpeg_error_exit;
    run->src.file = file;
    run->device = d;
    run->buffer = buffer;
    run->size = size;
    ok = decode_rows(run.get());
  }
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
    if (!d->m_Callback) continue;
    if (rx.backSide && (g_bAutoDuplex || g_bTellanAutoDuplex)) {
      if (!rx.store) continue;
      bool ok = write_all(rx.store, &info, sizeof info) && write_all(rx.store, buffer, block);
      if (ok && g_bTellanAutoDuplex && !g_bAutoDuplex) {
        rx.storeOffset += static_cast<uint32_t>(sizeof info) + block;
        rx.storeOffsets.push_back(rx.storeOffset);
      }
      continue;
    }
    if (d->m_bResolutionMapped) ResampleBlock(d, buffer, &info);
    Notify(d, eScnrNotify_readblockinfo, sizeof info, &info);
    Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), buffer);
  }
  return true;
}

bool planar_path(ScanDevice* d, DWORD payload, const ScanDataHeader& h) {
  Reception& rx = reception();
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
  Notify(d, eScnrNotify_readblockinfo, sizeof info, &info);
  Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), out);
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
  DebugPrint(back ? "receiving wifi data2 BEGIN" : "receiving wifi data1 BEGIN");
  bool ok = spool(d, file, payload, buffer, size, false, false);
  DebugPrint(back ? "receiving wifi data2 END" : "receiving wifi data1 END");
  return ok;
}

}  // namespace

Reception& reception() {
  static Reception r;
  return r;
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
  bool ok;
  if (h.DataType == e_Planar)
    ok = planar_path(d, payload, h);
  else if (payload && h.DataType == e_JpegData && g_bAutoDuplex)
    ok = held_jpeg_path(d, payload, buffer, size);
  else if (payload && h.DataType == e_JpegData)
    ok = jpeg_path(d, payload, buffer, size);
  else
    ok = raw_path(d, payload, base, buffer, size);
  if (!ok || d->m_CancelSent) return false;
  d->m_LastError = kErrNone;
  return true;
}

bool DecodeJpegFile(ScanDevice* d, HANDLE& file, BYTE* buffer, DWORD size, bool end_of_page) {
  if (!end_of_page) Notify(d, eScnrNotify_startpage, 0, nullptr);
  if (file && !decode_file(d, file, buffer, size)) return false;
  if (!end_of_page) Notify(d, eScnrNotify_endpage, 0, nullptr);
  return true;
}

void RotateBlock180(BYTE* block, DWORD length, DWORD bpr, DWORD bpp) {
  if (!block || bpr == 0 || bpp == 0 || bpp > bpr) return;
  const DWORD rows = length / bpr;
  const DWORD pixels = bpr / bpp;
  BYTE tmp[16];
  if (bpp > sizeof tmp) return;
  // Reverse the pixels of each row, then the order of the rows.
  for (DWORD r = 0; r < rows; ++r) {
    BYTE* row = block + uint64_t(r) * bpr;
    for (DWORD a = 0, b = pixels - 1; a < b; ++a, --b) {
      std::memcpy(tmp, row + a * bpp, bpp);
      std::memmove(row + a * bpp, row + b * bpp, bpp);
      std::memcpy(row + b * bpp, tmp, bpp);
    }
  }
  for (DWORD a = 0, b = rows - 1; rows > 1 && a < b; ++a, --b)
    std::swap_ranges(block + uint64_t(a) * bpr, block + uint64_t(a) * bpr + bpr, block + uint64_t(b) * bpr);
}

void ResampleBlock(ScanDevice* d, BYTE* block, DataBlockInfo* info) {
  const int R = d->m_RequestedResolution, V = d->m_DeviceResolution;
  if (R <= 0 || V <= 0 || info->BytesPerRow == 0 || info->BytesPerColor == 0) return;
  const float x = static_cast<float>(V) / static_cast<float>(R);
  const DWORD W = info->ImageWidth, P = info->BytesPerColor;
  const DWORD H = info->ScanBlockSize / info->BytesPerRow;
  // Input rows are W × P apart; they must lie inside the block.
  if (uint64_t(W) * P * H > info->ScanBlockSize || W == 0 || H == 0) return;
  DebugPrint(
      "nDstRes = %d, nSrcRes = %d, nSrcWidth = %d, nSrcHeight = %d, nBytePerPixel = %d, BytesPerRow = %d\r\n",
      R, V, static_cast<int>(W), static_cast<int>(H), static_cast<int>(P),
      static_cast<int>(info->BytesPerRow));
  DebugPrint("DataNumberOfRows = %d, ScanBlockSize = %d \r\n", static_cast<int>(info->DataNumberOfRows),
             static_cast<int>(info->ScanBlockSize));
  const DWORD W2 = static_cast<DWORD>(static_cast<float>(W) / x);
  const DWORD H2 = static_cast<DWORD>(static_cast<float>(H) / x);
  DebugPrint(
      "fRate = %0.2f, nDstWidth = %d, nDstHeight = %d, nSrcWidth = %d, nSrcHeight = %d, nBytePerPixel = "
      "%d\r\n",
      static_cast<double>(x), static_cast<int>(W2), static_cast<int>(H2), static_cast<int>(W),
      static_cast<int>(H), static_cast<int>(P));
  const uint64_t out_bytes = uint64_t(W2) * H2 * P;
  if (out_bytes > info->ScanBlockSize) return;
  std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[out_bytes ? out_bytes : 1]);
  if (!work) return;
  BYTE* o = work.get();
  for (DWORD i = 0; i < H2; ++i) {
    DWORD sr = std::min(static_cast<DWORD>(static_cast<float>(i) * x), H - 1);
    const BYTE* in = block + uint64_t(sr) * W * P;
    for (DWORD j = 0; j < W2; ++j) {
      DWORD sc = std::min(static_cast<DWORD>(static_cast<float>(j) * x), W - 1);
      std::memcpy(o, in + uint64_t(sc) * P, P);
      o += P;
    }
  }
  std::memcpy(block, work.get(), out_bytes);
  info->ImageWidth = W2;
  info->BytesPerRow = P * W2;
  info->ScanBlockSize = static_cast<DWORD>(out_bytes);
  info->DataNumberOfRows = H2;
}

void SendAutoDuplexData(ScanDevice* d, HANDLE& file, BYTE* buffer, DWORD size) {
  if (!file) return;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  Notify(d, eScnrNotify_startpage, 0, nullptr);
  for (;;) {
    DataBlockInfo info{};
    DWORD n = read_file(file, &info, sizeof info);
    if (n == 0) {
      DebugPrint("DataBlockInfo nRead = 0");
      break;
    }
    if (n != sizeof info) {
      DebugPrint("nRead(%d) != blocksize(%d)", static_cast<int>(n), static_cast<int>(sizeof info));
      break;
    }
    if (info.ScanBlockSize > size) {
      DebugPrint("nHasRead(%d) != nDataBufSize(%d)", 0, static_cast<int>(info.ScanBlockSize));
      break;
    }
    Notify(d, eScnrNotify_readblockinfo, sizeof info, &info);
    DWORD got = read_file(file, buffer, info.ScanBlockSize);
    if (got == 0 && info.ScanBlockSize > 0) {
      DebugPrint("pDataBuf nHasRead = 0");
      break;
    }
    if (got != info.ScanBlockSize) {
      DebugPrint("nHasRead(%d) != nDataBufSize(%d)", static_cast<int>(got),
                 static_cast<int>(info.ScanBlockSize));
      break;
    }
    Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), buffer);
  }
  Notify(d, eScnrNotify_endpage, 0, nullptr);
  close_file(file);
}

void SendAutoDuplexData_Tellan(ScanDevice* d, BYTE* buffer, DWORD size) {
  Reception& rx = reception();
  DebugPrint("SendAutoDuplexData_Tellan()<-------------");
  if (!rx.store) return;
  const size_t n = rx.storeOffsets.empty() ? 0 : rx.storeOffsets.size() - 1;
  for (size_t k = n; k-- > 0;) {
    DebugPrint("i = %d \r\n", static_cast<int>(k));
    SetFilePointer(rx.store, static_cast<LONG>(rx.storeOffsets[k]), nullptr, FILE_BEGIN);
    DataBlockInfo info{};
    DWORD got = read_file(rx.store, &info, sizeof info);
    if (got != sizeof info) {
      if (got == 0)
        DebugPrint("DataBlockInfo nRead = 0");
      else
        DebugPrint("nRead(%d) != blocksize(%d)", static_cast<int>(got), static_cast<int>(sizeof info));
      break;
    }
    if (info.ScanBlockSize > size) {
      DebugPrint("nHasRead(%d) != nDataBufSize(%d)", 0, static_cast<int>(info.ScanBlockSize));
      break;
    }
    Notify(d, eScnrNotify_readblockinfo, sizeof info, &info);
    got = read_file(rx.store, buffer, info.ScanBlockSize);
    if (got != info.ScanBlockSize) {
      if (got == 0)
        DebugPrint("pDataBuf nHasRead = 0");
      else
        DebugPrint("nHasRead(%d) != nDataBufSize(%d)", static_cast<int>(got),
                   static_cast<int>(info.ScanBlockSize));
      break;
    }
    RotateBlock180(buffer, info.ScanBlockSize, info.BytesPerRow, info.BytesPerColor);
    Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize), buffer);
  }
  CloseDuplexStore();
  DebugPrint("SendAutoDuplexData_Tellan()------------->");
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

void ReopenDuplexStore() {
  Reception& rx = reception();
  CloseDuplexStore();
  rx.store = CreateReceptionTemp("qzAutoDuplex.dat", "Failed to fopen for saving qzAutoDuplex.dat");
  rx.storeOffsets.assign(1, 0);
  rx.storeOffset = 0;
}

void CloseDuplexStore() {
  Reception& rx = reception();
  close_file(rx.store);
  rx.storeOffsets.clear();
  rx.storeOffset = 0;
}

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
