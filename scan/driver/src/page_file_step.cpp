// The default family's page-file modes: the device library hands over each
// page as a file, whose path arrives in message 5. A page-file thread decodes
// the files in order, fits each page into the output page (turning back pages
// and landscape pages), paints the margins, runs the effect chain on the
// whole page and pools it for the caller.
#include "ctscanner.h"
#include "raster.h"

#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/jpeg_decoder.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace velkor {

using namespace mvScanApi;

namespace {

constexpr DWORD kStepMs = 200;
// A listed page file that cannot be opened this long fails its page.
constexpr ULONGLONG kMissingBoundMs = 10000;
// The longest page file read, and the most a decoded page may take.
constexpr uint64_t kMaxFileBytes = 512ull << 20;
constexpr uint64_t kMaxDecodedBytes = 1ull << 30;
constexpr size_t kMaxPath = 259;

struct FreeDeleter {
  void operator()(BYTE* p) const { std::free(p); }
};
using PageBuffer = std::unique_ptr<BYTE, FreeDeleter>;

int output_components(int colorMode) { return colorMode == 2 || colorMode == 3 ? 3 : 1; }

// One pixel of `from` components as `to` components (grey to colour by
// repetition, colour to grey by its luminance).
inline void convert_pixel(const BYTE* in, int from, BYTE* out, int to) {
  if (from == to) {
    std::memcpy(out, in, static_cast<size_t>(to));
  } else if (to == 1) {
    out[0] = from >= 3 ? static_cast<BYTE>((299 * in[0] + 587 * in[1] + 114 * in[2] + 500) / 1000) : in[0];
  } else {
    for (int k = 0; k < to; ++k) out[k] = in[std::min(k, from - 1)];
  }
}

// The whole file, when it is no longer than the bound.
bool read_whole(HANDLE f, std::vector<BYTE>& out) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f, &size) || size.QuadPart < 0 || uint64_t(size.QuadPart) > kMaxFileBytes) return false;
  out.resize(static_cast<size_t>(size.QuadPart));
  size_t got = 0;
  while (got < out.size()) {
    DWORD r = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 20));
    if (!ReadFile(f, out.data() + got, want, &r, nullptr) || r == 0) return false;
    got += r;
  }
  return true;
}

bool write_whole(HANDLE f, const BYTE* p, size_t n) {
  while (n > 0) {
    DWORD w = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 20));
    if (!WriteFile(f, p, want, &w, nullptr) || w == 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// The ".dat" beside a page file: its extension replaced, never a ".jpg"
// elsewhere in the path.
std::u16string dat_path_for(const std::u16string& jpg) {
  const size_t slash = jpg.find_last_of(u"\\/");
  const size_t dot = jpg.rfind(u'.');
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash))
    return jpg.substr(0, dot) + u".dat";
  return jpg + u".dat";
}

}  // namespace

// ---- the notifications ----

