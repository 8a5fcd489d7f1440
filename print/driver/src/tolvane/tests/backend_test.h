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

  OutputChannel PrinterChannel() const {
    OutputChannel ch{};
    ch.printer = printer_;
    return ch;
  }

  HMODULE module_ = nullptr;
  HANDLE printer_ = nullptr;
  DWORD job_ = 0;
};

}  // namespace tolvane_test
