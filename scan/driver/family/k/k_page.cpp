// The K family's page: its JPEG data in pieces, decoded whole from memory,
// turned upright when it came on its side, cut to the caller's window, edged
// white, adjusted and put into the pool.
#include "ctscanner_k.h"

#include <velkor/base/trace.h>
#include <velkor/device/jpeg_decoder.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace velkor {

namespace {
constexpr uint64_t kPageCap = 1ull << 30;
}

uint64_t CTScanner_K::page_bound() const {
  // The device scans from the glass origin to the window block's size, at
  // resX; a JPEG page is smaller than its raw pixels but for a little room.
  const KWindow w = k_window(m_nEndX, m_nEndY);
  const uint64_t px = uint64_t(w.width) * uint64_t(m_resX) / 1200 + 64;
  const uint64_t rows = uint64_t(w.height) * uint64_t(m_resX) / 1200 + 64;
  return std::min(px * rows * 3 + 65536, kPageCap);
}

int CTScanner_K::ReceivePage() {
  const uint64_t size = m_ImageSize;
  if (size > page_bound()) {
    DebugPrint("ReceivePage: ImageSize %llu beyond the window's %llu bytes", (unsigned long long)size,
               (unsigned long long)page_bound());
    return K_Transfer;
  }
  if (m_ImageChunkSize == 0) {
    DebugPrint("ReceivePage: the device gave no chunk size");
    return K_Transfer;
  }
  // The page's buffers are kept from page to page: a job's pages are alike.
  std::vector<BYTE>& data = m_compressed;
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    return K_Transfer;
  }
  uint64_t at = 0;
  while (at < size) {
    const DWORD piece = static_cast<DWORD>(std::min<uint64_t>(m_ImageChunkSize, size - at));
    if (SendMsg_K(Msg_RequestImage_K, piece) != K_OK) return K_CommFailure;
    select(KChannel::Command);
    if (!read_whole(data.data() + at, piece)) return K_Transfer;
    // Device errors reported here come again at the next header.
    GetRespond_K(Msg_RequestImage_K);
    at += piece;
    m_received += piece;
    const uint64_t percent = std::min<uint64_t>(m_received * 100 / size, 100);
    DebugPrint("nDataLen = %u, nActlen = %llu, nPercent = %d%%", piece, (unsigned long long)at, int(percent));
  }
  if (m_stopping) return K_OK;

  DebugPrint("uncompress jpeg data BEGIN");
  KPage& page = m_page;
  DWORD w = 0, h = 0, c = 0;
  bool decoded = false;
  try {
    decoded = mvScanApi::DecodeJpegPage(data.data(), data.size(), page_bound(), page.pixels, &w, &h, &c);
  } catch (const std::bad_alloc&) {
    decoded = false;
  }
  if (!decoded) {
    DebugPrint("uncompress jpeg, JPEG code has signaled an error");
    return K_Transfer;
  }
  DebugPrint("uncompress jpeg data END");
  DebugPrint("nWidth = %u, nHeight = %u, nDepth = %u", w, h, c);
  // Other bytes per pixel than the job's would be fitted from outside the image.
  if (c != m_bytesPerPixel) {
    DebugPrint("a page of %u components in a job of %u", c, m_bytesPerPixel);
    return K_Transfer;
  }
  page.width = w;
  page.height = h;
  page.components = c;
  m_nReportWidth = w;
  m_nReportHeight = h;
  if (m_scannerType != 0 && m_nWidth < m_nHeight && m_nReportWidth > m_nReportHeight) {
    // A quarter turn anticlockwise: output row i, column j is input row j, column (w - 1 - i).
    std::vector<BYTE>& turned = m_turned;
    try {
      turned.resize(page.pixels.size());
    } catch (const std::bad_alloc&) {
      return K_Transfer;
    }
    const uint64_t inRow = uint64_t(w) * c, outRow = uint64_t(h) * c;
    for (uint64_t i = 0; i < w; ++i)
      for (uint64_t j = 0; j < h; ++j)
        std::memcpy(&turned[i * outRow + j * c], &page.pixels[j * inRow + (w - 1 - i) * c], c);
    page.pixels.swap(turned);
    page.width = h;
    page.height = w;
    m_nReportWidth = page.width;
    m_nReportHeight = page.height;
  }
  FitData2(page);
  DebugPrint("EndPage()");
  m_pool.EndData();
  notify(eScnrNotify_endpage);
  return K_OK;
}

