#include "sim/asp/job.h"

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::asp {

namespace {

// Bytes per pixel of a raw block by DataType, as the host sizes its rows.
uint32_t bytes_per_pixel(uint32_t type) {
  if (type == 6 || type == 13) return 1;
  if (type == 1) return 4;
  return 3;
}

constexpr uint32_t kBlockBytes = 1u << 20;
constexpr uint32_t kJpegPiece = 256u << 10;  // held two-sided JPEG goes in pieces of this size

}  // namespace

std::optional<DataForm> data_form(const std::string& name) {
  if (name == "settings") return DataForm::kSettings;
  if (name == "raw") return DataForm::kRaw;
  if (name == "planar") return DataForm::kPlanar;
  if (name == "jpeg") return DataForm::kJpeg;
  return std::nullopt;
}

ImageJob::ImageJob(JobSetup setup) : setup_(std::move(setup)) {}

ImageJob::~ImageJob() { stop(); }

void ImageJob::start(JobLink& link) {
  if (thread_.joinable()) thread_.join();  // the last run has finished: the device took StartScanJob
  ScanSettings s = link.settings();
  {
    std::lock_guard<std::mutex> lk(mu_);
    rec_ = JobRecord{};
    cancel_ = false;
    quit_ = false;
    replies_ = 0;
  }
  thread_ = std::thread([this, link, s] { run(link, s); });
}

void ImageJob::command(JobLink&, const Header& h) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (h.command == kCancelScanJob) {
      cancel_ = true;
      rec_.cancelled = true;
    } else if (h.command == kNewScanPage) {
      ++replies_;
      ++rec_.new_page_replies;
    }
  }
  cv_.notify_all();
}

void ImageJob::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // the run dropped the last reference itself
  else
    thread_.join();
}

JobRecord ImageJob::record() {
  std::lock_guard<std::mutex> lk(mu_);
  return rec_;
}

bool ImageJob::wait_finished(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return rec_.finished; });
}

bool ImageJob::pause(int ms) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(std::max(ms, 0)), [&] { return cancel_ || quit_; });
  return !cancel_ && !quit_;
}

void ImageJob::emit(JobLink& link, Bytes packet, uint32_t type) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    rec_.packets.push_back(type);
    rec_.bytes += packet.size();
    if (type == kStartPage) ++rec_.pages;
    if (type == kEndJob) rec_.ended = true;
    if (type == kAbortScanJob) rec_.aborted = true;
  }
  link.send_raw(std::move(packet));
}

// ---- one run ----

// One run: the link, the settings and what follows from them, and how far it got.
struct ImageJob::Run {
  JobLink link;
  ScanSettings s;
  uint32_t set_width = 0, set_height = 0;
  bool mono = false;
  DataForm form = DataForm::kRaw;
  uint32_t raw_type = 0;
  bool two_sided = false, manual = false, is_usb = false;
  bool page_duplex = false;  // the device's own two-sided scanning, a page per side
  bool kinds = false;        // ... with each page's kind in Param1
  uint32_t side_no = 0;
  uint64_t sent_image = 0;  // image bytes of the run's data packets so far
  RunEnd end = RunEnd::kDone;
};

// One side being sent: its record, its pixels and how its blocks are cut.
struct ImageJob::SideRun {
  SideRecord rec;
  uint32_t param1 = 0;
  const PageImage* img = nullptr;  // the test's image, or null for the pattern
  std::shared_ptr<PageImage> seen;  // the side's picture as this scan sees it
  uint32_t channels = 0, width = 0, height = 0;
  uint32_t padded = 0, row_bytes = 0, rows_per_block = 0;
  uint32_t block = 0;  // data blocks sent so far
  bool turned = false;  // an upside-down back of the device's own two-sided scanning

  uint8_t pixel(uint32_t r, uint32_t c, uint32_t ch) const {
    if (!img) return pattern(rec.page, r, c, ch);
    return ch < img->channels ? img->pixels[(size_t{r} * img->width + c) * img->channels + ch] : 0;
  }
  // Row r of the test's image, or null when the pattern is generated.
  const uint8_t* image_row(uint32_t r) const {
    return img && img->pixels.size() >= (size_t{r} + 1) * img->width * img->channels
               ? img->pixels.data() + size_t{r} * img->width * img->channels
               : nullptr;
  }
};

