#include "sim/asp/job.h"

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::asp {

PageImage pattern_page(uint32_t page, uint32_t width, uint32_t height, uint32_t channels) {
  PageImage im{width, height, channels, Bytes(size_t{width} * height * channels)};
  uint8_t* p = im.pixels.data();
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t c = 0; c < width; ++c)
      for (uint32_t ch = 0; ch < channels; ++ch) *p++ = pattern(page, r, c, ch);
  return im;
}

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// Bytes per pixel of a raw block by DataType, as the host sizes its rows.
uint32_t bytes_per_pixel(uint32_t type) {
  if (type == 6 || type == 13) return 1;
  if (type == 1) return 4;
  return 3;
}

constexpr uint32_t kBlockBytes = 1u << 20;
constexpr uint32_t kJpegPiece = 256u << 10;  // held two-sided JPEG goes in pieces of this size

}  // namespace

Bytes encode_jpeg(const PageImage& image, int quality, uint32_t dpi) {
  if ((image.channels != 1 && image.channels != 3) || image.width == 0 || image.height == 0 ||
      image.pixels.size() < size_t{image.width} * image.height * image.channels)
    return {};
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = static_cast<int>(image.channels);
  c.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.density_unit = 1;
  c.X_density = c.Y_density = static_cast<UINT16>(std::min<uint32_t>(dpi, 65535));
  jpeg_start_compress(&c, TRUE);
  const size_t stride = size_t{image.width} * image.channels;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes b(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return b;
}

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

void ImageJob::run(JobLink link, ScanSettings s) {
  const auto& win = s.window;
  auto scaled = [](int64_t hundredths, int64_t dpi, int64_t num, int64_t den) {
    int64_t v = hundredths * dpi / 100;
    if (den > 0 && num > 0) v = v * num / den;
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 1, 20000));  // 1200 dpi over 16 inches
  };
  const uint32_t set_width = scaled(win[3] - win[1], s.resolution, s.x_num, s.x_den);
  const uint32_t set_height = scaled(win[2] - win[0], s.resolution, s.y_num, s.y_den);
  const bool mono = s.scan_type == 0;
  DataForm form = setup_.form;
  // A monochrome scan has one plane: asked for colour planes, it comes as raw grey rows.
  if (form == DataForm::kSettings)
    form = s.data_type == 15 ? DataForm::kJpeg : s.data_type == 2 && !mono ? DataForm::kPlanar : DataForm::kRaw;
  uint32_t raw_type = static_cast<uint32_t>(s.data_type);
  if (raw_type == 2 || raw_type == 15 || (mono && bytes_per_pixel(raw_type) != 1)) raw_type = mono ? 6 : 0;
  const bool two_sided =
      setup_.two_sided.value_or((s.source_flags & 0x400) && (s.source_flags & 0x600) != 0x600);
  const bool manual = setup_.manual_duplex;
  const bool is_usb = link.channel().rfind("pipe", 0) == 0;

  auto stopping = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    return cancel_ || quit_;
  };
  auto quitting = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    return quit_;
  };
  auto packet = [&](uint32_t type, uint32_t param1 = 0, uint32_t status = 0, const Bytes& payload = {}) {
    emit(link, message(type, param1, 0, status, payload), type);
  };
  auto finish = [&] {
    link.finish();
    {
      std::lock_guard<std::mutex> lk(mu_);
      rec_.finished = true;
    }
    cv_.notify_all();
  };
  auto abort_here = [&](uint32_t page, uint32_t block) {
    if (!setup_.abort || setup_.abort->page != page || setup_.abort->block != block) return false;
    packet(kAbortScanJob, 0, setup_.abort->cause);
    finish();
    return true;
  };
  auto leave = [&] {
    // What went before the unplug reaches the host first.
    for (int i = 0; i < 5000 && !link.taken() && !quitting(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (is_usb) {
      if (link.device().usb()) link.device().usb()->unplug_soon();
    } else if (link.device().tcp()) {
      link.device().tcp()->close_all();
    }
  };

  packet(kStartJob, 0, 0, encode(s));
  if (abort_here(0, 0)) return;

  // The sheets in delivery order, each a list of (sheet, back) sides.
  struct Side {
    uint32_t sheet;
    bool back;
  };
  std::vector<std::vector<Side>> groups;
  for (uint32_t sh = 1; sh <= setup_.sheets; ++sh) {
    if (two_sided && !manual)
      groups.push_back({{sh, false}, {sh, true}});
    else
      groups.push_back({{sh, false}});
  }
  if (manual)
    for (uint32_t sh = setup_.sheets; sh >= 1; --sh) groups.push_back({{sh, true}});
  const size_t manual_wait_before = manual ? setup_.sheets : groups.size() + 1;

  uint32_t side_no = 0;
  uint64_t sent_image = 0;  // image bytes of the run's data packets so far
  enum class End { kDone, kCancel, kBroken } end = End::kDone;
  for (size_t g = 0; g < groups.size() && end == End::kDone; ++g) {
    if (g == manual_wait_before) {
      packet(kStartManualDuplexWait);
      if (!pause(setup_.wait_ms)) {
        end = quitting() ? End::kBroken : End::kCancel;
        break;
      }
      packet(kEndManualDuplexWait);
    }
    if (setup_.announce_pages && g > 0) {
      packet(kNewScanPagePacket);
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return replies_ >= g || cancel_ || quit_; });
      if (cancel_ || quit_) {
        end = End::kCancel;
        break;
      }
    }
    if (stopping()) {
      end = End::kCancel;
      break;
    }
    packet(kStartSheet);
    // Both sides of a two-sided sheet travel in one page, the back's data with
    // Param1 1: the host holds the back and delivers it after the sheet.
    const std::vector<Side>& sides = groups[g];
    for (size_t si = 0; si < sides.size(); ++si) {
      const Side& sd = sides[si];
      const bool first_side = si == 0, last_side = si + 1 == sides.size();
      ++side_no;
      SideRecord rec;
      rec.sheet = sd.sheet;
      rec.back = sd.back;
      rec.page = manual || two_sided ? 2 * sd.sheet - (sd.back ? 0 : 1) : sd.sheet;
      const uint32_t param1 = sd.back && two_sided && !manual ? 1 : 0;
      // The side's pixels: the test's image or the pattern, generated row by row.
      const PageImage* img = side_no <= setup_.images.size() ? &setup_.images[side_no - 1] : nullptr;
      uint32_t channels = form == DataForm::kRaw      ? bytes_per_pixel(raw_type)
                          : form == DataForm::kPlanar ? 3
                          : mono                      ? 1
                                                      : 3;
      if (img && form == DataForm::kJpeg) channels = img->channels;
      const uint32_t width = img ? img->width : set_width;
      const uint32_t height = img ? img->height : set_height;
      rec.width = width;
      rec.height = height;
      rec.channels = channels;
      auto pixel = [&](uint32_t r, uint32_t c, uint32_t ch) -> uint8_t {
        if (!img) return pattern(rec.page, r, c, ch);
        return ch < img->channels ? img->pixels[(size_t{r} * img->width + c) * img->channels + ch] : 0;
      };
      // Row r of the test's image, or null when the pattern is generated.
      auto image_row = [&](uint32_t r) -> const uint8_t* {
        return img && img->pixels.size() >= (size_t{r} + 1) * img->width * img->channels
                   ? img->pixels.data() + size_t{r} * img->width * img->channels
                   : nullptr;
      };

      if (first_side) packet(kStartPage, param1);
      const uint32_t padded = width + setup_.padding;
      const uint32_t row_bytes = padded * (form == DataForm::kPlanar ? 1 : channels);
      uint32_t rows_per_block = setup_.rows_per_block
                                    ? setup_.rows_per_block
                                    : std::max<uint32_t>(1, kBlockBytes / std::max(row_bytes, 1u));
      if (form == DataForm::kJpeg) rows_per_block = height;

      // Sends one data packet; faults that break the link off end the run.
      uint32_t block = 0;
      auto data_packet = [&](uint32_t type, uint32_t row, uint32_t rows, uint32_t w, const Bytes& body) {
        ScanDataHeader dh{type, row, rows, 1, w, type == 15 ? w : padded};
        Bytes payload = encode(dh);
        payload.insert(payload.end(), body.begin(), body.end());
        Bytes p = message(kScanImageData, param1, 0, 0, payload);
        const bool at = setup_.fault.page == side_no && setup_.fault.block == block;
        ++rec.blocks;
        rec.bytes += body.size();
        if (setup_.flow) setup_.flow(sent_image);
        sent_image += body.size();
        if (at && setup_.fault.kind == JobFault::kShortData) {
          p.resize(kHeaderSize + (p.size() - kHeaderSize) / 2);
          emit(link, std::move(p), kScanImageData);
          return false;
        }
        if (at && setup_.fault.kind == JobFault::kBadHeader) {
          std::fill(p.begin(), p.begin() + 4, uint8_t{0});
          emit(link, std::move(p), kScanImageData);
          return false;
        }
        emit(link, std::move(p), kScanImageData);
        if (at && setup_.fault.kind == JobFault::kUnplug) {
          leave();
          return false;
        }
        return true;
      };

      bool broken = false;
      if (form == DataForm::kJpeg) {
        Bytes stream;
        if (side_no <= setup_.jpeg.size()) {
          stream = setup_.jpeg[side_no - 1];
        } else {
          PageImage im = img ? *img : pattern_page(rec.page, width, height, channels);
          stream = encode_jpeg(im, setup_.quality, static_cast<uint32_t>(std::max(s.resolution, 1)));
        }
        // The host decodes every single-sided packet as a stream of its own; held sides it joins.
        const size_t piece = two_sided && !manual ? (setup_.jpeg_piece ? setup_.jpeg_piece : kJpegPiece)
                                                  : std::max<size_t>(stream.size(), 1);
        for (size_t off = 0; off < stream.size() && !broken; off += piece) {
          if (abort_here(side_no, block)) return;
          const bool at = setup_.fault.page == side_no && setup_.fault.block == block;
          if (at && setup_.fault.kind == JobFault::kCutPage) break;
          if (at && setup_.fault.kind == JobFault::kStall) pause(setup_.fault.stall_ms);
          if (stopping()) {
            end = End::kCancel;
            break;
          }
          Bytes body(stream.begin() + off, stream.begin() + std::min(stream.size(), off + piece));
          broken = !data_packet(15, 0, height, width, body);
          ++block;
          if (off + piece >= stream.size()) rec.rows_sent = height;
          if (!broken && setup_.pace_ms && !pause(setup_.pace_ms)) end = End::kCancel;
        }
      } else {
        for (uint32_t row = 0; row < height && !broken; row += rows_per_block) {
          if (abort_here(side_no, block)) return;
          const bool at = setup_.fault.page == side_no && setup_.fault.block == block;
          if (at && setup_.fault.kind == JobFault::kCutPage) break;
          if (at && setup_.fault.kind == JobFault::kStall) pause(setup_.fault.stall_ms);
          if (stopping()) {
            end = End::kCancel;
            break;
          }
          const uint32_t rows = std::min(rows_per_block, height - row);
          if (form == DataForm::kPlanar) {
            // Blue, green, red: the host puts the third plane's byte first.
            for (int plane = 2; plane >= 0 && !broken; --plane) {
              Bytes body(size_t{rows} * padded, 0);
              const uint32_t pl = static_cast<uint32_t>(plane);
              for (uint32_t r = 0; r < rows; ++r) {
                uint8_t* out = body.data() + size_t{r} * padded;
                if (const uint8_t* in = image_row(row + r)) {
                  // A given image is copied straight, so the sender keeps up with a fast host.
                  const uint32_t ch = img->channels;
                  if (pl < ch)
                    for (uint32_t c = 0; c < width; ++c) out[c] = in[size_t{c} * ch + pl];
                } else {
                  for (uint32_t c = 0; c < width; ++c) out[c] = pixel(row + r, c, pl);
                }
              }
              broken = !data_packet(2, row, rows, width, body);
            }
          } else {
            Bytes body(size_t{rows} * row_bytes, 0);
            for (uint32_t r = 0; r < rows; ++r) {
              uint8_t* out = body.data() + size_t{r} * row_bytes;
              const uint8_t* in = image_row(row + r);
              if (in && img->channels == channels) {
                std::memcpy(out, in, size_t{width} * channels);
                continue;
              }
              for (uint32_t c = 0; c < width; ++c)
                for (uint32_t ch = 0; ch < channels; ++ch) *out++ = pixel(row + r, c, ch);
            }
            broken = !data_packet(raw_type, row, rows, width, body);
          }
          ++block;
          if (!broken) rec.rows_sent = row + rows;
          if (!broken && setup_.pace_ms && row + rows < height && !pause(setup_.pace_ms)) end = End::kCancel;
        }
      }
      rec.complete = rec.rows_sent == height;
      {
        std::lock_guard<std::mutex> lk(mu_);
        rec_.sides.push_back(rec);
      }
      if (broken) {
        finish();
        return;
      }
      if (end == End::kCancel && quitting()) {
        finish();
        return;
      }
      if (last_side || end != End::kDone) {
        packet(kEndPage);
        std::lock_guard<std::mutex> lk(mu_);
        rec_.sides.back().end_page_sent = std::chrono::steady_clock::now();
      }
      if (end != End::kDone) break;
    }
    packet(kEndSheet);
  }
  if (quitting()) end = End::kBroken;
  // A cancel closes the open page and sheet above and ends the job as usual.
  if (end != End::kBroken) packet(kEndJob);
  finish();
}

}  // namespace sim::asp
