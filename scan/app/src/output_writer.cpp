/*
 * Turns scanned pages into output files through function pointers bound from an encoder library. A
 * batch runs BindEncoder, BeginBatch, SavePage per page, then FinishBatch, and the target's
 * extension chosen in BeginBatch decides the path throughout. Plain images are finished as each
 * page is saved, while PDF and OFD pages collect in m_PageFiles until a finish call joins them.
 * OCR types gather their pages in one TIFF, which a separate runner process converts while this
 * thread waits. The page table and its counters are globals, so pages kept there outlive a single
 * SavePage call.
 */
#include <output_writer.h>
#include <save_settings.h>
#include <shell_open.h>
#include <win/shell.h>
#include <win/user.h>
#include <win/windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>

APP* g_PageTable[kPageTableSlots] = {};
int g_nPageCount = 0;
// Nonzero makes SavePage put off the OCR TIFF; RunOcr then writes it from g_PageTable, in an order
// known only once all pages are in.
int g_nKeptPages = 0;
std::atomic<BOOL> g_bOCRBatch{FALSE};
std::atomic<BOOL> g_bOCRError{FALSE};
void (*g_pfnStartProgressWindow)() = nullptr;

namespace {

// The runner may take this long per page, in the layer's time.
constexpr ULONGLONG kRunnerLimitPerPage = 5 * 60 * 1000;

void Debug(LPCWSTR format, ...) {
  CString line;
  va_list args;
  va_start(args, format);
  line.FormatV(format, args);
  va_end(args);
  OutputDebugStringW(line);
}

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// The last "." of the file name (never one in a folder name), or -1.
int ExtensionDot(const CString& path) {
  // For "C:\a.b\scan" the last dot is at index 4, but a separator follows it, so the name has no
  // extension and the result is -1.
  int dot = path.ReverseFind(u'.');
  for (int i = dot + 1; dot >= 0 && i < path.GetLength(); ++i)
    if (IsSeparator(path[i])) return -1;
  return dot;
}

// Both range tests depend on the order of the kType constants; a new type placed inside a range
// joins that group.
bool IsOcrType(int type) { return type >= kTypeDOCX && type <= kTypeOCRPDF; }
bool IsDocumentType(int type) { return type >= kTypePDF && type <= kTypePDFDoc; }

CString ProgramFolder() {
  WCHAR module[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  // A path that fills the buffer was truncated, so it counts as a failure. The result keeps its
  // trailing backslash and callers append a file name directly.
  if (n == 0 || n >= MAX_PATH) return CString();
  CString path(module);
  int cut = path.ReverseFind(u'\\');
  return cut < 0 ? CString() : path.Left(cut + 1);
}

bool Exists(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// The capacity counts the terminator and must be at least 1: with 260, at most 259 characters are
// copied and the rest is cut silently.
void CopyBounded(LPWSTR to, size_t capacity, LPCWSTR from) {
  size_t n = 0;
  while (n + 1 < capacity && from[n]) {
    to[n] = from[n];
    ++n;
  }
  to[n] = 0;
}

// PNG stores integers most significant byte first, so the bytes 00 00 00 0D read as 13 whatever
// the byte order of the machine.
uint32_t ReadBE32(const BYTE* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void WriteBE32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

// Handles what is queued and returns without waiting, so the windows of this thread stay alive
// during RunOcr's long wait.
void PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Type 1: the saved BMP (or JPEG) reloaded and written as PNG under its own
// name, stamped with the page's resolution before it replaces the file.
BOOL SavePng(LPCWSTR path, int resolution) {
  // The new image is built beside the original and moved over it last, so a failed conversion
  // leaves the saved page as it was.
  CString fresh = CString(path) + u".png.new";
  if (!ReencodeAsPng(path, fresh)) {
    DeleteFileW(fresh);
    return FALSE;
  }
  // The result is ignored: a PNG that cannot be stamped still replaces the file, only without the
  // adjusted resolution.
  COutputWriter::StampPngResolution(fresh, resolution);
  if (!MoveFileExW(fresh, path, MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(fresh);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// Empties the slots and g_nPageCount but leaves g_nKeptPages alone. The table owns its pages, so
// pointers taken from it are dead afterwards.
void ReleaseKeptPages() {
  for (int i = 0; i < kPageTableSlots; ++i) {
    if (!g_PageTable[i]) continue;
    g_PageTable[i]->Close();
    delete g_PageTable[i];
    g_PageTable[i] = nullptr;
  }
  g_nPageCount = 0;
}

int OutputTypeOf(LPCWSTR path) {
  CString text(path ? path : u"");
  int dot = ExtensionDot(text);
  if (dot < 0) return -1;
  CString ext = text.Mid(dot + 1);
  static const struct {
    const char16_t* extension;
    int type;
  } kTypes[] = {{u"bmp", kTypeBMP},   {u"png", kTypePNG},   {u"jpg", kTypeJPEG},
                {u"jpeg", kTypeJPEG}, {u"tif", kTypeTIFF},  {u"tiff", kTypeTIFF},
                {u"pdf", kTypePDF},   {u"ofd", kTypeOFD},   {u"PDF(\u516C\u6587)", kTypePDFDoc},
                {u"docx", kTypeDOCX}, {u"xls", kTypeXLS},   {u"xlsx", kTypeXLSX},
                {u"pptx", kTypePPTX}, {u"txt", kTypeTXT}};
  for (const auto& entry : kTypes)
    if (ext.CompareNoCase(entry.extension) == 0) return entry.type;
  // An unlisted extension is not an error: it selects OCR to PDF. Only a name without an extension
  // gives -1.
  return kTypeOCRPDF;
}

// The buffer must hold 260 characters, hence the limit of 259 plus the terminator. "report.docx"
// gives "report.tif"; on failure the buffer holds an empty string, which BeginBatch tests when it
// logs.
BOOL OcrTiffName(LPCWSTR target, LPWSTR tiff) {
  tiff[0] = 0;
  CString text(target ? target : u"");
  int dot = ExtensionDot(text);
  if (dot < 0) return FALSE;
  CString name = text.Left(dot + 1) + u"tif";
  if (name.GetLength() > 259) return FALSE;
  std::memcpy(tiff, static_cast<LPCWSTR>(name), (name.GetLength() + 1) * sizeof(WCHAR));
  return TRUE;
}

COutputWriter::COutputWriter() { SavePngStep = SavePng; }

COutputWriter::~COutputWriter() {
  FreeLibraries();
  m_FrontList.RemoveAll();
  m_BackList.RemoveAll();
  m_PageFiles.RemoveAll();
}

// The pointers lead into the unloaded modules, so they are cleared with them. SavePage and
// FinishBatch test for null and report failure instead of calling into freed code.
void COutputWriter::FreeLibraries() {
  if (m_hInstOCR) FreeLibrary(m_hInstOCR);
  if (m_hInst) FreeLibrary(m_hInst);
  m_hInst = m_hInstOCR = nullptr;
  SaveFile = nullptr;
  SaveAsOCRFormat = nullptr;
  SaveAsBMP = nullptr;
  SaveAsJPG = nullptr;
  SaveAsTIFF = nullptr;
  PDF_AddPage = nullptr;
  PDF_Finish = nullptr;
  OFD_Finish = nullptr;
  PDF_DOC_Finish = nullptr;
}

BOOL COutputWriter::BindEncoder() {
  if (m_hInst) {
    if (m_hInstOCR) return TRUE;
    // An encoder loaded without the OCR engine is released and bound again, so OCR files that have
    // appeared since the last call are picked up.
    FreeLibrary(m_hInst);
    m_hInst = nullptr;
  }
  if (m_hInstOCR) {
    FreeLibrary(m_hInstOCR);
    m_hInstOCR = nullptr;
  }
  g_bOCRError = FALSE;

  CString folder = ProgramFolder();
  CString encoder = folder + ModelPrefix() + u"Brisol.dll";
  Debug(u"%s", static_cast<LPCWSTR>(encoder));
  m_hInst = LoadLibraryW(encoder);
  if (!m_hInst) {
    Debug(u"m_hInst == NULL");
    return FALSE;
  }

  m_strOCREnginePath = folder + u"Quorrel.dll";
  m_strRunnerPath = folder + u"Feldane.exe";
  // OCR is optional: with either file absent, binding goes on and the other formats still work. An
  // engine that is present but does not load fails the whole call and sets g_bOCRError.
  if (Exists(m_strOCREnginePath) && Exists(m_strRunnerPath)) {
    m_hInstOCR = LoadLibraryW(m_strOCREnginePath);
    if (!m_hInstOCR) {
      Debug(u"m_hInstOCR == NULL");
      g_bOCRError = TRUE;
      return FALSE;
    }
    SaveAsOCRFormat = reinterpret_cast<SaveAsOCRFormatFn>(GetProcAddress(m_hInstOCR, "SaveAsOCRFormat"));
    if (!SaveAsOCRFormat) return FALSE;
  } else {
    Debug(u"Not Find OCR_Dll_File...!");
  }

  SaveFile = reinterpret_cast<SaveFileFn>(GetProcAddress(m_hInst, "SaveFile"));
  PDF_AddPage = reinterpret_cast<PDF_AddPageFn>(GetProcAddress(m_hInst, "PDF_AddPage"));
  PDF_Finish = reinterpret_cast<PDF_FinishFn>(GetProcAddress(m_hInst, "PDF_Finish"));
  OFD_Finish = reinterpret_cast<OFD_FinishFn>(GetProcAddress(m_hInst, "OFD_Finish"));
  SaveAsJPG = reinterpret_cast<SaveAsJPGFn>(GetProcAddress(m_hInst, "SaveAsJPG"));
  SaveAsBMP = reinterpret_cast<SaveAsBMPFn>(GetProcAddress(m_hInst, "SaveAsBMP"));
  SaveAsTIFF = reinterpret_cast<SaveAsTIFFFn>(GetProcAddress(m_hInst, "SaveAsTIFF"));
  PDF_DOC_Finish = reinterpret_cast<PDF_DOC_FinishFn>(GetProcAddress(m_hInst, "PDF_DOC_Finish"));
  // OFD_Finish is left out of this test, so an encoder without it is still accepted; FinishBatch
  // then returns 0 for OFD batches.
  return SaveFile && PDF_AddPage && PDF_Finish && SaveAsJPG && SaveAsBMP && SaveAsTIFF && PDF_DOC_Finish;
}

// May rewrite the caller's target, which must hold 260 characters: an OCR batch gets the TIFF name
// in place of the document name, and SavePage is expected to be given that name.
BOOL COutputWriter::BeginBatch(LPWSTR target) {
  // State of the previous batch is cleared before the first early return, so a failed start leaves
  // no old TIFF path behind.
  g_bOCRBatch = FALSE;
  m_szOCRTiffPath[0] = 0;
  m_szTiffToDelete[0] = 0;
  bProgressClosed = true;
  m_bBatchRefused = FALSE;

  m_nOutputType = kTypeBMP;
  int type = OutputTypeOf(target);
  if (type < 0) return FALSE;
  m_nOutputType = type;

  if (IsDocumentType(type)) {
    m_strDocPath = target;
    if (type == kTypePDFDoc) {
      // The document is written under this name: the saved-file list must say so.
      if (m_strDocPath.Replace(u".pdf(\u516C\u6587)", u".pdf") > 0) CopyBounded(target, 260, m_strDocPath);
    }
  } else if (IsOcrType(type)) {
    CString original(target);
    int dot = ExtensionDot(original);
    // Kept because m_strDocPath is about to become the TIFF name; OcrDocumentPath needs the
    // extension to find the finished document.
    m_strDocExtension = type == kTypeOCRPDF ? CString(u"PDF") : original.Mid(dot + 1);
    WCHAR tiff[260];
    if (!OcrTiffName(target, tiff) || Exists(tiff)) {
      // Never written over, never deleted: someone else's file.
      Debug(u"BeginBatch: the OCR image %s is taken or too long; batch refused", tiff[0] ? tiff : target);
      // A refusal lasts until the next BeginBatch: SavePage and FinishBatch both return 0 without
      // touching the existing file.
      m_bBatchRefused = TRUE;
      return FALSE;
    }
    m_strDocPath = tiff;
    CopyBounded(target, 260, tiff);
    g_bOCRBatch = TRUE;
  }

  if (IsDocumentType(type)) {
    // Names from an earlier document would otherwise be bound into this one.
    m_PageFiles.RemoveAll();
    m_FrontList.RemoveAll();
    m_BackList.RemoveAll();
  }
  m_nTiffPage = 0;
  m_nFrontCount = 0;
  return TRUE;
}

BOOL COutputWriter::SavePage(LPCWSTR target, APP* page) {
  bProgressClosed = true;
  if (m_bBatchRefused || !page) return 0;
  switch (m_nOutputType) {
    case kTypeBMP:
      return SaveAsBMP ? SaveAsBMP(page, target) : 0;
    case kTypePNG: {
      BOOL saved;
      // Only 24-bit pages at 1200 dpi go through a JPEG of quality 90 on the way to PNG; other
      // pages take the BMP route.
      if (page->m_nResolution == 1200 && page->m_nBitsPerPixel == 24) {
        saved = SaveAsJPG ? SaveAsJPG(page, target, 90) : 0;
      } else {
        saved = SaveAsBMP ? SaveAsBMP(page, target) : 0;
      }
      if (!saved) return saved;
      return SavePng(target, page->m_nResolution);
    }
    case kTypeJPEG:
      return SaveAsJPG ? SaveAsJPG(page, target, 90) : 0;
    case kTypeTIFF:
    case kTypeDOCX:
    case kTypeXLS:
    case kTypeXLSX:
    case kTypePPTX:
    case kTypeTXT:
    case kTypeOCRPDF: {
      // Counts from 1 and serves twice: as the page number for the encoder and, in RunOcr, as the
      // page count behind the time limit.
      ++m_nTiffPage;
      BOOL saved = TRUE;
      if (g_nKeptPages == 0) saved = SaveAsTIFF ? SaveAsTIFF(page, target, m_nTiffPage) : 0;
      CopyBounded(m_szOCRTiffPath, 2080, target);
      return saved;
    }
    case kTypePDF:
    case kTypeOFD:
    case kTypePDFDoc: {
      ++m_nTiffPage;
      // The finish calls take a single size, resolution and depth for the whole document, and the
      // first page supplies them.
      if (m_nTiffPage == 1) {
        m_nFirstWidth = page->m_nWidth;
        m_nFirstHeight = page->m_nHeight;
        m_nFirstResolution = page->m_nResolution;
        m_nFirstBitsPerPixel = page->m_nBitsPerPixel;
      }
      if (!PDF_AddPage) return 0;
      CString name;
      BOOL saved = PDF_AddPage(page, &name, m_nTiffPage);
      // The name is added even when the call fails, so later pages keep the positions that
      // ReorderPageFiles pairs by.
      m_PageFiles.AddTail(name);
      return saved;
    }
    default:
      return 0;
  }
}

// Turns all fronts followed by all backs into reading order. With three fronts, F1 F2 F3 B3 B2 B1
// becomes F1 B1 F2 B2 F3 B3. A short list is first padded with empty names: F1 F2 F3 B3 B2 gains
// one, which pairs with F1 and is dropped, giving F1 F2 B2 F3 B3.
void COutputWriter::ReorderPageFiles() {
  const INT_PTR fronts_wanted = m_nFrontCount;
  m_FrontList.RemoveAll();
  m_BackList.RemoveAll();
  while (m_PageFiles.GetCount() < 2 * fronts_wanted) m_PageFiles.AddTail(CString());
  // With an odd count the extra name falls to the backs: 7 names give 3 fronts and 4 backs.
  const INT_PTR half = m_PageFiles.GetCount() / 2;
  // The back sides came last sheet first: taken from the end they are in order.
  while (m_PageFiles.GetCount() > half) m_BackList.AddTail(m_PageFiles.RemoveTail());
  while (!m_PageFiles.IsEmpty()) m_FrontList.AddTail(m_PageFiles.RemoveHead());
  for (POSITION at = m_FrontList.GetHeadPosition(); at;) {
    m_PageFiles.AddTail(m_FrontList.GetNext(at));
    if (m_BackList.IsEmpty()) continue;
    CString back = m_BackList.RemoveHead();
    if (!back.IsEmpty()) m_PageFiles.AddTail(back);
  }
  // Backs left when the fronts run out are still pages of the document.
  while (!m_BackList.IsEmpty()) {
    CString back = m_BackList.RemoveHead();
    if (!back.IsEmpty()) m_PageFiles.AddTail(back);
  }
  m_FrontList.RemoveAll();
}

CString COutputWriter::OcrDocumentPath() const {
  int dot = ExtensionDot(m_strDocPath);
  if (dot < 0) return CString();
  // The stored path ends in "tif" here, so "report.tif" with the extension "xlsx" gives
  // "report.xlsx".
  return m_strDocPath.Left(dot + 1) + m_strDocExtension;
}

int COutputWriter::FinishBatch(int last_result) {
  if (m_bBatchRefused) return 0;
  if (IsDocumentType(m_nOutputType)) {
    if (m_nFrontCount != 0) ReorderPageFiles();
    // Stays 0 when the needed finish function is not bound, so the batch is reported as failed.
    BOOL rc = 0;
    if (m_nOutputType == kTypeOFD) {
      if (OFD_Finish)
        rc = OFD_Finish(&m_PageFiles, m_nFirstWidth, m_nFirstHeight, m_nFirstResolution, m_nFirstBitsPerPixel,
                        m_strDocPath);
    } else if (m_nOutputType == kTypePDFDoc) {
      m_strDocPath.Replace(u".pdf(\u516C\u6587)", u".pdf");
      Debug(u"%s", static_cast<LPCWSTR>(m_strDocPath));
      if (PDF_DOC_Finish)
        rc = PDF_DOC_Finish(&m_PageFiles, m_nFirstWidth, m_nFirstHeight, m_nFirstResolution, m_nFirstBitsPerPixel,
                            m_strDocPath);
    } else if (PDF_Finish) {
      rc = PDF_Finish(&m_PageFiles, m_nFirstWidth, m_nFirstHeight, m_nFirstResolution, m_nFirstBitsPerPixel,
                      m_strDocPath);
    }
    return rc;
  }
  if (IsOcrType(m_nOutputType)) return RunOcr(last_result);
  // Plain image types have nothing left to do, since SavePage wrote each file; its failures are
  // not reflected here.
  return 1;
}

int COutputWriter::RunOcr(int last_result) {
  if (g_nKeptPages != 0 && SaveAsTIFF) {
    // Page i of the first half is a front side, page count - 1 - i its back.
    const int count = std::min(g_nPageCount, kPageTableSlots);
    // Advances only for slots that hold a page, so an empty slot leaves no gap in the TIFF page
    // numbers.
    int number = 0;
    auto save = [&](int index) {
      if (g_PageTable[index]) SaveAsTIFF(g_PageTable[index], m_szOCRTiffPath, ++number);
    };
    for (int i = 0; i < count / 2; ++i) {
      save(i);
      save(count - 1 - i);
    }
    // The middle page of an odd count has no partner: 5 pages are saved as 0, 4, 1, 3, 2.
    if (count % 2) save(count / 2);
  }

  // Only 0 and 6 let the conversion go on; after any other result the TIFF is deleted and no
  // runner starts.
  if (last_result != 0 && last_result != 6) {
    DeleteFileW(m_szOCRTiffPath);
    return 0;
  }
  HANDLE tiff = CreateFileW(m_szOCRTiffPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (tiff == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size{};
  BOOL sized = GetFileSizeEx(tiff, &size);
  CloseHandle(tiff);
  if (!sized || size.QuadPart == 0) {
    DeleteFileW(m_szOCRTiffPath);
    return 0;
  }

  // Both flags are set before the window starts, so it does not see the finished state of an
  // earlier run. Each exit after this point has to call progress_done.
  bStopProgress = false;
  bProgressClosed = false;
  if (g_pfnStartProgressWindow) g_pfnStartProgressWindow();
  auto progress_done = [] {
    bStopProgress = true;
    // Without a progress window nobody else says it is gone.
    if (!g_pfnStartProgressWindow) bProgressClosed = true;
  };

  CopyBounded(m_szTiffToDelete, 261, m_szOCRTiffPath);
  CString engine(m_strOCREnginePath), image(m_szOCRTiffPath);
  // Spaces separate the runner's arguments, so those inside a path are swapped for "*", a
  // character Windows file names cannot contain.
  engine.Replace(u' ', u'*');
  image.Replace(u' ', u'*');
  CString params;
  params.Format(u"%s  %s  %d", static_cast<LPCWSTR>(engine), static_cast<LPCWSTR>(image), m_nOutputType);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks for the process handle, needed for waiting and closed below. A launch that yields no
  // handle counts as failed, since its end could not be observed.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"open";
  info.lpFile = m_strRunnerPath;
  info.lpParameters = params;
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info) || !info.hProcess) {
    Debug(u"FinishBatch: the OCR runner %s did not start (%u)", static_cast<LPCWSTR>(m_strRunnerPath),
          GetLastError());
    DeleteFileW(m_szTiffToDelete);
    progress_done();
    return 0;
  }

  bool ended = false;
  // Four pages allow 4 * 300000 ms, or 20 minutes; a page count of 0 is treated as one page.
  const ULONGLONG limit = kRunnerLimitPerPage * static_cast<ULONGLONG>(std::max(1, m_nTiffPage));
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    // Wakes at least every 500 ms to handle messages and check the limit. A wait result other than
    // a timeout or the end of the process leaves `ended` false, so the runner is terminated.
    DWORD rc = WaitForSingleObject(info.hProcess, 500);
    if (rc == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    if (rc != WAIT_TIMEOUT) break;
    PumpMessages();
    if (GetTickCount64() - start >= limit) {
      Debug(u"FinishBatch: the OCR runner took too long");
      break;
    }
  }
  if (!ended) {
    // The image is deleted only once the runner has let go of it.
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  CloseHandle(info.hProcess);

  DeleteFileW(m_szTiffToDelete);
  progress_done();
  if (!ended) return 0;
  // The runner's exit code is not read; success means that the document exists under the expected
  // name.
  CString document = OcrDocumentPath();
  if (document.IsEmpty() || !Exists(document)) {
    Debug(u"FinishBatch: the OCR runner made no %s", static_cast<LPCWSTR>(document));
    return 0;
  }
  return 1;
}

BOOL COutputWriter::StampPngResolution(LPCWSTR path, int dpi) {
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Debug(u"Open file '%s' fail!, the last error code is %d\n", path, static_cast<int>(GetLastError()));
    return FALSE;
  }
  BYTE head[1024];
  DWORD total = 0;
  // One read may return less than asked for, so reading repeats until the buffer is full or the
  // file ends.
  while (total < sizeof head) {
    DWORD got = 0;
    if (!ReadFile(file, head + total, sizeof head - total, &got, nullptr) || got == 0) break;
    total += got;
  }
  static const BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The chunk from byte 8 on, each by its length; only a whole 9-byte pHYs
  // before the image data is patched.
  DWORD found = 0;
  if (total >= 8 && std::memcmp(head, kSignature, 8) == 0 && dpi >= 0) {
    uint64_t at = 8;
    // Each step needs a complete 8-byte chunk header in the buffer. The walk is 64-bit, so a huge
    // length moves `at` past the end instead of wrapping round.
    while (at + 8 <= total) {
      uint32_t length = ReadBE32(head + at);
      const BYTE* type = head + at + 4;
      if (length > 0x7FFFFFFFu) break;
      if (std::memcmp(type, "pHYs", 4) == 0) {
        if (length == 9 && at + 8 + 9 + 4 <= total) found = static_cast<DWORD>(at);
        break;
      }
      if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
      // A chunk is length (4), type (4), data and CRC (4). With the 13-byte IHDR at offset 8, the
      // next one starts at 8 + 12 + 13 = 33.
      at += uint64_t{12} + length;
    }
  }
  BOOL patched = FALSE;
  // Zero can mean "none" because no chunk starts before offset 8.
  if (found) {
    const uint32_t value = static_cast<uint32_t>(static_cast<int64_t>(dpi * 39.5));
    Debug(u"the res is %02x, %d\n", value, dpi);
    BYTE* chunk = head + found;
    WriteBE32(chunk + 8, value);
    WriteBE32(chunk + 12, value);
    // The CRC covers the type and the 9 data bytes but not the length, so it is computed after
    // both values are in place.
    WriteBE32(chunk + 17, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), chunk + 4, 4 + 9)));
    LARGE_INTEGER to{};
    to.QuadPart = found + 8;
    DWORD written = 0;
    // Writes back 13 bytes from the start of the data: two 4-byte values, the unchanged unit byte
    // and the 4-byte CRC. The file size stays the same.
    patched = SetFilePointerEx(file, to, nullptr, FILE_BEGIN) && WriteFile(file, chunk + 8, 13, &written, nullptr) &&
              written == 13;
  }
  CloseHandle(file);
  return patched;
}
