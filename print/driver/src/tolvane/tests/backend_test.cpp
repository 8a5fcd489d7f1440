/*
 * Drives a back-end library the way a renderer would, with generated sheets and a JBIG-KIT
 * callback, and hands back the bytes the printer received. A test loads the library into a fresh
 * driver directory, starts a job, sends command blocks whose channel points at that job's printer,
 * and ends the job to read its data. StartJob has to come before any block is built, because the
 * printer handle is copied into the block. The callback logs each call in one process-wide list,
 * which Install empties. The remaining code makes sheets, decodes results and provokes failures
 * such as a full buffer or a file size limit.
 */
#include "backend_test.h"

extern "C" {
#include <jbig.h>
}

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tolvane_test {

namespace {

// State kept across the many output calls of one encode: the header may arrive split, so the bytes
// skipped so far are counted here.
struct Sink {
  JbigEncodeParams* p;
  size_t skipped = 0;
};

void SinkOut(unsigned char* start, size_t len, void* file) {
  Sink* s = static_cast<Sink*>(file);
  // The bi-level image header comes first; the back-ends make their own.
  while (len && s->skipped < 20) {
    ++start;
    --len;
    ++s->skipped;
  }
  JbigEncodeParams* p = s->p;
  if (!len) return;
  // Past the capacity the data is dropped and flagged, but encoding runs on. With capacity 100,
  // count 90 and 25 new bytes, 10 are copied, count becomes 100 and overflow 1; later calls find
  // no room.
  const long room = p->capacity > p->count ? long(p->capacity) - p->count : 0;
  const size_t take = std::min<size_t>(len, static_cast<size_t>(room));
  if (take) std::memcpy(p->output + p->count, start, take);
  p->count += static_cast<LONG>(take);
  if (take < len) p->overflow = 1;
}

}  // namespace

std::vector<JbigEncodeParams>& JbigCalls() {
  static std::vector<JbigEncodeParams> calls;
  return calls;
}

int JbigEncode(ULONG width, ULONG lines, BYTE* bitmap, JbigEncodeParams* p) {
  Sink sink{p};
  unsigned char* planes[1] = {bitmap};
  jbg_enc_state s;
  jbg_enc_init(&s, width, lines, 1, planes, SinkOut, &sink);
  // A negative layer count lets JBIG-KIT choose one whose lowest resolution fits 640 x 480. This
  // precedes the range call, which is checked against the number of layers.
  if (p->layers >= 0)
    jbg_enc_layers(&s, p->layers);
  else
    jbg_enc_lrlmax(&s, 640, 480);
  jbg_enc_lrange(&s, p->dl, p->dh);
  jbg_enc_options(&s, p->order, p->options, p->l0, p->mx, 0);
  jbg_enc_out(&s);
  jbg_enc_free(&s);
  // Logged after the encode, so count and overflow are results. The output pointer in the copy may
  // dangle once the back-end has freed its buffer.
  JbigCalls().push_back(*p);
  return p->overflow ? 0 : 1;
}

// The same arguments give the same sheet, as mt19937's sequence is fixed by the standard. bits is
// expected to be a multiple of 8, because a row holds bits / 8 whole bytes.
std::vector<BYTE> MakeSheet(unsigned bits, unsigned lines, uint32_t seed, bool noise_band) {
  const size_t row = bits / 8;
  std::vector<BYTE> s(row * lines, 0);
  std::mt19937 rng(seed);
  // Strokes: short horizontal runs on a baseline grid, like lines of text.
  for (unsigned y = 0; y < lines; ++y) {
    // 24 lines with strokes alternate with 24 blank ones.
    if ((y / 24) % 2) continue;
    for (unsigned k = 0; k < bits / 64; ++k) {
      // Runs are 4 to 27 pixels long and clipped at the right edge. The leftmost pixel is the high
      // bit: x = 10 sets 0x20 in byte 1.
      unsigned x0 = rng() % bits, len = 4 + rng() % 24;
      for (unsigned x = x0; x < std::min(bits, x0 + len); ++x) s[y * row + x / 8] |= BYTE(0x80 >> (x % 8));
    }
  }
  // The noise replaces the strokes, from a third of the way down and for at most 200 lines: 2338
  // to 2537 on a sheet of 7016.
  if (noise_band)
    for (unsigned y = lines / 3; y < lines / 3 + std::min(lines / 6, 200u); ++y)
      for (size_t i = 0; i < row; ++i) s[y * row + i] = static_cast<BYTE>(rng());
  return s;
}

// Random bytes throughout, which JBIG can hardly compress: a hard case for output buffers.
std::vector<BYTE> NoiseSheet(unsigned bits, unsigned lines, uint32_t seed) {
  std::vector<BYTE> s(size_t(bits / 8) * lines);
  std::mt19937 rng(seed);
  for (auto& b : s) b = static_cast<BYTE>(rng());
  return s;
}

std::vector<BYTE> ReadPbm(const std::string& path, unsigned* width, unsigned* height) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  in >> magic;
  if (magic != "P4") return {};
  // A PBM header may have comment lines before either number, so both are read through this.
  auto number = [&]() {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string c;
      std::getline(in, c);
      in >> std::ws;
    }
    unsigned v = 0;
    in >> v;
    return v;
  };
  *width = number();
  *height = number();
  // Exactly one whitespace byte separates the height from the pixels. Skipping more could swallow
  // pixel bytes that look like spaces.
  in.get();
  std::vector<BYTE> rows(size_t((*width + 7) / 8) * *height);
  in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
  // A file shorter than its header promises gives an empty result, though width and height are
  // already set.
  if (!in) return {};
  return rows;
}

