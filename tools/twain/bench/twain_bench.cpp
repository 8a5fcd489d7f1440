// The data source's memory transfer against the driver read directly: ten A4 pages at 300 dpi in
// colour from the feeder of the simulated ASP scanner (in this process, over loopback TCP), once
// through the driver's exports as a host reads them and once through TWAINDSM.dll and the source
// (strips of the size the source asks for). Each way runs twice and its best time counts; the
// source must reach at least 0.85 of the direct rate. Prints both rates; exit code 1 when the
// target is missed or a scan goes wrong.
#include <sim/asp/device.h>
#include <sim/asp/job.h>
#include <unistd.h>
#include <win/kernel.h>
#include <win/twain.h>
#include <win/user.h>
#include <winp/base.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both ways move the same bytes, so the rate ratio equals direct time over source time. Direct 10
// s and source 11 s give 0.909 and pass; 12 s gives 0.833 and misses.
constexpr double kTarget = 0.85;
constexpr int kPages = 10;
const char kAddress[] = "127.0.91.9";
// Both folders end in a backslash because file names are appended to them directly.
const char16_t kTwain[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\";
const char16_t kProgram[] = u"C:\\Program Files (x86)\\TESSARO\\T7415\\";

typedef void* ScannerHandle;
// The table uses the same signatures the source binds for these exports; a changed export has to
// be changed in both places.
struct Direct {
  int(WINAPI* Open)(const char*, ScannerHandle*);
  int(WINAPI* Close)(ScannerHandle);
  int(WINAPI* SetScanParameter)(ScannerHandle, int, int, int, int, int, int, int, int, int);
  int(WINAPI* SetScanParameterAdj)(ScannerHandle, const int*, const int*, const int*, int, int, int, int);
  int(WINAPI* GetScanParameter)(ScannerHandle, int*, int*);
  int(WINAPI* StartScan)(ScannerHandle);
  int(WINAPI* ReadScanData)(ScannerHandle, BYTE*, int, int*);
  int(WINAPI* GetADFStatus)(ScannerHandle);
};

void copy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Maps a Windows path below the temporary root: the first two characters (drive letter and colon)
// are dropped and backslashes turned round, so C:\Windows\T7415.ini becomes
// root/c/Windows/T7415.ini. Characters are narrowed one by one, so the path must be ASCII.
std::string host_of(const std::string& root, std::u16string win) {
  std::string s = root + "/c";
  for (size_t i = 2; i < win.size(); ++i) s += win[i] == u'\\' ? '/' : static_cast<char>(win[i]);
  return s;
}

// Bytes read, or 0 when the job went wrong.
uint64_t read_direct(HMODULE driver) {
  Direct d{};
  // fn is a reference, and a cast needs the plain pointer type, hence remove_reference_t. A
  // missing export gives false and stops the chain below before a scanner is opened.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(driver, name));
    return fn != nullptr;
  };
  if (!(bind(d.Open, "Velkor_Open") && bind(d.Close, "Velkor_Close") &&
        bind(d.SetScanParameter, "Velkor_SetScanParameter") &&
        bind(d.SetScanParameterAdj, "Velkor_SetScanParameterAdj") &&
        bind(d.GetScanParameter, "Velkor_GetScanParameter") && bind(d.StartScan, "Velkor_StartScan") &&
        bind(d.ReadScanData, "Velkor_ReadScanData") && bind(d.GetADFStatus, "Velkor_GetADFStatus")))
    return 0;
  ScannerHandle h = nullptr;
  if (d.Open(kAddress, &h) != 0) return 0;
  const int zero[4] = {};
  int w = 0, r = 0;
  uint64_t total = 0;
  // These are the arguments the source passes for A4, colour and feeder, sizes in 1/1200 inch.
  // They must stay in step with the answers file written in main, or the two byte counts differ.
  if (d.SetScanParameter(h, 300, 300, 2, 0, 0, 9921, 14031, 0, 1) == 0 &&
      d.SetScanParameterAdj(h, zero, zero, zero, 10, 128, 0, 0) == 0 && d.GetScanParameter(h, &w, &r) == 0 &&
      d.StartScan(h) == 0) {
    // Rows come from the driver packed, three bytes a pixel without padding.
    const size_t page = size_t(w) * 3 * size_t(r);
    std::vector<BYTE> buffer(1 << 20);
    for (int p = 0; p < kPages; ++p) {
      size_t got = 0;
      while (got < page) {
        int n = 0;
        // The request is cut to what is left of the page, so a read does not run into the next
        // one: with 2.5 MiB to go and full reads, 1 MiB, 1 MiB, then 0.5 MiB.
        int want = static_cast<int>(std::min(buffer.size(), page - got));
        // A successful read of no bytes counts as a failure too; otherwise the loop would never
        // end.
        if (d.ReadScanData(h, buffer.data(), want, &n) != 0 || n <= 0) {
          d.Close(h);
          return 0;
        }
        got += static_cast<size_t>(n);
      }
      total += got;
      // Asked only after a whole page is read; 0 means another page follows.
      if (d.GetADFStatus(h) != 0) break;
    }
  }
  d.Close(h);
  return total;
}

