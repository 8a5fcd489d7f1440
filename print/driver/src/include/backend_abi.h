// The binary interface between the printer graphics driver and its job-language back-ends.
// Plain little-endian records with fixed offsets, passed by pointer for one call; pointers and
// handles are 8 bytes. The blocks live on the renderer's stack: a back-end may fill the fields
// marked below and keeps no pointer into a block after the call returns.
#pragma once

#include <win/types.h>

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8, "the back-end interface is 64-bit");

// Entries of the renderer's sheet-size table: one byte count per spooled sheet.
inline constexpr DWORD kSpoolSheetEntries = 3000;

// OutputChannel kind values.
inline constexpr DWORD kChannelHeader = 0;  // job header or trailer
inline constexpr DWORD kChannelSheet = 1;   // sheet data

// Where a back-end writes its bytes. The back-end sets data, length and kind before each write and
// then follows this rule:
//  1. spool set, kind 1: fail without a sheet file or with an index above 2999; append the bytes to
//     the sheet file, fail unless all were written; add the count to sheet_sizes[index].
//  2. spool set, kind 0: fail without a header file or with an index of 3000 or more; append the
//     bytes to the header file, fail unless all were written.
//  3. spool set, send_now clear: done.
//  4. otherwise write to the printer with EngWritePrinter_safe; success only when every byte went.
struct OutputChannel {
  HANDLE printer;       // the job's spooler handle
  const BYTE* data;     // set by the back-end
  DWORD length;         // set by the back-end
  DWORD reserved;
  HANDLE sheet_file;    // "ps", null when not spooling
  HANDLE header_file;   // "head", null when not spooling
  LONG spool_index;     // sheets spooled since the last reset
  DWORD kind;           // kChannelSheet or kChannelHeader; set by the back-end
  DWORD spool;          // 1: write into the replay files
  DWORD send_now;       // 1: also write to the printer while spooling
  DWORD* sheet_sizes;   // kSpoolSheetEntries entries
};
static_assert(sizeof(OutputChannel) == 64);
static_assert(offsetof(OutputChannel, printer) == 0);
static_assert(offsetof(OutputChannel, data) == 8);
static_assert(offsetof(OutputChannel, length) == 16);
static_assert(offsetof(OutputChannel, reserved) == 20);
static_assert(offsetof(OutputChannel, sheet_file) == 24);
static_assert(offsetof(OutputChannel, header_file) == 32);
static_assert(offsetof(OutputChannel, spool_index) == 40);
static_assert(offsetof(OutputChannel, kind) == 44);
static_assert(offsetof(OutputChannel, spool) == 48);
static_assert(offsetof(OutputChannel, send_now) == 52);
static_assert(offsetof(OutputChannel, sheet_sizes) == 56);

// Duplex bits of CmdDocParams: manual two-sided printing.
inline constexpr BYTE kDocManualDuplex = 0x40;

// CmdStartDoc's block.
struct CmdDocParams {
  DWORD job_id;
  DWORD watermark;       // 1 when a text or picture watermark is on
  BYTE duplex_bits;      // kDocManualDuplex or 0
  BYTE zero9;
  BYTE pad10[2];
  DWORD zero12;
  DWORD poster;          // 1 for a poster job
  DWORD pages_per_sheet; // 1 when 2, 4 or 9 pages share a sheet
  DWORD zero24;
  DWORD zero28;
  BYTE density;
  BYTE pad33[3];
  DWORD option36;        // left 0 by the renderer
  OutputChannel channel;
};
static_assert(sizeof(CmdDocParams) == 104);
static_assert(offsetof(CmdDocParams, job_id) == 0);
static_assert(offsetof(CmdDocParams, watermark) == 4);
static_assert(offsetof(CmdDocParams, duplex_bits) == 8);
static_assert(offsetof(CmdDocParams, zero9) == 9);
static_assert(offsetof(CmdDocParams, zero12) == 12);
static_assert(offsetof(CmdDocParams, poster) == 16);
static_assert(offsetof(CmdDocParams, pages_per_sheet) == 20);
static_assert(offsetof(CmdDocParams, zero24) == 24);
static_assert(offsetof(CmdDocParams, zero28) == 28);
static_assert(offsetof(CmdDocParams, density) == 32);
static_assert(offsetof(CmdDocParams, option36) == 36);
static_assert(offsetof(CmdDocParams, channel) == 40);