void ImageJob::run(JobLink link, ScanSettings s) {
  Run r = plan(std::move(link), s);
  send(r, kStartJob, 0, 0, encode(s));
  if (abort_here(r, 0, 0)) return;
  const std::vector<std::vector<Side>> groups = sheet_groups(r);
  const size_t manual_wait_before = r.manual ? setup_.sheets : groups.size() + 1;
  for (size_t g = 0; g < groups.size() && r.end == RunEnd::kDone; ++g) {
    if (!before_sheet(r, g, g == manual_wait_before)) break;
    send(r, kStartSheet);
    if (!send_sheet(r, groups[g])) return;
    send(r, kEndSheet);
  }
  if (quitting()) r.end = RunEnd::kBroken;
  // A cancel closes the open page and sheet above and ends the job as usual.
  if (r.end != RunEnd::kBroken) send(r, kEndJob);
  finish(r);
}

ImageJob::Run ImageJob::plan(JobLink link, const ScanSettings& s) {
  Run r{std::move(link), s};
  const auto& win = s.window;
  auto scaled = [](int64_t hundredths, int64_t dpi, int64_t num, int64_t den) {
    int64_t v = hundredths * dpi / 100;
    if (den > 0 && num > 0) v = v * num / den;
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 1, 20000));  // 1200 dpi over 16 inches
  };
  r.set_width = scaled(win[3] - win[1], s.resolution, s.x_num, s.x_den);
  r.set_height = scaled(win[2] - win[0], s.resolution, s.y_num, s.y_den);
  r.mono = s.scan_type == 0;
  r.form = setup_.form;
  // A monochrome scan has one plane: asked for colour planes, it comes as raw grey rows.
  if (r.form == DataForm::kSettings)
    r.form = s.data_type == 15                ? DataForm::kJpeg
             : s.data_type == 2 && !r.mono    ? DataForm::kPlanar
                                              : DataForm::kRaw;
  r.raw_type = static_cast<uint32_t>(s.data_type);
  if (r.raw_type == 2 || r.raw_type == 15 || (r.mono && bytes_per_pixel(r.raw_type) != 1))
    r.raw_type = r.mono ? 6 : 0;
  r.two_sided = setup_.two_sided.value_or((s.source_flags & 0x400) && (s.source_flags & 0x600) != 0x600);
  r.page_duplex = !setup_.two_sided && (s.source_flags & 0x600) == 0x600;
  r.kinds = r.page_duplex && s.source_flags == 0x700;
  // The device's own two-sided scanning sends JPEG streams.
  if (r.page_duplex && setup_.form == DataForm::kSettings && !setup_.records) r.form = DataForm::kJpeg;
  r.manual = setup_.manual_duplex;
  r.is_usb = r.link.channel().rfind("pipe", 0) == 0;
  return r;
}

// The sheets in delivery order, each a list of (sheet, back) sides.
std::vector<std::vector<ImageJob::Side>> ImageJob::sheet_groups(const Run& r) const {
  std::vector<std::vector<Side>> groups;
  for (uint32_t sh = 1; sh <= setup_.sheets; ++sh) {
    if (r.page_duplex && setup_.backs_first && r.kinds)
      groups.push_back({{sh, true}, {sh, false}});
    else if ((r.two_sided && !r.manual) || r.page_duplex)
      groups.push_back({{sh, false}, {sh, true}});
    else
      groups.push_back({{sh, false}});
  }
  if (r.manual)
    for (uint32_t sh = setup_.sheets; sh >= 1; --sh) groups.push_back({{sh, true}});
  return groups;
}

bool ImageJob::stopping() {
  std::lock_guard<std::mutex> lk(mu_);
  return cancel_ || quit_;
}

bool ImageJob::quitting() {
  std::lock_guard<std::mutex> lk(mu_);
  return quit_;
}

void ImageJob::send(Run& r, uint32_t type, uint32_t param1, uint32_t status, const Bytes& payload) {
  emit(r.link, message(type, param1, 0, status, payload), type);
}

void ImageJob::finish(Run& r) {
  r.link.finish();
  {
    std::lock_guard<std::mutex> lk(mu_);
    rec_.finished = true;
  }
  cv_.notify_all();
}

bool ImageJob::abort_here(Run& r, uint32_t page, uint32_t block) {
  if (!setup_.abort || setup_.abort->page != page || setup_.abort->block != block) return false;
  send(r, kAbortScanJob, 0, setup_.abort->cause);
  finish(r);
  return true;
}

