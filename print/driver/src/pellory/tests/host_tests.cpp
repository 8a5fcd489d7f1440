// The installed driver as the engine's host loads and enables it for a queue.
#include "driver_test.h"

#include <winp/printhost.h>

#include <filesystem>

namespace {

class Host : public PelloryTest {
 protected:
  void SetUp() override {
    PelloryTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::copy_file(PELLORY_DLL, host(winp::printer_driver_dir() + u"\\3\\Pellory.dll"),
                               std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(Host, EnablesTheInstalledDriver) {
  DriverDevmode d = MakeDevmode();
  d.dm.dmOrientation = DMORIENT_LANDSCAPE;
  DWORD error = 0;
  auto dc = winp::print::DeviceContext::create(kQueue, &d.dm, &error);
  ASSERT_NE(dc, nullptr) << "error " << error;
  EXPECT_EQ(dc->page_width(), 6784);
  EXPECT_EQ(dc->page_height(), 4736);
  EXPECT_EQ(dc->gdi_info().ulLogPixelsX, 600u);
  EXPECT_EQ(dc->dev_info().flGraphicsCaps, 0xF0008410u);
  ASSERT_NE(dc->surface(), nullptr);
  EXPECT_EQ(dc->surface()->sizlBitmap.cx, 6784);
  DWORD code = PASSTHROUGH;
  EXPECT_EQ(dc->escape(QUERYESCSUPPORT, sizeof code, &code, 0, nullptr), 1u);

  // Without a DEVMODE the driver takes the queue's default through the spooler.
  DriverDevmode def = MakeDevmode();
  def.dm.dmPaperSize = DMPAPER_LETTER;
  AddQueue(Bytes(def));
  dc.reset();
  dc = winp::print::DeviceContext::create(kQueue, nullptr, &error);
  ASSERT_NE(dc, nullptr) << "error " << error;
  EXPECT_EQ(dc->page_width(), 4864);
}

}  // namespace
