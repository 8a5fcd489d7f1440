// The graphics engine's side of the device-driver interface: the objects a printer graphics driver
// receives (surfaces, clips, brushes, translations, paths, fonts and strings), the records it fills
// (GDIINFO, DEVINFO, its DDI function table) and the engine services it calls (Eng*, *OBJ_*).
// Layouts are those of 64-bit Windows. The layer's own calls around the engine are in winp/ddi.h.
#pragma once

#include "win/devmode.h"
#include "win/types.h"

// These scalars are 32-bit even on a 64-bit host, because the layout assertions further down count
// on it. POINTFIX, for one, must come to 8 bytes from two FIX members. Building them on the host's
// own long would shift the fields of the records that use them.
typedef ULONG FLONG;
// A 28.4 number is the pixel coordinate times 16, so 1.5 pixels is stored as 24 and -0.25 as -4.
// Shift or divide by 16 before mixing it with the whole-pixel LONGs of RECTL and POINTL.
typedef LONG FIX;
typedef ULONG ROP4;
typedef ULONG MIX;
typedef ULONG HGLYPH;
typedef FLOAT FLOATL;
typedef USHORT COLOR16;
// A decimal fraction with four implied places: a gamma of 1.0 is stored as 10000 and a
// chromaticity of 0.3127 as 3127.
typedef LONG LDECI4;
// Like FARPROC, void (*)() so that a driver's table entries cast to and from it without warnings.
typedef void(APIENTRY* PFN)();

// HSURF and HDEV name engine objects. DHSURF and DHPDEV are values the driver chooses: it gives a
// DHPDEV back from DrvEnablePDEV and passes a DHSURF to EngCreateDeviceSurface, and they come back
// to it in later calls and in SURFOBJ.
DECLARE_HANDLE(HSURF);
DECLARE_HANDLE(DHSURF);
DECLARE_HANDLE(DHPDEV);
DECLARE_HANDLE(HDEV);

typedef POINTL* PPOINTL;
typedef SIZEL* PSIZEL;

// ---------------------------------------------------------------------------------------------
// Small records.

typedef struct _POINTFIX {
  FIX x;  // 28.4 fixed point
  FIX y;
} POINTFIX, *PPOINTFIX;

// Edges are in the same 28.4 units as POINTFIX, so a right edge at pixel 10 reads 160.
// PATHOBJ_vGetBounds fills one of these.
typedef struct _RECTFX {
  FIX xLeft;
  FIX yTop;
  FIX xRight;
  FIX yBottom;
} RECTFX, *PRECTFX;

// The union carries no tag. In LINEATTRS the LA_GEOMETRIC bit of fl decides which member is valid:
// e for geometric lines, l for cosmetic ones. Reading the wrong member reinterprets the bits, so a
// float 1.0 would appear as the integer 0x3F800000.
typedef union _FLOAT_LONG {
  FLOATL e;
  LONG l;
} FLOAT_LONG, *PFLOAT_LONG;

#ifndef WINP_BLENDFUNCTION_DEFINED
#define WINP_BLENDFUNCTION_DEFINED
// SourceConstantAlpha scales the whole source, 255 leaving it at full strength. With AC_SRC_ALPHA
// in AlphaFormat each source pixel also brings its own alpha, and its colour channels are expected
// to be already multiplied by it.
typedef struct _BLENDFUNCTION {
  BYTE BlendOp;
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;
  BYTE AlphaFormat;
} BLENDFUNCTION, *PBLENDFUNCTION;
#endif
#ifndef AC_SRC_OVER
#define AC_SRC_OVER 0x00
#endif
#ifndef AC_SRC_ALPHA
#define AC_SRC_ALPHA 0x01
#endif

typedef struct _BLENDOBJ {
  BLENDFUNCTION BlendFunction;
} BLENDOBJ, *PBLENDOBJ;

#ifndef WINP_TRIVERTEX_DEFINED
#define WINP_TRIVERTEX_DEFINED
// The guard around this record also covers the two mesh records below. A header that defines
// WINP_TRIVERTEX_DEFINED first must therefore supply all three types. An 8-bit channel goes into
// the high byte of a COLOR16, so 0x80 becomes 0x8000.
typedef struct _TRIVERTEX {
  LONG x;
  LONG y;
  COLOR16 Red;  // 0x0000..0xFF00
  COLOR16 Green;
  COLOR16 Blue;
  COLOR16 Alpha;
} TRIVERTEX, *PTRIVERTEX;

// The members are indexes into the TRIVERTEX array passed with the mesh, not coordinates, so each
// must be below nVertex.
typedef struct _GRADIENT_RECT {
  ULONG UpperLeft;
  ULONG LowerRight;
} GRADIENT_RECT, *PGRADIENT_RECT;

// With three indexes this record is 12 bytes against 8 for GRADIENT_RECT. pMesh is an untyped
// pointer, so ulMode alone tells which record it points to: three entries span 36 bytes for
// triangles but 24 for rectangles.
typedef struct _GRADIENT_TRIANGLE {
  ULONG Vertex1;
  ULONG Vertex2;
  ULONG Vertex3;
} GRADIENT_TRIANGLE, *PGRADIENT_TRIANGLE;
#endif
#ifndef GRADIENT_FILL_RECT_H
#define GRADIENT_FILL_RECT_H 0x00
#define GRADIENT_FILL_RECT_V 0x01
#define GRADIENT_FILL_TRIANGLE 0x02
#endif

#ifndef WINP_COLORADJUSTMENT_DEFINED
#define WINP_COLORADJUSTMENT_DEFINED
typedef struct tagCOLORADJUSTMENT {
  WORD caSize;
  WORD caFlags;
  WORD caIlluminantIndex;
  WORD caRedGamma;
  WORD caGreenGamma;
  WORD caBlueGamma;
  WORD caReferenceBlack;
  WORD caReferenceWhite;
  SHORT caContrast;
  SHORT caBrightness;
  SHORT caColorfulness;
  SHORT caRedGreenTint;
} COLORADJUSTMENT, *PCOLORADJUSTMENT;
#endif

#ifndef WINP_LOGFONTW_DEFINED
#define WINP_LOGFONTW_DEFINED
#ifndef LF_FACESIZE
#define LF_FACESIZE 32
#endif
// Five LONGs, eight BYTEs and 32 two-byte characters make 20 + 8 + 64 = 92 bytes. DEVINFO embeds
// three of these, so a change of LF_FACESIZE would move every field after its first font. The face
// name's 32 units include the terminator.
typedef struct tagLOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *PLOGFONTW, *LPLOGFONTW;
#endif

typedef struct _CIECHROMA {
  LDECI4 x;
  LDECI4 y;
  LDECI4 Y;
} CIECHROMA;

// Seven chromaticities of 12 bytes and nine single values of 4 give 84 + 36 = 120 bytes. GDIINFO
// embeds the record at offset 108, which puts its next field at 228.
typedef struct _COLORINFO {
  CIECHROMA Red;
  CIECHROMA Green;
  CIECHROMA Blue;
  CIECHROMA Cyan;
  CIECHROMA Magenta;
  CIECHROMA Yellow;
  CIECHROMA AlignmentWhite;
  LDECI4 RedGamma;
  LDECI4 GreenGamma;
  LDECI4 BlueGamma;
  LDECI4 MagentaInCyanDye;
  LDECI4 YellowInCyanDye;
  LDECI4 CyanInMagentaDye;
  LDECI4 YellowInMagentaDye;
  LDECI4 CyanInYellowDye;
  LDECI4 MagentaInYellowDye;
} COLORINFO, *PCOLORINFO;