void CTScanner_K::FitData2(KPage& page) {
  const uint64_t outRow = uint64_t(m_nWidth) * m_bytesPerPixel;
  const uint64_t outSize = outRow * m_nHeight;
  DebugPrint("FitData2()： m_nHeight = %u, m_nWidth = %u, m_nReportHeight = %u, m_nReportWidth = %u, nDataLen = %zu",
             m_nHeight, m_nWidth, page.height, page.width, page.pixels.size());
  if (m_scanSrc != 0 && m_startX > 0) m_startX = 0;
  const uint64_t x0 = uint64_t(m_startX) * uint64_t(m_resX) / 1200;
  const uint64_t y0 = uint64_t(m_startY) * uint64_t(m_resX) / 1200;
  const uint64_t bpp = m_bytesPerPixel;
  const uint64_t inRow = uint64_t(page.width) * page.components;
  // A window whose left or top edge lies beyond the image stays white.
  const bool inside = page.components == bpp && x0 < page.width && y0 < page.height;
  const uint64_t rows = inside ? std::min<uint64_t>(m_nHeight, page.height - y0) : 0;
  const uint64_t px = inside ? std::min<uint64_t>(m_nWidth, page.width - x0) : 0;
  // Rows no wider than the image's are cut in place, each moved towards the
  // buffer's start; wider ones need a buffer of their own.
  std::vector<BYTE>& out = outRow <= inRow && page.pixels.size() >= rows * inRow ? page.pixels : m_fitted;
  try {
    if (&out == &page.pixels) {
      for (uint64_t r = 0; r < rows; ++r) {
        BYTE* to = out.data() + r * outRow;
        std::memmove(to, out.data() + (y0 + r) * inRow + x0 * bpp, px * bpp);
        std::memset(to + px * bpp, 0xFF, outRow - px * bpp);
      }
      const uint64_t done = rows * outRow, keep = std::min<uint64_t>(out.size(), outSize);
      if (done < keep) std::memset(out.data() + done, 0xFF, keep - done);
      out.resize(outSize, 0xFF);
    } else {
      out.assign(outSize, 0xFF);
      for (uint64_t r = 0; r < rows; ++r)
        std::memcpy(&out[r * outRow], &page.pixels[(y0 + r) * inRow + x0 * bpp], px * bpp);
    }
  } catch (const std::bad_alloc&) {
    DebugPrint("FitData2: no buffer");
    return;
  }

  DebugPrint("ImgSharp()");
  const SharpLen& m = m_sharpLen;
  if (m.leftLen || m.rightLen || m.TopLen || m.buttomLen) {
    DebugPrint("m_sharpLen.TopLen = %d, m_sharpLen.buttomLen = %d, m_sharpLen.leftLen = %d, m_sharpLen.rightLen = %d",
               m.TopLen, m.buttomLen, m.leftLen, m.rightLen);
    // The extra rows and columns of an image smaller than the window; the
    // painter keeps every margin inside the page.
    const int64_t moreRows = page.height < m_nHeight ? int64_t(m_nHeight) - page.height : 0;
    const int64_t moreCols = page.width < m_nWidth ? int64_t(m_nWidth) - page.width : 0;
    const SharpLen wide{m.leftLen, static_cast<int>(std::min<int64_t>(m.rightLen + moreCols, m_nWidth)), m.TopLen,
                        static_cast<int>(std::min<int64_t>(m.buttomLen + moreRows, m_nHeight))};
    ImageInfo info{static_cast<int32_t>(m_nHeight), static_cast<int32_t>(outRow), static_cast<int32_t>(m_nWidth),
                   static_cast<int32_t>(bpp * 8), 0, m_resX};
    PaintMargins(info, out.data(), wide, 0, static_cast<int>(m_nHeight));
  }

  DebugPrint("Adjust_InLLD()");
  ImageInfo info{static_cast<int32_t>(m_nHeight), static_cast<int32_t>(outRow), static_cast<int32_t>(m_nWidth),
                 m_colorMode == 2 ? 24 : 8, 0, m_resX};
  RunEffectChain(m_effects ? m_effects->handle() : nullptr, m_colorMode, &info, out.data(), m_adj);
  uint64_t length = out.size();
  if (m_colorMode == 0) length = uint64_t(std::max(info.iHeight, 0)) * uint64_t(std::max(info.iLineBytes, 0));
  length = std::min<uint64_t>(length, out.size());
  if (length) m_pool.Put(out.data(), static_cast<int>(length));
}

void CTScanner_K::release_page_buffers() {
  for (std::vector<BYTE>* v : {&m_compressed, &m_page.pixels, &m_turned, &m_fitted}) {
    v->clear();
    v->shrink_to_fit();
  }
}

}  // namespace velkor
