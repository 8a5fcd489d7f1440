/*
 * Gathers up to two card images in an IDCardStore and composes them on one white sheet, saved as a
 * picture or a document. Pages come in through AutoIDCardscanDeskew, which stores the card cut out
 * of the page, or CreateIDCardFile, which stores the page as it is. IDCardMerge or
 * IDCardMergewithoutDeskew then sizes a sheet from the first card, copies the cards onto it,
 * releases them and saves through the store's callbacks. A merge needs the first slot filled, and
 * the cards are gone after it whether or not saving worked.
 */
#include "internal.h"

#include <win/windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using namespace analysis;

namespace {

// Padded to 32 bits: 101 pixels of 8 bits take 104 bytes. Worked out in 64 bits so that a huge
// width cannot overflow.
int64_t RowLength(const APP* page) { return (int64_t(page->m_nBitsPerPixel) * page->m_nWidth + 31) / 32 * 4; }

// The common checks and the whole page mapped; null with `view` null on failure.
LPBYTE MapPage(APP* page, LPVOID& view, int64_t& row) {
  // On success the caller owns the view and must unmap it once the pixels are no longer needed.
  view = nullptr;
  row = RowLength(page);
  // A resolution of 0 or below is refused like one above 600: no card size follows from it.
  if (row <= 0 || page->m_nHeight <= 0 || page->m_nResolution <= 0 || page->m_nResolution > 600) return nullptr;
  // A page that describes more bytes than its buffer holds is not mapped, so no row is read past
  // the end.
  const int64_t length = row * page->m_nHeight;
  LPBYTE pixels = nullptr;
  if (length <= int64_t(page->m_dwSize)) view = page->GetDataHandle(0, static_cast<DWORD>(length), &pixels);
  if (!view) Debug("NULL == hTmp");
  return view ? pixels : nullptr;
}

// A new page buffer of `size` bytes, described and filled with the `rows`.
APP* NewCard(int64_t size, LONG width, LONG height, LONG bits, LONG row, LONG dpi) {
  // The size is handed on as a DWORD; a larger one would be cut to a wrong, smaller buffer.
  if (size <= 0 || size > UINT32_MAX) return nullptr;
  // The smart pointer frees the page when Create fails; release() below passes it to the caller,
  // who then owns it.
  std::unique_ptr<APP> card(new (std::nothrow) APP);
  if (!card || !card->Create(static_cast<DWORD>(size), u"")) {
    Debug("create map file fail!");
    return nullptr;
  }
  card->SetInfo(width, height, bits, row, dpi);
  return card.release();
}

// Stores the card in the next slot; a third card has no slot and is released.
int Store(IDCardStore& store, APP* card, const char* what) {
  // Takes ownership of the card on both outcomes, so the caller must not delete it afterwards, not
  // even when 0 comes back.
  Debug("%s:: m_nIDCardNum=%d", what, store.m_nIDCardNum);
  // The slot itself is tested as well as the count, so a card still held is not overwritten and
  // leaked.
  if (store.m_nIDCardNum < 0 || store.m_nIDCardNum > 1 || store.m_pIDCard[store.m_nIDCardNum]) {
    Debug("%s:: no free slot, card dropped", what);
    delete card;
    return 0;
  }
  store.m_pIDCard[store.m_nIDCardNum++] = card;
  return 1;
}

// Copies a card's rows to (x, y) of the sheet, clipped to the sheet.
void Place(APP* card, LPBYTE sheet, int64_t sheet_row, int sheet_height, int sheet_bits, int64_t x, int64_t y,
           const char* what) {
  // A null card is passed over, which leaves its place on the sheet white.
  if (!card || card->m_nBytesPerRow <= 0 || card->m_nHeight <= 0) return;
  // Bytes are copied as they are, without conversion, so the card must have the sheet's depth.
  if (card->m_nBitsPerPixel != sheet_bits) {
    Debug("%s:: card of %d bits per pixel not placed on a %d-bit page", what, card->m_nBitsPerPixel, sheet_bits);
    return;
  }
  // Bytes of each card row left of the sheet, and rows above it, are cut off.
  const int64_t skip = x < 0 ? -x * card->m_nBitsPerPixel / 8 : 0;
  // With 24 bits, x = 10 starts 30 bytes into the sheet row, while x = -10 starts at 0 and skips
  // the card's first 30 bytes.
  const int64_t start = std::max<int64_t>(x, 0) * card->m_nBitsPerPixel / 8;
  if (start >= sheet_row || skip >= card->m_nBytesPerRow) return;
  // The shorter of what remains of the card row and of the sheet row, so a copy cannot run into
  // the next sheet row.
  const int64_t bytes = std::min<int64_t>(card->m_nBytesPerRow - skip, sheet_row - start);
  // A row above the sheet is only skipped, as later ones may still land on it; the first row below
  // the sheet ends the loop.
  for (int64_t i = 0; i < card->m_nHeight; ++i) {
    const int64_t target = y + i;
    if (target < 0) continue;
    if (target >= sheet_height) break;
    const int64_t offset = i * card->m_nBytesPerRow;
    // Stops when the card's buffer holds fewer rows than its height says.
    if (offset + card->m_nBytesPerRow > card->m_dwSize) break;
    LPBYTE row = nullptr;
    // One row is mapped at a time and unmapped before the next, so a break leaves no view open.
    LPVOID view = card->GetDataHandle(static_cast<DWORD>(offset), static_cast<DWORD>(card->m_nBytesPerRow), &row);
    if (!view) break;
    std::memcpy(sheet + target * sheet_row + start, row + skip, static_cast<size_t>(bytes));
    UnmapViewOfFile(view);
  }
}

void LogCard(const char* prefix, const APP* card) {
  Debug("%s:: m_iBitsPerPixel=%d, m_iWidth=%d, m_iHeight=%d, iLineBytes=%d, pDataFile=%p", prefix,
        card->m_nBitsPerPixel, card->m_nWidth, card->m_nHeight, card->m_nBytesPerRow, static_cast<const void*>(card));
}

// ".pdf(公文)" to ".pdf", matched exactly as the output writer does.
CString DocumentTarget(const CString& path) {
  CString out(path);
  out.Replace(u".pdf(\u516C\u6587)", u".pdf");
  return out;
}

// Picture types go to `target`, document types (4 to 6) to m_strDocPath. The result is that of the
// callback chosen by m_ImgTypeIDCard; an unset callback or an unknown type gives 0, except that
// type 1 can do without its PNG step.
BOOL Save(IDCardStore& store, APP* sheet, LPCWSTR target, int width, int height, bool fresh_list,
          bool check_file, const char* prefix, const char* list_text) {
  Debug("%s:: create output file! m_ImgTypeIDCard=%d, fileName=%s", prefix, store.m_ImgTypeIDCard,
        Utf8(target).c_str());
  switch (store.m_ImgTypeIDCard) {
    case 0: return store.SaveAsBMP ? store.SaveAsBMP(sheet, target) : 0;
    case 1: {
      BOOL saved = store.SaveAsBMP ? store.SaveAsBMP(sheet, target) : 0;
      // The PNG step gets the path of the bitmap just written, so it runs only after that was
      // saved.
      if (saved && store.SavePngStep) saved = store.SavePngStep(target, sheet->m_nResolution);
      return saved;
    }
    case 2: return store.SaveAsJPG ? store.SaveAsJPG(sheet, target, 90) : 0;
    // Counted up before the call, so with a counter of 0 the first sheet is saved as page 1.
    case 3: ++store.m_nTiffPage; return store.SaveAsTIFF ? store.SaveAsTIFF(sheet, target, store.m_nTiffPage) : 0;
    case 4:
    case 5:
    case 6: {
      Debug("pdf or ofd");
      // IDCardMerge starts with an empty list; IDCardMergewithoutDeskew adds its page to what the
      // list already holds.
      if (fresh_list) store.m_PageFiles.RemoveAll();
      if (!store.PDF_AddPage) return 0;
      CString name;
      // The return value is not looked at: the name filled in here goes into the list, and with
      // `check_file` the file's existence decides.
      store.PDF_AddPage(sheet, &name, 1);
      store.m_PageFiles.AddTail(name);
      // `list_text` is the format itself, so each caller's text must take a string, a number and a
      // string in this order.
      Debug(list_text, Utf8(name).c_str(), int(store.m_PageFiles.GetCount()), Utf8(store.m_strDocPath).c_str());
      if (check_file && GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) {
        Debug("file is not exist!");
        store.m_PageFiles.RemoveAll();
        return 0;
      }
      BOOL saved = 0;
      const int dpi = sheet->m_nResolution, bits = sheet->m_nBitsPerPixel;
      if (store.m_ImgTypeIDCard == 5) {
        if (store.OFD_Finish) saved = store.OFD_Finish(&store.m_PageFiles, width, height, dpi, bits, store.m_strDocPath);
      } else if (store.m_ImgTypeIDCard == 6) {
        CString path = DocumentTarget(store.m_strDocPath);
        if (store.PDF_DOC_Finish) saved = store.PDF_DOC_Finish(&store.m_PageFiles, width, height, dpi, bits, path);
      } else if (store.PDF_Finish) {
        saved = store.PDF_Finish(&store.m_PageFiles, width, height, dpi, bits, store.m_strDocPath);
      }
      // Emptied whether or not finishing worked, so these page files do not turn up in the next
      // document.
      store.m_PageFiles.RemoveAll();
      return saved;
    }
    default: return 0;
  }
}

// Both merges: the sheet at the first card's resolution and depth, the cards
// placed by `place`, then saved. The cards are released on every path.
template <typename Placement>
int Merge(IDCardStore& store, LPCWSTR target, int width, int height, int64_t row, const char* prefix,
          bool fresh_list, bool check_file, const char* list_text, Placement place) {
  // The caller has already made sure that the first card exists and that its resolution and depth
  // are above 0.
  APP* first = store.m_pIDCard[0];
  const int dpi = first->m_nResolution, bits = first->m_nBitsPerPixel;
  std::unique_ptr<APP> sheet(new (std::nothrow) APP);
  if (!sheet) {
    Debug("%s::output file is null!", prefix);
    store.ReleaseCards();
    return 0;
  }
  const int64_t size = row * height;
  // An A4 sheet at 600 dpi and 24 bits has 14892 bytes in each of 7016 rows, about 104 million; a
  // size beyond 32 bits is refused before the cast.
  if (row <= 0 || height <= 0 || size > UINT32_MAX || !sheet->Create(static_cast<DWORD>(size), u"")) {
    Debug("create map file fail!");
    store.ReleaseCards();
    return 0;
  }
  sheet->SetInfo(width, height, bits, static_cast<LONG>(row), dpi);
  LPBYTE pixels = nullptr;
  LPVOID view = sheet->GetDataHandle(0, static_cast<DWORD>(size), &pixels);
  if (view) {
    // The white ground must come before the cards, which are copied over it.
    std::memset(pixels, 255, static_cast<size_t>(size));
    place(pixels, bits);
    UnmapViewOfFile(view);
  }
  // Placing needs the cards, saving does not; releasing them here frees their memory before the
  // sheet is encoded.
  store.ReleaseCards();
  int saved = Save(store, sheet.get(), target, width, height, fresh_list, check_file, prefix, list_text);
  sheet->Close();
  return saved;
}

}  // namespace

