// The OFD package writer. The XML files are made in memory and the JPEGs
// streamed from their own files into the zip, so nothing is laid out in the
// temporary folder; the zip is built under a fresh name beside the target and
// moved over it once complete.
#include "ofd.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "encoder.h"

namespace brisol {
namespace {

constexpr const char* kNamespace = "http://www.ofdspec.org/2016";
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kCreator = "Brisol";
constexpr const char* kCreatorVersion = "1.0";
// Upper bound on a single read and write while a JPEG is streamed, so memory stays flat whatever
// the file size. A 25,000,000-byte file goes through as 10,485,760, 10,485,760 and 4,028,480
// bytes.
constexpr size_t kChunk = 10485760;

// The zip library's file information: a DOS date as its parts.
struct ZipTime {
  // now_info fills these by position, so the order here and the order there must change together.
  unsigned int sec, min, hour, mday, mon, year;
};
// Passed by pointer into the zip DLL, so the order and types of the fields are a binary contract,
// not a local choice.
struct ZipFileInfo {
  ZipTime date;
  unsigned long dos_date;
  unsigned long internal_attributes;
  unsigned long external_attributes;
};
// GetProcAddress yields untyped pointers and Package casts them to these types, so the compiler
// cannot notice a mismatch with the DLL's parameters or calling convention.
typedef void* (WINAPI* ZipOpenFn)(const char* path, int append);
typedef int(WINAPI* ZipOpenNewFileFn)(void* zip, const char* name, const ZipFileInfo* info, const void* local_extra,
                                      unsigned local_extra_size, const void* global_extra,
                                      unsigned global_extra_size, const char* comment, int method, int level);
typedef int(WINAPI* ZipWriteFn)(void* zip, const void* data, unsigned length);
typedef int(WINAPI* ZipCloseFileFn)(void* zip);
typedef int(WINAPI* ZipCloseFn)(void* zip, const char* comment);

// Makes one pass over the input and appends to a separate string, so an ampersand it produces is
// never escaped a second time.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Leaves the start tag open after the namespace, so a caller must add its attributes, if it has
// some, and then the closing bracket.
std::string root(const char* element) { return std::string(kDeclaration) + "<ofd:" + element + " xmlns:ofd=\"" + kNamespace + "\""; }

// Looks up the module by the address of this very function, which gives the path of the binary
// holding this code rather than that of the host program. The reference count is left unchanged,
// so there is no handle to release.
void own_module_path(std::u16string& out) {
  HMODULE self = nullptr;
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  WCHAR path[MAX_PATH + 1] = {};
  DWORD n = 0;
  if (GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&own_module_path), &self))
    n = GetModuleFileNameW(self, path, MAX_PATH + 1);
  // A truncated path reports the full buffer size, MAX_PATH + 1, and gives an empty string, as a
  // failed lookup does with n at 0. The constructor then skips loading instead of using a cut
  // path.
  out.assign(n > 0 && n <= MAX_PATH ? reinterpret_cast<const char16_t*>(path) : u"", n > MAX_PATH ? 0 : n);
}

// Keeps the trailing separator so that a file name can be appended directly. A path without a
// separator gives an empty string, which both callers treat as a failure.
std::u16string folder_of(const std::u16string& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

LPCWSTR w(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

ZipFileInfo now_info() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  ZipFileInfo info{};
  // The zip library counts months from 0 while SYSTEMTIME counts from 1, so December goes in as
  // 11. The zero dos_date left by the initialiser tells the library to use these parts.
  info.date = {t.wSecond, t.wMinute, t.wHour, t.wDay, unsigned(t.wMonth) - 1, t.wYear};
  return info;
}

}  // namespace

// Tries the module's own folder first and its x32 subfolder only when that fails. A failure is not
// thrown: bound() stays false and Write then returns before touching a file.
OfdPackageWriter::OfdPackageWriter() {
  std::u16string self;
  own_module_path(self);
  CString line;
  line.Format(u"1:the zlib dll path is %s", w(self));
  OutputDebugStringW(line);
  const std::u16string folder = folder_of(self);
  if (!folder.empty() && (Bind(folder + u"zlibwapi.dll") || Bind(folder + u"x32\\zlibwapi.dll"))) return;
  OutputDebugStringW(u"load zlibwapi.dll fail! 3");
}

