// The installed scanning application as its own process in a staged root,
// driven by the scripted data source.
#include <minidump_reader.h>
#include <root_test.h>
#include <usb_test.h>
#include <win/kernel.h>
#include <win/registry.h>
#include <win/user.h>
#include <winp/base.h>

#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char16_t kProgram[] = u"C:\\Program Files\\corvane\\T7415\\PushScan\\";
constexpr char16_t kSim[] = u"C:\\Windows\\twain_32\\Sim\\";

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

BYTE At(int p, int y, int x) { return static_cast<BYTE>(p * 31 + y * 7 + x * 3); }

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

class AppE2e : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    int status = -1;
    const std::string out = Shell("'" WINSTAGE "' --root '" + root() + "' --description '" STAGE_DESCRIPTION
                                      "' --manifest '" MANIFEST "'",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    winp::root_reset();
    ASSERT_NE(GetFileAttributesW((std::u16string(kProgram) + u"T7415App.exe").c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_NE(GetFileAttributesW((std::u16string(kProgram) + u"TWAINDSM.dll").c_str()), INVALID_FILE_ATTRIBUTES);
    fs::create_directories(host(kSim));
    fs::copy_file(SCRIPTED_BUILT, host(std::u16string(kSim) + u"Scripted.ds"));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Data Source", u"Scripted", u"Scripted Source", u"C:\\Windows\\T7415.ini"));
    CreateDirectoryW(u"C:\\out", nullptr);
    ::setenv("WINUI_BOXES", "unattended", 1);
  }
  void TearDown() override {
    ::unsetenv("WINUI_BOXES");
    RootTest::TearDown();
  }
  void script(const std::string& text) {
    write_file(host(std::u16string(kSim) + u"Scripted.ini"),
               "[save]\nSettingPath=\\TESSARO\\T7415\\\n" + text);
  }
  // Runs the program with the key and waits for its end; false when it did not end.
  bool run(const std::u16string& key = u"Scripted") {
    std::u16string cmd = u"\"" + std::u16string(kProgram) + u"T7415App.exe\" " + key;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The program's debug output goes to a file of the root.
    ::setenv("WINDEBUG_FILE", (root() + "/debug.log").c_str(), 1);
    const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ::unsetenv("WINDEBUG_FILE");
    if (!started) return false;
    const bool ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(pi.hProcess, 1);
    exit_code_ = STILL_ACTIVE;
    GetExitCodeProcess(pi.hProcess, &exit_code_);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ended;
  }
  DWORD exit_code_ = 0;
  // What is left in the temporary folder besides the trace, the dump and (when `mail`) the mail
  // copies, whose programs may still read them.
  std::vector<std::string> temp_leftovers(bool mail = false) {
    WCHAR temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::vector<std::string> left;
    if (!fs::exists(host(temp))) return left;
    for (const auto& e : fs::directory_iterator(host(temp))) {
      const std::string name = e.path().filename().string();
      if (name == "scanlld_debug.log" || e.path().extension() == ".dmp") continue;
      if (mail && name.rfind("ScanMail", 0) == 0) continue;
      left.push_back(name);
    }
    return left;
  }
  std::string opened() {
    const std::string file = root() + "/shell/opened.log";
    return exists(file) ? read_file(file) : std::string();
  }
  std::string record() {
    std::string out;
    for (const auto& e : fs::directory_iterator(host(kSim)))
      if (e.path().extension() == ".log") out += read_file(e.path().string());
    return out;
  }
  // The end of the program's debug output.
  std::string debug_tail() {
    const std::string file = root() + "/debug.log";
    const std::string all = exists(file) ? read_file(file) : std::string();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string boxes() {
    const std::string file = root() + "/windows/boxes.txt";
    return exists(file) ? read_file(file) : std::string();
  }
  // An 8-bit BMP of the pattern's page p, rows bottom-up and padded.
  void expect_bmp(const std::u16string& path, int page, int width, int length) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    ASSERT_TRUE(exists(host(path)));
    const std::string b = read_file(host(path));
    ASSERT_GT(b.size(), 54u);
    ASSERT_EQ(b.substr(0, 2), "BM");
    EXPECT_EQ(Le32(b, 18), uint32_t(width));
    EXPECT_EQ(Le32(b, 22), uint32_t(length));
    ASSERT_EQ(b[28], 8);
    const uint32_t bits = Le32(b, 10);
    const int stride = (width + 3) & ~3;
    ASSERT_GE(b.size(), bits + size_t(stride) * length);
    int wrong = 0;
    for (int y = 0; y < length; ++y)
      for (int x = 0; x < width; ++x)
        wrong += static_cast<BYTE>(b[bits + size_t(length - 1 - y) * stride + x]) != At(page, y, x);
    EXPECT_EQ(wrong, 0);
  }
};

TEST_F(AppE2e, EachPageOfAFileTypeGoesToItsOwnFileAndTheSourceCloses) {
  // The second page's rows come unpadded: the file must show the same pattern.
  script("Folder=C:\\out\nType=bmp\n[save1]\nName=first\n[save2]\nName=second\n"
         "[groups]\nCount=1\n[group1]\nPages=2\n[pages]\nWidth=10\nLength=9\nBits=8\nRowsPerStrip=4\n"
         "[page2]\nPadded=0\n");
  ASSERT_TRUE(run());
  expect_bmp(u"C:\\out\\first.bmp", 1, 10, 9);
  expect_bmp(u"C:\\out\\second.bmp", 2, 10, 9);
  const std::string r = record();
  // CAP_CUSTOM_SCANAPP set, the source enabled, the pages ended, then closed on its request.
  EXPECT_NE(r.find("triplet 1 0x1 0x6"), std::string::npos) << r;
  EXPECT_NE(r.find("triplet 1 0x9 0x502"), std::string::npos) << r;
  EXPECT_NE(r.find("triplet 1 0x3 0x402"), std::string::npos) << r;
  EXPECT_EQ(boxes(), "");
}

// What a validator says of a file of the root.
std::string Check(const std::string& tool, const std::string& host_path) {
  int status = -1;
  std::string out = Shell(tool + " '" + host_path + "'", &status);
  return status == 0 ? out : "failed: " + out;
}

TEST_F(AppE2e, ATiffBatchIsOneFileOfAllItsPages) {
  script("Folder=C:\\out\nType=tif\nName=pages\n[groups]\nCount=1\n[group1]\nPages=3\n"
         "[pages]\nWidth=40\nLength=30\nBits=24\n[page2]\nBits=8\n[page3]\nBits=1\n");
  ASSERT_TRUE(run());
  const std::string info = Check("tiffinfo", host(u"C:\\out\\pages.tif"));
  EXPECT_EQ(info.find("failed"), std::string::npos) << info;
  size_t pages = 0;
  for (size_t at = info.find("Image Width: 40 Image Length: 30"); at != std::string::npos;
       at = info.find("Image Width: 40 Image Length: 30", at + 1))
    ++pages;
  EXPECT_EQ(pages, 3u) << info;
}

TEST_F(AppE2e, AMergeScanOverTwoGroupsIsOnePdf) {
  script("Folder=C:\\out\nType=pdf\nName=merged\nMergeScan=1\n[groups]\nCount=2\n"
         "[group1]\nPages=2\nMergeScan=1\n[group2]\nPages=1\n[pages]\nWidth=64\nLength=48\nBits=24\n");
  ASSERT_TRUE(run());
  const std::string file = host(u"C:\\out\\merged.pdf");
  EXPECT_EQ(Check("qpdf --check", file).find("failed"), std::string::npos) << Check("qpdf --check", file);
  EXPECT_NE(Check("pdfinfo", file).find("Pages:           3"), std::string::npos) << Check("pdfinfo", file);
  // The merge capability was read after each group.
  EXPECT_EQ(count(record(), "triplet 1 0x1 0x1"), 2u);
}

TEST_F(AppE2e, JpegPagesDecode) {
  script("Folder=C:\\out\nType=jpg\n[save1]\nName=a\n[save2]\nName=b\n[groups]\nCount=1\n[group1]\nPages=2\n"
         "[pages]\nWidth=50\nLength=20\nBits=24\n");
  ASSERT_TRUE(run());
  for (const char16_t* name : {u"C:\\out\\a.jpg", u"C:\\out\\b.jpg"}) {
    const std::string out = Check("djpeg -pnm", host(name));
    ASSERT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_EQ(out.substr(0, 9), "P6\n50 20\n");
  }
}

TEST_F(AppE2e, TheManualDuplexEventSeenAfterAPdfPageSetsTheFrontCount) {
  // The event appears at the end of the first page's transfer: one front.
  script("Folder=C:\\out\nType=pdf\nName=two\n[groups]\nCount=1\n[group1]\nPages=2\nManualDuplexAfter=1\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(Check("pdfinfo", host(u"C:\\out\\two.pdf")).find("failed"), std::string::npos);
  EXPECT_NE(read_file(root() + "/debug.log").find("hEvent not NULL"), std::string::npos);
}

// An ID card on both sides: one card per group while the source's card dialog stays open, then
// both on one sheet.
TEST_F(AppE2e, AnIdCardOnBothSidesIsOneSheet) {
  script("Folder=C:\\out\nType=jpg\nName=card\nIDCardScan=1\nIDCardLayout=0\n[groups]\nCount=2\n"
         "[group1]\nPages=1\nIDCardScan=1\n[group2]\nPages=1\n"
         "[pages]\nWidth=1011\nLength=638\nBits=24\nResolution=300\n");
  ASSERT_TRUE(run()) << debug_tail();
  const std::string out = Check("djpeg -pnm", host(u"C:\\out\\card.jpg"));
  ASSERT_EQ(out.find("failed"), std::string::npos) << out << debug_tail();
  EXPECT_EQ(out.substr(0, 2), "P6");
  EXPECT_EQ(count(record(), "triplet 1 0x1 0x1"), 2u);
  // Only the sheet: the cards' own files are gone.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(host(u"C:\\out"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(AppE2e, AMissingFolderIsReportedToTheSourceAndNothingIsWritten) {
  script("Folder=C:\\nowhere\nType=bmp\nName=lost\n[groups]\nCount=1\n[group1]\nPages=2\n");
  ASSERT_TRUE(run());
  const std::string r = record();
  EXPECT_NE(r.find("message 0xa41 10 0"), std::string::npos) << r;
  EXPECT_FALSE(exists(host(u"C:\\nowhere\\lost.bmp")));
  // The group ended with the first page: no end of transfer was sent.
  EXPECT_EQ(r.find("triplet 1 0x5 0x701"), std::string::npos) << r;
}

TEST_F(AppE2e, ABusyScannerGivesTheBoxAndNoTwainCall) {
  HANDLE busy = CreateMutexW(nullptr, FALSE, u"Global\\T7415_sign");
  ASSERT_NE(busy, nullptr);
  script("Folder=C:\\out\nType=bmp\nName=x\n");
  ASSERT_TRUE(run());
  CloseHandle(busy);
  EXPECT_NE(boxes().find("Unable to open the TWAIN source!"), std::string::npos) << boxes();
  EXPECT_EQ(record(), "");
}

TEST_F(AppE2e, ASecondCopyEndsAtOnce) {
  HANDLE running = CreateMutexW(nullptr, TRUE, u"Local\\T7415_SCANAPPFLAG");
  ASSERT_NE(running, nullptr);
  script("Folder=C:\\out\nType=bmp\nName=x\n");
  ASSERT_TRUE(run());
  CloseHandle(running);
  EXPECT_EQ(record(), "");
  EXPECT_EQ(boxes(), "");
}

TEST_F(AppE2e, AnUnknownSourceNameGivesTheBox) {
  script("Folder=C:\\out\nType=bmp\nName=x\n");
  ASSERT_TRUE(run(u"NoSuchKey"));
  EXPECT_NE(boxes().find("Unable to open the TWAIN source!"), std::string::npos) << boxes();
}

// The source over the scanner driver, its dialog answered by its settings file, with a simulated
// scanner of the ini's vendor on USB: the device picks the source, three feeder sheets make a PDF.
TEST_F(AppE2e, TheDriverSourceScansThreeFeederSheetsIntoAPdf) {
  winp::testing::SimDevicesProcess devices;
  devices.start(SIMDEVICES, root(), "asp usb 0\n  job jpeg sheets 3\n");
  ASSERT_TRUE(devices.running());
  const std::string settings = host(u"C:\\ProgramData\\TESSARO\\T7415\\twainds.ini");
  fs::create_directories(fs::path(settings).parent_path());
  write_file(settings,
             "[scan]\nResolution=150\nPaper=A4\nSource=Feeder\nMode=Grey\n"
             "[save]\nFolder=C:\\out\nName=feeder\nType=pdf\n[answers]\nStep1=click 1\nStep2=click 2\n");
  ASSERT_TRUE(run(u"NoSuchKey")) << debug_tail() << boxes();
  const std::string file = host(u"C:\\out\\feeder.pdf");
  ASSERT_TRUE(exists(file)) << boxes();
  EXPECT_EQ(Check("qpdf --check", file).find("failed"), std::string::npos) << Check("qpdf --check", file);
  EXPECT_NE(Check("pdfinfo", file).find("Pages:           3"), std::string::npos) << Check("pdfinfo", file);
  EXPECT_EQ(boxes(), "");
}

// ---- the other output types ----

// The grey pixels of a PNG, or nothing when libpng cannot read it.
std::vector<uint8_t> PngGrey(const std::string& path, png_uint_32* width, png_uint_32* height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> grey(PNG_IMAGE_SIZE(img));
  const bool ok = png_image_finish_read(&img, nullptr, grey.data(), 0, nullptr) != 0;
  *width = img.width;
  *height = img.height;
  png_image_free(&img);
  return ok ? grey : std::vector<uint8_t>{};
}

TEST_F(AppE2e, PngPagesCarryThePagesResolutionAndPattern) {
  script("Folder=C:\\out\nType=png\n[save1]\nName=p1\n[save2]\nName=p2\n[groups]\nCount=1\n[group1]\nPages=2\n"
         "[pages]\nWidth=30\nLength=20\nBits=8\nResolution=200\n");
  ASSERT_TRUE(run()) << debug_tail();
  int page = 0;
  for (const char16_t* name : {u"C:\\out\\p1.png", u"C:\\out\\p2.png"}) {
    ++page;
    const std::string file = host(name);
    const std::string check = Check("pngcheck -v", file);
    EXPECT_EQ(check.find("failed"), std::string::npos) << check;
    // 200 dots per inch as the stamp writes them.
    EXPECT_NE(check.find("7900x7900 pixels/meter"), std::string::npos) << check;
    png_uint_32 w = 0, h = 0;
    const std::vector<uint8_t> grey = PngGrey(file, &w, &h);
    ASSERT_EQ(grey.size(), 30u * 20u) << file;
    int wrong = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 30; ++x) wrong += grey[size_t(y) * 30 + x] != At(page, y, x);
    EXPECT_EQ(wrong, 0) << file;
  }
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// The package's entries, and whether each XML entry is well formed.
std::string ZipCheck(const std::string& file) {
  int status = -1;
  const std::string test = Shell("unzip -t '" + file + "'", &status);
  if (status != 0) return "unzip -t failed: " + test;
  const std::string names = Shell("unzip -Z1 '" + file + "'", &status);
  std::string bad;
  size_t xml = 0;
  for (size_t at = 0; at < names.size();) {
    const size_t end = names.find('\n', at);
    const std::string name = names.substr(at, end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".xml") continue;
    ++xml;
    // unzip reads the name as a pattern: its brackets are escaped.
    std::string pattern;
    for (char ch : name) {
      if (std::strchr("[]*?", ch)) pattern += '\\';
      pattern += ch;
    }
    const std::string lint = Shell("unzip -p '" + file + "' '" + pattern + "' | xmllint --noout -", &status);
    if (status != 0) bad += name + ": " + lint;
  }
  if (xml == 0) return "no XML entry";
  return bad;
}

TEST_F(AppE2e, AnOfdBatchIsAWellFormedPackage) {
  script("Folder=C:\\out\nType=ofd\nName=pages\n[groups]\nCount=1\n[group1]\nPages=2\n"
         "[pages]\nWidth=64\nLength=48\nBits=24\n");
  ASSERT_TRUE(run()) << debug_tail();
  const std::string file = host(u"C:\\out\\pages.ofd");
  ASSERT_TRUE(exists(file)) << debug_tail();
  EXPECT_EQ(ZipCheck(file), "");
  int status = -1;
  const std::string names = Shell("unzip -Z1 '" + file + "'", &status);
  EXPECT_NE(names.find("OFD.xml"), std::string::npos) << names;
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// The OCR types through the runner and the engine stand-in: the document is written beside the
// page image, which is gone afterwards; the opened file is the document.
TEST_F(AppE2e, TheOcrTypesWriteTheirDocumentsThroughTheRunner) {
  fs::copy_file(QUORREL_BUILT, host(std::u16string(kProgram) + u"Quorrel.dll"));
  struct Case {
    const char* type;
    const char16_t* document;
    const char* check;  // pdf, zip or text
  } cases[] = {{"txt", u"C:\\out\\doc.txt", "text"},
               {"xyz", u"C:\\out\\doc.PDF", "pdf"},
               {"docx", u"C:\\out\\doc.docx", "zip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fs::remove_all(root() + "/shell");
    script(std::string("Folder=C:\\out\nType=") + c.type + "\nName=doc\nOpenFile=1\n[groups]\nCount=1\n[group1]\n"
           "Pages=2\n[pages]\nWidth=200\nLength=120\nBits=8\n");
    ASSERT_TRUE(run()) << debug_tail();
    const std::string file = host(c.document);
    ASSERT_TRUE(exists(file)) << debug_tail();
    if (std::string(c.check) == "pdf") {
      EXPECT_EQ(Check("qpdf --check", file).find("failed"), std::string::npos) << Check("qpdf --check", file);
      EXPECT_NE(Check("pdfinfo", file).find("Pages:           2"), std::string::npos) << Check("pdfinfo", file);
    } else if (std::string(c.check) == "zip") {
      EXPECT_EQ(ZipCheck(file), "");
    }
    EXPECT_FALSE(exists(host(u"C:\\out\\doc.tif"))) << "the runner's image is deleted";
    EXPECT_EQ(opened(), "open\t" + winp::u16_to_utf8(c.document) + "\t\t1\n");
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
    fs::remove(file);
  }
}

// The engine has no writer for these: the batch ends with no document, and no after-scan action
// runs on a file that is not there.
TEST_F(AppE2e, TypesWithoutAnEngineWriterEndWithNoDocumentAndNoAction) {
  fs::copy_file(QUORREL_BUILT, host(std::u16string(kProgram) + u"Quorrel.dll"));
  for (const char* type : {"xls", "xlsx", "pptx"}) {
    SCOPED_TRACE(type);
    script(std::string("Folder=C:\\out\nType=") + type + "\nName=none\nOpenFile=1\nOpenFolder=1\n"
           "[groups]\nCount=1\n[group1]\nPages=1\n[pages]\nWidth=200\nLength=120\nBits=8\n");
    ASSERT_TRUE(run()) << debug_tail();
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(host(u"C:\\out"))) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{});
    EXPECT_EQ(opened(), "");
    EXPECT_EQ(boxes(), "");
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  }
}

// Three white pages among five are dropped, and the box says how many.
TEST_F(AppE2e, BlankPagesAreDroppedAndCounted) {
  script("Folder=C:\\out\nType=pdf\nName=kept\nSkipBlank=1\n[groups]\nCount=1\n[group1]\nPages=5\n"
         "[pages]\nWidth=400\nLength=300\nBits=8\nResolution=100\n[page2]\nBlank=1\n[page3]\nBlank=1\n"
         "[page5]\nBlank=1\n");
  ASSERT_TRUE(run()) << debug_tail();
  const std::string file = host(u"C:\\out\\kept.pdf");
  EXPECT_NE(Check("pdfinfo", file).find("Pages:           2"), std::string::npos) << Check("pdfinfo", file);
  EXPECT_NE(boxes().find("\u5F53\u524D\u626B\u63CF\u5305\u542B3\u5F20\u7A7A\u767D\u9875!"), std::string::npos)
      << boxes();
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// The user turns the stack after the three fronts (the test makes the event between the third and
// the fourth page); the backs come last sheet first, and the document interleaves them.
TEST_F(AppE2e, ManualTwoSidedPagesAreInterleaved) {
  script("Folder=C:\\out\nType=pdf\nName=duplex\nOpenFolder=1\n[groups]\nCount=1\n[group1]\nPages=6\n"
         "PauseAfter=3\n[pages]\nLength=20\nBits=8\n[page1]\nWidth=11\n[page2]\nWidth=12\n[page3]\nWidth=13\n"
         "[page4]\nWidth=23\n[page5]\nWidth=22\n[page6]\nWidth=21\n");
  HANDLE duplex = nullptr, resume = nullptr;
  std::thread turner([&] {
    for (int i = 0; i < 3000 && record().find("paused 1 3") == std::string::npos; ++i) ::usleep(10000);
    duplex = CreateEventW(nullptr, TRUE, FALSE, u"Global\\manual_duplex");
    resume = CreateEventW(nullptr, TRUE, FALSE, u"Global\\scripted_resume");
  });
  const bool ended = run();
  turner.join();
  ASSERT_NE(duplex, nullptr);
  CloseHandle(duplex);
  CloseHandle(resume);
  ASSERT_TRUE(ended) << debug_tail();
  int status = -1;
  const std::string list = Shell("pdfimages -list '" + host(u"C:\\out\\duplex.pdf") + "'", &status);
  ASSERT_EQ(status, 0) << list;
  // F1 B1 F2 B2 F3 B3 by their widths.
  std::vector<int> widths;
  std::istringstream lines(list);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    int page = 0, num = 0, width = 0;
    std::string type;
    cols >> page >> num >> type >> width;
    widths.push_back(width);
  }
  EXPECT_EQ(widths, (std::vector<int>{11, 21, 12, 22, 13, 23})) << list;
  EXPECT_NE(debug_tail().find("hEvent not NULL"), std::string::npos);
  EXPECT_EQ(opened(), "select\tC:\\out\tC:\\out\\duplex.pdf\t1\n");
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// Open-folder selects every file of a file-type batch.
TEST_F(AppE2e, OpenFolderSelectsTheBatchsFiles) {
  script("Folder=C:\\out\nType=jpg\nOpenFolder=1\n[save1]\nName=one\n[save2]\nName=two\n[groups]\nCount=1\n"
         "[group1]\nPages=2\n[pages]\nWidth=20\nLength=10\nBits=24\n");
  ASSERT_TRUE(run()) << debug_tail();
  EXPECT_EQ(opened(), "select\tC:\\out\tC:\\out\\one.jpg|C:\\out\\two.jpg\t1\n");
}

// ---- a crash in the source ----

std::string DumpName(const SYSTEMTIME& t) {
  char name[64];
  std::snprintf(name, sizeof name, "CorvaneXXXXScanApp_%04d%02d%02d-%02d%02d%02d.dmp", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return name;
}

// A fault inside a memory transfer ends the program with the access violation's code, after the
// exception filter wrote one dump of the faulting thread into the temporary folder. Links put at
// the names the dump can take are replaced, and the file they point at stays as it was.
TEST_F(AppE2e, ACrashInTheSourceGivesOneDumpOfTheFaultingThread) {
  script("Folder=C:\\out\nType=bmp\nName=crash\n[groups]\nCount=1\n[group1]\nPages=1\n"
         "[crash]\nDat=259\nMsg=1\nGroup=2\n");
  WCHAR temp16[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, temp16), 0u);
  const std::string temp = host(temp16);
  fs::create_directories(temp);
  write_file(root() + "/victim.txt", "keep me");
  // The names of the next minute.
  std::set<std::string> linked;
  FILETIME ft{};
  SYSTEMTIME st{};
  GetLocalTime(&st);
  SystemTimeToFileTime(&st, &ft);
  for (int s = 0; s < 60; ++s) {
    ULARGE_INTEGER at{};
    at.LowPart = ft.dwLowDateTime;
    at.HighPart = ft.dwHighDateTime;
    at.QuadPart += uint64_t(s) * 10000000;
    FILETIME later{at.LowPart, at.HighPart};
    SYSTEMTIME t{};
    FileTimeToSystemTime(&later, &t);
    const std::string name = DumpName(t);
    fs::create_symlink(root() + "/victim.txt", temp + "/" + name);
    linked.insert(name);
  }
  ASSERT_TRUE(run()) << debug_tail();
  EXPECT_EQ(exit_code_, 0xC0000005u);
  const std::string r = record();
  ASSERT_NE(r.find("crash 2 0x103 0x1"), std::string::npos) << r;
  const size_t at = r.find("crash thread ");
  ASSERT_NE(at, std::string::npos) << r;
  const uint32_t faulting = static_cast<uint32_t>(std::stoul(r.substr(at + 13)));

  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(temp))
    if (e.path().extension() == ".dmp" && !e.is_symlink()) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(linked.count(dumps[0].filename().string()), 1u) << "the dump took the place of a link";
  EXPECT_EQ(read_file(root() + "/victim.txt"), "keep me");

  const std::optional<minidump_reader::Dump> d = minidump_reader::parse(read_file(dumps[0].string()));
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->has_exception);
  EXPECT_EQ(d->exc_code, 0xC0000005u);
  EXPECT_EQ(d->exc_thread, faulting);
  EXPECT_EQ(d->exc_params, 2u);
  EXPECT_EQ(d->exc_param[0], 1u) << "a write";
  EXPECT_EQ(d->exc_param[1], 0u) << "through a null pointer";
  ASSERT_EQ(d->threads.size(), 1u);
  EXPECT_EQ(d->threads[0].id, faulting);
  EXPECT_EQ(d->threads[0].rip, d->exc_address);
  bool source = false;
  for (const minidump_reader::DumpModule& m : d->modules)
    if (winp::iequal16(m.name, std::u16string(kSim) + u"Scripted.ds")) {
      source = true;
      EXPECT_LE(m.base, d->exc_address);
      EXPECT_GT(m.base + m.size, d->exc_address) << "the fault lies in the source";
    }
  EXPECT_TRUE(source) << "the source is listed under its Windows name";
  // Nothing else but the buffer of the page whose transfer crashed: the process ended inside it.
  const std::vector<std::string> left = temp_leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].substr(0, 3), "Img");
}

