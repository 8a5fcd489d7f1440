// The driver's whole DEVMODE: the public DEVMODEW followed by the private part that carries every
// print setting. The renderer reads the same bytes, so every size and offset here is fixed.
#pragma once

#include <win/devmode.h>
#include <win/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Fixes the byte layout of one print-settings record and gives its fresh values. Code that builds
// a record fills the public part with SetCommonPublicDefaults and the private part with
// SetCommonPrivateDefaults, in either order, and adds its own values afterwards, since both begin
// by wiping their part. Neither checks its pointer or touches the other part. The static_asserts
// tie the layout to numbers, so a field that is inserted, widened or moved stops the build instead
// of shifting what a reader finds.
#define DRIVER_SPEC_VERSION 0x0401
#define DRIVER_DEVMODE_VERSION 0x0600
#define PRIVATE_DEVMODE_SIGNATURE 0x56495250u  // "PRIV" read as a little-endian u32
// Stored in dmDriverExtra, a WORD, so it cannot pass 65535. With the 220 public bytes it makes up
// DRIVER_DEVMODE_SIZE, 220 + 4848 = 5068, and the two must change together.
#define PRIVATE_DEVMODE_SIZE 4848
#define DRIVER_DEVMODE_SIZE 5068
// A record takes 72 bytes, so the array fills 20 * 72 = 1440 bytes. One record more would move
// BookletFlag from 4844 to 4916, and data written with the old count would be misread.
#define CUSTOM_PAPER_RECORDS 20
// The codes run to 351, which is 64 values for 20 records, so a code minus 288 can lie beyond the
// array: 310 gives 22.
#define CUSTOM_PAPER_FIRST_CODE 288

// One watermark: text or picture, font, angle, position and darkness.
struct WatermarkRecord {
  WORD Index;             // 0 the no-watermark record, 1 and 2 the built-in text ones
  WORD Kind;              // 0 none, 1 text, 2 picture
  // The last unit is for the closing zero, hence 33 for 32 characters; the other text arrays here
  // count it the same way.
  WCHAR Name[33];         // at most 32 characters
  WCHAR Text[65];         // at most 64 characters
  WCHAR FontName[32];     // at most 31 characters
  WCHAR PicturePath[260]; // at most 259 characters
  WORD FontSize;          // points
  WORD Bold;
  WORD Italic;
  WORD Transparent;
  WORD Border;            // 0 none, 1 ellipse, 2 rectangle
  // Signed, unlike its neighbours: -45 is stored as 0xFFD3, which a WORD would read as 65491.
  SHORT Angle;            // degrees, -90..90
  WORD PictureScale;      // percent
  WORD Position;          // 1..9 the nine places, 5 the centre, 10 custom
  WORD Repeat;
  WORD FontChosen;
  DWORD Color;            // RGB
  // Keeps OffsetX at 810. Without it the three WORDs below would slide down by two bytes, yet the
  // size would still be 816 because the tail is padded, so only the offset checks would notice.
  WORD Reserved808;
  WORD OffsetX;           // percent of the page, for a custom position
  WORD OffsetY;
  WORD Darkness;          // 0..4
};

// One named custom paper size.
struct CustomPaperRecord {
  // A WORD at 600 dpi reaches about 109 inches. A width of 210 mm is 4960.63 pixels: RawWidth can
  // keep the fraction, Width only a whole number.
  WORD Width;   // 600-dpi pixels
  WORD Length;
  WCHAR Name[25];  // at most 24 characters
  // Name ends at byte 54 and PaperCode needs a multiple of four, so these two bytes would be
  // padding anyway; as a field they are a known part of the record.
  WORD Unused;
  DWORD PaperCode;  // 288 to 351
  DWORD Unit;       // 1 millimetres, 2 inches
  FLOAT RawWidth;   // pixels before rounding
  FLOAT RawLength;
};