OfdPackageWriter::~OfdPackageWriter() {
  if (module_) FreeLibrary(module_);
}

// Binds all five functions or none. The members are set only after each lookup has succeeded,
// which is why bound() can test zip_close_ alone, and a module lacking an export is released
// before the next candidate is tried.
bool OfdPackageWriter::Bind(const std::u16string& dll) {
  CString line;
  line.Format(u"the zlib dll path is %s", w(dll));
  OutputDebugStringW(line);
  HMODULE module = LoadLibraryW(w(dll));
  if (module == nullptr) return false;
  void* open = reinterpret_cast<void*>(GetProcAddress(module, "zipOpen"));
  void* open_new = reinterpret_cast<void*>(GetProcAddress(module, "zipOpenNewFileInZip"));
  void* write = reinterpret_cast<void*>(GetProcAddress(module, "zipWriteInFileInZip"));
  void* close_file = reinterpret_cast<void*>(GetProcAddress(module, "zipCloseFileInZip"));
  void* close = reinterpret_cast<void*>(GetProcAddress(module, "zipClose"));
  if (!open || !open_new || !write || !close_file || !close) {
    OutputDebugStringW(u"load zlibwapi.dll fail! 4");
    FreeLibrary(module);
    return false;
  }
  module_ = module;
  zip_open_ = open;
  zip_open_new_file_ = open_new;
  zip_write_ = write;
  zip_close_file_ = close_file;
  zip_close_ = close;
  return true;
}

// The value is rounded to float before its five decimals are printed: 600 pixels at 300 give
// 50.80000. The resolution must not be 0, which Write checks before packaging.
std::string OfdPackageWriter::Millimetres(int pixels, int resolution) {
  const float mm = float(double(pixels) / double(resolution) * 25.4);
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, double(mm), std::chars_format::fixed, 5);
  return std::string(buffer, r.ptr);
}

// Refuses two dots in a row anywhere, so "a..jpg" fails as well as "..". Write applies this to the
// part after the last backslash, and the result becomes both a zip entry name and a media file
// name in the XML.
bool OfdPackageWriter::PlainName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

// The document path named here has to equal the entry name Package uses for the output of
// DocumentXml.
std::string OfdPackageWriter::OfdXml() {
  return root("OFD") + " Version=\"1.1\" DocType=\"OFD\"><ofd:DocBody><ofd:DocInfo><ofd:Creator>" +
         escape(kCreator) + "</ofd:Creator><ofd:CreatorVersion>" + escape(kCreatorVersion) +
         "</ofd:CreatorVersion></ofd:DocInfo><ofd:DocRoot>Doc_0/Document.xml</ofd:DocRoot></ofd:DocBody></ofd:OFD>";
}

// IDs are shared out over the whole package: images take 1 to count, pages the next count, then
// each page has a layer and an image object. With 3 pages that is 1-3, 4-6 and 7-12, hence a
// maximum of 4 * 3 = 12. ContentXml and DocumentResXml rely on the same split.
std::string OfdPackageWriter::DocumentXml(int count) {
  std::string xml = root("Document") + "><ofd:CommonData><ofd:MaxUnitID>" + std::to_string(4 * count) +
                    "</ofd:MaxUnitID><ofd:PageArea><ofd:PhysicalBox>0 0 210 297</ofd:PhysicalBox></ofd:PageArea>"
                    "<ofd:DocumentRes>DocumentRes.xml</ofd:DocumentRes></ofd:CommonData><ofd:Pages>";
  for (int j = 0; j < count; ++j)
    xml += "<ofd:Page ID=\"" + std::to_string(count + 1 + j) + "\" BaseLoc=\"Pages/Page_" + std::to_string(j) +
           "/Content.xml\"/>";
  return xml + "</ofd:Pages></ofd:Document>";
}

