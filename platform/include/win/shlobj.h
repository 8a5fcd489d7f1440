// Shell objects: item lists for special folders and file-system paths, the
// desktop folder, the shell's allocator, and shell links (CLSID_ShellLink with
// IShellLinkW and IPersistFile).
//
// An item list here holds one item: the absolute Windows path, terminated.
// The desktop folder parses absolute paths of things that exist into such
// lists; SHOpenFolderAndSelectItems records the request, as ShellExecute does,
// with one write of "select<TAB>folder<TAB>item|item|...<TAB>1" (the show
// state SW_SHOWNORMAL; each item its full path) to shell/opened.log under the
// root. It needs COM on the calling thread (CO_E_NOTINITIALIZED) and an
// existing folder.
//
// A link is saved in the published shell link layout: the 76-byte header
// with the link class id, a LinkInfo with the target as a local base path
// (ANSI and Unicode), and string data for the arguments and the working
// folder, each present only when it was set, then the terminal block.
#pragma once

#include <win/ole.h>
#include <win/shell.h>

#pragma pack(push, 1)
typedef struct _SHITEMID {
  USHORT cb;  // the item's size, cb included
  BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
  SHITEMID mkid;
} ITEMIDLIST;
#pragma pack(pop)
// Item lists are byte strings of such items, ended by a cb of 0.
static_assert(sizeof(SHITEMID) == 3 && offsetof(SHITEMID, abID) == 2 && sizeof(ITEMIDLIST) == 3);
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef ITEMIDLIST* PIDLIST_RELATIVE;
typedef const ITEMIDLIST* PCUITEMID_CHILD;
typedef const ITEMIDLIST* const* PCUITEMID_CHILD_ARRAY;

#define SFGAO_FOLDER 0x20000000L
#define SFGAO_FILESYSTEM 0x40000000L
#define OFASI_EDIT 0x0001
#define OFASI_OPENDESKTOP 0x0002

#ifndef STGM_READ
#define STGM_READ 0x00000000L
#endif

struct IMalloc : IUnknown {
  virtual void* STDMETHODCALLTYPE Alloc(SIZE_T size) = 0;
  virtual void* STDMETHODCALLTYPE Realloc(void* p, SIZE_T size) = 0;
  virtual void STDMETHODCALLTYPE Free(void* p) = 0;
};
typedef IMalloc* LPMALLOC;

struct IPersistFile : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
  // Writes the object to `file` (null: the file it remembers); with `remember` it keeps that name.
  virtual HRESULT STDMETHODCALLTYPE Save(LPCWSTR file, BOOL remember) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPWSTR* file) = 0;  // CoTaskMemFree the name
};

struct IShellLinkW : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPath(LPWSTR file, int size, void* find_data, DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR dir, int size) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR dir) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR args, int size) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR args) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetShowCmd(int* show) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetShowCmd(int show) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR file) = 0;
};

struct IBindCtx;

// Only the parsing of display names is offered.
struct IShellFolder : IUnknown {
  // `name`: an absolute path that exists. `eaten` (optional) gets its length;
  // `attributes` (optional) is the mask asked for and gets SFGAO_FILESYSTEM,
  // with SFGAO_FOLDER for a folder, within it. Errors: E_INVALIDARG (a
  // relative or empty name), HRESULT_FROM_WIN32 of ERROR_FILE_NOT_FOUND or
  // ERROR_PATH_NOT_FOUND. The list is freed with ILFree.
  virtual HRESULT STDMETHODCALLTYPE ParseDisplayName(HWND hwnd, IBindCtx* bind, LPWSTR name, ULONG* eaten,
                                                     PIDLIST_RELATIVE* out, ULONG* attributes) = 0;
};

extern "C" {
extern WINP_API const IID IID_IShellFolder;
WINP_API HRESULT SHGetDesktopFolder(IShellFolder** out);
WINP_API HRESULT SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE folder, UINT count, PCUITEMID_CHILD_ARRAY items,
                                            DWORD flags);
extern WINP_API const CLSID CLSID_ShellLink;
extern WINP_API const IID IID_IShellLinkW;
extern WINP_API const IID IID_IPersistFile;
extern WINP_API const IID IID_IMalloc;

WINP_API HRESULT SHGetMalloc(IMalloc** out);
// The folder as an item list of one item, allocated with the shell's allocator.
WINP_API HRESULT SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE* out);
// FALSE when the list names no file-system path or the path does not fit MAX_PATH.
WINP_API BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path);
WINP_API void ILFree(LPITEMIDLIST pidl);
}
