// The image encoder's exports, as the library defines them and as callers
// look them up by name (GetProcAddress, cast to the *Fn types). Results are 1
// for success and 0 for failure.
#pragma once

#include <pagebuffer.h>

extern "C" {
// Saves by the path's extension: bmp, jpg/jpeg (quality 90), tif/tiff (one image), pdf.
WIN_EXPORT BOOL WINAPI SaveFile(APP* page, LPCWSTR path);
WIN_EXPORT BOOL WINAPI SaveAsBMP(APP* page, LPCWSTR path);
WIN_EXPORT BOOL WINAPI SaveAsJPG(APP* page, LPCWSTR path, int quality);
// page_number 0 writes a single image; 1, 2, ... the pages of a multi-page file.
WIN_EXPORT BOOL WINAPI SaveAsTIFF(APP* page, LPCWSTR path, int page_number);
WIN_EXPORT BOOL WINAPI SaveAsPDF(APP* page, LPCWSTR path);
// Saves the page as a temporary JPEG whose path goes to *name; page_number counts from 1.
WIN_EXPORT BOOL WINAPI PDF_AddPage(APP* page, CString* name, int page_number);
WIN_EXPORT BOOL WINAPI PDF_Finish(PageFileList* list, int width, int height, int resolution,
                                  int bits_per_pixel, LPCWSTR path);
WIN_EXPORT BOOL WINAPI OFD_Finish(PageFileList* list, int width, int height, int resolution,
                                  int bits_per_pixel, LPCWSTR path);
WIN_EXPORT BOOL WINAPI PDF_DOC_Finish(PageFileList* list, int width, int height, int resolution,
                                      int bits_per_pixel, LPCWSTR path);
// Paths in the ANSI code page; the BMP is deleted once converted.
WIN_EXPORT BOOL WINAPI BmpToJpg(LPCSTR bmp_path, int quality, LPCSTR jpeg_path);
WIN_EXPORT BOOL WINAPI SaveAsOCRFormat(int format, LPCWSTR path);
}

using SaveFileFn = decltype(&SaveFile);
using SaveAsBMPFn = decltype(&SaveAsBMP);
using SaveAsJPGFn = decltype(&SaveAsJPG);
using SaveAsTIFFFn = decltype(&SaveAsTIFF);
using SaveAsPDFFn = decltype(&SaveAsPDF);
using PDF_AddPageFn = decltype(&PDF_AddPage);
using PDF_FinishFn = decltype(&PDF_Finish);
using OFD_FinishFn = decltype(&OFD_Finish);
using PDF_DOC_FinishFn = decltype(&PDF_DOC_Finish);
using BmpToJpgFn = decltype(&BmpToJpg);
using SaveAsOCRFormatFn = decltype(&SaveAsOCRFormat);
