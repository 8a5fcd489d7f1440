// The image encoder's exports. Every failure is a 0 result; nothing is shown
// and no exception leaves an export.
#include <brisol.h>

#include <vector>

#include "compactpdf.h"
#include "encoder.h"
#include "ofd.h"
#include "pdfwriter.h"

using namespace brisol;

namespace {

// The widths and heights of a PDF or OFD batch's pages in PDF_AddPage order,
// with the name each page was written to: the finishes look a page's size up
// by its name, so a batch the caller reordered keeps each page's own size.
struct RecordedSizes {
  // The three vectors are filled and cleared together, so one index names the same page in each of
  // them.
  std::vector<int32_t> widths, heights;
  std::vector<CString> names;
  void clear() {
    widths.clear();
    heights.clear();
    names.clear();
  }
  // The position of the page written to `name`, or -1.
  int find(const CString& name) const {
    // The match ignores case and the first one wins. The -1 for an unknown name must be tested
    // before it is used as an index.
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i].CompareNoCase(name) == 0) return int(i);
    return -1;
  }
};
// One record serves the whole process: PDF_AddPage fills it and the finishes look sizes up in it.
// The pages of two batches must therefore not be mixed, and a batch has to be finished before the
// next one starts.
RecordedSizes& recorded() {
  static RecordedSizes sizes;
  return sizes;
}

// A unique temporary file with the prefix "pdf" (the system creates it).
bool temp_jpeg_name(CString& name, bool trace) {
  WCHAR folder[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH, folder);
  // When the buffer is too small the call returns the size it needs instead of filling the folder,
  // so a large n is a failure just as 0 is.
  if (n == 0 || n > MAX_PATH) {
    if (trace) OutputDebugStringW(u"GetTempPath Fail!");
    return false;
  }
  WCHAR path[MAX_PATH] = {};
  // The unique number 0 makes the system pick a free name and create an empty file under it, so
  // from here on there is a file on disk that somebody has to delete.
  if (GetTempFileNameW(folder, u"pdf", 0, path) == 0) {
    if (trace) OutputDebugStringW(u"GetTempFileName Fail!");
    return false;
  }
  name = path;
  return true;
}

// Fails for a missing file, a directory, and a file of 4 GiB or more, whose length would not fit
// the DWORD.
bool file_length(const CString& path, DWORD& length) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || data.nFileSizeHigh != 0)
    return false;
  length = data.nFileSizeLow;
  return true;
}

void delete_listed(const PageFileList& list) {
  for (POSITION pos = list.GetHeadPosition(); pos;) {
    const CString& name = list.GetNext(pos);
    if (!name.IsEmpty()) DeleteFileW(name);
  }
}

// Both handlers fall through to the FALSE at the end. An MFC exception is caught by pointer and
// has to be released with Delete().
template <class F>
BOOL guarded(F f) {
  try {
    return f();
  } catch (CException* e) {
    e->Delete();
  } catch (...) {
  }
  return FALSE;
}

}  // namespace

BOOL WINAPI SaveFile(APP* page, LPCWSTR path) {
  return guarded([&]() -> BOOL {
    if (page == nullptr || path == nullptr) return FALSE;
    CString target(path);
    // The last dot of the whole path counts, not that of the file name: "a.b.JPEG" gives "JPEG",
    // while "x.pdf\scan" gives "pdf\scan", which matches no format and returns 0.
    int dot = target.ReverseFind(u'.');
    if (dot < 0) return FALSE;
    CString ext = target.Mid(dot + 1);
    if (ext.CompareNoCase(u"bmp") == 0) return SaveAsBMP(page, path);
    if (ext.CompareNoCase(u"jpg") == 0 || ext.CompareNoCase(u"jpeg") == 0) return SaveAsJPG(page, path, 90);
    if (ext.CompareNoCase(u"tif") == 0 || ext.CompareNoCase(u"tiff") == 0) return SaveAsTIFF(page, path, 0);
    if (ext.CompareNoCase(u"pdf") == 0) return SaveAsPDF(page, path);
    return FALSE;
  });
}

BOOL WINAPI SaveAsBMP(APP* page, LPCWSTR path) {
  return guarded([&] { return page ? save_bmp(*page, path) : FALSE; });
}

BOOL WINAPI SaveAsJPG(APP* page, LPCWSTR path, int quality) {
  return guarded([&] { return page ? save_jpeg(*page, path, quality) : FALSE; });
}

BOOL WINAPI SaveAsTIFF(APP* page, LPCWSTR path, int page_number) {
  return guarded([&] { return page ? save_tiff(*page, path, page_number) : FALSE; });
}

BOOL WINAPI SaveAsPDF(APP* page, LPCWSTR path) {
  return guarded([&]() -> BOOL {
    if (page == nullptr || path == nullptr) return FALSE;
    CString jpeg;
    if (!temp_jpeg_name(jpeg, false)) return FALSE;
    BOOL ok = FALSE;
    DWORD length = 0;
    // The length is taken only after the JPEG is written, because the temporary file is empty
    // until then.
    if (save_jpeg(*page, jpeg, 90) && file_length(jpeg, length)) {
      std::unique_ptr<SimplePdfWriter> writer =
          SimplePdfWriter::Create(DWORD(page->m_nWidth), DWORD(page->m_nHeight));
      uint64_t total = 0;
      // The writer's calls return 0 for success, the reverse of the exports, and each step runs
      // only if the one before it succeeded. WriteToFile takes over the writer.
      if (writer &&
          writer->AddPage(jpeg, DWORD(page->m_nWidth), DWORD(page->m_nHeight), DWORD(page->m_nResolution),
                          length, page->m_nBitsPerPixel != 24) == 0 &&
          writer->EndDocument(&total) == 0)
        ok = SimplePdfWriter::WriteToFile(path, std::move(writer)) == 0;
    }
    DeleteFileW(jpeg);
    return ok;
  });
}