void ImageJob::leave(Run& r) {
  // What went before the unplug reaches the host first.
  for (int i = 0; i < 5000 && !r.link.taken() && !quitting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (r.is_usb) {
    if (r.link.device().usb()) r.link.device().usb()->unplug_soon();
  } else if (r.link.device().tcp()) {
    r.link.device().tcp()->close_all();
  }
}

bool ImageJob::before_sheet(Run& r, size_t g, bool manual_wait) {
  if (g > 0 && setup_.sheet_gap_ms > 0 && !pause(setup_.sheet_gap_ms)) {
    r.end = quitting() ? RunEnd::kBroken : RunEnd::kCancel;
    return false;
  }
  if (manual_wait) {
    send(r, kStartManualDuplexWait);
    if (!pause(setup_.wait_ms)) {
      r.end = quitting() ? RunEnd::kBroken : RunEnd::kCancel;
      return false;
    }
    send(r, kEndManualDuplexWait);
  }
  if (setup_.announce_pages && g > 0) {
    send(r, kNewScanPagePacket);
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return replies_ >= g || cancel_ || quit_; });
    if (cancel_ || quit_) {
      r.end = RunEnd::kCancel;
      return false;
    }
  }
  if (stopping()) {
    r.end = RunEnd::kCancel;
    return false;
  }
  return true;
}

// Both sides of a two-sided sheet travel in one page, the back's data with
// Param1 1: the host holds the back and delivers it after the sheet.
bool ImageJob::send_sheet(Run& r, const std::vector<Side>& sides) {
  for (size_t si = 0; si < sides.size(); ++si) {
    const bool first_side = si == 0, last_side = si + 1 == sides.size();
    ++r.side_no;
    SideRun sr = plan_side(r, sides[si]);
    const bool own_page = setup_.side_pages || r.page_duplex;
    if (first_side || own_page) send(r, kStartPage, sr.param1);
    const SideEnd how = setup_.records              ? send_record_side(r, sr)
                        : r.form == DataForm::kJpeg ? send_jpeg_side(r, sr)
                                                    : send_row_side(r, sr);
    if (how == SideEnd::kAborted) return false;
    sr.rec.complete = sr.rec.rows_sent == sr.height;
    {
      std::lock_guard<std::mutex> lk(mu_);
      rec_.sides.push_back(sr.rec);
    }
    if (how == SideEnd::kBroken || (r.end == RunEnd::kCancel && quitting())) {
      finish(r);
      return false;
    }
    if (last_side || own_page || r.end != RunEnd::kDone) {
      send(r, kEndPage, r.kinds ? sr.param1 : 0);
      std::lock_guard<std::mutex> lk(mu_);
      rec_.sides.back().end_page_sent = std::chrono::steady_clock::now();
    }
    if (r.end != RunEnd::kDone) break;
  }
  return true;
}

ImageJob::SideRun ImageJob::plan_side(const Run& r, const Side& sd) const {
  SideRun sr;
  sr.rec.sheet = sd.sheet;
  sr.rec.back = sd.back;
  sr.rec.page = r.manual || r.two_sided || r.page_duplex ? 2 * sd.sheet - (sd.back ? 0 : 1) : sd.sheet;
  sr.param1 = r.kinds ? (sd.back ? 0 : 1) : sd.back && r.two_sided && !r.manual ? 1 : 0;
  sr.turned = r.page_duplex && !r.kinds && sd.back;
  // The side's pixels: the test's image or the pattern, generated row by row.
  sr.img = r.side_no <= setup_.images.size() ? &setup_.images[r.side_no - 1] : nullptr;
  sr.channels = r.form == DataForm::kRaw      ? bytes_per_pixel(r.raw_type)
                : r.form == DataForm::kPlanar ? 3
                : r.mono                      ? 1
                                              : 3;
  if (!sr.img && sd.sheet <= setup_.pictures.size()) {
    const SheetPictures& sheet = setup_.pictures[sd.sheet - 1];
    if (const std::shared_ptr<const SheetPicture>& pic = sd.back ? sheet.back : sheet.front) {
      const ScanSettings& s = r.s;
      auto dpi = [&](int64_t num, int64_t den) {
        return num > 0 && den > 0 ? static_cast<double>(s.resolution) * num / den : s.resolution;
      };
      sim::ScanView v;
      v.x_dpi = dpi(s.x_num, s.x_den);
      v.y_dpi = dpi(s.y_num, s.y_den);
      v.left = s.window[1];
      v.top = s.window[0];
      v.width = r.set_width;
      v.height = r.set_height;
      v.channels = sr.channels;
      sr.seen = std::make_shared<PageImage>(sim::scan_sheet(*pic, v));
      sr.img = sr.seen.get();
    }
  }
  if (sr.img && r.form == DataForm::kJpeg) sr.channels = sr.img->channels;
  sr.width = sr.img ? sr.img->width : r.set_width;
  sr.height = sr.img ? sr.img->height : r.set_height;
  sr.rec.width = sr.width;
  sr.rec.height = sr.height;
  sr.rec.channels = sr.channels;
  sr.padded = sr.width + setup_.padding;
  sr.row_bytes = sr.padded * (r.form == DataForm::kPlanar ? 1 : sr.channels);
  sr.rows_per_block = setup_.rows_per_block ? setup_.rows_per_block
                                            : std::max<uint32_t>(1, kBlockBytes / std::max(sr.row_bytes, 1u));
  if (r.form == DataForm::kJpeg && !setup_.records) sr.rows_per_block = sr.height;
  if (sr.turned) {
    // An upside-down back: the side's pixels are made here, turned.
    PageImage im = sr.img ? *sr.img : pattern_page(sr.rec.page, sr.width, sr.height, sr.channels);
    const size_t px = size_t{im.width} * im.height, ch = im.channels;
    for (size_t a = 0, b = px ? px - 1 : 0; a < b; ++a, --b)
      std::swap_ranges(im.pixels.begin() + a * ch, im.pixels.begin() + (a + 1) * ch, im.pixels.begin() + b * ch);
    sr.seen = std::make_shared<PageImage>(std::move(im));
    sr.img = sr.seen.get();
  }
  return sr;
}

