/*
 * Turns the text of a device description into device setups, and runs devices from them.
 * split_description goes through the text once: lines of an asp block fill that block's setup, and
 * the others are handed back in `rest`. Runner::start then builds, configures and opens one Device
 * per setup and keeps it until stop. Both halves report errors by line number, so each setup
 * carries its own.
 */
#include "sim/asp/script.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace sim::asp {
namespace {

using sim::script::fail;
using sim::script::literal;
using sim::script::number;
using sim::script::words;

// A command by its number or its name ("Lock", "PaperQuery", ...).
uint32_t command(const std::string& s, int line) {
  // Names win over numbers and match in any letter case. Commands without a name come back from
  // command_name as "command N", so a bare "7" matches nothing here and is read by number() below.
  for (uint32_t c = 0; c < 64; ++c)
    if (strcasecmp(command_name(c).c_str(), s.c_str()) == 0) return c;
  return static_cast<uint32_t>(number(s, line, 0, 0xFFFFFFFFL));
}

std::array<uint8_t, 8> word8(const std::string& s, int line) {
  Bytes b = literal(s, line);
  if (b.size() != 8) fail(line, "a handshake word is 8 bytes");
  std::array<uint8_t, 8> a;
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

bool starts_device(const std::string& w) { return w == "usb" || w == "tcp" || w == "udp" || w == "asp"; }

}  // namespace

Description split_description(const std::string& text) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
  }
  Description out;
  // Starts as a full copy; lines that belong to an asp block are emptied, not removed, so line N
  // of `rest` is still line N of the text.
  std::vector<std::string> rest = lines;
  // The asp block being filled, or null outside one. It points into out.devices, where a push_back
  // can move the elements, so it is set again right after each push.
  DeviceSetup* cur = nullptr;
  std::vector<std::string> usb_lines;  // the block's descriptor and pipe lines, in place
  bool descriptor_given = false;
  // Finishes a USB block, whose descriptor and pipe lines can be judged only once all of them are
  // known. It does nothing outside a block or for TCP, and must run before cur moves on.
  auto close_block = [&] {
    if (!cur || cur->kind != DeviceSetup::kUsb) return;
    // Descriptor and pipe lines read as a generic USB device's, at their own line numbers.
    std::string t;
    for (const std::string& l : usb_lines) t += l + "\n";
    // All lines but this block's own are empty, so the parser meets one device and at(0) is it.
    std::vector<sim::DeviceSetup> s = parse_script(t);
    UsbConfig c = s.at(0).usb;
    const UsbConfig ours = Options::default_usb();
    // Without a descriptor line the ASP defaults replace the parser's identity values; pipes are
    // decided separately below. A block with only pipe lines thus keeps the ASP vendor and
    // product.
    if (!descriptor_given) {
      c.vendor = ours.vendor;
      c.product = ours.product;
      c.bcd = ours.bcd;
      c.language = ours.language;
    }
    if (!s.at(0).pipes_given) c.pipes = ours.pipes;
    cur->options.usb = c;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const int line = static_cast<int>(i + 1);
    std::vector<std::string> w = words(lines[i], line);
    if (w.empty()) {
      if (cur) rest[i].clear();
      continue;
    }
    if (starts_device(w[0])) {
      // A new device line of any kind ends the block. For usb, tcp and udp the loop goes on before
      // the line is emptied, so it stays in `rest`, as do the lines after it until the next asp.
      close_block();
      cur = nullptr;
      if (w[0] != "asp") continue;
    }
    if (!cur && w[0] != "asp") continue;  // a generic device's line
    rest[i].clear();
    if (w[0] == "asp") {
      DeviceSetup d;
      d.line = line;
      if (w.size() == 3 && w[1] == "usb") {
        d.kind = DeviceSetup::kUsb;
        d.port = static_cast<int>(number(w[2], line, 0, 126));
        d.options.usb = Options::default_usb();
        usb_lines.assign(lines.size(), "");
        // "asp usb 3" becomes "usb 3" at the same index, which opens the device that the later
        // descriptor and pipe lines attach to.
        usb_lines[i] = "usb " + w[2];
        descriptor_given = false;
      } else if (w.size() == 4 && w[1] == "tcp") {
        d.kind = DeviceSetup::kTcp;
        d.address = w[2];
        d.port = static_cast<int>(number(w[3], line, 0, 65535));
      } else {
        fail(line, "expected \"asp usb <port>\" or \"asp tcp <address> <port>\"");
      }
      out.devices.push_back(std::move(d));
      cur = &out.devices.back();
      continue;
    }
    Options& o = cur->options;
    const std::string& k = w[0];
    // Checks a minimum: n counts the words after the statement's name, and further words pass.
    auto need = [&](size_t n) {
      if (w.size() < n + 1) fail(line, k + " needs " + std::to_string(n) + " value(s)");
    };
    if (k == "descriptor" || k == "pipe") {
      if (cur->kind != DeviceSetup::kUsb) fail(line, k + " is for USB devices");
      usb_lines[i] = lines[i];
      if (k == "descriptor") descriptor_given = true;
    } else if (k == "busy") {
      need(1);
      cur->busy = static_cast<int>(number(w[1], line, 0, 1000000));
    } else if (k == "busy-reply") {
      need(1);
      if (w[1] == "status")
        o.busy_reply = BusyReply::kStatus;
      else if (w[1] == "cancel")
        o.busy_reply = BusyReply::kCancelCode;
      else
        fail(line, "busy-reply is \"status\" or \"cancel\"");
    } else if (k == "paper") {
      need(1);
      if (w[1] != "present" && w[1] != "absent") fail(line, "paper is \"present\" or \"absent\"");
      o.paper = w[1] == "present";
    } else if (k == "paper-status") {
      need(1);
      o.paper_status = static_cast<uint32_t>(number(w[1], line, 0, 0xFFFFFFFFL));
    } else if (k == "refuse") {
      need(2);
      // The status starts at 1 because 0 is the success status. "refuse Lock 1 2" gives a count of
      // 2, and without the last word the count is -1.
      DeviceSetup::Refusal r{command(w[1], line), static_cast<uint32_t>(number(w[2], line, 1, 0xFFFFFFFFL)),
                            w.size() > 3 ? static_cast<int>(number(w[3], line, -1, 1000000)) : -1};
      if (r.count == 0) fail(line, "a refusal count is -1 or more than 0");
      cur->refusals.push_back(r);
    } else if (k == "fault") {
      need(2);
      cur->faults.push_back(DeviceSetup::ReplyFault{command(w[1], line), sim::script::fault(w, 2, line)});
    } else if (k == "keys") {
      need(3);
      HandshakeKeys keys{word8(w[1], line), word8(w[2], line), ""};
      Bytes shared = literal(w[3], line);
      keys.shared.assign(shared.begin(), shared.end());
      if (keys.shared.size() != 38) fail(line, "the shared string is 38 characters");
      o.keys = keys;
    } else if (k == "answer") {
      need(1);
      if (w[1] == "good")
        o.answer = HandshakeAnswer::kGood;
      else if (w[1] == "wrong-digest")
        o.answer = HandshakeAnswer::kWrongDigest;
      else if (w[1] == "short")
        o.answer = HandshakeAnswer::kShort;
      else if (w[1] == "long")
        o.answer = HandshakeAnswer::kLong;
      else
        fail(line, "answer is good, wrong-digest, short or long");
    } else if (k == "job") {
      // job, sheet, job-abort and job-fault share one JobSetup, made by whichever comes first, so
      // later lines add to it instead of starting afresh.
      JobSetup& j = cur->job ? *cur->job : cur->job.emplace();
      for (size_t a = 1; a < w.size(); ++a) {
        const std::string& o = w[a];
        // Takes the option's value and moves `a` onto it, so the loop's own step lands on the next
        // option: in "job sheets 3 two-sided", `a` goes from 1 to 2 here and then to 3.
        auto value = [&](long lo, long hi) {
          if (a + 1 >= w.size()) fail(line, "job " + o + " needs a value");
          return number(w[++a], line, lo, hi);
        };
        if (std::optional<DataForm> f = data_form(o)) {
          j.form = *f;
        } else if (o == "sheets") {
          j.sheets = static_cast<uint32_t>(value(1, 10000));
        } else if (o == "two-sided") {
          j.two_sided = true;
        } else if (o == "one-sided") {
          j.two_sided = false;
        } else if (o == "manual-duplex") {
          j.manual_duplex = true;
        } else if (o == "wait") {
          j.wait_ms = static_cast<int>(value(0, 600000));
        } else if (o == "announce") {
          j.announce_pages = true;
        } else if (o == "rows") {
          j.rows_per_block = static_cast<uint32_t>(value(1, 1 << 16));
        } else if (o == "padding") {
          j.padding = static_cast<uint32_t>(value(0, 4096));
        } else if (o == "quality") {
          j.quality = static_cast<int>(value(1, 100));
        } else if (o == "piece") {
          j.jpeg_piece = static_cast<uint32_t>(value(1, 16 << 20));
        } else if (o == "backs-first") {
          j.backs_first = true;
        } else if (o == "records") {
          j.records = true;
        } else if (o == "pace") {
          j.pace_ms = static_cast<int>(value(0, 600000));
        } else {
          fail(line, "unknown job option \"" + o + "\"");
        }
      }
    } else if (k == "sheet") {
      // sheet [dpi N] <front picture> [<back picture>]
      JobSetup& j = cur->job ? *cur->job : cur->job.emplace();
      size_t a = 1;
      const uint32_t dpi = sim::script::sheet_dpi(w, line, &a);
      if (a >= w.size() || w.size() - a > 2) fail(line, "expected \"sheet [dpi N] <front> [<back>]\"");
      auto picture = [&](const std::string& path) {
        auto p = std::make_shared<SheetPicture>();
        p->dpi = dpi;
        std::string err;
        if (!read_image_file(path, &p->image, &err)) fail(line, err);
        return std::shared_ptr<const SheetPicture>(std::move(p));
      };
      SheetPictures sides;
      sides.front = picture(w[a]);
      if (a + 1 < w.size()) sides.back = picture(w[a + 1]);
      j.pictures.push_back(std::move(sides));
      // Raises the count to cover the pictures but does not lower it: two pictures turn 1 sheet
      // into 2, while 5 stays 5.
      j.sheets = std::max<uint32_t>(j.sheets, static_cast<uint32_t>(j.pictures.size()));
    } else if (k == "job-abort") {
      need(3);
      JobSetup& j = cur->job ? *cur->job : cur->job.emplace();
      j.abort = JobAbort{static_cast<uint32_t>(number(w[1], line, 1, 0xFFFFFFFFL)),
                         static_cast<uint32_t>(number(w[2], line, 0, 1000000)),
                         static_cast<uint32_t>(number(w[3], line, 0, 1000000))};
    } else if (k == "job-fault") {
      need(3);
      JobSetup& j = cur->job ? *cur->job : cur->job.emplace();
      JobFault f;
      const std::string& kind = w[1];
      if (kind == "cut")
        f.kind = JobFault::kCutPage;
      else if (kind == "short")
        f.kind = JobFault::kShortData;
      else if (kind == "bad-header")
        f.kind = JobFault::kBadHeader;
      else if (kind == "unplug")
        f.kind = JobFault::kUnplug;
      else if (kind == "stall")
        f.kind = JobFault::kStall;
      else if (kind == "huge-length")
        f.kind = JobFault::kHugeLength;
      else
        fail(line, "job-fault is cut, short, bad-header, unplug, huge-length or stall");
      f.page = static_cast<uint32_t>(number(w[2], line, 1, 1000000));
      f.block = static_cast<uint32_t>(number(w[3], line, 0, 1000000));
      if (f.kind == JobFault::kStall) {
        need(4);
        f.stall_ms = static_cast<int>(number(w[4], line, 0, 600000));
      }
      // One fault per job: a second line replaces the first, unlike fault and refuse, which
      // collect.
      j.fault = f;
    } else if (k == "seed") {
      need(1);
      o.seed = static_cast<uint32_t>(number(w[1], line, 0, 0xFFFFFFFFL));
    } else {
      fail(line, "unknown ASP statement \"" + k + "\"");
    }
  }
  // The last block has no device line after it to close it.
  close_block();
  for (const std::string& l : rest) out.rest += l + "\n";
  return out;
}

