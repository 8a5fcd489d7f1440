// A job through the engine's host with the installed driver and the stand-in back-end installed
// under the name the queue's driver selects.
#include "flow_test.h"

#include <winp/printhost.h>

namespace {

class HostFlow : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::copy_file(PELLORY_DLL, host(winp::printer_driver_dir() + u"\\3\\Pellory.dll"),
                               std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(HostFlow, PagesReachTheJobFile) {
  const char16_t other[] = u"TESSARO T7420 Series";
  winp::DriverSetup driver;
  driver.name = other;
  driver.driver_file = u"Pellory.dll";
  driver.config_file = u"PelloryTestUi.dll";
  ASSERT_EQ(winp::add_printer_driver(driver), 0u);
  AddQueue({}, other);
  std::filesystem::remove(host(stub_path_));
  InstallStub(u"Pellorytolvane_m.dll");

  DriverDevmode d = MakeDevmode();
  d.dm.dmPaperSize = DMPAPER_A6;
  d.dm.dmCopies = 2;
  d.dm.dmCollate = DMCOLLATE_TRUE;
  DWORD error = 0;
  auto dc = winp::print::DeviceContext::create(kQueue, &d.dm, &error);
  ASSERT_NE(dc, nullptr) << "error " << error;
  job_ = dc->start_doc(u"two pages");
  ASSERT_NE(job_, 0u);
  for (LONG side : {100, 200}) {
    winp::print::DisplayList page;
    page.fill_rect(RECTL{50, 50, 50 + side, 50 + side}, winp::print::Brush::grey(0));
    ASSERT_TRUE(dc->end_page(page));
  }
  ASSERT_TRUE(dc->end_doc());
  DWORD job = job_;
  dc.reset();
  job_ = 0;  // the host ended the spooler job
  std::string bytes;
  {
    std::ifstream in(winp::job_data_path(job), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  job_ = job;
  EXPECT_EQ(Tokens(), "H 1 2 1 2 T");
  job_ = 0;
  // The black squares reached the sheets: 100 x 100 and 200 x 200 dots.
  EXPECT_NE(bytes.find("DATA 10000 "), std::string::npos);
  EXPECT_NE(bytes.find("DATA 40000 "), std::string::npos);
  EXPECT_EQ(JobFilesLeft(), 0u);
}

}  // namespace