// An image's position in the list is its ID less one, and ContentXml refers to it as index + 1, so
// names must be in page order. The names are bare because the base location Res matches the folder
// Package stores them in.
std::string OfdPackageWriter::DocumentResXml(const std::vector<std::string>& names) {
  std::string xml = root("Res") + " BaseLoc=\"Res\"><ofd:MultiMedias>";
  for (size_t k = 0; k < names.size(); ++k)
    xml += "<ofd:MultiMedia ID=\"" + std::to_string(k + 1) + "\" Type=\"Image\" Format=\"JPG\"><ofd:MediaFile>" +
           escape(names[k]) + "</ofd:MediaFile></ofd:MultiMedia>";
  return xml + "</ofd:MultiMedias></ofd:Res>";
}

// The matrix stretches the unit-sized image over the full page, so W and H appear in the page box,
// the matrix and the boundary alike. For index 1 of 3 pages the layer is 9, the image object 10
// and the resource 2.
std::string OfdPackageWriter::ContentXml(int count, int index, int width, int height, int resolution) {
  const std::string W = Millimetres(width, resolution), H = Millimetres(height, resolution);
  return root("Page") + "><ofd:Area><ofd:PhysicalBox>0 0 " + W + " " + H +
         "</ofd:PhysicalBox></ofd:Area><ofd:Content><ofd:Layer ID=\"" + std::to_string(2 * count + 1 + 2 * index) +
         "\" Type=\"Body\"><ofd:ImageObject ID=\"" + std::to_string(2 * count + 2 + 2 * index) + "\" CTM=\"" + W +
         " 0 0 " + H + " 0 0\" Boundary=\"0 0 " + W + " " + H + "\" ResourceID=\"" + std::to_string(index + 1) +
         "\"/></ofd:Layer></ofd:Content></ofd:Page>";
}

// Adds the entries in a fixed order and stops adding at the first failure, yet still closes the
// zip so that its handle is freed. The two lists run in parallel: names[i] is the entry name for
// the file at pages[i].path.
bool OfdPackageWriter::Package(const std::vector<OfdPage>& pages, const std::vector<std::string>& names,
                               int resolution, const std::string& zip_path) {
  OutputDebugStringW(u"ZipFileToOfd");
  // Mode 0 starts a new archive, replacing the empty file that Write has already created under
  // this name.
  void* zip = reinterpret_cast<ZipOpenFn>(zip_open_)(zip_path.c_str(), 0);
  if (zip == nullptr) {
    OutputDebugStringW(u"zFile == NULL");
    return false;
  }
  const ZipFileInfo info = now_info();
  std::vector<char> chunk;
  // One entry: a folder (no data), text, or a file's bytes, every call checked.
  auto add = [&](const std::string& name, const std::string* text, const CString* file) -> bool {
    debugf(u"AddFileToZip");
    // Method 8 is deflate and level -1 its default strength. When this call fails no entry is
    // open, so the lambda returns without closing one.
    if (reinterpret_cast<ZipOpenNewFileFn>(zip_open_new_file_)(zip, name.c_str(), &info, nullptr, 0, nullptr, 0,
                                                                nullptr, 8, -1) != 0) {
      OutputDebugStringW(u"nErr != ZIP_OK");
      return false;
    }
    bool ok = true;
    auto write = reinterpret_cast<ZipWriteFn>(zip_write_);
    if (text) {
      ok = text->empty() || write(zip, text->data(), unsigned(text->size())) == 0;
    } else if (file) {
      WIN32_FILE_ATTRIBUTE_DATA data;
      FILE* in = nullptr;
      // The size is read from the path before the file is opened, and the reads below are then
      // held to it in both directions: fewer bytes or more fail the package.
      ok = GetFileAttributesExW(*file, GetFileExInfoStandard, &data) &&
           !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           _wfopen_s(&in, *file, u"rb") == 0 && in != nullptr;
      if (!ok) OutputDebugStringW(u"NULL == srcfp");
      uint64_t left = ok ? (uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow) : 0;
      // Allocated on the first image and kept for the later ones, since the lambda captures it by
      // reference.
      if (ok && chunk.empty()) chunk.resize(kChunk);
      while (ok && left > 0) {
        const size_t n = size_t(std::min<uint64_t>(left, kChunk));
        // A short read is a cut image: the package fails rather than carry it.
        ok = std::fread(chunk.data(), 1, n, in) == n && write(zip, chunk.data(), unsigned(n)) == 0;
        left -= n;
      }
      if (ok && std::fgetc(in) != EOF) ok = false;  // the file grew: not the image that was sized
      if (in) std::fclose(in);
      if (ok) OutputDebugStringW(*file);
    }
    // The entry is closed even after a failed write, and a failure to close counts against the
    // package too.
    if (reinterpret_cast<ZipCloseFileFn>(zip_close_file_)(zip) != 0) ok = false;
    return ok;
  };
  const int n = int(pages.size());
  bool ok = add("Doc_0/", nullptr, nullptr);
  std::string xml = DocumentXml(n);
  ok = ok && add("Doc_0/Document.xml", &xml, nullptr);
  xml = DocumentResXml(names);
  ok = ok && add("Doc_0/DocumentRes.xml", &xml, nullptr);
  ok = ok && add("Doc_0/Pages/", nullptr, nullptr);
  for (int i = 0; ok && i < n; ++i) {
    const std::string folder = "Doc_0/Pages/Page_" + std::to_string(i) + "/";
    xml = ContentXml(n, i, pages[size_t(i)].width, pages[size_t(i)].height, resolution);
    ok = add(folder, nullptr, nullptr) && add(folder + "Content.xml", &xml, nullptr);
  }
  ok = ok && add("Doc_0/Res/", nullptr, nullptr);
  for (int i = 0; ok && i < n; ++i) ok = add("Doc_0/Res/" + names[size_t(i)], nullptr, &pages[size_t(i)].path);
  xml = OfdXml();
  ok = ok && add("OFD.xml", &xml, nullptr);
  // The central directory is written here: a failure is a cut package.
  if (reinterpret_cast<ZipCloseFn>(zip_close_)(zip, nullptr) != 0) ok = false;
  return ok;
}

