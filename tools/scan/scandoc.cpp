// scandoc: scans pages through the scanner driver of a machine root, as a host program would: it
// loads the driver by its installed name from the root's twain folder, drives one job through the
// driver's exports only, and saves every page as PNM or, through the package's image encoder, as
// BMP, JPEG, TIFF or PDF. Ctrl-C cancels the job through the driver.
#include <win/kernel.h>
#include <winp/base.h>

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "options.h"
#include "sinks.h"

namespace fs = std::filesystem;
using scandoc::Format;
using scandoc::Options;

namespace {

using namespace scandoc;

std::string status_text(int st) {
  switch (st) {
    case Velkor_STATUS_GOOD: return "success";
    case Velkor_STATUS_CANCELLED: return "the job was cancelled";
    case Velkor_STATUS_DEVICE_BUSY: return "the scanner is busy";
    case Velkor_STATUS_INVALID_STATE: return "the scanner is not ready for this";
    case Velkor_STATUS_EOF: return "more data asked for than the page holds";
    case Velkor_STATUS_JAMMED: return "paper jam";
    case Velkor_STATUS_NO_DOCS: return "no document in the feeder";
    case Velkor_STATUS_DEVICE_STATUS8: return "the scanner reported status 8 (cover open?)";
    case Velkor_STATUS_IO_ERROR: return "input/output error";
    case Velkor_STATUS_NO_MEMORY: return "out of memory";
    case Velkor_STATUS_UNCONNECT: return "no supported scanner there, or it was disconnected";
    case Velkor_OverTime: return "time-out";
    case Velkor_STATUS_COMM_ERROR: return "communication error";
    case Velkor_STATUS_DEVICE_STATUS9: return "the scanner reported status 9";
    case Velkor_STATUS_HANDSHAKE_FAILED: return "the scanner handshake failed";
    case Velkor_STATUS_AUTOFEED_NO_DOCS: return "no document in the feeder";
    case Velkor_STATUS_PUSH_NO_PAGE: return "no further page";
    case Velkor_STATUS_DISK_FULL: return "the Windows drive is (nearly) full";
    case Velkor_STATUS_PAGE_FILE_FAILED: return "the job's page files could not be processed";
    case Velkor_STATUS_DEVICE_STATUS10: return "the scanner reported status 10";
    default: return "scanner error";
  }
}
std::string status_message(int st) { return status_text(st) + " (status " + std::to_string(st) + ")"; }


std::u16string windows_dir() {
  WCHAR buf[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  return std::u16string(buf, n <= MAX_PATH ? n : 0);
}

std::u16string ini_value(const std::u16string& ini, const char16_t* section, const std::u16string& key) {
  WCHAR buf[MAX_PATH + 1] = {};
  DWORD n = GetPrivateProfileStringW(section, key.c_str(), u"", buf, MAX_PATH + 1, ini.c_str());
  return std::u16string(buf, n);
}

// The family Velkor_Open will choose from the driver ini file, as the driver does (L, then K, then
// N, else the default family 'a'): the source numbers depend on it.
char ini_family(const std::u16string& ini, const std::u16string& folder) {
  auto on = [&](const std::u16string& key) {
    std::u16string v = ini_value(ini, u"TWAIN", key + u"(" + folder + u")");
    for (auto& c : v) c = c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
    return v == u"TRUE";
  };
  if (on(u"IsPlatformL")) return 'l';
  if (on(u"IsPlatformK")) return 'k';
  if (on(u"IsPlatformN")) return 'n';
  return 'a';
}

// The family whose source numbers the job uses: the --family letter, or what the ini file chooses.
char g_source_family = 'a';

// The installed model: the driver ini file in the Windows folder whose [TWAIN] "File Prefix"
// names it.
std::u16string find_model(const std::string& wanted, std::u16string& ini) {
  std::vector<std::pair<std::u16string, std::u16string>> found;  // prefix, ini path
  const std::u16string win = windows_dir();
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((win + u"\\*.ini").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::u16string path = win + u"\\" + winp::u16(fd.cFileName);
      std::u16string prefix = ini_value(path, u"TWAIN", u"File Prefix");
      if (!prefix.empty()) found.emplace_back(prefix, path);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  if (found.empty()) fail("no scanner driver is installed in this root (no driver ini file in " + u8(win) + ")");
  if (!wanted.empty()) {
    for (auto& f : found)
      if (winp::iequal16(f.first, w(wanted))) {
        ini = f.second;
        return f.first;
      }
    fail("the model \"" + wanted + "\" is not installed in this root");
  }
  if (found.size() > 1) {
    std::string names;
    for (auto& f : found) names += (names.empty() ? "" : ", ") + u8(f.first);
    fail("several models are installed (" + names + "): choose one with --model");
  }
  ini = found[0].second;
  return found[0].first;
}

// The driver's place: the twain folder named after the model, or after the installation folders
// that the ini file's "Push%d" keys list; else the system folder.
std::u16string find_driver(const std::u16string& model, const std::u16string& ini) {
  const std::u16string win = windows_dir();
  const std::u16string file = model + u"Velkor.dll";
  std::vector<std::u16string> tried;
  auto candidate = [&](const std::u16string& path) {
    tried.push_back(path);
    return file_exists(path);
  };
  if (candidate(win + u"\\twain_32\\TESSARO\\" + model + u"\\" + file)) return tried.back();
  for (int n = 1; n < 100; ++n) {
    std::u16string folder = ini_value(ini, u"PushScan", w("Push" + std::to_string(n)));
    if (folder.empty()) break;
    if (candidate(win + u"\\twain_32\\TESSARO\\" + folder + u"\\" + file)) return tried.back();
  }
  if (candidate(win + u"\\System32\\" + file)) return tried.back();
  std::string where;
  for (auto& t : tried) where += "\n  " + u8(t);
  fail("the scanner driver " + u8(file) + " is not installed; looked for:" + where);
}

// The driver's exports the host calls; the optional ones stay null when the driver lacks them.
struct Driver : velkor::HostApi {
  HMODULE module = nullptr;
};

template <typename F>
void bind(HMODULE m, const char* name, F& out, const std::u16string& path, bool required) {
  out = reinterpret_cast<F>(GetProcAddress(m, name));
  if (!out && required) fail("the scanner driver " + u8(path) + " lacks the export " + name);
}

Driver load_driver(const std::u16string& path) {
  Driver d;
  d.module = LoadLibraryW(path.c_str());
  if (!d.module) fail("cannot load the scanner driver " + u8(path) + " (error " + std::to_string(GetLastError()) + ")");
  if (const char* missing = d.bind(d.module)) fail("the scanner driver " + u8(path) + " lacks the export " + missing);
  return d;
}

// ---- Ctrl-C: the handler only raises a flag and wakes the canceller thread, which asks the
// driver to cancel (the read loop may be blocked inside the driver). A second Ctrl-C ends the
// program at once (SA_RESETHAND).
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_forced = 0;
sem_t g_wake;

void on_interrupt(int) {
  if (g_interrupted) g_forced = 1;
  g_interrupted = 1;
  sem_post(&g_wake);
}

// The driver's page files ("RawData…", "AdjData…") in the user's temporary folder.
std::vector<std::u16string> driver_page_files() {
  std::vector<std::u16string> names;
  WCHAR dir[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return names;
  const std::u16string folder(dir, n);
  for (const char16_t* pattern : {u"RawData*.dat", u"AdjData*.dat"}) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((folder + pattern).c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) continue;
    do names.push_back(folder + winp::u16(fd.cFileName));
    while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  return names;
}

// The first interrupt cancels the scan; a second one does not wait for the
// driver: it removes the page files this job left and ends the process.
class Canceller {
 public:
  explicit Canceller(const Driver& d) : d_(d), before_(driver_page_files()) {
    sem_init(&g_wake, 0, 0);
    thread_ = std::thread([this] { run(); });
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  ~Canceller() {
    quit_ = true;
    sem_post(&g_wake);
    thread_.join();
  }
  void attach(ScannerHandle h) {
    std::lock_guard<std::mutex> lock(mu_);
    handle_ = h;
    if (g_interrupted && h) d_.CancelScan(h);
  }
  void detach() { attach(nullptr); }

 private:
  void run() {
    while (!quit_) {
      while (sem_wait(&g_wake) != 0) {
      }
      if (quit_) break;
      if (g_forced) force_stop();
      std::lock_guard<std::mutex> lock(mu_);
      if (g_interrupted && handle_) {
        std::fputs("\nscandoc: cancelling the scan\n", stderr);
        d_.CancelScan(handle_);
      }
    }
  }
  [[noreturn]] void force_stop() {
    for (const std::u16string& f : driver_page_files())
      if (std::find(before_.begin(), before_.end(), f) == before_.end()) DeleteFileW(f.c_str());
    std::fputs("\nscandoc: stopped without waiting for the driver\n", stderr);
    std::fflush(stderr);
    _exit(kExitCancelled);
  }
  const Driver& d_;
  const std::vector<std::u16string> before_;  // page files of other jobs, left alone
  std::thread thread_;
  std::mutex mu_;
  ScannerHandle handle_ = nullptr;
  std::atomic<bool> quit_{false};
};

// The manual two-sided wait is the user's turn: say so.
int WINAPI on_notify(void*, int message, int, void*) {
  if (message == eScnrNotify_startMannalDuplexWait)
    std::fputs("\nscandoc: turn the sheets over and put them back into the feeder\n", stderr);
  return 0;
}

// ---- progress: one bar per page on standard error ----
class Progress {
 public:
  Progress(int page, uint64_t total) : page_(page), total_(total) { draw(0); }
  void update(uint64_t done) {
    int pct = total_ ? int(done * 100 / total_) : 100;
    if (pct != shown_) draw(pct);
  }
  void end(const char* how) { std::fprintf(stderr, " %s\n", how); }

 private:
  void draw(int pct) {
    shown_ = pct;
    char bar[41];
    int full = pct * 40 / 100;
    for (int i = 0; i < 40; ++i) bar[i] = i < full ? '#' : '.';
    bar[40] = 0;
    std::fprintf(stderr, "\rpage %d: [%s] %3d%%", page_, bar, pct);
    std::fflush(stderr);
  }
  int page_;
  uint64_t total_;
  int shown_ = -1;
};

void list_scanners(const Driver& d) {
  int found = 0;
  // USB: the driver's probe says whether any port holds a supported scanner; opening each port
  // says which.
  if (!d.CheckConnect || d.CheckConnect(1, nullptr) == 0) {
    for (int port = 0; port <= 126; ++port) {
      std::string name = "\\\\.\\Usbscan" + std::to_string(port);
      ScannerHandle h = nullptr;
      if (d.Open(name.c_str(), &h) == 0 && h) {
        std::printf("usb:%d\t%s\n", port, name.c_str());
        ++found;
        d.Close(h);
      }
    }
  }
  // Network: one call searches and counts, the second fetches the addresses.
  if (d.BroadcastMFP) {
    std::fputs("scandoc: searching the network...\n", stderr);
    int count = 0;
    std::vector<char> none(256, 0);
    if (d.BroadcastMFP(&count, none.data()) == 0 && count > 0) {
      std::vector<char> addresses(size_t(count) * 256, 0);
      int fetch = count;
      if (d.BroadcastMFP(&fetch, addresses.data()) == 0) {
        for (int i = 0; i < count; ++i) {
          const char* a = addresses.data() + size_t(i) * 256;
          if (!*a) continue;
          std::printf("net:%.255s\n", a);
          ++found;
        }
      }
    }
  }
  if (!found) std::fputs("scandoc: no scanners found\n", stderr);
}

// One job: every page through the sink. Returns the exit code.
int scan(const Driver& d, const Options& o, Sink& sink) {
  Canceller canceller(d);
  ScannerHandle h = nullptr;
  const std::string where = o.device.empty() ? "the first USB scanner" : o.device;
  // A family letter opens with that family's own export; auto lets the driver's ini choose.
  using OpenFn = int(WINAPI*)(const char*, ScannerHandle*);
  OpenFn open = d.Open;
  if (o.family != 'a') {
    const char name[] = {'V', 'e', 'l', 'k', 'o', 'r', '_', 'O', 'p', 'e', 'n', '_',
                         static_cast<char>(o.family - 'a' + 'A'), 0};
    open = reinterpret_cast<OpenFn>(GetProcAddress(d.module, name));
    if (!open) fail(std::string("the scanner driver lacks the export ") + name);
  }
  int st = open(o.device.empty() ? nullptr : o.device.c_str(), &h);
  if (st != 0 || !h) {
    std::fprintf(stderr, "scandoc: cannot open %s: %s\n", where.c_str(), status_message(st).c_str());
    return kExitFailed;
  }
  canceller.attach(h);
  bool running = false;
  auto stop = [&](int code) {
    canceller.detach();
    if (running && code != 0) d.CancelScan(h);
    d.Close(h);
    return code;
  };

  if (d.SetCallBackFun) d.SetCallBackFun(h, on_notify, nullptr);
  if (d.SetResolution1200) d.SetResolution1200(o.resolution >= 1200 ? 1 : 0);
  // The N family numbers its sources from the platen (1): its single-sided feeder is 2. The C
  // family's feeder of several sheets is 4.
  const bool c_family = g_source_family == 'c';
  const int source = g_source_family == 'n' && o.source == 1 ? 2 : c_family && o.source == 1 ? 4 : o.source;
  // The C family knows no feeder status (always 2): between its sheets the next-sheet question tells.
  using PushFn = int(WINAPI*)(ScannerHandle);
  const PushFn next_push = c_family ? reinterpret_cast<PushFn>(GetProcAddress(d.module, "Velkor_GetNextPushStatus")) : nullptr;
  if (c_family && !next_push) fail("the scanner driver lacks the export Velkor_GetNextPushStatus");
  d.SetScanParameter(h, o.resolution, o.resolution, o.mode, o.startX, o.startY, o.endX, o.endY, 0, source);
  int dflt_gamma = -1, dflt_threshold = 72;
  if (d.GetImagePara) d.GetImagePara(&dflt_gamma, &dflt_threshold);
  const int gamma = o.gamma10 != -1 ? o.gamma10 : dflt_gamma > 0 ? dflt_gamma : 10;
  const int threshold = o.threshold != -2 ? o.threshold : dflt_threshold;
  d.SetScanParameterAdj(h, o.bright, o.contrast, o.curve, gamma, threshold, o.descreen, o.fade);
  int width = 0, height = 0;
  d.GetScanParameter(h, &width, &height);
  if (width <= 0 || height <= 0) {
    std::fprintf(stderr, "scandoc: the driver gives an empty image (%d x %d)\n", width, height);
    return stop(kExitFailed);
  }
  PageInfo info{width, height, o.mode == 0 ? 1 : o.mode == 1 ? 8 : 24, o.resolution,
                o.mode == 0 ? (size_t(width) + 7) / 8 : size_t(width) * (o.mode == 1 ? 1 : 3)};

  if (o.source != 0 && !c_family) {
    st = d.GetADFStatus(h);
    if (st != 0) {
      std::fprintf(stderr, "scandoc: %s\n", status_message(st).c_str());
      return stop(g_interrupted ? kExitCancelled : kExitFailed);
    }
  }
  if (g_interrupted) return stop(kExitCancelled);
  st = d.StartScan(h);
  if (st != 0) {
    std::fprintf(stderr, "scandoc: the scan did not start: %s\n", status_message(st).c_str());
    return stop(kExitFailed);
  }
  running = true;

  const uint64_t page_bytes = uint64_t(info.row_bytes) * uint64_t(height);
  const size_t chunk_rows = std::max<size_t>(1, (256 * 1024) / info.row_bytes);
  std::vector<BYTE> buf(chunk_rows * info.row_bytes);
  std::string err;
  int result = 0;
  int pages = 0;
  for (int page = 1;; ++page) {
    if (!sink.begin(page, info, err)) {
      std::fprintf(stderr, "scandoc: %s\n", err.c_str());
      result = kExitFailed;
      break;
    }
    Progress progress(page, page_bytes);
    uint64_t done = 0;
    size_t fill = 0;
    int status = 0;     // the driver's answer that ended the page early
    bool local = false;  // a failure of our own, in `err`
    while (done < page_bytes && !status && !local && !g_interrupted) {
      const uint64_t want = std::min<uint64_t>(buf.size() - fill, page_bytes - done);
      int got = 0;
      status = d.ReadScanData(h, buf.data() + fill, int(want), &got);
      if (status) break;
      if (got < 0 || uint64_t(got) > want) {
        err = "the driver reported " + std::to_string(got) + " bytes read for " + std::to_string(want) + " asked";
        local = true;
        break;
      }
      if (got == 0) {
        Sleep(10);  // nothing yet; the driver normally waits itself
        continue;
      }
      done += uint64_t(got);
      fill += size_t(got);
      const size_t whole = fill / info.row_bytes;
      if (whole && !sink.rows(buf.data(), int(whole), err)) {
        local = true;
        break;
      }
      std::memmove(buf.data(), buf.data() + whole * info.row_bytes, fill - whole * info.row_bytes);
      fill -= whole * info.row_bytes;
      progress.update(done);
    }
    if (g_interrupted) {
      result = kExitCancelled;
    } else if (status) {
      std::fprintf(stderr, "\nscandoc: page %d: %s\n", page, status_message(status).c_str());
      result = kExitFailed;
    } else if (local || !sink.end_page(err)) {
      std::fprintf(stderr, "\nscandoc: %s\n", err.c_str());
      result = kExitFailed;
    }
    if (result != 0) {
      progress.end(result == kExitCancelled ? "cancelled" : "failed");
      sink.drop_page();
      break;
    }
    progress.end("done");
    ++pages;
    // Another page, or the end of the job.
    int next = 0;
    if (c_family) {
      // 13: the scanner does not know yet; the answer comes within its own time-outs.
      next = o.source != 0 ? next_push(h) : Velkor_STATUS_NO_DOCS;
      while (next == 13 && !g_interrupted) {
        Sleep(200);
        next = next_push(h);
      }
      if (next == 2 && d.GetLastError && d.GetLastError(h) == 0) next = Velkor_STATUS_NO_DOCS;
    } else {
      next = d.GetADFStatus(h);
    }
    if (next == 0 && !g_interrupted) continue;
    if (g_interrupted) {
      result = kExitCancelled;
      break;
    }
    if (next == Velkor_STATUS_CANCELLED) {
      std::fprintf(stderr, "scandoc: %s\n", status_message(next).c_str());
      result = kExitFailed;
      break;
    }
    running = false;
    // The feeder wait ends with "no further page" also after a failure: the last status tells.
    const int last = d.GetLastError ? d.GetLastError(h) : 0;
    if (last != 0) {
      std::fprintf(stderr, "scandoc: after page %d: %s\n", page, status_message(last).c_str());
      result = kExitFailed;
    }
    break;
  }
  if (result == kExitCancelled) std::fputs("scandoc: scan cancelled\n", stderr);

  std::vector<std::string> files;
  if (!sink.finish(files, err)) {
    std::fprintf(stderr, "scandoc: %s\n", err.c_str());
    if (result == 0) result = kExitFailed;
  }
  for (const auto& f : files) std::printf("%s\n", f.c_str());
  std::fprintf(stderr, "scandoc: %d page(s) scanned, %d x %d pixels at %d dpi\n", pages, width, height,
               o.resolution);
  return stop(result);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string err;
  if (!scandoc::parse(argc, argv, o, err)) {
    std::fprintf(stderr, "scandoc: %s\n%s", err.c_str(), scandoc::usage_text());
    return kExitUsage;
  }
  if (o.help) {
    std::fputs(scandoc::usage_text(), stdout);
    return 0;
  }
  if (!o.root.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(o.root, ec);
    setenv("WINROOT", (ec ? o.root : abs.string()).c_str(), 1);
  }
  std::string why;
  if (!winp::root_ok(&why)) fail("no usable machine root (set WINROOT or --root): " + why);

  std::u16string ini;
  const std::u16string model = find_model(o.model, ini);
  Driver d = load_driver(find_driver(model, ini));
  g_source_family = o.family != 'a' ? o.family : ini_family(ini, model);
  if (o.list) {
    list_scanners(d);
    return 0;
  }
  // A folder that cannot take the pages is said before the device moves.
  {
    fs::path folder = fs::path(scandoc::expand_pattern(o.output, 1)).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      std::fprintf(stderr, "scandoc: the output folder %s %s\n", folder.string().c_str(),
                   fs::exists(folder, ec) ? "is not a folder" : "does not exist");
      return kExitFailed;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      std::fprintf(stderr, "scandoc: the output folder %s cannot be written (%s)\n", folder.string().c_str(),
                   std::strerror(errno));
      return kExitFailed;
    }
  }
  std::unique_ptr<Sink> sink;
  if (o.format == Format::pnm)
    sink = make_pnm_sink(o.output);
  else
    sink = make_encoder_sink(model, o.format, o.output);
  int code = scan(d, o, *sink);
  sink.reset();
  std::fflush(stdout);
  return code;
}
