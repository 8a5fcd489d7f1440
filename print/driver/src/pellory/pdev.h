// The renderer's per-device-context record and the settings, geometry and capability routines
// that fill it from the driver DEVMODE.
#pragma once

#include <backend_abi.h>
#include <driver_devmode.h>
#include <win/ddi.h>
#include <win/devmode.h>
#include <win/types.h>

#include <cstddef>

namespace pellory {

inline constexpr DWORD kPdevHead = 0x73745044;  // "DPts"
inline constexpr DWORD kPdevTail = 0x656E5044;  // "DPne"
inline constexpr LONG kResolution = 600;

// Effect bits taken from the DEVMODE.
inline constexpr DWORD kEffectLighten = 1;  // never set from a DEVMODE
inline constexpr DWORD kEffectNegative = 2;
inline constexpr DWORD kEffectRotate180 = 4;
inline constexpr DWORD kEffectMirror = 8;

// Printer paper code of A5 fed short edge first.
inline constexpr WORD kPrinterCodeA5Rotated = 18;

struct WatermarkSettings {
  DWORD kind;  // 0 none, 1 text, 2 picture
  BOOL first_page_only;
  WCHAR text[64];
  WCHAR face[32];
  LONG font_size;
  DWORD style;  // 1 bold, 2 italic
  LONG angle;   // degrees
  LONG darkness;  // percent: 10, 30, 50, 70 or 90
  BOOL custom_position;
  LONG x_percent;
  LONG y_percent;
  WCHAR picture[260];
  BOOL transparent;
};

struct DriverPdev {
  DWORD head;  // kPdevHead
  DWORD size;  // sizeof(DriverPdev)

  HANDLE printer;
  HDEV hdev;
  DWORD job_id;
  SURFOBJ* last_surface;

  DWORD sheets_sent;
  DWORD pages_started;

  // Engine objects.
  HPALETTE palette;
  HSURF bitmap;         // the engine bitmap over surface_bits
  SURFOBJ* bitmap_so;   // locked
  HSURF device_surface;

  // Buffers: 8-bit grey, top-down, row stride = width.
  BYTE* surface_bits;
  BYTE* sheet_bits;  // == surface_bits unless pages per sheet compose a sheet
  size_t surface_bytes;
  LONG surface_width;   // the buffer's size as DrvEnableSurface made it
  LONG surface_height;
  // A sheet's one-bit bitmap and its reduced grey copy, kept from sheet to sheet of the job.
  BYTE* halftone_bits;
  size_t halftone_bytes;
  BYTE* placed_bits;
  size_t placed_bytes;

  ULONG bpp_code;  // BMF_8BPP
  ULONG dither_cx;
  ULONG dither_cy;

  // Geometry in 600-dpi pixels.
  LONG paper_width;
  LONG paper_height;
  LONG printable_width;  // after scaling: the page surface's size
  LONG printable_height;
  LONG fixed_sheet_width;
  LONG fixed_sheet_height;
  LONG sheet_width;  // current: exchanged when a landscape page is turned upright
  LONG sheet_height;
  LONG x_res;
  LONG y_res;

  // From the paper table.
  SHORT paper_code;
  WORD printer_paper_code;
  WORD extra_code1;
  WORD extra_code2;

  // Settings from the DEVMODE.
  BOOL dpi1200;
  SHORT orientation;  // 1 portrait, 2 landscape
  DWORD paper_source;  // 2 upper, 1 manual, 0 other
  DWORD pages_per_sheet;
  DWORD page_order;    // 1..6
  BOOL cell_border;
  DWORD poster_mode;   // 1 none, 2 the 2 x 2 poster
  double zoom;         // percent
  double public_scale; // percent
  DWORD effects;
  BYTE density;
  WORD media_type;
  DWORD feed_orientation;
  DWORD duplex_mode;  // 0 none, 1 short-edge turn, 2 long-edge turn
  SHORT copies;
  BOOL collate;
  BOOL reverse_order;
  WatermarkSettings watermark;
  BOOL banding;
  DWORD two_up_code;  // 1..4, the 2-up arrangement

  // The DEVMODE the settings were read from, whole. `devmode_whole` tells whether the caller's
  // DEVMODE carried all of it; otherwise the private part holds defaults.
  BOOL devmode_whole;
  DriverDevmode devmode;

  // Job state of the page flow.
  BOOL job_started;
  HMODULE backend;  // the job-language back-end, loaded at the first page, never unloaded
  LONG band;        // bands of the current page sent so far
  // Replay files: every spooled sheet's bytes back to back in "ps", the job header in "head".
  HANDLE sheet_file;
  HANDLE header_file;
  char sheet_path[260];
  char header_path[260];
  LONG spool_index;  // sheets spooled since the last reset
  DWORD sheet_sizes[kSpoolSheetEntries];  // bytes of each spooled sheet; the first 0 ends the list
  // Pages-per-sheet store "pn": the cells of the current sheet.
  HANDLE nup_file;
  char nup_path[260];
  DWORD nup_offset;  // bytes stored for the current sheet
  DWORD nup_count;   // pages stored for the current sheet
  struct NupSlot {
    DWORD row_bytes;  // 0: empty
    DWORD rows;
    DWORD bytes;
    DWORD offset;
    DWORD orientation;  // of the document when stored
  } nup_slots[9];
  // The watermark picture file, read at the first page that needs it and kept for the job: the
  // bytes start at watermark_picture + watermark_picture_shift. Tried once per job, failed or not.
  BYTE* watermark_picture;
  size_t watermark_picture_bytes;
  size_t watermark_picture_shift;
  BOOL watermark_picture_tried;

  DWORD tail;  // kPdevTail
};

// The renderer's paper table: sizes in 0.1 mm, margin in mm on each side.
struct PaperRow {
  SHORT code;  // DEVMODE paper code; -1 ends the table
  SHORT width;
  SHORT length;
  SHORT margin;
  WORD printer_code;
  BOOL manual_feed;
  WORD extra1;
  WORD extra2;
};
inline constexpr int kPaperTableRows = 27;  // 26 papers and the end row
extern const PaperRow PaperTable[kPaperTableRows];
const PaperRow* FindPaper(SHORT code);

// The record of a surface, checked; null (ERROR_INVALID_HANDLE) for a foreign or damaged one and
// (without an error) when the job was aborted.
DriverPdev* PdevFromSurface(SURFOBJ* pso);
// The same check without side effects: is this one of ours?
bool IsPdev(const void* p);

BOOL ReadDevmodeSettings(DriverPdev* pdev, DEVMODEW* dm);
// Repairs the DEVMODE in place. True when it carries this driver's whole private part (then
// repaired); a shorter one has only its public paper fields repaired.
bool RepairPrivateDevmode(DEVMODEW* dm);
// The printer's default DEVMODE from the spooler (a heap copy, free with std::free), or null.
DEVMODEW* FetchDefaultDevmode(HANDLE printer);
void ComputePageGeometry(DriverPdev* pdev, const DEVMODEW* dm);
void FillGdiInfo(const DriverPdev* pdev, ULONG size, GDIINFO* out);
BOOL FillDevInfo(DriverPdev* pdev, ULONG size, DEVINFO* out);

// The spooler's printer-driver directory followed by "\3".
BOOL GetBackendDirectory(WCHAR* buffer, DWORD capacity);
// The queue's rendering driver file name without directory and extension.
BOOL GetDriverBaseName(HANDLE printer, WCHAR* buffer, DWORD capacity);

// Fills the private part with the settings core's defaults for every field the renderer reads.
void SetRendererPrivateDefaults(PrivateDevmode* priv);

}  // namespace pellory