// Sends one data packet; faults that break the link off end the run (false).
bool ImageJob::send_data(Run& r, SideRun& sr, uint32_t type, uint32_t row, uint32_t rows, uint32_t w,
                         const Bytes& body) {
  ScanDataHeader dh{type, row, rows, 1, w, type == 15 ? w : sr.padded};
  Bytes payload = encode(dh);
  payload.insert(payload.end(), body.begin(), body.end());
  Bytes p = message(kScanImageData, sr.param1, 0, 0, payload);
  const bool at = setup_.fault.page == r.side_no && setup_.fault.block == sr.block;
  ++sr.rec.blocks;
  sr.rec.bytes += body.size();
  if (setup_.flow) setup_.flow(r.sent_image);
  r.sent_image += body.size();
  if (at && setup_.fault.kind == JobFault::kShortData) {
    p.resize(kHeaderSize + (p.size() - kHeaderSize) / 2);
    emit(r.link, std::move(p), kScanImageData);
    return false;
  }
  if (at && setup_.fault.kind == JobFault::kHugeLength) {
    // Big-endian DataLength, word 5 of the header.
    for (int i = 0; i < 4; ++i) p[20 + i] = 0xFF;
    p[23] = 0xF0;
    emit(r.link, std::move(p), kScanImageData);
    return false;
  }
  if (at && setup_.fault.kind == JobFault::kBadHeader) {
    std::fill(p.begin(), p.begin() + 4, uint8_t{0});
    emit(r.link, std::move(p), kScanImageData);
    return false;
  }
  emit(r.link, std::move(p), kScanImageData);
  if (at && setup_.fault.kind == JobFault::kUnplug) {
    leave(r);
    return false;
  }
  return true;
}

// What comes before each data block: the abort, the page cut and the stall
// planned there, and the host's cancel.
ImageJob::BlockStep ImageJob::before_block(Run& r, const SideRun& sr) {
  if (abort_here(r, r.side_no, sr.block)) return BlockStep::kAborted;
  const bool at = setup_.fault.page == r.side_no && setup_.fault.block == sr.block;
  if (at && setup_.fault.kind == JobFault::kCutPage) return BlockStep::kStop;
  if (at && setup_.fault.kind == JobFault::kStall) pause(setup_.fault.stall_ms);
  if (at && setup_.fault.kind == JobFault::kFreeze) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return quit_; });
    return BlockStep::kStop;
  }
  if (stopping()) {
    r.end = RunEnd::kCancel;
    return BlockStep::kStop;
  }
  return BlockStep::kSend;
}

ImageJob::SideEnd ImageJob::send_jpeg_side(Run& r, SideRun& sr) {
  Bytes stream;
  if (r.side_no <= setup_.jpeg.size()) {
    stream = setup_.jpeg[r.side_no - 1];
  } else {
    PageImage im = sr.img ? *sr.img : pattern_page(sr.rec.page, sr.width, sr.height, sr.channels);
    stream = encode_jpeg(im, setup_.quality, static_cast<uint32_t>(std::max(r.s.resolution, 1)));
  }
  // The host decodes every single-sided packet as a stream of its own; held
  // sides it joins, as it joins every packet of a page it keeps as a file.
  const bool joined = (r.two_sided && !r.manual) || r.page_duplex || setup_.jpeg_piece != 0;
  const size_t piece = joined ? (setup_.jpeg_piece ? setup_.jpeg_piece : kJpegPiece)
                              : std::max<size_t>(stream.size(), 1);
  bool broken = false;
  for (size_t off = 0; off < stream.size() && !broken; off += piece) {
    const BlockStep step = before_block(r, sr);
    if (step == BlockStep::kAborted) return SideEnd::kAborted;
    if (step == BlockStep::kStop) break;
    Bytes body(stream.begin() + off, stream.begin() + std::min(stream.size(), off + piece));
    broken = !send_data(r, sr, 15, 0, sr.height, sr.width, body);
    ++sr.block;
    if (off + piece >= stream.size()) sr.rec.rows_sent = sr.height;
    if (!broken && setup_.pace_ms && !pause(setup_.pace_ms)) r.end = RunEnd::kCancel;
  }
  return broken ? SideEnd::kBroken : SideEnd::kSent;
}

