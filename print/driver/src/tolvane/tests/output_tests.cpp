// The shared output code as both back-ends carry it: the channel's write rule, the retrying
// printer write, and exactly seven exports.
#include "backend_test.h"

#include <cstdio>

using namespace tolvane_test;

namespace {

class OutputTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    Install(TOLVANE_C_DLL, u"Pellorytolvane_c.dll");
    duplex_ = Get<PFN_SendDuplexCmd>(kSendDuplexCmdName);
    safe_ = Get<PFN_EngWritePrinter_safe>(kEngWritePrinterSafeName);
    ASSERT_TRUE(duplex_ && safe_);
  }

  PFN_SendDuplexCmd duplex_ = nullptr;
  PFN_EngWritePrinter_safe safe_ = nullptr;
};

const std::string kPause("\x0B\x04\x1B\xD6", 4);

// SendDuplexCmd writes its 4 bytes through whatever channel it is given, so it shows the rule.
TEST_F(OutputTest, ChannelWriteRule) {
  struct Case {
    const char* what;
    DWORD spool, send_now, kind;
    bool sheet_file, header_file;
    LONG index;
    bool ok;
    size_t to_sheet, to_header, to_printer;
  };
  const Case cases[] = {
      {"not spooling", 0, 0, 1, true, true, 0, true, 0, 0, 4},
      {"spooled sheet", 1, 0, 1, true, true, 5, true, 4, 0, 0},
      {"spooled sheet sent now", 1, 1, 1, true, true, 5, true, 4, 0, 4},
      {"spooled header", 1, 0, 0, true, true, 0, true, 0, 4, 0},
      {"spooled header sent now", 1, 1, 0, true, true, 0, true, 0, 4, 4},
      {"last sheet entry", 1, 0, 1, true, true, 2999, true, 4, 0, 0},
      {"sheet past the table", 1, 1, 1, true, true, 3000, false, 0, 0, 0},
      {"negative sheet index", 1, 1, 1, true, true, -1, false, 0, 0, 0},
      {"header past the table", 1, 1, 0, true, true, 3000, false, 0, 0, 0},
      {"no sheet file", 1, 1, 1, false, true, 0, false, 0, 0, 0},
      {"no header file", 1, 1, 0, true, false, 0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartJob();
    std::vector<DWORD> table(kSpoolSheetEntries, 0);
    if (c.index >= 0 && c.index < 3000) table[c.index] = 10;
    OutputChannel ch = PrinterChannel();
    ch.spool = c.spool;
    ch.send_now = c.send_now;
    ch.kind = c.kind;
    ch.spool_index = c.index;
    ch.sheet_sizes = table.data();
    ch.sheet_file = c.sheet_file ? OpenTemp(u"ps1.tmp") : nullptr;
    ch.header_file = c.header_file ? OpenTemp(u"head1.tmp") : nullptr;
    EXPECT_EQ(duplex_(&ch) != 0, c.ok);
    if (ch.sheet_file) CloseHandle(ch.sheet_file);
    if (ch.header_file) CloseHandle(ch.header_file);
    EXPECT_EQ(EndJob(), c.to_printer ? kPause : "");
    if (c.sheet_file) {
      EXPECT_EQ(ReadTemp(u"ps1.tmp"), c.to_sheet ? kPause : "");
    }
    if (c.header_file) {
      EXPECT_EQ(ReadTemp(u"head1.tmp"), c.to_header ? kPause : "");
    }
    if (c.index >= 0 && c.index < 3000) {
      EXPECT_EQ(table[c.index], 10 + c.to_sheet);
    }
  }
}

// Sheets lie back to back in the sheet file: each write goes after the last.
TEST_F(OutputTest, SpooledWritesAppend) {
  StartJob();
  std::vector<DWORD> table(kSpoolSheetEntries, 0);
  OutputChannel ch = PrinterChannel();
  ch.spool = 1;
  ch.kind = kChannelSheet;
  ch.sheet_sizes = table.data();
  ch.sheet_file = OpenTemp(u"ps2.tmp");
  ch.header_file = OpenTemp(u"head2.tmp");
  ASSERT_TRUE(duplex_(&ch));
  ch.spool_index = 1;
  ASSERT_TRUE(duplex_(&ch));
  ASSERT_TRUE(duplex_(&ch));
  CloseHandle(ch.sheet_file);
  CloseHandle(ch.header_file);
  EXPECT_EQ(ReadTemp(u"ps2.tmp"), kPause + kPause + kPause);
  EXPECT_EQ(table[0], 4u);
  EXPECT_EQ(table[1], 8u);
  EXPECT_EQ(table[2], 0u);
}

TEST_F(OutputTest, PrinterWriteRetriesThreeTimesAfterFailures) {
  speed_up_clock(50);
  struct Case {
    int failures;  // WritePrinter calls that fail before one succeeds
    bool ok;
    int left;      // injected failures the write must leave unused
  };
  for (const Case c : {Case{1, true, 0}, Case{3, true, 0}, Case{5, false, 1}}) {
    SCOPED_TRACE(c.failures);
    StartJob();
    winp::spool_short_writes(0, c.failures);
    std::string bytes = "abcdef";
    DWORD written = 99;
    const uint64_t t0 = winp::clock_ms();
    EXPECT_EQ(safe_(printer_, bytes.data(), 6, &written) != 0, c.ok);
    EXPECT_GE(winp::clock_ms() - t0, 150u * std::min(c.failures, 3)) << "150 ms before each retry";
    EXPECT_EQ(written, c.ok ? 6u : 0u);
    // Four calls at most: what is left of the injected failures shows how many were made.
    DWORD n = 0;
    for (int i = 0; i < c.left; ++i) EXPECT_FALSE(WritePrinter(printer_, bytes.data(), 1, &n));
    EXPECT_TRUE(WritePrinter(printer_, bytes.data(), 1, &n));
    EXPECT_EQ(EndJob(), c.ok ? "abcdefa" : "a");
  }
}

// A short write is a failure of the channel, and what was not taken is not written again.
TEST_F(OutputTest, ShortPrinterWriteFailsTheChannel) {
  StartJob();
  winp::spool_short_writes(2, 1);
  OutputChannel ch = PrinterChannel();
  EXPECT_FALSE(duplex_(&ch));
  EXPECT_EQ(EndJob(), kPause.substr(0, 2));
}

// Each back-end shows the seven exports and nothing more.
TEST(BackendExports, SevenExportsEach) {
  for (const char* file : {TOLVANE_C_DLL, TOLVANE_M_DLL}) {
    SCOPED_TRACE(file);
    const std::string cmd = std::string("nm -D --defined-only '") + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      const size_t sp = l.rfind(' ');
      const std::string type = l.size() > 2 && sp != std::string::npos ? l.substr(sp - 1, 1) : "";
      if (type == "T" || type == "W" || type == "D" || type == "B" || type == "i")
        names.push_back(l.substr(sp + 1));
    }
    EXPECT_EQ(pclose(p), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CmdEndDoc", "CmdEndPage", "CmdSendPage", "CmdStartDoc",
                                               "CmdStartPage", "EngWritePrinter_safe", "SendDuplexCmd"}));
  }
}

}  // namespace
