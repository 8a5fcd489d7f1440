// tolvane_c: the PJL job whose printer language is the private binary command set. Every command
// is framed by 0x0B, its total length and its code, and ends with a checksum; a page travels as
// JBIG stripes of 512 lines, each behind a 48-byte stripe command.
#include "output.h"

#include <win/kernel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace tolvane {

namespace {

constexpr DWORD kStripeLines = 512;
constexpr BYTE kStripeOrder = 3;       // interleaved, SMID
constexpr BYTE kStripeOptions = 0x58;  // LRLTWO, TPDON, TPBON
constexpr BYTE kNulPair[2] = {0, 0};

// A command: frame, parameters, checksum; its length byte counts all of it.
std::vector<BYTE> Command(BYTE code, std::initializer_list<BYTE> params = {}) {
  // The length byte stays 0 until Finish, so callers can still append parameters of their own.
  std::vector<BYTE> c{0x0B, 0, code};
  c.insert(c.end(), params);
  return c;
}
// The length goes in first because the checksum covers it; the + 1 is the checksum byte not yet
// there. Code 0x18 without parameters becomes 0B 04 18, sum 0x27, checksum 0xD9. Run it once per
// command: a second pass would count the first checksum as a parameter.
std::vector<BYTE>& Finish(std::vector<BYTE>& c) {
  c[1] = static_cast<BYTE>(c.size() + 1);
  c.push_back(CommandChecksum(c.data(), c.size()));
  return c;
}
bool PutCommand(OutputChannel* ch, std::vector<BYTE> c) { return Put(ch, Finish(c)); }
bool PutNul(OutputChannel* ch) { return Put(ch, kNulPair, sizeof kNulPair); }
bool PutText(OutputChannel* ch, const char* text) { return Put(ch, text, std::strlen(text)); }

// The fixed 0x1E record.
std::vector<BYTE> FixedRecord() {
  // The length is written by hand: 15 + 18 + 2 bytes and the checksum make 36, or 0x24. It must
  // follow any change to the record, which goes out through Put and not PutCommand, as Finish
  // would add a second checksum.
  std::vector<BYTE> c{0x0B, 0x24, 0x1E, 0x00, 0x1E, 0x24, 0x26, 0x2F, 0x50, 0x06, 0x20, 0x20, 0x20, 0x28, 0x2C};
  c.insert(c.end(), 18, 0x20);
  c.push_back(0x0A);
  c.push_back(0x00);
  c.push_back(CommandChecksum(c.data(), c.size()));
  return c;
}

// The 48-byte command in front of one stripe's encoded data.
void AppendStripeHeader(std::vector<BYTE>& out, DWORD bits_per_line, DWORD lines, DWORD first_line,
                        DWORD encoded) {
  // `out` may already hold earlier stripes, so the checksum has to start at this header and not at
  // the front of the buffer.
  const size_t at = out.size();
  out.insert(out.end(), {0x0B, 0x30, 0x1A, 0, 0, 1, 0});
  PutLe32(out, bits_per_line);
  PutLe32(out, lines);
  PutLe32(out, lines);
  out.insert(out.end(), {0, 0, kStripeOrder, kStripeOptions});
  PutLe32(out, encoded);
  PutLe32(out, encoded);
  PutLe32(out, 0);
  PutLe32(out, first_line);
  PutLe32(out, 3);
  PutLe32(out, 0);
  out.push_back(CommandChecksum(out.data() + at, out.size() - at));
}

}  // namespace

// Codes not listed map to 0; 261, for instance, goes out as 6 in the page command.
BYTE MapMediaType(DWORD media_type) {
  switch (media_type) {
    case 2: return 3;
    case 259: return 2;
    case 261: return 6;
    case 263: return 5;
    case 286: return 4;
    case 289: return 1;
    default: return 0;
  }
}

