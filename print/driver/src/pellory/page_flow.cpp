// The page flow: documents, pages, bands and the hand-over between device records; the choice and
// loading of the job-language back-end and the sending of each sheet through it.
#include "ddi.h"
#include "halftone.h"
#include "job.h"
#include "pdev.h"
#include "raster.h"
#include "watermark.h"

#include <win/kernel.h>
#include <win/spool.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pellory {

namespace {

constexpr char16_t kBackendC[] = u"tolvane_c.dll";
constexpr char16_t kBackendM[] = u"tolvane_m.dll";

// Gives null when no back-end is loaded or the name is not exported, so callers must test the
// result. F has to match the exported function exactly, as nothing checks it.
template <class F>
F Export(const DriverPdev* pdev, const char* name) {
  if (!pdev->backend) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(pdev->backend, name)));
}

void Trace(const char* text) { OutputDebugStringA(text); }

// The back-end's file name by the queue's exact driver name; false without printer information.
bool ChooseBackend(HANDLE printer, std::u16string* file) {
  DWORD needed = 0;
  // The first call only asks for the size, and a size too small for the structure means there is
  // nothing to read.
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  if (needed < sizeof(PRINTER_INFO_2W)) return false;
  BYTE* info = static_cast<BYTE*>(std::calloc(1, needed));
  if (!info) return false;
  bool ok = GetPrinterW(printer, 2, info, needed, &needed) != FALSE;
  if (ok) {
    const WCHAR* driver = reinterpret_cast<PRINTER_INFO_2W*>(info)->pDriverName;
    // The name lies inside the info block, so it is copied before the block is freed. A missing
    // name compares as empty and selects kBackendM.
    std::u16string name = driver ? driver : u"";
    *file = (name == u"TESSARO T7415 Series" || name == u"TESSARO T7415NW Series") ? kBackendC : kBackendM;
  }
  std::free(info);
  return ok;
}

// The printer is queried even when a back-end is already loaded, so a printer without information
// is refused either way. A library that is loaded is kept and not loaded again.
bool LoadBackend(DriverPdev* pdev) {
  std::u16string file;
  if (!ChooseBackend(pdev->printer, &file)) {
    Trace("Pellory: no printer information\n");
    return false;
  }
  if (pdev->backend) return true;
  WCHAR base[260] = {};
  WCHAR dir[520] = {};
  if (!GetDriverBaseName(pdev->printer, base, 260) || !GetBackendDirectory(dir, 520)) return false;
  // The file name is the driver's base name directly followed by the back-end's own name, inside
  // the back-end directory.
  std::u16string path = std::u16string(dir) + u"\\" + base + file;
  pdev->backend = LoadLibraryW(path.c_str());
  if (!pdev->backend) {
    Trace("Pellory: the back-end cannot be loaded\n");
    return false;
  }
  return true;
}

// Takes a snapshot of the job's handles and spool position, so it has to be filled anew for each
// call: SendSheet advances spool_index between sheets. The header file is left out for the page
// data.
void FillChannel(DriverPdev* pdev, OutputChannel* ch, bool with_header) {
  std::memset(ch, 0, sizeof *ch);
  ch->printer = pdev->printer;
  bool replay = ReplayOn(pdev);
  ch->sheet_file = pdev->sheet_file;
  ch->header_file = with_header ? pdev->header_file : nullptr;
  ch->spool_index = pdev->spool_index;
  ch->spool = replay ? 1 : 0;
  // Three collated copies in normal order give spool 1 and send_now 1; with reverse order send_now
  // is 0; a single plain copy gives 0 for both.
  ch->send_now = LiveFirstCopy(pdev) ? 1 : 0;
  ch->sheet_sizes = pdev->sheet_sizes;
}

