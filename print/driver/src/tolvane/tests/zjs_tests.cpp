// tolvane_m installed where the renderer finds it, driven through its exports with blocks built
// here; the job is walked chunk by chunk and each page decoded by jbgtopbm.
#include "backend_test.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

using namespace tolvane_test;

namespace {

const std::string kUel = "\x1b%-12345X";

struct Chunk {
  uint32_t size, type, items;
  std::vector<std::pair<uint32_t, uint32_t>> item;  // id, value
  std::string payload;                              // what follows header and items
};

// Splits the job between "JZJZ" and the closing UEL into chunks, checking each header's shape.
std::vector<Chunk> Walk(const std::string& job) {
  std::vector<Chunk> chunks;
  EXPECT_EQ(job.substr(0, 13), kUel + "JZJZ");
  EXPECT_EQ(job.substr(job.size() - kUel.size()), kUel);
  size_t at = 13;
  const size_t end = job.size() - kUel.size();
  while (at + 16 <= end) {
    Chunk c{Be32(job, at), Be32(job, at + 4), Be32(job, at + 8), {}, {}};
    EXPECT_EQ(Be16(job, at + 12), c.items * 12) << "chunk at " << at;
    EXPECT_EQ(Be16(job, at + 14), 0x5A5Au) << "chunk at " << at;
    if (c.size < 16 + c.items * 12 || at + c.size > end) {
      ADD_FAILURE() << "chunk at " << at << " of size " << c.size;
      break;
    }
    for (uint32_t i = 0; i < c.items; ++i) {
      const size_t it = at + 16 + 12 * i;
      EXPECT_EQ(Be32(job, it), 12u);
      EXPECT_EQ(BYTE(job[it + 6]), 1);
      EXPECT_EQ(BYTE(job[it + 7]), 0);
      c.item.emplace_back(Be16(job, it + 4), Be32(job, it + 8));
    }
    c.payload = job.substr(at + 16 + c.items * 12, c.size - 16 - c.items * 12);
    chunks.push_back(c);
    at += c.size;
  }
  EXPECT_EQ(at, end) << "bytes left over after the last chunk";
  return chunks;
}

std::vector<uint32_t> Types(const std::vector<Chunk>& chunks) {
  std::vector<uint32_t> t;
  for (const auto& c : chunks) t.push_back(c.type);
  return t;
}

// A callback that hands back `size` bytes of 0xAB, so the chunking can be seen for any count.
LONG g_fake_size = 0;
int FakeEncode(ULONG, ULONG, BYTE*, JbigEncodeParams* p) {
  if (g_fake_size > p->capacity - p->count) {
    p->overflow = 1;
    return 0;
  }
  std::memset(p->output + p->count, 0xAB, static_cast<size_t>(g_fake_size));
  p->count += g_fake_size;
  return 1;
}

// Each page of the job as a standard JBIG file (its image header chunk, then its data chunks as
// sent, padding included), decoded by JBIG-KIT's jbgtopbm; in page order. A page of two bits per
// pixel is a bi-level image of twice the width, so it decodes to the bits as the renderer packs them.
std::vector<std::vector<BYTE>> DecodePages(const std::string& dir, const std::string& job, std::vector<unsigned>* w,
                                           std::vector<unsigned>* h) {
  std::filesystem::create_directories(dir);
  std::vector<std::vector<BYTE>> pages;
  std::string jbg;
  for (const Chunk& c : Walk(job)) {
    if (c.type == 4) jbg = c.payload;
    if (c.type == 5) jbg += c.payload;
    if (c.type != 6) continue;
    const std::string base = dir + "/page" + std::to_string(pages.size());
    std::ofstream(base + ".jbg", std::ios::binary) << jbg;
    unsigned pw = 0, ph = 0;
    pages.push_back(DecodeWithJbgtopbm(base + ".jbg", base + ".pbm", &pw, &ph));
    w->push_back(pw);
    h->push_back(ph);
  }
  return pages;
}

class ZjsTest : public BackendJobTest {
 protected:
  void SetUp() override {
    BackendJobTest::SetUp();
    Load(TOLVANE_M_DLL, u"Pellorytolvane_m.dll");
  }
  bool StartDoc() {
    CmdDocParams d = Doc();
    return start_doc_(&d);
  }
  // Sheet 1 in two copies, with the paper id and density the page items carry.
  CmdPageParams Page(WORD width, WORD lines, bool two_bits = false, WORD paper_id = 9) {
    CmdPageParams p = BackendJobTest::Page(1, width, lines);
    p.x_res = two_bits ? 120 : 60;
    p.copies = 2;
    p.paper_id = paper_id;
    p.density = 3;
    return p;
  }
  bool Sheet(std::vector<BYTE>& sheet, WORD bits, WORD lines, bool two_bits = false,
             PFN_JbigEncodePage encode = JbigEncode) {
    return SendSheet(Page(two_bits ? bits / 2 : bits, lines, two_bits), sheet, bits, lines, two_bits, encode);
  }
};

// Every page of the job decodes to the sheet sent.
TEST_F(ZjsTest, JobDecodesToTheSheets) {
  struct Case {
    WORD bits, lines;
    bool two_bits;
  };
  const Case cases[] = {{1024, 1500, false}, {640, 300, true}};
  StartJob();
  ASSERT_TRUE(StartDoc());
  std::vector<std::vector<BYTE>> sheets;
  for (const Case& c : cases) {
    sheets.push_back(MakeSheet(c.bits, c.lines, 11 + c.bits));
    std::vector<BYTE> copy = sheets.back();
    ASSERT_TRUE(Sheet(copy, c.bits, c.lines, c.two_bits));
  }
  OutputChannel pause = PrinterChannel();
  ASSERT_TRUE(duplex_(&pause));
  ASSERT_TRUE(EndDoc());
  const std::string job = EndJob();

  const std::vector<Chunk> chunks = Walk(job);
  std::vector<uint32_t> expected = {17, 0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    expected.insert(expected.end(), {2, 4});
    const size_t data = (JbigCalls().at(i).count + 65535) / 65536;
    expected.insert(expected.end(), data, 5);
    expected.insert(expected.end(), {6, 3});
  }
  expected.insert(expected.end(), {11, 1});
  ASSERT_EQ(Types(chunks), expected);
  EXPECT_EQ(chunks[0].size, 88u);
  const uint16_t table[36] = {0,   81,  115, 110, 150, 122, 100, 150, 200, 100, 81,  100, 100, 100, 100, 100, 100, 100,
                              100, 100, 100, 100, 100, 100, 120, 135, 150, 180, 200, 120, 150, 190, 350, 400, 100, 100};
  for (int i = 0; i < 36; ++i) EXPECT_EQ(Be16(chunks[0].payload, 2 * i), table[i]) << i;
  EXPECT_EQ(chunks[1].item, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 1}}));
  size_t k = 2;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    k++;
    const Chunk& bih = chunks[k++];
    ASSERT_EQ(bih.size, 36u);
    std::string want("\x00\x00\x01\x00", 4);
    for (uint32_t v : {uint32_t(c.bits), uint32_t(c.lines), 128u})
      for (int b = 3; b >= 0; --b) want.push_back(char(v >> (8 * b)));
    want += std::string("\x00\x00\x03\x5C", 4);
    EXPECT_EQ(bih.payload, want);
    // Data chunks: 64 KB each, the last padded with zeros to the next multiple of 32 above.
    std::string data;
    while (chunks[k].type == 5) data += chunks[k++].payload;
    const size_t n = JbigCalls().at(i).count;
    EXPECT_EQ(data.size(), n - n % 32 + 32 - (n % 65536 == 0 ? 32 : 0));
    EXPECT_EQ(data.substr(n), std::string(data.size() - n, '\0'));
    k += 2;
  }

  std::vector<unsigned> w, h;
  const auto pages = DecodePages(root() + "/zjs", job, &w, &h);
  ASSERT_EQ(pages.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(w[i], cases[i].bits);
    EXPECT_EQ(h[i], cases[i].lines);
    EXPECT_TRUE(pages[i] == sheets[i]) << "page " << i << " decodes to something else";
  }
}

