/*
 * Writes printer data values through the library and reads them back both through it and straight
 * from the spooler, on a test printer set up anew for each test. A value is held as a pair: a
 * REG_DWORD with the size, written first, and a REG_BINARY with the bytes. The reader returns a
 * block to be released with std::free when the two agree and the size suits the index; the
 * mismatched pairs tried here give null.
 */
#include "driver_devmode.h"
#include "printer_data.h"
#include "ui_test.h"

#include <win/kernel.h>
#include <win/spool.h>
#include <winp/spool.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class UiCorePrinterData : public UiCoreTest {
 protected:
  void SetUp() override {
    UiCoreTest::SetUp();
    winp::DriverSetup driver;
    driver.name = u"TESSARO T7415 Series";
    driver.driver_file = u"Pellory.dll";
    driver.config_file = u"Wendrix.dll";
    ASSERT_EQ(winp::add_printer_driver(driver), 0u);
    ASSERT_TRUE(SetupFresh());
  }
  // The printer made again, without any printer data.
  bool SetupFresh() {
    // The handle is closed before its printer is deleted. The result of the deletion is ignored
    // because there may be no printer yet.
    if (printer_) ClosePrinter(printer_);
    printer_ = nullptr;
    winp::delete_printer(u"T7415");
    winp::PrinterSetup printer;
    printer.name = u"T7415";
    printer.driver = u"TESSARO T7415 Series";
    if (winp::add_printer(printer) != 0) return false;
    Open();
    // A fatal assertion in Open() only leaves Open(), so its outcome is checked here by the
    // handle.
    return printer_ != nullptr;
  }
  void TearDown() override {
    if (printer_) ClosePrinter(printer_);
    winp::spool_clear_faults();
    UiCoreTest::TearDown();
  }
  void Open() {
    if (printer_) ClosePrinter(printer_);
    PRINTER_DEFAULTSW defaults = {};
    // Writing printer data needs administer access, which a handle opened with default access may
    // not have.
    defaults.DesiredAccess = PRINTER_ALL_ACCESS;
    std::u16string name = u"T7415";
    ASSERT_TRUE(OpenPrinterW(name.data(), &printer_, &defaults));
  }
  // A value as the spooler holds it, or nothing.
  bool Stored(const std::u16string& name, std::vector<BYTE>& out, DWORD* type = nullptr) {
    std::u16string n = name;
    DWORD needed = 0, t = 0;
    // The first call passes no buffer and asks for the size alone. ERROR_MORE_DATA is the usual
    // answer; ERROR_SUCCESS covers a value of zero bytes.
    DWORD rc = GetPrinterDataW(printer_, n.data(), &t, nullptr, 0, &needed);
    if (rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) return false;
    out.assign(needed, 0);
    if (GetPrinterDataW(printer_, n.data(), &t, out.data(), needed, &needed) != ERROR_SUCCESS) return false;
    if (type) *type = t;
    return true;
  }
  void Store(const std::u16string& name, DWORD type, const void* data, DWORD size) {
    std::u16string n = name;
    ASSERT_EQ(SetPrinterDataW(printer_, n.data(), type, static_cast<BYTE*>(const_cast<void*>(data)), size),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  HANDLE printer_ = nullptr;
};

TEST_F(UiCorePrinterData, WrittenAndReadBack) {
  machine_setting("user=" + std::string(40, 'w'));
  Open();
  // The 40 characters of the user name are cut to 31 where it is added to a value name.
  const std::u16string user(31, u'w');

  const BYTE printer_data[8] = {0x00, 0x06, 0x08, 0x00, 0, 0, 0, 0};
  auto record = std::make_unique<DriverDevmode>();
  std::memset(record.get(), 0x3C, sizeof(*record));
  struct Case {
    int index;
    const void* data;
    DWORD size;
    // Of the two kinds, only the private devmode names carry the user, so each user has a separate
    // record while PrinterData is shared.
    std::u16string size_name, data_name;
  } cases[] = {
      {kPrinterData, printer_data, 8, u"PrinterDataSize", u"PrinterData"},
      {kPrivateDevmodeData, record.get(), sizeof(DriverDevmode), u"PrivateDevmodeDataSize" + user,
       u"PrivateDevmodeData" + user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_TRUE(WritePrinterDataValue(printer_, c.data, c.size, c.index));
    std::vector<BYTE> v;
    DWORD type = 0;
    ASSERT_TRUE(Stored(c.size_name, v, &type));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    ASSERT_EQ(v.size(), 4u);
    DWORD stored = 0;
    std::memcpy(&stored, v.data(), 4);
    EXPECT_EQ(stored, c.size);
    ASSERT_TRUE(Stored(c.data_name, v, &type));
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(v,
              std::vector<BYTE>(static_cast<const BYTE*>(c.data), static_cast<const BYTE*>(c.data) + c.size));

    DWORD size = 0;
    BYTE* back = ReadPrinterDataValue(printer_, &size, c.index);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(std::memcmp(back, c.data, c.size), 0);
    std::free(back);
  }
  // Nothing was written for another user.
  machine_setting("user=other");
  Open();
  EXPECT_EQ(ReadPrinterDataValue(printer_, nullptr, kPrivateDevmodeData), nullptr);
}

TEST_F(UiCorePrinterData, SizeValueWithoutItsDataValue) {
  // The size is written before the data, so a fault on the data value strikes when the size is
  // already stored.
  winp::spool_fail_printer_data(u"PrinterData", ERROR_ACCESS_DENIED);
  const BYTE data[8] = {0x00, 0x06, 0x08, 0x00, 0, 0, 0, 0};
  EXPECT_FALSE(WritePrinterDataValue(printer_, data, 8, kPrinterData));
  winp::spool_clear_faults();
  // The size value stays in the spooler; the reader finds no data to go with it.
  std::vector<BYTE> v;
  ASSERT_TRUE(Stored(u"PrinterDataSize", v));
  EXPECT_EQ(v, (std::vector<BYTE>{8, 0, 0, 0}));
  EXPECT_FALSE(Stored(u"PrinterData", v));
  // A marker: a failed read must leave the caller's size as it was.
  DWORD size = 77;
  EXPECT_EQ(ReadPrinterDataValue(printer_, &size, kPrinterData), nullptr);
  EXPECT_EQ(size, 77u);

  // A failing size value writes nothing at all.
  winp::spool_fail_printer_data(u"PrinterDataSize", ERROR_ACCESS_DENIED);
  BYTE other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(WritePrinterDataValue(printer_, other, 8, kPrinterData));
  winp::spool_clear_faults();
  EXPECT_FALSE(Stored(u"PrinterData", v));
}

TEST_F(UiCorePrinterData, StoredSizesThatAreNotBelieved) {
  struct Case {
    const char* name;
    DWORD size_value;
    DWORD data_bytes;  // 0: no data value
  } cases[] = {
      {"size larger than the data", 100, 50},
      {"size smaller than the data", 4, 8},
      {"size beyond the record", 16, 16},
      {"size 0", 0, 8},
      {"no data value", 8, 0},
      {"size of four billion", 0xFFFFFFF0u, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new printer the values of the case before would remain: "no data value" stores
    // only the size 8 and would find the 8 bytes left by "size 0", which make a valid pair.
    ASSERT_TRUE(SetupFresh());
    // Stored directly with the spooler, to get pairs that WritePrinterDataValue would not produce
    // from matching arguments. With 16 and 16 the two values agree, and the pair is refused
    // because a PrinterData record has 8 bytes.
    Store(u"PrinterDataSize", REG_DWORD, &c.size_value, 4);
    std::vector<BYTE> bytes(c.data_bytes, 0x11);
    if (c.data_bytes) Store(u"PrinterData", REG_BINARY, bytes.data(), c.data_bytes);
    EXPECT_EQ(ReadPrinterDataValue(printer_, nullptr, kPrinterData), nullptr);
  }
}

TEST_F(UiCorePrinterData, UnknownIndexAndMissingValues) {
  const BYTE data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(WritePrinterDataValue(printer_, data, 4, 4));
  EXPECT_FALSE(WritePrinterDataValue(printer_, data, 4, -1));
  EXPECT_EQ(ReadPrinterDataValue(printer_, nullptr, 4), nullptr);
  EXPECT_EQ(ReadPrinterDataValue(printer_, nullptr, kPrinterData), nullptr);
}

TEST_F(UiCorePrinterData, PrinterInformation) {
  BYTE* info = Registry_GetHL(printer_, 2);
  ASSERT_NE(info, nullptr);
  const PRINTER_INFO_2W* p2 = reinterpret_cast<const PRINTER_INFO_2W*>(info);
  // The string is copied out before the free, since the name pointer leads into the same block.
  EXPECT_EQ(std::u16string(p2->pDriverName), u"TESSARO T7415 Series");
  std::free(info);

  EXPECT_EQ(Registry_GetHL(printer_, 3), nullptr);
  // Only the text before the error number is compared, so the number itself is left open.
  EXPECT_NE(debug_output().find("Registry_GetHL fail, level:3, error code is "), std::string::npos)
      << debug_output();
}

}  // namespace
