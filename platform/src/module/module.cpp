// LoadLibrary and friends over dlopen. Every loaded module has one record; its
// address is the HMODULE. One recursive lock plays the loader lock: DllMain
// runs under it and may load other modules.
#include <win/kernel/core.h>
#include <win/kernel/module.h>
#include <winp/base.h>
#include <winp/text.h>

#include "core/rootfs.h"
#include "module/modules.h"

#include <fcntl.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace winp {
namespace {

using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// Loads modules on top of dlopen: a name is resolved to a file inside the root, opened, and given
// to dlopen by descriptor, and the resulting object is tracked in one record whose address is the
// handle. Lookups by name, address or handle scan the same list under the loader's mutex. load()
// counts references and delivers the attach call; FreeLibrary gives a reference back and, at zero,
// sends the detach before the record is destroyed. Pinned records are left out of the counting.
struct Module {
  void* dl = nullptr;
  // The load address as dladdr reports it; own_symbol and by_address_locked compare against it to
  // tell which object an address belongs to.
  const void* base = nullptr;
  std::string host;         // host path of the file
  // The descriptors dlopen was given it by (as /proc/self/fd/N): the loader
  // keeps each such name for the object, so none may be reused while it is loaded.
  std::vector<int> fds;
  dev_t dev = 0;            // the file, when loaded from the root
  ino_t ino = 0;
  int refs = 0;
  bool pinned = false;      // the program and modules nobody loaded by name
  bool program = false;
  bool attached = false;    // DLL_PROCESS_ATTACH delivered (or nothing to deliver)
  DllMainFn entry = nullptr;
};

struct Loader {
  std::recursive_mutex mu;
  std::vector<Module*> mods;
  Module* program = nullptr;
  // The base of this library itself: load() refuses to make a record for it, and by_address_locked
  // reports its addresses as no module.
  const void* platform_base = nullptr;
};

const void* object_base(const void* addr) {
  Dl_info info;
  if (!addr || !dladdr(addr, &info)) return nullptr;
  return info.dli_fbase;
}

// The base of the object behind a dlopen handle: dladdr of its dynamic section.
const void* handle_base(void* dl) {
  struct link_map* lm = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
  // An address inside the object is looked up, rather than taking l_addr, because l_addr is only
  // the load offset (0 for a program linked at a fixed address) and would not compare equal to
  // dli_fbase.
  return object_base(lm->l_ld);
}

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Built on first use, with the program as the first record, and never freed, so it stays usable
// while static destructors run.
Loader& loader() {
  static Loader* l = [] {
    auto* ld = new Loader;
    auto* prog = new Module;
    prog->dl = dlopen(nullptr, RTLD_NOW);
    prog->base = handle_base(prog->dl);
    prog->host = real_path("/proc/self/exe");
    prog->pinned = prog->program = prog->attached = true;
    prog->refs = 1;
    ld->program = prog;
    ld->mods.push_back(prog);
    ld->platform_base = object_base(reinterpret_cast<const void*>(&LoadLibraryExW));
    return ld;
  }();
  return *l;
}

// The handle is looked for in the list before anything reads through it, so a value that is no
// live record gives nullptr instead of a bad access. NULL means the program.
Module* find_locked(Loader& ld, HMODULE h) {
  if (!h) return ld.program;
  auto* m = reinterpret_cast<Module*>(h);
  return std::find(ld.mods.begin(), ld.mods.end(), m) != ld.mods.end() ? m : nullptr;
}

HMODULE as_handle(Module* m) { return reinterpret_cast<HMODULE>(m); }

// A symbol defined by the module itself, not by one of its dependencies.
void* own_symbol(const Module& m, const char* name) {
  void* p = dlsym(m.dl, name);
  // dlsym on a handle also searches the module's dependencies. Without the base check, a library
  // that has no DllMain could run that of a library it links to.
  if (!p || object_base(p) != m.base) return nullptr;
  return p;
}

std::string base_name(const std::string& host) {
  size_t slash = host.rfind('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

std::u16string win_path(const Module& m) {
  std::u16string w;
  if (host_to_win(m.host, w)) return w;
  // A file host_to_win cannot map is shown as a system library: /usr/lib/libfoo.so becomes
  // C:\Windows\System32\libfoo.so.
  return u"C:\\Windows\\System32\\" + utf8_to_u16(base_name(m.host));
}

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

bool has_path(std::u16string_view n) {
  return std::any_of(n.begin(), n.end(), [](char16_t c) { return is_sep(c) || c == u':'; });
}

// The name with Windows' default extension rule applied.
std::u16string with_extension(std::u16string n) {
  size_t start = 0;
  for (size_t i = 0; i < n.size(); ++i)
    if (is_sep(n[i])) start = i + 1;
  // A trailing dot asks for no extension and is removed: "foo." becomes "foo", "foo" becomes
  // "foo.dll", and "foo.bin" stays. Dots before the last separator do not count, so "a.b\foo"
  // still gets ".dll".
  if (!n.empty() && n.back() == u'.') {
    n.pop_back();
  } else if (n.find(u'.', start) == std::u16string::npos) {
    n += u".dll";
  }
  return n;
}

// A name with a path must match the full Windows path, while a bare name matches the file name
// whatever directory it came from. Between equal names the earliest record in the list wins.
Module* find_by_name_locked(Loader& ld, const std::u16string& name) {
  bool path = has_path(name);
  for (Module* m : ld.mods) {
    if (path ? iequal16(win_path(*m), name) : iequal16(utf8_to_u16(base_name(m->host)), name)) return m;
  }
  return nullptr;
}

// `host`: a mapped path inside the root, reached by descriptor.
bool regular_file(const std::string& host) {
  struct stat st;
  // O_PATH is enough for fstat; it needs no read permission on the file and does not really open a
  // device or FIFO that happens to have the name.
  Fd fd(root_open(root_rel(host), O_PATH));
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_elf(int fd) {
  char magic[4] = {};
  // pread leaves the file offset alone, and a file shorter than four bytes gives a short read and
  // so counts as not ELF.
  return ::pread(fd, magic, 4, 0) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

void debug_dlerror(const char* what) {
  const char* d = std::getenv("WINDEBUG");
  if (d && *d && std::strcmp(d, "0") != 0) debug_write(u"LoadLibrary: " + utf8_to_u16(what ? what : "?") + u"\n");
}

// Finds the file a LoadLibrary name stands for; 0 or a Windows error.
DWORD locate(const std::u16string& name, std::string& host) {
  if (has_path(name)) {
    MappedPath mp;
    DWORD rc = map_path(name, mp);
    // These two errors reach the caller unchanged; any other failure, including a path that names
    // a directory, becomes ERROR_MOD_NOT_FOUND.
    if (rc == ERROR_ACCESS_DENIED || rc == ERROR_BAD_ENVIRONMENT) return rc;
    if (rc != 0 || !mp.exists || !regular_file(mp.host)) return ERROR_MOD_NOT_FOUND;
    host = mp.host;
    return 0;
  }
  // A bare name is tried in the program's directory, System32, the Windows directory and then the
  // current directory. The first regular file wins, and a mapping error in one directory just
  // moves the search to the next.
  std::u16string prog = win_path(*loader().program);
  std::u16string dirs[] = {prog.substr(0, prog.find_last_of(u'\\')), u"C:\\Windows\\System32", u"C:\\Windows",
                           current_dir()};
  for (const std::u16string& dir : dirs) {
    if (dir.empty()) continue;
    MappedPath mp;
    std::u16string full = dir + (is_sep(dir.back()) ? u"" : u"\\") + name;
    if (map_path(full, mp) == 0 && mp.exists && regular_file(mp.host)) {
      host = mp.host;
      return 0;
    }
  }
  return ERROR_MOD_NOT_FOUND;
}

// Drops a record that holds its own dlopen reference.
void unload_locked(Loader& ld, Module* m) {
  // The record leaves the list before dlclose, because destructors run by dlclose may call back
  // into the loader and must not find it.
  ld.mods.erase(std::remove(ld.mods.begin(), ld.mods.end(), m), ld.mods.end());
  if (m->dl) dlclose(m->dl);
  if (!m->fds.empty()) {
    // Still loaded (another holder, or a library that cannot be unloaded):
    // the descriptors stay open so their numbers keep naming this file.
    std::string name = fd_path(m->fds[0]);
    // RTLD_NOLOAD succeeds only if the object is still loaded, but then it adds a reference, which
    // the dlclose below gives back.
    if (void* still = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD))
      dlclose(still);
    else
      for (int fd : m->fds) ::close(fd);
  }
  delete m;
}

// Delivers DLL_PROCESS_ATTACH; false (and the detach Windows sends after a
// refusal) when DllMain refuses.
bool attach_locked(Module* m) {
  // A module first loaded as data has attached still false, so its first ordinary load delivers
  // the attach later.
  if (m->attached) return true;
  m->entry = reinterpret_cast<DllMainFn>(own_symbol(*m, "DllMain"));
  // Set before the call, so a DllMain that loads its own module again does not get a second,
  // nested attach.
  m->attached = true;
  if (!m->entry) return true;
  if (m->entry(as_handle(m), DLL_PROCESS_ATTACH, nullptr)) return true;
  m->entry(as_handle(m), DLL_PROCESS_DETACH, nullptr);
  // Cleared so that a later load tries again, and so that FreeLibrary by a remaining holder does
  // not send a second detach.
  m->attached = false;
  return false;
}

HMODULE load(LPCWSTR name, HANDLE file, DWORD flags) {
  const DWORD known = LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                      LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
  if (!name || file || (flags & ~known)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!*name) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // These flags only skip DllMain. The file is still mapped by dlopen, so it must be an ELF object
  // here too.
  const bool datafile = flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                                 LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE);
  std::u16string n = with_extension(u16(name));
  Loader& ld = loader();
  std::lock_guard<std::recursive_mutex> lk(ld.mu);

  // A bare name can be answered from the list without touching the disk. A name with a path goes
  // on to the file, where device and inode decide whether it is already loaded.
  Module* m = has_path(n) ? nullptr : find_by_name_locked(ld, n);
  std::string host;
  Fd file_fd;
  // Filled in only when no record matched by name; the dlopen block below runs only in that case,
  // so it can rely on st and file_fd.
  struct stat st;
  if (!m) {
    DWORD rc = locate(n, host);
    if (rc != 0) {
      SetLastError(rc);
      return nullptr;
    }
    // Loaded from a descriptor opened inside the root, so what dlopen maps
    // is the file the root resolved.
    file_fd.reset(root_open(root_rel(host), O_RDONLY));
    if (!file_fd || ::fstat(file_fd.get(), &st) != 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (!is_elf(file_fd.get())) {
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    // A file loaded before is that module again, without a new name for it.
    for (Module* x : ld.mods)
      if (!x->fds.empty() && x->dev == st.st_dev && x->ino == st.st_ino) m = x;
  }
  if (!m) {
    const std::string by_fd = fd_path(file_fd.get());
    void* dl = dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
      // Reading dlerror clears it, so the text is fetched once and used both for the debug output
      // and for choosing the error code.
      const char* err = dlerror();
      debug_dlerror(err);
      std::string e = err ? err : "";
      // dlopen reports no error number, so the Windows code is picked from the wording of the
      // message.
      if (e.find("undefined symbol") != std::string::npos) {
        SetLastError(ERROR_PROC_NOT_FOUND);
      } else if (e.find("cannot open shared object file") != std::string::npos) {
        SetLastError(ERROR_MOD_NOT_FOUND);  // a library it depends on is missing
      } else {
        SetLastError(ERROR_BAD_EXE_FORMAT);
      }
      return nullptr;
    }
    const void* base = handle_base(dl);
    if (base == ld.platform_base) {
      dlclose(dl);
      file_fd.release();  // the platform library now goes by this name too
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    // dlopen can return an object that is already loaded under another name, such as a library
    // linked into the program. The base identifies it, so one object does not get two records.
    for (Module* x : ld.mods)
      if (x->base == base) m = x;
    if (m) {
      dlclose(dl);  // the record already holds a reference
    } else {
      m = new Module;
      m->dl = dl;
      m->base = base;
      m->host = host;
      ld.mods.push_back(m);
    }
    // A record made by by_address_locked has no descriptor yet; the first file that leads to it
    // supplies the device and inode for later matches.
    if (m->fds.empty()) {
      m->dev = st.st_dev;
      m->ino = st.st_ino;
    }
    // The record now owns the descriptor; unload_locked closes it once the object is really gone.
    m->fds.push_back(file_fd.release());
  }
  // Returned before the counting, so a pinned module gets neither a reference nor a DllMain call
  // here.
  if (m->pinned) return as_handle(m);
  // Counted before DllMain runs: if DllMain loads and frees its own module, the count goes 1, 2, 1
  // and the record survives the call.
  ++m->refs;
  if (!datafile && !attach_locked(m)) {
    // An earlier data-only load may still hold the module, so a refused attach gives back just
    // this call's reference.
    if (--m->refs == 0) unload_locked(ld, m);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return as_handle(m);
}

// Takes no reference: the handle is good only while some other holder keeps the module loaded.
HMODULE by_name(LPCWSTR name) {
  Loader& ld = loader();
  std::lock_guard<std::recursive_mutex> lk(ld.mu);
  if (!name) return as_handle(ld.program);
  Module* m = find_by_name_locked(ld, with_extension(u16(name)));
  if (!m) SetLastError(ERROR_MOD_NOT_FOUND);
  return as_handle(m);
}

// The module holding `addr`; modules nobody loaded by name (libraries linked
// into the program) get a pinned record on first ask.
Module* by_address_locked(Loader& ld, const void* addr) {
  Dl_info info;
  if (!addr || !dladdr(addr, &info) || info.dli_fbase == ld.platform_base) return nullptr;
  for (Module* m : ld.mods)
    if (m->base == info.dli_fbase) return m;
  if (!info.dli_fname || !*info.dli_fname) return nullptr;
  // RTLD_NOLOAD maps nothing new but does take a reference, which the new record keeps.
  void* dl = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!dl) return nullptr;
  // The name may lead to a different object than the one holding the address, so the bases must
  // agree before a record is made.
  if (handle_base(dl) != info.dli_fbase) {
    dlclose(dl);
    return nullptr;
  }
  auto* m = new Module;
  m->dl = dl;
  m->base = info.dli_fbase;
  m->host = real_path(info.dli_fname);
  // With both set, later loads and frees of this module neither count nor call DllMain.
  m->pinned = m->attached = true;
  m->refs = 1;
  ld.mods.push_back(m);
  return m;
}

BOOL handle_ex(DWORD flags, const void* name_or_addr, bool wide, HMODULE* out) {
  const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  // Cleared before the checks, so a failing call leaves a null handle behind.
  if (out) *out = nullptr;
  if (!out || (flags & ~known) ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Loader& ld = loader();
  std::lock_guard<std::recursive_mutex> lk(ld.mu);
  Module* m = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    m = by_address_locked(ld, name_or_addr);
  } else if (!name_or_addr) {
    m = ld.program;
  } else {
    std::u16string n = wide ? u16(static_cast<const char16_t*>(name_or_addr))
                            : mb_to_u16(0, static_cast<const char*>(name_or_addr));
    m = find_by_name_locked(ld, with_extension(n));
  }
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // Pinning is one-way, as nothing resets the flag. A module that is already pinned needs no
  // reference, so the flags make no difference to it.
  if (!m->pinned) {
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
      m->pinned = true;
    } else if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
      ++m->refs;
    }
  }
  *out = as_handle(m);
  return TRUE;
}

// Copies with a terminator in the manner of GetModuleFileName. "abc" with size 4 is copied whole
// and returns 3; with size 3 the buffer gets "ab" and the result is 3 again, so the last error
// tells the two apart.
template <class Ch>
DWORD copy_truncated(const std::basic_string<Ch>& s, Ch* buf, DWORD size) {
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (!buf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (s.size() < size) {
    std::copy(s.begin(), s.end(), buf);
    buf[s.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(s.size());
  }
  std::copy(s.begin(), s.begin() + (size - 1), buf);
  buf[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

bool file_name(HMODULE h, std::u16string& out) {
  Loader& ld = loader();
  std::lock_guard<std::recursive_mutex> lk(ld.mu);
  Module* m = find_locked(ld, h);
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  out = win_path(*m);
  return true;
}

}  // namespace

const void* module_base(HMODULE module) {
  Loader& ld = loader();
  std::lock_guard<std::recursive_mutex> lk(ld.mu);
  Module* m = find_locked(ld, module);
  return m ? m->base : nullptr;
}

}  // namespace winp

using namespace winp;

extern "C" {

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) { return load(name, file, flags); }

HMODULE LoadLibraryW(LPCWSTR name) { return load(name, nullptr, 0); }

HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  // Null goes straight on, so that load() reports the bad parameter before any text conversion.
  if (!name) return load(nullptr, file, flags);
  std::u16string w = mb_to_u16(0, name);
  return load(w.c_str(), file, flags);
}

HMODULE LoadLibraryA(LPCSTR name) { return LoadLibraryExA(name, nullptr, 0); }

BOOL FreeLibrary(HMODULE module) {
  Loader& ld = loader();
  std::lock_guard<std::recursive_mutex> lk(ld.mu);
  // NULL is turned away here because find_locked would take it for the program.
  Module* m = module ? find_locked(ld, module) : nullptr;
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (m->pinned) return TRUE;
  if (--m->refs > 0) return TRUE;
  // A module that was loaded only as data was never attached, so it gets no detach either.
  if (m->attached && m->entry) m->entry(module, DLL_PROCESS_DETACH, nullptr);
  unload_locked(ld, m);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  Loader& ld = loader();
  std::lock_guard<std::recursive_mutex> lk(ld.mu);
  Module* m = find_locked(ld, module);
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const char* symbol = name;
  // A value that fits in 16 bits is an ordinal, not a pointer, so this must be settled before the
  // name is read as a string.
  if (IS_INTRESOURCE(name)) {
    auto ordinal = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    using TableFn = const WinpOrdinal* (*)();
    auto fn = reinterpret_cast<TableFn>(own_symbol(*m, "winp_ordinals"));
    const WinpOrdinal* table = fn ? fn() : nullptr;
    symbol = nullptr;
    // The table ends at an entry without a name. Ordinal 0 skips the loop and so ends as not
    // found.
    for (; ordinal && table && table->name; ++table) {
      if (table->ordinal == ordinal) {
        symbol = table->name;
        break;
      }
    }
  }
  // The name found for an ordinal passes through own_symbol too, so a table cannot hand out a
  // dependency's function.
  void* p = symbol ? own_symbol(*m, symbol) : nullptr;
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

HMODULE GetModuleHandleW(LPCWSTR name) { return by_name(name); }

HMODULE GetModuleHandleA(LPCSTR name) {
  if (!name) return by_name(nullptr);
  std::u16string w = mb_to_u16(0, name);
  return by_name(w.c_str());
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) { return handle_ex(flags, name, true, module); }

BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) { return handle_ex(flags, name, false, module); }

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::u16string path;
  if (!file_name(module, path)) return 0;
  return copy_truncated(path, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::u16string path;
  if (!file_name(module, path)) return 0;
  // Converted before the copy, so that size and the result count bytes rather than UTF-16 units.
  return copy_truncated(u16_to_mb(0, path), buffer, size);
}

// Only checks the handle: DllMain is called here for process attach and detach alone, so there are
// no thread calls to turn off.
BOOL DisableThreadLibraryCalls(HMODULE module) {
  Loader& ld = loader();
  std::lock_guard<std::recursive_mutex> lk(ld.mu);
  if (!module || !find_locked(ld, module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
