// The page sinks of the scan host: PNM written here, the other formats through the image encoder.
#include "sinks.h"

#include <win/kernel.h>
#include <win/mfc.h>
#include <win/shell.h>
#include <winp/base.h>

#include <fcntl.h>
#include <pagebuffer.h>
#include <unistd.h>

#include <brisol.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host.h"

namespace fs = std::filesystem;

namespace scandoc {
namespace {

// Turns scanned rows into finished files, either as PNM or through functions bound at run time
// from an encoder library. For each page the caller runs begin, then rows as often as needed, then
// end_page; drop_page discards the page in progress and finish hands over the list of files. The
// PNM sink streams rows through OutFile into a partial file, while the encoder sink collects them
// in a page buffer and lets the library write temporary files. Both bring a finished file to its
// final name through place_file, and page failures come back as false with a message in err.
template <typename F>
void bind_export(HMODULE m, const char* name, F& out, const std::u16string& path, bool required) {
  out = reinterpret_cast<F>(GetProcAddress(m, name));
  // An export that the chosen format does not call may be missing; its pointer then stays null.
  if (!out && required) fail("the image encoder " + u8(path) + " lacks the export " + name);
}

std::string io_error(int e) {
  return e == ENOSPC || e == EDQUOT ? "no space left on the disk" : std::strerror(e);
}

// A file written with plain system calls, so that a failure keeps its cause (a full disk says so).
class OutFile {
 public:
  // Closes without reporting, so a caller that must know whether the bytes arrived has to call
  // close() first.
  ~OutFile() { abandon(); }
  bool open(const std::string& path) {
    abandon();
    error_ = 0;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) error_ = errno;
    return fd_ >= 0;
  }
  bool write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    // The system may take only part of a block: if 4096 of 65536 bytes go, p moves on by 4096 and
    // 61440 remain.
    while (fd_ >= 0 && n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A return of zero sets no errno, so a cause is supplied here.
        error_ = w < 0 ? errno : ENOSPC;
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    // error_ stays set until the next open, so one failed write makes the later ones on that file
    // fail too.
    return fd_ >= 0 && error_ == 0;
  }
  // On some file systems the last bytes fail only here.
  bool close() {
    if (fd_ < 0) return false;
    const int fd = fd_;
    // Cleared before the call, so that the destructor cannot close the same number again even when
    // ::close fails.
    fd_ = -1;
    if (::close(fd) != 0 && error_ == 0) error_ = errno;
    return error_ == 0;
  }
  // Keeps error_, so that the cause can still be read, and leaves the file on the disk for the
  // caller to remove.
  void abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool is_open() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Moves a finished file to its name. Across file systems it is copied to a temporary name beside
// the target first and renamed only when whole; a failed copy is removed, so a full disk leaves no
// cut file under the name.
bool place_file(const std::string& from, const std::string& to, std::string& err) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // EXDEV means that the two names lie on different file systems; any other error is final.
  if (errno != EXDEV) {
    err = "cannot write " + to + ": " + io_error(errno);
    return false;
  }
  const std::string part = to + ".part";
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    err = "cannot read " + from + ": " + io_error(errno);
    return false;
  }
  OutFile out;
  bool ok = out.open(part);
  int error = out.error();
  std::vector<char> buf(1 << 16);
  while (ok) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) ok = false, error = errno;
      break;
    }
    if (!out.write(buf.data(), size_t(n))) ok = false, error = out.error();
  }
  ::close(in);
  // The file is closed even after a failure, but the error from closing counts only while ok still
  // holds, so the first cause is the one reported.
  if (out.is_open() && !out.close() && ok) ok = false, error = out.error();
  if (ok && ::rename(part.c_str(), to.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    ::unlink(part.c_str());
    err = "cannot write " + to + ": " + io_error(error);
    // The source file is still there after a failure, and removing it is up to the caller.
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

// PNM: P4 for line art (whose bits the driver gives white-set, PBM black-set), P5 grey, P6 colour.
// Each page goes to "<name>.part" first, so that a cancelled page leaves no partial file.
class PnmSink : public Sink {
 public:
  explicit PnmSink(std::string pattern) : pattern_(std::move(pattern)) {}
  bool begin(int page, const PageInfo& info, std::string& err) override {
    info_ = info;
    name_ = scandoc::expand_pattern(pattern_, page);
    part_ = name_ + ".part";
    if (!out_.open(part_)) return failed(err);
    // The header is text before the binary rows: an 8-bit page of 2550 by 3300 starts with "P5",
    // "2550 3300" and "255" on three lines. P4 has no maximum value, so that line is left out for
    // 1 bit.
    const char* magic = info.bits == 1 ? "P4" : info.bits == 8 ? "P5" : "P6";
    std::string head = std::string(magic) + "\n" + std::to_string(info.width) + " " + std::to_string(info.height) + "\n";
    if (info.bits != 1) head += "255\n";
    // failed() returns false, so the right side both fills err and gives the result.
    return out_.write(head.data(), head.size()) || failed(err);
  }
  bool rows(const BYTE* data, int count, std::string& err) override {
    const size_t n = info_.row_bytes * size_t(count);
    if (info_.bits == 1) {
      inverted_.resize(n);
      // Whole bytes are flipped, 0xF0 becoming 0x0F. The unused bits at the end of a row flip too,
      // which PBM readers ignore. The copy is needed because the caller's rows are const.
      for (size_t i = 0; i < n; ++i) inverted_[i] = BYTE(~data[i]);
      data = inverted_.data();
    }
    return out_.write(data, n) || failed(err);
  }
  bool end_page(std::string& err) override {
    // Closing comes before the move, so that an error reported only on closing keeps the page from
    // getting its final name.
    if (!out_.close()) return failed(err);
    if (!place_file(part_, name_, err)) return false;
    files_.push_back(name_);
    return true;
  }
  void drop_page() override {
    out_.abandon();
    std::error_code ec;
    // The error code form does not throw, and a missing file is no error, as after a page that was
    // already moved.
    if (!part_.empty()) fs::remove(part_, ec);
  }
  bool finish(std::vector<std::string>& files, std::string&) override {
    files = files_;
    return true;
  }

 private:
  bool failed(std::string& err) const {
    err = "cannot write " + name_ + ": " + io_error(out_.error());
    return false;
  }

  std::string pattern_, name_, part_;
  PageInfo info_{};
  OutFile out_;
  std::vector<BYTE> inverted_;
  std::vector<std::string> files_;
};

// The package's image encoder, loaded from the program folder by its installed name; each page is
// handed over in the scanning application's page buffer, rows padded to whole 32-bit words.
// The encoder writes Windows paths inside the root, so its files go to the root's temporary
// folder and are moved to their names afterwards.
class EncoderSink : public Sink {
 public:
  EncoderSink(const std::u16string& model, Format format, std::string pattern)
      : format_(format), pattern_(std::move(pattern)), one_file_(!scandoc::pattern_has_page(pattern_)) {
    // The scanning application's folder on the system drive.
    WCHAR windows[MAX_PATH] = {};
    // Only the drive is wanted: "C:\Windows" gives "C:", hence the minimum of two characters.
    if (GetWindowsDirectoryW(windows, MAX_PATH) < 2) fail("cannot find the Windows folder");
    path_ = std::u16string(windows, 2) + u"\\Program Files\\corvane\\" + model + u"\\PushScan\\" + model + u"Brisol.dll";
    if (!file_exists(path_))
      fail("the image encoder " + u8(path_) + " is not installed: save as PNM (--format pnm)");
    module_ = LoadLibraryW(path_.c_str());
    if (!module_) fail("cannot load the image encoder " + u8(path_) + " (error " + std::to_string(GetLastError()) + ")");
    bind_export(module_, "SaveAsBMP", bmp_, path_, format == Format::bmp);
    bind_export(module_, "SaveAsJPG", jpg_, path_, format == Format::jpeg);
    bind_export(module_, "SaveAsTIFF", tiff_, path_, format == Format::tiff);
    // PDF has two routes: a pattern with a page number, such as p%d.pdf, needs SaveAsPDF for
    // single files, while book.pdf needs PDF_AddPage and PDF_Finish.
    bind_export(module_, "SaveAsPDF", pdf_, path_, format == Format::pdf && !one_file_);
    bind_export(module_, "PDF_AddPage", add_page_, path_, format == Format::pdf && one_file_);
    bind_export(module_, "PDF_Finish", pdf_finish_, path_, format == Format::pdf && one_file_);
  }
  ~EncoderSink() override {
    page_.reset();
    if (!doc_tmp_.empty()) remove_win(doc_tmp_);
    // Page files still listed here were not taken up by finish, so they are deleted. GetNext
    // returns the current name and moves p on.
    for (POSITION p = list_.GetHeadPosition(); p;) remove_win(winp::u16(list_.GetNext(p)));
    list_.RemoveAll();
    // Comes last, since the bound function pointers are invalid once the library is unloaded.
    if (module_) FreeLibrary(module_);
  }

  bool begin(int page, const PageInfo& info, std::string& err) override {
    info_ = info;
    number_ = page;
    // Rounds the bits up to whole 32-bit words: 2550 pixels of 24 bits are 61200 bits, so (61200 +
    // 31) / 32 * 4 gives 7652 bytes against 7650 of pixels.
    stride_ = (size_t(info.width) * info.bits + 31) / 32 * 4;
    const uint64_t size = uint64_t(stride_) * info.height;
    // The buffer's size is passed as a 32-bit DWORD, so a larger page would be cut silently by the
    // cast.
    if (size > 0xFFFFFFFFull) {
      err = "the page is too large for the image encoder";
      return false;
    }
    page_ = std::make_unique<APP>();
    if (!page_->Create(DWORD(size), nullptr)) {
      const DWORD e = GetLastError();
      err = "cannot make the page buffer (error " + std::to_string(e) + ")" + disk_full(e);
      return false;
    }
    page_->SetInfo(info.width, info.height, info.bits, LONG(stride_), info.resolution);
    row_ = 0;
    return true;
  }
  bool rows(const BYTE* data, int count, std::string& err) override {
    LPBYTE dst = nullptr;
    // dst is where the rows go, while view is the handle for unmapping. The rows of all calls
    // together must stay within the height given to begin, which fixed the buffer's size.
    LPVOID view = page_->GetDataHandle(DWORD(row_ * stride_), DWORD(size_t(count) * stride_), &dst);
    if (!view) {
      err = "cannot map the page buffer (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    for (int r = 0; r < count; ++r) {
      std::memcpy(dst + size_t(r) * stride_, data + size_t(r) * info_.row_bytes, info_.row_bytes);
      // Clears the padding after the pixels. row_bytes must not exceed stride_, or this unsigned
      // length would wrap.
      std::memset(dst + size_t(r) * stride_ + info_.row_bytes, 0, stride_ - info_.row_bytes);
    }
    UnmapViewOfFile(view);
    row_ += size_t(count);
    return true;
  }
  bool end_page(std::string& err) override {
    bool ok = false;
    DWORD why = 0;  // the system's error when the encoder failed (a full disk is worth saying)
    if (format_ == Format::pdf && one_file_) {
      CString name;
      // Resets the error, so that an old disk-full code is not blamed on this call; it is read
      // straight afterwards, before other calls can change it.
      SetLastError(0);
      ok = add_page_(page_.get(), &name, number_) != 0;
      why = GetLastError();
      if (ok) {
        list_.AddTail(name);
        // finish describes the whole document to the encoder with the first page's size,
        // resolution and depth.
        if (pages_ == 0) first_ = info_;
      }
    } else if (format_ == Format::tiff && one_file_) {
      // The first page makes the temporary file, and later pages pass the same name with their own
      // number.
      if (doc_tmp_.empty() && !temp_name(doc_tmp_, err)) return false;
      SetLastError(0);
      ok = tiff_(page_.get(), doc_tmp_.c_str(), number_) != 0;
      why = GetLastError();
    } else {
      std::u16string tmp;
      if (!temp_name(tmp, err)) return false;
      SetLastError(0);
      switch (format_) {
        case Format::bmp: ok = bmp_(page_.get(), tmp.c_str()) != 0; break;
        case Format::jpeg: ok = jpg_(page_.get(), tmp.c_str(), 90) != 0; break;
        case Format::tiff: ok = tiff_(page_.get(), tmp.c_str(), 0) != 0; break;
        default: ok = pdf_(page_.get(), tmp.c_str()) != 0; break;
      }
      why = GetLastError();
      std::string name = scandoc::expand_pattern(pattern_, number_);
      // place_file has already filled err, so this path returns at once instead of using the
      // encoder message below.
      if (ok && !place_file(host(tmp), name, err)) {
        remove_win(tmp);
        page_.reset();
        return false;
      }
      // Also needed when the encoder failed, because temp_name has already created the file.
      remove_win(tmp);
      if (ok) files_.push_back(name);
    }
    page_.reset();
    if (!ok) {
      err = std::string("the image encoder could not save page ") + std::to_string(number_) + " as " +
            scandoc::format_name(format_) + disk_full(why);
      return false;
    }
    ++pages_;
    return true;
  }
  // Dropping the buffer is enough, as the encoder is not called for a page before end_page.
  void drop_page() override { page_.reset(); }
  bool finish(std::vector<std::string>& files, std::string& err) override {
    files = files_;
    if (!one_file_ || pages_ == 0) return true;
    const std::string name = scandoc::expand_pattern(pattern_, 1);
    if (format_ == Format::pdf) {
      if (!temp_name(doc_tmp_, err)) return false;
      // The encoder deletes the listed page files itself.
      SetLastError(0);
      BOOL ok = pdf_finish_(&list_, first_.width, first_.height, first_.resolution, first_.bits, doc_tmp_.c_str());
      const DWORD why = GetLastError();
      // Emptied whatever the result, so that the destructor does not delete these names again.
      list_.RemoveAll();
      if (!ok) {
        err = "the image encoder could not write the PDF document" + disk_full(why);
        return false;
      }
    }
    if (!place_file(host(doc_tmp_), name, err)) return false;
    // The file now has its final name, so the destructor must not look for the temporary one.
    doc_tmp_.clear();
    files.push_back(name);
    return true;
  }

 private:
  static std::string host(const std::u16string& win) {
    winp::MappedPath m;
    return winp::map_path(win, m) == 0 ? m.host : std::string();
  }
  static void remove_win(const std::u16string& win) { DeleteFileW(win.c_str()); }
  static std::string disk_full(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ": no space left on the disk" : "";
  }
  static bool temp_name(std::u16string& out, std::string& err) {
    WCHAR folder[MAX_PATH + 1] = {}, name[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    // A unique number of 0 makes the system choose a name and create the file, so each success
    // leaves a file to move or delete. GetTempPathW returns a length above MAX_PATH when the
    // folder does not fit.
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, u"scd", 0, name) == 0) {
      err = "cannot make a temporary file in the root (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    out = winp::u16(name);
    return true;
  }

  Format format_;
  std::string pattern_;
  // Computed from pattern_ in the constructor, so it must stay declared after it.
  bool one_file_;
  std::u16string path_;
  HMODULE module_ = nullptr;
  SaveAsBMPFn bmp_ = nullptr;
  SaveAsJPGFn jpg_ = nullptr;
  SaveAsTIFFFn tiff_ = nullptr;
  SaveAsPDFFn pdf_ = nullptr;
  PDF_AddPageFn add_page_ = nullptr;
  PDF_FinishFn pdf_finish_ = nullptr;
  std::unique_ptr<APP> page_;
  PageInfo info_{}, first_{};
  // row_ is the next row to fill, counted from the top of the page.
  size_t stride_ = 0, row_ = 0;
  int number_ = 0, pages_ = 0;
  PageFileList list_;
  std::u16string doc_tmp_;
  std::vector<std::string> files_;
};

}  // namespace

std::unique_ptr<Sink> make_pnm_sink(const std::string& pattern) { return std::make_unique<PnmSink>(pattern); }

std::unique_ptr<Sink> make_encoder_sink(const std::u16string& model, Format format, const std::string& pattern) {
  return std::make_unique<EncoderSink>(model, format, pattern);
}

}  // namespace scandoc