// Frees cards that were stored but never merged.
IDCardStore::~IDCardStore() { ReleaseCards(); }

// Setting the slots to null makes a second call harmless and lets Store see them as free. The
// counter m_nIDCardNum is left as it is.
void IDCardStore::ReleaseCards() {
  for (APP*& card : m_pIDCard) {
    delete card;
    card = nullptr;
  }
}

// Returns 1 when a card was stored, 0 otherwise; the path argument is not used.
int AutoIDCardscanDeskew(IDCardStore& store, LPCWSTR, APP* page) {
  if (!page) return 0;
  Debug("AutoIDCardscanDeskew<---------");
  Debug("AutoIDCardscanDeskew:: m_iBitsPerPixel=%d, m_iWidth=%d, m_iHeight=%d", page->m_nBitsPerPixel,
        page->m_nWidth, page->m_nHeight);
  LPVOID view = nullptr;
  int64_t row = 0;
  LPBYTE pixels = MapPage(page, view, row);
  if (!pixels) return 0;
  const int dpi = page->m_nResolution;
  int width, height;
  // This size goes in as a first output size and is replaced by the real one on success. The
  // default formula gives 371 by 234 at 100 dpi, but the straightening accepts only the five
  // resolutions listed, so others end without a card.
  switch (dpi) {
    case 75: width = 280, height = 175; break;
    case 150: width = 556, height = 350; break;
    case 200: width = 744, height = 467; break;
    case 300: width = 1112, height = 701; break;
    case 600: width = 2228, height = 1403; break;
    default:
      width = static_cast<int>(dpi * 94.2 / 25.4 + 0.5);
      height = static_cast<int>(dpi * 59.4 / 25.4 + 0.5);
  }
  // Whole bytes per pixel: 1 for 8 bits, 3 for 24.
  const int bytes = page->m_nBitsPerPixel / 8;
  Debug("out_width=%d, out_height=%d, outLineBytes=%d", width, height, width * bytes);
  IMGInFO info = {};
  info.inputDataHeight = static_cast<uint32_t>(page->m_nHeight);
  info.inputDataWidth = page->m_nWidth;
  // Other depths keep a row length of 0, which the straightening refuses as inconsistent, so they
  // store nothing.
  if (page->m_nBitsPerPixel == 8) {
    info.inputDataChannels = 1, info.inputDataDepth = 8, info.Cformat = 1;
    info.inputDataLineByte = static_cast<int32_t>(row);
  } else if (page->m_nBitsPerPixel == 24) {
    info.inputDataChannels = 3, info.inputDataDepth = 24, info.Cformat = 0;
    info.inputDataLineByte = static_cast<int32_t>(row);
  }
  info.inputDataByteSize = static_cast<int32_t>(row * page->m_nHeight);
  info.intputDataDPI = dpi;
  info.outputImgWidth = width;
  info.outputImgHeight = height;
  Debug("IMGInFO:: inputDataByteSize=%d, intputDataDPI=%d, inputDataHeight=%d, inputDataWidth=%d, "
        "inputDataChannels=%d, \t\t\t\tInputDataLineByte=%d,inputDataDepth=%d, Cformat=%d, Dformat=%d, "
        "outputImgWidth=%d, outputImgHeight=%d",
        info.inputDataByteSize, info.intputDataDPI, int(info.inputDataHeight), info.inputDataWidth,
        info.inputDataChannels, info.inputDataLineByte, info.inputDataDepth, info.Cformat, info.Dformat,
        info.outputImgWidth, info.outputImgHeight);
  // Room for 110 by 80 mm at three bytes per pixel, about 3.68 million bytes at 300 dpi.
  // IsCardSize lets through at most 100 by 75 mm, so an accepted card fits even with its width
  // padded.
  const size_t output_size = static_cast<size_t>(3 * (dpi * 110 / 25.4) * (dpi * 80 / 25.4));
  BYTE* output = new (std::nothrow) BYTE[output_size];
  if (!output) {
    Debug("create malloc error!");
    UnmapViewOfFile(view);
    return 0;
  }
  std::memset(output, 255, std::min(output_size, size_t(width) * size_t(std::max(bytes, 0)) * size_t(height)));
  // The overload in deskew.cpp fills `output` with rows without gaps and writes the true size back
  // into `info`.
  int result = AutoIDCardscanDeskew(pixels, output, &info, output_size);
  // Only the page's description is used from here on, so the view can go before the result is
  // checked.
  UnmapViewOfFile(view);
  if (result != 0) {
    Debug("the AutoIDCardscanDeskew iRtn=%d", result);
    delete[] output;
    return 0;
  }
  // The width comes back as a multiple of four, so for 8 and 24 bits this row length is already a
  // multiple of four bytes and needs no padding.
  const int64_t line = int64_t(info.outputImgWidth) * bytes;
  Debug("IMGInFO1:: inputDataByteSize=%d, intputDataDPI=%d, inputDataHeight=%d, inputDataWidth=%d, "
        "inputDataChannels=%d, \t\t\t\t\tInputDataLineByte=%d,inputDataDepth=%d, Cformat=%d, Dformat=%d, "
        "outputImgWidth=%d, outputImgHeight=%d",
        info.inputDataByteSize, info.intputDataDPI, int(info.inputDataHeight), info.inputDataWidth,
        info.inputDataChannels, info.inputDataLineByte, info.inputDataDepth, info.Cformat, info.Dformat,
        info.outputImgWidth, info.outputImgHeight);
  Debug("outLineBytes1=%d, nOutputSize=%d", int(line), width * bytes * height);
  APP* card = NewCard(line * info.outputImgHeight, info.outputImgWidth, info.outputImgHeight, page->m_nBitsPerPixel,
                      static_cast<LONG>(line), dpi);
  int stored = 0;
  if (card) {
    LPBYTE rows = nullptr;
    LPVOID card_view = card->GetDataHandle(0, static_cast<DWORD>(line * info.outputImgHeight), &rows);
    if (card_view) {
      std::memcpy(rows, output, static_cast<size_t>(line * info.outputImgHeight));
      UnmapViewOfFile(card_view);
      // Store owns the card from here; only the branch in which it was never handed over deletes
      // it.
      stored = Store(store, card, "AutoIDCardscanDeskew");
    } else {
      delete card;
    }
  }
  delete[] output;
  Debug("AutoIDCardscanDeskew--------->");
  return stored;
}

