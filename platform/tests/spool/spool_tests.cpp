/*
 * Exercises the spooler calls against a printer and driver that the fixture registers before each
 * test. Information queries mostly go through one helper that checks the size-then-data protocol,
 * after which the tests check that the pointers in the returned block lead back into it. Job tests
 * open the printer, start a document, write, and end, abort or close it, then compare what GetJobW
 * reports with the files kept for the job. Injected faults are shared spooler state, so setup and
 * teardown both clear them. Tests that ask the driver UI must install its library first; two
 * others leave it out to see the failure.
 */
#include "spool_fixture.h"

#include <smalldisk.h>

#include "process/identity.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

// POSIX leaves this declaration to the program. The writer processes started below are given it,
// so they run with the same environment as the test.
extern char** environ;

using namespace spooltest;

// The disk-full tests mount a small disk of their own.
static winp::testing::MountnsSetup mountns;

namespace {

// Runs the size-then-data protocol on one call: a size query, one byte short,
// then the exact size. Returns the filled block.
template <typename Call>
std::vector<BYTE> size_then_data(Call call) {
  DWORD needed = 0;
  // Clears an earlier error, so the code checked below has to come from this call.
  SetLastError(0);
  EXPECT_FALSE(call(nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(needed, 0u);
  // The 64 extra bytes are a guard area filled with 0xCC. If the call reports 200 bytes, the
  // buffer has 264, and bytes 200 to 263 must still be 0xCC after the data call.
  std::vector<BYTE> buf(needed + 64, 0xCC);
  DWORD again = 0;
  // One byte short is the largest size that must still be refused, which catches an off-by-one in
  // the size check. The refusal must also report the full size again, so that a caller can grow
  // its buffer and retry.
  EXPECT_FALSE(call(buf.data(), needed - 1, &again));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(again, needed);
  // Passes the reported size and not the real, larger one. A call that needs more than it reported
  // therefore fails here or marks the guard area.
  EXPECT_TRUE(call(buf.data(), needed, &again)) << GetLastError();
  // Nothing beyond the reported size was touched.
  for (size_t i = needed; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xCC) << i;
  // Drops the guard bytes, so that the size of the result is the size the call reported. The
  // inside and str_inside checks in the tests use it as their upper bound.
  buf.resize(needed);
  // The block holds absolute pointers into its own storage. Shrinking a vector does not reallocate
  // it, and returning it moves or elides, so those pointers stay good. Copying the vector would
  // leave the copy's pointers aimed at the first one.
  return buf;
}

// Binary mode keeps line ends and zero bytes as they are on disk. A file that cannot be opened
// reads as an empty string, so a comparison with expected content fails without a separate check.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(SpoolTest, GetPrinterLevelsAreSelfContained) {
  HANDLE h = open();
  // The level 2 block must hold the structure, its strings and the DEVMODE together, so that the
  // caller has one piece of memory to keep and free.
  auto b2 = size_then_data([&](LPBYTE p, DWORD cb, LPDWORD n) { return GetPrinterW(h, 2, p, cb, n); });
  auto* i2 = reinterpret_cast<PRINTER_INFO_2W*>(b2.data());
  EXPECT_EQ(i2->pServerName, nullptr);  // local printer
  // A null pointer fails str_inside, so fields the fixture leaves unset, such as the share name
  // and location, must still point to a terminated string in the block. The server name is the
  // exception, checked above as null.
  for (const WCHAR* s : {i2->pPrinterName, i2->pShareName, i2->pPortName, i2->pDriverName, i2->pComment,
                         i2->pLocation, i2->pSepFile, i2->pPrintProcessor, i2->pDatatype, i2->pParameters})
    EXPECT_TRUE(str_inside(s, b2.data(), b2.size()));
  EXPECT_EQ(std::u16string(i2->pPrinterName), kPrinter);
  EXPECT_EQ(std::u16string(i2->pDriverName), kDriver);
  EXPECT_EQ(std::u16string(i2->pComment), u"second floor");
  EXPECT_EQ(i2->Attributes, static_cast<DWORD>(PRINTER_ATTRIBUTE_LOCAL));
  ASSERT_NE(i2->pDevMode, nullptr);
  // The 8 is the private part that the fixture stores behind the public DEVMODE. Both parts have
  // to fit in the block.
  EXPECT_TRUE(inside(i2->pDevMode, sizeof(DEVMODEW) + 8, b2.data(), b2.size()));
  // The vector's storage is itself aligned to at least 8 bytes, so this tests the offset chosen
  // for the DEVMODE inside the block.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(i2->pDevMode) % 8, 0u);
  // The comparison covers the private bytes too, 0xA0 to 0xA7, so a copy that stopped after dmSize
  // bytes would fail.
  EXPECT_EQ(std::memcmp(i2->pDevMode, make_devmode(sizeof(DEVMODEW), 8, 3).data(), sizeof(DEVMODEW) + 8), 0);

  auto b4 = size_then_data([&](LPBYTE p, DWORD cb, LPDWORD n) { return GetPrinterW(h, 4, p, cb, n); });
  auto* i4 = reinterpret_cast<PRINTER_INFO_4W*>(b4.data());
  ASSERT_TRUE(str_inside(i4->pPrinterName, b4.data(), b4.size()));
  EXPECT_EQ(std::u16string(i4->pPrinterName), kPrinter);
  EXPECT_EQ(i4->pServerName, nullptr);
  EXPECT_EQ(i4->Attributes, static_cast<DWORD>(PRINTER_ATTRIBUTE_LOCAL));

  auto b8 = size_then_data([&](LPBYTE p, DWORD cb, LPDWORD n) { return GetPrinterW(h, 8, p, cb, n); });
  auto* i8 = reinterpret_cast<PRINTER_INFO_8W*>(b8.data());
  ASSERT_TRUE(inside(i8->pDevMode, sizeof(DEVMODEW) + 8, b8.data(), b8.size()));
  EXPECT_EQ(i8->pDevMode->dmCopies, 3);

  DWORD needed = 0;
  // An unsupported level must be named as such even with no buffer. Reporting
  // ERROR_INSUFFICIENT_BUFFER would send the caller off to allocate and retry in vain.
  EXPECT_FALSE(GetPrinterW(h, 5, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  EXPECT_TRUE(ClosePrinter(h));
  EXPECT_FALSE(GetPrinterW(h, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The printer's DEVMODE file as a damaged disk or another program may leave it: handed out only
// when it holds what its header claims, and then no more than that.
TEST_F(SpoolTest, AStoredDevmodeIsHandedOutOnlyWhole) {
  // The file content is the bare DEVMODE: the public part followed directly by 8 private bytes.
  const std::string whole = [] {
    auto dm = make_devmode(sizeof(DEVMODEW), 8, 3);
    return std::string(dm.begin(), dm.end());
  }();
  // The header claims sizeof(DEVMODEW) + 8 bytes. The third file ends 6 bytes short of that. The
  // fourth stops at byte 40, inside the 64-byte device name, so dmSize at offset 68 is not there
  // to be read at all.
  struct Case {
    const char* what;
    std::string file;
    bool handed_out;
  } cases[] = {
      {"whole", whole, true},
      {"with bytes after the record", whole + "trailing", true},
      {"cut in its private part", whole.substr(0, sizeof(DEVMODEW) + 2), false},
      {"cut in its header", whole.substr(0, 40), false},
  };
  // Opened once, before the file is replaced. Each query must therefore read the file as it is now
  // and not a copy taken at open.
  HANDLE h = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder name is the printer's name in lower case with the space written as %20.
    write_file(root() + "/spool/printers/office%20printer/devmode.bin", c.file);
    for (DWORD level : {2u, 8u}) {
      auto b = size_then_data([&](LPBYTE p, DWORD cb, LPDWORD n) { return GetPrinterW(h, level, p, cb, n); });
      DEVMODEW* dm = level == 2 ? reinterpret_cast<PRINTER_INFO_2W*>(b.data())->pDevMode
                                : reinterpret_cast<PRINTER_INFO_8W*>(b.data())->pDevMode;
      // A damaged record does not fail the query: size_then_data has already required success, and
      // just the DEVMODE pointer is null.
      if (!c.handed_out) {
        EXPECT_EQ(dm, nullptr);
        continue;
      }
      ASSERT_NE(dm, nullptr);
      EXPECT_TRUE(inside(dm, sizeof(DEVMODEW) + 8, b.data(), b.size()));
      // At level 8 nothing but the structure and the DEVMODE is expected, so the record must end
      // where the block ends. The 8 bytes of "trailing" would show up here if they were copied
      // along. Level 2 also carries strings, so its end proves nothing.
      if (level == 8) {
        EXPECT_EQ(reinterpret_cast<BYTE*>(dm) + sizeof(DEVMODEW) + 8, b.data() + b.size());
      }
      EXPECT_EQ(dm->dmCopies, 3);
    }
  }
  ClosePrinter(h);
}

TEST_F(SpoolTest, NetworkPrinterReportsItsServer) {
  winp::PrinterSetup p;
  // With the escapes resolved the name is \\srv\Net Printer, so the server is part of the
  // printer's name as well as a field of its own.
  p.name = u"\\\\srv\\Net Printer";
  p.driver = kDriver;
  p.server = u"srv";
  p.attributes = PRINTER_ATTRIBUTE_NETWORK;
  ASSERT_EQ(winp::add_printer(p), 0u);
  std::u16string name = u"\\\\SRV\\net printer";  // names compare without case
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(name.data(), &h, nullptr));
  auto b4 = size_then_data([&](LPBYTE b, DWORD cb, LPDWORD n) { return GetPrinterW(h, 4, b, cb, n); });
  auto* i4 = reinterpret_cast<PRINTER_INFO_4W*>(b4.data());
  // The name comes back as it was registered and not in the case used to open it.
  EXPECT_EQ(std::u16string(i4->pPrinterName), p.name);
  ASSERT_TRUE(str_inside(i4->pServerName, b4.data(), b4.size()));
  // The server was set up as plain "srv"; the two leading backslashes are added when it is
  // reported.
  EXPECT_EQ(std::u16string(i4->pServerName), u"\\\\srv");
  EXPECT_EQ(i4->Attributes, static_cast<DWORD>(PRINTER_ATTRIBUTE_NETWORK));
  auto b8 = size_then_data([&](LPBYTE b, DWORD cb, LPDWORD n) { return GetPrinterW(h, 8, b, cb, n); });
  EXPECT_EQ(reinterpret_cast<PRINTER_INFO_8W*>(b8.data())->pDevMode, nullptr);  // none stored
  ClosePrinter(h);
}

TEST_F(SpoolTest, OpenRejectsUnknownPrintersAndBadArguments) {
  std::u16string name = u"No Such Printer";
  // Starts as a non-null value, so the null check below proves that the failed open cleared it.
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(OpenPrinterW(name.data(), &h, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
  EXPECT_EQ(h, nullptr);
  // The name is unknown here as well, so the expected code shows that the missing handle pointer
  // is reported ahead of the name.
  EXPECT_FALSE(OpenPrinterW(name.data(), nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::u16string office = kPrinter;
  auto torn = make_devmode(sizeof(DEVMODEW), 0, 1);
  reinterpret_cast<DEVMODEW*>(torn.data())->dmSize = 40;  // not even a DEVMODE header
  // The printer name is valid this time, which leaves the DEVMODE as the one reason to refuse.
  PRINTER_DEFAULTSW pd{nullptr, reinterpret_cast<DEVMODEW*>(torn.data()), PRINTER_ACCESS_USE};
  EXPECT_FALSE(OpenPrinterW(office.data(), &h, &pd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  winp::PrinterSetup orphan;
  orphan.name = u"Orphan";
  orphan.driver = u"Missing Driver";
  // A printer can be added only after its driver, which is why the fixture registers the driver
  // first.
  EXPECT_EQ(winp::add_printer(orphan), static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER));
  winp::PrinterSetup bad;
  bad.name = u"Bad";
  bad.driver = kDriver;
  bad.devmode = make_devmode(sizeof(DEVMODEW), 8, 1);
  bad.devmode.resize(100);  // shorter than its header says
  // A short DEVMODE is refused on the way in. One that is cut later, on disk, is instead reported
  // as a null pointer by GetPrinterW.
  EXPECT_EQ(winp::add_printer(bad), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SpoolTest, DriverInfoAndDriverDirectory) {
  HANDLE h = open();
  auto b = size_then_data([&](LPBYTE p, DWORD cb, LPDWORD n) { return GetPrinterDriverW(h, nullptr, 2, p, cb, n); });
  auto* d = reinterpret_cast<DRIVER_INFO_2W*>(b.data());
  // The same 3 is the name of the version folder in the paths below.
  EXPECT_EQ(d->cVersion, 3u);
  for (const WCHAR* s : {d->pName, d->pEnvironment, d->pDriverPath, d->pDataFile, d->pConfigFile})
    EXPECT_TRUE(str_inside(s, b.data(), b.size()));
  const std::u16string dir = u"C:\\Windows\\System32\\spool\\drivers\\x64";
  EXPECT_EQ(std::u16string(d->pName), kDriver);
  EXPECT_EQ(std::u16string(d->pEnvironment), u"Windows x64");
  // The fixture registered bare file names. The query turns them into full paths below the version
  // folder.
  EXPECT_EQ(std::u16string(d->pDriverPath), dir + u"\\3\\TestRender.dll");
  EXPECT_EQ(std::u16string(d->pConfigFile), dir + u"\\3\\TestUI.dll");
  EXPECT_EQ(std::u16string(d->pDataFile), dir + u"\\3\\test.gpd");
  DWORD needed = 0;
  EXPECT_FALSE(GetPrinterDriverW(h, nullptr, 3, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  ClosePrinter(h);

  auto dd = size_then_data(
      [&](LPBYTE p, DWORD cb, LPDWORD n) { return GetPrinterDriverDirectoryW(nullptr, nullptr, 1, p, cb, n); });
  // Here the size can be worked out exactly: the path has 37 characters, and with the terminator
  // that makes 38 * 2 = 76 bytes.
  EXPECT_EQ(dd.size(), (dir.size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(dd.data())), dir);
  EXPECT_TRUE(std::filesystem::is_directory(host(dir + u"\\3")));

  WCHAR buf[MAX_PATH];
  std::u16string env = u"Windows 4.0";
  // The buffer is large enough for the path, so this refusal and the next must come from the
  // environment and the level.
  EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, env.data(), 1, reinterpret_cast<LPBYTE>(buf), sizeof buf, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT));
  EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, nullptr, 2, reinterpret_cast<LPBYTE>(buf), sizeof buf, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

TEST_F(SpoolTest, PrinterDataTypesSizesAndMissingValues) {
  // Storing values needs administer access; a handle from a plain open() would be refused.
  HANDLE h = open(PRINTER_ALL_ACCESS);
  std::u16string size_name = u"PrinterDataSize", data_name = u"PrinterData";
  DWORD eight = 8;
  // The zero bytes in the middle check that binary data is stored by its length and not cut like a
  // string.
  const BYTE blob[8] = {0x00, 0x06, 0x08, 0x00, 0, 0, 0, 0};
  // The printer data calls return the error code itself, with 0 for success, unlike the BOOL calls
  // that leave it to GetLastError.
  EXPECT_EQ(SetPrinterDataW(h, size_name.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&eight), 4), 0u);
  EXPECT_EQ(SetPrinterDataW(h, data_name.data(), REG_BINARY, const_cast<LPBYTE>(blob), 8), 0u);
  ClosePrinter(h);

  // A fresh handle (as another caller would) reads what was stored.
  h = open();
  DWORD type = 0, needed = 0, v = 0;
  EXPECT_EQ(GetPrinterDataW(h, size_name.data(), &type, reinterpret_cast<LPBYTE>(&v), 4, &needed), 0u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v, 8u);
  EXPECT_EQ(needed, 4u);

  BYTE small[4];
  type = 0;
  // A buffer that is too small still gets the type and the full size, which is what the caller
  // needs for a second try.
  EXPECT_EQ(GetPrinterDataW(h, data_name.data(), &type, small, sizeof small, &needed),
            static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 8u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  BYTE got[8] = {};
  std::u16string upper = u"PRINTERDATA";  // value names compare without case
  EXPECT_EQ(GetPrinterDataW(h, upper.data(), &type, got, sizeof got, &needed), 0u);
  EXPECT_EQ(std::memcmp(got, blob, 8), 0);

  std::u16string missing = u"PrivateDevmodeDatauser";
  EXPECT_EQ(GetPrinterDataW(h, missing.data(), &type, got, sizeof got, &needed),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The Ex form with another key does not see the driver data key's values.
  EXPECT_EQ(GetPrinterDataExW(h, u"OtherKey", data_name.c_str(), &type, got, sizeof got, &needed),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The plain calls and the Ex form with this key share one store: the value read here was written
  // with SetPrinterDataW.
  EXPECT_EQ(GetPrinterDataExW(h, SPLREG_DRIVER_DATA_KEY, data_name.c_str(), &type, got, sizeof got, &needed), 0u);
  ClosePrinter(h);
}

TEST_F(SpoolTest, AccessIsHonoured) {
  std::u16string value = u"Setting";
  DWORD one = 1;
  HANDLE use = open();  // no defaults: use only
  EXPECT_EQ(SetPrinterDataW(use, value.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&one), 4),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  auto dm = make_devmode(sizeof(DEVMODEW), 8, 9);
  // The same structure is refused on the use-only handle and accepted on the administering one, so
  // access alone decides the outcome.
  PRINTER_INFO_8W i8{reinterpret_cast<DEVMODEW*>(dm.data())};
  EXPECT_FALSE(SetPrinterW(use, 8, reinterpret_cast<LPBYTE>(&i8), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ClosePrinter(use);

  HANDLE admin_only = open(PRINTER_ACCESS_ADMINISTER);
  DOC_INFO_1W doc{nullptr, nullptr, nullptr};
  // Administer access does not include use: this handle may change the printer but not print on
  // it.
  EXPECT_EQ(StartDocPrinterW(admin_only, 1, reinterpret_cast<LPBYTE>(&doc)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(SetPrinterW(admin_only, 8, reinterpret_cast<LPBYTE>(&i8), 0));
  ClosePrinter(admin_only);

  // The new default DEVMODE is what level 2 reports from now on.
  HANDLE h = open();
  DWORD needed = 0;
  GetPrinterW(h, 2, nullptr, 0, &needed);
  std::vector<BYTE> b(needed);
  ASSERT_TRUE(GetPrinterW(h, 2, b.data(), needed, &needed));
  // The 9 set through the administering handle has replaced the fixture's 3, and a handle opened
  // afterwards sees it.
  EXPECT_EQ(reinterpret_cast<PRINTER_INFO_2W*>(b.data())->pDevMode->dmCopies, 9);
  ClosePrinter(h);

  // A printer that names its administrators refuses everyone else.
  winp::PrinterSetup locked;
  locked.name = u"Locked";
  locked.driver = kDriver;
  locked.administrators = {u"Admin"};
  ASSERT_EQ(winp::add_printer(locked), 0u);
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE l = nullptr;
  // The rights are checked when the printer is opened, so a caller without them does not get a
  // handle at all.
  EXPECT_FALSE(OpenPrinterW(locked.name.data(), &l, &all));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  PRINTER_DEFAULTSW use_only{nullptr, nullptr, PRINTER_ACCESS_USE};
  EXPECT_TRUE(OpenPrinterW(locked.name.data(), &l, &use_only));
  ClosePrinter(l);
  {
    // The printer lists "Admin" and the identity is "admin", so administrators are matched without
    // regard to case.
    winp::ScopedIdentity as_admin(u"admin");
    EXPECT_TRUE(OpenPrinterW(locked.name.data(), &l, &all));
    ClosePrinter(l);
  }
  // The spooler itself administers, even through an open without defaults.
  HANDLE token = RevertToPrinterSelf();
  ASSERT_NE(token, nullptr);
  // The same open by an ordinary user gave use access only, as the first handle showed. Under the
  // spooler's own identity it is enough to store a value.
  EXPECT_TRUE(OpenPrinterW(locked.name.data(), &l, nullptr));
  EXPECT_EQ(SetPrinterDataW(l, value.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&one), 4), 0u);
  ClosePrinter(l);
  // Gives the identity back, so that what follows no longer runs as the spooler.
  EXPECT_TRUE(ImpersonatePrinterClient(token));
}

TEST_F(SpoolTest, ImpersonationSwitchesTheReportedUser) {
  EXPECT_EQ(user(), u"user");
  HANDLE token = RevertToPrinterSelf();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(user(), u"SYSTEM");
  EXPECT_TRUE(ImpersonatePrinterClient(token));
  EXPECT_EQ(user(), u"user");
  EXPECT_FALSE(ImpersonatePrinterClient(token));  // a token restores once
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ImpersonatePrinterClient(nullptr));

  // An impersonated client comes back as itself, not as the logged-on user.
  winp::ScopedIdentity client(u"alice");
  // The token has to remember who was in force at the moment of the revert, which is now alice and
  // not the default user.
  token = RevertToPrinterSelf();
  EXPECT_EQ(user(), u"SYSTEM");
  EXPECT_TRUE(ImpersonatePrinterClient(token));
  EXPECT_EQ(user(), u"alice");
}

TEST_F(SpoolTest, SpoolssLibraryExportsTheImpersonationPair) {
  // LoadLibraryW is given a bare file name below, so the library must first be in System32, where
  // the search finds it.
  std::filesystem::copy_file(SPOOLSS_DLL, host(u"C:\\Windows\\System32\\spoolss.dll"));
  HMODULE m = LoadLibraryW(u"spoolss.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  // Both functions are called through the library's exports while user() asks the test's own
  // GetUserNameW. The checks pass only if both sides work on the same identity.
  auto revert = reinterpret_cast<HANDLE(WINAPI*)()>(GetProcAddress(m, "RevertToPrinterSelf"));
  auto impersonate = reinterpret_cast<BOOL(WINAPI*)(HANDLE)>(GetProcAddress(m, "ImpersonatePrinterClient"));
  ASSERT_TRUE(revert && impersonate);
  HANDLE token = revert();
  EXPECT_EQ(user(), u"SYSTEM");
  EXPECT_TRUE(impersonate(token));
  EXPECT_EQ(user(), u"user");
  FreeLibrary(m);
}

TEST_F(SpoolTest, JobIsWrittenToFilesWithDevmodeAndName) {
  // A short DEVMODE (an older caller's 156 public bytes, no private part).
  auto short_dm = make_devmode(156, 0, 2);
  // The DEVMODE given at open differs from the printer's default in size and copies, 2 against 3,
  // so the checks below can tell which one the job took.
  HANDLE h = open(PRINTER_ACCESS_USE, reinterpret_cast<DEVMODEW*>(short_dm.data()));
  std::u16string name = u"Quarterly report";
  DOC_INFO_1W doc{name.data(), nullptr, nullptr};
  DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
  ASSERT_NE(id, 0u) << GetLastError();
  // The first page is 15 bytes and the second 5000, so the job must report 5015 bytes and two
  // pages.
  const std::string page1 = "\x1b%-12345X@PJL\r\n", page2(5000, '\x55');
  DWORD written = 0;
  ASSERT_TRUE(StartPagePrinter(h));
  ASSERT_TRUE(WritePrinter(h, const_cast<char*>(page1.data()), static_cast<DWORD>(page1.size()), &written));
  EXPECT_EQ(written, page1.size());
  ASSERT_TRUE(EndPagePrinter(h));
  ASSERT_TRUE(StartPagePrinter(h));
  ASSERT_TRUE(WritePrinter(h, const_cast<char*>(page2.data()), static_cast<DWORD>(page2.size()), &written));
  ASSERT_TRUE(EndPagePrinter(h));
  ASSERT_TRUE(EndDocPrinter(h));

  // The data file is the written bytes in order, with nothing added at the page boundaries.
  EXPECT_EQ(file_bytes(winp::job_data_path(id)), page1 + page2);
  EXPECT_EQ(file_bytes(winp::job_devmode_path(id)), std::string(short_dm.begin(), short_dm.end()));
  // The record holds key=value lines. Including the line end in the search makes sure that the
  // name is not followed by anything else.
  EXPECT_NE(file_bytes(winp::job_info_path(id)).find("document=Quarterly report\n"), std::string::npos);

  auto b = size_then_data([&](LPBYTE p, DWORD cb, LPDWORD n) { return GetJobW(h, id, 2, p, cb, n); });
  auto* j = reinterpret_cast<JOB_INFO_2W*>(b.data());
  EXPECT_EQ(j->JobId, id);
  for (const WCHAR* s : {j->pPrinterName, j->pMachineName, j->pUserName, j->pDocument, j->pDatatype, j->pDriverName})
    EXPECT_TRUE(str_inside(s, b.data(), b.size()));
  EXPECT_EQ(std::u16string(j->pDocument), name);
  EXPECT_EQ(std::u16string(j->pPrinterName), kPrinter);
  EXPECT_EQ(std::u16string(j->pDriverName), kDriver);
  EXPECT_EQ(std::u16string(j->pUserName), u"user");
  // The document was started with a null datatype, and RAW is what the job then reports.
  EXPECT_EQ(std::u16string(j->pDatatype), u"RAW");
  // The job keeps the 156 bytes as they were given. Reading sizeof(DEVMODEW) bytes here could run
  // past the record.
  ASSERT_TRUE(inside(j->pDevMode, 156, b.data(), b.size()));
  EXPECT_EQ(j->pDevMode->dmSize, 156);
  EXPECT_EQ(j->pDevMode->dmCopies, 2);
  EXPECT_EQ(j->TotalPages, 2u);
  EXPECT_EQ(j->Size, page1.size() + page2.size());
  EXPECT_TRUE(j->Status & JOB_STATUS_COMPLETE);
  EXPECT_NE(j->Submitted.wYear, 0);

  DWORD needed = 0;
  EXPECT_FALSE(GetJobW(h, id + 100, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ClosePrinter(h);
}

TEST_F(SpoolTest, JobWithoutDefaultsTakesThePrinterDevmode) {
  HANDLE h = open();
  // All fields are null: a document needs neither a name nor a datatype to start.
  DOC_INFO_1W doc{nullptr, nullptr, nullptr};
  DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
  ASSERT_NE(id, 0u);
  // Another document cannot start on the same handle meanwhile.
  EXPECT_EQ(StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_STATE));
  DWORD needed = 0;
  // This call is expected to fail and just fetches the size. The job can be queried while its
  // document is still open.
  GetJobW(h, id, 2, nullptr, 0, &needed);
  std::vector<BYTE> b(needed);
  ASSERT_TRUE(GetJobW(h, id, 2, b.data(), needed, &needed));
  auto* j = reinterpret_cast<JOB_INFO_2W*>(b.data());
  ASSERT_NE(j->pDevMode, nullptr);
  // Both numbers, 3 copies and 8 private bytes, come from the DEVMODE the fixture gave the
  // printer, since this open brought none.
  EXPECT_EQ(j->pDevMode->dmCopies, 3);
  EXPECT_EQ(j->pDevMode->dmDriverExtra, 8);
  EXPECT_TRUE(j->Status & JOB_STATUS_SPOOLING);
  ASSERT_TRUE(EndDocPrinter(h));
  // Job ids keep growing.
  DWORD next = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
  // Ids must not be reused, or a caller holding an old id would be given another job.
  EXPECT_GT(next, id);
  EXPECT_TRUE(AbortPrinter(h));
  ClosePrinter(h);
}

TEST_F(SpoolTest, DocumentCallsNeedAStartedDocument) {
  HANDLE h = open();
  // Starts at 7, so the check for 0 shows that the failed write set the count.
  DWORD written = 7;
  char byte = 'x';
  EXPECT_FALSE(WritePrinter(h, &byte, 1, &written));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SPL_NO_STARTDOC));
  EXPECT_EQ(written, 0u);
  // These four take just the handle and share one signature, which lets a single loop check that
  // each refuses without a document.
  for (auto call : {StartPagePrinter, EndPagePrinter, EndDocPrinter, AbortPrinter}) {
    EXPECT_FALSE(call(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SPL_NO_STARTDOC));
  }
  DOC_INFO_1W doc{nullptr, nullptr, nullptr};
  // The refused level must not leave a document half started: the next start on this same handle
  // has to succeed.
  EXPECT_EQ(StartDocPrinterW(h, 2, reinterpret_cast<LPBYTE>(&doc)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));

  // An aborted job leaves nothing behind.
  DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WritePrinter(h, &byte, 1, &written));
  EXPECT_TRUE(AbortPrinter(h));
  EXPECT_FALSE(exists(winp::job_data_path(id)));
  EXPECT_FALSE(exists(winp::job_info_path(id)));
  DWORD needed = 0;
  // An aborted job's id is answered like one that was not issued.
  EXPECT_FALSE(GetJobW(h, id, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // A document left open when the handle closes is kept.
  id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
  ASSERT_TRUE(WritePrinter(h, &byte, 1, &written));
  ClosePrinter(h);
  // The byte written before the close must be in the file although EndDocPrinter was not called.
  EXPECT_EQ(file_bytes(winp::job_data_path(id)), "x");
}

TEST_F(SpoolTest, InjectedFailures) {
  std::u16string name = kPrinter;
  HANDLE h = nullptr;
  // Armed for one open. The name is given in lower case and still matches "Office Printer".
  winp::spool_fail_open(u"office printer", ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(OpenPrinterW(name.data(), &h, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(OpenPrinterW(name.data(), &h, nullptr));  // the fault was used up
  ClosePrinter(h);

  h = open(PRINTER_ALL_ACCESS);
  std::u16string value = u"PrivateDevmodeDatauser", other = u"Other";
  DWORD v = 5, type = 0, needed = 0;
  // Without a count the fault stays armed: it hits the write and the read that follow until it is
  // cleared, while a value of another name is stored as usual.
  winp::spool_fail_printer_data(value, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(SetPrinterDataW(h, value.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&v), 4),
            static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(GetPrinterDataW(h, value.data(), &type, reinterpret_cast<LPBYTE>(&v), 4, &needed),
            static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(SetPrinterDataW(h, other.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&v), 4), 0u);
  winp::spool_clear_faults();
  EXPECT_EQ(GetPrinterDataW(h, value.data(), &type, reinterpret_cast<LPBYTE>(&v), 4, &needed),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));  // the failed write stored nothing

  DOC_INFO_1W doc{nullptr, nullptr, nullptr};
  DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
  ASSERT_NE(id, 0u);
  char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  DWORD written = 0;
  // The next write takes 3 bytes and later ones are unaffected. WritePrinter still returns TRUE,
  // so a caller notices just by comparing the written count with what it asked for.
  winp::spool_short_writes(3, 1);
  EXPECT_TRUE(WritePrinter(h, data, 10, &written));
  EXPECT_EQ(written, 3u);
  EXPECT_TRUE(WritePrinter(h, data, 10, &written));  // one short write only
  EXPECT_EQ(written, 10u);
  // With 0 bytes allowed the write fails outright and does not report a short success.
  winp::spool_short_writes(0);
  EXPECT_FALSE(WritePrinter(h, data, 10, &written));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
  EXPECT_EQ(written, 0u);
  winp::spool_clear_faults();
  // An injected write fault does not turn the job into a failed one. A real full disk does, as the
  // last test shows.
  ASSERT_TRUE(EndDocPrinter(h));
  // Traced through the three writes: "012" from the short one, all ten digits from the second and
  // nothing from the failed one, 13 bytes in all.
  EXPECT_EQ(file_bytes(winp::job_data_path(id)), "0120123456789");
  ClosePrinter(h);
}

TEST_F(SpoolTest, DocumentPropertiesAsksTheDriverUi) {
  install_ui();
  HANDLE h = open();
  // The test driver adds 16 private bytes: a 4-byte tag and three DWORDs, 4 + 12. Mode 0 asks for
  // this total and fills nothing.
  const LONG size = sizeof(DEVMODEW) + 16;
  EXPECT_EQ(DocumentPropertiesW(nullptr, h, nullptr, nullptr, nullptr, 0), size);

  std::vector<BYTE> out(size, 0);
  auto* dm = reinterpret_cast<DEVMODEW*>(out.data());
  EXPECT_EQ(DocumentPropertiesW(nullptr, h, nullptr, dm, nullptr, DM_OUT_BUFFER), 1);
  EXPECT_EQ(std::u16string(dm->dmDeviceName), kPrinter);
  EXPECT_EQ(std::memcmp(out.data() + sizeof(DEVMODEW), "TSTD", 4), 0);
  DWORD seen[3];
  std::memcpy(seen, out.data() + sizeof(DEVMODEW) + 4, sizeof seen);
  EXPECT_EQ(seen[0], static_cast<DWORD>(size));  // cbOut came from the size query
  EXPECT_EQ(seen[1], static_cast<DWORD>(DM_OUT_BUFFER));
  EXPECT_EQ(seen[2], 3u);  // the driver read the printer's default through the same handle
  // The driver starts from its own 1 copy, even though it has just seen the printer's 3.
  EXPECT_EQ(dm->dmCopies, 1);

  // This input has no private part, yet the driver accepts it and carries its 7 copies over to the
  // output.
  auto in = make_devmode(sizeof(DEVMODEW), 0, 7);
  EXPECT_EQ(DocumentPropertiesW(nullptr, h, nullptr, dm, reinterpret_cast<DEVMODEW*>(in.data()),
                                DM_IN_BUFFER | DM_OUT_BUFFER),
            1);
  EXPECT_EQ(dm->dmCopies, 7);

  ClosePrinter(h);

  // Without a handle the printer is opened by its name.
  std::u16string name = kPrinter;
  EXPECT_EQ(DocumentPropertiesW(nullptr, nullptr, name.data(), nullptr, nullptr, 0), size);
  std::u16string unknown = u"Nobody";
  // Failure is -1 here, because 0 and positive results have meanings of their own.
  EXPECT_EQ(DocumentPropertiesW(nullptr, nullptr, unknown.data(), nullptr, nullptr, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
}

TEST_F(SpoolTest, DeviceCapabilitiesAsksTheDriverUi) {
  install_ui();
  const std::u16string name = kPrinter;
  // A null output asks for the count alone, so the caller can size its array before the second
  // call.
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, nullptr, nullptr), 2);
  WORD codes[2] = {};
  // The parameter is typed as a string, but for paper codes the driver fills an array of WORDs,
  // hence the cast.
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, reinterpret_cast<LPWSTR>(codes), nullptr), 2);
  EXPECT_EQ(codes[0], DMPAPER_A4);
  EXPECT_EQ(codes[1], DMPAPER_LETTER);
  // The driver gets the printer's name and a handle it can read the printer through.
  WCHAR device[64] = {};
  // The result is the length of the name the driver was handed, 14 characters for "Office
  // Printer", and the name itself lands in the buffer.
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, 1000, device, nullptr), int(name.size()));
  EXPECT_EQ(std::u16string(device), name);
  // Without a DEVMODE the answer is the printer's stored 3. With one, as in the next call, the
  // caller's 7 takes its place.
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, DC_COPIES, nullptr, nullptr), 3);
  auto dm = make_devmode(sizeof(DEVMODEW), 0, 7);
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, DC_COPIES, nullptr, reinterpret_cast<DEVMODEW*>(dm.data())),
            7);
  // The driver's refusal comes back with its error.
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, DC_BINS, nullptr, nullptr), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

  const std::u16string unknown = u"Nobody";
  EXPECT_EQ(DeviceCapabilitiesW(unknown.c_str(), nullptr, DC_PAPERS, nullptr, nullptr), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
  EXPECT_EQ(DeviceCapabilitiesW(nullptr, nullptr, DC_PAPERS, nullptr, nullptr), -1);
}

TEST_F(SpoolTest, DeviceCapabilitiesWithoutTheDriverUiFails) {
  const std::u16string name = kPrinter;  // TestUI.dll is not installed
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, nullptr, nullptr), -1);
  // Any nonzero error will do; the test does not tie callers to a particular code.
  EXPECT_NE(GetLastError(), 0u);
}

TEST_F(SpoolTest, DocumentPropertiesWithoutTheDriverUiFails) {
  HANDLE h = open();  // TestUI.dll is not installed
  EXPECT_EQ(DocumentPropertiesW(nullptr, h, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_NE(GetLastError(), 0u);
  ClosePrinter(h);
}

TEST_F(SpoolTest, PrinterDataWrittenByTwoProcessesAtOnceIsKept) {
  // Each process stores 40 values, A0 to A39 and B0 to B39. If one process wrote back a stale copy
  // of the whole store, some of the other's values would be missing from the 80.
  const int count = 40;
  std::vector<pid_t> pids;
  for (const char* prefix : {"A", "B"}) {
    std::vector<std::string> args = {DATA_WRITER, "Office Printer", prefix, std::to_string(count)};
    // posix_spawn wants mutable strings and a closing null pointer. The pointers lead into args,
    // which must stay alive and unchanged until the call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Both writers are started before either is waited for; waiting inside this loop would run
    // them one after the other and test nothing.
    ASSERT_EQ(posix_spawn(&pid, DATA_WRITER, nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  HANDLE h = open();
  for (const char16_t* prefix : {u"A", u"B"})
    for (int i = 0; i < count; ++i) {
      std::u16string name = prefix + winp::utf8_to_u16(std::to_string(i));
      DWORD v = 0, type = 0, needed = 0;
      EXPECT_EQ(GetPrinterDataW(h, name.data(), &type, reinterpret_cast<LPBYTE>(&v), 4, &needed), 0u)
          << winp::u16_to_utf8(name);
      // Each value is its own index, so A7 must hold 7. This also catches values that were mixed
      // up and not just lost.
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  ClosePrinter(h);
}

// A job cut short by a full disk ends in error with the size it reached, even when a retry of the
// failed write went through later: no reader of the spool takes it for a printed job. The jobs
// folder is a 64 KiB disk of the test's own.
TEST_F(SpoolTest, JobWithAFailedWriteOnAFullDiskEndsInError) {
  for (bool room_made : {false, true}) {
    SCOPED_TRACE(room_made ? "room made before the retry" : "the disk stays full");
    // Mounted over the jobs folder before the document starts, so that the job's files land on the
    // small disk.
    winp::testing::SmallDisk disk(root() + "/spool/jobs", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    HANDLE h = open();
    DOC_INFO_1W doc{nullptr, nullptr, nullptr};
    DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
    ASSERT_NE(id, 0u) << GetLastError();
    ASSERT_TRUE(StartPagePrinter(h));
    const std::string filler_path = disk.dir() + "/filler";
    // The filler is written after the document has started, so the start still finds room. Its 32
    // blocks of 4096 bytes are twice the disk, so the loop ends on a failed write; flushing each
    // block makes that failure show at once.
    if (room_made) {
      std::ofstream filler(filler_path, std::ios::binary);
      const std::string block(4096, 'f');
      for (int i = 0; i < 32 && filler; ++i) filler.write(block.data(), std::streamsize(block.size())).flush();
    }
    std::string chunk(10000, 'j');
    DWORD total = 0, written = 0;
    bool failed = false;
    // Twenty chunks come to 200,000 bytes, about three times the disk, so one of the writes has to
    // fail.
    for (int i = 0; i < 20 && !failed; ++i) {
      failed = !WritePrinter(h, chunk.data(), DWORD(chunk.size()), &written);
      // The failing write is counted too, since it may have stored part of its chunk before the
      // room ran out.
      total += written;
    }
    ASSERT_TRUE(failed) << "a 64 KiB disk took 200,000 bytes";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    if (room_made) {
      std::filesystem::remove(filler_path);
      // The whole chunk is sent again, behind any part of it that was already stored. The data is
      // then not what the caller meant to print, so the job must stay failed although this write
      // succeeds.
      ASSERT_TRUE(WritePrinter(h, chunk.data(), DWORD(chunk.size()), &written)) << GetLastError();
      total += written;
    }
    EndPagePrinter(h);  // may find no room for the record
    // Clears the code left by earlier calls. ERROR_DISK_FULL must then come from EndDocPrinter
    // itself, even in the round where the disk has room again, so the job has to remember its
    // failed write.
    SetLastError(0);
    EXPECT_FALSE(EndDocPrinter(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(file_bytes(winp::job_data_path(id)).size(), total);
    if (!room_made) {
      EXPECT_LT(total, 64u * 1024);
    }

    const std::string record = file_bytes(winp::job_info_path(id));
    // The job is both complete and in error: nothing more will be written, but it is not good
    // output. The line breaks on both sides make the search match a whole line, so a longer number
    // cannot pass.
    EXPECT_NE(record.find("\nstatus=" + std::to_string(JOB_STATUS_COMPLETE | JOB_STATUS_ERROR) + "\n"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("\nsize=" + std::to_string(total) + "\n"), std::string::npos) << record;
    auto b = size_then_data([&](LPBYTE p, DWORD cb, LPDWORD n) { return GetJobW(h, id, 2, p, cb, n); });
    auto* j = reinterpret_cast<JOB_INFO_2W*>(b.data());
    EXPECT_TRUE(j->Status & JOB_STATUS_ERROR);
    EXPECT_FALSE(j->Status & JOB_STATUS_PRINTED);
    // The size reported is what reached the disk and not the sum of what was asked for.
    EXPECT_EQ(j->Size, total);
    // The started page counts even though its end may have found no room, while none counts as
    // printed.
    EXPECT_EQ(j->TotalPages, 1u);
    EXPECT_EQ(j->PagesPrinted, 0u);
    ClosePrinter(h);
  }
}
