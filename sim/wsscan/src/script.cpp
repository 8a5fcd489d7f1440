/*
 * Turns the wsscan blocks of a description text into option sets for simulated scanners, and
 * starts those scanners. split_description hands the text to take_blocks: the first callback opens
 * a DeviceSetup for a block's head line, the second applies a statement to the newest setup, so a
 * head has to come before its statements. Text outside the blocks comes back in rest.
 * Runner::start then builds a Device from each setup, and the line number kept there lets a failed
 * start point back to the text.
 */
#include "sim/wsscan/script.h"


#include "sim/script.h"

namespace sim::wsscan {
namespace {

using sim::script::fail;
using sim::script::number;

struct Kind {
  const char* name;
  Fault::Kind kind;
  bool value;
  const char* op;  // the request it hits unless "on" says otherwise
};
// The last column applies when a statement has no "on" part: "fault cut" hits RetrieveImage,
// "fault no-job-id" hits CreateScanJob.
const Kind kKinds[] = {
    {"status", Fault::kStatus, true, "RetrieveImage"},
    {"stall", Fault::kStall, true, "RetrieveImage"},
    {"cut", Fault::kCut, false, "RetrieveImage"},
    {"chunked", Fault::kChunked, false, "RetrieveImage"},
    {"trickle", Fault::kTrickle, true, "RetrieveImage"},
    {"drop", Fault::kDrop, false, "RetrieveImage"},
    {"corrupt-jpeg", Fault::kCorruptJpeg, false, "RetrieveImage"},
    {"truncated-jpeg", Fault::kTruncatedJpeg, false, "RetrieveImage"},
    {"grey-jpeg", Fault::kGreyJpeg, false, "RetrieveImage"},
    {"huge-body", Fault::kHugeBody, false, "RetrieveImage"},
    {"no-job-id", Fault::kNoJobId, false, "CreateScanJob"},
    {"no-job-token", Fault::kNoJobToken, false, "CreateScanJob"},
    {"markup-job-id", Fault::kMarkupJobId, false, "CreateScanJob"},
    {"cancel-detail-none", Fault::kCancelDetailNone, false, "CancelJob"},
};

bool known_op(const std::string& op) {
  return op == "CreateScanJob" || op == "RetrieveImage" || op == "GetScannerElements" || op == "CancelJob";
}

void statement(DeviceSetup& d, const std::vector<std::string>& w, int line) {
  const std::string& k = w[0];
  // The keyword itself is not counted, so need(0) accepts "jam" and rejects "jam 1".
  auto need = [&](size_t n) {
    if (w.size() != n + 1) fail(line, k + " needs " + std::to_string(n) + " value(s)");
  };
  Options& o = d.options;
  if (k == "pages") {
    need(1);
    o.pages = static_cast<uint32_t>(number(w[1], line, 0, 1000));
  } else if (k == "jam") {
    need(0);
    o.jam = true;
  } else if (k == "cover-open") {
    need(0);
    o.cover_open = true;
  } else if (k == "not-accepting") {
    need(0);
    o.not_accepting = true;
  } else if (k == "quality") {
    need(1);
    o.quality = static_cast<int>(number(w[1], line, 1, 100));
  } else if (k == "sheet") {
    // sheet [dpi N] <picture>: the next sheet of the feeder
    size_t a = 1;
    const uint32_t dpi = sim::script::sheet_dpi(w, line, &a);
    // After the optional dpi part, a must stand on the last word, the picture; this also guards
    // the w[a] below.
    if (a + 1 != w.size()) fail(line, "expected \"sheet [dpi N] <picture>\"");
    auto pic = std::make_shared<sim::SheetPicture>();
    pic->dpi = dpi;
    std::string err;
    if (!sim::read_image_file(w[a], &pic->image, &err)) fail(line, err);
    o.sheets.push_back(pic);
  } else if (k == "fault") {
    // fault <kind> [<value>] [on <operation> [<n>]]
    if (w.size() < 2) fail(line, "fault needs a kind");
    const Kind* kind = nullptr;
    for (const Kind& c : kKinds)
      if (w[1] == c.name) kind = &c;
    if (!kind) fail(line, "unknown fault \"" + w[1] + "\"");
    Fault f;
    f.kind = kind->kind;
    f.op = kind->op;
    size_t a = 2;
    if (kind->value) {
      if (a >= w.size()) fail(line, w[1] + " needs a value");
      // A status must lie in 100 to 599, the other values in 0 to 3600000; f.kind is therefore set
      // before this point. The a++ steps on to a possible "on".
      f.value = static_cast<int>(number(w[a++], line, f.kind == Fault::kStatus ? 100 : 0,
                                        f.kind == Fault::kStatus ? 599 : 3600000));
    }
    if (a < w.size()) {
      // The length is tested before w[a + 1] is read, so a bare "on" at the end fails cleanly.
      if (w[a] != "on" || a + 1 >= w.size() || !known_op(w[a + 1]))
        fail(line, "expected \"on CreateScanJob|RetrieveImage|GetScannerElements|CancelJob [n]\"");
      f.op = w[a + 1];
      a += 2;
      if (a < w.size()) f.nth = static_cast<int>(number(w[a++], line, 0, 100000));
    }
    // For "fault status 503 on CreateScanJob 2", a goes from 2 to 3 past the value, to 5 past the
    // operation and to 6 past the count, which equals w.size(). A further word would fail here.
    if (a != w.size()) fail(line, "too many values for fault");
    o.faults.push_back(f);
  } else {
    fail(line, "unknown statement \"" + k + "\" in a wsscan block");
  }
}

}  // namespace

Description split_description(const std::string& text) {
  Description out;
  out.rest = sim::script::take_blocks(
      text, "wsscan",
      [&](const std::vector<std::string>& w, int line) {
        if (w.size() != 2 && w.size() != 3) fail(line, "expected \"wsscan <address> [<port>]\"");
        DeviceSetup d;
        d.line = line;
        d.options.address = w[1];
        if (w.size() == 3) d.options.port = static_cast<uint16_t>(number(w[2], line, 1, 65535));
        out.devices.push_back(std::move(d));
      },
      [&](const std::vector<std::string>& w, int line) { statement(out.devices.back(), w, line); });
  return out;
}

std::vector<std::string> Runner::start(const std::vector<DeviceSetup>& setups) {
  std::vector<std::string> where;
  for (const DeviceSetup& s : setups) {
    auto dev = std::make_unique<Device>(s.options);
    std::string err;
    // A device joins devices_ only once it has started; those started before a failing one stay
    // there.
    if (!dev->start(&err)) fail(s.line, "cannot start: " + err);
    where.push_back("wsscan " + s.options.address + " " + std::to_string(s.options.port));
    devices_.push_back(std::move(dev));
  }
  return where;
}

}  // namespace sim::wsscan