std::vector<BYTE> DecodeWithJbgtopbm(const std::string& jbg, const std::string& pbm, unsigned* width,
                                     unsigned* height) {
  const std::string cmd = "jbgtopbm '" + jbg + "' '" + pbm + "' 2>/dev/null";
  // A missing jbgtopbm ends here too, so an empty result does not by itself mean bad JBIG data.
  if (std::system(cmd.c_str()) != 0) return {};
  return ReadPbm(pbm, width, height);
}

// The BYTE casts stop sign extension: without them a char of 0xF0 would set all the higher bits.
// The caller makes sure the bytes exist.
uint32_t Le16(const std::string& s, size_t at) { return BYTE(s[at]) | BYTE(s[at + 1]) << 8; }
uint32_t Le32(const std::string& s, size_t at) { return Le16(s, at) | Le16(s, at + 2) << 16; }
uint32_t Be16(const std::string& s, size_t at) { return BYTE(s[at]) << 8 | BYTE(s[at + 1]); }
uint32_t Be32(const std::string& s, size_t at) { return Be16(s, at) << 16 | Be16(s, at + 2); }

void BackendTest::Install(const char* host_file, const char16_t* win_name) {
  const std::u16string dir = winp::printer_driver_dir() + u"\\3";
  const std::string host_dir = host(dir);
  std::filesystem::create_directories(host_dir);
  std::filesystem::copy_file(host_file, host_dir + "/" + winp::u16_to_utf8(win_name),
                             std::filesystem::copy_options::overwrite_existing);
  module_ = LoadLibraryW((dir + u"\\" + win_name).c_str());
  ASSERT_NE(module_, nullptr) << GetLastError();
  JbigCalls().clear();
}

void BackendTest::TearDown() {
  // Injected faults go first, so that they cannot disturb the closing calls. The library is freed
  // before the base class takes down the root it was loaded from.
  winp::spool_clear_faults();
  if (printer_) {
    EndDocPrinter(printer_);
    ClosePrinter(printer_);
  }
  if (module_) FreeLibrary(module_);
  RootTest::TearDown();
}

// Uses EXPECT because ASSERT needs a function returning void; after a failure the handle may be
// unusable. The driver is added before the printer that names it.
HANDLE BackendTest::StartJob() {
  winp::DriverSetup d;
  d.name = u"TESSARO T7415 Series";
  d.driver_file = u"Pellory.dll";
  EXPECT_EQ(winp::add_printer_driver(d), 0u);
  winp::PrinterSetup p;
  p.name = u"T7415";
  p.driver = d.name;
  EXPECT_EQ(winp::add_printer(p), 0u);
  std::u16string name = p.name;
  EXPECT_TRUE(OpenPrinterW(name.data(), &printer_, nullptr));
  DOC_INFO_1W doc{nullptr, nullptr, nullptr};
  job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&doc));
  EXPECT_NE(job_, 0u);
  return printer_;
}

std::string BackendTest::EndJob() {
  EXPECT_TRUE(EndDocPrinter(printer_));
  ClosePrinter(printer_);
  // Tells TearDown that the printer is already closed.
  printer_ = nullptr;
  return read_file(winp::job_data_path(job_));
}

HANDLE BackendTest::OpenTemp(const char16_t* name) {
  std::u16string path = winp::user_temp_dir() + u"\\" + name;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  return h;
}