// ---------------------------------------------------------------------------------------------
// Engine objects.

typedef struct _SURFOBJ {
  DHSURF dhsurf;  // the driver's handle of a device surface
  HSURF hsurf;
  DHPDEV dhpdev;  // the device record of the device the surface is associated with
  HDEV hdev;
  SIZEL sizlBitmap;
  ULONG cjBits;
  PVOID pvBits;   // start of the bit buffer (lowest address)
  // Row y starts at pvScan0 + y * lDelta in either orientation. Take a bottom-up 24-bit bitmap 5
  // pixels wide and 3 high: a row needs 15 bytes and is padded to 16, so pvScan0 is pvBits + 32
  // and lDelta is -16. Row 2 then lands on pvBits itself. Computing from pvBits with a positive
  // stride would flip the image.
  PVOID pvScan0;  // the first (top) scan line
  LONG lDelta;    // bytes from one scan line to the next (negative for bottom-up)
  ULONG iUniq;
  ULONG iBitmapFormat;  // BMF_*
  // Check this before touching pixels. STYPE_BITMAP is the kind whose bits lie in memory at
  // pvScan0, while a surface from EngCreateDeviceSurface is made without any bit pointer and is
  // known to the driver by dhsurf.
  USHORT iType;         // STYPE_*
  USHORT fjBitmap;      // BMF_TOPDOWN, ...
} SURFOBJ, *PSURFOBJ;

// iDComplexity says how much work clipping takes. DC_TRIVIAL needs none, DC_RECT means rclBounds
// is the entire clip, and DC_COMPLEX means rclBounds only encloses it, so the rectangles must be
// fetched with CLIPOBJ_cEnumStart and CLIPOBJ_bEnum.
typedef struct _CLIPOBJ {
  ULONG iUniq;
  RECTL rclBounds;
  BYTE iDComplexity;  // DC_TRIVIAL, DC_RECT, DC_COMPLEX
  BYTE iFComplexity;  // FC_RECT, FC_RECT4, FC_COMPLEX
  BYTE iMode;         // TC_RECTANGLES
  BYTE fjOptions;
} CLIPOBJ, *PCLIPOBJ;

// A variable-length record: c counts the rectangles that really follow, and arcl is declared with
// one only to give it a place. A buffer for n rectangles takes 4 + 16 * n bytes, so 20 of them
// need 324.
typedef struct _ENUMRECTS {
  ULONG c;
  RECTL arcl[1];
} ENUMRECTS, *PENUMRECTS;

// A driver tests iSolidColor first. For a pattern it calls BRUSHOBJ_pvGetRbrush, which has
// DrvRealizeBrush build the driver's form of the brush in memory from BRUSHOBJ_pvAllocRbrush.
// Using iSolidColor as a colour without that test would paint 0xFFFFFFFF for pattern brushes.
typedef struct _BRUSHOBJ {
  ULONG iSolidColor;  // colour index in the target's format, 0xFFFFFFFF for a pattern brush
  PVOID pvRbrush;     // the driver's realisation, set once BRUSHOBJ_pvGetRbrush has made it
  FLONG flColorType;
} BRUSHOBJ, *PBRUSHOBJ;

// For XO_TRIVIAL a pixel value passes unchanged. For XO_TABLE the result is pulXlate[i], with i
// below cEntries. Otherwise each colour goes through XLATEOBJ_iXlate.
typedef struct _XLATEOBJ {
  ULONG iUniq;
  FLONG flXlate;    // XO_TRIVIAL, XO_TABLE, XO_TO_MONO
  USHORT iSrcType;  // PAL_* of the source (obsolete in Windows, filled here)
  USHORT iDstType;
  ULONG cEntries;   // entries of pulXlate for XO_TABLE
  ULONG* pulXlate;
} XLATEOBJ, *PXLATEOBJ;

// Only a reserved word is exposed, so treat a pointer to this as an opaque token to hand on, as
// DrvStrokePath can do when it passes its pxo to EngStrokePath.
typedef struct _XFORMOBJ {
  ULONG ulReserved;
} XFORMOBJ, *PXFORMOBJ;

typedef struct _PATHOBJ {
  FLONG fl;  // PO_*
  ULONG cCurves;
} PATHOBJ, *PPATHOBJ;

// One batch of a path as PATHOBJ_bEnum returns it. With PD_BEZIERS the points come in threes, each
// curve starting at the last point before it. A batch that also has PD_BEGINSUBPATH spends its
// first point on the start, so 7 points are a start and two curves.
typedef struct _PATHDATA {
  FLONG flags;  // PD_*
  ULONG count;
  POINTFIX* pptfx;
} PATHDATA, *PPATHDATA;

// Without LA_GEOMETRIC the line is cosmetic, and the join, end cap and miter limit have no role.
// pstyle points to cstype dash lengths, whose union member follows the same bit as elWidth. The
// members end at byte 36, and pointer alignment rounds the size up to 40.
typedef struct _LINEATTRS {
  FLONG fl;  // LA_*
  ULONG iJoin;
  ULONG iEndCap;
  FLOAT_LONG elWidth;
  FLOATL eMiterLimit;
  ULONG cstype;
  PFLOAT_LONG pstyle;
  FLOAT_LONG elStyleState;
} LINEATTRS, *PLINEATTRS;

// iUniq identifies the realised font, which makes it the key for a driver's glyph cache.
// pvConsumer is the slot where the driver that draws the text can keep its own data for the font,
// while pvProducer belongs to whoever supplies the font.
typedef struct _FONTOBJ {
  ULONG iUniq;
  ULONG iFace;
  ULONG cxMax;
  FLONG flFontType;  // FO_*
  ULONG_PTR iTTUniq;
  ULONG_PTR iFile;
  SIZE sizLogResPpi;
  ULONG ulStyleSize;
  PVOID pvConsumer;
  PVOID pvProducer;
} FONTOBJ, *PFONTOBJ;

// One glyph's bits: rows of (sizlBitmap.cx + 7) / 8 bytes, top row first, most significant bit
// leftmost, 1 = ink. ptlOrigin is the bitmap's top-left corner relative to the glyph position.
typedef struct _GLYPHBITS {
  POINTL ptlOrigin;
  SIZEL sizlBitmap;
  // The bits begin at offset 16 and run past the declared byte. A glyph 10 wide and 12 high has
  // (10 + 7) / 8 = 2 bytes per row and 24 bytes of bits, so it takes 40 bytes. Adding them to
  // sizeof would count the 4 bytes from offset 16 twice.
  BYTE aj[1];
} GLYPHBITS, *PGLYPHBITS;

// Nothing in the union tells which pointer is held. It follows from the glyph mode in force: pgb
// for FO_GLYPHBITS and ppo for FO_PATHOBJ.
typedef union _GLYPHDEF {
  GLYPHBITS* pgb;
  PATHOBJ* ppo;
} GLYPHDEF, *PGLYPHDEF;

// To place a glyph bitmap, add the bitmap's ptlOrigin to ptl. With ptl at (100, 200) and an origin
// of (1, -9), the top-left pixel goes to (101, 191).
typedef struct _GLYPHPOS {
  HGLYPH hg;
  GLYPHDEF* pgdf;
  POINTL ptl;  // the glyph's position (its origin on the baseline) in device pixels
} GLYPHPOS, *PGLYPHPOS;

