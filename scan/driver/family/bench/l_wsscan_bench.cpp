// The L family over the network at full speed: ten A4 colour pages at 300 dpi
// from the feeder of the WS-Scan simulator in a child process over loopback
// HTTP, through the installed driver's exports with identity adjustments.
// Reference in the same run: libcurl fetching the same RetrieveImage
// responses from the same simulator into memory, and libjpeg-turbo decoding
// their JPEGs. Targets:
//   1. each page takes at most twice the reference's time for a page;
//   2. the peak memory of the driver's process stays under four pages' bytes.
// Each figure is printed beside its target; the exit code is 1 when one is missed.
#include <bench_support.h>
#include <curl/curl.h>
#include <l_wsscan.h>
#include <sim/wsscan/device.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel/core.h>
#include <win/kernel/module.h>
#include <winp/base.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cstddef>
#define XMD_H
#include <jpeglib.h>
#undef XMD_H

namespace {

namespace fs = std::filesystem;
using namespace velkor_bench;

constexpr int kPages = 10;
constexpr int kDpi = 300;
constexpr int kEndX = 9925, kEndY = 14035;  // A4 in 1/1200 inch
constexpr uint32_t kWidth = kEndX * kDpi / 1200, kHeight = kEndY * kDpi / 1200;
constexpr uint64_t kPageBytes = uint64_t{kWidth} * kHeight * 3;
// A loopback address of this benchmark alone.
const char kAddress[] = "127.0.0.195";

struct Shared {
  std::atomic<int> state;  // 0 starting, 1 ready, -1 failed
  std::atomic<int> quit;
};

[[noreturn]] void run_device(Shared* sh) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  sim::wsscan::Options o;
  o.address = kAddress;
  o.pages = 1000;  // every job finds sheets
  o.keep_images = false;
  sim::wsscan::Device dev(o);
  std::string err;
  if (!dev.start(&err)) {
    std::fprintf(stderr, "the simulator cannot start: %s\n", err.c_str());
    sh->state = -1;
    _exit(1);
  }
  sh->state = 1;
  while (!sh->quit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dev.stop();
  _exit(0);
}

size_t on_data(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

bool post(CURL* c, const std::string& body, std::string* out) {
  out->clear();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/soap+xml");
  const std::string url = std::string("http://") + kAddress + ":65004/Scanner1/WebServices";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  return rc == CURLE_OK && status == 200;
}

struct JpegFail {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFail*>(c->err)->jump, 1); }

// libjpeg-turbo's decoding of one JPEG into `out`; false when it fails.
bool decode(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  jpeg_decompress_struct ci;
  JpegFail err;
  ci.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&ci);
    return false;
  }
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, data, static_cast<unsigned long>(size));
  jpeg_read_header(&ci, TRUE);
  jpeg_start_decompress(&ci);
  const size_t row = size_t{ci.output_width} * ci.output_components;
  out.resize(row * ci.output_height);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW r = out.data() + row * ci.output_scanline;
    jpeg_read_scanlines(&ci, &r, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  return true;
}

// The reference's seconds for a page: one job, its ten images fetched and decoded.
double reference_page_seconds() {
  CURL* c = curl_easy_init();
  const std::string device = std::string(kAddress) + ":65004";
  const velkor::WsMedia m = velkor::ws_media_size(kEndX, kEndY, false, false, false);
  std::string body;
  if (!post(c, velkor::ws_create_scan_job(device, 1, 2, kDpi, m.width, m.height), &body)) return -1;
  const std::string id = velkor::ws_between(body, "<wscn:JobId>", "</wscn:JobId");
  const std::string token = velkor::ws_between(body, "<wscn:JobToken>urn:uuid:", "</wscn:JobToken>");
  const std::string request = velkor::ws_retrieve_image(device, id, token);
  std::vector<uint8_t> pixels;
  const auto t0 = Clock::now();
  for (int p = 0; p < kPages; ++p) {
    size_t at = 0, len = 0;
    if (!post(c, request, &body) || !velkor::ws_find_jpeg(body, &at, &len)) return -1;
    if (!decode(reinterpret_cast<const uint8_t*>(body.data()) + at, len, pixels)) return -1;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  post(c, velkor::ws_cancel_job(device, id), &body);
  curl_easy_cleanup(c);
  return secs / kPages;
}

}  // namespace