void CTScanner::HandlePageFileMsg(int message, int err, void* data) {
  switch (message) {
    case eScnrNotify_startjob:
      m_PageNum = 0;
      m_ReadPages = 0;
      m_duplexWait = 0;
      m_pagesBeforeWait = 0;
      m_pagesWhole = 0;
      m_adjPage = 0;
      m_adjDone = 0;
      m_pagesPooled = 0;
      m_inManualDuplexWait = false;
      Forward(message, err, data);
      m_DataPoolToTwain.EmptyPool();
      // A thread whose job never reported its end is told so before the next.
      m_jobEnded = true;
      wait_page_file_thread();
      {
        std::lock_guard<std::mutex> lk(m_pageFilesLock);
        m_pageFiles.clear();
      }
      m_nCurIndex = 0;
      m_jobEnded = false;
      m_pageFileFailed = false;
      m_missingSince = 0;
      m_pathInfoLength = 0;
      if (!start_page_file_thread()) {
        // Without its thread no page of the job could reach the caller.
        fail(Velkor_STATUS_NO_MEMORY);
        mvCancelScan(m_device);
      }
      break;
    case eScnrNotify_startpage:
      Forward(message, err, data);
      ++m_PageNum;
      m_pathInfoLength = 0;
      break;
    case eScnrNotify_readblockinfo: {
      // A path's block record is all zero but its length; anything else
      // (image records of a record page) is no path.
      DataBlockInfo info{};
      m_pathInfoLength = 0;
      if (data && err == static_cast<int>(sizeof info)) {
        std::memcpy(&info, data, sizeof info);
        const DataBlockInfo path{0, 0, 0, 0, 0, info.ScanBlockSize, 0};
        if (std::memcmp(&info, &path, sizeof info) == 0) m_pathInfoLength = info.ScanBlockSize;
      }
      break;
    }
    case eScnrNotify_imagedata: {
      const DWORD expected = m_pathInfoLength;
      m_pathInfoLength = 0;
      const char* text = static_cast<const char*>(data);
      PageFileEntry entry{std::string(), true};
      // The length comes from err: the bytes are not looked through for a zero.
      if (text && err > 0 && static_cast<DWORD>(err) == expected && static_cast<size_t>(err) <= kMaxPath &&
          std::memchr(text, 0, static_cast<size_t>(err)) == nullptr) {
        entry = {std::string(text, static_cast<size_t>(err)), false};
        DebugPrint("%s", entry.path.c_str());
      } else {
        DebugPrint("HandleScanMsg: a page without a page file (%d bytes)", err);
      }
      std::lock_guard<std::mutex> lk(m_pageFilesLock);
      m_pageFiles.push_back(std::move(entry));
      break;
    }
    case eScnrNotify_endpage:
      Forward(message, err, data);
      DebugPrint("eScnrNotify_endpage");
      m_pageState = 0;
      break;
    case eScnrNotify_startMannalDuplexWait:
      DebugPrint("eScnrNotify_startMannalDuplexWait");
      m_duplexWait = 24;
      m_inManualDuplexWait = true;
      Forward(message, err, data);
      break;
    case eScnrNotify_endMannalDuplexWait:
      DebugPrint("eScnrNotify_endMannalDuplexWait");
      m_duplexWait = 25;
      m_pagesBeforeWait = m_PageNum % 10000;
      m_duplexWaitEnded = GetTickCount64();
      m_inManualDuplexWait = false;
      Forward(message, err, data);
      break;
    case eScnrNotify_endjob:
      m_jobEnded = true;
      wait_page_file_thread();
      if (m_pageFileFailed) err = 23;
      remove_page_files();
      OnEndJob(err, data);
      break;
    case eScnrNotify_abort:
      m_jobEnded = true;
      wait_page_file_thread();
      remove_page_files();
      OnAbort(err, data);
      break;
    default:
      break;
  }
}

// ---- the page-file thread ----

DWORD WINAPI CTScanner::PageFileThreadProc(void* arg) {
  auto* s = static_cast<CTScanner*>(arg);
  s->m_pageFileFailed = false;
  for (;;) {
    const int rc = s->DataAdj_JPG();
    if (rc == -1) {
      DebugPrint("DataAdjThread exit");
      break;
    }
    if (rc == -2) {
      s->m_pageFileFailed = true;
      break;
    }
    Sleep(kStepMs);
  }
  return 0;
}

bool CTScanner::start_page_file_thread() {
  m_hPageFileThread = CreateThread(nullptr, 0, &CTScanner::PageFileThreadProc, this, 0, nullptr);
  return m_hPageFileThread != nullptr;
}

void CTScanner::wait_page_file_thread() {
  if (!m_hPageFileThread) return;
  WaitForSingleObject(m_hPageFileThread, INFINITE);
  CloseHandle(m_hPageFileThread);
  m_hPageFileThread = nullptr;
}

