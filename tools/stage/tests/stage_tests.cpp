// The stager makes a root that the platform's own calls read back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <win/kernel.h>
#include <win/registry.h>
#include <win/spool.h>
#include <winp/base.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

// Runs the real winstage program on small descriptions and checks the result from outside, by exit
// status and printed text, and from inside, by reading the root through the platform calls. Each
// test gets its own temporary folder from the Stager fixture, and run_stager collects the
// program's output there. The child sets WINROOT for itself alone, so a test that reads the root
// in this process must set WINROOT and call root_reset after staging; TearDown undoes both.
extern char** environ;

namespace fs = std::filesystem;

namespace {

struct StagerRun {
  // Stays -1 when the program could not be started or did not exit normally, so it never passes
  // for success.
  int status = -1;
  std::string output;
};

// Runs winstage with `args`, capturing its standard output and error.
StagerRun run_stager(const std::vector<std::string>& args, const std::string& dir) {
  std::string out_path = dir + "/stager.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must come after the open: descriptor 2 is made a copy of 1, which by then is the file, so both
  // streams land in it in the order written.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> all = {WINSTAGE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in all, which must not change until the program has been
  // spawned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  StagerRun r;
  if (posix_spawn(&pid, WINSTAGE_PATH, &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    // Waiting first ensures the output file is complete before it is read.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  return r;
}

// Owns the temporary folder. root_ is only a path inside it, as the stager is expected to create
// the root itself.
class Stager : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/winstage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    ::unsetenv("WINROOT");
    // Called once WINROOT is gone, so the next test does not start with this test's root.
    winp::root_reset();
    fs::remove_all(dir_);
  }
  void write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the stager is started.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string dir_, root_;
};

// Follows one staging run through ini values, registry, copied files and --show.
TEST_F(Stager, StagedRootHoldsIniRegistryAndDeliverables) {
  write(dir_ + "/Velkor.built", "ELF stand-in");
  write(dir_ + "/Brisol.built", "another");
  // One line per case: a name with the model prefix, a name without it, and a "none" line whose
  // built file does not exist, which shows that such lines are skipped before any copy.
  write(dir_ + "/manifest", "twain\tmodel\tVelkor.dll\t" + dir_ + "/Velkor.built\n" +
                               "program\t-\tBrisol.dll\t" + dir_ + "/Brisol.built\n" +
                               "none\t-\tTamrin.dll\t" + dir_ + "/missing\n");
  StagerRun r = run_stager({"--root", root_, "--description", STAGE_DESCRIPTION, "--manifest", dir_ + "/manifest"}, dir_);
  ASSERT_EQ(r.status, 0) << r.output;

  ::setenv("WINROOT", root_.c_str(), 1);
  winp::root_reset();
  WCHAR buf[64];
  DWORD n = GetPrivateProfileStringW(u"TWAIN", u"File Prefix", u"", buf, 64, u"C:\\Windows\\T7415.ini");
  EXPECT_EQ(std::u16string(buf, n), u"T7415");
  // The bare file name must reach the same file in the Windows folder as the full path above.
  n = GetPrivateProfileStringW(u"TWAIN", u"Registry", u"", buf, 64, u"T7415.ini");
  EXPECT_EQ(std::u16string(buf, n), u"SOFTWARE\\TESSARO\\T7415");
  // The save-settings path keeps its separators; the TWAIN source is named by product id and by key.
  n = GetPrivateProfileStringW(u"TWAIN", u"Setting Path", u"", buf, 64, u"T7415.ini");
  EXPECT_EQ(std::u16string(buf, n), u"\\TESSARO\\T7415\\");
  n = GetPrivateProfileStringW(u"Data Source", u"0x2010", u"", buf, 64, u"T7415.ini");
  EXPECT_EQ(std::u16string(buf, n), u"TESSARO T7415 Scanner");
  n = GetPrivateProfileStringW(u"Data Source", u"T7415", u"", buf, 64, u"T7415.ini");
  EXPECT_EQ(std::u16string(buf, n), u"TESSARO T7415 Scanner");

  HKEY key;
  // The path is in lower case on purpose, since registry key lookup ignores case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\tessaro\\t7415", 0, KEY_READ, &key), ERROR_SUCCESS);
  // value starts at 7 so that the 0 expected below can only have come from the registry.
  DWORD type = 0, value = 7, size = sizeof(value);
  EXPECT_EQ(RegQueryValueExW(key, u"Language", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 0u);
  RegCloseKey(key);

  // The model prefix goes in front where the manifest asks for it; "none" is not installed.
  std::ifstream velkor(root_ + "/c/Windows/twain_32/TESSARO/T7415/T7415Velkor.dll");
  std::string content((std::istreambuf_iterator<char>(velkor)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "ELF stand-in");
  EXPECT_NE(GetFileAttributesW(u"C:\\Program Files\\corvane\\T7415\\PushScan\\Brisol.dll"), INVALID_FILE_ATTRIBUTES);
  // Looks at the host folder directly, without going through the platform's path mapping.
  EXPECT_FALSE(fs::exists(root_ + "/c/Windows/System32/Tamrin.dll"));

  StagerRun shown = run_stager({"--show", root_}, dir_);
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll"), std::string::npos);
  EXPECT_NE(shown.output.find("File Prefix=T7415"), std::string::npos);
  EXPECT_NE(shown.output.find("Language = dword:0"), std::string::npos);
}

TEST_F(Stager, ShowListsEveryValueWhateverItsSize) {
  std::string big = "hex:00";
  // One byte "00" plus 2999 times "ab" makes the 3000 bytes expected below.
  for (int i = 1; i < 3000; ++i) big += ",ab";
  write(dir_ + "/big.stage", "[stage]\nmodel=T1\n[registry HKLM\\Software\\Big]\nblob=" + big + "\nafter=dword:7\n");
  StagerRun r = run_stager({"--root", root_, "--description", dir_ + "/big.stage"}, dir_);
  ASSERT_EQ(r.status, 0) << r.output;
  StagerRun shown = run_stager({"--show", root_}, dir_);
  ASSERT_EQ(shown.status, 0) << shown.output;
  // Type 3 is REG_BINARY, which show_key prints by size. The dword after it shows that the listing
  // goes on past a large value.
  EXPECT_NE(shown.output.find("blob = type 3, 3000 bytes"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("after = dword:7"), std::string::npos) << shown.output;
}

TEST_F(Stager, PrinterSectionsAddPrintersAndDrivers) {
  // The printer stands before its driver here, which passes only because stage adds printers in a
  // second pass.
  write(dir_ + "/printers.stage",
        "[stage]\nmodel=T9\n"
        "[printer {model} Printer]\ndriver={model} Driver\ncomment=front desk\nattributes=0x50\n"
        "[driver {model} Driver]\ndriver={model}render.dll\nconfig={model}ui.dll\ndata={model}.gpd\n");
  StagerRun r = run_stager({"--root", root_, "--description", dir_ + "/printers.stage"}, dir_);
  ASSERT_EQ(r.status, 0) << r.output;
  ::setenv("WINROOT", root_.c_str(), 1);
  winp::root_reset();
  // Lower case checks that printer names match without regard to case. It is a variable because
  // OpenPrinterW takes a non-const pointer.
  std::u16string name = u"t9 printer";
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(name.data(), &h, nullptr)) << GetLastError();
  DWORD needed = 0;
  // Called with no buffer, this fails by design and reports the size; the second call fills a
  // buffer of that size. The driver query below works the same way.
  GetPrinterW(h, 2, nullptr, 0, &needed);
  std::vector<BYTE> info(needed);
  ASSERT_TRUE(GetPrinterW(h, 2, info.data(), needed, &needed));
  auto* pi = reinterpret_cast<PRINTER_INFO_2W*>(info.data());
  EXPECT_EQ(std::u16string(pi->pPrinterName), u"T9 Printer");
  EXPECT_EQ(std::u16string(pi->pComment), u"front desk");
  EXPECT_EQ(pi->Attributes, 0x50u);
  GetPrinterDriverW(h, nullptr, 2, nullptr, 0, &needed);
  std::vector<BYTE> drv(needed);
  ASSERT_TRUE(GetPrinterDriverW(h, nullptr, 2, drv.data(), needed, &needed));
  auto* di = reinterpret_cast<DRIVER_INFO_2W*>(drv.data());
  EXPECT_EQ(std::u16string(di->pName), u"T9 Driver");
  // The description gave just "{model}ui.dll"; a bare file name is resolved to the driver
  // directory's 3 subfolder.
  EXPECT_EQ(std::u16string(di->pConfigFile), u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\T9ui.dll");
  ClosePrinter(h);

  // A fresh root is used, so the driver staged above cannot satisfy the lookup.
  write(dir_ + "/orphan.stage", "[stage]\nmodel=T9\n[printer P]\ndriver=Nobody\n");
  r = run_stager({"--root", dir_ + "/root2", "--description", dir_ + "/orphan.stage"}, dir_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("unknown driver"), std::string::npos) << r.output;
  write(dir_ + "/badkey.stage", "[stage]\nmodel=T9\n[driver D]\ncolour=red\n");
  r = run_stager({"--root", dir_ + "/root3", "--description", dir_ + "/badkey.stage"}, dir_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("unknown key colour"), std::string::npos) << r.output;
}

// Each case expects a failing status and, except for the last, a message that names the cause.
TEST_F(Stager, BadInputIsRefusedWithAReason) {
  // The file x is never created: the place is looked up before the copy, so the place must be what
  // is reported.
  write(dir_ + "/manifest", "nowhere\t-\tX.dll\t" + dir_ + "/x\n");
  StagerRun r = run_stager({"--root", root_, "--description", STAGE_DESCRIPTION, "--manifest", dir_ + "/manifest"}, dir_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("place \"nowhere\""), std::string::npos) << r.output;

  write(dir_ + "/bad.stage", "[stage]\nmodel=T1\n[registry NOWHERE\\Key]\nx=dword:1\n");
  r = run_stager({"--root", root_, "--description", dir_ + "/bad.stage"}, dir_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("root key"), std::string::npos) << r.output;

  // strtoul reads 12 and stops at "a"; the leftover text makes the value invalid.
  write(dir_ + "/bad2.stage", "[stage]\nmodel=T1\n[registry HKLM\\Key]\nx=dword:12abc\n");
  r = run_stager({"--root", root_, "--description", dir_ + "/bad2.stage"}, dir_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("bad dword"), std::string::npos) << r.output;

  write(dir_ + "/afile", "");
  r = run_stager({"--root", dir_ + "/afile", "--description", STAGE_DESCRIPTION}, dir_);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(fs::file_size(dir_ + "/afile"), 0u);  // the file is left alone
}

// "{model}" is replaced once where it stands: a model name holding it is not expanded again.
TEST_F(Stager, ModelNameHoldingThePlaceholderIsPutInOnce) {
  // In "C:\{model}x{model}" the first match is at 3. The 8-character name goes in, the search
  // resumes at 11, past the inserted placeholder, and finds the second match at 12.
  write(dir_ + "/self.stage", "[stage]\nmodel=a{model}\n[places]\nw=C:\\{model}x{model}\n");
  StagerRun r = run_stager({"--root", root_, "--description", dir_ + "/self.stage"}, dir_);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::is_directory(root_ + "/c/a{model}xa{model}")) << r.output;
}

}  // namespace