// Appends every stripe (command and data) of the page to `out`. False when a buffer cannot be had
// or the encoder fails: a sheet never goes out with stripes missing or cut short.
bool EncodeStripes(const CmdSendParams* p, std::vector<BYTE>& out) {
  const DWORD bits = p->bits_per_line, lines = p->lines;
  // Source rows hold whole bytes only, while the encoder reads rows rounded up. At 4965 bits a
  // source row is 620 bytes and an encoder row 621, whose last byte stays 0.
  const size_t src_row = bits / 8, row = (bits + 7) / 8;
  std::vector<BYTE> stripe, jbig;
  try {
    // One pair of buffers serves all stripes. The first stripe is the tallest, so a page of 100
    // lines needs room for just 100.
    stripe.resize(row * std::min(lines, kStripeLines));
    jbig.resize(JbigOutputBound(bits, std::min(lines, kStripeLines)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The capacity is handed over as a signed 32-bit LONG, which a larger bound would not fit.
  if (jbig.size() > 0x7FFFFFFF) return false;
  for (DWORD first = 0; first < lines; first += kStripeLines) {
    const DWORD n = std::min(kStripeLines, lines - first);
    // Cleared for each stripe: the copy below does not touch the padding byte, and the encoder was
    // given a writable pointer.
    std::fill(stripe.begin(), stripe.end(), 0);
    for (DWORD y = 0; y < n; ++y)
      if (src_row) std::memcpy(stripe.data() + y * row, p->bitmap + (size_t(first) + y) * src_row, src_row);
    JbigEncodeParams jp{};
    jp.output = jbig.data();
    jp.count = 0;
    // JBIG-KIT ignores a negative layer bound, so -1 leaves its default range.
    jp.dl = -1;
    jp.dh = -1;
    jp.layers = 0;
    jp.mx = 0;
    jp.options = kStripeOptions;
    jp.order = kStripeOrder;
    // Each piece is a single JBIG stripe, the short last one included: 7016 lines end with l0 =
    // 360.
    jp.l0 = static_cast<LONG>(n);
    jp.capacity = static_cast<LONG>(jbig.size());
    jp.overflow = 0;
    if (p->jbig_encode) {
      // The range check on count also guards the insert below, which copies that many bytes out of
      // jbig.
      if (!p->jbig_encode(bits, n, stripe.data(), &jp) || jp.overflow || jp.count < 0 || jp.count > jp.capacity)
        return false;
    }
    const DWORD encoded = static_cast<DWORD>(jp.count);
    try {
      AppendStripeHeader(out, bits, n, first, encoded);
      out.insert(out.end(), jbig.begin(), jbig.begin() + encoded);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

}  // namespace tolvane

using namespace tolvane;

WIN_EXPORT BOOL WINAPI CmdStartDoc(CmdDocParams* p) {
  if (!p) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelHeader;
  const std::string head = std::string(kUel) + "@PJL\r\n";
  if (!PutText(ch, head.c_str()) || !PutText(ch, "@PJL LANGUAGEVERSION=1.0\r\n")) return FALSE;

  SYSTEMTIME t{};
  GetLocalTime(&t);
  char line[64];
  // Minutes come before hours: 14:05 is sent as 05:14.
  std::snprintf(line, sizeof line, "@PJL JOBTIME=%02d:%02d:%02d:%02d:%04d\r\n", t.wMinute, t.wHour, t.wDay,
                t.wMonth, t.wYear);
  if (!PutText(ch, line)) return FALSE;

  // The computer name goes out as UTF-16LE bytes, at most 15 characters.
  WCHAR name[256] = {};
  // In: the room in name; out: the length without the terminator. On failure the owner is sent as
  // an empty pair of quotes.
  DWORD size = 256;
  if (!GetComputerNameW(name, &size)) size = 0;
  size = std::min<DWORD>(size, 15);
  std::vector<BYTE> owner;
  for (DWORD i = 0; i < size; ++i) PutLe16(owner, name[i]);
  if (!PutText(ch, "@PJL JOBOWNER=\"")) return FALSE;
  // Goes through Put because PutText stops at the first zero byte, which for a Latin letter is its
  // second.
  if (!owner.empty() && !Put(ch, owner)) return FALSE;
  if (!PutText(ch, "\"\r\n") || !PutText(ch, "@PJL ENTER LANGUAGE=PL\r\n")) return FALSE;

  // The options are merged into the duplex bits: with duplex_bits 0, a watermark and
  // pages_per_sheet give 0x82.
  BYTE flags = p->duplex_bits;
  if (p->watermark) flags |= 0x80;
  if (p->zero12) flags |= 0x08;
  if (p->poster) flags |= 0x04;
  if (p->pages_per_sheet) flags |= 0x02;
  if (p->zero24) flags |= 0x01;
  std::vector<BYTE> start = Command(0x11, {flags});
  PutLe32(start, p->job_id);
  return PutNul(ch) && PutCommand(ch, start) && PutNul(ch) && PutCommand(ch, Command(0x15, {p->density})) &&
         PutCommand(ch, Command(0x1F, {static_cast<BYTE>(p->option36 != 0)})) && PutNul(ch) &&
         Put(ch, FixedRecord());
}

WIN_EXPORT BOOL WINAPI CmdStartPage(CmdPageParams* p) {
  if (!p) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelSheet;
  // Six parameter bytes and four 16-bit numbers follow the frame, so the finished command is 18
  // bytes long.
  std::vector<BYTE> page = Command(0x12, {p->printer_paper_code, MapMediaType(p->media_type), p->x_res, p->y_res,
                                          p->paper_source, 0});
  PutLe16(page, p->copies);
  PutLe16(page, p->extra_code1);
  PutLe16(page, p->extra_code2);
  PutLe16(page, p->sheet_number);
  std::vector<BYTE> size = Command(0x13);
  PutLe16(size, p->paper_width);
  PutLe16(size, p->paper_height);
  PutLe16(size, p->image_width);
  PutLe16(size, p->image_height);
  return PutNul(ch) && PutCommand(ch, page) && PutNul(ch) && PutCommand(ch, size) && PutNul(ch);
}

WIN_EXPORT BOOL WINAPI CmdSendPage(CmdSendParams* p) {
  // A null bitmap passes when no byte of it would be read: no lines, or rows under 8 bits.
  if (!p || (!p->bitmap && p->bits_per_line >= 8 && p->lines)) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelSheet;
  // Three base-64 digits, lowest first: a statistic of 5,000,000 gives q = 5000 and the bytes 8,
  // 14, 1. From q = 262144 on, the value wraps.
  const DWORD q = p->statistic / 1000;
  if (!PutCommand(ch, Command(0x19, {static_cast<BYTE>(q % 64), static_cast<BYTE>(q / 64 % 64),
                                     static_cast<BYTE>(q / 4096 % 64)})) ||
      !PutNul(ch))
    return FALSE;

  std::vector<BYTE> out;
  try {
    // Twice the raw bitmap, to spare regrowth while stripes are appended; it is no limit. Widening
    // to size_t first keeps the product from overflowing 32 bits.
    out.reserve(2 * size_t(p->lines) * p->bits_per_line / 8);
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  // The whole page is encoded before the image command goes out, so an encoder failure leaves no
  // image command without its data. The 0x19 command has been written by then.
  if (!EncodeStripes(p, out)) return FALSE;
  // Counts the 48-byte stripe commands along with the JBIG data.
  p->encoded_size = static_cast<DWORD>(out.size());

  // At two bits per pixel, 9920 bits are 4960 pixels; the stripe commands still carry the bit
  // count.
  const DWORD width = p->two_bits ? p->bits_per_line / 2u : p->bits_per_line;
  std::vector<BYTE> image = Command(0x0C, {p->zero0, static_cast<BYTE>(p->zero2 | p->flags3)});
  PutLe16(image, width);
  PutLe16(image, p->lines);
  image.insert(image.end(), 8, 0);
  return PutCommand(ch, image) && Put(ch, out);
}

WIN_EXPORT BOOL WINAPI CmdEndPage(CmdEndPageParams* p) {
  if (!p) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelSheet;
  return PutCommand(ch, Command(0x1D, {0, 0})) && PutNul(ch) && PutCommand(ch, Command(0x18));
}

WIN_EXPORT BOOL WINAPI CmdEndDoc(CmdEndDocParams* p) {
  if (!p) return FALSE;
  OutputChannel* ch = &p->channel;
  ch->kind = kChannelHeader;
  // Clearing spool sends the end of the job straight to the printer, even when the caller's
  // channel was spooling. The change stays in the caller's block.
  ch->spool = 0;
  const std::string tail = std::string(kUel) + "@PJL\r\n@PJL EOJ\r\n" + kUel + "\r\n";
  return PutCommand(ch, Command(0x17)) && PutText(ch, tail.c_str());
}

WIN_EXPORT BOOL WINAPI SendDuplexCmd(OutputChannel* ch) {
  if (!ch) return FALSE;
  // The kind is left as the caller set it, unlike in the other commands, so with spooling on the
  // caller decides which file receives this.
  return PutCommand(ch, Command(0x1B));
}
