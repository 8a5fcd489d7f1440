// Shell links and the shell's item lists for special folders.
#include <win/kernel.h>
#include <win/shlobj.h>
#include <winp/com.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// Shell links are held in memory and written out in the link file layout, and special folders are
// given as item lists. The setters of a link store values and mark it changed; Save then looks up
// the target's attributes and size, has link_bytes build the complete file in memory and writes it
// in one call. Item lists hold the folder's path in a single item and come from CoTaskMemAlloc.
// The shell allocator forwards to the same heap, so its Free can release them as well as ILFree.
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace {

const IID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// These bits tell a reader which optional parts follow, so each must agree with what link_bytes
// appends.
constexpr DWORD kHasLinkInfo = 0x02, kHasWorkingDir = 0x10, kHasArguments = 0x20, kIsUnicode = 0x80;

// Writes the bytes in the machine's own order; the layout is little-endian, so this counts on a
// little-endian machine.
void put16(std::string& b, uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }
void put32(std::string& b, uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
// Overwrites a field already appended; the four bytes at `at` must exist.
void set32(std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put_u16z(std::string& b, const std::u16string& s) {
  b.append(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2);
}

// The bytes of a link to `target` in the published layout.
std::string link_bytes(const std::u16string& target, const std::u16string* args, const std::u16string* dir, int show,
                       DWORD attributes, DWORD size) {
  std::string b;
  // A null dir or args leaves the field out. An empty string still sets its flag and is written
  // with length 0.
  DWORD flags = kHasLinkInfo | kIsUnicode | (dir ? kHasWorkingDir : 0) | (args ? kHasArguments : 0);
  // The header's own size, 76 bytes: 4 + 16 + 4 + 4 + 24 + 4 + 4 + 4 + 2 + 10 for the fields up to
  // the reserved zeros.
  put32(b, 0x4C);
  b.append(reinterpret_cast<const char*>(&CLSID_ShellLink), 16);
  put32(b, flags);
  put32(b, attributes);
  b.append(24, '\0');  // creation, access and write times: unknown
  put32(b, size);
  put32(b, 0);  // icon index
  put32(b, static_cast<uint32_t>(show));
  put16(b, 0);  // hot key
  b.append(10, '\0');

  // LinkInfo: a volume id and the local base path, in ANSI and in Unicode.
  std::vector<char> ansi(target.size() * 4 + 1);
  int n = WideCharToMultiByte(CP_ACP, 0, target.c_str(), -1, ansi.data(), static_cast<int>(ansi.size()), "?",
                              nullptr);
  // If the conversion fails the ANSI path is left empty, and the Unicode copy still carries the
  // target.
  if (n <= 0) ansi.assign(1, '\0');
  // All offsets in this block count from here, not from the start of the file.
  const size_t start = b.size();
  // Nine 32-bit fields make 36 bytes. The volume id comes directly after them, so its offset is
  // the same number.
  const uint32_t header = 0x24;
  put32(b, 0);  // size, set below
  put32(b, header);
  put32(b, 1);  // VolumeIDAndLocalBasePath
  put32(b, header);  // volume id offset
  put32(b, 0);       // local base path offset, set below
  put32(b, 0);       // no network relative link
  put32(b, 0);       // common path suffix offset, set below
  put32(b, 0);       // Unicode local base path offset, set below
  put32(b, 0);       // Unicode common path suffix offset, set below
  // Volume id: a fixed drive, no serial, an empty label.
  put32(b, 0x11);
  put32(b, 3);
  put32(b, 0);
  put32(b, 0x10);
  b.push_back('\0');
  // Patches the fifth field; the ANSI path starts at 36 + 17 = 53.
  set32(b, start + 16, static_cast<uint32_t>(b.size() - start));
  b.append(ansi.data());
  b.push_back('\0');
  set32(b, start + 24, static_cast<uint32_t>(b.size() - start));
  // The base path is already complete, so the suffix is just a terminator.
  b.push_back('\0');
  set32(b, start + 28, static_cast<uint32_t>(b.size() - start));
  put_u16z(b, target);
  set32(b, start + 32, static_cast<uint32_t>(b.size() - start));
  put16(b, 0);
  // Patched last, when the block is complete; the strings that follow are not part of its size.
  set32(b, start, static_cast<uint32_t>(b.size() - start));

  // The layout fixes this order, working directory before arguments. Each is a count of UTF-16
  // units and then the text without a terminator.
  for (const std::u16string* s : {dir, args}) {
    if (!s) continue;
    put16(b, static_cast<uint16_t>(s->size()));
    b.append(reinterpret_cast<const char*>(s->data()), s->size() * 2);
  }
  put32(b, 0);  // terminal block
  return b;
}

HRESULT copy_out(const std::u16string& s, LPWSTR out, int size) {
  if (!out || size <= 0) return E_INVALIDARG;
  // Longer text is cut without an error: "abcdef" into a buffer of 4 gives "abc".
  size_t n = std::min(s.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, s.data(), n * sizeof(char16_t));
  out[n] = 0;
  return S_OK;
}

// Both interfaces share one reference count, and a new object starts with one reference.
class ShellLink final : public IShellLinkW, public IPersistFile {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown is answered through IShellLinkW whichever interface is asked, since COM compares
    // that pointer to tell objects apart.
    if (iid == kUnknown || iid == IID_IShellLinkW) {
      *out = static_cast<IShellLinkW*>(this);
    } else if (iid == IID_IPersistFile) {
      *out = static_cast<IPersistFile*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetPath(LPWSTR file, int size, void*, DWORD) override {
    return copy_out(path_, file, size);
  }
  HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR dir, int size) override { return copy_out(dir_, dir, size); }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR dir) override { return set(dir_, has_dir_, dir); }
  HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR args, int size) override { return copy_out(args_, args, size); }
  HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR args) override { return set(args_, has_args_, args); }
  HRESULT STDMETHODCALLTYPE GetShowCmd(int* show) override {
    if (!show) return E_POINTER;
    *show = show_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetShowCmd(int show) override {
    show_ = show;
    dirty_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR file) override {
    if (!file) return E_INVALIDARG;
    path_ = file;
    dirty_ = true;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_ShellLink;
    return S_OK;
  }
  // S_FALSE is itself a success code, so callers must compare with S_OK.
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE Save(LPCWSTR file, BOOL remember) override {
    // A null name saves to the file remembered from an earlier save; without one the call fails.
    std::u16string name = file ? std::u16string(file) : cur_;
    if (name.empty()) return E_INVALIDARG;
    DWORD attributes = GetFileAttributesW(path_.c_str());
    DWORD size = 0;
    // A link to a missing target is still written, with attributes and size 0.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      attributes = 0;
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      HANDLE t = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (t != INVALID_HANDLE_VALUE) {
        // Only the low 32 bits are taken, which is all the link's size field holds.
        size = GetFileSize(t, nullptr);
        CloseHandle(t);
      }
    }
    const std::string bytes =
        link_bytes(path_, has_args_ ? &args_ : nullptr, has_dir_ ? &dir_ : nullptr, show_, attributes, size);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    DWORD written = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // Taken before CloseHandle, which may change the last error.
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    // A short write that reports success leaves no error code, so a write fault stands in for it.
    if (!ok || written != bytes.size()) return HRESULT_FROM_WIN32(error ? error : ERROR_WRITE_FAULT);
    // Without remember this counts as saving a copy: the current file and the changed mark stay as
    // they were.
    if (remember) {
      cur_ = name;
      dirty_ = false;
    }
    return S_OK;
  }
  // The caller frees the text with CoTaskMemFree. Without a current file it gets an empty string
  // and S_FALSE.
  HRESULT STDMETHODCALLTYPE GetCurFile(LPWSTR* file) override {
    if (!file) return E_POINTER;
    *file = static_cast<LPWSTR>(CoTaskMemAlloc((cur_.size() + 1) * sizeof(char16_t)));
    if (!*file) return E_OUTOFMEMORY;
    std::memcpy(*file, cur_.c_str(), (cur_.size() + 1) * sizeof(char16_t));
    return cur_.empty() ? S_FALSE : S_OK;
  }

 private:
  HRESULT set(std::u16string& field, bool& has, LPCWSTR value) {
    field = value ? value : u"";
    // Stays set once a value has been given, even a null one, so the saved link then carries an
    // empty field.
    has = true;
    dirty_ = true;
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  std::u16string path_, args_, dir_, cur_;
  bool has_args_ = false, has_dir_ = false, dirty_ = false;
  int show_ = SW_SHOWNORMAL;
};

HRESULT make_link(IUnknown* outer, REFIID iid, void** out) {
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* link = new ShellLink;
  HRESULT hr = link->QueryInterface(iid, out);
  // Drops the creator's reference. After a successful query the caller's remains; after a failed
  // one this destroys the link.
  link->Release();
  return hr;
}

// Registration happens as a side effect of static initialisation.
const bool registered = winp::com::register_class(CLSID_ShellLink, make_link);

// A single static object whose lifetime does not depend on references, so QueryInterface counts
// none and AddRef and Release return constants.
class ShellMalloc final : public IMalloc {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = (iid == kUnknown || iid == IID_IMalloc) ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  void* STDMETHODCALLTYPE Alloc(SIZE_T size) override { return CoTaskMemAlloc(size); }
  // Works only while CoTaskMemAlloc draws on the C heap. Size 0 becomes 1, since realloc with 0
  // may free the block.
  void* STDMETHODCALLTYPE Realloc(void* p, SIZE_T size) override { return std::realloc(p, size ? size : 1); }
  void STDMETHODCALLTYPE Free(void* p) override { CoTaskMemFree(p); }
};

ShellMalloc g_malloc;

}  // namespace