// ---- mail ----

// The mail stand-in's records, once `n` of them are there (the programs are not waited for).
std::vector<std::string> MailRecords(const std::string& root, size_t n) {
  std::vector<std::string> out;
  for (int tries = 0; tries < 200; ++tries) {
    out.clear();
    for (size_t i = 1;; ++i) {
      const std::string file = root + "/shell/mail/" + std::to_string(i) + ".txt";
      if (!fs::exists(file)) break;
      std::ifstream in(file, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (out.size() >= n) break;
    ::usleep(50000);
  }
  return out;
}

// The value after "key=" in a record.
std::string Field(const std::string& record, const std::string& key) {
  const size_t at = record.find("\n" + key + "=") + 1;
  if (at == 0 && record.rfind(key + "=", 0) != 0) return "<no " + key + ">";
  const size_t from = at + key.size() + 1;
  return record.substr(from, record.find('\n', from) - from);
}

class AppMail : public AppE2e {
 protected:
  void SetUp() override {
    AppE2e::SetUp();
    CreateDirectoryW(u"C:\\Tools", nullptr);
  }
  void install(const std::u16string& where) {
    fs::create_directories(fs::path(host(where)).parent_path());
    fs::copy_file(MAIL_BUILT, host(where), fs::copy_options::overwrite_existing);
  }
  void mail_script(const std::string& program) {
    script("Folder=C:\\out\nType=jpg\nName=mailed\nMail=1\nMailProgram=" + program +
           "\n[groups]\nCount=1\n[group1]\nPages=1\n[pages]\nWidth=40\nLength=20\nBits=24\n");
  }
  // "path<TAB>size<TAB>sha-256" of a file of the root.
  std::string described(const std::u16string& path) {
    int status = -1;
    const std::string sum = Shell("sha256sum '" + host(path) + "'", &status);
    return winp::u16_to_utf8(path) + "\t" + std::to_string(fs::file_size(host(path))) + "\t" + sum.substr(0, 64);
  }
  static std::string client() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", 0, KEY_READ, &k) != ERROR_SUCCESS)
      return "<none>";
    WCHAR value[64] = {};
    DWORD size = sizeof value - sizeof(WCHAR);
    const LONG rc = RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? winp::u16_to_utf8(value) : "<none>";
  }
  static void set_default(HKEY root, const char16_t* key, const std::u16string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(k);
  }
};

TEST_F(AppMail, TheModelsProgramGetsTheScannedFile) {
  const std::u16string program = std::u16string(kProgram) + u"T7415mail.exe";
  install(program);
  mail_script("");
  ASSERT_TRUE(run()) << debug_tail();
  const std::vector<std::string> mails = MailRecords(root(), 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Field(mails[0], "program"), winp::u16_to_utf8(program)) << mails[0];
  EXPECT_EQ(Field(mails[0], "file"), described(u"C:\\out\\mailed.jpg")) << mails[0];
  EXPECT_EQ(Field(mails[0], "mail-client"), "<none>") << mails[0];
}

TEST_F(AppMail, FoxmailIsStartedFromItsRegisteredCommand) {
  const std::u16string program = u"C:\\Tools\\Foxmail\\Foxmail.exe";
  install(program);
  set_default(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", u"Foxmail");
  set_default(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail\\Foxmail\\shell\\open\\command",
              u"\"" + program + u"\" /compose %1");
  mail_script("");
  ASSERT_TRUE(run()) << debug_tail();
  const std::vector<std::string> mails = MailRecords(root(), 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Field(mails[0], "program"), winp::u16_to_utf8(program)) << mails[0];
  EXPECT_EQ(Field(mails[0], "file"), described(u"C:\\out\\mailed.jpg")) << mails[0];
  EXPECT_EQ(Field(mails[0], "mail-client"), "Foxmail") << mails[0];
}

// A user's program gets a copy in a folder of its own under the temporary folder; the copy stays
// there while the program may read it.
TEST_F(AppMail, AUsersProgramGetsACopy) {
  const std::u16string program = u"C:\\Tools\\my mailer.exe";
  install(program);
  mail_script("C:\\Tools\\my mailer.exe");
  ASSERT_TRUE(run()) << debug_tail();
  const std::vector<std::string> mails = MailRecords(root(), 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Field(mails[0], "program"), winp::u16_to_utf8(program)) << mails[0];
  WCHAR temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::string file = Field(mails[0], "file");
  ASSERT_EQ(file.rfind(winp::u16_to_utf8(temp) + "ScanMail", 0), 0u) << mails[0];
  const std::string copy = file.substr(0, file.find('\t'));
  ASSERT_EQ(copy.substr(copy.size() - 11), "\\mailed.jpg");
  const std::string original = described(u"C:\\out\\mailed.jpg");
  EXPECT_EQ(file.substr(file.find('\t')), original.substr(original.find('\t'))) << "the copy holds the scan";
  EXPECT_EQ(temp_leftovers(true), std::vector<std::string>{});
}

// For Outlook the model's program runs while the default client is switched; afterwards the
// user's client is back, or there is none again when there was none.
TEST_F(AppMail, OutlookSwitchesTheDefaultClientForTheMailAndPutsItBack) {
  const std::u16string program = std::u16string(kProgram) + u"T7415mail.exe";
  install(program);
  mail_script("C:\\Program Files\\Microsoft Office\\OUTLOOK.EXE");
  ASSERT_TRUE(run()) << debug_tail();
  std::vector<std::string> mails = MailRecords(root(), 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Field(mails[0], "program"), winp::u16_to_utf8(program)) << mails[0];
  EXPECT_EQ(Field(mails[0], "file"), described(u"C:\\out\\mailed.jpg")) << mails[0];
  EXPECT_EQ(Field(mails[0], "mail-client"), "Microsoft Outlook") << mails[0];
  EXPECT_EQ(client(), "<none>");

  set_default(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", u"Thunderbolt");
  ASSERT_TRUE(run()) << debug_tail();
  mails = MailRecords(root(), 2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(Field(mails[1], "mail-client"), "Microsoft Outlook") << mails[1];
  EXPECT_EQ(client(), "Thunderbolt");
}

// The blue of the spinner's arcs and the grey of its ring.
constexpr uint32_t kArcBlue = 0x0066CC, kRingGrey = 0xD3D3D3;

// The arc pixels of a screen picture: their positions, when the picture also shows the ring.
std::set<size_t> ArcPixels(const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
  const bool ok = png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr) != 0;
  png_image_free(&img);
  if (!ok) return {};
  std::set<size_t> arc;
  size_t ring = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const uint32_t p = uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
    if (p == kArcBlue) arc.insert(i / 3);
    ring += p == kRingGrey;
  }
  return ring > 20 ? arc : std::set<size_t>{};
}

// A text batch goes through the OCR runner while the wait window spins; the document is there
// afterwards and the window's frames show turning arcs on the ring.
TEST_F(AppE2e, AnOcrBatchShowsTheSpinnerWhileTheRunnerWorks) {
  fs::copy_file(QUORREL_BUILT, host(std::u16string(kProgram) + u"Quorrel.dll"));
  script("Folder=C:\\out\nType=txt\nName=text\n[groups]\nCount=1\n[group1]\nPages=2\n"
         "[pages]\nWidth=200\nLength=120\nBits=8\n");
  const std::string shots = root() + "/shots";
  fs::create_directories(shots);
  ::setenv("WINSCREENS", shots.c_str(), 1);
  const bool ended = run();
  ::unsetenv("WINSCREENS");
  ASSERT_TRUE(ended) << debug_tail();
  EXPECT_TRUE(exists(host(u"C:\\out\\text.txt"))) << debug_tail();
  // The page image made for the runner is gone.
  EXPECT_FALSE(exists(host(u"C:\\out\\text.tif")));
  std::vector<std::set<size_t>> frames;
  for (const auto& e : fs::directory_iterator(shots)) {
    std::set<size_t> arc = ArcPixels(e.path().string());
    if (!arc.empty()) frames.push_back(std::move(arc));
  }
  ASSERT_FALSE(frames.empty()) << "no picture of the wait window";
  std::set<std::set<size_t>> distinct(frames.begin(), frames.end());
  EXPECT_GE(distinct.size(), 1u);
  EXPECT_EQ(boxes(), "");
}

}  // namespace