typedef struct _POINTQF {
  LARGE_INTEGER x;
  LARGE_INTEGER y;
} POINTQF, *PPOINTQF;

// Two units meet here: the fx members are 28.4 fixed point, while rclInk is in whole pixels. An
// fxD of 136 is therefore an advance of 8.5 pixels.
typedef struct _GLYPHDATA {
  GLYPHDEF gdf;
  HGLYPH hg;
  FIX fxD;
  FIX fxA;
  FIX fxAB;
  FIX fxInkTop;
  FIX fxInkBottom;
  RECTL rclInk;
  POINTQF ptqD;
} GLYPHDATA, *PGLYPHDATA;

// cGlyphs counts glyphs, which need not match the number of UTF-16 units in pwszOrg, so an index
// into one should not be used on the other. Text that arrives without pgp is walked with
// STROBJ_vEnumStart and then STROBJ_bEnum.
typedef struct _STROBJ {
  ULONG cGlyphs;
  FLONG flAccel;  // SO_*
  ULONG ulCharInc;
  RECTL rclBkGround;
  GLYPHPOS* pgp;  // every glyph at once (or null: enumerate with STROBJ_bEnum)
  LPWSTR pwszOrg;
} STROBJ, *PSTROBJ;

// ---------------------------------------------------------------------------------------------
// Records a driver fills or hands back.

typedef struct _GDIINFO {
  ULONG ulVersion;
  ULONG ulTechnology;
  // Size, resolution and pixel density describe one area and have to agree. At 600 pixels per
  // inch, a width of 4800 pixels is 8 inches, or about 203 millimetres.
  ULONG ulHorzSize;
  ULONG ulVertSize;
  ULONG ulHorzRes;
  ULONG ulVertRes;
  ULONG cBitsPixel;
  ULONG cPlanes;
  ULONG ulNumColors;
  ULONG flRaster;
  ULONG ulLogPixelsX;
  ULONG ulLogPixelsY;
  ULONG flTextCaps;
  ULONG ulDACRed;
  ULONG ulDACGreen;
  ULONG ulDACBlue;
  ULONG ulAspectX;
  ULONG ulAspectY;
  ULONG ulAspectXY;
  // The three step values scale dash patterns of cosmetic lines: one pixel along x advances the
  // pattern by xStyleStep / denStyleStep units. With 1, 1 and 3, a dash of one unit covers three
  // pixels. denStyleStep is a divisor and so must not be 0.
  LONG xStyleStep;
  LONG yStyleStep;
  LONG denStyleStep;
  // ptlPhysOffset is the unprintable margin at the top left, and szlPhysSize is the whole sheet,
  // both in device pixels. A sheet of 5100 by 6600 with a margin of 100 on every side leaves
  // ulHorzRes 4900 and ulVertRes 6400.
  POINTL ptlPhysOffset;
  SIZEL szlPhysSize;
  ULONG ulNumPalReg;
  COLORINFO ciDevice;
  ULONG ulDevicePelsDPI;
  ULONG ulPrimaryOrder;
  ULONG ulHTPatternSize;
  ULONG ulHTOutputFormat;
  ULONG flHTFlags;
  ULONG ulVRefresh;
  ULONG ulBltAlignment;
  ULONG ulPanningHorzRes;
  ULONG ulPanningVertRes;
  ULONG xPanningAlignment;
  ULONG yPanningAlignment;
  ULONG cxHTPat;
  ULONG cyHTPat;
  LPBYTE pHTPatA;
  LPBYTE pHTPatB;
  LPBYTE pHTPatC;
  ULONG flShadeBlend;
  ULONG ulPhysicalPixelCharacteristics;
  ULONG ulPhysicalPixelGamma;
} GDIINFO, *PGDIINFO;

// The driver fills this during DrvEnablePDEV, writing no more than cjDevInfo bytes. hpalDefault
// has to be a palette it has already made with EngCreatePalette, and it stays the driver's to
// delete. iDitherFormat takes a BMF_ value.
typedef struct _DEVINFO {
  FLONG flGraphicsCaps;
  LOGFONTW lfDefaultFont;
  LOGFONTW lfAnsiVarFont;
  LOGFONTW lfAnsiFixFont;
  ULONG cFonts;
  ULONG iDitherFormat;
  USHORT cxDither;
  USHORT cyDither;
  HPALETTE hpalDefault;
  FLONG flGraphicsCaps2;
} DEVINFO, *PDEVINFO;

// Each entry carries its own INDEX_ number, so a table can leave out the functions a driver does
// not implement. pfn has lost its real signature: it must be cast to the PFN_Drv type that matches
// iFunc before the call, since a wrong pairing compiles without complaint.
typedef struct _DRVFN {
  ULONG iFunc;
  PFN pfn;
} DRVFN, *PDRVFN;

// DrvEnableDriver fills this, with c counting the entries at pdrvfn. The engine reads the table
// after that call has returned, so it must have static lifetime rather than live on the driver's
// stack.
typedef struct tagDRVENABLEDATA {
  ULONG iDriverVersion;
  ULONG c;
  DRVFN* pdrvfn;
} DRVENABLEDATA, *PDRVENABLEDATA;

// Filled by DrvQueryPerBandInfo before a band is drawn. Setting bRepeatThisBand has the same band
// drawn again, which serves drivers that need several passes, such as one per colour plane.
typedef struct _PERBANDINFO {
  BOOL bRepeatThisBand;
  SIZEL szlBand;
  ULONG ulHorzRes;
  ULONG ulVertRes;
} PERBANDINFO, *PPERBANDINFO;

// These checks pin the binary layout shared with drivers, which read the records by offset. A
// changed member type or order stops the build here instead of corrupting fields at run time.
static_assert(sizeof(POINTFIX) == 8 && sizeof(RECTFX) == 16 && sizeof(BLENDOBJ) == 4);
static_assert(sizeof(TRIVERTEX) == 16 && sizeof(GRADIENT_RECT) == 8 && sizeof(GRADIENT_TRIANGLE) == 12);
static_assert(sizeof(COLORADJUSTMENT) == 24 && sizeof(LOGFONTW) == 92 && sizeof(COLORINFO) == 120);
// Four 8-byte handles put sizlBitmap at 32 and cjBits at 40. The 4 bytes after cjBits are padding,
// because pvBits needs 8-byte alignment and so starts at 48.
static_assert(sizeof(SURFOBJ) == 80 && offsetof(SURFOBJ, sizlBitmap) == 32 && offsetof(SURFOBJ, cjBits) == 40);
static_assert(offsetof(SURFOBJ, pvBits) == 48 && offsetof(SURFOBJ, pvScan0) == 56 && offsetof(SURFOBJ, lDelta) == 64);
static_assert(offsetof(SURFOBJ, iBitmapFormat) == 72 && offsetof(SURFOBJ, iType) == 76 &&
              offsetof(SURFOBJ, fjBitmap) == 78);