// Loads the back-end, opens the job's files and announces the document. DrvStartPage calls it
// again on the next page if it fails.
BOOL StartDocument(DriverPdev* pdev) {
  if (!LoadBackend(pdev)) return FALSE;
  auto start = Export<PFN_CmdStartDoc>(pdev, kCmdStartDocName);
  if (!start) {
    Trace("Pellory: the back-end has no CmdStartDoc\n");
    return FALSE;
  }
  // The files are opened before FillChannel runs, because the channel copies their handles.
  if (ComposesPages(pdev) && !pdev->nup_file) OpenNupFile(pdev);
  if (ReplayOn(pdev) && !pdev->sheet_file) OpenReplayFiles(pdev);
  CmdDocParams doc{};
  doc.job_id = pdev->job_id;
  doc.watermark = (pdev->watermark.kind == 1 || pdev->watermark.kind == 2) ? 1 : 0;
  doc.duplex_bits = (pdev->duplex_mode == 1 || pdev->duplex_mode == 2) ? kDocManualDuplex : 0;
  doc.poster = (pdev->poster_mode >= 2 && pdev->poster_mode <= 4) ? 1 : 0;
  // A flag here, not the number of pages: 2-, 4- and 9-up all give 1.
  doc.pages_per_sheet = ComposesPages(pdev) ? 1 : 0;
  doc.density = pdev->density;
  FillChannel(pdev, &doc.channel, true);
  if (start(&doc)) return TRUE;
  // The next page starts the document again: from empty files, so no header is spooled twice.
  ReleaseJobFiles(pdev);
  return FALSE;
}

// One logical page is in the surface: store it for pages per sheet, or turn a landscape page
// upright for the printer.
void PreparePage(DriverPdev* pdev) {
  // Counts logical pages, not sheets, and goes up before the test below, so the first page sees 1.
  ++pdev->pages_started;
  // A watermark that cannot be rendered leaves the page as it is; the page still prints.
  const WatermarkSettings& w = pdev->watermark;
  // Drawn before the page is stored, so with several pages per sheet the mark lands in the page's
  // cell rather than across the sheet.
  if ((w.kind == 1 || w.kind == 2) && (!w.first_page_only || pdev->pages_started == 1)) ApplyWatermark(pdev);
  if (ComposesPages(pdev)) {
    StoreNupPage(pdev);
    return;
  }
  // Reset for each page, because the swap for the page before may have left the two exchanged.
  pdev->sheet_width = pdev->fixed_sheet_width;
  pdev->sheet_height = pdev->fixed_sheet_height;
  // The sizes are exchanged only when the turn succeeded, so they keep describing what the buffer
  // holds.
  if (pdev->orientation == DMORIENT_LANDSCAPE &&
      RotateQuarter(pdev->sheet_bits, pdev->sheet_width, pdev->sheet_height, FALSE))
    std::swap(pdev->sheet_width, pdev->sheet_height);
}

// Rounds up to a multiple of 32, so a line fills whole bytes at one or two bits per pixel: 4725
// becomes 4736.
LONG RoundUp32(LONG v) { return (v + 31) / 32 * 32; }

// A buffer of the job kept for the next sheet: grown when a sheet needs more, set to `fill` each time.
BYTE* SheetBuffer(BYTE*& bits, size_t& have, size_t bytes, int fill) {
  // The old contents are not needed, so the block is freed and allocated anew instead of being
  // copied over. The size is set to 0 when that fails, which makes the next call try again rather
  // than fill a null pointer.
  if (bytes > have) {
    std::free(bits);
    bits = static_cast<BYTE*>(std::malloc(bytes));
    have = bits ? bytes : 0;
    if (!bits) return nullptr;
  }
  std::memset(bits, fill, bytes);
  return bits;
}

}  // namespace

// True when sheets must be kept for later passes: more than one collated copy, reverse order, or
// duplex modes 1 and 2. Collation of a single copy needs no replay.
bool ReplayOn(const DriverPdev* pdev) {
  return (pdev->collate && pdev->copies > 1) || pdev->reverse_order || pdev->duplex_mode == 1 ||
         pdev->duplex_mode == 2;
}

// Where this is true ReplayOn is true as well. Reverse order and the duplex modes are left out, so
// the live copy is limited to plain collated jobs.
bool LiveFirstCopy(const DriverPdev* pdev) {
  return pdev->collate && pdev->copies > 1 && !pdev->reverse_order && pdev->duplex_mode == 0;
}

bool ComposesPages(const DriverPdev* pdev) {
  return pdev->pages_per_sheet == 2 || pdev->pages_per_sheet == 4 || pdev->pages_per_sheet == 9;
}

