// The L family's texts: the JSON job ticket and its media sizes, the
// substring evaluation of the reply texts, and the markers of the image
// stream, every number parsed with its bounds.
#include "l_messages.h"

#include <velkor/base/trace.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velkor {

int l_outcome_status(int outcome) {
  switch (outcome) {
    case L_HttpFailed:
    case L_Interrupt: return 4;
    case L_Busy: return 3;
    case L_NoDoc: return 7;
    case L_Jam: return 6;
    case L_CoverOpen: return 8;
    case L_Cancelled: return 2;
  }
  return -1;
}

std::string l_media_part(int endX, int endY, bool hasA3) {
  struct Row {
    int x0, x1, y0, y1;
    const char* part;
  };
  static const Row kRows[] = {
      {9920, 9930, 14020, 14040, "\"mediaSize\": \"A4\","},
      {6990, 7010, 9920, 9940, "\"mediaSize\": \"A5\","},
      {4950, 4980, 6980, 7010, "\"mediaSize\": \"A6\","},
      {14000, 14032, 19840, 19848, "\"mediaSize\": \"A3\","},
      {8590, 8610, 12130, 12150, "\"mediaSize\": \"B5\","},
      {10190, 10210, 13190, 13210, "\"mediaSize\": \"Letter\","},
      {10190, 10210, 16810, 16830, "\"mediaSize\": \"Legal\","},
      {10190, 10210, 15580, 15600, "\"mediaSize\": \"Folio\","},
  };
  for (const Row& r : kRows)
    if (endX >= r.x0 && endX <= r.x1 && endY >= r.y0 && endY <= r.y1) return r.part;
  return hasA3 ? "\"mediaSize\": \"A3\"," : "\"mediaSize\": \"A4\",";
}

std::string l_job_ticket(int colorMode, int resolution, int scanSrc, const std::string& mediaPart) {
  const std::string nl = "\n    ";
  char buf[256];
  std::string t = "{\n    \"shortcutId\": \"NextAvailable\",";
  t += nl + "\"name\": \"\",";
  t += nl + "\"fileFormat\": \"PXM\",";
  std::snprintf(buf, sizeof buf, "\"imageComposition\": \"%s\",", colorMode == 0 || colorMode == 1 ? "GRAY8BIT" : "RGB24BIT");
  t += nl + buf;
  t += nl + "\"compression\": 4,";
  std::snprintf(buf, sizeof buf,
                "\"resolution\": {    \"value\":    {        \"xres\": %d,        \"yres\": %d    }},", resolution,
                resolution);
  t += nl + buf;
  t += nl + "\"contentType\": 1,";
  t += nl + "\"darkness\": 5,";
  if (scanSrc == 1) t += "\n    \"ScanDuplex\": \"simplex\",";
  if (scanSrc == 3) t += "\n    \"ScanDuplex\": \"longedge\",";
  if (scanSrc == 0) t += "\n    \"scanSource\": 7,";
  if (scanSrc == 1 || scanSrc == 3) t += "\n    \"scanSource\": 0,";
  t += nl + "\"documentSource\": 0,";
  t += nl + mediaPart;
  static const char* const kTail[] = {
      "\"orientation\": 0,",         "\"scanPreview\": false,",      "\"offsetX\": 0,",
      "\"offsetY\": 0,",             "\"contrast\": 0,",             "\"backgroundRemoval\": 0,",
      "\"mirrorImage\": 0,",         "\"negativeImage\": false,",    "\"sharpness\": 3,",
      "\"colorBalanceBlue\": 0,",    "\"colorBalanceGreen\": 0,",    "\"colorBalanceRed\": 0,",
      "\"colorDropoutBlue\": 0,",    "\"colorDropoutGreen\": 0,",    "\"colorDropoutRed\": 0,",
      "\"colorDropoutThreshold\": 128,", "\"colorTemperature\": 0,", "\"edgetoedge\": true,",
      "\"blankpagesuppress\": 0"};
  for (const char* part : kTail) t += nl + part;
  t += "\n}\n";
  return t;
}

int l_evaluate_reply(int msg, std::string_view body, bool feeder, int pageNum) {
  std::string low(body);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](const char* s) { return low.find(s) != std::string::npos; };
  if (msg == Msg_Status_L) {
    if (feeder) {
      if (has("\"adfcoveropen\":true")) return L_CoverOpen;
      if (has("\"jampresent\":true")) return L_Jam;
      if (has("\"adfpaperloaded\":false")) {
        if (pageNum > 0) {
          DebugPrint("ScanStatus_Error_MFPCancle: m_PageNum > 0");
          return L_Cancelled;
        }
        return L_NoDoc;
      }
    }
    if (has("\"busy\":true")) {
      if (pageNum > 0) {
        DebugPrint("busy=true, ScanStatus_Error_MFPCancle: m_PageNum > 0");
        return L_Cancelled;
      }
      return L_Busy;
    }
    if (has("\"flatbedcoveropen\":true")) {
      DebugPrint("flatbedcoveropen");
      return L_Busy;
    }
    if (has("\"ready\":false")) {
      if (pageNum > 0) {
        DebugPrint("ScanStatus_Error_MFPCancle: m_PageNum > 0");
        return L_Cancelled;
      }
      DebugPrint("ready = false");
      return L_Busy;
    }
  }
  return L_OK;
}

size_t l_text_length(const BYTE* p, size_t n) {
  const void* z = n ? std::memchr(p, 0, n) : nullptr;
  return z ? static_cast<size_t>(static_cast<const BYTE*>(z) - p) : n;
}

