// TWAIN: the records, numbers and entry points the scanning application and
// the data sources use, in TWAIN's 2-byte packing. Handles and memory
// references are pointer-sized; every record carries size and offset checks.
//
// The data source manager (TWAINDSM.dll) exports DSM_Entry by name and as
// ordinal 1. A data source (*.ds under C:\Windows\twain_32, at any depth)
// exports DS_Entry. A source raises its events (MSG_XFERREADY, MSG_CLOSEDSREQ,
// MSG_CLOSEDSOK) by calling DSM_Entry with DAT_NULL, its own identity as the
// origin and the application's as the destination; the manager calls the
// callback the application registered for that source, on the caller's
// thread. A source finds the manager's entry with GetModuleHandleW.
#pragma once

#include <win/types.h>

#include <cstddef>

typedef uint8_t TW_UINT8;
typedef int8_t TW_INT8;
typedef uint16_t TW_UINT16;
typedef int16_t TW_INT16;
typedef uint32_t TW_UINT32;
typedef int32_t TW_INT32;
// Two bytes wide, unlike the 4-byte Windows BOOL. Declaring ShowUI and ModalUI as BOOL would move
// hParent from offset 4 to 8 and break the assert on TW_USERINTERFACE.
typedef uint16_t TW_BOOL;
typedef void* TW_HANDLE;
typedef void* TW_MEMREF;
// Holds 32 characters, a terminator and one byte more. The even size keeps the records gapless
// under 2-byte packing, as the offsets 54, 88, 122 and the total 156 in TW_IDENTITY show.
typedef char TW_STR32[34];
typedef char TW_STR255[256];

#pragma pack(push, 2)

// A signed 16.16 fixed-point number: the value is Whole + Frac / 65536. Frac only adds, so a
// negative fraction rounds Whole down: 300.5 is {300, 32768} and -1.5 is {-2, 32768}.
typedef struct {
  TW_INT16 Whole;
  TW_UINT16 Frac;
} TW_FIX32, *pTW_FIX32;

typedef struct {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language;
  TW_UINT16 Country;
  TW_STR32 Info;
} TW_VERSION, *pTW_VERSION;

// Passed by pointer as origin or destination in the entry points below. Packing puts
// SupportedGroups at offset 50, which is not a multiple of 4, so don't take a plain TW_UINT32
// pointer to it.
typedef struct {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  // One word carries both the DG_ groups and the DF_ flags: DG_CONTROL | DG_IMAGE | DF_DS2 is
  // 0x40000003. Mask out the DF_ bits before comparing groups.
  TW_UINT32 SupportedGroups;
  TW_STR32 Manufacturer;
  TW_STR32 ProductFamily;
  TW_STR32 ProductName;
} TW_IDENTITY, *pTW_IDENTITY;

// Fetched with DAT_STATUS and MSG_GET after a call returned TWRC_FAILURE. The return code says
// only that the call failed; ConditionCode holds the TWCC_ reason.
typedef struct {
  TW_UINT16 ConditionCode;
  TW_UINT16 Reserved;
} TW_STATUS, *pTW_STATUS;

typedef struct {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
} TW_USERINTERFACE, *pTW_USERINTERFACE;

// ConType (a TWON_ number) tells which container layout lies behind hContainer, so check it before
// casting the locked memory. hContainer is a memory handle and must be locked to get a pointer.
typedef struct {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  TW_HANDLE hContainer;
} TW_CAPABILITY, *pTW_CAPABILITY;

// Item is 32 bits whatever ItemType says, and narrower values are read from it by type. A TW_FIX32
// is copied in bit for bit: 300.0 has Whole in the low half on a little-endian machine, so Item is
// 0x0000012C.
typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 Item;
} TW_ONEVALUE, *pTW_ONEVALUE;

typedef struct {
  TW_FIX32 XResolution;
  TW_FIX32 YResolution;
  TW_INT32 ImageWidth;
  TW_INT32 ImageLength;
  TW_INT16 SamplesPerPixel;
  // A fixed array of eight, of which SamplesPerPixel entries count. A 24-bit RGB image has
  // SamplesPerPixel 3, the entries 8, 8, 8 and BitsPerPixel 24.
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
} TW_IMAGEINFO, *pTW_IMAGEINFO;

typedef struct {
  TW_UINT32 MinBufSize;
  TW_UINT32 MaxBufSize;
  TW_UINT32 Preferred;
} TW_SETUPMEMXFER, *pTW_SETUPMEMXFER;

typedef struct {
  // Combines an owner bit with a kind bit. A buffer the application allocated and passes by
  // address has TWMF_APPOWNS | TWMF_POINTER, 0x0009; with TWMF_HANDLE, TheMem must be locked
  // first.
  TW_UINT32 Flags;
  TW_UINT32 Length;
  TW_MEMREF TheMem;
} TW_MEMORY, *pTW_MEMORY;

