// The OFD package: a zip of the document's XML files and the batch's JPEGs,
// one image filling each page, written through the zip library zlibwapi.dll
// bound at run time from the encoder's own folder.
#pragma once

#include <win/mfc.h>

#include <string>
#include <vector>

namespace brisol {

struct OfdPage {
  CString path;               // the page's JPEG
  int width = 0, height = 0;  // its recorded size in pixels; not positive when none was recorded
};

class OfdPackageWriter {
 public:
  OfdPackageWriter();
  ~OfdPackageWriter();
  OfdPackageWriter(const OfdPackageWriter&) = delete;
  OfdPackageWriter& operator=(const OfdPackageWriter&) = delete;

  bool bound() const { return zip_close_ != nullptr; }
  // True when the package was written to `target`. Unless the zip library is
  // missing (then nothing is touched), the pages' JPEG files are deleted.
  bool Write(const std::vector<OfdPage>& pages, int resolution, LPCWSTR target);

  // The package's XML files, as written (exposed for the tests).
  static std::string OfdXml();
  static std::string DocumentXml(int count);
  static std::string DocumentResXml(const std::vector<std::string>& names);
  static std::string ContentXml(int count, int index, int width, int height, int resolution);
  // Pixels at a resolution in millimetres, "%0.5f" with a point whatever the locale.
  static std::string Millimetres(int pixels, int resolution);
  // A plain, printable ASCII file name, fit for an entry of its own.
  static bool PlainName(const std::string& name);

 private:
  bool Bind(const std::u16string& dll);
  bool Package(const std::vector<OfdPage>& pages, const std::vector<std::string>& names, int resolution,
               const std::string& zip_path);

  HMODULE module_ = nullptr;
  void* zip_open_ = nullptr;
  void* zip_open_new_file_ = nullptr;
  void* zip_write_ = nullptr;
  void* zip_close_file_ = nullptr;
  void* zip_close_ = nullptr;
};

}  // namespace brisol