// One header or footer item.
struct PrintItem {
  // With only WORDs inside, an item needs two-byte alignment. The array in PrivateDevmode starts
  // at 3378, not a multiple of four, so a DWORD here would shift it.
  WORD On;
  WORD Position;
};

// There is no hidden padding: each DWORD and LONG falls on a multiple of four and the gaps are
// named fields. The whole part can therefore be zeroed, copied and compared as plain bytes.
struct PrivateDevmode {
  DWORD Signature;  // "PRIV"
  WORD ColorMode;
  // Not the public coding: dmDuplex has 3 for DMDUP_HORIZONTAL, while 3 here is the booklet, so a
  // value cannot simply be copied from one to the other.
  WORD Duplex;      // 1 none, 3 booklet, 5 the two-sided check box
  WORD DuplexIndex;
  WORD option_Opposite;  // reverse page order when non-zero
  // Fills bytes 12 to 267, so that OutputSize, a LONG, starts at 268.
  BYTE Reserved12[256];
  LONG OutputSize;
  LONG ScaleFlag;
  LONG ScaleRadio;
  WORD MultipleUp;
  WORD PageOrder;
  WORD PageBorder;
  WORD MixedOrient;
  WORD WatermarkLock;
  WORD PosterPrint;
  WORD PosterType;
  WORD CropMarks;
  WORD SourceTray;
  WORD Rotate;
  WORD FeedOrient;
  WORD ManualDuplex;
  WORD Mismatch;
  WORD BookletPrint;
  WORD BookletBinding;
  WORD BookletSubsets;
  WORD BookletSheets;
  WORD BookletGutter;
  WORD BookletAutoFit;
  WORD BoookletMargins;
  WORD ImageShift;
  WORD MarginsAutoFit;
  WORD Side;
  WORD Side2;
  WORD PrintPosition;
  WORD AdjustPrintPosition;
  SHORT LeftRight;
  SHORT UpDown;
  WCHAR FavoriteName[256];
  WORD FavoriteIndex;
  WORD ImageAdjustMode;
  // On a little-endian machine the low half is the two bytes at 852 and the high half those at
  // 854.
  DWORD ImageType;  // two 16-bit halves
  WORD ApplyElements;
  WORD DocumentElement;
  // Each of these arrays holds four signed values in eight bytes, so a different count in one of
  // them would move every field after it.
  SHORT Brightness[4];
  SHORT Constrast[4];
  SHORT Saturation[4];
  WORD AdjustBalance;
  WORD TargetColor;
  SHORT Highlights[4];
  SHORT Midtones[4];
  SHORT Shadows[4];
  WORD Profile;
  WORD ColorTemperature;
  WORD GammaCorrection;
  WORD ImageInputIndex;
  WCHAR Monitor[256];
  WCHAR InputImage[256];
  WORD ScreenType;
  WORD TonerSavingMode;
  WORD Rotate180;
  WORD Mirror;
  WORD Thickness;
  WORD Negative;
  // Separate from ScaleRadio: both start at 100, and setting one leaves the other as it was.
  WORD scale;  // zoom percentage
  WORD FirstPageOnly;
  // Held by value, so the private part stays one flat block with no pointer that would lose its
  // meaning in a copy.
  WatermarkRecord WatermarkData;
  // The WORD that follows needs no such gap, so padding would not take the place of these bytes if
  // they were removed.
  BYTE Reserved2776[4];
  WORD OverlayFlag;
  WCHAR OverlayFileName[260];
  WCHAR HeaderFontName[32];
  WORD HeaderFontSize;
  WORD HeaderBold;
  WORD HeaderItalic;
  DWORD HeaderColor;
  WORD HeaderColorIndex;
  PrintItem PrintItems[6];
  // PrintItems ends at 3402, but a paper record holds DWORDs and has to start on a multiple of
  // four, 3404.
  WORD Reserved3402;
  CustomPaperRecord CustomPaperSize[CUSTOM_PAPER_RECORDS];
  WORD BookletFlag;
  // Brings the size from 4846 to 4848, a multiple of four as the DWORD members require.
  WORD Reserved4846;
};