ImageJob::SideEnd ImageJob::send_record_side(Run& r, SideRun& sr) {
  bool broken = false;
  for (uint32_t row = 0; row < sr.height && !broken; row += sr.rows_per_block) {
    const BlockStep step = before_block(r, sr);
    if (step == BlockStep::kAborted) return SideEnd::kAborted;
    if (step == BlockStep::kStop) break;
    const uint32_t rows = std::min(sr.rows_per_block, sr.height - row);
    const Bytes pixels = pixel_rows(sr, row, rows);
    // The block record in host order: type, height, width, bytes per row and
    // per pixel, block bytes, rows.
    const uint32_t info[7] = {r.raw_type, sr.height, sr.padded, sr.row_bytes, sr.channels,
                              static_cast<uint32_t>(pixels.size()), rows};
    Bytes body(sizeof info);
    std::memcpy(body.data(), info, sizeof info);
    body.insert(body.end(), pixels.begin(), pixels.end());
    broken = !send_data(r, sr, 14, row, rows, sr.width, body);
    ++sr.block;
    if (!broken) sr.rec.rows_sent = row + rows;
  }
  return broken ? SideEnd::kBroken : SideEnd::kSent;
}

ImageJob::SideEnd ImageJob::send_row_side(Run& r, SideRun& sr) {
  bool broken = false;
  for (uint32_t row = 0; row < sr.height && !broken; row += sr.rows_per_block) {
    const BlockStep step = before_block(r, sr);
    if (step == BlockStep::kAborted) return SideEnd::kAborted;
    if (step == BlockStep::kStop) break;
    const uint32_t rows = std::min(sr.rows_per_block, sr.height - row);
    if (r.form == DataForm::kPlanar) {
      // Blue, green, red: the host puts the third plane's byte first.
      for (int plane = 2; plane >= 0 && !broken; --plane)
        broken = !send_data(r, sr, 2, row, rows, sr.width, plane_rows(sr, row, rows, static_cast<uint32_t>(plane)));
    } else {
      broken = !send_data(r, sr, r.raw_type, row, rows, sr.width, pixel_rows(sr, row, rows));
    }
    ++sr.block;
    if (!broken) sr.rec.rows_sent = row + rows;
    if (!broken && setup_.pace_ms && row + rows < sr.height && !pause(setup_.pace_ms)) r.end = RunEnd::kCancel;
  }
  return broken ? SideEnd::kBroken : SideEnd::kSent;
}

// One colour plane of `rows` rows from `row` on.
Bytes ImageJob::plane_rows(const SideRun& sr, uint32_t row, uint32_t rows, uint32_t pl) {
  Bytes body(size_t{rows} * sr.padded, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* out = body.data() + size_t{r} * sr.padded;
    if (const uint8_t* in = sr.image_row(row + r)) {
      // A given image is copied straight, so the sender keeps up with a fast host.
      const uint32_t ch = sr.img->channels;
      if (pl < ch)
        for (uint32_t c = 0; c < sr.width; ++c) out[c] = in[size_t{c} * ch + pl];
    } else {
      for (uint32_t c = 0; c < sr.width; ++c) out[c] = sr.pixel(row + r, c, pl);
    }
  }
  return body;
}

// `rows` whole rows from `row` on, every channel of each pixel together.
Bytes ImageJob::pixel_rows(const SideRun& sr, uint32_t row, uint32_t rows) {
  Bytes body(size_t{rows} * sr.row_bytes, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* out = body.data() + size_t{r} * sr.row_bytes;
    const uint8_t* in = sr.image_row(row + r);
    if (in && sr.img->channels == sr.channels) {
      std::memcpy(out, in, size_t{sr.width} * sr.channels);
      continue;
    }
    for (uint32_t c = 0; c < sr.width; ++c)
      for (uint32_t ch = 0; ch < sr.channels; ++ch) *out++ = sr.pixel(row + r, c, ch);
  }
  return body;
}

}  // namespace sim::asp
