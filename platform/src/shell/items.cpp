// The desktop folder's display-name parsing and opening a folder with items selected.
#include <win/kernel.h>
#include <win/shlobj.h>
#include <winp/base.h>
#include <winp/com.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/rootfs.h"
#include "shell/record.h"

#include <fcntl.h>

extern "C" {
// Paths are turned into item lists and back, with the whole path held in a single item instead of
// one item per folder. The desktop folder's ParseDisplayName maps a path into the root, requires
// it to exist and packs it into a list that the caller must free. SHOpenFolderAndSelectItems
// unpacks such lists for the folder and its items and passes the paths to record_open. It accepts
// only lists of that one-item shape.
const IID IID_IShellFolder = {0x000214E6, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace winp {
namespace {

const IID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// "C:\x" and "C:/x" pass; "C:x", a bare "C:" and paths that start with two backslashes do not.
bool is_absolute(std::u16string_view p) {
  return p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/');
}

// One item holding the path, then the terminating empty item.
LPITEMIDLIST make_list(const std::u16string& path) {
  // Size field, path and terminator: "C:\a" needs 2 + 5 * 2 = 12 bytes, and the allocation adds 2
  // for the empty item.
  const size_t item = 2 + (path.size() + 1) * sizeof(char16_t);
  // The size field has 16 bits, which limits a path to 32765 units.
  if (item > 0xFFFF) return nullptr;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(item + 2));
  if (!p) return nullptr;
  const USHORT cb = static_cast<USHORT>(item);
  std::memcpy(p, &cb, 2);
  std::memcpy(p + 2, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  p[item] = p[item + 1] = 0;
  return reinterpret_cast<LPITEMIDLIST>(p);
}

// The path an item list holds; false for a list of another shape.
bool list_path(PCIDLIST_ABSOLUTE pidl, std::u16string& out) {
  if (!pidl) return false;
  USHORT cb;
  // Copied out, since a list need not be aligned for a 16-bit read.
  std::memcpy(&cb, pidl, 2);
  // Below 4 there is no room for even a terminator, which also rejects the empty list; an odd
  // number of bytes cannot be UTF-16.
  if (cb < 4 || (cb - 2) % 2 != 0) return false;
  const size_t chars = (cb - 2) / 2;
  std::u16string s(chars, u'\0');
  std::memcpy(s.data(), reinterpret_cast<const BYTE*>(pidl) + 2, chars * 2);
  if (s.back() != u'\0') return false;
  s.pop_back();
  // A null inside the text would make the path end early for anyone reading it as a C string.
  if (s.find(u'\0') != std::u16string::npos) return false;
  out = std::move(s);
  return true;
}

// Starts with one reference, owned by whoever created it. The private destructor leaves Release as
// the only way to destroy it.
class DesktopFolder final : public IShellFolder {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, kUnknown) || IsEqualIID(iid, IID_IShellFolder)) {
      *out = static_cast<IShellFolder*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT STDMETHODCALLTYPE ParseDisplayName(HWND, IBindCtx*, LPWSTR name, ULONG* eaten, PIDLIST_RELATIVE* out,
                                             ULONG* attributes) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    const std::u16string given = u16(name);
    if (!is_absolute(given)) return E_INVALIDARG;
    MappedPath m;
    DWORD rc = map_path(given, m);
    if (rc != 0) return HRESULT_FROM_WIN32(rc == ERROR_INVALID_NAME ? ERROR_INVALID_NAME : rc);
    // Tells a missing last component from a missing folder above it.
    if (!m.exists) return HRESULT_FROM_WIN32(m.parent_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    // O_DIRECTORY makes the open fail for anything but a directory, and O_PATH needs no read
    // permission on it.
    const bool folder = static_cast<bool>(Fd(root_open(m.rel, O_PATH | O_DIRECTORY)));
    LPITEMIDLIST list = make_list(m.win);
    if (!list) return E_OUTOFMEMORY;
    if (eaten) *eaten = static_cast<ULONG>(given.size());
    // On entry the mask holds the attributes asked about, and only those that apply survive; for a
    // plain file a requested SFGAO_FOLDER bit is cleared.
    if (attributes) *attributes &= SFGAO_FILESYSTEM | (folder ? SFGAO_FOLDER : 0);
    *out = list;
    return S_OK;
  }

 private:
  ~DesktopFolder() = default;
  std::atomic<ULONG> refs_{1};
};

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

HRESULT SHGetDesktopFolder(IShellFolder** out) {
  if (!out) return E_INVALIDARG;
  *out = new DesktopFolder;
  return S_OK;
}

HRESULT SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE folder, UINT count, PCUITEMID_CHILD_ARRAY items, DWORD) {
  // The item array may be null only when the count is 0.
  if (!folder || (count && !items)) return E_INVALIDARG;
  if (com::init_count() == 0) return CO_E_NOTINITIALIZED;
  std::u16string dir;
  if (!list_path(folder, dir)) return E_INVALIDARG;
  MappedPath m;
  if (map_path(dir, m) != 0 || !m.exists || !Fd(root_open(m.rel, O_PATH | O_DIRECTORY)))
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::u16string selected;
  for (UINT i = 0; i < count; ++i) {
    std::u16string path;
    if (!list_path(items[i], path)) return E_INVALIDARG;
    // Windows file names cannot contain "|", so the joined paths can be split again.
    if (i) selected += u"|";
    selected += path;
  }
  DWORD rc = record_open(u"select", dir, selected, SW_SHOWNORMAL);
  return rc == 0 ? S_OK : HRESULT_FROM_WIN32(rc);
}

}  // extern "C"
