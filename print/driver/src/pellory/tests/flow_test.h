// The page flow driven directly through the DDI calls, with the stand-in back-end installed in the
// driver directory's 3 folder and the job written to a spooler job of the test queue.
#pragma once

#include "driver_test.h"
#include "stub_backend.h"

#include <job.h>
#include <win/shell.h>
#include <winp/spool.h>

#include <fstream>
#include <sstream>
#include <string>

class FlowTest : public PelloryTest {
 protected:
  void SetUp() override {
    PelloryTest::SetUp();
    if (HasFatalFailure()) return;
    InstallStub(u"Pellorytolvane_c.dll");
  }

  void TearDown() override {
    if (job_) EndDocPrinter(printer_);
    job_ = 0;
    PelloryTest::TearDown();
  }

  void InstallStub(const std::u16string& name) {
    std::u16string path = winp::printer_driver_dir() + u"\\3\\" + name;
    std::filesystem::copy_file(STUB_BACKEND_DLL, host(path), std::filesystem::copy_options::overwrite_existing);
    stub_path_ = path;
  }

  // Opens a spooler job on the queue and starts the document on the record.
  void StartJob(Enabled* e) {
    DOC_INFO_1W info{};
    std::u16string doc = u"flow";
    info.pDocName = doc.data();
    job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(job_, 0u);
    ASSERT_TRUE(pellory::DrvStartDoc(e->so, nullptr, job_));
  }

  // One page with a black square whose side grows with the page number.
  BOOL Page(Enabled* e, int number) {
    if (!pellory::DrvStartPage(e->so)) return FALSE;
    DrawSquare(e, 40 + 8 * number);
    return pellory::DrvSendPage(e->so);
  }

  static void DrawSquare(Enabled* e, LONG side) {
    for (LONG y = 16; y < 16 + side; ++y)
      std::memset(e->pdev->surface_bits + static_cast<size_t>(y) * e->pdev->surface_width + 16, 0,
                  static_cast<size_t>(side));
  }

  std::string JobBytes() const {
    std::ifstream in(winp::job_data_path(job_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The job as tokens: H header, sheet numbers, P pause, T trailer.
  std::string Tokens() const {
    std::istringstream in(JobBytes());
    std::string line, out;
    while (std::getline(in, line)) {
      std::string t;
      if (line.rfind("HEAD", 0) == 0) t = "H";
      else if (line.rfind("SHEET ", 0) == 0) t = line.substr(6);
      else if (line == "PAUSE") t = "P";
      else if (line == "TRAILER") t = "T";
      if (t.empty()) continue;
      out += (out.empty() ? "" : " ") + t;
    }
    return out;
  }

  std::vector<StubCall> Calls() {
    HMODULE m = LoadLibraryW(stub_path_.c_str());
    if (!m) return {};
    auto fn = reinterpret_cast<PFN_StubCalls>(reinterpret_cast<void (*)()>(GetProcAddress(m, "StubCalls")));
    int n = 0;
    const StubCall* c = fn(&n);
    return std::vector<StubCall>(c, c + n);
  }

  // Forgets the calls and the fault of an earlier job of the same test.
  void ResetStub() {
    HMODULE m = LoadLibraryW(stub_path_.c_str());
    ASSERT_NE(m, nullptr);
    auto fn = reinterpret_cast<PFN_StubReset>(reinterpret_cast<void (*)()>(GetProcAddress(m, "StubReset")));
    fn();
  }

  void FailAfter(const char* call, int successes) {
    HMODULE m = LoadLibraryW(stub_path_.c_str());
    ASSERT_NE(m, nullptr);
    auto fn = reinterpret_cast<PFN_StubFailAfter>(reinterpret_cast<void (*)()>(GetProcAddress(m, "StubFailAfter")));
    fn(call, successes);
  }

  // Files the job left in the folders the renderer keeps its working files in.
  size_t JobFilesLeft() {
    size_t n = 0;
    for (int csidl : {CSIDL_TEMPLATES, CSIDL_COMMON_APPDATA}) {
      char folder[MAX_PATH] = {};
      if (SHGetFolderPathA(nullptr, csidl, nullptr, 0, folder) != S_OK || !folder[0]) continue;
      std::u16string w;
      for (const char* s = folder; *s; ++s) w += static_cast<char16_t>(*s);
      std::error_code ec;
      for (auto& entry : std::filesystem::directory_iterator(host(w), ec)) {
        if (entry.path().extension() == ".tmp") ++n;
      }
    }
    return n;
  }

  DWORD job_ = 0;
  std::u16string stub_path_;
};