// Describes one strip or tile of an image. Step from row to row by BytesPerRow, not by a width
// worked out from Columns, because rows may carry padding. Memory starts at offset 26, which makes
// the record 42 bytes with 8-byte pointers.
typedef struct {
  TW_UINT16 Compression;
  TW_UINT32 BytesPerRow;
  TW_UINT32 Columns;
  TW_UINT32 Rows;
  TW_UINT32 XOffset;
  TW_UINT32 YOffset;
  TW_UINT32 BytesWritten;
  TW_MEMORY Memory;
} TW_IMAGEMEMXFER, *pTW_IMAGEMEMXFER;

typedef struct {
  // Unsigned, so a source that reports -1 for an unknown number of further images gives 65535.
  // Transfer loops should run until this is 0 and not use it as a size.
  TW_UINT16 Count;
  union {
    TW_UINT32 EOJ;
    TW_UINT32 Reserved;
  };
} TW_PENDINGXFERS, *pTW_PENDINGXFERS;

typedef struct {
  // An untyped pointer to a function of type TWAINCALLBACKPROC, so the compiler doesn't check its
  // signature where it is stored.
  TW_MEMREF CallBackProc;
  TW_UINT32 RefCon;
  TW_INT16 Message;
} TW_CALLBACK, *pTW_CALLBACK;

#pragma pack(pop)

static_assert(sizeof(TW_FIX32) == 4 && offsetof(TW_FIX32, Frac) == 2);
static_assert(sizeof(TW_VERSION) == 42 && offsetof(TW_VERSION, Country) == 6 && offsetof(TW_VERSION, Info) == 8);
static_assert(sizeof(TW_IDENTITY) == 156 && offsetof(TW_IDENTITY, Version) == 4 &&
              offsetof(TW_IDENTITY, ProtocolMajor) == 46 && offsetof(TW_IDENTITY, ProtocolMinor) == 48 &&
              offsetof(TW_IDENTITY, SupportedGroups) == 50 && offsetof(TW_IDENTITY, Manufacturer) == 54 &&
              offsetof(TW_IDENTITY, ProductFamily) == 88 && offsetof(TW_IDENTITY, ProductName) == 122);
static_assert(sizeof(TW_STATUS) == 4 && offsetof(TW_STATUS, Reserved) == 2);
static_assert(sizeof(TW_USERINTERFACE) == 4 + sizeof(void*) && offsetof(TW_USERINTERFACE, ModalUI) == 2 &&
              offsetof(TW_USERINTERFACE, hParent) == 4);
static_assert(sizeof(TW_CAPABILITY) == 4 + sizeof(void*) && offsetof(TW_CAPABILITY, ConType) == 2 &&
              offsetof(TW_CAPABILITY, hContainer) == 4);
// The 2-byte packing is what gives 6 here; natural alignment would put Item at offset 4 and make
// the record 8 bytes.
static_assert(sizeof(TW_ONEVALUE) == 6 && offsetof(TW_ONEVALUE, Item) == 2);
static_assert(sizeof(TW_IMAGEINFO) == 42 && offsetof(TW_IMAGEINFO, YResolution) == 4 &&
              offsetof(TW_IMAGEINFO, ImageWidth) == 8 && offsetof(TW_IMAGEINFO, ImageLength) == 12 &&
              offsetof(TW_IMAGEINFO, SamplesPerPixel) == 16 && offsetof(TW_IMAGEINFO, BitsPerSample) == 18 &&
              offsetof(TW_IMAGEINFO, BitsPerPixel) == 34 && offsetof(TW_IMAGEINFO, Planar) == 36 &&
              offsetof(TW_IMAGEINFO, PixelType) == 38 && offsetof(TW_IMAGEINFO, Compression) == 40);
static_assert(sizeof(TW_SETUPMEMXFER) == 12 && offsetof(TW_SETUPMEMXFER, MaxBufSize) == 4 &&
              offsetof(TW_SETUPMEMXFER, Preferred) == 8);
static_assert(sizeof(TW_MEMORY) == 8 + sizeof(void*) && offsetof(TW_MEMORY, Length) == 4 &&
              offsetof(TW_MEMORY, TheMem) == 8);
static_assert(sizeof(TW_IMAGEMEMXFER) == 26 + sizeof(TW_MEMORY) && offsetof(TW_IMAGEMEMXFER, BytesPerRow) == 2 &&
              offsetof(TW_IMAGEMEMXFER, Columns) == 6 && offsetof(TW_IMAGEMEMXFER, Rows) == 10 &&
              offsetof(TW_IMAGEMEMXFER, XOffset) == 14 && offsetof(TW_IMAGEMEMXFER, YOffset) == 18 &&
              offsetof(TW_IMAGEMEMXFER, BytesWritten) == 22 && offsetof(TW_IMAGEMEMXFER, Memory) == 26);