// Halftones the sheet and sends it through the back-end; a blank sheet is sent white.
BOOL SendSheet(DriverPdev* pdev, bool blank) {
  auto start_page = Export<PFN_CmdStartPage>(pdev, kCmdStartPageName);
  auto send_page = Export<PFN_CmdSendPage>(pdev, kCmdSendPageName);
  auto end_page = Export<PFN_CmdEndPage>(pdev, kCmdEndPageName);
  // All three entry points are looked up before anything is sent, so a back-end lacking one of
  // them does not leave a page begun.
  if (!start_page || !send_page || !end_page || !pdev->sheet_bits) return FALSE;
  bool replay = ReplayOn(pdev);
  // The sheet table holds 3000 sheets: refuse the next one instead of writing past it.
  if (replay && (pdev->spool_index < 0 || static_cast<DWORD>(pdev->spool_index) >= kSpoolSheetEntries)) {
    Trace("Pellory: the job holds more sheets than can be replayed\n");
    return FALSE;
  }
  if (!blank && pdev->effects) ApplyPageEffects(pdev);
  SIZEL image{pdev->sheet_width, pdev->sheet_height};
  SIZEL paper{pdev->paper_width, pdev->paper_height};
  OrientForDuplexSide(pdev, &image, &paper);
  // A landscape sheet was turned upright earlier, so the paper size is exchanged to match it.
  if (pdev->orientation == DMORIENT_LANDSCAPE) std::swap(paper.cx, paper.cy);

  bool reduced = pdev->zoom < 100.0 && pdev->zoom >= 25.0;
  // At full size the whole sheet image is sent. Below that the size comes from the paper: 4960
  // less 236 is 4724, rounded up to 4736.
  LONG sent_w = pdev->zoom >= 100.0 ? image.cx : RoundUp32(paper.cx - 236);
  LONG sent_h = pdev->zoom >= 100.0 ? image.cy : RoundUp32(paper.cy - 236);
  // The page record holds these sizes in 16 bits, and a larger value would be cut down by the
  // casts below.
  if (sent_w <= 0 || sent_h <= 0 || sent_w > 0xFFFF || sent_h > 0xFFFF) return FALSE;
  // Never halftone more rows or columns than the sheet image holds.
  if (!reduced && (sent_w > image.cx || sent_h > image.cy)) return FALSE;

  CmdPageParams page{};
  page.printer_paper_code = static_cast<BYTE>(pdev->printer_paper_code);
  page.media_type = pdev->media_type;
  page.x_res = pdev->dpi1200 ? 120 : 60;
  page.y_res = 60;
  page.paper_source = static_cast<BYTE>(pdev->paper_source);
  // Collated copies come from replaying the job, so each page asks for one; otherwise the page
  // itself carries the count.
  page.copies = pdev->collate ? 1 : static_cast<WORD>(pdev->copies);
  page.extra_code1 = pdev->extra_code1;
  page.extra_code2 = pdev->extra_code2;
  // Sheets are numbered from 1, while sheets_sent counts those already finished.
  page.sheet_number = static_cast<WORD>(pdev->sheets_sent + 1);
  page.paper_width = static_cast<WORD>(paper.cx);
  page.paper_height = static_cast<WORD>(paper.cy);
  page.image_width = static_cast<WORD>(image.cx);
  page.image_height = static_cast<WORD>(image.cy);
  page.sent_width = static_cast<WORD>(sent_w);
  page.sent_height = static_cast<WORD>(sent_h);
  page.paper_id = pdev->printer_paper_code == kPrinterCodeA5Rotated ? 61
                  : pdev->printer_paper_code == 0                   ? 0
                                                                    : static_cast<WORD>(pdev->paper_code);
  page.paper_source2 = static_cast<WORD>(pdev->paper_source);
  page.density = pdev->density;
  FillChannel(pdev, &page.channel, true);
  if (!start_page(&page)) return FALSE;

  // Four pixels fit in a byte at two bits each, eight at one bit: 4736 pixels take 1184 or 592
  // bytes.
  size_t row_bytes = pdev->dpi1200 ? static_cast<size_t>(sent_w) / 4 : static_cast<size_t>(sent_w) / 8;
  // The buffer starts at zero, which prints as white. A blank sheet skips the halftoning and goes
  // out that way.
  BYTE* bitmap = SheetBuffer(pdev->halftone_bits, pdev->halftone_bytes, row_bytes * static_cast<size_t>(sent_h), 0);
  if (!bitmap) return FALSE;
  LONG quality = pdev->dpi1200 ? 1200 : 600;
  if (!blank) {
    const BYTE* grey = pdev->sheet_bits;
    if (reduced) {
      size_t bytes = static_cast<size_t>(sent_w) * static_cast<size_t>(sent_h);
      // Filled with 0xFF, white in the grey image, so the area around the reduced page stays
      // empty.
      BYTE* placed = SheetBuffer(pdev->placed_bits, pdev->placed_bytes, bytes, 0xFF);
      if (!placed) return FALSE;
      PlaceZoomedPage(pdev, sent_w, sent_h, image, placed);
      grey = placed;
    }
    // HalftonePage takes one width for both the line length and the distance between lines.
    // Passing a wider sheet in one call would shift each line against the one before.
    if (grey == pdev->sheet_bits && image.cx != sent_w) {
      // The sheet is wider than what is sent: halftone row by row at the sheet's stride.
      for (LONG y = 0; y < sent_h; ++y)
        HalftonePage(grey + static_cast<size_t>(y) * static_cast<size_t>(image.cx), sent_w, 1,
                     bitmap + row_bytes * static_cast<size_t>(y), quality);
    } else {
      HalftonePage(grey, sent_w, sent_h, bitmap, quality);
    }
  }
  AdjustTestChart(bitmap, sent_w, sent_h, quality);

  CmdSendParams send{};
  send.two_bits = pdev->dpi1200 ? 1 : 0;
  send.flags3 = 0x20;
  // The line length is in bits, so two-bit pixels double it.
  send.bits_per_line = static_cast<WORD>(pdev->dpi1200 ? sent_w * 2 : sent_w);
  send.lines = static_cast<WORD>(sent_h);
  send.bitmap = bitmap;
  send.statistic = 0;
  FillChannel(pdev, &send.channel, false);
  // The back-end calls back into this function to compress its planes.
  send.jbig_encode = &JbigEncodePage;
  BOOL ok = send_page(&send);
  // The page is closed only after its data went out; a failed send returns without calling the end
  // function.
  if (ok) {
    CmdEndPageParams end{};
    FillChannel(pdev, &end.channel, true);
    ok = end_page(&end);
  }
  if (!ok) return FALSE;
  // Both counters move only after the whole sheet succeeded, so a failed one uses up neither a
  // sheet number nor an entry in the table.
  ++pdev->sheets_sent;
  if (replay) ++pdev->spool_index;
  return TRUE;
}