static_assert(sizeof(CLIPOBJ) == 24 && offsetof(CLIPOBJ, rclBounds) == 4 && offsetof(CLIPOBJ, iDComplexity) == 20);
static_assert(sizeof(ENUMRECTS) == 20);
static_assert(sizeof(BRUSHOBJ) == 24 && offsetof(BRUSHOBJ, pvRbrush) == 8 && offsetof(BRUSHOBJ, flColorType) == 16);
static_assert(sizeof(XLATEOBJ) == 24 && offsetof(XLATEOBJ, iSrcType) == 8 && offsetof(XLATEOBJ, cEntries) == 12 &&
              offsetof(XLATEOBJ, pulXlate) == 16);
static_assert(sizeof(PATHOBJ) == 8 && sizeof(PATHDATA) == 16 && offsetof(PATHDATA, pptfx) == 8);
static_assert(sizeof(LINEATTRS) == 40 && offsetof(LINEATTRS, pstyle) == 24 && offsetof(LINEATTRS, elStyleState) == 32);
static_assert(sizeof(FONTOBJ) == 64 && offsetof(FONTOBJ, iTTUniq) == 16 && offsetof(FONTOBJ, sizLogResPpi) == 32 &&
              offsetof(FONTOBJ, pvConsumer) == 48);
static_assert(sizeof(GLYPHBITS) == 20 && offsetof(GLYPHBITS, aj) == 16);
static_assert(sizeof(GLYPHPOS) == 24 && offsetof(GLYPHPOS, pgdf) == 8 && offsetof(GLYPHPOS, ptl) == 16);
static_assert(sizeof(GLYPHDATA) == 64 && offsetof(GLYPHDATA, rclInk) == 32 && offsetof(GLYPHDATA, ptqD) == 48);
static_assert(sizeof(STROBJ) == 48 && offsetof(STROBJ, rclBkGround) == 12 && offsetof(STROBJ, pgp) == 32 &&
              offsetof(STROBJ, pwszOrg) == 40);
// The first 22 members are 4 bytes each, which gives 88 for ptlPhysOffset. The last member ends at
// 316, and the pointers inside the record round its size up to 320.
static_assert(sizeof(GDIINFO) == 320 && offsetof(GDIINFO, ptlPhysOffset) == 88 && offsetof(GDIINFO, szlPhysSize) == 96 &&
              offsetof(GDIINFO, ulNumPalReg) == 104 && offsetof(GDIINFO, ciDevice) == 108 &&
              offsetof(GDIINFO, ulDevicePelsDPI) == 228 && offsetof(GDIINFO, ulHTOutputFormat) == 240 &&
              offsetof(GDIINFO, cxHTPat) == 272 && offsetof(GDIINFO, pHTPatA) == 280 &&
              offsetof(GDIINFO, flShadeBlend) == 304 && offsetof(GDIINFO, ulPhysicalPixelGamma) == 312);
static_assert(sizeof(DEVINFO) == 312 && offsetof(DEVINFO, lfDefaultFont) == 4 && offsetof(DEVINFO, cFonts) == 280 &&
              offsetof(DEVINFO, iDitherFormat) == 284 && offsetof(DEVINFO, cxDither) == 288 &&
              offsetof(DEVINFO, hpalDefault) == 296 && offsetof(DEVINFO, flGraphicsCaps2) == 304);
static_assert(sizeof(DRVFN) == 16 && sizeof(DRVENABLEDATA) == 16 && offsetof(DRVENABLEDATA, pdrvfn) == 8);
static_assert(sizeof(PERBANDINFO) == 20 && offsetof(PERBANDINFO, szlBand) == 4 && offsetof(PERBANDINFO, ulVertRes) == 16);

// ---------------------------------------------------------------------------------------------
// Constants.

#define DDI_DRIVER_VERSION_NT4 0x00020000
// Interface versions are compared as numbers: the engine passes its own as iEngineVersion, and the
// driver reports the one it follows in iDriverVersion.
#define DDI_DRIVER_VERSION_NT5 0x00030000
// This goes into GDIINFO.ulVersion and is a separate number from the DDI version above. The two
// are not interchangeable.
#define GDI_DRIVER_VERSION 0x4000
#define DRVQUERY_USERMODE 1

// DDI function indexes.
#define INDEX_DrvEnablePDEV 0L
#define INDEX_DrvCompletePDEV 1L
#define INDEX_DrvDisablePDEV 2L
#define INDEX_DrvEnableSurface 3L
#define INDEX_DrvDisableSurface 4L
#define INDEX_DrvAssertMode 5L
#define INDEX_DrvOffset 6L
#define INDEX_DrvResetPDEV 7L
// DrvEnableDriver has no index because it is the entry point that hands over the table. Its
// counterpart DrvDisableDriver is reached through the table.
#define INDEX_DrvDisableDriver 8L
// The numbers are fixed by the driver interface and have gaps: 9, 21, 36, 39, 63 and 77 to 85 are
// not defined here. Code that spreads a DRVFN table into an array by index must expect empty
// slots.
#define INDEX_DrvCreateDeviceBitmap 10L
#define INDEX_DrvDeleteDeviceBitmap 11L
#define INDEX_DrvRealizeBrush 12L
#define INDEX_DrvDitherColor 13L
#define INDEX_DrvStrokePath 14L
#define INDEX_DrvFillPath 15L
#define INDEX_DrvStrokeAndFillPath 16L
#define INDEX_DrvPaint 17L
#define INDEX_DrvBitBlt 18L
#define INDEX_DrvCopyBits 19L
#define INDEX_DrvStretchBlt 20L
#define INDEX_DrvSetPalette 22L
#define INDEX_DrvTextOut 23L
#define INDEX_DrvEscape 24L
#define INDEX_DrvDrawEscape 25L
#define INDEX_DrvQueryFont 26L
#define INDEX_DrvQueryFontTree 27L
#define INDEX_DrvQueryFontData 28L
#define INDEX_DrvSetPointerShape 29L
#define INDEX_DrvMovePointer 30L
#define INDEX_DrvLineTo 31L
#define INDEX_DrvSendPage 32L
#define INDEX_DrvStartPage 33L
#define INDEX_DrvEndDoc 34L
#define INDEX_DrvStartDoc 35L
#define INDEX_DrvGetGlyphMode 37L
#define INDEX_DrvSynchronize 38L
#define INDEX_DrvSaveScreenBits 40L
#define INDEX_DrvGetModes 41L
#define INDEX_DrvFree 42L
#define INDEX_DrvDestroyFont 43L
#define INDEX_DrvQueryFontCaps 44L
#define INDEX_DrvLoadFontFile 45L
#define INDEX_DrvUnloadFontFile 46L
#define INDEX_DrvFontManagement 47L
#define INDEX_DrvQueryTrueTypeTable 48L
#define INDEX_DrvQueryTrueTypeOutline 49L
#define INDEX_DrvGetTrueTypeFile 50L
#define INDEX_DrvQueryFontFile 51L
#define INDEX_DrvMovePanning 52L
#define INDEX_DrvQueryAdvanceWidths 53L
#define INDEX_DrvSetPixelFormat 54L
#define INDEX_DrvDescribePixelFormat 55L
#define INDEX_DrvSwapBuffers 56L
#define INDEX_DrvStartBanding 57L
#define INDEX_DrvNextBand 58L
#define INDEX_DrvGetDirectDrawInfo 59L
#define INDEX_DrvEnableDirectDraw 60L
#define INDEX_DrvDisableDirectDraw 61L
#define INDEX_DrvQuerySpoolType 62L
#define INDEX_DrvIcmCreateColorTransform 64L
#define INDEX_DrvIcmDeleteColorTransform 65L
#define INDEX_DrvIcmCheckBitmapBits 66L
#define INDEX_DrvIcmSetDeviceGammaRamp 67L
#define INDEX_DrvGradientFill 68L
#define INDEX_DrvStretchBltROP 69L
#define INDEX_DrvPlgBlt 70L
#define INDEX_DrvAlphaBlend 71L
#define INDEX_DrvSynthesizeFont 72L
#define INDEX_DrvGetSynthesizedFontFiles 73L
#define INDEX_DrvTransparentBlt 74L
#define INDEX_DrvQueryPerBandInfo 75L
#define INDEX_DrvQueryDeviceSupport 76L
#define INDEX_DrvQueryGlyphAttrs 86L
#define INDEX_DrvNotify 87L
#define INDEX_DrvSynchronizeSurface 88L
// One more than the highest index, 88, so an array of INDEX_LAST entries has room for every index.
// Check iFunc against it before storing, since the value comes from the driver.
#define INDEX_LAST 89L

