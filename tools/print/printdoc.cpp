// printdoc: prints a document to a printer queue of a machine root, as an application would: it
// asks the printer's driver UI for the DEVMODE, sets the options given on the command line, opens a
// printer device context over the queue's graphics driver and draws every page through the engine.
//
//   printdoc [--root DIR] --printer NAME [--copies N] [--collate] [--paper NAME|CODE]
//            [--orientation portrait|landscape] [--quality DPI] [--title TEXT] [--duplex]
//            [--pages-per-sheet 1|2|4|9] [--reverse] [--properties STEPS] (FILE | --test-page)
//
// FILE is a PDF (rasterised in grey at the device's resolution), a PNG or a PNM picture (fitted to
// the page). A paper is named as the queue's driver names it (DeviceCapabilitiesW), or by its first
// words ("A4" for "A4 paper"), or given by its DEVMODE code. The job goes to the spooler; the
// program says where its file lies.
#include <malloc.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <win/winddiui.h>
#include <winp/base.h>
#include <winp/printhost.h>
#include <winp/spool.h>
#include <winp/ui.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "driver_devmode.h"
#include "packed_page.h"
#include "page_source.h"
#include "test_page.h"

namespace {

using winp::print::DeviceContext;
using winp::print::DisplayList;

struct Options {
  std::string root;
  std::u16string printer;
  std::string file;
  bool test_page = false;
  int copies = 0;  // 0: leave the DEVMODE's
  int collate = -1;
  std::string paper_name;  // as given; the paper code below once the driver's papers are known
  int paper = 0;
  int orientation = 0;
  int quality = 0;
  std::string title;
  bool duplex = false;
  int pages_per_sheet = 0;  // 0: leave the driver's
  bool reverse = false;
  std::string properties;  // a file of window steps that drive the driver's settings sheet
  std::string private_error;  // set when a private setting could not be written
};

void usage() {
  std::fprintf(stderr,
               "usage: printdoc [--root DIR] --printer NAME [--copies N] [--collate] [--paper NAME|CODE]\n"
               "                [--orientation portrait|landscape] [--quality DPI] [--title TEXT]\n"
               "                [--duplex] [--pages-per-sheet 1|2|4|9] [--reverse] [--properties STEPS]\n"
               "                (FILE.pdf | FILE.png | FILE.pnm | --test-page)\n"
               "papers: a paper name of the printer's driver or its first words (A4, Letter, ...), or a\n"
               "        DEVMODE paper code\n");
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "printdoc: %s\n", what.c_str());
  std::exit(1);
}

std::string error_text(DWORD e) {
  const std::string n = "error " + std::to_string(e);
  switch (e) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return n + ": no space left on the disk";
    case ERROR_WRITE_FAULT: return n + ": the job file could not be written";
    default: return n;
  }
}

// The spooler's record of a job: its status and the bytes its file holds.
struct JobState {
  bool known = false;
  DWORD status = 0, size = 0;
};
JobState job_state(HANDLE printer, DWORD job) {
  JobState st;
  DWORD need = 0;
  GetJobW(printer, job, 2, nullptr, 0, &need);
  if (need < sizeof(JOB_INFO_2W)) return st;
  std::vector<BYTE> buf(need);
  if (!GetJobW(printer, job, 2, buf.data(), need, &need)) return st;
  const auto* info = reinterpret_cast<const JOB_INFO_2W*>(buf.data());
  st.known = true;
  st.status = info->Status;
  st.size = info->Size;
  return st;
}

// A paper the queue's driver offers: its code, its name (empty when the driver gives no names)
// and its size in tenths of a millimetre (0 x 0 when the driver gives no sizes).
struct Paper {
  WORD code = 0;
  std::u16string name;
  POINT size{};
};

// One of the driver's paper lists: the count it announces, then the list, fetched into room for
// that many and a margin, as a paper another program adds between the two calls makes the answer
// longer. Empty (and *error set) when the driver answers none.
template <class Entry>
std::vector<Entry> paper_list(const std::u16string& printer, WORD capability, DWORD* error) {
  constexpr size_t kMargin = 64;
  int n = DeviceCapabilitiesW(printer.c_str(), nullptr, capability, nullptr, nullptr);
  if (n > 0) {
    std::vector<Entry> list(static_cast<size_t>(n) + kMargin);
    n = DeviceCapabilitiesW(printer.c_str(), nullptr, capability, reinterpret_cast<LPWSTR>(list.data()), nullptr);
    if (n > 0) {
      list.resize(std::min(list.size(), static_cast<size_t>(n)));
      return list;
    }
  }
  *error = n < 0 ? GetLastError() : 0;
  return {};
}