// Stores an unchanged copy of the page, row padding included. Returns 1 when stored; the path
// argument is not used.
int CreateIDCardFile(IDCardStore& store, LPCWSTR, APP* page) {
  if (!page) return 0;
  Debug("CreateIDCardFile:: m_iBitsPerPixel=%d, m_iWidth=%d, m_iHeight=%d", page->m_nBitsPerPixel, page->m_nWidth,
        page->m_nHeight);
  LPVOID view = nullptr;
  int64_t row = 0;
  LPBYTE pixels = MapPage(page, view, row);
  if (!pixels) return 0;
  const int64_t size = row * page->m_nHeight;
  APP* card = NewCard(size, page->m_nWidth, page->m_nHeight, page->m_nBitsPerPixel, static_cast<LONG>(row),
                      page->m_nResolution);
  int stored = 0;
  if (card) {
    LPBYTE rows = nullptr;
    LPVOID card_view = card->GetDataHandle(0, static_cast<DWORD>(size), &rows);
    if (card_view) {
      // Both views must be open here, so the page's own is unmapped only at the end.
      std::memcpy(rows, pixels, static_cast<size_t>(size));
      UnmapViewOfFile(card_view);
      stored = Store(store, card, "CreateIDCardFile");
    } else {
      delete card;
    }
  }
  UnmapViewOfFile(view);
  if (stored) Debug("CreateIDCardFile--------->");
  return stored;
}