// reason: 1 a page ended, 2 the document ends, 3 the layout changes.
BOOL FlushSheet(DriverPdev* pdev, int reason) {
  // Without pages per sheet each finished page is a sheet, and reasons 2 and 3 have nothing left
  // to send. With it, NupSheetDue also composes the sheet it reports as due.
  bool due = ComposesPages(pdev) ? NupSheetDue(pdev, reason) != FALSE : reason == 1;
  if (!due) return TRUE;
  BOOL ok = SendSheet(pdev, false);
  // Whitened whether or not the send worked, because composing copies cells in without clearing
  // the gaps between them.
  if (pdev->sheet_bits)
    std::memset(pdev->sheet_bits, 0xFF,
                static_cast<size_t>(pdev->fixed_sheet_width) * static_cast<size_t>(pdev->fixed_sheet_height));
  return ok;
}

namespace {

void ResetJob(DriverPdev* pdev) {
  // Clears what belongs to one document. The loaded back-end stays for the next one, and
  // job_started is left to the callers.
  pdev->sheets_sent = 0;
  pdev->pages_started = 0;
  pdev->spool_index = 0;
  std::memset(pdev->sheet_sizes, 0, sizeof pdev->sheet_sizes);
  ReleaseJobFiles(pdev);
  ReleaseWatermarkPicture(pdev);
}

// The partial sheet, the blank back, the replay and the trailer. The trailer goes out even when a
// sheet before it failed, so the printer is never left inside a job; the failure is still reported.
BOOL EndDocument(DriverPdev* pdev) {
  auto end_doc = Export<PFN_CmdEndDoc>(pdev, kCmdEndDocName);
  // Comes first because a partial sheet adds to spool_index, which the test for an odd count below
  // depends on.
  BOOL ok = FlushSheet(pdev, 2);
  // Manual duplex needs a back for each front: a job of five sheets gets a blank sixth.
  if (ok && (pdev->duplex_mode == 1 || pdev->duplex_mode == 2) && (pdev->spool_index % 2) == 1) {
    if (pdev->sheet_bits)
      std::memset(pdev->sheet_bits, 0xFF,
                  static_cast<size_t>(pdev->fixed_sheet_width) * static_cast<size_t>(pdev->fixed_sheet_height));
    ok = SendSheet(pdev, true);
  }
  // A replay that stops loses copies or pages: the document did not print whole.
  if (ReplayOn(pdev) && !ReplayAtEndDoc(pdev)) {
    Trace("Pellory: the replay stopped\n");
    ok = FALSE;
  }
  if (!end_doc) {
    Trace("Pellory: the back-end has no CmdEndDoc\n");
    ok = FALSE;
  } else {
    // Zeroed apart from the printer, so the trailer carries no file handles and no spool or
    // send_now flags.
    CmdEndDocParams end{};
    end.channel.printer = pdev->printer;
    if (!end_doc(&end)) ok = FALSE;
  }
  // The files are dropped last, since the replay above still reads them.
  ResetJob(pdev);
  return ok;
}

}  // namespace