// The driver's papers, as an application asks for them; empty when the driver lists none. A paper
// without a name or a size in the other two lists keeps it empty.
std::vector<Paper> driver_papers(const std::u16string& printer, DWORD* error) {
  *error = 0;
  const std::vector<WORD> codes = paper_list<WORD>(printer, DC_PAPERS, error);
  DWORD ignored = 0;
  const std::vector<POINT> sizes = paper_list<POINT>(printer, DC_PAPERSIZE, &ignored);
  using Name = std::array<WCHAR, 64>;
  const std::vector<Name> names = paper_list<Name>(printer, DC_PAPERNAMES, &ignored);
  std::vector<Paper> papers(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    papers[i].code = codes[i];
    if (i < sizes.size()) papers[i].size = sizes[i];
    if (i < names.size())
      papers[i].name.assign(names[i].begin(), std::find(names[i].begin(), names[i].end(), u'\0'));
  }
  return papers;
}

std::u16string fold(std::u16string s) {
  for (auto& c : s) c = winp::fold16(c);
  return s;
}

// The driver's paper a name on the command line means: its whole name, else the one paper whose
// name begins with those words, letter case aside. Null when none does; `ambiguous` lists the
// names when several do.
const Paper* paper_by_name(const std::vector<Paper>& papers, const std::string& given, std::string& ambiguous) {
  const std::u16string want = fold(winp::utf8_to_u16(given));
  if (want.empty()) return nullptr;
  std::vector<const Paper*> starting;
  for (const Paper& p : papers) {
    const std::u16string name = fold(p.name);
    if (name == want) return &p;
    if (name.size() > want.size() && name.compare(0, want.size(), want) == 0 && name[want.size()] == u' ')
      starting.push_back(&p);
  }
  if (starting.size() == 1) return starting.front();
  for (const Paper* p : starting) ambiguous += (ambiguous.empty() ? "" : ", ") + winp::u16_to_utf8(p->name);
  return nullptr;
}

const Paper* paper_by_code(const std::vector<Paper>& papers, int code) {
  for (const Paper& p : papers)
    if (p.code == code) return &p;
  return nullptr;
}

bool parse_int(const char* s, int lo, int hi, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  out = int(v);
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        fail(a + " needs a value");
      }
      return argv[++i];
    };
    if (a == "--root") {
      o.root = value();
    } else if (a == "--printer") {
      o.printer = winp::utf8_to_u16(value());
    } else if (a == "--copies") {
      if (!parse_int(value(), 1, 999, o.copies)) fail("--copies takes a number from 1 to 999");
    } else if (a == "--collate") {
      o.collate = 1;
    } else if (a == "--paper") {
      o.paper_name = value();
      if (o.paper_name.empty()) fail("--paper needs a name or a code");
    } else if (a == "--orientation") {
      std::string v = lower(value());
      if (v == "portrait")
        o.orientation = DMORIENT_PORTRAIT;
      else if (v == "landscape")
        o.orientation = DMORIENT_LANDSCAPE;
      else
        fail("--orientation takes portrait or landscape");
    } else if (a == "--quality") {
      if (!parse_int(value(), 1, 4800, o.quality)) fail("--quality takes a resolution in dpi");
    } else if (a == "--title") {
      o.title = value();
    } else if (a == "--duplex") {
      o.duplex = true;
    } else if (a == "--pages-per-sheet") {
      if (!parse_int(value(), 1, 9, o.pages_per_sheet) || o.pages_per_sheet == 3 ||
          (o.pages_per_sheet > 4 && o.pages_per_sheet < 9))
        fail("--pages-per-sheet takes 1, 2, 4 or 9");
    } else if (a == "--reverse") {
      o.reverse = true;
    } else if (a == "--properties") {
      o.properties = value();
    } else if (a == "--test-page") {
      o.test_page = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else if (!a.empty() && a[0] == '-') {
      usage();
      fail("unknown option " + a);
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      usage();
      fail("only one document at a time");
    }
  }
  if (o.printer.empty() || (o.file.empty() != o.test_page)) {
    usage();
    fail(o.printer.empty() ? "--printer is required" : "give either a document or --test-page");
  }
  return o;
}

