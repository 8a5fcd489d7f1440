// tolvane_c installed where the renderer finds it, driven through its exports with blocks built
// here; the job the spooler received is walked frame by frame and its stripes decoded by jbgtopbm.
#include "backend_test.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>

using namespace tolvane_test;

namespace {

struct Frame {
  int code;           // 0 for a NUL pair, else the command code
  std::string bytes;  // the command as sent
  std::string data;   // a stripe's encoded data
};

const std::string kUel = "\x1b%-12345X";
const std::string kTrailer = kUel + "@PJL\r\n@PJL EOJ\r\n" + kUel + "\r\n";

// Splits the binary part of a job into NUL pairs and commands; every command's length byte, and
// for 0x1A its data size, tells where the next one starts. Checks each frame's framing.
std::vector<Frame> Walk(const std::string& job, size_t at, size_t end) {
  std::vector<Frame> frames;
  while (at < end) {
    if (job[at] == 0) {
      EXPECT_EQ(job[at + 1], 0) << "half a NUL pair at " << at;
      frames.push_back({0, job.substr(at, 2), {}});
      at += 2;
      continue;
    }
    EXPECT_EQ(BYTE(job[at]), 0x0B) << "no frame at " << at;
    if (BYTE(job[at]) != 0x0B) break;
    const size_t len = BYTE(job[at + 1]);
    Frame f{BYTE(job[at + 2]), job.substr(at, len), {}};
    unsigned sum = 0;
    for (char c : f.bytes) sum += BYTE(c);
    EXPECT_EQ(sum % 256, 0u) << "checksum of command 0x" << std::hex << f.code;
    at += len;
    if (f.code == 0x1A) {
      const uint32_t n = Le32(f.bytes, 23);
      EXPECT_EQ(Le32(f.bytes, 27), n);
      f.data = job.substr(at, n);
      at += n;
    }
    frames.push_back(f);
  }
  return frames;
}

std::vector<int> Codes(const std::vector<Frame>& frames) {
  std::vector<int> c;
  for (const auto& f : frames) c.push_back(f.code);
  return c;
}

class PjlTest : public BackendJobTest {
 protected:
  void SetUp() override {
    BackendJobTest::SetUp();
    Load(TOLVANE_C_DLL, u"Pellorytolvane_c.dll");
  }