static_assert(sizeof(TW_PENDINGXFERS) == 6 && offsetof(TW_PENDINGXFERS, EOJ) == 2);
// RefCon stays 32 bits: the application's reference is a 32-bit value.
static_assert(sizeof(TW_CALLBACK) == sizeof(void*) + 6 && offsetof(TW_CALLBACK, RefCon) == sizeof(void*) &&
              offsetof(TW_CALLBACK, Message) == sizeof(void*) + 4);

// Data groups.
#define DG_CONTROL 0x0001UL
#define DG_IMAGE 0x0002UL
#define DG_AUDIO 0x0004UL
// The DF_ flags use the top bits so that they can share a word with the data groups in the low
// bits without overlapping.
#define DF_DSM2 0x10000000UL
#define DF_APP2 0x20000000UL
#define DF_DS2 0x40000000UL

// Data argument types.
#define DAT_NULL 0x0000
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000A
#define DAT_CALLBACK 0x0010
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105

// Messages.
#define MSG_NULL 0x0000
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
#define MSG_QUERYSUPPORT 0x0008
// This and the next three travel from a source to the application; the 0x03xx to 0x05xx messages
// travel the other way.
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_CLOSEDSOK 0x0103
#define MSG_DEVICEEVENT 0x0104
// Opening and closing nest: MSG_OPENDSM, MSG_OPENDS, MSG_ENABLEDS, the transfers, then
// MSG_DISABLEDS, MSG_CLOSEDS, MSG_CLOSEDSM. A call out of this order is what TWCC_SEQERROR
// reports.
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_USERSELECT 0x0403
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_ENABLEDSUIONLY 0x0503
#define MSG_PROCESSEVENT 0x0601
// Sent with DAT_PENDINGXFERS after each image, also after a cancelled one; the count that comes
// back tells whether another image follows.
#define MSG_ENDXFER 0x0701
#define MSG_STOPFEEDER 0x0702
#define MSG_REGISTER_CALLBACK 0x0902

// Return codes.
#define TWRC_SUCCESS 0
#define TWRC_FAILURE 1
// The request was carried out only in part, for example with a value rounded to one the device
// offers, so read the value back.
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
#define TWRC_DSEVENT 4
#define TWRC_NOTDSEVENT 5
// A nonzero result that means success: the last piece of the image has arrived. Code that treats
// every result other than TWRC_SUCCESS as an error would drop complete images.
#define TWRC_XFERDONE 6
#define TWRC_ENDOFLIST 7
#define TWRC_INFONOTSUPPORTED 8
#define TWRC_DATANOTAVAILABLE 9

// Condition codes.
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_NODS 3
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADCAP 6
// The numbers jump from 6 to 9, so a message table indexed by condition code needs entries for the
// gap.
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_BADDEST 12
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15
#define TWCC_DENIED 16
#define TWCC_FILEEXISTS 17
#define TWCC_FILENOTFOUND 18
#define TWCC_NOTEMPTY 19
#define TWCC_PAPERJAM 20
#define TWCC_PAPERDOUBLEFEED 21
#define TWCC_FILEWRITEERROR 22
#define TWCC_CHECKDEVICEONLINE 23

// Containers and item types.
#define TWON_ARRAY 3
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6
#define TWON_DONTCARE16 0xFFFF
#define TWTY_INT8 0x0000
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007

// Memory flags of TW_MEMORY.
#define TWMF_APPOWNS 0x0001
#define TWMF_DSMOWNS 0x0002
#define TWMF_DSOWNS 0x0004
#define TWMF_POINTER 0x0008
#define TWMF_HANDLE 0x0010

// Capabilities.
#define CAP_XFERCOUNT 0x0001
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_UNITS 0x0102
#define ICAP_XFERMECH 0x0103
#define ICAP_XRESOLUTION 0x1118
#define ICAP_YRESOLUTION 0x1119
#define ICAP_BITDEPTH 0x112B

// Pixel types, compression, languages and countries.
#define TWPT_BW 0
#define TWPT_GRAY 1
#define TWPT_RGB 2
#define TWCP_NONE 0
#define TWLG_USA 13
#define TWCY_USA 1

#define TWON_PROTOCOLMAJOR 2
#define TWON_PROTOCOLMINOR 2

// The destination is null when the manager itself is addressed, as with MSG_OPENDSM. The result is
// a TWRC_ code, and the type behind `data` follows from `dat`.
typedef TW_UINT16(WINAPI* DSMENTRYPROC)(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat,
                                        TW_UINT16 msg, TW_MEMREF data);
// Has no destination, since the source called is the destination. Calling through the wrong one of
// these two pointer types shifts the arguments after `origin`.
typedef TW_UINT16(WINAPI* DSENTRYPROC)(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                       TW_MEMREF data);
// The application's callback has DSM_Entry's shape: origin = the source,
// destination = the application.
typedef DSMENTRYPROC TWAINCALLBACKPROC;