// The paper code of --paper among the driver's papers; stops the program when there is none.
int resolve_paper(const std::string& given, const std::vector<Paper>& papers) {
  std::string ambiguous;
  if (const Paper* p = paper_by_name(papers, given, ambiguous)) return p->code;
  if (!ambiguous.empty()) fail("the paper \"" + given + "\" may be any of: " + ambiguous);
  int code = 0;
  if (!parse_int(given.c_str(), 1, 32767, code)) fail("unknown paper \"" + lower(given) + "\"");
  return code;
}

// The form name goes with the paper code: the driver's name for the code the record ends up with
// (the driver may have replaced a code it does not take), or none. Its field bit is left as the
// record has it: the driver's own fresh record carries a form name without it.
void write_form_name(DEVMODEW* dm, const std::vector<Paper>& papers) {
  const Paper* p = paper_by_code(papers, static_cast<WORD>(dm->dmPaperSize));
  std::memset(dm->dmFormName, 0, sizeof dm->dmFormName);
  if (p) std::copy_n(p->name.data(), std::min<size_t>(p->name.size(), CCHFORMNAME - 1), dm->dmFormName);
}

struct Request {
  Options& options;
  const std::vector<Paper>& papers;
};

// The command line's settings, written into the DEVMODE with their field bits.
void apply_options(DEVMODEW* dm, void* context) {
  Request& r = *static_cast<Request*>(context);
  Options& o = r.options;
  if (o.copies) {
    dm->dmCopies = short(o.copies);
    dm->dmFields |= DM_COPIES;
  }
  if (o.collate >= 0) {
    dm->dmCollate = short(o.collate);
    dm->dmFields |= DM_COLLATE;
  }
  if (o.paper) {
    dm->dmPaperSize = short(o.paper);
    dm->dmFields |= DM_PAPERSIZE;
    const Paper* p = paper_by_code(r.papers, o.paper);
    if (p && p->size.x > 0 && p->size.y > 0) {
      dm->dmPaperWidth = short(p->size.x);
      dm->dmPaperLength = short(p->size.y);
      dm->dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
    }
  }
  if (o.orientation) {
    dm->dmOrientation = short(o.orientation);
    dm->dmFields |= DM_ORIENTATION;
  }
  if (o.quality) {
    dm->dmPrintQuality = short(o.quality);
    dm->dmYResolution = short(o.quality);
    dm->dmFields |= DM_PRINTQUALITY | DM_YRESOLUTION;
  }
  if (o.duplex) {
    dm->dmDuplex = DMDUP_VERTICAL;
    dm->dmFields |= DM_DUPLEX;
  }
  if (o.pages_per_sheet || o.reverse) {
    // Only the driver's own DEVMODE has these settings: its private part follows the public one.
    PrivateDevmode* p = nullptr;
    if (dm->dmDriverExtra >= sizeof(PrivateDevmode)) {
      auto* candidate = reinterpret_cast<PrivateDevmode*>(reinterpret_cast<BYTE*>(dm) + dm->dmSize);
      DWORD sig;
      std::memcpy(&sig, &candidate->Signature, sizeof sig);
      if (sig == PRIVATE_DEVMODE_SIGNATURE) p = candidate;
    }
    if (!p) {
      o.private_error = "the printer's driver gave no settings of its own, so --pages-per-sheet and --reverse "
                        "cannot be applied";
      return;
    }
    if (o.pages_per_sheet) p->MultipleUp = WORD(o.pages_per_sheet);
    if (o.reverse) p->option_Opposite = 1;
  }
}