std::string BackendTest::ReadTemp(const char16_t* name) {
  return read_file(host(winp::user_temp_dir() + u"\\" + name));
}

// Leaves the buffer untouched. The count equals the capacity and so is in range, which leaves the
// overflow flag and the 0 result as the signs of failure.
int OverflowEncode(ULONG, ULONG, BYTE*, JbigEncodeParams* p) {
  p->count = p->capacity;
  p->overflow = 1;
  return 0;
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  // By default this signal ends the process; ignored, the write fails with an error the back-end
  // can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  old_cur_ = old.rlim_cur;
  rlimit small = old;
  // Lowers the soft limit alone: an unprivileged process could not raise the hard one again in the
  // destructor.
  small.rlim_cur = bytes;
  ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  rlimit r{};
  getrlimit(RLIMIT_FSIZE, &r);
  r.rlim_cur = old_cur_;
  setrlimit(RLIMIT_FSIZE, &r);
}

void BackendJobTest::Load(const char* host_file, const char16_t* win_name) {
  Install(host_file, win_name);
  // A failed ASSERT leaves Install but not this function; without the check the lookups would run
  // on a null module.
  if (::testing::Test::HasFatalFailure()) return;
  start_doc_ = Get<PFN_CmdStartDoc>(kCmdStartDocName);
  start_page_ = Get<PFN_CmdStartPage>(kCmdStartPageName);
  send_page_ = Get<PFN_CmdSendPage>(kCmdSendPageName);
  end_page_ = Get<PFN_CmdEndPage>(kCmdEndPageName);
  end_doc_ = Get<PFN_CmdEndDoc>(kCmdEndDocName);
  duplex_ = Get<PFN_SendDuplexCmd>(kSendDuplexCmdName);
  ASSERT_TRUE(start_doc_ && start_page_ && send_page_ && end_page_ && end_doc_ && duplex_);
}

CmdDocParams BackendJobTest::Doc() {
  CmdDocParams d{};
  d.job_id = 42;
  d.density = 3;
  d.channel = PrinterChannel();
  return d;
}

CmdPageParams BackendJobTest::Page(WORD sheet, WORD width, WORD lines) {
  CmdPageParams p{};
  p.printer_paper_code = 9;
  p.media_type = 261;
  p.x_res = 60;
  p.y_res = 60;
  p.paper_source = 2;
  p.copies = 1;
  p.sheet_number = sheet;
  p.paper_width = 4960;
  p.paper_height = 7016;
  p.image_width = width;
  p.image_height = lines;
  p.sent_width = width;
  p.sent_height = lines;
  p.channel = PrinterChannel();
  return p;
}

// The block points into `sheet`, which must outlive it and not be resized before the send.
CmdSendParams BackendJobTest::Send(std::vector<BYTE>& sheet, WORD bits, WORD lines, bool two_bits,
                                   PFN_JbigEncodePage encode) {
  CmdSendParams s{};
  s.two_bits = two_bits;
  s.flags3 = 0x20;
  s.bits_per_line = bits;
  s.lines = lines;
  s.bitmap = sheet.data();
  s.channel = PrinterChannel();
  s.jbig_encode = encode;
  return s;
}

// `page` is a copy, so what the back-end writes into the block does not reach the caller. The
// first failing command stops the sequence, and no page end is sent.
bool BackendJobTest::SendSheet(CmdPageParams page, std::vector<BYTE>& sheet, WORD bits, WORD lines, bool two_bits,
                               PFN_JbigEncodePage encode) {
  CmdSendParams s = Send(sheet, bits, lines, two_bits, encode);
  CmdEndPageParams e{};
  e.channel = PrinterChannel();
  return start_page_(&page) && send_page_(&s) && end_page_(&e);
}

bool BackendJobTest::EndDoc() {
  CmdEndDocParams e{};
  e.channel = PrinterChannel();
  return end_doc_(&e);
}

// Appends the name, then resets the root before reading it back, so a setting that did not take
// effect fails here and not later in a job comparison.
void BackendTest::SetComputerName(const std::string& name) {
  std::ofstream(root() + "/machine.conf", std::ios::app) << "computer=" << name << "\n";
  winp::root_reset();
  DWORD n = 64;
  WCHAR buf[64];
  ASSERT_TRUE(GetComputerNameW(buf, &n));
  ASSERT_EQ(winp::u16_to_utf8(std::u16string(buf, n)), name);
}

}  // namespace tolvane_test