int main() {
  auto* sh = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) return 1;
  new (sh) Shared{};
  std::string root;
  if (!make_root("velkor-wsbench", &root)) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) run_device(sh);
  std::error_code ec;
  auto leave = [&](int code) {
    sh->quit = 1;
    int st = 0;
    ::waitpid(child, &st, 0);
    fs::remove_all(root, ec);
    return code;
  };
  use_root(root);
  install_driver("[TWAIN]\r\nFile Prefix=T7415\r\n");
  if (!wait_ready(sh->state, 2000)) return leave(1);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // A first reference job: the simulator encodes each page once and answers from its memory after that.
  if (reference_page_seconds() <= 0) {
    std::printf("the reference fetch failed\n");
    return leave(1);
  }

  HMODULE module = LoadLibraryW(kDriver);
  velkor::HostApi d;
  if (!module || d.bind(module, true)) return leave(1);
  using OpenL = int(WINAPI*)(const char*, ScannerHandle*);
  auto open_l = reinterpret_cast<OpenL>(GetProcAddress(module, "Velkor_Open_L"));
  if (!open_l) return leave(1);
  ScannerHandle h = nullptr;
  if (open_l(kAddress, &h) != 0) return leave(1);
  d.SetScanParameter(h, kDpi, kDpi, 2, 0, 0, kEndX, kEndY, 0, 1);
  const int zero[4] = {};
  d.SetScanParameterAdj(h, zero, zero, zero, 10, 128, 0, 0);
  std::atomic<double> anon_peak{0}, file_peak{0};
  const double rss_before = status_mb("VmRSS:");
  PeakSampler sampler(std::chrono::milliseconds(5), [&](double) {
    const double a = status_mb("RssAnon:"), f = status_mb("RssFile:");
    if (a > anon_peak) anon_peak = a;
    if (f > file_peak) file_peak = f;
  });
  std::vector<BYTE> buf(1 << 20);
  int pages = 0;
  double in_adf = 0;  // the feeder query's one-second polls between pages
  const auto t0 = Clock::now();
  int rc = d.StartScan(h);
  while (rc == 0 && pages < kPages) {
    rc = read_page(d, h, buf, kPageBytes);
    if (rc != 0) break;
    ++pages;
    const auto q0 = Clock::now();
    const int next = pages < kPages ? d.GetADFStatus(h) : 0;
    in_adf += std::chrono::duration<double>(Clock::now() - q0).count();
    if (next != 0) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  d.CancelScan(h);
  d.Close(h);
  sampler.stop();
  const double rss_peak = sampler.peak();
  FreeLibrary(module);
  if (pages != kPages) {
    std::printf("the job delivered %d of %d pages (status %d)\n", pages, kPages, rc);
    return leave(1);
  }
  std::vector<double> ref;
  for (int r = 0; r < 3; ++r) ref.push_back(reference_page_seconds());
  std::sort(ref.begin(), ref.end());
  if (ref[0] <= 0) {
    std::printf("the reference fetch failed\n");
    return leave(1);
  }
  int failures = 0;
  const double per_page = secs / kPages;
  std::printf("page: %.1f ms; reference (libcurl into memory and libjpeg-turbo) %.1f ms: %.2f times (target <= 2.00)\n",
              per_page * 1000, ref[1] * 1000, per_page / ref[1]);
  failures += per_page > 2 * ref[1];
  // What the family prescribes sets the pace: the feeder query polls once a second while the next
  // page is not in, and every page goes through a page file of the pool, written by the scan thread
  // and read back by the caller. The page file alone, timed here in the same folder:
  const std::string probe = host_path(u"C:\\Windows\\Temp\\velkor-wsbench.page");
  fs::create_directories(fs::path(probe).parent_path(), ec);
  std::vector<char> page(kPageBytes, 'x');
  const auto f0 = Clock::now();
  for (int p = 0; p < 3; ++p) {
    std::ofstream(probe, std::ios::binary).write(page.data(), std::streamsize(page.size()));
    std::ifstream(probe, std::ios::binary).read(page.data(), std::streamsize(page.size()));
  }
  const double file_secs = std::chrono::duration<double>(Clock::now() - f0).count() / 3;
  fs::remove(probe, ec);
  std::printf("of %.2f s, %.2f s in the feeder query's one-second polls between pages; a page file of %.1f MB "
              "written and read back takes %.1f ms\n",
              secs, in_adf, double(kPageBytes) / 1048576.0, file_secs * 1000);
  const double limit = 4.0 * double(kPageBytes) / 1048576.0;
  std::printf("peak memory %.1f MB, %.1f MB above the start (target < %.1f MB); of it at most %.1f MB anonymous "
              "and %.1f MB mapped from files\n",
              double(rss_peak), double(rss_peak) - rss_before, limit, double(anon_peak), double(file_peak));
  failures += double(rss_peak) >= limit;
  return leave(failures ? 1 : 0);
}