// Hooks a device surface asks for (EngAssociateSurface).
#define HOOK_BITBLT 0x00000001
// A set bit routes that operation on the surface to the driver, whose DRVFN table must then
// contain the matching function. Operations left unset are drawn by the engine, which needs bits
// it can reach.
#define HOOK_STRETCHBLT 0x00000002
#define HOOK_PLGBLT 0x00000004
#define HOOK_TEXTOUT 0x00000008
#define HOOK_PAINT 0x00000010
#define HOOK_STROKEPATH 0x00000020
#define HOOK_FILLPATH 0x00000040
#define HOOK_STROKEANDFILLPATH 0x00000080
#define HOOK_LINETO 0x00000100
#define HOOK_COPYBITS 0x00000400
#define HOOK_MOVEPANNING 0x00000800
#define HOOK_SYNCHRONIZE 0x00001000
#define HOOK_STRETCHBLTROP 0x00002000
#define HOOK_SYNCHRONIZEACCESS 0x00004000
#define HOOK_TRANSPARENTBLT 0x00008000
#define HOOK_ALPHABLEND 0x00010000
#define HOOK_GRADIENTFILL 0x00020000
// The union of the bits above except HOOK_MOVEPANNING and HOOK_SYNCHRONIZEACCESS: all of them
// together are 0x3FDFF, and taking away 0x0800 and 0x4000 leaves 0x3B5FF. A new hook bit has to be
// added here by hand.
#define HOOK_FLAGS 0x0003B5FF

// Bitmap formats and flags.
#define BMF_1BPP 1L
// Format codes are ordinals, not bit depths: 24 bits per pixel is 5. Map the code to a depth
// before computing a stride.
#define BMF_4BPP 2L
#define BMF_8BPP 3L
#define BMF_16BPP 4L
#define BMF_24BPP 5L
#define BMF_32BPP 6L
// From here on the formats are compressed, so their rows have no fixed length and the pvScan0 and
// lDelta arithmetic does not apply.
#define BMF_4RLE 7L
#define BMF_8RLE 8L
#define BMF_JPEG 9L
#define BMF_PNG 10L

#define BMF_TOPDOWN 0x0001
#define BMF_NOZEROINIT 0x0002
#define BMF_DONTCACHE 0x0004
#define BMF_USERMEM 0x0008
#define BMF_KMSECTION 0x0010
#define BMF_NOTSYSMEM 0x0020
#define BMF_WINDOW_BLT 0x0040

#define STYPE_BITMAP 0L
#define STYPE_DEVICE 1L
#define STYPE_DEVBITMAP 3L

// Clip objects.
#define DC_TRIVIAL 0
#define DC_RECT 1
#define DC_COMPLEX 3
#define FC_RECT 1
// At most four rectangles, so a buffer of 4 + 4 * 16 = 68 bytes receives the entire clip in one
// enumeration call.
#define FC_RECT4 2
#define FC_COMPLEX 3
#define TC_RECTANGLES 0
#define TC_PATHOBJ 2
#define OC_BANK_CLIP 1
#define CT_RECTANGLES 0L
#define CD_RIGHTDOWN 0x00000000
// Bit 0 means leftward and bit 1 upward, so CD_LEFTUP is 1 | 2 = 3. The order matters when a
// surface is copied onto itself: moving a block down must handle the lower rectangles first, or
// their source is overwritten before it is read.
#define CD_LEFTDOWN 0x00000001
#define CD_RIGHTUP 0x00000002
#define CD_LEFTUP 0x00000003
#define CD_ANY 0x00000004

// Palettes and translations.
#define PAL_INDEXED 0x00000001
#define PAL_BITFIELDS 0x00000002
// Pure red is 0x000000FF in this order and 0x00FF0000 under PAL_BGR.
#define PAL_RGB 0x00000004  // red in the low byte (COLORREF order)
#define PAL_BGR 0x00000008  // blue in the low byte (the byte order of 24- and 32-bit pixels)
#define PAL_CMYK 0x00000010

#define XO_TRIVIAL 0x00000001
#define XO_TABLE 0x00000002
#define XO_TO_MONO 0x00000004
#define XO_FROM_CMYK 0x00000008
#define XO_DEVICE_ICM 0x00000010
#define XO_HOST_ICM 0x00000020
// From here the XO_ names are plain selectors for the iPal argument of XLATEOBJ_cGetPalette, not
// flags. Their values collide with the flags above, XO_SRCPALETTE being 1 like XO_TRIVIAL, so they
// must not be tested against flXlate.
#define XO_SRCPALETTE 1
#define XO_DESTPALETTE 2
#define XO_DESTDCPALETTE 3
#define XO_SRCBITFIELDS 4
#define XO_DESTBITFIELDS 5

// Brushes.
#define BR_DEVICE_ICM 0x01
#define BR_HOST_ICM 0x02
#define BR_CMYKCOLOR 0x04
#define BR_ORIGCOLOR 0x08
#ifndef HS_HORIZONTAL
#define HS_HORIZONTAL 0
#define HS_VERTICAL 1
#define HS_FDIAGONAL 2
#define HS_BDIAGONAL 3
#define HS_CROSS 4
#define HS_DIAGCROSS 5
#endif
// An iHatch below this limit in DrvRealizeBrush names one of the six standard hatches, 0 to 5. Any
// other value means the pattern has to be taken from psoPattern.
#define HS_DDI_MAX 6

#define DCR_SOLID 0
#define DCR_DRIVER 1
#define DCR_HALFTONE 2

// Paths and lines.
#define PO_BEZIERS 0x00000001
#define PO_ELLIPSE 0x00000002
#define PO_ALL_INTEGERS 0x00000004
#define PO_ENUM_AS_INTEGERS 0x00000008
#define PD_BEGINSUBPATH 0x00000001
#define PD_ENDSUBPATH 0x00000002
#define PD_RESETSTYLE 0x00000004
// The figure is completed by a line from its last point back to the start of the subpath. That
// point is not repeated in the data, so the driver must remember it across batches.
#define PD_CLOSEFIGURE 0x00000008
#define PD_BEZIERS 0x00000010
#define PD_ALL (PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_RESETSTYLE | PD_CLOSEFIGURE | PD_BEZIERS)
// The two rules differ where outlines overlap. For a square inside another, both drawn in the same
// direction, the alternate rule leaves a hole and the winding rule fills it.
#define FP_ALTERNATEMODE 1L
#define FP_WINDINGMODE 2L
#define LA_GEOMETRIC 0x00000001
#define LA_ALTERNATE 0x00000002
// The first entry of pstyle is then a gap instead of a dash, which swaps the role of every
// following entry.
#define LA_STARTGAP 0x00000004
#define LA_STYLED 0x00000008
#define JOIN_ROUND 0L
#define JOIN_BEVEL 1L
#define JOIN_MITER 2L
#define ENDCAP_ROUND 0L
#define ENDCAP_SQUARE 1L
#define ENDCAP_BUTT 2L

