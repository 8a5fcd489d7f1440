// Client GDI: device contexts over pixel surfaces, bitmaps and DIB sections, brushes, pens,
// regions, block transfers and the coordinate mapping of a DC. Pixels go through the engine's
// services (win/ddi.h), so the client and the engine share one raster core.
#pragma once

#include <win/types.h>
#include <win/ddi.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: rows top-down
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

// The 12-byte header of the oldest BMP files, and its colour entries.
typedef struct tagBITMAPCOREHEADER {
  DWORD bcSize;
  WORD bcWidth;
  WORD bcHeight;
  WORD bcPlanes;
  WORD bcBitCount;
} BITMAPCOREHEADER, *PBITMAPCOREHEADER, *LPBITMAPCOREHEADER;

typedef struct tagRGBTRIPLE {
  BYTE rgbtBlue;
  BYTE rgbtGreen;
  BYTE rgbtRed;
} RGBTRIPLE;

typedef struct tagBITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
} BITMAP, *PBITMAP, *LPBITMAP;

typedef struct tagLOGBRUSH {
  UINT lbStyle;
  COLORREF lbColor;
  ULONG_PTR lbHatch;
} LOGBRUSH;

typedef struct tagXFORM {
  FLOAT eM11, eM12, eM21, eM22, eDx, eDy;
} XFORM, *LPXFORM;

// The bitmap records are read from files and resources as they lie there.
static_assert(sizeof(RGBQUAD) == 4 && sizeof(BITMAPINFOHEADER) == 40 &&
              offsetof(BITMAPINFOHEADER, biClrImportant) == 36);
static_assert(sizeof(BITMAPINFO) == 44 && offsetof(BITMAPINFO, bmiColors) == 40);
static_assert(sizeof(BITMAPCOREHEADER) == 12 && sizeof(RGBTRIPLE) == 3);
static_assert(sizeof(BITMAP) == 32 && offsetof(BITMAP, bmBits) == 24 && sizeof(LOGBRUSH) == 16 && sizeof(XFORM) == 24);

#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L
#define DIB_RGB_COLORS 0

// Object types (GetObjectType).
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_DC 3
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define OBJ_REGION 8
#define OBJ_MEMDC 10

// Stock objects.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8

// Brush and pen styles.
#define BS_SOLID 0
#define BS_NULL 1
#define BS_HOLLOW BS_NULL
#define BS_PATTERN 3
#define PS_SOLID 0
#define PS_NULL 5

// Raster operations (ternary codes with their operation numbers).
#define SRCCOPY 0x00CC0020
#define SRCPAINT 0x00EE0086
#define SRCAND 0x008800C6
#define SRCINVERT 0x00660046
#define SRCERASE 0x00440328
#define NOTSRCCOPY 0x00330008
#define NOTSRCERASE 0x001100A6
#define MERGECOPY 0x00C000CA
#define MERGEPAINT 0x00BB0226
#define PATCOPY 0x00F00021
#define PATPAINT 0x00FB0A09
#define PATINVERT 0x005A0049
#define DSTINVERT 0x00550009
#define BLACKNESS 0x00000042
#define WHITENESS 0x00FF0062

// Background modes, text alignment, layout, graphics and map modes.
#define TRANSPARENT 1
#define OPAQUE 2
#define TA_LEFT 0
#define TA_RIGHT 2
#define TA_CENTER 6
#define TA_TOP 0
#define TA_BOTTOM 8
#define TA_BASELINE 24
#define TA_RTLREADING 256
#define LAYOUT_RTL 0x00000001
#define LAYOUT_BITMAPORIENTATIONPRESERVED 0x00000008
#define GDI_ERROR 0xFFFFFFFFL
#define GM_COMPATIBLE 1
#define GM_ADVANCED 2
#define MM_TEXT 1
#define MM_LOMETRIC 2
#define MM_HIMETRIC 3
#define MM_LOENGLISH 4
#define MM_HIENGLISH 5
#define MM_TWIPS 6
#define MM_ISOTROPIC 7
#define MM_ANISOTROPIC 8

// Regions.
#define ERROR 0
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3
#define RGN_AND 1
#define RGN_COPY 5