// The parts lie back to back because 220 is a multiple of four. The priv member finds the private
// part only when dmSize is 220; in a record from elsewhere that part begins dmSize bytes in, so
// check the sizes before reading one through this struct.
struct DriverDevmode {
  DEVMODEW dm;
  PrivateDevmode priv;
};

// ---- the public part, field by field, as the Windows layout has it ----
static_assert(sizeof(DEVMODEW) == 220);
// 64 bytes for 32 characters holds only while WCHAR is two bytes wide.
static_assert(offsetof(DEVMODEW, dmDeviceName) == 0 && sizeof(DEVMODEW::dmDeviceName) == 64);
static_assert(offsetof(DEVMODEW, dmSpecVersion) == 64);
static_assert(offsetof(DEVMODEW, dmDriverVersion) == 66);
static_assert(offsetof(DEVMODEW, dmSize) == 68);
// dmSize plus this field is the length a record claims. Both are WORDs, so the sum can exceed
// 65535 and needs a wider type.
static_assert(offsetof(DEVMODEW, dmDriverExtra) == 70);
static_assert(offsetof(DEVMODEW, dmFields) == 72);
static_assert(offsetof(DEVMODEW, dmOrientation) == 76);
static_assert(offsetof(DEVMODEW, dmPaperSize) == 78);
static_assert(offsetof(DEVMODEW, dmPaperLength) == 80);
static_assert(offsetof(DEVMODEW, dmPaperWidth) == 82);
static_assert(offsetof(DEVMODEW, dmScale) == 84);
static_assert(offsetof(DEVMODEW, dmCopies) == 86);
static_assert(offsetof(DEVMODEW, dmDefaultSource) == 88);
static_assert(offsetof(DEVMODEW, dmPrintQuality) == 90);
static_assert(offsetof(DEVMODEW, dmColor) == 92);
static_assert(offsetof(DEVMODEW, dmDuplex) == 94);
static_assert(offsetof(DEVMODEW, dmYResolution) == 96);
static_assert(offsetof(DEVMODEW, dmTTOption) == 98);
static_assert(offsetof(DEVMODEW, dmCollate) == 100);
static_assert(offsetof(DEVMODEW, dmFormName) == 102 && sizeof(DEVMODEW::dmFormName) == 64);
// The form name ends at 102 + 64 = 166; the two bytes of dmLogPixels then bring dmBitsPerPel, a
// DWORD, to 168 without padding.
static_assert(offsetof(DEVMODEW, dmLogPixels) == 166);
static_assert(offsetof(DEVMODEW, dmBitsPerPel) == 168);
static_assert(offsetof(DEVMODEW, dmPelsWidth) == 172);
static_assert(offsetof(DEVMODEW, dmPelsHeight) == 176);
static_assert(offsetof(DEVMODEW, dmDisplayFlags) == 180);
static_assert(offsetof(DEVMODEW, dmDisplayFrequency) == 184);
static_assert(offsetof(DEVMODEW, dmICMMethod) == 188);
static_assert(offsetof(DEVMODEW, dmICMIntent) == 192);
static_assert(offsetof(DEVMODEW, dmMediaType) == 196);
static_assert(offsetof(DEVMODEW, dmDitherType) == 200);
static_assert(offsetof(DEVMODEW, dmReserved1) == 204);
static_assert(offsetof(DEVMODEW, dmReserved2) == 208);
static_assert(offsetof(DEVMODEW, dmPanningWidth) == 212);
static_assert(offsetof(DEVMODEW, dmPanningHeight) == 216);