// Filled by Callback while read_twain dispatches messages, and cleared at the start of each run. A
// leftover entry would skip the message loop and start transfers before the source is ready.
std::vector<TW_UINT16> g_events;
TW_UINT16 WINAPI Callback(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
  g_events.push_back(msg);
  return TWRC_SUCCESS;
}

uint64_t read_twain(DSMENTRYPROC dsm) {
  HWND parent = CreateWindowExW(0, u"STATIC", u"bench", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  TW_IDENTITY app{}, ds{};
  app.ProtocolMajor = 2;
  std::strcpy(app.ProductName, "Bench");
  auto call = [&](pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return dsm(&app, dest, dg, dat, msg, data);
  };
  uint64_t total = 0;
  HWND p = parent;
  g_events.clear();
  TW_CALLBACK cb{reinterpret_cast<TW_MEMREF>(&Callback), 0, 0};
  // ShowUI is 0, so the source hides its dialog and presses its own Scan button by a posted
  // message.
  TW_USERINTERFACE ui{0, 0, parent};
  // The order matters: each call needs the state the one before it reached, and the callback is
  // registered before enabling so that the ready notice has somewhere to go.
  if (call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &p) == TWRC_SUCCESS &&
      call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &ds) == TWRC_SUCCESS &&
      call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds) == TWRC_SUCCESS &&
      call(&ds, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb) == TWRC_SUCCESS &&
      call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) == TWRC_SUCCESS) {
    // The source gets from the posted button press to the ready notice through its message queue,
    // so messages must be dispatched here. An empty queue ends the loop, and without a notice no
    // page is read and the total stays 0.
    MSG m;
    while (g_events.empty() && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    std::vector<BYTE> buffer;
    for (int page = 0; page < kPages && !g_events.empty(); ++page) {
      TW_IMAGEINFO info{};
      TW_SETUPMEMXFER setup{};
      // For the first page the image info request starts the scan job; the strip size then follows
      // from that job's row length.
      if (call(&ds, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS ||
          call(&ds, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) != TWRC_SUCCESS)
        break;
      // The source offers about 1 MiB of whole rows. For 2480 pixels a row is 7440 bytes, so 140
      // rows or 1,041,600 bytes.
      buffer.resize(setup.MaxBufSize);
      TW_UINT16 rc = TWRC_SUCCESS;
      while (rc == TWRC_SUCCESS) {
        TW_IMAGEMEMXFER x{};
        x.Memory = {TWMF_APPOWNS | TWMF_POINTER, setup.MaxBufSize, buffer.data()};
        rc = call(&ds, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
        // The last strip arrives with TWRC_XFERDONE and still carries rows. BytesWritten would
        // include the padding to four bytes: at 2479 pixels a row is 7437 bytes but 7440 in the
        // strip. Counting pixels keeps the total comparable with read_direct.
        if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) total += uint64_t{x.Columns} * 3 * x.Rows;
      }
      if (rc != TWRC_XFERDONE) {
        total = 0;
        break;
      }
      TW_PENDINGXFERS pending{};
      // Needed after each page, the last included: it makes the source look for the next sheet. A
      // count other than 0 only says that more may come.
      call(&ds, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
      if (pending.Count == 0) break;
    }
    // Taken down in reverse order. The source accepts MSG_OPENDS only when closed, so the second
    // run depends on this.
    TW_USERINTERFACE off{};
    call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &off);
    call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds);
  }
  call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &p);
  DestroyWindow(parent);
  return total;
}

}  // namespace