TEST_F(ZjsTest, DataChunksAndPadding) {
  struct Case {
    LONG encoded;
    std::vector<uint32_t> sizes;  // of the type-5 chunks
  };
  const Case cases[] = {
      {65536, {65552}},
      {64, {112}},
      {100, {144}},
      {65536 + 65536 + 1, {65552, 65552, 48}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    StartJob();
    g_fake_size = c.encoded;
    std::vector<BYTE> sheet(size_t(1024 / 8) * 1024, 0);
    CmdSendParams s = Send(sheet, 1024, 1024, false, FakeEncode);
    ASSERT_TRUE(send_page_(&s));
    EXPECT_EQ(s.encoded_size, uint32_t(c.encoded));
    const std::string job = EndJob();
    std::vector<uint32_t> sizes;
    std::string data;
    for (size_t at = 36; at < job.size(); at += Be32(job, at)) {
      EXPECT_EQ(Be32(job, at + 4), 5u);
      sizes.push_back(Be32(job, at));
      data += job.substr(at + 16, Be32(job, at) - 16);
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(data.substr(0, c.encoded), std::string(c.encoded, '\xAB'));
    EXPECT_EQ(data.find_first_not_of('\0', c.encoded), std::string::npos);
  }
}

TEST_F(ZjsTest, PageItems) {
  struct Case {
    const char* what;
    bool two_bits;
    WORD paper_id;
    uint32_t size, items;
  };
  const Case cases[] = {
      {"A4", false, 9, 184, 14}, {"custom paper", false, 0, 220, 17}, {"1200 dpi", true, 9, 184, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartJob();
    CmdPageParams p = Page(4864, 6784, c.two_bits, c.paper_id);
    p.copies = 3;
    p.media_type = 259;
    p.paper_source = 1;
    p.density = 5;
    ASSERT_TRUE(start_page_(&p));
    const std::string job = EndJob();
    ASSERT_EQ(job.size(), c.size);
    EXPECT_EQ(Be32(job, 0), c.size);
    EXPECT_EQ(Be32(job, 4), 2u);
    EXPECT_EQ(Be32(job, 8), c.items);
    EXPECT_EQ(Be16(job, 12), c.items * 12);
    const uint32_t bpp = c.two_bits ? 2 : 1;
    std::vector<std::pair<uint32_t, uint32_t>> want = {
        {4, 3},  {6, 259},  {3, c.paper_id}, {7, 1}, {12, 4864 * bpp}, {13, 6784}, {8, 600},
        {9, 600}, {22, 1}, {5, 1},          {17, 4864}, {18, 6784},   {16, bpp}};
    if (c.paper_id == 0) want.insert(want.end(), {{24, 4960}, {25, 7016}, {26, 0}});
    want.push_back({0xFF00, 5});
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (size_t at = 16; at + 12 <= job.size(); at += 12) got.emplace_back(Be16(job, at + 4), Be32(job, at + 8));
    EXPECT_EQ(got, want);
  }
}

// The whole job of one small sheet, byte for byte.
const char kGoldenJob[] =
    // UEL, magic
    "1B252D3132333435584A5A4A5A"
    // document table
    "00000058000000110000000000005A5A000000510073006E0096007A0064009600C80064005100640064006400640064"
    "0064006400640064006400640064006400780087009600B400C80078009600BE015E019000640064"
    // start of document
    "00000028000000000000000200185A5A0000000C00010100000000000000000C0002010000000001"
    // start of page
    "000000B8000000020000000E00A85A5A0000000C00040100000000020000000C00060100000001050000000C00030100"
    "000000090000000C00070100000000010000000C000C0100000000200000000C000D0100000000100000000C00080100"
    "000002580000000C00090100000002580000000C00160100000000010000000C00050100000000020000000C00110100"
    "000000200000000C00120100000000100000000C00100100000000010000000CFF00010000000003"
    // JBIG header
    "00000024000000040000000000005A5A000001000000002000000010000000800000035C"
    // JBIG data
    "00000030000000050000000000005A5AFAA595DA778719B92DB84AF42587F29FF140FF02000000000000000000000000"
    // end of JBIG
    "00000010000000060000000000005A5A"
    // end of page
    "00000010000000030000000000005A5A"
    // end of document
    "00000010000000010000000000005A5A"
    // UEL
    "1B252D313233343558";

TEST_F(ZjsTest, GoldenJob) {
  StartJob();
  ASSERT_TRUE(StartDoc());
  std::vector<BYTE> sheet(4 * 16, 0);
  for (size_t i = 0; i < sheet.size(); i += 5) sheet[i] = 0xF0;
  ASSERT_TRUE(Sheet(sheet, 32, 16));
  ASSERT_TRUE(EndDoc());
  const std::string job = EndJob();
  std::string hex;
  for (unsigned char c : job) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  EXPECT_EQ(hex, kGoldenJob);
}

// A sheet of pure noise compresses worse than raw; it still goes out whole and decodes.
TEST_F(ZjsTest, NoiseSheetFitsItsBuffer) {
  StartJob();
  const WORD bits = 4960, lines = 1200;
  std::vector<BYTE> sheet = NoiseSheet(bits, lines, 5);
  ASSERT_TRUE(StartDoc());
  ASSERT_TRUE(Sheet(sheet, bits, lines));
  ASSERT_TRUE(EndDoc());
  EXPECT_GT(JbigCalls().at(0).count, bits / 8 * lines) << "noise takes more than its raw size";
  const std::string job = EndJob();
  std::vector<unsigned> w, h;
  const auto pages = DecodePages(root() + "/zjs", job, &w, &h);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0] == sheet);
}

TEST_F(ZjsTest, FailedWritesAndEncoderFailuresAreReported) {
  // An encoder whose output did not fit: the page fails and no data chunk goes out.
  StartJob();
  std::vector<BYTE> sheet(size_t(64 / 8) * 64, 0);
  CmdSendParams s = Send(sheet, 64, 64, false, OverflowEncode);
  EXPECT_FALSE(send_page_(&s));
  EXPECT_EQ(EndJob().size(), 36u) << "only the image header chunk";

  // A printer that takes nothing: every export fails.
  StartJob();
  winp::spool_short_writes(0, -1);
  speed_up_clock(100);
  EXPECT_FALSE(StartDoc());
  CmdPageParams p = Page(64, 64);
  EXPECT_FALSE(start_page_(&p));
  winp::spool_clear_faults();
  EndJob();
}

// The page items are checked too: a sheet file that fills up after the chunk header fails the page.
TEST_F(ZjsTest, FailedPageItemFailsThePage) {
  HANDLE file = OpenTemp(u"ps.tmp");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::vector<DWORD> table(kSpoolSheetEntries, 0);
  CmdPageParams p = Page(64, 64);
  p.channel.spool = 1;
  p.channel.sheet_file = file;
  p.channel.sheet_sizes = table.data();
  BOOL ok;
  {
    FileSizeLimit limit(16 + 5 * 12);  // the chunk header and five items, no further
    ASSERT_TRUE(limit.ok());
    ok = start_page_(&p);
  }
  CloseHandle(file);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadTemp(u"ps.tmp").size(), 16u + 5 * 12);
  EXPECT_EQ(table[0], 16u + 5 * 12) << "only whole writes are counted";
}