// ---- the embedded records ----
static_assert(sizeof(WatermarkRecord) == 816);
static_assert(offsetof(WatermarkRecord, Index) == 0);
static_assert(offsetof(WatermarkRecord, Kind) == 2);
static_assert(offsetof(WatermarkRecord, Name) == 4);
static_assert(offsetof(WatermarkRecord, Text) == 70);
static_assert(offsetof(WatermarkRecord, FontName) == 200);
static_assert(offsetof(WatermarkRecord, PicturePath) == 264);
static_assert(offsetof(WatermarkRecord, FontSize) == 784);
static_assert(offsetof(WatermarkRecord, Bold) == 786);
static_assert(offsetof(WatermarkRecord, Italic) == 788);
static_assert(offsetof(WatermarkRecord, Transparent) == 790);
static_assert(offsetof(WatermarkRecord, Border) == 792);
static_assert(offsetof(WatermarkRecord, Angle) == 794);
static_assert(offsetof(WatermarkRecord, PictureScale) == 796);
static_assert(offsetof(WatermarkRecord, Position) == 798);
static_assert(offsetof(WatermarkRecord, Repeat) == 800);
static_assert(offsetof(WatermarkRecord, FontChosen) == 802);
static_assert(offsetof(WatermarkRecord, Color) == 804);
static_assert(offsetof(WatermarkRecord, Reserved808) == 808);
static_assert(offsetof(WatermarkRecord, OffsetX) == 810);
static_assert(offsetof(WatermarkRecord, OffsetY) == 812);
static_assert(offsetof(WatermarkRecord, Darkness) == 814);

static_assert(sizeof(CustomPaperRecord) == 72);
static_assert(offsetof(CustomPaperRecord, Width) == 0);
static_assert(offsetof(CustomPaperRecord, Length) == 2);
static_assert(offsetof(CustomPaperRecord, Name) == 4);
static_assert(offsetof(CustomPaperRecord, Unused) == 54);
static_assert(offsetof(CustomPaperRecord, PaperCode) == 56);
static_assert(offsetof(CustomPaperRecord, Unit) == 60);
static_assert(offsetof(CustomPaperRecord, RawWidth) == 64);
static_assert(offsetof(CustomPaperRecord, RawLength) == 68);

static_assert(sizeof(PrintItem) == 4);