int main() {
  // mkdtemp rewrites the six X's in place, so this must be a writable array.
  char dir[] = "/tmp/twain-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string root = dir;
  setenv("WINROOT", dir, 1);
  winp::root_reset();
  copy(DSM_BUILT, host_of(root, std::u16string(kProgram) + u"TWAINDSM.dll"));
  // The source cuts the last five characters off its own file name to get T7415, then builds the
  // driver, ini and answers paths from it. These names must change together.
  copy(DS_BUILT, host_of(root, std::u16string(kTwain) + u"T7415DS.ds"));
  copy(VELKOR_BUILT, host_of(root, std::u16string(kTwain) + u"T7415Velkor.dll"));
  copy(TAMRIN_BUILT, host_of(root, std::u16string(kTwain) + u"T7415Tamrinx64.dll"));
  {
    // The copies above have already created the Windows folder. The unnamed stream closes at the
    // end of the statement, so the file is complete before anything reads it.
    std::ofstream(host_of(root, u"C:\\Windows\\T7415.ini"))
        << "[TWAIN]\r\nFile Prefix=T7415\r\nSetting Path=\\TESSARO\\T7415\\\r\n[LLD]\r\nvid=4660\r\npid1(T7415)=8208\r\n";
    std::string answers = host_of(root, u"C:\\ProgramData\\TESSARO\\T7415\\twainds.ini");
    fs::create_directories(fs::path(answers).parent_path());
    std::ofstream(answers) << "[scan]\nResolution=300\nMode=Colour\nPaper=A4\nSource=Feeder\nAddress=" << kAddress
                           << "\n[save]\nFolder=C:\\scans\nName=bench\nType=pdf\n";
  }

  // The user's temporary folder, where the driver keeps its pages.
  WCHAR temp[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  fs::create_directories(host_of(root, std::u16string(temp, n)));

  sim::asp::Options dopt;
  dopt.defaults.data_type = 0;  // RGB rows
  sim::asp::Device dev(dopt);
  std::string err;
  if (!dev.listen_tcp(kAddress, 9200, &err)) {
    std::fprintf(stderr, "device: %s\n", err.c_str());
    return 1;
  }
  sim::asp::JobSetup setup;
  setup.sheets = kPages;
  dev.set_scan_job(std::make_shared<sim::asp::ImageJob>(setup));

  // Holding the driver here keeps it loaded when the source frees its own reference on closing, so
  // the timed runs do not load it afresh.
  HMODULE driver = LoadLibraryW((std::u16string(kTwain) + u"T7415Velkor.dll").c_str());
  HMODULE manager = LoadLibraryW((std::u16string(kProgram) + u"TWAINDSM.dll").c_str());
  // The manager's entry point is taken by its ordinal, 1.
  auto dsm = manager ? reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager, MAKEINTRESOURCEA(1))) : nullptr;
  if (!driver || !dsm) {
    std::fprintf(stderr, "driver or manager does not load\n");
    return 1;
  }
  double best_direct = 1e30, best_twain = 1e30;
  uint64_t bytes_direct = 0, bytes_twain = 0;
  // Each time covers the whole function, opening and closing included, not just the reading.
  for (int run = 0; run < 2; ++run) {
    auto t0 = Clock::now();
    bytes_direct = read_direct(driver);
    auto t1 = Clock::now();
    bytes_twain = read_twain(dsm);
    auto t2 = Clock::now();
    best_direct = std::min(best_direct, std::chrono::duration<double>(t1 - t0).count());
    best_twain = std::min(best_twain, std::chrono::duration<double>(t2 - t1).count());
    // Zero is tested separately, since two failed ways would agree with each other.
    if (!bytes_direct || bytes_direct != bytes_twain) {
      std::fprintf(stderr, "scan went wrong: %llu bytes directly, %llu through the source\n",
                   static_cast<unsigned long long>(bytes_direct), static_cast<unsigned long long>(bytes_twain));
      return 1;
    }
  }
  const double mb = static_cast<double>(bytes_direct) / 1e6;
  const double direct_rate = mb / best_direct, twain_rate = mb / best_twain;
  const double ratio = twain_rate / direct_rate;
  std::printf("%d A4 pages, 300 dpi colour, %.1f MB\n", kPages, mb);
  std::printf("driver's exports directly: %.1f MB/s (%.2f s)\n", direct_rate, best_direct);
  std::printf("through the data source:   %.1f MB/s (%.2f s)\n", twain_rate, best_twain);
  std::printf("ratio %.3f, target at least %.2f: %s\n", ratio, kTarget, ratio >= kTarget ? "met" : "MISSED");
  FreeLibrary(manager);
  FreeLibrary(driver);
  dev.stop();
  // Removed last, after the libraries loaded from this folder are released.
  fs::remove_all(root);
  return ratio >= kTarget ? 0 : 1;
}