// Fonts and strings.
#define FO_TYPE_RASTER 0x00000001
#define FO_TYPE_DEVICE 0x00000002
#define FO_TYPE_TRUETYPE 0x00000004
#define FO_TYPE_OPENTYPE 0x00000008
#define FO_SIM_BOLD 0x00002000
#define FO_SIM_ITALIC 0x00004000
#define FO_EM_HEIGHT 0x00008000
#define FO_GRAY16 0x00010000
#define FO_NOGRAY16 0x00020000
#define FO_NOHINTS 0x00040000
#define FO_NO_CHOICE 0x00080000
#define FO_CFF 0x00100000
#define FO_POSTSCRIPT 0x00200000
#define FO_MULTIPLEMASTER 0x00400000
#define FO_VERT_FACE 0x00800000
#define FO_DBCS_FONT 0x01000000
#define FO_NOCLEARTYPE 0x02000000
// These three are glyph modes, returned by DrvGetGlyphMode and passed as iMode to
// FONTOBJ_cGetGlyphs. They are values, not flFontType bits, although 1 and 2 coincide with
// FO_TYPE_RASTER and FO_TYPE_DEVICE.
#define FO_HGLYPHS 0L
#define FO_GLYPHBITS 1L
#define FO_PATHOBJ 2L
#define SO_FLAG_DEFAULT_PLACEMENT 0x00000001
#define SO_HORIZONTAL 0x00000002
#define SO_VERTICAL 0x00000004
#define SO_REVERSED 0x00000008
#define SO_ZERO_BEARINGS 0x00000010
#define SO_CHAR_INC_EQUAL_BM_BASE 0x00000020
#define SO_MAXEXT_EQUAL_BM_SIDE 0x00000040
// pwszOrg then holds glyph indexes, so it must not be read as text.
#define SO_GLYPHINDEX_TEXTOUT 0x00000100

// Device capabilities (DEVINFO.flGraphicsCaps) and GDIINFO values.
#define GCAPS_BEZIERS 0x00000001
#define GCAPS_GEOMETRICWIDE 0x00000002
#define GCAPS_ALTERNATEFILL 0x00000004
#define GCAPS_WINDINGFILL 0x00000008
#define GCAPS_HALFTONE 0x00000010
#define GCAPS_COLOR_DITHER 0x00000020
#define GCAPS_HORIZSTRIKE 0x00000040
#define GCAPS_VERTSTRIKE 0x00000080
#define GCAPS_OPAQUERECT 0x00000100
#define GCAPS_VECTORFONT 0x00000200
#define GCAPS_MONO_DITHER 0x00000400
#define GCAPS_ASYNCCHANGE 0x00000800
#define GCAPS_ASYNCMOVE 0x00001000
#define GCAPS_DONTJOURNAL 0x00002000
#define GCAPS_DIRECTDRAW 0x00004000
#define GCAPS_ARBRUSHOPAQUE 0x00008000
#define GCAPS_PANNING 0x00010000
#define GCAPS_HIGHRESTEXT 0x00040000
#define GCAPS_PALMANAGED 0x00080000
#define GCAPS_DITHERONREALIZE 0x00200000
#define GCAPS_NO64BITMEMACCESS 0x00400000
#define GCAPS_FORCEDITHER 0x00800000
#define GCAPS_GRAY16 0x01000000
#define GCAPS_ICM 0x02000000
#define GCAPS_CMYKCOLOR 0x04000000
#define GCAPS_LAYERED 0x08000000
#define GCAPS_ARBRUSHTEXT 0x10000000
#define GCAPS_SCREENPRECISION 0x20000000
#define GCAPS_FONT_RASTERIZER 0x40000000
#define GCAPS_NUKE 0x80000000

#ifndef DT_RASPRINTER
#define DT_PLOTTER 0
#define DT_RASDISPLAY 1
#define DT_RASPRINTER 2
#endif
#define HT_FORMAT_1BPP 0
// Halftone formats have their own numbering: 24 bits per pixel is 6 here but 5 as BMF_24BPP.
// Translate between the two sets and never assign one to the other.
#define HT_FORMAT_4BPP 2
#define HT_FORMAT_4BPP_IRGB 3
#define HT_FORMAT_8BPP 4
#define HT_FORMAT_16BPP 5
#define HT_FORMAT_24BPP 6
#define HT_FORMAT_32BPP 7
#define HT_PATSIZE_8x8 4
#define HT_PATSIZE_8x8_M 5
#define HT_PATSIZE_DEFAULT 17

// The error a driver gives an engine older than the interface it was built for.
#ifndef ERROR_BAD_DRIVER_LEVEL
#define ERROR_BAD_DRIVER_LEVEL 119L
#endif

// Memory.
#define FL_ZERO_MEMORY 0x00000001
#define FL_NONPAGED_MEMORY 0x00000002

// End of document (DrvEndDoc).
#define ED_ABORTDOC 1

// Ternary raster operations (the low byte; a ROP4 holds the foreground ROP3 in its low byte and the
// background ROP3, used where the mask is 0, in its high byte).
#define ROP3_BLACKNESS 0x00
// Each code is a truth table that can be computed by putting 0xF0 for the pattern, 0xCC for the
// source and 0xAA for the destination. Source AND destination gives 0xCC & 0xAA = 0x88, and
// pattern XOR destination gives 0xF0 ^ 0xAA = 0x5A. An operation needs no source when the result
// does not depend on 0xCC.
#define ROP3_NOTSRCERASE 0x11
#define ROP3_NOTSRCCOPY 0x33
#define ROP3_SRCERASE 0x44
#define ROP3_DSTINVERT 0x55
#define ROP3_PATINVERT 0x5A
#define ROP3_SRCINVERT 0x66
#define ROP3_SRCAND 0x88
#define ROP3_NOP 0xAA
#define ROP3_MERGEPAINT 0xBB
#define ROP3_MERGECOPY 0xC0
#define ROP3_SRCCOPY 0xCC
#define ROP3_SRCPAINT 0xEE
#define ROP3_PATCOPY 0xF0
#define ROP3_PATPAINT 0xFB
#define ROP3_WHITENESS 0xFF
// Equal bytes give the same result on both sides of the mask, so no mask is needed. By contrast,
// 0xAACC copies the source where the mask is 1 and keeps the destination where it is 0.
#define ROP4_SRCCOPY 0xCCCC
#define ROP4_PATCOPY 0xF0F0
#define ROP4_NOP 0xAAAA
#define ROP4_BLACKNESS 0x0000
#define ROP4_WHITENESS 0xFFFF

