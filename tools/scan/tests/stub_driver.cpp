// A stand-in scanner driver for the scan host's tests: the exports a host calls, scanning the
// synthetic pattern of stub_pattern.h page by page. What it does is scripted by the private-profile
// file C:\ScanStub\script.ini of the root, section [Scanner]:
//   ports=0,3          USB ports with a scanner        addresses=127.0.0.2,...  network scanners
//   pages=N            sheets in the feeder (flatbed: always one page)
//   paper=0            the feeder is empty             chunk=N     at most N bytes per read
//   fail_page, fail_row, fail_status   the read of that row of that page fails with the status
//   end_status=S       the job ends after its last page with the status S
//   stall_page, stall_row              no data from that row on until the job is cancelled
//   close_ms                           Close takes that long
//   open_status=S      every open fails with S         wait_after=N  manual duplex wait after page N
//   gamma, threshold   what Velkor_GetImagePara answers
// Every call is appended to C:\ScanStub\journal.txt, one line each.
#include <velkor/velkor.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stub_pattern.h"

namespace {

const char16_t kScript[] = u"C:\\ScanStub\\script.ini";
const char16_t kJournal[] = u"C:\\ScanStub\\journal.txt";

int script_int(const char16_t* key, int dflt) {
  return int(GetPrivateProfileIntW(u"Scanner", key, dflt, kScript));
}

std::vector<std::string> script_list(const char16_t* key) {
  WCHAR buf[1024] = {};
  DWORD n = GetPrivateProfileStringW(u"Scanner", key, u"", buf, 1024, kScript);
  std::vector<std::string> out;
  std::stringstream in(winp::u16_to_utf8(std::u16string(buf, n)));
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::mutex g_journal_mu;
void journal(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_journal_mu);
  winp::MappedPath m;
  if (winp::map_path(kJournal, m) != 0) return;
  std::ofstream out(m.host, std::ios::app);
  out << line << "\n";
}

struct Stub {
  std::string name;
  pCallBackFun callback = nullptr;
  void* receiver = nullptr;
  stub::Geometry g{};
  int source = 0;
  bool running = false;
  int page = 0;       // the page being read, from 1
  uint64_t pos = 0;   // its bytes handed out
  std::atomic<bool> cancelled{false};
  std::atomic<int> last{0};
  bool waited = false;
};

Stub* stub_of(ScannerHandle h) { return reinterpret_cast<Stub*>(h); }

int pages_in_job(const Stub& s) { return s.source == 0 ? 1 : script_int(u"pages", 1); }

std::vector<std::string> g_found;  // the network search's list

}  // namespace

