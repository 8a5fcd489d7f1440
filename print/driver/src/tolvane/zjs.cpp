// tolvane_m: the ZjStream job. A universal exit, "JZJZ", then chunks with 16-byte big-endian
// headers, 12-byte items for the job and page parameters, and one JBIG image per page: its
// 20-byte header in a chunk of its own, the data in chunks of at most 64 KB.
#include "output.h"

#include <win/kernel/memory.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tolvane {

namespace {

constexpr DWORD kDocTable = 17, kStartDoc = 0, kStartPage = 2, kJbigHeader = 4, kJbigData = 5, kJbigEnd = 6,
                kEndPage = 3, kPause = 11, kEndDoc = 1;
constexpr DWORD kDataChunk = 65536;
constexpr BYTE kOrder = 3;       // interleaved, SMID
constexpr BYTE kOptions = 0x5C;  // LRLTWO, TPDON, TPBON, DPON
constexpr DWORD kL0 = 128;

std::vector<BYTE> ChunkHeader(DWORD size, DWORD type, DWORD items) {
  std::vector<BYTE> h;
  PutBe32(h, size);
  PutBe32(h, type);
  PutBe32(h, items);
  PutBe16(h, items * 12);
  PutBe16(h, 0x5A5A);
  return h;
}

bool PutChunk(OutputChannel* ch, DWORD type) { return Put(ch, ChunkHeader(16, type, 0)); }

}  // namespace

void FillDocTable(BYTE* out) {
  static const WORD table[36] = {0,   81,  115, 110, 150, 122, 100, 150, 200, 100, 81,  100,
                                 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
                                 120, 135, 150, 180, 200, 120, 150, 190, 350, 400, 100, 100};
  for (size_t i = 0; i < 36; ++i) {
    out[2 * i] = static_cast<BYTE>(table[i] >> 8);
    out[2 * i + 1] = static_cast<BYTE>(table[i]);
  }
}

BOOL WriteUintItem(OutputChannel* ch, WORD id, DWORD value) {
  std::vector<BYTE> item;
  PutBe32(item, 12);
  PutBe16(item, id);
  item.push_back(1);
  item.push_back(0);
  PutBe32(item, value);
  return Put(ch, item);
}

// The page's output buffer: whole zeroed pages, so that only the few the encoded page fills are ever
// touched (a page's JBIG data are a small part of the twice-the-bitmap room it is given).
class PageBuffer {
 public:
  explicit PageBuffer(size_t size)
      : data_(size ? static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) : nullptr),
        size_(data_ ? size : 0) {}
  ~PageBuffer() {
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  BYTE* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  BYTE* data_;
  size_t size_;
};