// Only notes the job number. The back-end hears of the document at the first page, and a zero
// number keeps the one already held.
BOOL APIENTRY DrvStartDoc(SURFOBJ* pso, LPWSTR, DWORD dwJobId) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  if (dwJobId) pdev->job_id = dwJobId;
  return TRUE;
}

// Runs for each page but starts the document once. The mark is set only after success, so a failed
// start is tried again on the next page.
BOOL APIENTRY DrvStartPage(SURFOBJ* pso) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  if (pdev->job_started) return TRUE;
  if (!StartDocument(pdev)) return FALSE;
  pdev->job_started = TRUE;
  return TRUE;
}

// The surface is whitened after the sheet has gone out or its cell was stored, and also after a
// failure, so the next page begins on blank paper.
BOOL APIENTRY DrvSendPage(SURFOBJ* pso) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (!pdev) return FALSE;
  PreparePage(pdev);
  BOOL ok = FlushSheet(pdev, 1);
  if (pdev->surface_bits) std::memset(pdev->surface_bits, 0xFF, pdev->surface_bytes);
  return ok;
}

BOOL APIENTRY DrvEndDoc(SURFOBJ* pso, FLONG fl) {
  // An aborted job fails the surface check; its files must go all the same.
  DriverPdev* pdev = pso ? reinterpret_cast<DriverPdev*>(pso->dhpdev) : nullptr;
  if (!IsPdev(pdev)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // An aborted job drops its files without a replay or a trailer.
  if ((fl & ED_ABORTDOC) || !PdevFromSurface(pso)) {
    ResetJob(pdev);
    pdev->job_started = FALSE;
    return TRUE;
  }
  // A document that had no successful page start has nothing to close at the printer, so its state
  // is just cleared.
  BOOL ok = pdev->job_started ? EndDocument(pdev) : (ResetJob(pdev), TRUE);
  pdev->job_started = FALSE;
  return ok;
}

// The first band lies at the origin. Resetting the counter makes DrvNextBand begin again with the
// second quarter of a poster.
BOOL APIENTRY DrvStartBanding(SURFOBJ* pso, POINTL* pptl) {
  DriverPdev* pdev = PdevFromSurface(pso);
  if (pptl) *pptl = POINTL{0, 0};
  if (pdev) pdev->band = 0;
  DrvStartPage(pso);
  return TRUE;
}

// Sends the band just drawn as a page of its own, then tells the engine where the next one starts.
// A position of -1, -1 ends the page, which without a poster happens after the first band.
BOOL APIENTRY DrvNextBand(SURFOBJ* pso, POINTL* pptl) {
  DrvSendPage(pso);
  DriverPdev* pdev = PdevFromSurface(pso);
  POINTL next{-1, -1};
  if (pdev && pdev->poster_mode >= 2 && pdev->poster_mode <= 4) {
    ++pdev->band;
    LONG w = pdev->printable_width, h = pdev->printable_height;
    // A printable area of 4800 by 6800 is drawn at (0,0), (2400,0), (0,3400) and (2400,3400). The
    // fourth call matches none of these lines and leaves -1, -1.
    if (pdev->band == 1) next = POINTL{w / 2, 0};
    if (pdev->band == 2) next = POINTL{0, h / 2};
    if (pdev->band == 3) next = POINTL{w / 2, h / 2};
  }
  if (pptl) *pptl = next;
  return TRUE;
}

// Hands a running job from the old record to the new one. What the old settings still owe is sent
// through the old record first; then files, counters and back-end move over.
BOOL APIENTRY DrvResetPDEV(DHPDEV dhpdevOld, DHPDEV dhpdevNew) {
  auto* old_pdev = reinterpret_cast<DriverPdev*>(dhpdevOld);
  auto* pdev = reinterpret_cast<DriverPdev*>(dhpdevNew);
  if (!IsPdev(old_pdev) || !IsPdev(pdev)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pdev->job_id = old_pdev->job_id;
  // Before the first page there are no files or counters to move; the new record starts the
  // document itself.
  if (!old_pdev->job_started) return TRUE;
  // A change of collation or order matters only if the old record was spooling sheets.
  bool replay_change =
      (old_pdev->collate != pdev->collate || old_pdev->reverse_order != pdev->reverse_order) && ReplayOn(old_pdev);
  bool layout_change = old_pdev->paper_code != pdev->paper_code ||
                       old_pdev->pages_per_sheet != pdev->pages_per_sheet ||
                       old_pdev->page_order != pdev->page_order;
  // Sent before anything moves, because the partial sheet needs the old layout. On failure the old
  // record still holds its files.
  if ((layout_change || replay_change) && ComposesPages(old_pdev) && !FlushSheet(old_pdev, 3)) return FALSE;
  // The pages-per-sheet store moves to the new record.
  pdev->nup_file = old_pdev->nup_file;
  std::memcpy(pdev->nup_path, old_pdev->nup_path, sizeof pdev->nup_path);
  pdev->nup_offset = old_pdev->nup_offset;
  pdev->nup_count = old_pdev->nup_count;
  std::memcpy(pdev->nup_slots, old_pdev->nup_slots, sizeof pdev->nup_slots);
  // The handle and path are cleared so that one record owns the file; otherwise releasing the old
  // record would delete it under the new one.
  old_pdev->nup_file = nullptr;
  old_pdev->nup_path[0] = 0;
  old_pdev->nup_count = old_pdev->nup_offset = 0;
  std::memset(old_pdev->nup_slots, 0, sizeof old_pdev->nup_slots);
  // Comes after the flush above, which may have spooled one more sheet, and before the files move,
  // so the replay follows the old settings.
  if (replay_change && !ReplayAtEndDoc(old_pdev)) return FALSE;
  // So do the replay files, their index and table.
  pdev->sheet_file = old_pdev->sheet_file;
  pdev->header_file = old_pdev->header_file;
  std::memcpy(pdev->sheet_path, old_pdev->sheet_path, sizeof pdev->sheet_path);
  std::memcpy(pdev->header_path, old_pdev->header_path, sizeof pdev->header_path);
  pdev->spool_index = old_pdev->spool_index;
  std::memcpy(pdev->sheet_sizes, old_pdev->sheet_sizes, sizeof pdev->sheet_sizes);
  old_pdev->sheet_file = old_pdev->header_file = nullptr;
  old_pdev->sheet_path[0] = old_pdev->header_path[0] = 0;
  old_pdev->spool_index = 0;
  // Opens files that the new settings need and the old record did not have, for example when
  // collated copies are switched on halfway.
  if (!pdev->sheet_file && ReplayOn(pdev)) OpenReplayFiles(pdev);
  if (!pdev->nup_file && ComposesPages(pdev)) OpenNupFile(pdev);
  // Sheet numbers run on, and a watermark meant for the first page only does not appear a second
  // time.
  pdev->sheets_sent = old_pdev->sheets_sent;
  pdev->pages_started = old_pdev->pages_started;
  pdev->job_started = old_pdev->job_started;
  // DrvStartPage returns early for a started job and would not load the library, so the new record
  // must receive it here.
  pdev->backend = old_pdev->backend;
  // Without this, ending the document on the old record would send a second trailer.
  old_pdev->job_started = FALSE;
  return TRUE;
}

}  // namespace pellory