// Layouts: 0 puts the cards one in each half of an A4 sheet, 1 in its two upper quarters, 2 side
// by side in its upper half, 3 side by side on a sheet 148 mm high. Returns the result of saving,
// 0 when nothing was composed.
int IDCardMerge(IDCardStore& store, LPCWSTR target, int layout) {
  Debug("IDCardMerge--------->");
  Debug("IDCardMerge:: m_nIDCardNum=%d", store.m_nIDCardNum);
  // The first card gives the sheet its resolution and depth, so without it nothing can be
  // composed.
  if (store.m_nIDCardNum <= 0 || !store.m_pIDCard[0]) {
    store.ReleaseCards();
    return 0;
  }
  APP* first = store.m_pIDCard[0];
  LogCard("IDCardMerge", first);
  // A layout outside the table composes nothing.
  if (first->m_nBytesPerRow <= 0 || layout < 0 || layout > 3 || first->m_nResolution <= 0 ||
      first->m_nResolution > 600 || first->m_nBitsPerPixel <= 0) {
    store.ReleaseCards();
    return 0;
  }
  const int dpi = first->m_nResolution, bits = first->m_nBitsPerPixel;
  // Rounded up to a multiple of four, so 8-bit and 24-bit rows need no padding: 200 dpi gives
  // 1654, then 1656.
  const int width = (static_cast<int>(dpi * 210 / 25.4 + 0.5) + 3) / 4 * 4;
  // At 300 dpi 297 mm are 3508 rows and 148 mm are 1748.
  const int height = static_cast<int>(dpi * (layout == 3 ? 148 : 297) / 25.4 + 0.5);
  const int64_t row = int64_t(width) * bits / 8;
  if (layout == 0)
    Debug("IDCardMerge:: out_height=%d, out_width=%d, outLineBytes=%d, nOutputSize=%d", height, width, int(row),
          int(row * height));
  return Merge(store, target, width, height, row, "IDCardMerge", true, true,
               "IDCardMerge:: fileName=%s, pArray.size()=%d, Filename=%s", [&](LPBYTE sheet, int sheet_bits) {
                 // Merge runs this before it releases the cards, so the pointers are still valid.
                 APP* cards[2] = {store.m_pIDCard[0], store.m_pIDCard[1]};
                 for (int k = 0; k < 2; ++k) {
                   APP* card = cards[k];
                   if (!card) continue;
                   if (k == 1) LogCard("IDCardMerge", card);
                   const int w = card->m_nWidth, h = card->m_nHeight;
                   int x = 0, y = 0;
                   switch (layout) {
                     // A card of 1112 by 701 on a 2480 by 3508 sheet gets x = 684 and y = 526, the
                     // second one y = 1754 + 526 = 2280.
                     case 0: x = (width - w) / 2, y = k == 0 ? (height / 2 - h) / 2 : height / 2 + (height / 2 - h) / 2; break;
                     case 1: {
                       // With the same sizes a quarter is 877 rows, so the cards start at rows 88
                       // and 965.
                       const int q = height / 4;
                       x = (width - w) / 2, y = k == 0 ? (q - h) / 2 : q + (q - h) / 2;
                       break;
                     }
                     case 2: {
                       // Each card is centred in its half of the width: x = 64 and 1304, both at y
                       // = 526.
                       const int v = width / 2, u = height / 2;
                       x = k == 0 ? (v - w) / 2 : v + (v - w) / 2, y = (u - h) / 2;
                       break;
                     }
                     default: {
                       // On the 1748-row sheet y is 523, with the same two columns as layout 2.
                       const int v = width / 2;
                       x = k == 0 ? (v - w) / 2 : v + (v - w) / 2, y = (height - h) / 2;
                     }
                   }
                   if (layout != 1) {
                     if (k == 0)
                       Debug("IDCardMerge:: xOffset=%d, yOffset=%d", x, y);
                     else
                       Debug("2:IDCardMerge:: xOffset=%d, yOffset=%d, ibitcount=%d", x, y, card->m_nBitsPerPixel);
                   }
                   // A card larger than its cell can get a negative offset; Place then cuts what
                   // lies outside the sheet.
                   Place(card, sheet, row, height, sheet_bits, x, y, "IDCardMerge");
                 }
               });
}

