/*
 * Re-encodes an image as PNG through the flat GDI+ functions, and opens a folder with chosen files
 * selected through shell item lists. Each function has two bodies, one of which is picked at
 * compile time: the working one, or a fallback that only writes a debug line. The working bodies
 * keep no state between calls.
 */
#include <shell_open.h>
#include <win/ole.h>
#include <win/shlobj.h>
#include <win/windows.h>

#include <vector>

#if __has_include(<win/gdiplus.h>)
#include <win/gdiplus.h>
#define SCANAPP_HAVE_GDIPLUS 1
// The flat functions live in the global namespace or in Gdiplus.
namespace Gdiplus {
namespace DllExports {}
}  // namespace Gdiplus
#endif

#if SCANAPP_HAVE_GDIPLUS
BOOL ReencodeAsPng(LPCWSTR from, LPCWSTR to) {
  using namespace Gdiplus;
  using namespace Gdiplus::DllExports;
  GdiplusStartupInput input{};
  input.GdiplusVersion = 1;
  ULONG_PTR token = 0;
  if (GdiplusStartup(&token, &input, nullptr) != 0) return FALSE;
  BOOL saved = FALSE;
  UINT count = 0, size = 0;
  GpImage* image = nullptr;
  if (GdipGetImageEncodersSize(&count, &size) == 0 && size > 0 && GdipLoadImageFromFile(from, &image) == 0) {
    // `size` is in bytes and covers the strings the entries point to as well as the entries, so
    // count * sizeof(ImageCodecInfo) would be too small.
    std::vector<BYTE> table(size);
    auto* codecs = reinterpret_cast<ImageCodecInfo*>(table.data());
    if (GdipGetImageEncoders(count, size, codecs) == 0) {
      for (UINT i = 0; i < count; ++i) {
        if (CString(codecs[i].MimeType) != u"image/png") continue;
        // The encoder's Clsid decides the format written, not the extension of `to`. Without a PNG
        // encoder `saved` stays FALSE.
        saved = GdipSaveImageToFile(image, to, &codecs[i].Clsid, nullptr) == 0;
        break;
      }
    }
    // The image has to go before GdiplusShutdown, after which no GDI+ object may be used.
    GdipDisposeImage(image);
  }
  GdiplusShutdown(token);
  return saved;
}
#else
// The platform has no image codecs yet: the PNG step fails and says so.
BOOL ReencodeAsPng(LPCWSTR from, LPCWSTR) {
  CString line;
  line.Format(u"ReencodeAsPng(%s): no image codecs", from);
  OutputDebugStringW(line);
  return FALSE;
}
#endif

#if SCANAPP_HAVE_SHELL_ITEMS
void OpenFolderSelecting(const CString& folder, const CStringArray& files) {
  IShellFolder* desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop)) || !desktop) return;
  std::vector<LPITEMIDLIST> items;
  for (INT_PTR i = 0; i < files.GetSize(); ++i) {
    // ParseDisplayName takes a writable string, so it gets a local copy.
    CString path(files[i]);
    LPITEMIDLIST item = nullptr;
    if (SUCCEEDED(desktop->ParseDisplayName(nullptr, nullptr, path.GetBuffer(), nullptr, &item, nullptr)) && item)
      items.push_back(item);
  }
  CString folder_text(folder);
  LPITEMIDLIST parsed_folder = nullptr;
  if (SUCCEEDED(desktop->ParseDisplayName(nullptr, nullptr, folder_text.GetBuffer(), nullptr, &parsed_folder,
                                          nullptr)) &&
      parsed_folder) {
    HRESULT com = CoInitialize(nullptr);
    SHOpenFolderAndSelectItems(parsed_folder, static_cast<UINT>(items.size()),
                               const_cast<LPCITEMIDLIST*>(reinterpret_cast<LPITEMIDLIST*>(items.data())), 0);
    // Only a successful CoInitialize is balanced. S_FALSE, for a thread already initialised, is a
    // success too and needs its CoUninitialize.
    if (SUCCEEDED(com)) CoUninitialize();
    ILFree(parsed_folder);
  }
  for (LPITEMIDLIST item : items) ILFree(item);
  desktop->Release();
}
#else
// The platform has no shell items yet: the folder is not opened, and that is said.
void OpenFolderSelecting(const CString& folder, const CStringArray&) {
  CString line;
  line.Format(u"OpenFolderSelecting(%s): no shell items", static_cast<LPCWSTR>(folder));
  OutputDebugStringW(line);
}
#endif