// Checks the list, builds the zip in a temporary file, then moves that over the target, so a
// failure while building leaves an existing target as it was. Past the first check the JPEGs are
// deleted whatever the outcome, even when the list is refused.
bool OfdPackageWriter::Write(const std::vector<OfdPage>& pages, int resolution, LPCWSTR target) {
  if (!bound() || target == nullptr) return false;
  OutputDebugStringW(u"SaveAsOfd");
  OutputDebugStringW(target);
  // The list must match the recorded sizes and name each image once, plainly.
  bool ok = !pages.empty() && resolution > 0;
  std::vector<std::string> names;
  for (const OfdPage& page : pages) {
    if (!ok) break;
    std::string path;
    ok = !page.path.IsEmpty() && page.width > 0 && page.height > 0 && to_ansi(page.path, 260, path);
    const size_t slash = path.find_last_of('\\');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    ok = ok && PlainName(name);
    // Names are compared without regard to case, so "A.jpg" and "a.jpg" from different folders
    // count as duplicates and fail the package.
    for (const std::string& other : names)
      if (ok && _stricmp(other.c_str(), name.c_str()) == 0) ok = false;
    names.push_back(name);
  }
  std::u16string target_path(reinterpret_cast<const char16_t*>(target));
  const std::u16string folder = folder_of(target_path);
  WCHAR part[MAX_PATH + 1] = {};
  std::string zip_path;
  // A fresh file beside the target, created exclusively by the system.
  bool made = ok && !folder.empty() && GetTempFileNameW(w(folder), u"ofd", 0, part) != 0;
  ok = made && to_ansi(part, 260, zip_path) && Package(pages, names, resolution, zip_path) &&
       MoveFileExW(part, target, MOVEFILE_REPLACE_EXISTING);
  // After a successful move the temporary name no longer exists, so only a failed run has
  // something to remove.
  if (!ok && made) DeleteFileW(part);
  for (const OfdPage& page : pages)
    if (!page.path.IsEmpty()) DeleteFileW(page.path);
  return ok;
}

}  // namespace brisol