// GetDeviceCaps.
#define HORZSIZE 4
#define VERTSIZE 6
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define NUMCOLORS 24
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// System colours.
#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_CAPTIONTEXT 9
#define COLOR_ACTIVEBORDER 10
#define COLOR_INACTIVEBORDER 11
#define COLOR_APPWORKSPACE 12
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_BTNSHADOW 16
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_3DDKSHADOW 21
#define COLOR_3DLIGHT 22
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24
#define COLOR_3DFACE COLOR_BTNFACE
#define COLOR_3DSHADOW COLOR_BTNSHADOW
#define COLOR_3DHIGHLIGHT COLOR_BTNHIGHLIGHT

#define CLR_INVALID 0xFFFFFFFF

// Device contexts. A memory DC starts with a 1 x 1 monochrome bitmap selected.
WINP_API HDC WINAPI CreateCompatibleDC(HDC hdc);
WINP_API BOOL WINAPI DeleteDC(HDC hdc);
WINP_API int WINAPI SaveDC(HDC hdc);
WINP_API BOOL WINAPI RestoreDC(HDC hdc, int saved);  // negative: relative to the latest
WINP_API int WINAPI GetDeviceCaps(HDC hdc, int index);

// Window DCs draw into the top-level window's surface at the window's client area.
WINP_API HDC WINAPI GetDC(HWND hwnd);
WINP_API int WINAPI ReleaseDC(HWND hwnd, HDC hdc);

// Objects.
WINP_API HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ obj);
WINP_API BOOL WINAPI DeleteObject(HGDIOBJ obj);
WINP_API int WINAPI GetObjectW(HGDIOBJ obj, int size, LPVOID out);
WINP_API DWORD WINAPI GetObjectType(HGDIOBJ obj);
WINP_API HGDIOBJ WINAPI GetStockObject(int index);
WINP_API HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type);
WINP_API HBITMAP WINAPI CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits);
WINP_API HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int width, int height);
WINP_API HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO* bmi, UINT usage, void** bits, HANDLE section,
                                         DWORD offset);
WINP_API int WINAPI GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO bmi, UINT usage);
WINP_API int WINAPI SetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT lines, const void* bits, const BITMAPINFO* bmi,
                              UINT usage);
WINP_API int WINAPI SetDIBitsToDevice(HDC hdc, int x, int y, DWORD cx, DWORD cy, int xsrc, int ysrc, UINT start,
                                      UINT lines, const void* bits, const BITMAPINFO* bmi, UINT usage);
WINP_API int WINAPI StretchDIBits(HDC hdc, int x, int y, int cx, int cy, int xsrc, int ysrc, int src_cx, int src_cy,
                                  const void* bits, const BITMAPINFO* bmi, UINT usage, DWORD rop);
WINP_API HBRUSH WINAPI CreateSolidBrush(COLORREF color);
WINP_API HBRUSH WINAPI CreatePatternBrush(HBITMAP hbm);
WINP_API HPEN WINAPI CreatePen(int style, int width, COLORREF color);
WINP_API HRGN WINAPI CreateRectRgn(int left, int top, int right, int bottom);
WINP_API int WINAPI SelectClipRgn(HDC hdc, HRGN hrgn);  // the region is copied; null removes the clip
WINP_API int WINAPI GetClipBox(HDC hdc, LPRECT rc);
WINP_API DWORD WINAPI GetSysColor(int index);
WINP_API HBRUSH WINAPI GetSysColorBrush(int index);

// Attributes.
WINP_API COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color);
WINP_API COLORREF WINAPI GetBkColor(HDC hdc);
WINP_API COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color);
WINP_API COLORREF WINAPI GetTextColor(HDC hdc);
WINP_API int WINAPI SetBkMode(HDC hdc, int mode);
WINP_API int WINAPI GetBkMode(HDC hdc);
WINP_API UINT WINAPI SetTextAlign(HDC hdc, UINT align);
WINP_API UINT WINAPI GetTextAlign(HDC hdc);
WINP_API int WINAPI SetStretchBltMode(HDC hdc, int mode);
WINP_API DWORD WINAPI SetLayout(HDC hdc, DWORD layout);
WINP_API DWORD WINAPI GetLayout(HDC hdc);

// Coordinates: world transform (GM_ADVANCED), then window to viewport, then the layout's mirror.
WINP_API int WINAPI SetGraphicsMode(HDC hdc, int mode);
WINP_API BOOL WINAPI SetWorldTransform(HDC hdc, const XFORM* xf);
WINP_API int WINAPI SetMapMode(HDC hdc, int mode);
WINP_API BOOL WINAPI SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT old);
WINP_API BOOL WINAPI SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT old);
WINP_API BOOL WINAPI SetWindowExtEx(HDC hdc, int x, int y, LPSIZE old);
WINP_API BOOL WINAPI SetViewportExtEx(HDC hdc, int x, int y, LPSIZE old);
WINP_API BOOL WINAPI DPtoLP(HDC hdc, LPPOINT pts, int count);
WINP_API BOOL WINAPI LPtoDP(HDC hdc, LPPOINT pts, int count);

