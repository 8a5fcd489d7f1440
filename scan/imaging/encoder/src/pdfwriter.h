// PDF 1.3 writers whose pages show JPEG files embedded unchanged (DCTDecode).
// All object texts are built while pages are added; writing is one pass that
// copies each JPEG file's bytes in. Results are 0 or a system error number.
#pragma once

#include <win/mfc.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brisol {

constexpr DWORD kPdfFailed = 1627;  // ERROR_FUNCTION_FAILED
constexpr int kPdfMaxPages = 1000;
constexpr int kPdfMaxObject = 5002;
constexpr int kPdfMaxImagesPerPage = 255;

// What both writers share: the pieces of the file in write order, the object
// table and the document's end.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  // Describes catalog, page tree, cross-reference table and trailer; hands out the file's length.
  DWORD EndDocument(uint64_t* total_length);

 protected:
  // A stretch of the file: text or a JPEG file's bytes. Objects record where
  // in the text their first line starts.
  struct Piece {
    std::string text;
    CString jpeg;
    uint64_t jpeg_length = 0;
    std::vector<std::pair<int, size_t>> objects;
  };
  struct Image {
    Piece head, data, tail;
  };

  PdfDocument();
  int TakeObject() { return next_object_++; }
  // The image object's head, JPEG and tail.
  Image DescribeImage(int object, const CString& jpeg, DWORD width, DWORD height, DWORD jpeg_length,
                      bool grey);
  // The pieces in write order; the writers lay out their pages.
  virtual void Layout(std::vector<const Piece*>& pieces) const = 0;
  // The page objects in page order; false while a page is not complete.
  virtual bool PageObjects(std::vector<int>& objects) const = 0;
  // Writes header, pieces and trailer through `write`; `copied` runs after each JPEG went in.
  DWORD WritePieces(const std::function<bool(const void*, size_t)>& write,
                    const std::function<void(const CString&)>& copied) const;

  std::string header_;
  std::string trailer_;
  int next_object_ = 2;
  bool ended_ = false;
  uint64_t total_ = 0;
};

// One image filling each page (SaveAsPDF, PDF_Finish).
class SimplePdfWriter : public PdfDocument {
 public:
  // Nothing when memory is short. The sizes are kept and not used.
  static std::unique_ptr<SimplePdfWriter> Create(DWORD doc_width, DWORD doc_height);
  DWORD AddPage(LPCWSTR jpeg, DWORD width, DWORD height, DWORD resolution, DWORD jpeg_length, bool grey);
  // Creates or truncates the file and writes it; the writer is released whatever happens.
  static DWORD WriteToFile(LPCWSTR path, std::unique_ptr<SimplePdfWriter> writer);

 private:
  SimplePdfWriter(DWORD doc_width, DWORD doc_height) : doc_width_(doc_width), doc_height_(doc_height) {}
  void Layout(std::vector<const Piece*>& pieces) const override;
  bool PageObjects(std::vector<int>& objects) const override;

  struct Page {
    Image image;
    Piece objects;
    int page_object = 0;
  };
  std::vector<Page> pages_;
  DWORD doc_width_, doc_height_;
};

// Up to 255 images placed on each page (the compact document builder).
class PdfDocWriter : public PdfDocument {
 public:
  static std::unique_ptr<PdfDocWriter> Create();
  // MediaBox = pixels * 72 / resolution, whole points.
  DWORD NewPage(DWORD resolution, int key, DWORD width, DWORD height);
  DWORD PDF_AddJpeg(int key, DWORD width, DWORD height, DWORD vertical_offset, DWORD resolution,
                    DWORD jpeg_length, LPCWSTR jpeg, bool grey);
  DWORD EndPage(int key);
  DWORD PDF_EndDocumen(uint64_t* total_length) { return EndDocument(total_length); }
  // Writes the file (path converted to the ANSI code page), deleting each JPEG
  // once copied in; on failure the JPEGs left are deleted too. Always releases the writer.
  static DWORD PDF_ToFile(std::unique_ptr<PdfDocWriter> writer, LPCWSTR path);
  // Abandons the document: deletes every JPEG named in it and releases it.
  static void Discard(std::unique_ptr<PdfDocWriter> writer);

 private:
  PdfDocWriter() = default;
  void Layout(std::vector<const Piece*>& pieces) const override;
  bool PageObjects(std::vector<int>& objects) const override;
  void DeleteJpegs();

  struct PlacedImage {
    Image image;
    DWORD width, height, resolution, vertical_offset;
    int index;
    int object;
    bool grey;
  };
  struct Page {
    int key;
    DWORD media_width, media_height;
    std::vector<PlacedImage> images;
    Piece objects;
    int page_object = 0;
  };
  Page* Find(int key);
  std::vector<Page> pages_;
  int next_image_ = 0;
};

// "%.2f" with a point whatever the locale.
std::string format_fixed2(double value);

}  // namespace brisol
