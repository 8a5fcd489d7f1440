// Image analysis of the scanning application: blank-page detection, the
// straightening of ID cards and the composition of the stored cards into
// one page. Pages come as page buffers; the image routines take raw rows
// described by IMGInFO.
#pragma once

#include <brisol.h>
#include <pagebuffer.h>

#include <cstddef>
#include <cstdint>

// Input record of the image routines, in this order.
struct IMGInFO {
  uint32_t inputDataHeight;
  int32_t inputDataWidth;
  uint8_t inputDataChannels;  // 1 grey, 3 colour
  int32_t inputDataLineByte;
  uint8_t inputDataDepth;
  int32_t inputDataByteSize;  // must be inputDataHeight * inputDataLineByte
  int32_t intputDataDPI;
  uint8_t Cformat;
  uint8_t Dformat;
  int32_t outputImgHeight;
  int32_t outputImgWidth;
};
static_assert(offsetof(IMGInFO, inputDataHeight) == 0 && offsetof(IMGInFO, inputDataWidth) == 4 &&
              offsetof(IMGInFO, inputDataChannels) == 8 && offsetof(IMGInFO, inputDataLineByte) == 12 &&
              offsetof(IMGInFO, inputDataDepth) == 16 && offsetof(IMGInFO, inputDataByteSize) == 20 &&
              offsetof(IMGInFO, intputDataDPI) == 24 && offsetof(IMGInFO, Cformat) == 28 &&
              offsetof(IMGInFO, Dformat) == 29 && offsetof(IMGInFO, outputImgHeight) == 32 &&
              offsetof(IMGInFO, outputImgWidth) == 36 && sizeof(IMGInFO) == 40);

// Appends "YYYY-MM-DD  hh:mm:ss ---->" and the formatted message to
// scanlld_debug.log in the temporary folder. The message bytes go out as
// they are, each line feed as CR LF.
void WriteScanLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// 1 when the page is blank, 0 when it is not or cannot be examined.
int IsBlankPage(APP* page);
// 0 with *flag 1 (blank) or 0; -4 bad channel count, -5 inconsistent size,
// -6 no data, -1 when the analysis itself failed (flag untouched).
int blankPageDetect(const BYTE* data, IMGInFO* info, int* flag);

// Writes the straightened card (or the page's top-left corner when no card
// is found) into `output`, at most `output_size` bytes, and its size into the
// record. 0 on success; -3 resolution, -4 channels, -5 size, -6 no data,
// -1 when the image does not fit the output or the analysis failed.
int AutoIDCardscanDeskew(const BYTE* data, BYTE* output, IMGInFO* info, size_t output_size);

// The output writer's part that the ID-card composition works on.
struct IDCardStore {
  IDCardStore() = default;
  ~IDCardStore();
  IDCardStore(const IDCardStore&) = delete;
  IDCardStore& operator=(const IDCardStore&) = delete;

  // Releases both cards (deleting their files) and empties the slots.
  void ReleaseCards();

  int m_ImgTypeIDCard = 0;  // 0 BMP, 1 PNG, 2 JPEG, 3 TIFF, 4 PDF, 5 OFD, 6 PDF(公文)
  int m_nIDCardNum = 0;
  APP* m_pIDCard[2] = {nullptr, nullptr};
  int m_nTiffPage = 0;
  PageFileList m_PageFiles;
  CString m_strDocPath;  // PDF and OFD target

  SaveAsBMPFn SaveAsBMP = nullptr;
  SaveAsJPGFn SaveAsJPG = nullptr;
  SaveAsTIFFFn SaveAsTIFF = nullptr;
  PDF_AddPageFn PDF_AddPage = nullptr;
  PDF_FinishFn PDF_Finish = nullptr;
  OFD_FinishFn OFD_Finish = nullptr;
  PDF_DOC_FinishFn PDF_DOC_Finish = nullptr;
  // The writer's PNG step on a saved BMP (reload, save as PNG, stamp the
  // resolution); none yet, so type 1 leaves the BMP.
  BOOL (*SavePngStep)(LPCWSTR path, int resolution) = nullptr;
};

// Per page: 1 when the card (straightened, or the whole page) was stored.
int AutoIDCardscanDeskew(IDCardStore& store, LPCWSTR target, APP* page);
int CreateIDCardFile(IDCardStore& store, LPCWSTR target, APP* page);
// The stored cards on one white sheet, saved by m_ImgTypeIDCard; the encoder's
// result, or 0 when nothing was saved. The cards are released either way.
int IDCardMerge(IDCardStore& store, LPCWSTR target, int layout);
int IDCardMergewithoutDeskew(IDCardStore& store, LPCWSTR target);