  // One sheet of the given number: start, send, end.
  bool Sheet(std::vector<BYTE>& sheet, WORD number, WORD bits, WORD lines, bool two_bits = false) {
    return SendSheet(Page(number, two_bits ? bits / 2 : bits, lines), sheet, bits, lines, two_bits);
  }
  // Where the binary commands begin: just after the PJL header.
  static size_t BinaryStart(const std::string& job) {
    const std::string enter = "@PJL ENTER LANGUAGE=PL\r\n";
    size_t at = job.find(enter);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? job.size() : at + enter.size();
  }
};

struct SheetCase {
  WORD bits, lines;
  bool two_bits;
  unsigned stripes, last_lines;
};

// Each stripe, given its standard header back, decodes with jbgtopbm into the rows it was made of.
TEST_F(PjlTest, EverySheetIsFramedStripesThatDecodeToTheSheet) {
  const SheetCase cases[] = {
      {256, 6784, false, 14, 128},  // 13 full stripes and one of 128 lines
      {320, 1024, false, 2, 512},   // a multiple of 512: no partial stripe
      {512, 700, true, 2, 188},     // 1200-dpi mode: two bits per pixel
  };
  StartJob();
  CmdDocParams d = Doc();
  ASSERT_TRUE(start_doc_(&d));
  std::vector<std::vector<BYTE>> sheets;
  for (size_t i = 0; i < std::size(cases); ++i) {
    sheets.push_back(MakeSheet(cases[i].bits, cases[i].lines, 7 + unsigned(i)));
    std::vector<BYTE> copy = sheets.back();
    ASSERT_TRUE(Sheet(copy, WORD(i + 1), cases[i].bits, cases[i].lines, cases[i].two_bits));
    EXPECT_EQ(copy, sheets.back()) << "the renderer's bitmap is left alone";
  }
  ASSERT_TRUE(EndDoc());
  const std::string job = EndJob();

  ASSERT_GE(job.size(), kTrailer.size());
  EXPECT_EQ(job.substr(job.size() - kTrailer.size()), kTrailer);
  const std::vector<Frame> frames = Walk(job, BinaryStart(job), job.size() - kTrailer.size());
  std::vector<int> expected = {0, 0x11, 0, 0x15, 0x1F, 0, 0x1E};
  for (const auto& c : cases) {
    expected.insert(expected.end(), {0, 0x12, 0, 0x13, 0, 0x19, 0, 0x0C});
    expected.insert(expected.end(), c.stripes, 0x1A);
    expected.insert(expected.end(), {0x1D, 0, 0x18});
  }
  expected.push_back(0x17);
  ASSERT_EQ(Codes(frames), expected);

  size_t f = 7;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SheetCase& c = cases[i];
    f += 7;
    const Frame& image = frames[f++];
    ASSERT_EQ(image.code, 0x0C);
    EXPECT_EQ(Le16(image.bytes, 5), c.two_bits ? c.bits / 2u : c.bits) << "the 0x0C width is in pixels";
    EXPECT_EQ(Le16(image.bytes, 7), c.lines);
    EXPECT_EQ(BYTE(image.bytes[4]), 0x20);
    std::vector<BYTE> stacked;
    for (unsigned s = 0; s < c.stripes; ++s) {
      const Frame& st = frames[f++];
      ASSERT_EQ(st.bytes.size(), 48u);
      const unsigned lines = s + 1 == c.stripes ? c.last_lines : 512;
      EXPECT_EQ(st.bytes.substr(0, 7), std::string("\x0B\x30\x1A\x00\x00\x01\x00", 7));
      EXPECT_EQ(Le32(st.bytes, 7), c.bits) << "stripes carry the bits per line";
      EXPECT_EQ(Le32(st.bytes, 11), lines);
      EXPECT_EQ(Le32(st.bytes, 15), lines);
      EXPECT_EQ(st.bytes.substr(19, 4), std::string("\x00\x00\x03\x58", 4));
      EXPECT_EQ(Le32(st.bytes, 31), 0u);
      EXPECT_EQ(Le32(st.bytes, 35), s * 512);
      EXPECT_EQ(Le32(st.bytes, 39), 3u);
      EXPECT_EQ(Le32(st.bytes, 43), 0u);
      // The standard header: the same fields, big-endian.
      std::string bih = st.bytes.substr(3, 4);
      for (uint32_t v : {uint32_t(c.bits), uint32_t(lines), uint32_t(lines)})
        for (int k = 3; k >= 0; --k) bih.push_back(char(v >> (8 * k)));
      bih += st.bytes.substr(19, 4);
      const std::string jbg = root() + "/stripe.jbg", pbm = root() + "/stripe.pbm";
      std::ofstream(jbg, std::ios::binary) << bih << st.data;
      unsigned w = 0, h = 0;
      std::vector<BYTE> rows = DecodeWithJbgtopbm(jbg, pbm, &w, &h);
      ASSERT_FALSE(rows.empty()) << "sheet " << i << " stripe " << s;
      EXPECT_EQ(w, c.bits);
      EXPECT_EQ(h, lines);
      stacked.insert(stacked.end(), rows.begin(), rows.end());
    }
    EXPECT_TRUE(stacked == sheets[i]) << "sheet " << i << " decodes to something else";
    f += 3;
  }
}

