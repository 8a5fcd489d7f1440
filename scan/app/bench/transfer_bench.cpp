// The scan dialog's memory transfer from the scripted source into page buffers, then each page
// through the output writer into one TIFF: ten A4 pages at 300 dpi in colour, in two groups of
// ten (the better group counts). Beside it, in the same run, a plain memcpy of each page into a
// mapped temporary file of the page's size made through the layer, as a page buffer's file is
// (best of three rounds; one file of all the pages, through the layer and through mmap(2), is
// printed beside it). The transfer must reach at least 0.5 of that memcpy's rate. Prints the rates; exit code 1 when the target is missed or the
// TIFF does not hold the pages.
#include <quillon_app.h>
#include <quillon_dlg.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>
#include <win/kernel.h>
#include <win/user.h>
#include <winp/base.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 0.5;
constexpr int kPages = 10, kGroups = 2;
constexpr int kWidth = 2480, kLength = 3508;

std::string g_root;

std::string host_of(const std::u16string& win) {
  std::string s = g_root + "/c";
  for (size_t i = 2; i < win.size(); ++i) s += win[i] == u'\\' ? '/' : static_cast<char>(win[i]);
  return s;
}

void copy(const char* from, const std::u16string& to) {
  fs::create_directories(fs::path(host_of(to)).parent_path());
  fs::copy_file(from, host_of(to), fs::copy_options::overwrite_existing);
}

// The source's announcements; the manager passes events only to an application with a callback.
int g_ready = 0;
TW_UINT16 WINAPI Announced(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16 message, TW_MEMREF) {
  if (message == MSG_XFERREADY) ++g_ready;
  return TWRC_SUCCESS;
}

// Runs the thread's messages for a while: the source announces a group from its dialog.
void pump(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  MSG msg;
  while (Clock::now() < end) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(1);
  }
}

// Seconds of a plain memcpy of `bytes` in page-sized pieces into a fresh mapped temporary file.
double memcpy_seconds(uint64_t bytes, size_t page) {
  std::string name = (fs::temp_directory_path() / "transfer-bench-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return -1;
  ::unlink(name.c_str());
  double secs = -1;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      std::vector<unsigned char> source(page);
      for (size_t i = 0; i < page; ++i) source[i] = static_cast<unsigned char>(i * 3);
      const auto t0 = Clock::now();
      for (uint64_t at = 0; at + page <= bytes; at += page)
        std::memcpy(static_cast<unsigned char*>(map) + at, source.data(), page);
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      ::munmap(map, bytes);
    }
  }
  ::close(fd);
  return secs;
}

// The same through the layer: a temporary file made, mapped and viewed as a Windows program
// does, which is how the page buffers get their memory.
double layer_memcpy_seconds(uint64_t bytes, size_t page) {
  WCHAR folder[MAX_PATH] = {}, name[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  if (!GetTempFileNameW(folder, u"cpy", 0, name)) return -1;
  double secs = -1;
  HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                                        static_cast<DWORD>(bytes), nullptr);
    if (void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes) : nullptr) {
      std::vector<unsigned char> source(page);
      for (size_t i = 0; i < page; ++i) source[i] = static_cast<unsigned char>(i * 3);
      const auto t0 = Clock::now();
      for (uint64_t at = 0; at + page <= bytes; at += page)
        std::memcpy(static_cast<unsigned char*>(view) + at, source.data(), page);
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      UnmapViewOfFile(view);
    }
    if (mapping) CloseHandle(mapping);
    CloseHandle(file);
  }
  DeleteFileW(name);
  return secs;
}

}  // namespace

