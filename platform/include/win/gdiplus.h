// The flat image calls of the graphics library: start-up, loading a BMP (1, 8
// or 24 bits, uncompressed) or JPEG, the encoder list and saving as PNG.
//
// An image is read whole into memory and the file closed, so it can be saved
// under the name it came from. The PNG is written with IHDR first, then pHYs
// (the source's density: a BMP's pixels per metre, a JPEG's JFIF density;
// 96 dpi when the source gives none), then the palette of a 1- or 8-bit
// image, then the data. 1- and 8-bit BMPs keep their palette; a grey JPEG is
// saved as 8-bit grey, a colour one as 24-bit RGB. The save replaces the file
// through a temporary name in its folder, so a failed save leaves it intact.
// Every call but GdiplusStartup answers GdiplusNotInitialized while no
// start-up is active.
#pragma once

#include <win/ole.h>

#define WINGDIPAPI WINAPI
#define GDIPCONST const

typedef enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
} GpStatus;

typedef void(WINAPI* DebugEventProc)(int level, char* message);
typedef GpStatus(WINAPI* NotificationHookProc)(ULONG_PTR* token);
typedef void(WINAPI* NotificationUnhookProc)(ULONG_PTR token);

typedef struct GdiplusStartupInput {
  UINT32 GdiplusVersion;  // 1
  DebugEventProc DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
} GdiplusStartupInput;

typedef struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
} GdiplusStartupOutput;

typedef struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* DllName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;
  const WCHAR* MimeType;
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
} ImageCodecInfo;
static_assert(sizeof(ImageCodecInfo) == 104 && offsetof(ImageCodecInfo, MimeType) == 64 &&
              offsetof(ImageCodecInfo, SigPattern) == 88);

#define ImageCodecFlagsEncoder 0x00000001
#define ImageCodecFlagsSupportBitmap 0x00000004
#define ImageCodecFlagsBuiltin 0x00010000

typedef struct EncoderParameters EncoderParameters;  // accepted as null only
struct GpImage;

extern "C" {
// {557CF406-1A04-11D3-9A73-0000F81EF32E}
extern WINP_API const CLSID CLSID_PngEncoder;
// {B96B3CAF-0728-11D3-9D7B-0000F81EF32E}
extern WINP_API const GUID ImageFormatPNG;

// Version 1 only (UnsupportedGdiplusVersion otherwise); a null `output` is
// allowed. Each start-up gives a token of its own; the library stays
// initialised until every token is shut down.
WINP_API GpStatus WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                                        GdiplusStartupOutput* output);
WINP_API void WINAPI GdiplusShutdown(ULONG_PTR token);

// FileNotFound (Win32Error for other open failures), UnknownImageFormat,
// OutOfMemory for images over 32768 pixels a side.
WINP_API GpStatus WINGDIPAPI GdipLoadImageFromFile(GDIPCONST WCHAR* filename, GpImage** image);
// `encoder` must be the PNG encoder's class id (FileNotFound for any other); `params` null.
WINP_API GpStatus WINGDIPAPI GdipSaveImageToFile(GpImage* image, GDIPCONST WCHAR* filename,
                                                 GDIPCONST CLSID* encoder, GDIPCONST EncoderParameters* params);
WINP_API GpStatus WINGDIPAPI GdipDisposeImage(GpImage* image);
// The encoder list: one encoder (PNG). `size` counts the records and the
// strings and signatures they point to, all inside the caller's buffer.
WINP_API GpStatus WINGDIPAPI GdipGetImageEncodersSize(UINT* count, UINT* size);
WINP_API GpStatus WINGDIPAPI GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders);
}