// ---- the private part ----
static_assert(sizeof(PrivateDevmode) == PRIVATE_DEVMODE_SIZE);
static_assert(offsetof(PrivateDevmode, Signature) == 0);
static_assert(offsetof(PrivateDevmode, ColorMode) == 4);
static_assert(offsetof(PrivateDevmode, Duplex) == 6);
static_assert(offsetof(PrivateDevmode, DuplexIndex) == 8);
static_assert(offsetof(PrivateDevmode, option_Opposite) == 10);
static_assert(offsetof(PrivateDevmode, Reserved12) == 12);
static_assert(offsetof(PrivateDevmode, OutputSize) == 268);
static_assert(offsetof(PrivateDevmode, ScaleFlag) == 272);
static_assert(offsetof(PrivateDevmode, ScaleRadio) == 276);
static_assert(offsetof(PrivateDevmode, MultipleUp) == 280);
static_assert(offsetof(PrivateDevmode, PageOrder) == 282);
static_assert(offsetof(PrivateDevmode, PageBorder) == 284);
static_assert(offsetof(PrivateDevmode, MixedOrient) == 286);
static_assert(offsetof(PrivateDevmode, WatermarkLock) == 288);
static_assert(offsetof(PrivateDevmode, PosterPrint) == 290);
static_assert(offsetof(PrivateDevmode, PosterType) == 292);
static_assert(offsetof(PrivateDevmode, CropMarks) == 294);
static_assert(offsetof(PrivateDevmode, SourceTray) == 296);
static_assert(offsetof(PrivateDevmode, Rotate) == 298);
static_assert(offsetof(PrivateDevmode, FeedOrient) == 300);
static_assert(offsetof(PrivateDevmode, ManualDuplex) == 302);
static_assert(offsetof(PrivateDevmode, Mismatch) == 304);
static_assert(offsetof(PrivateDevmode, BookletPrint) == 306);
static_assert(offsetof(PrivateDevmode, BookletBinding) == 308);
static_assert(offsetof(PrivateDevmode, BookletSubsets) == 310);
static_assert(offsetof(PrivateDevmode, BookletSheets) == 312);
static_assert(offsetof(PrivateDevmode, BookletGutter) == 314);
static_assert(offsetof(PrivateDevmode, BookletAutoFit) == 316);
static_assert(offsetof(PrivateDevmode, BoookletMargins) == 318);
static_assert(offsetof(PrivateDevmode, ImageShift) == 320);
static_assert(offsetof(PrivateDevmode, MarginsAutoFit) == 322);
static_assert(offsetof(PrivateDevmode, Side) == 324);
static_assert(offsetof(PrivateDevmode, Side2) == 326);
static_assert(offsetof(PrivateDevmode, PrintPosition) == 328);
static_assert(offsetof(PrivateDevmode, AdjustPrintPosition) == 330);
static_assert(offsetof(PrivateDevmode, LeftRight) == 332);
static_assert(offsetof(PrivateDevmode, UpDown) == 334);
static_assert(offsetof(PrivateDevmode, FavoriteName) == 336);
// 256 characters of two bytes each: 336 + 512 = 848.
static_assert(offsetof(PrivateDevmode, FavoriteIndex) == 848);
static_assert(offsetof(PrivateDevmode, ImageAdjustMode) == 850);
static_assert(offsetof(PrivateDevmode, ImageType) == 852);
static_assert(offsetof(PrivateDevmode, ApplyElements) == 856);
static_assert(offsetof(PrivateDevmode, DocumentElement) == 858);
static_assert(offsetof(PrivateDevmode, Brightness) == 860);
static_assert(offsetof(PrivateDevmode, Constrast) == 868);
static_assert(offsetof(PrivateDevmode, Saturation) == 876);
static_assert(offsetof(PrivateDevmode, AdjustBalance) == 884);
static_assert(offsetof(PrivateDevmode, TargetColor) == 886);
static_assert(offsetof(PrivateDevmode, Highlights) == 888);
static_assert(offsetof(PrivateDevmode, Midtones) == 896);
static_assert(offsetof(PrivateDevmode, Shadows) == 904);
static_assert(offsetof(PrivateDevmode, Profile) == 912);
static_assert(offsetof(PrivateDevmode, ColorTemperature) == 914);
static_assert(offsetof(PrivateDevmode, GammaCorrection) == 916);
static_assert(offsetof(PrivateDevmode, ImageInputIndex) == 918);
static_assert(offsetof(PrivateDevmode, Monitor) == 920);
static_assert(offsetof(PrivateDevmode, InputImage) == 1432);
static_assert(offsetof(PrivateDevmode, ScreenType) == 1944);
static_assert(offsetof(PrivateDevmode, TonerSavingMode) == 1946);
static_assert(offsetof(PrivateDevmode, Rotate180) == 1948);
static_assert(offsetof(PrivateDevmode, Mirror) == 1950);
static_assert(offsetof(PrivateDevmode, Thickness) == 1952);
static_assert(offsetof(PrivateDevmode, Negative) == 1954);
static_assert(offsetof(PrivateDevmode, scale) == 1956);
static_assert(offsetof(PrivateDevmode, FirstPageOnly) == 1958);
static_assert(offsetof(PrivateDevmode, WatermarkData) == 1960);
// 1960 + 816 = 2776, so a WatermarkRecord of another size fails here as well as in its own check.
static_assert(offsetof(PrivateDevmode, Reserved2776) == 2776);
static_assert(offsetof(PrivateDevmode, OverlayFlag) == 2780);
static_assert(offsetof(PrivateDevmode, OverlayFileName) == 2782);
static_assert(offsetof(PrivateDevmode, HeaderFontName) == 3302);
static_assert(offsetof(PrivateDevmode, HeaderFontSize) == 3366);
static_assert(offsetof(PrivateDevmode, HeaderBold) == 3368);
static_assert(offsetof(PrivateDevmode, HeaderItalic) == 3370);
static_assert(offsetof(PrivateDevmode, HeaderColor) == 3372);
static_assert(offsetof(PrivateDevmode, HeaderColorIndex) == 3376);
static_assert(offsetof(PrivateDevmode, PrintItems) == 3378);
static_assert(offsetof(PrivateDevmode, Reserved3402) == 3402);
static_assert(offsetof(PrivateDevmode, CustomPaperSize) == 3404);
// The paper records end at 3404 + 20 * 72 = 4844.
static_assert(offsetof(PrivateDevmode, BookletFlag) == 4844);
static_assert(offsetof(PrivateDevmode, Reserved4846) == 4846);