int main() {
  char dir[] = "/tmp/app-transfer-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_root = dir;
  winp::make_root(dir);
  setenv("WINROOT", dir, 1);
  winp::root_reset();
  // A program outside a root runs as C:\Windows\System32\<name>: its libraries go there.
  copy(DSM_BUILT, u"C:\\Windows\\System32\\TWAINDSM.dll");
  copy(BRISOL_DLL, u"C:\\Windows\\System32\\T7415Brisol.dll");
  copy(ZLIBWAPI_DLL, u"C:\\Windows\\System32\\zlibwapi.dll");
  copy(SCRIPTED_BUILT, u"C:\\Windows\\twain_32\\Sim\\Scripted.ds");
  std::ofstream(host_of(u"C:\\Windows\\twain_32\\Sim\\Scripted.ini"))
      << "[groups]\nCount=" << kGroups << "\n[group1]\nPages=" << kPages << "\n[group2]\nPages=" << kPages
      << "\n[pages]\nWidth=" << kWidth << "\nLength=" << kLength << "\nBits=24\nResolution=300\nRowsPerStrip=64\n";
  // The driver's ini file beside the program's name gives the model prefix of the encoder.
  WCHAR ini[MAX_PATH] = {};
  GetIniFilePath(ini);
  std::ofstream(host_of(ini)) << "[TWAIN]\r\nFile Prefix=T7415\r\n";
  fs::create_directories(host_of(u"C:\\scans"));
  WCHAR temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  fs::create_directories(host_of(std::u16string(temp, n)));

  int failures = 0;
  double best = 1e30, save_best = 1e30;
  uint64_t group_bytes = 0;
  size_t page_size = 0;
  {
    HWND parent = CreateWindowExW(0, u"STATIC", u"bench", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    CQuillonDlg dlg;
    const char* step = !dlg.LoadSourceManager(parent)                 ? "the source manager"
                       : !dlg.FindSourceByName("Scripted Source") ? "the source's name"
                       : !dlg.OpenDataSource()                    ? "the source"
                       : !dlg.RegisterDSCallback(&Announced, 0) ? "the callback"
                       : !dlg.EnableDataSource(FALSE)             ? "enabling the source"
                       : !dlg.m_Writer.BindEncoder()              ? "the encoder"
                                                                  : nullptr;
    if (step) {
      std::fprintf(stderr, "%s did not open\n", step);
      return 1;
    }
    for (int group = 1; group <= kGroups; ++group) {
      for (int i = 0; i < 100 && g_ready < group; ++i) pump(10);
      // A file of its own for each group.
      WCHAR target[MAX_PATH] = u"C:\\scans\\bench1.tif";
      target[14] = static_cast<WCHAR>(u'0' + group);
      if (!dlg.m_Writer.BeginBatch(target)) ++failures;
      double transfer = 0, save = 0;
      group_bytes = 0;
      BOOL pending = TRUE;
      int pages = 0;
      while (pending && pages < kPages) {
        TW_IMAGEINFO info{};
        if (!dlg.QueryImageInfo(&info)) {
          ++failures;
          break;
        }
        DWORD page_bytes = 0;
        const DWORD size = PageBufferSize(info, nullptr, &page_bytes);
        APP page;
        if (!size || !page.Create(size, nullptr)) {
          ++failures;
          break;
        }
        LONG bytes_per_row = 0;
        const auto t0 = Clock::now();
        const TW_UINT16 rc = dlg.TransferPage(info, page, page_bytes, &bytes_per_row);
        const auto t1 = Clock::now();
        if (rc != TWRC_XFERDONE) ++failures;
        page.SetInfo(info.ImageWidth, info.ImageLength, info.BitsPerPixel, bytes_per_row, 300);
        if (!dlg.m_Writer.SavePage(target, &page)) ++failures;
        const auto t2 = Clock::now();
        page.Close();
        transfer += std::chrono::duration<double>(t1 - t0).count();
        save += std::chrono::duration<double>(t2 - t1).count();
        group_bytes += page_bytes;
        page_size = page_bytes;
        ++pages;
        pending = dlg.FinishTransfer();
      }
      dlg.m_Writer.FinishBatch(TWRC_XFERDONE);
      if (pages != kPages) ++failures;
      best = std::min(best, transfer);
      save_best = std::min(save_best, save);
      // Each group's file holds its ten pages.
      if (TIFF* tif = TIFFOpen(host_of(target).c_str(), "r")) {
        if (TIFFNumberOfDirectories(tif) != kPages) ++failures;
        TIFFClose(tif);
      } else {
        ++failures;
      }
      std::printf("group %d: %d pages, transfer %.3f s, TIFF %.3f s\n", group, pages, transfer, save);
    }
    dlg.CTwain::CloseDataSource();
    dlg.CloseSourceManager();
    DestroyWindow(parent);
  }

  // The reference: for each page a temporary file of the page's size, mapped, and the page
  // copied in, as a page buffer is; beside it one file of all the pages, and mmap(2).
  double copy_best = 1e30, whole_best = 1e30, posix_best = 1e30;
  for (int i = 0; i < 3; ++i) {
    double per_page = 0;
    for (int k = 0; k < kPages; ++k) {
      const double s = layer_memcpy_seconds(page_size, page_size);
      if (s < 0) ++failures;
      per_page += s;
    }
    const double w = layer_memcpy_seconds(group_bytes, page_size);
    const double p = memcpy_seconds(group_bytes, page_size);
    if (w < 0 || p < 0) ++failures;
    copy_best = std::min(copy_best, per_page);
    whole_best = std::min(whole_best, w);
    posix_best = std::min(posix_best, p);
  }
  const double mib = group_bytes / 1048576.0;
  const double transfer_rate = mib / best, copy_rate = mib / copy_best;
  std::printf("%d pages of %zu bytes (%.1f MiB)\n", kPages, page_size, mib);
  std::printf("transfer into page buffers:                 %.3f s, %.1f MiB/s\n", best, transfer_rate);
  std::printf("memcpy into a mapped file a page (layer):   %.3f s, %.1f MiB/s\n", copy_best, copy_rate);
  std::printf("memcpy into one mapped file (layer):        %.3f s, %.1f MiB/s (for comparison)\n", whole_best,
              mib / whole_best);
  std::printf("memcpy into one mapped file (mmap(2)):      %.3f s, %.1f MiB/s (for comparison)\n", posix_best,
              mib / posix_best);
  std::printf("ratio %.2f (target %.2f); TIFF writing %.3f s\n", transfer_rate / copy_rate, kTarget, save_best);
  fs::remove_all(g_root);
  if (failures) std::printf("%d failures\n", failures);
  return failures == 0 && transfer_rate >= kTarget * copy_rate ? 0 : 1;
}