// Binary raster operations of a MIX (foreground in the low byte, background in the next).
#ifndef R2_BLACK
#define R2_BLACK 1
// A code is its truth table plus one, with 1100 for the pen and 1010 for the destination. Pen AND
// destination is 1000, or 8, giving R2_MASKPEN 9, and the pen alone is 12, giving R2_COPYPEN 13.
// Zero is therefore no valid code, and a plain opaque MIX is 0x0D0D.
#define R2_NOTMERGEPEN 2
#define R2_MASKNOTPEN 3
#define R2_NOTCOPYPEN 4
#define R2_MASKPENNOT 5
#define R2_NOT 6
#define R2_XORPEN 7
#define R2_NOTMASKPEN 8
#define R2_MASKPEN 9
#define R2_NOTXORPEN 10
#define R2_NOP 11
#define R2_MERGENOTPEN 12
#define R2_COPYPEN 13
#define R2_MERGEPENNOT 14
#define R2_MERGEPEN 15
#define R2_WHITE 16
#endif

// Stretching modes.
#ifndef BLACKONWHITE
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#endif

// Printer escapes a driver answers.
#ifndef QUERYESCSUPPORT
#define QUERYESCSUPPORT 8
// Escape numbers reach the driver as iEsc of DrvEscape. A caller first sends QUERYESCSUPPORT with
// the number it is interested in as input, so an escape a driver adds has to be reported there as
// well.
#define SETCOPYCOUNT 17
#define PASSTHROUGH 19
#endif

// ---------------------------------------------------------------------------------------------
// The driver's functions as the engine calls them (a driver defines the ones it lists in its
// DRVFN table; these are the pointer types a host casts the table's entries to).

typedef BOOL(APIENTRY* PFN_DrvEnableDriver)(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded);
typedef VOID(APIENTRY* PFN_DrvDisableDriver)();
typedef BOOL(APIENTRY* PFN_DrvQueryDriverInfo)(DWORD dwMode, PVOID pBuffer, DWORD cbBuf, PDWORD pcbNeeded);
// The first step of a device's life: this call, DrvCompletePDEV, DrvEnableSurface, the document
// and its pages, then DrvDisableSurface and DrvDisablePDEV. cjCaps and cjDevInfo limit how much
// the driver may write to its two output records. A null result means failure.
typedef DHPDEV(APIENTRY* PFN_DrvEnablePDEV)(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns,
                                            ULONG cjCaps, ULONG* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev,
                                            LPWSTR pwszDeviceName, HANDLE hDriver);
typedef VOID(APIENTRY* PFN_DrvCompletePDEV)(DHPDEV dhpdev, HDEV hdev);
typedef VOID(APIENTRY* PFN_DrvDisablePDEV)(DHPDEV dhpdev);
// Called when the device mode changes, so that state such as a document in progress can move from
// the old device record to the new one before the old is disabled.
typedef BOOL(APIENTRY* PFN_DrvResetPDEV)(DHPDEV dhpdevOld, DHPDEV dhpdevNew);
// The driver creates a bitmap or a device surface here, ties it to its HDEV with
// EngAssociateSurface and returns the handle. It remains the owner and deletes it in
// DrvDisableSurface.
typedef HSURF(APIENTRY* PFN_DrvEnableSurface)(DHPDEV dhpdev);
typedef VOID(APIENTRY* PFN_DrvDisableSurface)(DHPDEV dhpdev);
typedef BOOL(APIENTRY* PFN_DrvStartDoc)(SURFOBJ* pso, LPWSTR pwszDocName, DWORD dwJobId);
typedef BOOL(APIENTRY* PFN_DrvEndDoc)(SURFOBJ* pso, FLONG fl);
typedef BOOL(APIENTRY* PFN_DrvStartPage)(SURFOBJ* pso);
typedef BOOL(APIENTRY* PFN_DrvSendPage)(SURFOBJ* pso);
typedef BOOL(APIENTRY* PFN_DrvStartBanding)(SURFOBJ* pso, POINTL* pptl);
// Sends out the finished band and stores the origin of the next in pptl. The driver signals that
// the page has no more bands by setting both coordinates to -1.
typedef BOOL(APIENTRY* PFN_DrvNextBand)(SURFOBJ* pso, POINTL* pptl);
typedef BOOL(APIENTRY* PFN_DrvQueryPerBandInfo)(SURFOBJ* pso, PERBANDINFO* pbi);
typedef BOOL(APIENTRY* PFN_DrvRealizeBrush)(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* psoMask,
                                            XLATEOBJ* pxlo, ULONG iHatch);
typedef ULONG(APIENTRY* PFN_DrvDitherColor)(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul);
typedef BOOL(APIENTRY* PFN_DrvBitBlt)(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                      RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo,
                                      POINTL* pptlBrush, ROP4 rop4);
typedef BOOL(APIENTRY* PFN_DrvCopyBits)(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                        RECTL* prclDest, POINTL* pptlSrc);
typedef BOOL(APIENTRY* PFN_DrvStretchBlt)(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco,
                                          XLATEOBJ* pxlo, COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest,
                                          RECTL* prclSrc, POINTL* pptlMask, ULONG iMode);
// pptfx gives three corners in 28.4 units, and the fourth follows as B + C - A. With A (0, 0), B
// (160, 0) and C (32, 160) it is (192, 160), which is pixel (12, 10).
typedef BOOL(APIENTRY* PFN_DrvPlgBlt)(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                      COLORADJUSTMENT* pca, POINTL* pptlBrushOrg, POINTFIX* pptfx, RECTL* prcl,
                                      POINTL* pptl, ULONG iMode);
typedef BOOL(APIENTRY* PFN_DrvAlphaBlend)(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                          RECTL* prclDest, RECTL* prclSrc, BLENDOBJ* pBlendObj);
typedef BOOL(APIENTRY* PFN_DrvGradientFill)(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex,
                                            ULONG nVertex, PVOID pMesh, ULONG nMesh, RECTL* prclExtents,
                                            POINTL* pptlDitherOrg, ULONG ulMode);
// iTransColor is a pixel value in the source's format, so it is compared before the colour goes
// through pxlo.
typedef BOOL(APIENTRY* PFN_DrvTransparentBlt)(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                              RECTL* prclDst, RECTL* prclSrc, ULONG iTransColor, ULONG ulReserved);
typedef BOOL(APIENTRY* PFN_DrvPaint)(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);
typedef BOOL(APIENTRY* PFN_DrvFillPath)(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                                        MIX mix, FLONG flOptions);
typedef BOOL(APIENTRY* PFN_DrvStrokePath)(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo,
                                          POINTL* pptlBrushOrg, LINEATTRS* plineattrs, MIX mix);
typedef BOOL(APIENTRY* PFN_DrvStrokeAndFillPath)(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo,
                                                 BRUSHOBJ* pboStroke, LINEATTRS* plineattrs, BRUSHOBJ* pboFill,
                                                 POINTL* pptlBrushOrg, MIX mixFill, FLONG flOptions);
typedef BOOL(APIENTRY* PFN_DrvLineTo)(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2,
                                      RECTL* prclBounds, MIX mix);
typedef BOOL(APIENTRY* PFN_DrvTextOut)(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                                       RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg,
                                       MIX mix);