BOOL WINAPI PDF_AddPage(APP* page, CString* name, int page_number) {
  return guarded([&]() -> BOOL {
    debugf(u"PDF_AddPage: pagNum = %d", page_number);
    if (page == nullptr || name == nullptr) return FALSE;
    CString jpeg;
    if (!temp_jpeg_name(jpeg, true)) return FALSE;
    OutputDebugStringW(jpeg);
    if (!save_jpeg(*page, jpeg, 90)) {
      OutputDebugStringW(u"SaveAsJPG fail!");
      return FALSE;
    }
    *name = jpeg;
    RecordedSizes& sizes = recorded();
    // Page 1 starts a new batch and drops what an earlier one left. Sizes are recorded only once
    // the JPEG is written, so a page that failed has no entry.
    if (page_number == 1) sizes.clear();
    sizes.widths.push_back(page->m_nWidth);
    sizes.heights.push_back(page->m_nHeight);
    sizes.names.push_back(jpeg);
    return TRUE;
  });
}

// The width and height arguments are ignored in favour of the recorded sizes. It is all or
// nothing: one page without a file or a recorded size and no PDF is written.
BOOL WINAPI PDF_Finish(PageFileList* list, int /*width*/, int /*height*/, int resolution, int bits_per_pixel,
                       LPCWSTR path) {
  return guarded([&]() -> BOOL {
    if (list == nullptr || list->IsEmpty()) return FALSE;
    RecordedSizes& sizes = recorded();
    BOOL ok = FALSE;
    std::unique_ptr<SimplePdfWriter> writer = SimplePdfWriter::Create(0, 0);
    if (writer && path != nullptr) {
      bool added = true;
      size_t i = 0;
      for (POSITION pos = list->GetHeadPosition(); pos && added; ++i) {
        const CString& name = list->GetNext(pos);
        DWORD length = 0;
        // If A was added as 2480 x 3508 and B as 1654 x 2339 and the list holds B, A, then B finds
        // index 1 and keeps 1654 x 2339.
        const int at = sizes.find(name);
        if (!file_length(name, length) || at < 0) {
          added = false;
          break;
        }
        debugf(u"PDF_Finish: dwDocWidth = %d, dwDocHeight = %d, dwResolution = %d, strFile = %s",
               sizes.widths[at], sizes.heights[at], resolution, static_cast<LPCWSTR>(name));
        added = writer->AddPage(name, DWORD(sizes.widths[at]), DWORD(sizes.heights[at]), DWORD(resolution),
                                length, bits_per_pixel != 24) == 0;
      }
      uint64_t total = 0;
      if (added && writer->EndDocument(&total) == 0)
        ok = SimplePdfWriter::WriteToFile(path, std::move(writer)) == 0;
    }
    // The page files go even when the PDF failed, so a retry has to add the pages again.
    delete_listed(*list);
    sizes.clear();
    return ok;
  });
}

// Unlike PDF_Finish, this gives every job the caller's width and height and does not consult the
// recorded sizes.
BOOL WINAPI PDF_DOC_Finish(PageFileList* list, int width, int height, int resolution, int bits_per_pixel,
                           LPCWSTR path) {
  return guarded([&]() -> BOOL {
    if (list == nullptr || list->IsEmpty()) return FALSE;
    BOOL ok = FALSE;
    std::vector<PdfPageJob> jobs;
    bool named = true;
    for (POSITION pos = list->GetHeadPosition(); pos;) {
      PdfPageJob job;
      named = named && to_ansi(list->GetNext(pos), 256, job.name);
      job.width = width;
      job.height = height;
      job.resolution = resolution;
      job.kind = 1;
      job.grey = bits_per_pixel != 24;
      job.quality = 75;
      jobs.push_back(job);
    }
    std::string target;
    // The 256 includes the terminator, leaving 255 bytes for the path. Only a result of exactly 1
    // is success; a plain truth test would also accept a negative one.
    if (named && to_ansi(path, 256, target))
      ok = BuildCompactPdf(jobs.data(), int(jobs.size()), target.c_str()) == 1;
    delete_listed(*list);
    recorded().clear();
    return ok;
  });
}

BOOL WINAPI OFD_Finish(PageFileList* list, int, int, int resolution, int, LPCWSTR path) {
  return guarded([&]() -> BOOL {
    if (list == nullptr || path == nullptr) return FALSE;
    const RecordedSizes& sizes = recorded();
    std::vector<OfdPage> pages;
    for (POSITION pos = list->GetHeadPosition(); pos;) {
      OfdPage page;
      page.path = list->GetNext(pos);
      const int at = page.path.IsEmpty() ? -1 : sizes.find(page.path);
      // A page with an empty or unrecorded name does not stop the batch: it goes to the package
      // writer with -1 for both sizes.
      page.width = at < 0 ? -1 : sizes.widths[size_t(at)];
      page.height = at < 0 ? -1 : sizes.heights[size_t(at)];
      pages.push_back(page);
    }
    OfdPackageWriter writer;
    return writer.Write(pages, resolution, path) ? TRUE : FALSE;
  });
}

BOOL WINAPI BmpToJpg(LPCSTR bmp_path, int quality, LPCSTR jpeg_path) {
  return guarded([&] { return bmp_to_jpeg(bmp_path, quality, jpeg_path); });
}

BOOL WINAPI SaveAsOCRFormat(int, LPCWSTR) { return TRUE; }