TEST_F(PjlTest, DocumentAndPageCommandsCarryTheBlocks) {
  StartJob();
  CmdDocParams d = Doc();
  d.watermark = 1;
  d.duplex_bits = kDocManualDuplex;
  d.poster = 1;
  d.option36 = 5;
  d.job_id = 0x01020304;
  d.density = 4;
  ASSERT_TRUE(start_doc_(&d));
  struct MediaCase {
    WORD media;
    BYTE code;
  };
  const MediaCase media[] = {{1, 0}, {2, 3}, {257, 0}, {259, 2}, {261, 6}, {263, 5}, {286, 4}, {289, 1}};
  for (const auto& m : media) {
    CmdPageParams p = Page(7, 64, 8);
    p.media_type = m.media;
    p.copies = 0x0203;
    p.extra_code1 = 0x0405;
    p.extra_code2 = 0x0607;
    ASSERT_TRUE(start_page_(&p));
  }
  std::vector<BYTE> sheet(8 * 8, 0);
  CmdSendParams s = Send(sheet, 64, 8);
  s.statistic = 1000 * (5 + 64 * 6 + 4096 * 7);
  ASSERT_TRUE(send_page_(&s));
  const std::string job = EndJob();
  const std::vector<Frame> frames = Walk(job, BinaryStart(job), job.size());
  ASSERT_GE(frames.size(), 7 + 5 * std::size(media) + 4);
  EXPECT_EQ(frames[1].bytes, std::string("\x0B\x09\x11\xC4\x04\x03\x02\x01", 8) + frames[1].bytes[8]);
  EXPECT_EQ(frames[3].bytes.substr(0, 4), std::string("\x0B\x05\x15\x04", 4));
  EXPECT_EQ(frames[4].bytes.substr(0, 4), std::string("\x0B\x05\x1F\x01", 4));
  const std::string fixed = std::string("\x0B\x24\x1E\x00\x1E\x24\x26\x2F\x50\x06\x20\x20\x20\x28\x2C", 15) +
                            std::string(18, ' ') + std::string("\x0A\x00", 2);
  EXPECT_EQ(frames[6].bytes.substr(0, 35), std::string(fixed.data(), 35));
  EXPECT_EQ(frames[6].bytes.size(), 36u);
  for (size_t i = 0; i < std::size(media); ++i) {
    const Frame& page = frames[7 + 5 * i + 1];
    ASSERT_EQ(page.code, 0x12);
    EXPECT_EQ(page.bytes.substr(0, 17), std::string("\x0B\x12\x12\x09", 4) + char(media[i].code) +
                                            std::string("\x3C\x3C\x02\x00\x03\x02\x05\x04\x07\x06\x07\x00", 12))
        << "media type " << media[i].media;
    const Frame& size = frames[7 + 5 * i + 3];
    ASSERT_EQ(size.code, 0x13);
    EXPECT_EQ(size.bytes.substr(0, 11), std::string("\x0B\x0C\x13\x60\x13\x68\x1B\x40\x00\x08\x00", 11));
  }
  const Frame& stat = frames[7 + 5 * std::size(media)];
  EXPECT_EQ(stat.bytes.substr(0, 6), std::string("\x0B\x07\x19\x05\x06\x07", 6));
}

TEST_F(PjlTest, ZeroStatisticAndFixedCommands) {
  StartJob();
  std::vector<BYTE> sheet(4 * 2, 0);
  CmdSendParams s = Send(sheet, 32, 2);
  ASSERT_TRUE(send_page_(&s));
  CmdEndPageParams e{};
  e.channel = PrinterChannel();
  ASSERT_TRUE(end_page_(&e));
  OutputChannel ch = PrinterChannel();
  ASSERT_TRUE(duplex_(&ch));
  ASSERT_TRUE(EndDoc());
  const std::string job = EndJob();
  EXPECT_EQ(job.substr(0, 7), std::string("\x0B\x07\x19\x00\x00\x00\xD5", 7));
  const std::string tail = std::string("\x0B\x06\x1D\x00\x00\xD2\x00\x00\x0B\x04\x18\xD9\x0B\x04\x1B\xD6", 16) +
                           std::string("\x0B\x04\x17\xDA", 4) + kTrailer;
  ASSERT_GE(job.size(), tail.size());
  EXPECT_EQ(job.substr(job.size() - tail.size()), tail);
  EXPECT_EQ(s.encoded_size, 48 + JbigCalls().at(0).count) << "one stripe: its command and its data";
}

