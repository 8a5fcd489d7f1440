// The OCR engine stand-in: SaveAsOCRFormat(type, image) reads every page of
// the image and writes the document beside it under the image's name:
//   11 text (.txt), 12 searchable PDF (.PDF), 7 a word-processing package
//   (.docx) of the text lines. Other types have no writer here: -1.
// 0 when the document was written, -1 otherwise.
#include <minizip/zip.h>
#include <tesseract/baseapi.h>
#include <tesseract/renderer.h>
#include <win/types.h>
#include <winp/base.h>
#include <winp/text.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kTimeoutMs = 120000;  // for all the pages of one image

// Every page of `image` through one renderer.
bool recognise(const std::string& image, tesseract::TessResultRenderer* renderer, tesseract::TessBaseAPI& api) {
  return api.ProcessPages(image.c_str(), nullptr, kTimeoutMs, renderer);
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The page break the engine puts between pages is no XML character.
      case '\f': break;
      default: out += c;
    }
  }
  return out;
}

bool zip_entry(zipFile z, const char* name, const std::string& body) {
  zip_fileinfo info{};
  return zipOpenNewFileInZip(z, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION) ==
             ZIP_OK &&
         zipWriteInFileInZip(z, body.data(), static_cast<unsigned>(body.size())) == ZIP_OK &&
         zipCloseFileInZip(z) == ZIP_OK;
}

// A minimal word-processing package: one paragraph per text line.
bool write_docx(const std::string& path, const std::string& text) {
  std::string body;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line == "\f") continue;
    body += "<w:p><w:r><w:t xml:space=\"preserve\">" + xml_escape(line) + "</w:t></w:r></w:p>";
  }
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "</Types>";
  const std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>";
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
      body + "</w:body></w:document>";
  const std::string tmp = path + ".part";
  zipFile z = zipOpen(tmp.c_str(), APPEND_STATUS_CREATE);
  if (!z) return false;
  bool ok = zip_entry(z, "[Content_Types].xml", types) && zip_entry(z, "_rels/.rels", rels) &&
            zip_entry(z, "word/document.xml", document);
  ok = zipClose(z, nullptr) == ZIP_OK && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, path, ec);
  if (!ok || ec) fs::remove(tmp, ec);
  return ok && !ec;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int WINAPI SaveAsOCRFormat(int type, LPCWSTR image) {
  if (!image || (type != 7 && type != 11 && type != 12)) return -1;
  winp::MappedPath mapped;
  if (winp::map_path(std::u16string_view(image, winp::u16len(image)), mapped) != 0) return -1;
  const std::string input = mapped.host;
  const std::string base = (fs::path(input).parent_path() / fs::path(input).stem()).string();
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, "eng") != 0) return -1;
  std::error_code ec;
  switch (type) {
    case 11: {
      tesseract::TessTextRenderer text(base.c_str());
      return recognise(input, &text, api) ? 0 : -1;
    }
    case 12: {
      bool ok;
      {
        tesseract::TessPDFRenderer pdf(base.c_str(), api.GetDatapath(), false);
        ok = recognise(input, &pdf, api);
      }
      // The renderer names its file ".pdf"; the application looks for ".PDF".
      if (ok) fs::rename(base + ".pdf", base + ".PDF", ec);
      return ok && !ec ? 0 : -1;
    }
    default: {
      const std::string scratch = base + ".ocr-text";
      bool ok;
      {
        tesseract::TessTextRenderer text(scratch.c_str());
        ok = recognise(input, &text, api);
      }
      std::ifstream in(scratch + ".txt", std::ios::binary);
      std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      fs::remove(scratch + ".txt", ec);
      return ok && write_docx(base + ".docx", words) ? 0 : -1;
    }
  }
}
