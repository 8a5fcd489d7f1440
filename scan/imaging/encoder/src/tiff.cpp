// One page of a multi-page TIFF file through libtiff, over a Windows file
// handle so the path maps like every other file of the machine.
#include <tiffio.h>

#include "encoder.h"

namespace brisol {
namespace {

tsize_t tiff_read(thandle_t h, tdata_t buffer, tsize_t size) {
  DWORD done = 0;
  if (size < 0 || !ReadFile(static_cast<HANDLE>(h), buffer, DWORD(size), &done, nullptr)) return -1;
  return tsize_t(done);
}

tsize_t tiff_write(thandle_t h, tdata_t buffer, tsize_t size) {
  DWORD done = 0;
  if (size < 0 || !WriteFile(static_cast<HANDLE>(h), buffer, DWORD(size), &done, nullptr)) return -1;
  return tsize_t(done);
}

toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  LARGE_INTEGER distance, position;
  distance.QuadPart = LONGLONG(offset);
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (!SetFilePointerEx(static_cast<HANDLE>(h), distance, &position, method)) return toff_t(-1);
  return toff_t(position.QuadPart);
}

int tiff_close(thandle_t h) { return CloseHandle(static_cast<HANDLE>(h)) ? 0 : -1; }

toff_t tiff_size(thandle_t h) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(static_cast<HANDLE>(h), &size)) return 0;
  return toff_t(size.QuadPart);
}

int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// The library's messages are shown nowhere.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Whether a file that holds at least a header's 8 bytes starts as one the library would open for
// appending: byte order, then version 42, or 43 (BigTIFF) with 8-byte offsets.
bool tiff_header(const BYTE* b, DWORD n) {
  const bool little = b[0] == 'I' && b[1] == 'I', big = b[0] == 'M' && b[1] == 'M';
  if (!little && !big) return false;
  auto u16 = [&](int at) { return little ? unsigned(b[at] | b[at + 1] << 8) : unsigned(b[at] << 8 | b[at + 1]); };
  if (u16(2) == 42) return true;
  return u16(2) == 43 && n >= 16 && u16(4) == 8 && u16(6) == 0;
}

// Opens the file without ever truncating it. A new batch (page 0 or 1) starts it again only when
// it holds a TIFF or less than a header; any other file is left as it is and the save fails.
HANDLE open_target(LPCWSTR path, int page_number) {
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || page_number > 1) return file;
  BYTE head[16] = {};
  DWORD n = 0;
  bool ok = ReadFile(file, head, sizeof head, &n, nullptr) && (n < 8 || tiff_header(head, n));
  LARGE_INTEGER zero{};
  ok = ok && SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  if (!ok) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

BOOL save_tiff(const APP& page, LPCWSTR path, int page_number) {
  if (!page_usable(page) || path == nullptr) return FALSE;
  // A single image or the first page of a batch starts a new file: appending
  // to a stale TIFF of the same name would carry its old pages into this one.
  HANDLE file = open_target(path, page_number);
  if (file == INVALID_HANDLE_VALUE) return FALSE;

  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    CloseHandle(file);
    return FALSE;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  CStringA name(path);
  TIFF* tif = TIFFClientOpenExt(name, "al", static_cast<thandle_t>(file), tiff_read, tiff_write, tiff_seek,
                                tiff_close, tiff_size, tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) {
    CloseHandle(file);  // a failed open leaves the handle to us
    return FALSE;
  }

  const int bits = page.m_nBitsPerPixel;
  const uint16_t samples = bits == 24 ? 3 : 1;
  const uint64_t stride = padded_stride(page);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(page.m_nWidth));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(page.m_nHeight));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(bits / samples));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  tmsize_t line = TIFFScanlineSize(tif);
  uint32_t rows_per_strip = line > 0 && line < 8192 ? uint32_t(8192 / line) : 1;
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, bits == 24 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(page.m_nResolution));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(page.m_nResolution));
  if (page_number > 0) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE));
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(page_number), uint16_t(page_number));
    CStringA page_name;
    page_name.Format("Page %d", page_number);
    TIFFSetField(tif, TIFFTAG_PAGENAME, page_name.GetString());
  } else {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(0));
  }

  bool ok = true;
  {
    RowReader reader(page, stride, false);
    for (LONG r = 0; ok && r < page.m_nHeight; ++r) {
      const BYTE* row = reader.row(r);
      ok = row != nullptr && TIFFWriteScanline(tif, const_cast<BYTE*>(row), uint32_t(r), 0) == 1;
    }
  }
  if (ok) ok = TIFFWriteDirectory(tif) == 1;
  TIFFClose(tif);
  return ok ? TRUE : FALSE;
}

}  // namespace brisol
