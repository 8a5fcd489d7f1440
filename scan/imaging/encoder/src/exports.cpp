// The image encoder's exports. Every failure is a 0 result; nothing is shown
// and no exception leaves an export.
#include <brisol.h>

#include <vector>

#include "encoder.h"
#include "pdfwriter.h"

using namespace brisol;

namespace {

// The widths and heights of a PDF or OFD batch's pages in PDF_AddPage order.
struct RecordedSizes {
  std::vector<int32_t> widths, heights;
  void clear() {
    widths.clear();
    heights.clear();
  }
};
RecordedSizes& recorded() {
  static RecordedSizes sizes;
  return sizes;
}

// A unique temporary file with the prefix "pdf" (the system creates it).
bool temp_jpeg_name(CString& name, bool trace) {
  WCHAR folder[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH, folder);
  if (n == 0 || n > MAX_PATH) {
    if (trace) OutputDebugStringW(u"GetTempPath Fail!");
    return false;
  }
  WCHAR path[MAX_PATH] = {};
  if (GetTempFileNameW(folder, u"pdf", 0, path) == 0) {
    if (trace) OutputDebugStringW(u"GetTempFileName Fail!");
    return false;
  }
  name = path;
  return true;
}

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
    if (save_jpeg(*page, jpeg, 90) && file_length(jpeg, length)) {
      std::unique_ptr<SimplePdfWriter> writer =
          SimplePdfWriter::Create(DWORD(page->m_nWidth), DWORD(page->m_nHeight));
      uint64_t total = 0;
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
    if (page_number == 1) sizes.clear();
    sizes.widths.push_back(page->m_nWidth);
    sizes.heights.push_back(page->m_nHeight);
    return TRUE;
  });
}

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
        if (!file_length(name, length) || i >= sizes.widths.size()) {
          added = false;
          break;
        }
        debugf(u"PDF_Finish: dwDocWidth = %d, dwDocHeight = %d, dwResolution = %d, strFile = %s",
               sizes.widths[i], sizes.heights[i], resolution, static_cast<LPCWSTR>(name));
        added = writer->AddPage(name, DWORD(sizes.widths[i]), DWORD(sizes.heights[i]), DWORD(resolution),
                                length, bits_per_pixel != 24) == 0;
      }
      uint64_t total = 0;
      if (added && writer->EndDocument(&total) == 0)
        ok = SimplePdfWriter::WriteToFile(path, std::move(writer)) == 0;
    }
    delete_listed(*list);
    sizes.clear();
    return ok;
  });
}

// The compact document is not built yet: the call fails as a failed finish
// does, deleting the batch's files.
BOOL WINAPI PDF_DOC_Finish(PageFileList* list, int, int, int, int, LPCWSTR) {
  return guarded([&]() -> BOOL {
    if (list == nullptr || list->IsEmpty()) return FALSE;
    delete_listed(*list);
    recorded().clear();
    return FALSE;
  });
}

// The OFD package is not written yet: the call fails as a failed package does,
// deleting the batch's files; the recorded sizes stay.
BOOL WINAPI OFD_Finish(PageFileList* list, int, int, int, int, LPCWSTR) {
  return guarded([&]() -> BOOL {
    if (list == nullptr) return FALSE;
    delete_listed(*list);
    return FALSE;
  });
}

BOOL WINAPI BmpToJpg(LPCSTR bmp_path, int quality, LPCSTR jpeg_path) {
  return guarded([&] { return bmp_to_jpeg(bmp_path, quality, jpeg_path); });
}

BOOL WINAPI SaveAsOCRFormat(int, LPCWSTR) { return TRUE; }