static_assert(sizeof(DriverDevmode) == DRIVER_DEVMODE_SIZE);
static_assert(offsetof(DriverDevmode, dm) == 0);
static_assert(offsetof(DriverDevmode, priv) == 220);

// ---- the fresh values both readers of the record agree on ----
// The settings core (SetDefaultPublicDevmode, SetDefaultPrivateDevmode) and the renderer, for a
// DEVMODE that lacks a part, start from these; each then adds what only it gives a fresh record.

// The public part zeroed, then this driver's versions and sizes, portrait, scale 100, one copy,
// automatic source, 600 dpi both ways, monochrome, simplex, plain paper. The paper is each one's.
inline void SetCommonPublicDefaults(DEVMODEW* dm) {
  // Has to come first, as it wipes whatever the caller had set. dmFields, dmDeviceName and
  // dmFormName stay zero, so a caller that needs them fills them in afterwards.
  std::memset(dm, 0, sizeof(*dm));
  dm->dmSpecVersion = DRIVER_SPEC_VERSION;
  dm->dmDriverVersion = DRIVER_DEVMODE_VERSION;
  // Readers step over dmSize bytes to reach the private part, so this must be the size of the
  // struct really in use.
  dm->dmSize = sizeof(DEVMODEW);
  dm->dmDriverExtra = PRIVATE_DEVMODE_SIZE;
  dm->dmOrientation = DMORIENT_PORTRAIT;
  dm->dmScale = 100;
  dm->dmCopies = 1;
  dm->dmDefaultSource = DMBIN_AUTO;
  // A positive quality is a resolution in dots per inch, while negative values name the DMRES
  // levels. With dmYResolution set too, this one is the horizontal resolution.
  dm->dmPrintQuality = 600;
  dm->dmYResolution = 600;
  dm->dmColor = DMCOLOR_MONOCHROME;
  dm->dmDuplex = DMDUP_SIMPLEX;
  dm->dmMediaType = 1;
}

// The private part zeroed, then the signature and the fresh values both give; the settings core
// adds those that only the property pages use.
inline void SetCommonPrivateDefaults(PrivateDevmode* p) {
  // Fields not set below start at zero, paper records included. For the watermark that means Index
  // 0 and Kind 0, no watermark, with its texts empty.
  std::memset(p, 0, sizeof(*p));
  p->Signature = PRIVATE_DEVMODE_SIGNATURE;
  p->ColorMode = 1;
  // The private code for one-sided, in step with DMDUP_SIMPLEX in the public part; changing one
  // default alone would make the two parts disagree.
  p->Duplex = 1;
  p->ScaleRadio = 100;
  p->MultipleUp = 1;
  p->FeedOrient = 1;
  p->MarginsAutoFit = 1;
  p->FavoriteIndex = 26;
  p->ColorTemperature = 1;
  p->GammaCorrection = 3;
  p->Thickness = 1;
  // Goes with the public dmScale of 100; the zero left by the wipe would be a zoom of 0 percent.
  p->scale = 100;
}