// Encodes the whole page into `out` (sized by the caller); the bytes encoded, or -1 when the
// working copy cannot be had or the encoder fails.
long EncodePageJbig(const CmdSendParams* p, const PageBuffer& out) {
  const DWORD bits = p->bits_per_line, lines = p->lines;
  const size_t src_row = bits / 8, row = (bits + 7) / 8;
  std::vector<BYTE> work;
  try {
    work.assign(row * lines, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (src_row)
    for (DWORD y = 0; y < lines; ++y) std::memcpy(work.data() + y * row, p->bitmap + size_t(y) * src_row, src_row);
  if (out.size() > 0x7FFFFFFF) return -1;
  JbigEncodeParams jp{};
  jp.output = out.data();
  jp.count = 0;
  jp.dl = 0;
  jp.dh = -1;
  jp.layers = 0;
  jp.mx = 0;
  jp.options = kOptions;
  jp.order = kOrder;
  jp.l0 = kL0;
  jp.capacity = static_cast<LONG>(out.size());
  jp.overflow = 0;
  if (!p->jbig_encode) return 0;
  if (!p->jbig_encode(bits, lines, work.data(), &jp) || jp.overflow || jp.count < 0 || jp.count > jp.capacity)
    return -1;
  return jp.count;
}

}  // namespace tolvane

using namespace tolvane;

WIN_EXPORT BOOL WINAPI CmdStartDoc(CmdDocParams* p) {
  if (!p) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelHeader;
  BYTE table[72];
  FillDocTable(table);
  return Put(ch, kUel, kUelSize) && Put(ch, "JZJZ", 4) && Put(ch, ChunkHeader(16 + 72, kDocTable, 0)) &&
         Put(ch, table, sizeof table) && Put(ch, ChunkHeader(16 + 2 * 12, kStartDoc, 2)) &&
         WriteUintItem(ch, 1, 0) && WriteUintItem(ch, 2, 1);
}

WIN_EXPORT BOOL WINAPI CmdStartPage(CmdPageParams* p) {
  if (!p) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelSheet;
  const DWORD bpp = p->x_res == 120 ? 2 : 1;
  const DWORD width = p->sent_width;
  struct Item {
    WORD id;
    DWORD value;
  };
  std::vector<Item> items = {{4, p->copies}, {6, p->media_type}, {3, p->paper_id},       {7, 1},
                             {12, width * bpp}, {13, p->sent_height}, {8, 600},         {9, p->y_res * 10u},
                             {22, 1},          {5, p->paper_source}, {17, width},       {18, p->sent_height},
                             {16, bpp}};
  if (p->paper_id == 0) items.insert(items.end(), {{24, p->paper_width}, {25, p->paper_height}, {26, 0}});
  items.push_back({0xFF00, p->density});
  const DWORD n = static_cast<DWORD>(items.size());
  if (!Put(ch, ChunkHeader(16 + 12 * n, kStartPage, n))) return FALSE;
  for (const Item& i : items)
    if (!WriteUintItem(ch, i.id, i.value)) return FALSE;
  p->sent_width = static_cast<WORD>(width * bpp);
  return TRUE;
}

WIN_EXPORT BOOL WINAPI CmdSendPage(CmdSendParams* p) {
  if (!p || (!p->bitmap && p->bits_per_line >= 8 && p->lines)) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelSheet;
  std::vector<BYTE> bih = {0, 0, 1, 0};
  PutBe32(bih, p->bits_per_line);
  PutBe32(bih, p->lines);
  PutBe32(bih, kL0);
  bih.insert(bih.end(), {0, 0, kOrder, kOptions});
  if (!Put(ch, ChunkHeader(16 + 20, kJbigHeader, 0)) || !Put(ch, bih)) return FALSE;

  PageBuffer out(JbigOutputBound(p->bits_per_line, p->lines));
  if (!out.data()) return FALSE;
  const long count = EncodePageJbig(p, out);
  if (count < 0) return FALSE;
  p->encoded_size = static_cast<DWORD>(count);

  size_t at = 0;
  for (; static_cast<size_t>(count) - at >= kDataChunk; at += kDataChunk)
    if (!Put(ch, ChunkHeader(16 + kDataChunk, kJbigData, 0)) || !Put(ch, out.data() + at, kDataChunk))
      return FALSE;
  const size_t r = static_cast<size_t>(count) - at;
  if (r > 0) {
    // The last chunk is padded with zeros to the next multiple of 32 above r.
    const size_t padded = r - r % 32 + 32;
    std::vector<BYTE> last(padded, 0);
    std::memcpy(last.data(), out.data() + at, r);
    if (!Put(ch, ChunkHeader(static_cast<DWORD>(16 + padded), kJbigData, 0)) || !Put(ch, last)) return FALSE;
  }
  return TRUE;
}

WIN_EXPORT BOOL WINAPI CmdEndPage(CmdEndPageParams* p) {
  if (!p) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelSheet;
  return PutChunk(ch, kJbigEnd) && PutChunk(ch, kEndPage);
}

WIN_EXPORT BOOL WINAPI CmdEndDoc(CmdEndDocParams* p) {
  if (!p) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelHeader;
  ch->spool = 0;
  return PutChunk(ch, kEndDoc) && Put(ch, kUel, kUelSize);
}

WIN_EXPORT BOOL WINAPI SendDuplexCmd(OutputChannel* ch) {
  if (!ch) return FALSE;
  return PutChunk(ch, kPause);
}