extern "C" {

HRESULT SHGetMalloc(IMalloc** out) {
  (void)registered;
  if (!out) return E_INVALIDARG;
  *out = &g_malloc;
  return S_OK;
}

HRESULT SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  WCHAR path[MAX_PATH];
  HRESULT hr = SHGetFolderPathW(hwnd, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  // Any result but S_OK, S_FALSE included, is passed on with a null list.
  if (hr != S_OK) return hr;
  // One item holding the folder's path, then the terminating empty item.
  const size_t chars = std::char_traits<char16_t>::length(path) + 1;
  // "C:\Users" with its terminator is 9 units, so the item takes 20 bytes and the block 22. A path
  // within MAX_PATH gives 522 at most, which fits the 16-bit size field.
  const size_t item = 2 + chars * sizeof(char16_t);
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(item + 2));
  if (!p) return E_OUTOFMEMORY;
  const USHORT cb = static_cast<USHORT>(item);
  std::memcpy(p, &cb, 2);
  std::memcpy(p + 2, path, chars * sizeof(char16_t));
  p[item] = p[item + 1] = 0;
  *out = reinterpret_cast<PIDLIST_ABSOLUTE>(p);
  return S_OK;
}

// No size is passed, so the caller's buffer must have room for MAX_PATH units.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path) {
  if (!pidl || !path) return FALSE;
  path[0] = 0;
  USHORT cb;
  std::memcpy(&cb, pidl, 2);
  if (cb < 4 || (cb - 2) % 2 != 0) return FALSE;
  const size_t chars = (cb - 2) / 2;
  // The count includes the terminator, so the longest path accepted has 259 characters.
  if (chars > MAX_PATH) return FALSE;
  const BYTE* src = reinterpret_cast<const BYTE*>(pidl) + 2;
  std::memcpy(path, src, chars * sizeof(char16_t));
  // Text without a terminator is wiped again, so a failed call leaves an empty string behind.
  if (path[chars - 1] != 0) {
    path[0] = 0;
    return FALSE;
  }
  return TRUE;
}

void ILFree(LPITEMIDLIST pidl) { CoTaskMemFree(pidl); }

}  // extern "C"