void CTScanner::remove_page_files() {
  std::vector<PageFileEntry> files;
  {
    std::lock_guard<std::mutex> lk(m_pageFilesLock);
    files.swap(m_pageFiles);
  }
  // A failed or cancelled job's pages are of no use to the caller and hold its document.
  if (g_bSaveImages) return;
  for (const PageFileEntry& e : files)
    if (!e.path.empty()) DeleteFileW(from_code_page(CP_ACP, e.path).c_str());
}

int CTScanner::DataAdj_JPG() {
  const int index = m_nCurIndex;
  size_t count = 0;
  PageFileEntry entry{std::string(), false};
  {
    std::lock_guard<std::mutex> lk(m_pageFilesLock);
    count = m_pageFiles.size();
    if (static_cast<size_t>(index) < count) entry = m_pageFiles[static_cast<size_t>(index)];
  }
  // A cancelled job's pages are not wanted any more.
  if (m_jobEnded && (static_cast<size_t>(index) >= count || m_cancelled)) {
    remove_page_files();
    return -1;
  }
  if (static_cast<size_t>(index) >= count) return 0;
  if (entry.failed) {
    DebugPrint("DataAdj_JPG: page %d came without its file", index);
    DebugPrint("DataAdj_JPG fail! return -2");
    return -2;
  }
  // A page whose file stays missing or unreadable fails after a bound, so the job can end.
  auto missing = [&](const char* line) {
    DebugPrint("%s", line);
    const ULONGLONG now = GetTickCount64();
    if (m_missingSince == 0) m_missingSince = now;
    if (now - m_missingSince >= kMissingBoundMs) {
      DebugPrint("DataAdj_JPG fail! return -2");
      return -2;
    }
    return 0;
  };
  const std::u16string path = from_code_page(CP_ACP, entry.path);
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return missing("fopen error!");
  m_missingSince = 0;
  std::vector<BYTE> stream;
  const bool read = read_whole(f, stream);
  CloseHandle(f);
  if (!read) {
    DebugPrint("DataAdj_JPG: the page file cannot be read whole");
    DebugPrint("DataAdj_JPG fail! return -2");
    return -2;
  }
  DebugPrint("uncompress jpeg data BEGIN");
  // Bounded by the output page: a device's header alone allocates no more.
  const uint64_t outPage = uint64_t(m_geo.outWidth) * m_geo.outLength * 3;
  const uint64_t bound = std::min(kMaxDecodedBytes, std::max<uint64_t>(4 * outPage, 16u << 20));
  std::vector<BYTE> pixels;
  DWORD w = 0, h = 0, c = 0;
  if (!DecodeJpegPage(stream.data(), stream.size(), bound, pixels, &w, &h, &c)) {
    DebugPrint("uncompress jpeg, JPEG code has signaled an error");
    DebugPrint("DataAdj_JPG fail! return -2");
    return -2;
  }
  std::vector<BYTE>().swap(stream);
  DebugPrint("uncompress jpeg data END");
  int result = 0;
  if (g_bIsTellan) {
    DebugPrint("the jpeg file =%s", entry.path.c_str());
    const std::u16string dat = dat_path_for(path);
    DebugPrint("the dat file =%s", to_code_page(CP_ACP, dat).c_str());
    DeleteFileW(dat.c_str());
    HANDLE df = CreateFileW(dat.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    if (df == INVALID_HANDLE_VALUE) {
      DebugPrint("Open dat file false!");
    } else {
      const bool ok = write_whole(df, pixels.data(), pixels.size()) && FlushFileBuffers(df);
      CloseHandle(df);
      std::vector<BYTE>().swap(pixels);
      if (ok) {
        result = FitData_Tellan(dat, static_cast<int>(w), static_cast<int>(h), static_cast<int>(c));
      } else {
        DebugPrint("Open dat file false!");
      }
      DeleteFileW(dat.c_str());
    }
  } else {
    int height = static_cast<int>(h);
    const size_t rowBytes = size_t{w} * c;
    const int cut = std::max(0, m_geo.topOffsetRows);
    if (cut >= height) {
      // Nothing of the page lies inside the window: a white page.
      height = 0;
    } else if (cut > 0) {
      std::memmove(pixels.data(), pixels.data() + rowBytes * static_cast<size_t>(cut),
                   rowBytes * static_cast<size_t>(height - cut));
      height -= cut;
    }
    PageBuffer page(static_cast<BYTE*>(std::malloc(std::max<size_t>(rowBytes * static_cast<size_t>(height), 1))));
    if (page) {
      if (height > 0) std::memcpy(page.get(), pixels.data(), rowBytes * static_cast<size_t>(height));
      std::vector<BYTE>().swap(pixels);
      result = FitData_PirrusA3(page.release(), static_cast<int>(w), height, static_cast<int>(c));
    } else {
      DebugPrint("pBuf == NULL");
    }
  }
  if (result == 0) {
    DebugPrint("DataAdj_JPG fail! return -2");
    return -2;
  }
  ++m_nCurIndex;
  return 0;
}

// ---- fitting ----

int CTScanner::FitData_Tellan(const std::u16string& datPath, int width, int height, int components) {
  const int index = m_nCurIndex;
  const bool back = (m_scanSrc == 3 && index % 2 == 1) ||
                    (m_pushFlag && m_duplexWait == 25 && index >= m_pagesBeforeWait);
  if (back && Rotate180File(width, height, datPath.c_str(), components) == 0) return 0;
  HANDLE f = CreateFileW(datPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    DebugPrint("Open RawFile = FALSE");
    return 0;
  }
  const int outW = static_cast<int>(m_geo.outWidth), outH = static_cast<int>(m_geo.outLength);
  const int outC = output_components(m_icolorMode);
  DebugPrint("nOutHeight = %d, nOutWidth = %d, nReportHeight = %d, nReportWidth = %d", outH, outW, height, width);
  const size_t outRow = size_t(outW) * outC, inRow = size_t(width) * components;
  PageBuffer page(static_cast<BYTE*>(std::malloc(std::max<size_t>(outRow * outH, 1))));
  std::unique_ptr<BYTE[]> row(new (std::nothrow) BYTE[std::max<size_t>(inRow, 1)]);
  if (!page || !row) {
    DebugPrint("pDst == NULL");
    CloseHandle(f);
    return 0;
  }
  std::memset(page.get(), 255, outRow * outH);
  // The page stays at the top left: cut on the right and below, white elsewhere.
  const int cols = std::min(width, outW);
  for (int r = 0; r < height && r < outH; ++r) {
    DWORD got = 0;
    if (!ReadFile(f, row.get(), static_cast<DWORD>(inRow), &got, nullptr) || got != inRow) {
      DebugPrint("Open RawFile = FALSE");
      CloseHandle(f);
      return 0;
    }
    BYTE* out = page.get() + outRow * r;
    for (int x = 0; x < cols; ++x) convert_pixel(row.get() + size_t(x) * components, components, out + x * outC, outC);
  }
  CloseHandle(f);
  row.reset();
  DeleteFileW(datPath.c_str());
  const int rc = pool_fitted_page(page.get());
  DebugPrint("FitData_Tellan()-------->");
  return rc;
}

int CTScanner::FitData_PirrusA3(BYTE* pixels, int width, int height, int components) {
  PageBuffer page(pixels);
  const int outW = static_cast<int>(m_geo.outWidth), outH = static_cast<int>(m_geo.outLength);
  const int outC = output_components(m_icolorMode);
  const bool bBack = m_scanSrc == 3 && m_nCurIndex % 2 == 1;
  DebugPrint("FitData_PirrusA3()<--------");
  DebugPrint("bBack = %d, g_bBackRotation = %d, nDstWidth=%d,nDstHeight=%d, nWidth=%d, nHeight=%d ", bBack,
             g_nBackRotation.load(), outW, outH, width, height);
  // The rest works in the output's components.
  if (components != outC && height > 0) {
    const size_t n = size_t(width) * height;
    PageBuffer conv(static_cast<BYTE*>(std::malloc(std::max<size_t>(n * outC, 1))));
    if (!conv) {
      DebugPrint("pDst == NULL");
      return 0;
    }
    for (size_t i = 0; i < n; ++i) convert_pixel(page.get() + i * components, components, conv.get() + i * outC, outC);
    page = std::move(conv);
  }
  if (height > 0) {
    if (bBack && g_nBackRotation) Rotate180(width, height, page.get(), outC);
    const bool custom = m_geo.customSize != 0;
    if (m_icolorMode != COLORTYPE_PREVIEW && !g_nHorizontal && outH > outW && height < width) {
      bool bCenterImage = false;
      if (m_scanSrc == SCANSRC_FLATBED) {
        if (!custom) {
          RotateRight(width, height, page.get(), outC);
          DebugPrint("m_nScanSrc == SCANSRC_FLATBED............");
          bCenterImage = true;
          std::swap(width, height);
        }
      } else {
        if (bBack)
          RotateRight(width, height, page.get(), outC);
        else
          RotateLeft(width, height, page.get(), outC);
        // A turned page has its sides exchanged, custom size or not.
        std::swap(width, height);
      }
      BYTE* p = page.release();
      const bool fitted = FitData(&width, &height, &p, outC, outW, outH, bCenterImage);
      page.reset(p);
      if (!fitted) {
        DebugPrint("pDst == NULL");
        return 0;
      }
    } else {
      BYTE* p = page.release();
      const bool fitted = FitData(&width, &height, &p, outC, outW, outH, false);
      page.reset(p);
      if (!fitted) {
        DebugPrint("pDst == NULL");
        return 0;
      }
    }
  } else {
    // Nothing of the page is left: a white output page.
    page.reset(static_cast<BYTE*>(std::malloc(std::max<size_t>(size_t(outW) * outH * outC, 1))));
    if (!page) {
      DebugPrint("pDst == NULL");
      return 0;
    }
    std::memset(page.get(), 255, size_t(outW) * outH * outC);
  }
  const int rc = pool_fitted_page(page.get());
  DebugPrint("FitData_PirrusA3()-------->");
  return rc;
}

int CTScanner::pool_fitted_page(BYTE* page) {
  const Geometry& g = m_geo;
  const int mode = m_icolorMode;
  const int outC = output_components(mode);
  const int outW = static_cast<int>(g.outWidth), outH = static_cast<int>(g.outLength);
  ImageInfo info{outH, outW * outC, outW, mode == 2 || mode == 3 ? 24 : 8, 0, m_resX};
  DebugPrint("ImgSharp()<--------");
  const SharpLen& m = g.margins;
  if (m.leftLen || m.rightLen || m.TopLen || m.buttomLen) PaintMargins(info, page, m, 0, outH);
  DebugPrint("ImgSharp()-------->");
  DebugPrint("Adjust_InLLD()<--------");
  // The chain runs on the whole page with the stored values, asked for or not.
  if (mode != COLORTYPE_PREVIEW) RunEffectChain(m_effects ? m_effects->handle() : nullptr, mode, &info, page, m_adj);
  DebugPrint("Adjust_InLLD()-------->");
  if (mode == 0 && info.iBitsPerPixel != 1) PackToOneBit(&info, page, m_adj.Threshold);
  const uint64_t bytes = uint64_t(info.iLineBytes) * info.iHeight;
  const DWORD n = static_cast<DWORD>(std::min<uint64_t>(bytes, g.outPageBytes));
  if (n > 0 && m_DataPoolToTwain.Put(page, static_cast<int>(n)) <= 0) {
    DebugPrint("\nScan: Put data to buffer error!");
    return 0;
  }
  // The page is whole in the output pool: a failure after it still hands it over.
  ++m_pagesPooled;
  m_adjPage = m_pagesPooled;
  m_pagesWhole = m_pagesPooled;
  m_adjDone = m_pagesPooled;
  return 1;
}

}  // namespace velkor