// One picture page: the printable area itself when it was rendered as that; 1:1 and centred when it is
// a PDF page that fits at the device's resolution; else scaled to fit with its proportions kept.
// The picture is handed back so that its pixels can be reused once the page is done.
std::shared_ptr<winp::print::Image> place_picture(DisplayList& page, printdoc::GreyImage& g, LONG w, LONG h,
                                                  bool natural) {
  auto img = std::make_shared<winp::print::Image>();
  img->width = g.width;
  img->height = g.height;
  img->stride = g.stride;
  img->pixels = std::move(g.pixels);  // the page's pixels go to the display list as they are
  if (natural && g.width <= w && g.height <= h) {
    page.copy_image(img, POINTL{(w - g.width) / 2, (h - g.height) / 2});
    return img;
  }
  double s = std::min(double(w) / g.width, double(h) / g.height);
  LONG dw = std::max<LONG>(1, LONG(g.width * s)), dh = std::max<LONG>(1, LONG(g.height * s));
  LONG x = (w - dw) / 2, y = (h - dh) / 2;
  page.stretch_image(img, RECTL{x, y, x + dw, y + dh}, COLORONCOLOR);
  return img;
}

// The printable area, unpacked strip by strip as the page is played.
void place_packed(DisplayList& page, const std::shared_ptr<const printdoc::PackedPage>& packed) {
  page.copy_strips(POINTL{0, 0}, packed->width(), packed->height(), [packed](LONG top, winp::print::Image& strip) {
    for (LONG k = 0; k < strip.height; ++k)
      if (!packed->unpack_row(top + k, strip.row(k))) return false;
    return true;
  });
}

// A page as the worker renders it, ready to be placed.
struct Rendered {
  printdoc::GreyImage img;
  std::shared_ptr<printdoc::PackedPage> area;  // the printable area itself, to be copied as it is
  bool natural = false;                        // a PDF page with a size of its own
  std::string err;
  bool ok = false;
};

// Within this fraction of each side a PDF page is the size of the device's paper.
constexpr double kSameSize = 0.01;

// Renders page `i`: a PDF page of the device's paper size as just its printable area, at its offset on
// the paper, packed; any other page whole. `buffer` and `packed` are a spent page's, reused.
Rendered render_page(printdoc::PageSource& doc, int i, LONG dpi, const GDIINFO& gdi, LONG w, LONG h,
                     std::vector<uint8_t> buffer, std::shared_ptr<printdoc::PackedPage> packed) {
  Rendered r;
  double iw = 0, ih = 0;
  r.natural = doc.page_inches(i, iw, ih);
  const double pw = iw * dpi, ph = ih * dpi, sw = gdi.szlPhysSize.cx, sh = gdi.szlPhysSize.cy;
  if (r.natural && sw >= w && sh >= h && std::fabs(pw - sw) <= kSameSize * sw &&
      std::fabs(ph - sh) <= kSameSize * sh) {
    if (!packed) packed = std::make_shared<printdoc::PackedPage>();
    packed->reset(w);
    auto rows = [&](int, int count, const uint8_t* pixels, size_t stride) {
      for (int k = 0; k < count; ++k) packed->add_row(pixels + static_cast<size_t>(k) * stride);
    };
    if (doc.render_area_rows(i, double(dpi), gdi.ptlPhysOffset.x, gdi.ptlPhysOffset.y, w, h, rows, r.err)) {
      r.area = std::move(packed);
      r.ok = true;
      return r;
    }
    if (!r.err.empty()) return r;
  }
  r.img.pixels = std::move(buffer);
  r.ok = doc.render(i, double(dpi), r.img, r.err);
  return r;
}

