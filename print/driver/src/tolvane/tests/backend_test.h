// What the back-end tests share: a root with the back-end installed where the renderer finds it, a
// spooler job to write into, a JBIG callback over JBIG-KIT the way the renderer's own is, sheets.
#pragma once

#include <backend_abi.h>
#include <root_test.h>

#include <win/kernel.h>
#include <win/spool.h>
#include <winp/spool.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane_test {

// The renderer's callback: JBIG-KIT over one bit plane, its 20-byte header dropped, the output
// bounded by the record's capacity.
int JbigEncode(ULONG width, ULONG lines, BYTE* bitmap, JbigEncodeParams* params);
// How often JbigEncode ran since the last reset, and with which records.
std::vector<JbigEncodeParams>& JbigCalls();

// A 1-bit sheet (rows of bits / 8 bytes, 1 = black): text-like strokes with a band of noise.
std::vector<BYTE> MakeSheet(unsigned bits, unsigned lines, uint32_t seed, bool noise_band = true);
std::vector<BYTE> NoiseSheet(unsigned bits, unsigned lines, uint32_t seed);

// Decodes a standard JBIG file with jbgtopbm; the rows of the PBM it writes (empty on failure).
std::vector<BYTE> DecodeWithJbgtopbm(const std::string& jbg_path, const std::string& pbm_path, unsigned* width,
                                     unsigned* height);
// Reads a raw PBM (P4) file.
std::vector<BYTE> ReadPbm(const std::string& path, unsigned* width, unsigned* height);

// An encoder whose output never fits: it fills the buffer and reports the overflow.
int OverflowEncode(ULONG width, ULONG lines, BYTE* bitmap, JbigEncodeParams* params);

uint32_t Le32(const std::string& s, size_t at);
uint32_t Le16(const std::string& s, size_t at);
uint32_t Be32(const std::string& s, size_t at);
uint32_t Be16(const std::string& s, size_t at);

class BackendTest : public winp::testing::RootTest {
 protected:
  // Installs the built back-end `host_file` as `win_name` in the driver directory's 3 subfolder and
  // loads it from there.
  void Install(const char* host_file, const char16_t* win_name);
  void TearDown() override;
  template <typename Fn>
  Fn Get(const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }
  // A printer with a started document; returns its handle.
  HANDLE StartJob();
  // Ends the document and returns the bytes the printer received.
  std::string EndJob();
  // Sets the root's computer name.
  void SetComputerName(const std::string& name);
  // A new file in the user's temporary folder, as the renderer makes its replay files; and its bytes.
  HANDLE OpenTemp(const char16_t* name);
  std::string ReadTemp(const char16_t* name);

  OutputChannel PrinterChannel() const {
    OutputChannel ch{};
    ch.printer = printer_;
    return ch;
  }

  HMODULE module_ = nullptr;
  HANDLE printer_ = nullptr;
  DWORD job_ = 0;
};

// While it lives, no file of this process grows past `bytes`: a write beyond fails (and does not
// end the process).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  unsigned long old_cur_ = 0;
  bool ok_ = false;
};

// A back-end's whole export table, and the blocks the tests send it built as the renderer builds
// them: job 42 at density 3, sheets on A4 (4960 x 7016) at 600 dpi from the upper tray.
class BackendJobTest : public BackendTest {
 protected:
  // Installs the back-end (see Install) and looks up its six commands.
  void Load(const char* host_file, const char16_t* win_name);

  CmdDocParams Doc();
  CmdPageParams Page(WORD sheet, WORD width, WORD lines);
  CmdSendParams Send(std::vector<BYTE>& sheet, WORD bits, WORD lines, bool two_bits = false,
                     PFN_JbigEncodePage encode = JbigEncode);
  // One sheet: start it with `page`, send `sheet`, end it.
  bool SendSheet(CmdPageParams page, std::vector<BYTE>& sheet, WORD bits, WORD lines, bool two_bits = false,
                 PFN_JbigEncodePage encode = JbigEncode);
  bool EndDoc();

  PFN_CmdStartDoc start_doc_ = nullptr;
  PFN_CmdStartPage start_page_ = nullptr;
  PFN_CmdSendPage send_page_ = nullptr;
  PFN_CmdEndPage end_page_ = nullptr;
  PFN_CmdEndDoc end_doc_ = nullptr;
  PFN_SendDuplexCmd duplex_ = nullptr;
};

}  // namespace tolvane_test