// The job of one small sheet, with the computer name and the minute fixed.
TEST_F(PjlTest, GoldenJob) {
  SetComputerName("PRNHST");
  std::string job;
  SYSTEMTIME before{}, after{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    StartJob();
    GetLocalTime(&before);
    CmdDocParams d = Doc();
    ASSERT_TRUE(start_doc_(&d));
    GetLocalTime(&after);
    std::vector<BYTE> sheet(4 * 16, 0);
    for (size_t i = 0; i < sheet.size(); i += 5) sheet[i] = 0xF0;
    ASSERT_TRUE(Sheet(sheet, 1, 32, 16));
    ASSERT_TRUE(EndDoc());
    job = EndJob();
    if (before.wMinute == after.wMinute && before.wHour == after.wHour) break;
  }
  char time[32];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d:%02d:%04d", before.wMinute, before.wHour, before.wDay,
                before.wMonth, before.wYear);
  const std::string owner = std::string("P\0R\0N\0H\0S\0T\0", 12);
  const std::string head = kUel + "@PJL\r\n@PJL LANGUAGEVERSION=1.0\r\n@PJL JOBTIME=" + time +
                           "\r\n@PJL JOBOWNER=\"" + owner + "\"\r\n@PJL ENTER LANGUAGE=PL\r\n";
  const BYTE binary[] = {
      0x00, 0x00, 0x0B, 0x09, 0x11, 0x00, 0x2A, 0x00, 0x00, 0x00, 0xB1, 0x00, 0x00, 0x0B, 0x05, 0x15, 0x03, 0xD8,
      0x0B, 0x05, 0x1F, 0x00, 0xD1, 0x00, 0x00, 0x0B, 0x24, 0x1E, 0x00, 0x1E, 0x24, 0x26, 0x2F, 0x50, 0x06, 0x20,
      0x20, 0x20, 0x28, 0x2C, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
      0x20, 0x20, 0x20, 0x20, 0x0A, 0x00, 0xC8,
      // sheet 1
      0x00, 0x00, 0x0B, 0x12, 0x12, 0x09, 0x06, 0x3C, 0x3C, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x46, 0x00, 0x00, 0x0B, 0x0C, 0x13, 0x60, 0x13, 0x68, 0x1B, 0x20, 0x00, 0x10, 0x00, 0xB0, 0x00, 0x00,
      0x0B, 0x07, 0x19, 0x00, 0x00, 0x00, 0xD5, 0x00, 0x00, 0x0B, 0x12, 0x0C, 0x00, 0x20, 0x20, 0x00, 0x10, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x87};
  std::string expected = head + std::string(reinterpret_cast<const char*>(binary), sizeof binary);
  // The one stripe: its command, JBIG-KIT's bytes for this sheet, then the page and document ends.
  const BYTE stripe[] = {
      0x0B, 0x30, 0x1A, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x03, 0x58, 0x14, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE4,
      // data
      0xFA, 0xA5, 0x95, 0xDA, 0x77, 0x87, 0x19, 0xB9, 0x2D, 0xB8, 0x4A, 0xF4, 0x25, 0x87, 0xF2, 0x9F, 0xF1, 0x40,
      0xFF, 0x02,
      // 0x1D, NUL pair, 0x18, 0x17
      0x0B, 0x06, 0x1D, 0x00, 0x00, 0xD2, 0x00, 0x00, 0x0B, 0x04, 0x18, 0xD9, 0x0B, 0x04, 0x17, 0xDA};
  expected += std::string(reinterpret_cast<const char*>(stripe), sizeof stripe) + kTrailer;
  EXPECT_EQ(job, expected);
}

// Noise compresses worse than raw: every stripe still fits its buffer and the sheet goes out whole.
// An encoder that reports its output did not fit fails the sheet before any image byte is sent.
TEST_F(PjlTest, NoiseSheetFitsAndOverflowFailsTheSheet) {
  StartJob();
  const WORD bits = 4960, lines = 1100;
  std::vector<BYTE> sheet = NoiseSheet(bits, lines, 9);
  CmdSendParams s = Send(sheet, bits, lines);
  ASSERT_TRUE(send_page_(&s));
  ASSERT_EQ(JbigCalls().size(), 3u);
  EXPECT_GT(JbigCalls()[0].count, bits / 8 * 512) << "noise takes more than its raw size";
  const std::string job = EndJob();
  EXPECT_EQ(s.encoded_size, 3 * 48 + JbigCalls()[0].count + JbigCalls()[1].count + JbigCalls()[2].count);
  EXPECT_EQ(job.size(), 7 + 2 + 18 + s.encoded_size);

  StartJob();
  CmdSendParams bad = Send(sheet, bits, lines, false);
  bad.jbig_encode = OverflowEncode;
  EXPECT_FALSE(send_page_(&bad));
  EXPECT_EQ(EndJob(), std::string("\x0B\x07\x19\x00\x00\x00\xD5\x00\x00", 9)) << "no 0x0C, no stripes";
}