typedef ULONG(APIENTRY* PFN_DrvGetGlyphMode)(DHPDEV dhpdev, FONTOBJ* pfo);
typedef ULONG(APIENTRY* PFN_DrvEscape)(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

// ---------------------------------------------------------------------------------------------
// Engine services.

#ifdef __cplusplus
extern "C" {
#endif

// Surfaces. A bitmap made without bits owns a zeroed buffer (rows aligned to 4 bytes); one made over
// the caller's bits uses |lWidth| as the row stride. Without BMF_TOPDOWN the rows are bottom-up.
WINP_API HBITMAP APIENTRY EngCreateBitmap(SIZEL sizl, LONG lWidth, ULONG iFormat, FLONG fl, PVOID pvBits);
WINP_API HSURF APIENTRY EngCreateDeviceSurface(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat);
// Needed before the surface is returned from DrvEnableSurface: it connects the surface with the
// device and records which drawing calls the driver takes over.
WINP_API BOOL APIENTRY EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG flHooks);
WINP_API BOOL APIENTRY EngMarkBandingSurface(HSURF hsurf);
WINP_API SURFOBJ* APIENTRY EngLockSurface(HSURF hsurf);
// Each successful EngLockSurface needs one of these. The SURFOBJ pointer must not be used
// afterwards, and the unlock belongs before EngDeleteSurface.
WINP_API VOID APIENTRY EngUnlockSurface(SURFOBJ* pso);
WINP_API BOOL APIENTRY EngDeleteSurface(HSURF hsurf);
WINP_API BOOL APIENTRY EngEraseSurface(SURFOBJ* pso, RECTL* prcl, ULONG iColor);

// Palettes: PAL_INDEXED with cColors entries of 0x00BBGGRR; PAL_RGB, PAL_BGR; PAL_BITFIELDS masks.
WINP_API HPALETTE APIENTRY EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG flRed, FLONG flGreen,
                                            FLONG flBlue);
WINP_API BOOL APIENTRY EngDeletePalette(HPALETTE hpal);

// True when the job drawn on the surface's device has been aborted (see winp::ddi::set_aborted).
WINP_API BOOL APIENTRY EngCheckAbort(SURFOBJ* pso);
// Output a driver sends through the engine: WritePrinter on the spooler handle of DrvEnablePDEV
// (defined with the host side).
WINP_API BOOL APIENTRY EngWritePrinter(HANDLE hPrinter, LPVOID pBuf, DWORD cbBuf, LPDWORD pcWritten);

// Memory.
WINP_API PVOID APIENTRY EngAllocMem(ULONG Flags, ULONG MemSize, ULONG Tag);
// Takes only pointers obtained from EngAllocMem. Memory requested without FL_ZERO_MEMORY must be
// initialised before it is read.
WINP_API VOID APIENTRY EngFreeMem(PVOID Mem);
WINP_API VOID APIENTRY EngSetLastError(ULONG iError);
WINP_API ULONG APIENTRY EngGetLastError();

// Clip objects. A clip made here starts trivial; a caller may set rclBounds and DC_RECT.
WINP_API CLIPOBJ* APIENTRY EngCreateClip();
// For clips made with EngCreateClip only. A CLIPOBJ received as a drawing argument belongs to the
// caller.
WINP_API VOID APIENTRY EngDeleteClip(CLIPOBJ* pco);
WINP_API ULONG APIENTRY CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL bAll, ULONG iType, ULONG iDirection, ULONG cLimit);
// Writes an ENUMRECTS of up to cj bytes at pul and returns TRUE while more rectangles remain. The
// last batch comes together with FALSE, so the loop must handle its c rectangles before testing
// the result.
WINP_API BOOL APIENTRY CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul);

// Brushes.
WINP_API PVOID APIENTRY BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj);
WINP_API PVOID APIENTRY BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo);
WINP_API ULONG APIENTRY BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* pbo);

// Colour translation.
WINP_API ULONG APIENTRY XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor);
WINP_API ULONG APIENTRY XLATEOBJ_cGetPalette(XLATEOBJ* pxlo, ULONG iPal, ULONG cPal, ULONG* pPal);

// Paths.
WINP_API VOID APIENTRY PATHOBJ_vEnumStart(PATHOBJ* ppo);
// As with clips, the return value says whether more batches follow, and the batch delivered with
// FALSE still has to be drawn.
WINP_API BOOL APIENTRY PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd);
WINP_API VOID APIENTRY PATHOBJ_vGetBounds(PATHOBJ* ppo, PRECTFX prectfx);

// Strings.
WINP_API VOID APIENTRY STROBJ_vEnumStart(STROBJ* pstro);
WINP_API BOOL APIENTRY STROBJ_bEnum(STROBJ* pstro, ULONG* pc, PGLYPHPOS* ppgpos);
WINP_API ULONG APIENTRY FONTOBJ_cGetGlyphs(FONTOBJ* pfo, ULONG iMode, ULONG cGlyph, HGLYPH* phg, PVOID* ppvGlyph);

// Drawing on engine bitmaps (1, 4, 8, 16, 24 and 32 bits per pixel). A null translation between
// surfaces of one format copies indexes; between formats it goes through the surfaces' palettes.
// Lines are cosmetic (one pixel wide, solid or LA_ALTERNATE); the end point of each line is not
// drawn. Fills sample pixels at whole coordinates, left and top edges included.
WINP_API BOOL APIENTRY EngBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                 RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush,
                                 ROP4 rop4);
// The drawing functions from here on take the same parameters as their Drv counterparts, so a
// driver can pass on a case it does not handle with its arguments unchanged. A signature altered
// on one side must be altered on the other.
WINP_API BOOL APIENTRY EngCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                                   POINTL* pptlSrc);
WINP_API BOOL APIENTRY EngStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco,
                                     XLATEOBJ* pxlo, COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest,
                                     RECTL* prclSrc, POINTL* pptlMask, ULONG iMode);
WINP_API BOOL APIENTRY EngPlgBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMsk, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                 COLORADJUSTMENT* pca, POINTL* pptlBrushOrg, POINTFIX* pptfx, RECTL* prcl,
                                 POINTL* pptl, ULONG iMode);
WINP_API BOOL APIENTRY EngAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                     RECTL* prclDest, RECTL* prclSrc, BLENDOBJ* pBlendObj);
WINP_API BOOL APIENTRY EngGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex,
                                       ULONG nVertex, PVOID pMesh, ULONG nMesh, RECTL* prclExtents,
                                       POINTL* pptlDitherOrg, ULONG ulMode);
WINP_API BOOL APIENTRY EngTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                                         RECTL* prclDst, RECTL* prclSrc, ULONG iTransColor, ULONG ulReserved);
WINP_API BOOL APIENTRY EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);
WINP_API BOOL APIENTRY EngFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                                   MIX mix, FLONG flOptions);
WINP_API BOOL APIENTRY EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo,
                                     POINTL* pptlBrushOrg, LINEATTRS* plineattrs, MIX mix);
WINP_API BOOL APIENTRY EngStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo,
                                            BRUSHOBJ* pboStroke, LINEATTRS* plineattrs, BRUSHOBJ* pboFill,
                                            POINTL* pptlBrushOrg, MIX mixFill, FLONG flOptions);
// A line from (0, 0) to (5, 0) sets pixels 0 to 4. Connected segments therefore touch a shared
// corner once, which matters for mixes such as R2_XORPEN, where a second pass would undo the
// first.
WINP_API BOOL APIENTRY EngLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2,
                                 RECTL* prclBounds, MIX mix);
WINP_API BOOL APIENTRY EngTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                                  RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);

#ifdef __cplusplus
}  // extern "C"
#endif