// Puts the stored pages on an A4 sheet without centring: the first at the top left, the second
// from half the height down.
int IDCardMergewithoutDeskew(IDCardStore& store, LPCWSTR target) {
  Debug("IDCardMergewithoutDeskew--------->");
  Debug("IDCardMerge1:: m_nIDCardNum=%d", store.m_nIDCardNum);
  if (store.m_nIDCardNum <= 0 || !store.m_pIDCard[0]) {
    store.ReleaseCards();
    return 0;
  }
  APP* first = store.m_pIDCard[0];
  LogCard("IDCardMerge1", first);
  if (first->m_nBytesPerRow <= 0 || first->m_nResolution <= 0 || first->m_nResolution > 600 ||
      first->m_nBitsPerPixel <= 0) {
    store.ReleaseCards();
    return 0;
  }
  const int dpi = first->m_nResolution, bits = first->m_nBitsPerPixel;
  const int height = static_cast<int>(dpi * 297 / 25.4 + 0.5);
  // Widened to the first page if that is wider than A4, so its columns are not cut: a page of 2550
  // pixels at 300 dpi gives 2550, not 2480.
  const int width = std::max(static_cast<int>(dpi * 210 / 25.4 + 0.5), static_cast<int>(first->m_nWidth));
  // This width is not rounded to four, so the row is padded: 2550 pixels of 24 bits take 7652
  // bytes.
  const int64_t row = (int64_t(width) * bits + 31) / 32 * 4;
  Debug("IDCardMerge1:: out_height=%d, out_width=%d, outLineBytes=%d, nOutputSize=%d", height, width, int(row),
        int(row * height));
  return Merge(store, target, width, height, row, "IDCardMerge1", false, false,
               "IDCardMerge1:: fileName=%s, pArray.szie()=%d, Filename=%s", [&](LPBYTE sheet, int sheet_bits) {
                 if (store.m_pIDCard[0]) {
                   Debug("IDCardMerge1:: xOffset=%d, yOffset=%d", 0, 0);
                   Place(store.m_pIDCard[0], sheet, row, height, sheet_bits, 0, 0, "IDCardMerge1");
                 }
                 if (store.m_pIDCard[1]) {
                   LogCard("IDCardMerge1", store.m_pIDCard[1]);
                   Debug("2:IDCardMerge1:: xOffset=%d, yOffset=%d, ibitcount=%d", 0, height / 2,
                         store.m_pIDCard[1]->m_nBitsPerPixel);
                   // Placed second, so it covers what the first page has below the middle. At 300
                   // dpi it starts at row 1754, and its rows after the first 1754 are cut off.
                   Place(store.m_pIDCard[1], sheet, row, height, sheet_bits, 0, height / 2, "IDCardMerge1");
                 }
               });
}