extern "C" {

int open_stub(const char* name, ScannerHandle* out);

WIN_EXPORT int WINAPI Velkor_Open(const char* name, ScannerHandle* out) {
  journal(std::string("Open ") + (name ? name : "(first USB)"));
  return open_stub(name, out);
}

WIN_EXPORT int WINAPI Velkor_Open_N(const char* name, ScannerHandle* out) {
  journal(std::string("Open_N ") + (name ? name : "(first USB)"));
  return open_stub(name, out);
}

int open_stub(const char* name, ScannerHandle* out) {
  if (int st = script_int(u"open_status", 0)) return st;
  auto ports = script_list(u"ports");
  std::string chosen;
  if (!name) {
    if (ports.empty()) return Velkor_STATUS_UNCONNECT;
    chosen = "\\\\.\\Usbscan" + ports[0];
  } else if (strncasecmp(name, "\\\\.\\Usbscan", 11) == 0) {
    if (std::find(ports.begin(), ports.end(), std::string(name + 11)) == ports.end())
      return Velkor_STATUS_UNCONNECT;
    chosen = name;
  } else {
    auto nets = script_list(u"addresses");
    if (std::find(nets.begin(), nets.end(), std::string(name)) == nets.end()) return Velkor_STATUS_UNCONNECT;
    chosen = name;
  }
  Stub* s = new Stub;
  s->name = chosen;
  *out = reinterpret_cast<ScannerHandle>(s);
  return 0;
}

WIN_EXPORT int WINAPI Velkor_Close(ScannerHandle h) {
  if (!h) return 0;
  Stub* s = stub_of(h);
  int last = s->last;
  journal("Close " + s->name);
  // A driver whose Close waits on its device.
  if (int ms = script_int(u"close_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  delete s;
  return last;
}

WIN_EXPORT int WINAPI Velkor_SetScanParameter(ScannerHandle h, int resX, int resY, int colorMode, int startX,
                                              int startY, int endX, int endY, int reserved, int scanSrc) {
  if (!h) return 0;
  char line[160];
  std::snprintf(line, sizeof line, "SetScanParameter %d %d %d %d %d %d %d %d %d", resX, resY, colorMode, startX,
                startY, endX, endY, reserved, scanSrc);
  journal(line);
  Stub* s = stub_of(h);
  s->g = stub::geometry(resX, resY, colorMode, startX, startY, endX, endY);
  s->source = scanSrc;
  return 0;
}

WIN_EXPORT int WINAPI Velkor_GetScanParameter(ScannerHandle h, int* pixelsPerLine, int* totalLines) {
  if (!h) return 0;
  *pixelsPerLine = stub_of(h)->g.width;
  *totalLines = stub_of(h)->g.height;
  return 0;
}

WIN_EXPORT int WINAPI Velkor_SetScanParameterAdj(ScannerHandle h, const int* bright, const int* contrast,
                                                 const int* curve, int gamma, int threshold, int descreen,
                                                 int fade) {
  if (!h) return 0;
  char line[200];
  std::snprintf(line, sizeof line, "SetScanParameterAdj %d,%d,%d,%d %d,%d,%d,%d %d,%d,%d,%d %d %d %d %d", bright[0],
                bright[1], bright[2], bright[3], contrast[0], contrast[1], contrast[2], contrast[3], curve[0],
                curve[1], curve[2], curve[3], gamma, threshold, descreen, fade);
  journal(line);
  return 0;
}

WIN_EXPORT int WINAPI Velkor_SetCallBackFun(ScannerHandle h, pCallBackFun fn, void* pReceiver) {
  if (!h) return 0;
  stub_of(h)->callback = fn;
  stub_of(h)->receiver = pReceiver;
  return 1;
}

WIN_EXPORT int WINAPI Velkor_StartScan(ScannerHandle h) {
  if (!h) return 0;
  Stub* s = stub_of(h);
  journal("StartScan");
  if (s->last) return Velkor_STATUS_INVALID_STATE;
  s->running = true;
  s->page = 1;
  s->pos = 0;
  return 0;
}

WIN_EXPORT int WINAPI Velkor_ReadScanData(ScannerHandle h, BYTE* buffer, int length, int* bytesRead) {
  if (!h) return 0;
  Stub* s = stub_of(h);
  *bytesRead = 0;
  if (s->cancelled) return Velkor_STATUS_CANCELLED;
  if (s->last) return s->last;
  if (!s->running) return Velkor_STATUS_INVALID_STATE;
  const uint64_t page_bytes = s->g.row_bytes * uint64_t(s->g.height);
  if (length <= 0 || uint64_t(length) > page_bytes - s->pos) return Velkor_STATUS_EOF;
  uint64_t n = std::min<uint64_t>(uint64_t(length), uint64_t(script_int(u"chunk", 1000)));

  if (s->page == script_int(u"fail_page", 0)) {
    const uint64_t at = uint64_t(script_int(u"fail_row", 0)) * s->g.row_bytes;
    if (s->pos >= at) {
      s->last = script_int(u"fail_status", Velkor_STATUS_IO_ERROR);
      s->running = false;
      journal("failed " + std::to_string(s->page) + " " + std::to_string(s->last));
      return s->last;
    }
    n = std::min(n, at - s->pos);
  }
  if (s->page == script_int(u"stall_page", 0)) {
    const uint64_t at = uint64_t(script_int(u"stall_row", 0)) * s->g.row_bytes;
    if (s->pos >= at) {
      journal("stalled " + std::to_string(s->page));
      // Like the real driver's read: it waits until the job is cancelled (or gives up).
      for (int i = 0; i < 6000 && !s->cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return s->cancelled ? int(Velkor_STATUS_CANCELLED) : int(Velkor_OverTime);
    }
    n = std::min(n, at - s->pos);
  }
  for (uint64_t i = 0; i < n; ++i) buffer[i] = stub::byte_at(s->g, s->page, s->pos + i);
  s->pos += n;
  *bytesRead = int(n);
  return 0;
}

WIN_EXPORT int WINAPI Velkor_CancelScan(ScannerHandle h) {
  if (!h) return 0;
  Stub* s = stub_of(h);
  s->cancelled = true;
  int none = 0;
  s->last.compare_exchange_strong(none, Velkor_STATUS_CANCELLED);
  journal("CancelScan");
  return 0;
}

WIN_EXPORT int WINAPI Velkor_GetLastError(ScannerHandle h) { return h ? stub_of(h)->last.load() : 0; }

WIN_EXPORT int WINAPI Velkor_GetADFStatus(ScannerHandle h) {
  if (!h) return 0;
  Stub* s = stub_of(h);
  int answer;
  if (s->cancelled) {
    answer = Velkor_STATUS_CANCELLED;
  } else if (!s->running) {
    answer = s->source != 0 && script_int(u"paper", 1) ? 0 : Velkor_STATUS_NO_DOCS;
  } else if (s->pos < s->g.row_bytes * uint64_t(s->g.height)) {
    answer = 0;  // the page being read is not over yet
  } else {
    if (s->page == script_int(u"wait_after", 0) && !s->waited && s->callback) {
      s->waited = true;
      s->callback(s->receiver, eScnrNotify_startMannalDuplexWait, 0, nullptr);
      s->callback(s->receiver, eScnrNotify_endMannalDuplexWait, 0, nullptr);
    }
    if (s->page < pages_in_job(*s)) {
      ++s->page;
      s->pos = 0;
      answer = 0;
    } else {
      s->running = false;
      if (int st = script_int(u"end_status", 0)) s->last = st;
      answer = Velkor_STATUS_NO_DOCS;
    }
  }
  journal("GetADFStatus " + std::to_string(answer));
  return answer;
}

WIN_EXPORT int WINAPI Velkor_SetResolution1200(int on) {
  journal("SetResolution1200 " + std::to_string(on));
  return 0;
}

WIN_EXPORT void WINAPI Velkor_GetImagePara(int* gamma, int* threshold) {
  *gamma = script_int(u"gamma", -1);
  *threshold = script_int(u"threshold", 72);
}

WIN_EXPORT int WINAPI Velkor_CheckConnect(int check, void*) {
  if (!check) return 0;
  return script_list(u"ports").empty() ? int(Velkor_STATUS_UNCONNECT) : 0;
}

WIN_EXPORT int WINAPI Velkor_BroadcastMFP(int* count, char* addresses) {
  if (!count) return Velkor_STATUS_INVALID_STATE;
  if (g_found.empty()) {
    g_found = script_list(u"addresses");
    journal("BroadcastMFP search " + std::to_string(g_found.size()));
    *count = int(g_found.size());
    return 0;
  }
  const size_t n = std::min<size_t>(size_t(std::max(*count, 0)), g_found.size());
  for (size_t i = 0; i < n; ++i) {
    std::memset(addresses + i * 256, 0, 256);
    std::strncpy(addresses + i * 256, g_found[i].c_str(), 255);
  }
  g_found.clear();
  return 0;
}

}  // extern "C"
