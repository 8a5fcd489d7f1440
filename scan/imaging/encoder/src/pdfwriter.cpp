/*
 * Builds PDF files around JPEGs that are copied in unchanged, either one image to a page or
 * several placed down a page. Both writers collect pieces, each a stretch of text or a reference
 * to a JPEG with its length, and share the base class that turns them into a file. Pages are added
 * first, then EndDocument computes the object offsets and the trailer, and only then can the
 * pieces be written. The JPEGs are not opened until that last step, so each must still have the
 * length it was described with.
 */
#include "pdfwriter.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "encoder.h"

namespace brisol {
namespace {

// Integers only: "%f" goes through format_fixed2, which ignores the locale.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[512];
  va_list again;
  // The first vsnprintf uses up args, so the second attempt needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  std::string out;
  if (n >= 0 && size_t(n) < sizeof small) {
    out.assign(small, size_t(n));
  } else if (n >= 0) {
    // One extra byte makes room for the terminator vsnprintf writes, and the resize below drops it
    // again. A formatting error skips both branches and gives an empty string.
    out.resize(size_t(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(size_t(n));
  }
  va_end(again);
  return out;
}

// Cross-reference entries hold 10 digits.
constexpr uint64_t kMaxOffset = 9999999999ull;

bool copy_jpeg(const CString& path, uint64_t length, const std::function<bool(const void*, size_t)>& write) {
  HANDLE in = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  // Holds at most 1 MiB plus one byte, and at least one byte for a length of 0. A 3,000,000-byte
  // image is copied as 1,048,577, 1,048,577 and 902,846 bytes.
  std::vector<BYTE> buffer(size_t(std::min<uint64_t>(length, 1u << 20)) + 1);
  bool ok = true;
  // Exactly the length the offsets were computed with: a file that shrank fails.
  for (uint64_t left = length; ok && left > 0;) {
    DWORD want = DWORD(std::min<uint64_t>(left, buffer.size())), got = 0;
    ok = ReadFile(in, buffer.data(), want, &got, nullptr) && got == want && write(buffer.data(), got);
    left -= got;
  }
  CloseHandle(in);
  return ok;
}

}  // namespace

// Rounds to two decimals, so 841.916 becomes "841.92". A value too long for the buffer gives
// "0.00", which keeps the content stream well formed.
std::string format_fixed2(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  if (result.ec != std::errc()) return "0.00";
  return std::string(buffer, result.ptr);
}

// The second line is a PDF comment with bytes above 127, the customary sign that the file holds
// binary data. The header is 18 bytes long, and EndDocument starts counting offsets from there.
PdfDocument::PdfDocument() {
  header_ = "%PDF-1.3\r\n%";
  header_ += char(255);
  header_ += "---";
  header_ += char(255);
  header_ += "\r\n";
}

// Splits the image object into head, JPEG and tail so that the image bytes need not be held in
// memory. The length declared in the head is the one copy_jpeg later insists on.
PdfDocument::Image PdfDocument::DescribeImage(int object, const CString& jpeg, DWORD width, DWORD height,
                                              DWORD jpeg_length, bool grey) {
  Image image;
  image.head.text = format(
      "\r\n%d 0 obj\r\n<</Type/XObject/Subtype/Image/Filter/DCTDecode/BitsPerComponent 8/ColorSpace/%s/Width "
      "%u"
      "/Height %u/Length %u>>\r\nstream\r\n",
      object, grey ? "DeviceGray" : "DeviceRGB", width, height, jpeg_length);
  // The head starts with a line break, so the object itself begins 2 bytes in. For the first image
  // after the 18-byte header that is offset 20.
  image.head.objects.push_back({object, 2});
  image.data.jpeg = jpeg;
  image.data.jpeg_length = jpeg_length;
  image.tail.text = "\r\nendstream\r\nendobj\r\n";
  return image;
}

// Works out the whole file without writing it. Members change only after the last check, so a
// failed call leaves the document open as it was, while a second call after success is refused.
DWORD PdfDocument::EndDocument(uint64_t* total_length) {
  std::vector<int> kids;
  if (ended_ || !PageObjects(kids) || next_object_ > kPdfMaxObject) return kPdfFailed;
  std::vector<const Piece*> pieces;
  Layout(pieces);
  // The catalog takes the next free number and so the highest, which lets the cross-reference
  // table run from 0 to catalog without a gap.
  const int catalog = next_object_;
  std::vector<uint64_t> offsets(size_t(catalog) + 1, 0);
  uint64_t running = header_.size();
  for (const Piece* piece : pieces) {
    // Pieces record positions relative to their own start; adding the running total makes them
    // file offsets. Indexing by object number means objects need not appear in the file in
    // numerical order.
    for (const auto& [object, at] : piece->objects) offsets[size_t(object)] = running + at;
    running += piece->text.size() + piece->jpeg_length;
  }
  std::string text = format("%d 0 obj\r\n<</Type/Catalog/Pages 1 0 R>>\r\nendobj\r\n", catalog);
  offsets[size_t(catalog)] = running;
  // Object 1 is the page tree. Pages name it as their parent from the start, but it is written
  // here, after the catalog, once the list of pages is final.
  offsets[1] = running + text.size();
  std::string list;
  for (int kid : kids) list += format("%d 0 R ", kid);
  if (!list.empty()) list.pop_back();
  text += format("1 0 obj\r\n<</Type /Pages /Kids [%s] /Count %d>>\r\nendobj\r\n", list.c_str(),
                 int(kids.size()));
  const uint64_t xref = running + text.size();
  // Beyond ten digits the fixed 20-byte entries would no longer hold the offsets.
  if (xref > kMaxOffset) return kPdfFailed;
  text += format("xref\r\n0 %d\r\n", catalog + 1);
  // Entry 0 is the head of the free list. Like the entries below it takes exactly 20 bytes: 10
  // digits, a space, 5 digits, a space, a letter and the line break.
  text += format("%010d 65535 f\r\n", 0);
  for (int object = 1; object <= catalog; ++object)
    text += format("%010llu 00000 %c\r\n", static_cast<unsigned long long>(offsets[size_t(object)]), 'n');
  text += format("trailer\r\n<</Root %d 0 R /Size %d>>\r\n", catalog, catalog + 1);
  text += format("startxref\r\n%llu\r\n%%%%EOF\r\n", static_cast<unsigned long long>(xref));
  const uint64_t total = running + text.size();
  // This is where a document without pages fails: with no pieces, running equals the header size,
  // so header and trailer together already make up the total.
  if (header_.empty() || text.empty() || header_.size() + text.size() >= total) return kPdfFailed;
  next_object_ = catalog + 1;
  trailer_ = std::move(text);
  total_ = total;
  ended_ = true;
  if (total_length) *total_length = total;
  return 0;
}

// Calls Layout again and depends on getting the same pieces in the same order as EndDocument did,
// or the offsets in the trailer would be wrong. The copied callback runs for a JPEG only after all
// its bytes were accepted by write.
DWORD PdfDocument::WritePieces(const std::function<bool(const void*, size_t)>& write,
                               const std::function<void(const CString&)>& copied) const {
  if (!ended_) return kPdfFailed;
  std::vector<const Piece*> pieces;
  Layout(pieces);
  if (!write(header_.data(), header_.size())) return kPdfFailed;
  for (const Piece* piece : pieces) {
    if (!piece->text.empty() && !write(piece->text.data(), piece->text.size())) return kPdfFailed;
    if (!piece->jpeg.IsEmpty()) {
      if (!copy_jpeg(piece->jpeg, piece->jpeg_length, write)) return kPdfFailed;
      copied(piece->jpeg);
    }
  }
  return write(trailer_.data(), trailer_.size()) ? 0 : kPdfFailed;
}

// ---- SimplePdfWriter ----

std::unique_ptr<SimplePdfWriter> SimplePdfWriter::Create(DWORD doc_width, DWORD doc_height) {
  // Gives null instead of throwing when memory for the object itself cannot be had, so the result
  // must be checked.
  return std::unique_ptr<SimplePdfWriter>(new (std::nothrow) SimplePdfWriter(doc_width, doc_height));
}

// Adds a complete page in one call, using five object numbers: n for the image, then page,
// content, content length and resources. With n = 7 these are 7 to 11, and the next page starts at
// 12.
DWORD SimplePdfWriter::AddPage(LPCWSTR jpeg, DWORD width, DWORD height, DWORD resolution, DWORD jpeg_length,
                               bool grey) {
  // A resolution of 0 has no page size; a longer path would not fit the page record.
  if (ended_ || pages_.size() >= size_t(kPdfMaxPages) || resolution == 0 || jpeg == nullptr || *jpeg == 0 ||
      lstrlenW(jpeg) >= MAX_PATH)
    return kPdfFailed;
  const int k = int(pages_.size());
  const int n = next_object_;
  Page page;
  page.image = DescribeImage(n, CString(jpeg), width, height, jpeg_length, grey);
  page.page_object = n + 1;
  // Converts pixels to points of 1/72 inch, rounding down: 2480 pixels at 300 give 595, while the
  // image matrix below keeps 595.20. The 64-bit product is needed because 32 bits would overflow
  // above 59,652,323 pixels.
  const unsigned media_width = unsigned(uint64_t(width) * 72 / resolution);
  const unsigned media_height = unsigned(uint64_t(height) * 72 / resolution);
  std::string& text = page.objects.text;
  // Each position is noted before its object is appended, so the order of these pairs of
  // statements matters.
  page.objects.objects.push_back({n + 1, text.size()});
  text += format(
      "%d 0 obj\r\n<</Type/Page/Parent 1 0 R/MediaBox[0 0 %u %u]/Contents %d 0 R/Resources %d 0 R>>"
      "\r\nendobj\r\n",
      n + 1, media_width, media_height, n + 2, n + 4);
  std::string content = "q\r\n " + format_fixed2(double(width) * 72 / resolution) + " 0 0 " +
                        format_fixed2(double(height) * 72 / resolution) + " 0 0 cm \r\n" +
                        format("/I%d Do\r\nQ\r\n", k);
  page.objects.objects.push_back({n + 2, text.size()});
  text +=
      format("%d 0 obj\r\n<</Length %d 0 R>>stream\r\n", n + 2, n + 3) + content + "endstream\r\nendobj\r\n";
  page.objects.objects.push_back({n + 3, text.size()});
  // The length is an object of its own and counts only the content bytes, not the stream keywords
  // around them.
  text += format("%d 0 obj\r\n%ld\r\nendobj\r\n", n + 3, long(content.size()));
  page.objects.objects.push_back({n + 4, text.size()});
  text += format("%d 0 obj\r\n<</ProcSet[/PDF/%s]/XObject<</I%d %d 0 R>>>>\r\nendobj\r\n", n + 4,
                 grey ? "ImageB" : "ImageC", k, n);
  pages_.push_back(std::move(page));
  next_object_ = n + 5;
  return 0;
}

// The pointers refer into pages_, so they hold only as long as no page is added.
void SimplePdfWriter::Layout(std::vector<const Piece*>& pieces) const {
  for (const Page& page : pages_) {
    pieces.push_back(&page.image.head);
    pieces.push_back(&page.image.data);
    pieces.push_back(&page.image.tail);
    pieces.push_back(&page.objects);
  }
}

// Cannot fail here, because AddPage stores a page only when its objects are already made.
bool SimplePdfWriter::PageObjects(std::vector<int>& objects) const {
  for (const Page& page : pages_) objects.push_back(page.page_object);
  return true;
}

// Takes over the writer, which is gone on return whatever the result. A file that cannot be
// created gives the system's error code, and a failed write gives kPdfFailed.
DWORD SimplePdfWriter::WriteToFile(LPCWSTR path, std::unique_ptr<SimplePdfWriter> writer) {
  if (!writer || path == nullptr || !writer->ended_) return kPdfFailed;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD rc = writer->WritePieces(
      [file](const void* data, size_t length) {
        DWORD written = 0;
        return WriteFile(file, data, DWORD(length), &written, nullptr) && written == length;
      },
      [](const CString&) {});
  CloseHandle(file);
  return rc;
}

// ---- PdfDocWriter ----

std::unique_ptr<PdfDocWriter> PdfDocWriter::Create() {
  return std::unique_ptr<PdfDocWriter>(new (std::nothrow) PdfDocWriter());
}

// A linear search in which the first page with the key wins.
PdfDocWriter::Page* PdfDocWriter::Find(int key) {
  for (Page& page : pages_)
    if (page.key == key) return &page;
  return nullptr;
}

// Only records the size under the key. Objects are made by EndPage, and a page left without that
// call makes EndDocument fail.
DWORD PdfDocWriter::NewPage(DWORD resolution, int key, DWORD width, DWORD height) {
  if (ended_ || pages_.size() >= size_t(kPdfMaxPages) || resolution == 0) return kPdfFailed;
  Page page;
  page.key = key;
  page.media_width = DWORD(uint64_t(width) * 72 / resolution);
  page.media_height = DWORD(uint64_t(height) * 72 / resolution);
  pages_.push_back(std::move(page));
  return 0;
}

// Valid between NewPage and EndPage for the key, since a nonzero page_object marks a closed page.
// Calls for different pages may be interleaved: numbers are handed out in call order while the
// file is laid out page by page.
DWORD PdfDocWriter::PDF_AddJpeg(int key, DWORD width, DWORD height, DWORD vertical_offset, DWORD resolution,
                                DWORD jpeg_length, LPCWSTR jpeg, bool grey) {
  Page* page = Find(key);
  if (ended_ || page == nullptr || page->page_object != 0 ||
      page->images.size() >= size_t(kPdfMaxImagesPerPage) || resolution == 0 || jpeg == nullptr ||
      *jpeg == 0 || next_object_ > kPdfMaxObject)
    return kPdfFailed;
  PlacedImage placed;
  placed.object = TakeObject();
  placed.image = DescribeImage(placed.object, CString(jpeg), width, height, jpeg_length, grey);
  placed.width = width;
  placed.height = height;
  placed.resolution = resolution;
  placed.vertical_offset = vertical_offset;
  // The counter runs through the whole document, so an image's resource name is not reused on
  // another page.
  placed.index = next_image_++;
  placed.grey = grey;
  page->images.push_back(std::move(placed));
  return 0;
}

// Closes the page by making four objects: page, content, content length and resources, numbered p
// to p + 3. The limit check therefore looks at next_object_ + 3. Refusing a page without images
// also ensures resources is not empty when its last space is removed.
DWORD PdfDocWriter::EndPage(int key) {
  Page* page = Find(key);
  if (ended_ || page == nullptr || page->page_object != 0 || page->images.empty() ||
      next_object_ + 3 > kPdfMaxObject)
    return kPdfFailed;
  const int p = next_object_;
  std::string content, resources;
  for (const PlacedImage& image : page->images) {
    const double scale = 72.0 / image.resolution;
    float w = float(image.width * scale);
    float h = float(image.height * scale);
    // PDF measures upwards from the bottom edge, while the offset counts down from the top. On a
    // page 1000 pixels high at 144 (500 points), an image 301 high at offset 101 gives 500 - 150 -
    // 50 = 300, both halves being truncated, though its height is still written as 150.50.
    long y = long(std::trunc(-(double(image.height) * scale))) + long(page->media_height) -
             long(std::trunc(double(image.vertical_offset) * scale));
    content += "q\r\n " + format_fixed2(w) + " 0 0 " + format_fixed2(h) + format(" %d %ld cm \r\n", 0, y) +
               format("/I%d Do\r\nQ\r\n", image.index);
    resources += format("/I%d %d 0 R ", image.index, image.object);
  }
  resources.pop_back();
  std::string& text = page->objects.text;
  page->objects.objects.push_back({p, text.size()});
  text += format(
      "%d 0 obj\r\n<</Type/Page/Parent 1 0 R/MediaBox[0 0 %u %u]/Contents %d 0 R/Resources %d 0 R>>"
      "\r\nendobj\r\n",
      p, page->media_width, page->media_height, p + 1, p + 3);
  page->objects.objects.push_back({p + 1, text.size()});
  text +=
      format("%d 0 obj\r\n<</Length %d 0 R>>stream\r\n", p + 1, p + 2) + content + "endstream\r\nendobj\r\n";
  page->objects.objects.push_back({p + 2, text.size()});
  text += format("%d 0 obj\r\n%ld\r\nendobj\r\n", p + 2, long(content.size()));
  page->objects.objects.push_back({p + 3, text.size()});
  text += format("%d 0 obj\r\n<</XObject<<%s>>>>\r\nendobj\r\n", p + 3, resources.c_str());
  // Setting this closes the page: further PDF_AddJpeg and EndPage calls for the key are refused,
  // and PageObjects can list it.
  page->page_object = p;
  next_object_ = p + 4;
  return 0;
}

void PdfDocWriter::Layout(std::vector<const Piece*>& pieces) const {
  for (const Page& page : pages_) {
    for (const PlacedImage& image : page.images) {
      pieces.push_back(&image.image.head);
      pieces.push_back(&image.image.data);
      pieces.push_back(&image.image.tail);
    }
    pieces.push_back(&page.objects);
  }
}

bool PdfDocWriter::PageObjects(std::vector<int>& objects) const {
  for (const Page& page : pages_) {
    if (page.page_object == 0) return false;  // a page without its objects cannot be listed
    objects.push_back(page.page_object);
  }
  return true;
}

void PdfDocWriter::DeleteJpegs() {
  for (Page& page : pages_)
    for (PlacedImage& image : page.images) {
      if (!image.image.data.jpeg.IsEmpty()) DeleteFileW(image.image.data.jpeg);
    }
}

// Takes over the writer and, with it, the JPEG files. On success each has been deleted as soon as
// it was copied; on failure DeleteJpegs goes through the full list, where files already gone
// merely fail to delete.
DWORD PdfDocWriter::PDF_ToFile(std::unique_ptr<PdfDocWriter> writer, LPCWSTR path) {
  if (!writer) return kPdfFailed;
  std::string ansi;
  FILE* file = nullptr;
  DWORD rc = 0;
  // A path longer than the 8-bit buffer is refused, never cut to another name.
  if (!writer->ended_ || !to_ansi(path, 256, ansi)) {
    rc = kPdfFailed;
  } else if (fopen_s(&file, ansi.c_str(), "wb") != 0 || file == nullptr) {
    // Reported for a failed open whatever the actual cause.
    rc = ERROR_ACCESS_DENIED;
  } else {
    rc = writer->WritePieces(
        [file](const void* data, size_t length) { return std::fwrite(data, 1, length, file) == length; },
        [](const CString& jpeg) { DeleteFileW(jpeg); });
    // Closing flushes buffered data, so a full disk may show up only here. An earlier error code
    // is kept.
    if (std::fclose(file) != 0 && rc == 0) rc = kPdfFailed;
  }
  if (rc != 0) writer->DeleteJpegs();
  return rc;
}

// For abandoning a document at any stage: the JPEGs added so far are deleted along with the
// writer.
void PdfDocWriter::Discard(std::unique_ptr<PdfDocWriter> writer) {
  if (writer) writer->DeleteJpegs();
}

}  // namespace brisol