// Every write counts, the NUL pairs included: a sheet file that fills up before the last pair
// fails the page, and a printer that takes nothing fails the document start.
TEST_F(PjlTest, FailedWritesAreReported) {
  HANDLE file = OpenTemp(u"ps.tmp");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::vector<DWORD> table(kSpoolSheetEntries, 0);
  CmdPageParams p = Page(1, 64, 64);
  p.channel.spool = 1;
  p.channel.sheet_file = file;
  p.channel.sheet_sizes = table.data();
  BOOL ok;
  {
    FileSizeLimit limit(2 + 18 + 2 + 12);  // all but the closing NUL pair
    ASSERT_TRUE(limit.ok());
    ok = start_page_(&p);
  }
  CloseHandle(file);
  EXPECT_FALSE(ok);
  EXPECT_EQ(table[0], 34u);

  speed_up_clock(100);
  StartJob();
  winp::spool_short_writes(0, -1);
  CmdDocParams d = Doc();
  EXPECT_FALSE(start_doc_(&d));
  std::vector<BYTE> sheet(8 * 8, 0);
  CmdSendParams s = Send(sheet, 64, 8);
  EXPECT_FALSE(send_page_(&s));
  CmdEndPageParams e{};
  e.channel = PrinterChannel();
  EXPECT_FALSE(end_page_(&e));
  EXPECT_FALSE(EndDoc());
  winp::spool_clear_faults();
}

// With replay on, the job header goes to the header file, each sheet to the sheet file with its
// size in the table, and the trailer straight to the printer whatever the channel asked for.
TEST_F(PjlTest, SpooledJobFillsTheReplayFiles) {
  StartJob();
  std::vector<DWORD> table(kSpoolSheetEntries, 0);
  OutputChannel spool = PrinterChannel();
  spool.spool = 1;
  spool.sheet_file = OpenTemp(u"ps.tmp");
  spool.header_file = OpenTemp(u"head.tmp");
  spool.sheet_sizes = table.data();
  CmdDocParams d = Doc();
  d.channel = spool;
  ASSERT_TRUE(start_doc_(&d));
  std::vector<BYTE> sheet = MakeSheet(64, 40, 1);
  for (LONG i = 0; i < 2; ++i) {
    spool.spool_index = i;
    CmdPageParams p = Page(1, 64, 40);  // the same sheet twice, as a copy
    p.channel = spool;
    CmdSendParams s = Send(sheet, 64, 40);
    s.channel = spool;
    s.channel.header_file = nullptr;
    CmdEndPageParams e{};
    e.channel = spool;
    ASSERT_TRUE(start_page_(&p) && send_page_(&s) && end_page_(&e));
  }
  CmdEndDocParams e{};
  e.channel = spool;
  ASSERT_TRUE(end_doc_(&e));
  CloseHandle(spool.sheet_file);
  CloseHandle(spool.header_file);
  const std::string printed = EndJob();
  const std::string header = ReadTemp(u"head.tmp");
  const std::string sheets = ReadTemp(u"ps.tmp");

  EXPECT_EQ(printed, std::string("\x0B\x04\x17\xDA", 4) + kTrailer);
  ASSERT_EQ(header.substr(0, kUel.size()), kUel);
  EXPECT_EQ(Codes(Walk(header, BinaryStart(header), header.size())),
            (std::vector<int>{0, 0x11, 0, 0x15, 0x1F, 0, 0x1E}));
  ASSERT_GT(table[0], 0u);
  EXPECT_EQ(table[0], table[1]) << "two identical sheets";
  EXPECT_EQ(table[2], 0u);
  EXPECT_EQ(sheets.size(), size_t(table[0]) + table[1]);
  EXPECT_EQ(sheets.substr(0, table[0]), sheets.substr(table[0]));
  EXPECT_EQ(Codes(Walk(sheets, 0, table[0])),
            (std::vector<int>{0, 0x12, 0, 0x13, 0, 0x19, 0, 0x0C, 0x1A, 0x1D, 0, 0x18}));
}

}  // namespace