Runner::Runner() = default;
Runner::~Runner() { stop(); }

// Sets each device up fully before opening it, so the first host to connect already meets the busy
// count, refusals, faults and job. Returns one text per setup, in order. If a setup fails, the
// devices opened before it stay in devices_ until stop().
std::vector<std::string> Runner::start(const std::vector<DeviceSetup>& setups, const std::string& root_dir) {
  std::vector<std::string> where;
  for (const DeviceSetup& s : setups) {
    auto d = std::make_unique<Device>(s.options);
    d->set_busy(s.busy);
    for (const DeviceSetup::Refusal& r : s.refusals) d->fail(r.command, r.status, r.count);
    for (const DeviceSetup::ReplyFault& f : s.faults) d->fault_reply(f.command, f.fault);
    if (s.job) d->set_scan_job(std::make_shared<ImageJob>(*s.job));
    std::string err;
    if (s.kind == DeviceSetup::kUsb) {
      if (!d->attach_usb(s.port, root_dir, &err)) fail(s.line, err);
      where.push_back("asp usb " + std::to_string(s.port));
    } else {
      // Port 0 lets the system pick a free port, so the text below asks the device for the real
      // one.
      if (!d->listen_tcp(s.address, static_cast<uint16_t>(s.port), &err)) fail(s.line, err);
      where.push_back("asp tcp " + s.address + " " + std::to_string(d->tcp_port()));
    }
    devices_.push_back(std::move(d));
  }
  return where;
}

void Runner::stop() {
  for (auto& d : devices_) d->stop();
  devices_.clear();
}

// The pointers are borrowed: devices_ owns the objects, and stop() ends them.
std::vector<Device*> Runner::devices() {
  std::vector<Device*> v;
  for (auto& d : devices_) v.push_back(d.get());
  return v;
}

}  // namespace sim::asp