size_t l_find(const BYTE* p, size_t n, std::string_view needle, size_t from) {
  if (needle.empty() || from > n || n - from < needle.size()) return std::string_view::npos;
  std::string_view hay(reinterpret_cast<const char*>(p), n);
  return hay.find(needle, from);
}

bool l_parse_number(const BYTE* p, size_t from, size_t to, uint64_t limit, uint64_t* value) {
  while (from < to && (p[from] == ' ' || p[from] == '\t')) ++from;
  while (to > from && (p[to - 1] == ' ' || p[to - 1] == '\t' || p[to - 1] == '\r')) --to;
  if (from >= to) return false;
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
    if (v > limit) return false;
  }
  if (v == 0) return false;
  *value = v;
  return true;
}

LBlock l_parse_block(const BYTE* p, size_t n) {
  const size_t len = l_text_length(p, n);
  constexpr size_t npos = std::string_view::npos;
  auto block = [&](std::string_view marker) -> LBlock {
    const size_t at = l_find(p, len, marker);
    if (at == npos || at >= 10) return {};
    const size_t bytes = l_find(p, len, "BYTES\n", at + marker.size());
    if (bytes == npos) return {};
    char shown[21] = {};
    std::memcpy(shown, p, std::min<size_t>(20, len));
    for (char& c : shown)
      if (c == '\n') c = ' ';
    DebugPrint("%s", shown);
    LBlock b;
    b.dataPos = bytes + 6;
    if (!l_parse_number(p, at + marker.size(), bytes, kLMaxBlock, &b.bytes)) {
      DebugPrint("ParseBlock_L_RGB: the block count is not a number the driver takes");
      b.kind = LBlock::Bad;
      return b;
    }
    b.kind = LBlock::Block;
    return b;
  };
  LBlock b = block("BLOCK=");
  if (b.kind != LBlock::None) return b;
  b = block("LOCK=");
  if (b.kind != LBlock::None) return b;
  auto within = [&](std::string_view m) {
    const size_t at = l_find(p, len, m);
    return at != npos && at < 10;
  };
  if (within("NEWFILE")) return {LBlock::NewFile, 0, 0};
  if (within("JOBCANCEL")) return {LBlock::JobCancel, 0, 0};
  if (within("JOBDONE")) return {LBlock::JobDone, 0, 0};
  return {};
}

LPageInfo l_find_page_info(const BYTE* p, size_t n, uint32_t bytesPerPixel) {
  constexpr size_t npos = std::string_view::npos;
  const size_t len = l_text_length(p, n);
  LPageInfo info;
  const size_t block = l_find(p, len, "BLOCK=");
  if (block == npos) return info;
  const size_t bytes = l_find(p, len, "BYTES", block + 6);
  if (bytes == npos) return info;
  const size_t x = l_find(p, len, "X ", block);
  const size_t y = x == npos ? npos : l_find(p, len, "Y ", x + 2);
  const size_t lf1 = y == npos ? npos : l_find(p, len, "\n", y + 2);
  const size_t blank = lf1 == npos ? npos : l_find(p, len, " ", lf1 + 1);
  const size_t lf2 = blank == npos ? npos : l_find(p, len, "\n", blank + 1);
  if (lf2 == npos) return info;
  const size_t magic = l_find(p, len, "\n255\n", lf2 - 1);
  if (magic == npos) return info;
  info.kind = LPageInfo::Bad;
  uint64_t count = 0, w = 0, h = 0;
  if (!l_parse_number(p, block + 6, bytes, kLMaxBlock, &count)) {
    DebugPrint("isFindLinfo: the block count is not a number the driver takes");
    return info;
  }
  DebugPrint("BLOCKBYTES = %llu\r\n", static_cast<unsigned long long>(count));
  std::string xs(reinterpret_cast<const char*>(p) + x + 2, y - x - 2);
  std::string ys(reinterpret_cast<const char*>(p) + y + 2, lf1 - y - 2);
  DebugPrint("DPI X = %.16s", xs.c_str());
  DebugPrint("DPI Y = %.16s", ys.c_str());
  if (!l_parse_number(p, lf1 + 1, blank, 1u << 20, &w) || !l_parse_number(p, blank + 1, lf2, 1u << 20, &h)) {
    DebugPrint("isFindLinfo: the page size is not numbers the driver takes");
    return info;
  }
  DebugPrint("nReportWidth = %llu\r\n", static_cast<unsigned long long>(w));
  DebugPrint("nReportHeight = %llu\r\n", static_cast<unsigned long long>(h));
  if (w * h * std::max<uint32_t>(bytesPerPixel, 1) > kLMaxPageBytes) {
    DebugPrint("isFindLinfo: a page of %llu x %llu is refused", static_cast<unsigned long long>(w),
               static_cast<unsigned long long>(h));
    return info;
  }
  info.dataPos = magic + 5;
  const size_t headerLen = info.dataPos - std::min(info.dataPos, bytes + 6);
  if (bytes + 6 > info.dataPos || headerLen > count) {
    DebugPrint("isFindLinfo: the header is longer than its block");
    return info;
  }
  info.blockBytes = count - headerLen;
  info.width = static_cast<uint32_t>(w);
  info.height = static_cast<uint32_t>(h);
  info.kind = LPageInfo::Found;
  DebugPrint("isFindLinfo() = TRUE: nBlockBytes = %llu, nBlockDataPos = %zu\r\n",
             static_cast<unsigned long long>(info.blockBytes), info.dataPos);
  return info;
}

}  // namespace velkor