// CmdStartPage's block.
struct CmdPageParams {
  BYTE printer_paper_code;
  BYTE pad1;
  WORD media_type;         // DEVMODE dmMediaType
  BYTE x_res;              // horizontal resolution / 10: 120 in 1200-dpi mode, else 60
  BYTE y_res;              // vertical resolution / 10: 60
  BYTE paper_source;       // 2 upper, 1 manual, 0 other
  BYTE pad7;
  WORD copies;             // copies the printer makes: 1 when collating
  WORD extra_code1;
  WORD extra_code2;
  WORD sheet_number;       // in the job, from 1
  WORD paper_width;        // pixels, as oriented for the printer
  WORD paper_height;
  WORD image_width;        // the halftoned sheet
  WORD image_height;
  WORD sent_width;         // a back-end may overwrite it
  WORD sent_height;
  WORD paper_id;           // 61 for printer code 18, 0 for a custom paper, else the DEVMODE code
  WORD paper_source2;      // as paper_source
  WORD density;
  BYTE pad34[6];
  OutputChannel channel;
};
static_assert(sizeof(CmdPageParams) == 104);
static_assert(offsetof(CmdPageParams, printer_paper_code) == 0);
static_assert(offsetof(CmdPageParams, media_type) == 2);
static_assert(offsetof(CmdPageParams, x_res) == 4);
static_assert(offsetof(CmdPageParams, y_res) == 5);
static_assert(offsetof(CmdPageParams, paper_source) == 6);
static_assert(offsetof(CmdPageParams, copies) == 8);
static_assert(offsetof(CmdPageParams, extra_code1) == 10);
static_assert(offsetof(CmdPageParams, extra_code2) == 12);
static_assert(offsetof(CmdPageParams, sheet_number) == 14);
static_assert(offsetof(CmdPageParams, paper_width) == 16);
static_assert(offsetof(CmdPageParams, paper_height) == 18);
static_assert(offsetof(CmdPageParams, image_width) == 20);
static_assert(offsetof(CmdPageParams, image_height) == 22);
static_assert(offsetof(CmdPageParams, sent_width) == 24);
static_assert(offsetof(CmdPageParams, sent_height) == 26);
static_assert(offsetof(CmdPageParams, paper_id) == 28);
static_assert(offsetof(CmdPageParams, paper_source2) == 30);
static_assert(offsetof(CmdPageParams, density) == 32);
static_assert(offsetof(CmdPageParams, channel) == 40);

struct JbigEncodeParams;

// The renderer's JBIG callback: encodes one bit plane of width pixels (bits per line) by lines
// rows, rows of width / 8 bytes, most significant bit first, 1 = black. 1 on success; 0 when the
// encoder's memory cannot be had or the output did not fit the record's capacity.
typedef int (*PFN_JbigEncodePage)(ULONG width, ULONG lines, BYTE* bitmap, JbigEncodeParams* params);

// CmdSendPage's block.
struct CmdSendParams {
  BYTE zero0;
  BYTE two_bits;           // 1 in 1200-dpi mode (two bits per pixel)
  BYTE zero2;
  BYTE flags3;             // 0x20
  WORD bits_per_line;      // sent width, twice that in 1200-dpi mode
  WORD lines;              // sent height
  DWORD reserved8;
  DWORD encoded_size;      // set by the back-end
  BYTE* bitmap;            // lines rows of bits_per_line / 8 bytes
  DWORD statistic;         // always 0
  DWORD pad28;
  OutputChannel channel;
  PFN_JbigEncodePage jbig_encode;
};
static_assert(sizeof(CmdSendParams) == 104);
static_assert(offsetof(CmdSendParams, zero0) == 0);
static_assert(offsetof(CmdSendParams, two_bits) == 1);
static_assert(offsetof(CmdSendParams, zero2) == 2);
static_assert(offsetof(CmdSendParams, flags3) == 3);
static_assert(offsetof(CmdSendParams, bits_per_line) == 4);
static_assert(offsetof(CmdSendParams, lines) == 6);
static_assert(offsetof(CmdSendParams, reserved8) == 8);
static_assert(offsetof(CmdSendParams, encoded_size) == 12);
static_assert(offsetof(CmdSendParams, bitmap) == 16);
static_assert(offsetof(CmdSendParams, statistic) == 24);
static_assert(offsetof(CmdSendParams, channel) == 32);
static_assert(offsetof(CmdSendParams, jbig_encode) == 96);