// With replay on, the document start goes to the header file, the page chunks to the sheet file
// with their size in the table, and the end of the document straight to the printer.
TEST_F(ZjsTest, SpooledJobFillsTheReplayFiles) {
  StartJob();
  std::vector<DWORD> table(kSpoolSheetEntries, 0);
  OutputChannel spool = PrinterChannel();
  spool.spool = 1;
  spool.sheet_file = OpenTemp(u"ps.tmp");
  spool.header_file = OpenTemp(u"head.tmp");
  spool.sheet_sizes = table.data();
  CmdDocParams d{};
  d.channel = spool;
  ASSERT_TRUE(start_doc_(&d));
  std::vector<BYTE> sheet = MakeSheet(64, 40, 2);
  CmdPageParams p = Page(64, 40);
  p.channel = spool;
  CmdSendParams s = Send(sheet, 64, 40);
  s.channel = spool;
  CmdEndPageParams e{};
  e.channel = spool;
  ASSERT_TRUE(start_page_(&p) && send_page_(&s) && end_page_(&e));
  CmdEndDocParams end{};
  end.channel = spool;
  ASSERT_TRUE(end_doc_(&end));
  CloseHandle(spool.sheet_file);
  CloseHandle(spool.header_file);
  const std::string printed = EndJob();
  const std::string header = ReadTemp(u"head.tmp");
  const std::string sheets = ReadTemp(u"ps.tmp");

  EXPECT_EQ(printed, std::string("\x00\x00\x00\x10\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x5A\x5A", 16) + kUel);
  EXPECT_EQ(header.size(), 9u + 4 + 88 + 40);
  EXPECT_EQ(header.substr(0, 13), kUel + "JZJZ");
  EXPECT_EQ(sheets.size(), table[0]);
  // The sheet file holds the page's chunks: start of page, image header, data, end of image and page.
  std::vector<uint32_t> types;
  for (size_t at = 0; at + 16 <= sheets.size(); at += Be32(sheets, at)) types.push_back(Be32(sheets, at + 4));
  EXPECT_EQ(types, (std::vector<uint32_t>{2, 4, 5, 6, 3}));
}

}  // namespace