// Drawing.
WINP_API BOOL WINAPI BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int xsrc, int ysrc, DWORD rop);
WINP_API BOOL WINAPI StretchBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int xsrc, int ysrc, int src_cx,
                                int src_cy, DWORD rop);
WINP_API BOOL WINAPI PatBlt(HDC hdc, int x, int y, int cx, int cy, DWORD rop);
WINP_API int WINAPI FillRect(HDC hdc, const RECT* rc, HBRUSH hbr);
WINP_API int WINAPI FrameRect(HDC hdc, const RECT* rc, HBRUSH hbr);
WINP_API BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom);
WINP_API BOOL WINAPI Ellipse(HDC hdc, int left, int top, int right, int bottom);
WINP_API BOOL WINAPI MoveToEx(HDC hdc, int x, int y, LPPOINT old);
WINP_API BOOL WINAPI LineTo(HDC hdc, int x, int y);
WINP_API BOOL WINAPI Polyline(HDC hdc, const POINT* pts, int count);

// Fonts and text. Faces come from the layer's own font set (the project's fonts only), so every
// machine lays text out alike; a face name is a family name, never a pattern.
typedef struct tagTEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
} TEXTMETRICW, *PTEXTMETRICW, *LPTEXTMETRICW;
typedef struct tagNEWTEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
  DWORD ntmFlags;
  UINT ntmSizeEM;
  UINT ntmCellHeight;
  UINT ntmAvgWidth;
} NEWTEXTMETRICW;
typedef struct tagFONTSIGNATURE {
  DWORD fsUsb[4];
  DWORD fsCsb[2];
} FONTSIGNATURE;
typedef struct tagNEWTEXTMETRICEXW {
  NEWTEXTMETRICW ntmTm;
  FONTSIGNATURE ntmFontSig;
} NEWTEXTMETRICEXW;
#define LF_FULLFACESIZE 64
typedef struct tagENUMLOGFONTW {
  LOGFONTW elfLogFont;
  WCHAR elfFullName[LF_FULLFACESIZE];
  WCHAR elfStyle[LF_FACESIZE];
} ENUMLOGFONTW, *LPENUMLOGFONTW;
typedef struct tagENUMLOGFONTEXW {
  LOGFONTW elfLogFont;
  WCHAR elfFullName[LF_FULLFACESIZE];
  WCHAR elfStyle[LF_FACESIZE];
  WCHAR elfScript[LF_FACESIZE];
} ENUMLOGFONTEXW, *LPENUMLOGFONTEXW;
typedef int(CALLBACK* FONTENUMPROCW)(const LOGFONTW* lf, const TEXTMETRICW* tm, DWORD font_type, LPARAM lparam);
static_assert(sizeof(TEXTMETRICW) == 60 && offsetof(TEXTMETRICW, tmItalic) == 52);
static_assert(sizeof(NEWTEXTMETRICW) == 76 && sizeof(NEWTEXTMETRICEXW) == 100);
static_assert(sizeof(ENUMLOGFONTW) == 284 && sizeof(ENUMLOGFONTEXW) == 348);
#define RASTER_FONTTYPE 0x0001
#define DEVICE_FONTTYPE 0x0002
#define TRUETYPE_FONTTYPE 0x0004
#define FW_DONTCARE 0
#define FW_THIN 100
#define FW_LIGHT 300
#define FW_NORMAL 400
#define FW_MEDIUM 500
#define FW_SEMIBOLD 600
#define FW_BOLD 700
#define FW_HEAVY 900
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define SYMBOL_CHARSET 2
#define SHIFTJIS_CHARSET 128
#define HANGUL_CHARSET 129
#define GB2312_CHARSET 134
#define CHINESEBIG5_CHARSET 136
#define OEM_CHARSET 255
#define OUT_DEFAULT_PRECIS 0
#define OUT_TT_PRECIS 4
#define OUT_TT_ONLY_PRECIS 7
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define ANTIALIASED_QUALITY 4
#define DEFAULT_PITCH 0
#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define FF_DONTCARE 0x00
#define FF_ROMAN 0x10
#define FF_SWISS 0x20
#define FF_MODERN 0x30
#define TMPF_FIXED_PITCH 0x01
#define TMPF_VECTOR 0x02
#define TMPF_TRUETYPE 0x04
// Stock fonts.
#define OEM_FIXED_FONT 10
#define ANSI_FIXED_FONT 11
#define ANSI_VAR_FONT 12
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17
// ExtTextOutW options.
#define ETO_OPAQUE 0x0002
#define ETO_CLIPPED 0x0004
#define ETO_RTLREADING 0x0080
#define ETO_NUMERICSLOCAL 0x0400
// DrawTextW formats.
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_NOCLIP 0x00000100
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800
#define DT_EDITCONTROL 0x00002000
#define DT_END_ELLIPSIS 0x00008000
#define DT_RTLREADING 0x00020000
WINP_API HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lf);
WINP_API HFONT WINAPI CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                                  DWORD underline, DWORD strike_out, DWORD charset, DWORD out_precision,
                                  DWORD clip_precision, DWORD quality, DWORD pitch_and_family, LPCWSTR face);
