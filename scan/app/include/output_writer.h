// The scanning application's output writer: binds the image encoder, picks
// the output type from the target's extension, saves each page and finishes
// the batch (PDF and OFD documents with the manual two-sided reorder, the
// OCR runner for the office and text types). Its ID-card store is the one
// the ID-card composition works on.
#pragma once

#include <analysis.h>
#include <brisol.h>
#include <pagebuffer.h>

#include <atomic>

// Output types by the target's extension.
enum OutputType : int {
  kTypeBMP = 0,
  kTypePNG = 1,
  kTypeJPEG = 2,
  kTypeTIFF = 3,
  kTypePDF = 4,
  kTypeOFD = 5,
  kTypePDFDoc = 6,  // "PDF(公文)"
  kTypeDOCX = 7,
  kTypeXLS = 8,
  kTypeXLSX = 9,
  kTypePPTX = 10,
  kTypeTXT = 11,
  kTypeOCRPDF = 12,  // any other extension: a searchable PDF
};

// ---- Process-wide state shared by the scan dialog, the writer, the
// after-scan actions and the progress window (defined with the writer). ----

constexpr int kPageTableSlots = 2319;
// The kept pages of the kept-pages mode; the scan dialog fills them, the
// writer saves them at the batch's end, the after-scan actions free them.
extern APP* g_PageTable[kPageTableSlots];
extern int g_nPageCount;
// Non-zero selects the kept-pages mode (set by the scan dialog per group).
extern int g_nKeptPages;
// Set by BeginBatch for the OCR types, cleared by the after-scan actions.
extern std::atomic<BOOL> g_bOCRBatch;
// Set when the OCR engine library is there but does not load.
extern std::atomic<BOOL> g_bOCRError;
// The progress window's flags, defined with the progress window: FinishBatch
// clears both before the OCR runner, the progress thread sets
// bProgressClosed when its window is gone.
extern std::atomic<bool> bStopProgress;
extern std::atomic<bool> bProgressClosed;
// The application sets this to its StartProgressWindow; null: no window, and
// the writer sets bProgressClosed itself once the runner has ended.
extern void (*g_pfnStartProgressWindow)();

// Closes and deletes (they come from new) the kept pages; page count 0.
void ReleaseKeptPages();

// The OCR TIFF's name for `target`: the text after the last "." replaced by
// "tif" (C:\scans\a.docx gives C:\scans\a.tif). FALSE when there is no "."
// or the name would not fit 260 characters.
BOOL OcrTiffName(LPCWSTR target, LPWSTR tiff);
// The output type that `path`'s extension selects; -1 when it has no ".".
int OutputTypeOf(LPCWSTR path);

class COutputWriter : public IDCardStore {
 public:
  COutputWriter();
  ~COutputWriter();
  COutputWriter(const COutputWriter&) = delete;
  COutputWriter& operator=(const COutputWriter&) = delete;

  // Loads "<program folder>\<prefix>Brisol.dll" and checks for the OCR engine
  // and runner beside it; FALSE when the encoder or a required export is
  // missing, or the engine is there but unusable (g_bOCRError then set).
  BOOL BindEncoder();
  // `target` (260 characters): for the OCR types it is replaced by the TIFF
  // name, for type 6 by the document name actually written. FALSE when it
  // has no "." or, for the OCR types, when the TIFF name is taken.
  BOOL BeginBatch(LPWSTR target);
  // The encoder's result (0 for a type that saves nothing).
  BOOL SavePage(LPCWSTR target, APP* page);
  // Non-zero on success; 0 when no document was made.
  int FinishBatch(int last_result);
  // Patches the pHYs chunk of a PNG to `dpi`; TRUE when the file was patched.
  static BOOL StampPngResolution(LPCWSTR path, int dpi);

  // The manual two-sided order of the page-file list, by the front count.
  void ReorderPageFiles();
  // The file the runner makes for an OCR batch: the TIFF's name with the
  // target's extension ("PDF" for type 12).
  CString OcrDocumentPath() const;
  // Set when BeginBatch refused an OCR batch whose TIFF name is taken: the
  // pages are dropped as for a missing output folder (0xA41).
  BOOL IsBatchRefused() const { return m_bBatchRefused; }

  int GetOutputType() const { return m_nOutputType; }

  // Fields in the order of the writer's record; the page-file list, the
  // document path, the page counter and the encoder's save exports are the
  // ID-card store's (m_PageFiles, m_strDocPath, m_nTiffPage, SaveAs*, PDF_*).
  HMODULE m_hInst = nullptr;
  HMODULE m_hInstOCR = nullptr;
  SaveFileFn SaveFile = nullptr;  // bound, never called
  SaveAsOCRFormatFn SaveAsOCRFormat = nullptr;
  PageFileList m_FrontList;
  PageFileList m_BackList;
  int m_nFirstWidth = 0;
  int m_nFirstHeight = 0;
  int m_nFirstResolution = 0;
  int m_nFirstBitsPerPixel = 0;
  int m_nFrontCount = 0;  // page counter when the manual-duplex event was seen; 0: not two-sided
  int m_nOutputType = 0;
  CString m_strOCREnginePath;
  CString m_strRunnerPath;
  WCHAR m_szOCRTiffPath[2080] = {};    // where the last TIFF page went
  WCHAR m_szTiffToDelete[2080] = {};  // kept for the deletion after the runner
  CString m_strDocExtension;           // of an OCR batch's document
  BOOL m_bBatchRefused = FALSE;

 private:
  int RunOcr(int last_result);
  void FreeLibraries();
};