// The driver's document sheet over the DEVMODE, driven by the steps of --properties (which may
// also write pictures of its pages). True with the sheet's DEVMODE after OK, false after Cancel.
bool edit_in_sheet(const Options& o, winp::print::DevmodeResult& dm) {
  std::ifstream in(o.properties, std::ios::binary);
  if (!in) fail("cannot read the steps file " + o.properties);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<winp::ui::Step> steps;
  std::string why;
  if (!winp::ui::parse_steps(text.str(), steps, &why)) fail("the steps file " + o.properties + ": " + why);

  HANDLE printer = nullptr;
  std::u16string name = o.printer;
  if (!OpenPrinterW(name.data(), &printer, nullptr))
    fail("cannot open the printer \"" + winp::u16_to_utf8(o.printer) + "\" (error " +
         std::to_string(GetLastError()) + ")");
  LONG size = DocumentPropertiesW(nullptr, printer, name.data(), nullptr, nullptr, 0);
  if (size <= 0) {
    ClosePrinter(printer);
    fail("the printer's driver gives no settings to show (error " + std::to_string(GetLastError()) + ")");
  }
  std::vector<BYTE> out(static_cast<size_t>(size));
  winp::ui::queue_steps(std::move(steps));
  LONG answer = DocumentPropertiesW(nullptr, printer, name.data(), reinterpret_cast<DEVMODEW*>(out.data()), dm.get(),
                                    DM_IN_PROMPT | DM_IN_BUFFER | DM_OUT_BUFFER);
  const DWORD error = GetLastError();
  const size_t left = winp::ui::steps_left();
  const std::vector<std::string> failed = winp::ui::step_failures();
  winp::ui::clear_steps();
  ClosePrinter(printer);
  // A step that found no control or a query with another answer: the sheet was not what the
  // steps expected, so nothing is printed from it.
  if (!failed.empty()) fail("a step of " + o.properties + " failed: " + failed.front());
  if (answer == IDCANCEL) return false;
  if (answer != IDOK)
    fail("the printer's driver showed no settings sheet (result " + std::to_string(answer) + ", error " +
         std::to_string(error) + ")");
  if (left) std::fprintf(stderr, "printdoc: %zu step(s) of %s were not played\n", left, o.properties.c_str());
  dm.bytes = std::move(out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The renderer's page-sized buffers come and go with every page: kept in the heap rather than
  // mapped and zeroed afresh each time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  Options o = parse(argc, argv);
  if (!o.root.empty()) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(o.root, ec);
    setenv("WINROOT", (ec ? o.root : abs.string()).c_str(), 1);
  }
  std::string why;
  if (!winp::root_ok(&why)) fail("no usable machine root (set WINROOT or --root): " + why);

  // Open the document first: a file that cannot be read costs no job.
  std::unique_ptr<printdoc::PageSource> doc;
  if (!o.test_page) {
    std::string err;
    doc = printdoc::open_document(o.file, err);
    if (!doc) fail(err);
  }

  DWORD err = 0;
  std::vector<Paper> papers;
  if (!o.paper_name.empty()) {
    papers = driver_papers(o.printer, &err);
    if (err == ERROR_INVALID_PRINTER_NAME)
      fail("cannot open the printer \"" + winp::u16_to_utf8(o.printer) + "\" (error " + std::to_string(err) +
           ")");
    o.paper = resolve_paper(o.paper_name, papers);
  }

  winp::print::DevmodeResult dm;
  Request request{o, papers};
  if (!winp::print::application_devmode(o.printer, apply_options, &request, dm, &err))
    fail("cannot open the printer \"" + winp::u16_to_utf8(o.printer) + "\" (error " + std::to_string(err) +
         ")");
  if (!o.private_error.empty()) fail(o.private_error);
  if (!o.properties.empty() && !edit_in_sheet(o, dm)) {
    std::printf("printdoc: the settings sheet was cancelled; nothing printed\n");
    return 0;
  }
  // The driver UI's merge takes no form name: it is written into the record the job gets.
  if (o.paper) write_form_name(dm.get(), papers);
  if (dm.source != "driver") {
    std::fprintf(stderr, "printdoc: %s; using %s\n", dm.why.c_str(),
                 dm.source == "printer" ? "the printer's stored default DEVMODE" : "a plain DEVMODE");
  } else if (!dm.why.empty()) {
    std::fprintf(stderr, "printdoc: %s\n", dm.why.c_str());
  }

  auto dc = DeviceContext::create(o.printer, dm.get(), &err);
  if (!dc)
    fail("cannot make a device context for \"" + winp::u16_to_utf8(o.printer) + "\" (error " +
         std::to_string(err) + ")");
  const LONG w = dc->page_width(), h = dc->page_height();
  const LONG dpi = LONG(dc->gdi_info().ulLogPixelsX ? dc->gdi_info().ulLogPixelsX : 600);

  std::string title = o.title;
  if (title.empty()) {
    title = o.test_page ? "Test page" : o.file;
    size_t slash = title.find_last_of('/');
    if (slash != std::string::npos) title = title.substr(slash + 1);
  }
  DWORD job = dc->start_doc(winp::utf8_to_u16(title));
  if (!job) fail("the printer refused the document (error " + std::to_string(GetLastError()) + ")");

  const int pages = o.test_page ? 1 : doc->page_count();
  std::printf("printdoc: printing \"%s\" to %s: %d page(s), %ld x %ld pixels at %ld dpi, %d cop%s\n",
              title.c_str(), winp::u16_to_utf8(o.printer).c_str(), pages, (long)w, (long)h, (long)dpi,
              reinterpret_cast<DEVMODEW*>(dm.bytes.data())->dmCopies,
              reinterpret_cast<DEVMODEW*>(dm.bytes.data())->dmCopies == 1 ? "y" : "ies");
  std::fflush(stdout);
  // Page i + 1 is rendered on a worker while the driver finishes page i: the worker starts once page
  // i's picture is on the driver's surface and renders into that picture's buffer, so one page is
  // held beside the surface, and its buffer goes from one page to the next. A page of the paper's
  // size is held packed (mostly white, it takes a small part of its pixels) and unpacked strip by
  // strip onto the surface.
  std::future<Rendered> ahead;
  std::vector<uint8_t> spare;
  std::shared_ptr<printdoc::PackedPage> spare_packed;
  auto render_ahead = [&](int i) {
    ahead = std::async(std::launch::async, render_page, std::ref(*doc), i, dpi, dc->gdi_info(), w, h,
                       std::move(spare), std::move(spare_packed));
    spare = {};
    spare_packed = nullptr;
  };
  if (!o.test_page && pages > 0) render_ahead(0);
  for (int i = 0; i < pages; ++i) {
    DisplayList page;
    std::shared_ptr<winp::print::Image> picture;
    std::shared_ptr<printdoc::PackedPage> area;
    if (o.test_page) {
      printdoc::build_test_page(page, w, h, dpi, o.printer);
    } else {
      Rendered r = ahead.get();
      if (!r.ok) {  // nothing is being rendered any more
        dc->abort_doc();
        fail("page " + std::to_string(i + 1) + ": " + r.err);
      }
      if (r.area) {
        area = std::move(r.area);
        place_packed(page, area);
      } else {
        picture = place_picture(page, r.img, w, h, r.natural);
      }
    }
    // Once the page is played the display list reads its picture no more.
    auto next = [&] {
      if (o.test_page || i + 1 >= pages || ahead.valid()) return;
      if (picture) spare = std::move(picture->pixels);
      if (area) spare_packed = std::move(area);
      render_ahead(i + 1);
    };
    const ULONG before = dc->pages_sent();
    const bool sent = dc->end_page(page, next);
    if (!sent) {
      if (dc->pages_sent() == before) {
        const DWORD e = GetLastError();
        if (ahead.valid()) ahead.wait();  // the worker ends before the process does
        dc->abort_doc();
        fail("job " + std::to_string(job) + " failed: page " + std::to_string(i + 1) + " could not be sent (" +
             error_text(e) + "); the job was removed");
      }
      std::fprintf(stderr, "printdoc: page %d: %lu drawing call(s) failed\n", i + 1,
                   (unsigned long)dc->failed_calls_last_page());
    }
    next();  // when the page was not played to its end
    std::printf("printdoc: page %d of %d sent\n", i + 1, pages);
    std::fflush(stdout);
    page = DisplayList();
  }
  // The job counts as printed only when the spooler says so: a job whose writes failed (a full
  // disk) is marked in error, and its file holds only what was written.
  const bool ended = dc->end_doc();
  const DWORD end_error = ended ? 0 : GetLastError();
  const JobState st = job_state(dc->printer(), job);
  if (!ended || !st.known || (st.status & JOB_STATUS_ERROR) || !(st.status & JOB_STATUS_PRINTED)) {
    std::string what = "job " + std::to_string(job) + " failed: ";
    what += ended ? "the spooler did not mark it printed" : "the document could not be ended (" + error_text(end_error) + ")";
    if (st.known && (st.status & JOB_STATUS_ERROR))
      what += "; the job is marked in error and " + winp::job_data_path(job) + " holds only the " +
              std::to_string(st.size) + " bytes written";
    fail(what);
  }
  dc.reset();
  std::printf("printdoc: job %lu done: %s\n", (unsigned long)job, winp::job_data_path(job).c_str());
  return 0;
}