// CmdEndPage's block.
struct CmdEndPageParams {
  BYTE reserved[24];
  OutputChannel channel;
};
static_assert(sizeof(CmdEndPageParams) == 88);
static_assert(offsetof(CmdEndPageParams, channel) == 24);

// CmdEndDoc's block: only the channel's printer handle is meaningful; the back-end sets kind and
// spool to 0 so the trailer always goes straight to the printer.
struct CmdEndDocParams {
  BYTE reserved[8];
  OutputChannel channel;
};
static_assert(sizeof(CmdEndDocParams) == 72);
static_assert(offsetof(CmdEndDocParams, channel) == 8);

// The back-end's record for the JBIG callback.
//
// capacity: the back-end MUST set it to the bytes of room in `output` (from its start). The sink
// appends after the `count` bytes already there and never writes at or past `capacity`; when the
// encoded data do not fit, the bytes that fit are kept, `count` stops at `capacity`, `overflow`
// is set to 1 and the callback returns 0 (the sheet must then fail, never go out cut short).
// A capacity of 0 or below takes nothing. Size the buffer with JbigOutputBound: it holds a sheet
// of pure noise with room to spare, so only pathological input can still overflow (and fail).
struct JbigEncodeParams {
  BYTE* output;
  LONG count;      // bytes already in the buffer; advanced by the sink
  LONG dl;         // lowest resolution layer to send; negative leaves the encoder's value
  LONG dh;         // highest resolution layer to send; negative leaves the encoder's value
  LONG layers;     // differential layers; negative: lowest layer of at most 640 x 480
  LONG mx;         // maximum adaptive-template offset
  LONG options;    // JBIG option bits
  LONG order;      // JBIG order bits
  LONG l0;         // lines per stripe
  LONG capacity;   // bytes of room in output: set by the back-end
  LONG overflow;   // set to 1 by the sink when data did not fit, else left alone
};
static_assert(sizeof(JbigEncodeParams) == 48);
static_assert(offsetof(JbigEncodeParams, output) == 0);
static_assert(offsetof(JbigEncodeParams, count) == 8);
static_assert(offsetof(JbigEncodeParams, dl) == 12);
static_assert(offsetof(JbigEncodeParams, dh) == 16);
static_assert(offsetof(JbigEncodeParams, layers) == 20);
static_assert(offsetof(JbigEncodeParams, mx) == 24);
static_assert(offsetof(JbigEncodeParams, options) == 28);
static_assert(offsetof(JbigEncodeParams, order) == 32);
static_assert(offsetof(JbigEncodeParams, l0) == 36);
static_assert(offsetof(JbigEncodeParams, capacity) == 40);
static_assert(offsetof(JbigEncodeParams, overflow) == 44);

// A buffer size for the JBIG output of a bitmap of bits_per_line x lines: twice the raw size plus
// room for the stripe ends. An arithmetic coder can expand random data a little past its raw size;
// twice that is far beyond what a halftoned or noise sheet takes.
inline constexpr size_t JbigOutputBound(size_t bits_per_line, size_t lines) {
  return 2 * ((bits_per_line + 7) / 8) * lines + 4096;
}

// The seven exports of a back-end, looked up by these names. Results: 0 failure, else success.
typedef BOOL (WINAPI* PFN_CmdStartDoc)(CmdDocParams* params);
typedef BOOL (WINAPI* PFN_CmdStartPage)(CmdPageParams* params);
typedef BOOL (WINAPI* PFN_CmdSendPage)(CmdSendParams* params);
typedef BOOL (WINAPI* PFN_CmdEndPage)(CmdEndPageParams* params);
typedef BOOL (WINAPI* PFN_CmdEndDoc)(CmdEndDocParams* params);
typedef BOOL (WINAPI* PFN_SendDuplexCmd)(OutputChannel* channel);
typedef BOOL (WINAPI* PFN_EngWritePrinter_safe)(HANDLE printer, LPVOID data, DWORD length, LPDWORD written);

inline constexpr const char kCmdStartDocName[] = "CmdStartDoc";
inline constexpr const char kCmdStartPageName[] = "CmdStartPage";
inline constexpr const char kCmdSendPageName[] = "CmdSendPage";
inline constexpr const char kCmdEndPageName[] = "CmdEndPage";
inline constexpr const char kCmdEndDocName[] = "CmdEndDoc";
inline constexpr const char kSendDuplexCmdName[] = "SendDuplexCmd";
inline constexpr const char kEngWritePrinterSafeName[] = "EngWritePrinter_safe";