WINP_API int WINAPI EnumFontFamiliesW(HDC hdc, LPCWSTR family, FONTENUMPROCW proc, LPARAM lparam);
WINP_API int WINAPI EnumFontFamiliesExW(HDC hdc, LPLOGFONTW lf, FONTENUMPROCW proc, LPARAM lparam, DWORD flags);
WINP_API BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW tm);
WINP_API int WINAPI GetTextFaceW(HDC hdc, int count, LPWSTR face);
WINP_API BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, LPSIZE size);
WINP_API BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count);
WINP_API BOOL WINAPI ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rc, LPCWSTR text, UINT count,
                                 const INT* dx);
// Lays out within rc (a count of -1: up to the NUL); returns the height drawn, 0 on failure.
WINP_API int WINAPI DrawTextW(HDC hdc, LPCWSTR text, int count, LPRECT rc, UINT format);
// A printer information context: CreateDCW(L"WINSPOOL", queue, nullptr, devmode).
WINP_API HDC WINAPI CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR output, const DEVMODEW* devmode);
// Icons. A loaded icon owns its pixels (colour and mask), whatever module it came from.
#define DI_MASK 0x0001
#define DI_IMAGE 0x0002
#define DI_NORMAL 0x0003
#define DI_DEFAULTSIZE 0x0008
// The system's icons: plain built-in pictures of SM_CXICON x SM_CYICON.
#ifndef IDI_APPLICATION
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_HAND MAKEINTRESOURCEW(32513)
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEW(32515)
#define IDI_ASTERISK MAKEINTRESOURCEW(32516)
#define IDI_WINLOGO MAKEINTRESOURCEW(32517)
#define IDI_SHIELD MAKEINTRESOURCEW(32518)
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_ERROR IDI_HAND
#define IDI_INFORMATION IDI_ASTERISK
#endif
WINP_API HICON WINAPI LoadIconW(HINSTANCE inst, LPCWSTR name);
WINP_API BOOL WINAPI DestroyIcon(HICON icon);
WINP_API BOOL WINAPI DrawIcon(HDC hdc, int x, int y, HICON icon);
WINP_API BOOL WINAPI DrawIconEx(HDC hdc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker,
                                UINT flags);
// Pictures. A bitmap resource holds the whole .bmp file (its file header is skipped); LoadImageW
// reads bitmaps from resources or, with LR_LOADFROMFILE, from a .bmp file. Pictures of one bit
// per pixel load as monochrome bitmaps, all others as 32-bit ones. IMAGE_ICON takes the image of
// an RT_GROUP_ICON resource or an .ico file nearest the size asked for (0: SM_CXICON with
// LR_DEFAULTSIZE, else the image's own) and scales it to that size.
#ifndef LR_LOADFROMFILE
#define LR_DEFAULTCOLOR 0x0000
#define LR_LOADFROMFILE 0x0010
#define LR_DEFAULTSIZE 0x0040
#define LR_CREATEDIBSECTION 0x2000
#define LR_SHARED 0x8000
#endif
WINP_API HBITMAP WINAPI LoadBitmapW(HINSTANCE inst, LPCWSTR name);
WINP_API HANDLE WINAPI LoadImageW(HINSTANCE inst, LPCWSTR name, UINT type, int cx, int cy, UINT flags);

#ifdef __cplusplus
}  // extern "C"
#endif
