// The resource calls over the tables the resource compiler writes into each
// module. A table registers itself from its module's constructors; it is
// matched to a module by the ELF object it lies in.
#include <win/kernel/core.h>
#include <win/kernel/locale.h>
#include <win/resource.h>
#include <winp/base.h>
#include <winp/text.h>

#include "module/modules.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace winp {
namespace {

// Module resources are served in place from registered tables. Each table is listed with the load
// base of the ELF object it lies in, and every lookup first filters that list by the module's
// base, then matches entries by type, name and language. An HRSRC is the address of the matching
// entry, so the load and size calls check that it lies in one of the module's tables before
// reading it. The string calls use the same lookup to fetch a block of strings and walk it. A
// table has to be registered before its module's resources can be found.
struct Registered {
  const void* base;
  const WinpResourceTable* table;
};

// mu guards tables, which stay in registration order; that order decides which entry comes first
// when no preferred language matches.
struct Registry {
  std::mutex mu;
  std::vector<Registered> tables;
};

// Built on first use and never destroyed, so tables can register from static constructors and
// unregister from static destructors in whatever order the modules run them.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Null when the address is null or lies in no loaded object; a table listed with a null base is
// never matched, since tables_of skips modules without one.
const void* object_base(const void* addr) {
  Dl_info info;
  return addr && dladdr(addr, &info) ? info.dli_fbase : nullptr;
}

// The module's tables (a module built from several scripts has several);
// empty with the last error set when it has none.
std::vector<const WinpResourceTable*> tables_of(HMODULE module) {
  std::vector<const WinpResourceTable*> out;
  if (const void* base = module_base(module)) {
    Registry& r = registry();
    // The lock covers just the copying of pointers. Callers read the tables after it is released,
    // so a table must stay mapped for the whole call.
    std::lock_guard<std::mutex> lk(r.mu);
    for (const Registered& reg : r.tables)
      if (reg.base == base) out.push_back(reg.table);
  }
  if (out.empty()) SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return out;
}

// An entry is named either by text or, when its text is null, by number. A query is an integer in
// pointer form, "#" with decimal digits, or text.
bool name_matches(const char16_t* name, WORD id, LPCWSTR query) {
  if (IS_INTRESOURCE(query)) return !name && id == static_cast<WORD>(reinterpret_cast<ULONG_PTR>(query));
  if (query[0] == u'#') {
    unsigned long n = 0;
    const char16_t* p = query + 1;
    if (!*p) return false;
    for (; *p; ++p) {
      // Testing n before the multiplication keeps it at 655359 or less, so it cannot overflow.
      // "#12" gives 1, then 12; "#65536" parses but equals no 16-bit id; "#" and "#1a" match
      // nothing, not even a text name spelled that way.
      if (*p < u'0' || *p > u'9' || n > 0xFFFF) return false;
      n = n * 10 + (*p - u'0');
    }
    return !name && n == id;
  }
  return name && iequal16(name, query);
}

// The languages to try, best first, for a call that names `language` (0: none).
std::vector<WORD> language_order(WORD language) {
  std::vector<WORD> order;
  auto push = [&](WORD l) {
    // The first mention of a language fixes its rank; repeats are dropped.
    if (std::find(order.begin(), order.end(), l) == order.end()) order.push_back(l);
  };
  // The exact language, then its primary language with a neutral sublanguage: 0x0407 gives 0x0407
  // and 0x0007.
  auto with_primary = [&](WORD l) {
    push(l);
    push(MAKELANGID(PRIMARYLANGID(l), SUBLANG_NEUTRAL));
  };
  if (language != 0) {
    with_primary(language);
    push(0);
    return order;
  }
  // With thread language 0x0407 and user language 0x0409 the order is 0x0407, 0x0007, 0, 0x0400,
  // 0x0800, 0x0409, 0x0009; the last two pushes then add nothing.
  with_primary(GetThreadUILanguage());
  push(0x0000);
  push(0x0400);
  push(0x0800);
  with_primary(GetUserDefaultUILanguage());
  push(0x0409);
  push(0x0009);
  return order;
}

// `any_language`: when none of the order has it, the first one of any language.
const WinpResource* find(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language = 0) {
  if (!type || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto tables = tables_of(module);
  if (tables.empty()) return nullptr;
  // Lets a failure tell a missing type from a missing name.
  bool type_seen = false;
  std::vector<const WinpResource*> found;
  for (const WinpResourceTable* t : tables) {
    for (DWORD i = 0; i < t->count; ++i) {
      const WinpResource& r = t->entries[i];
      if (!name_matches(r.type_name, r.type_id, type)) continue;
      type_seen = true;
      if (name_matches(r.name, r.name_id, name)) found.push_back(&r);
    }
  }
  if (found.empty()) {
    SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  // Language 0 is part of every order, so this returns what the loop below would, without asking
  // for the UI languages.
  if (found.size() == 1 && found[0]->language == 0) return found[0];  // the usual neutral-only module
  // Languages form the outer loop, so a better language wins over an earlier entry.
  for (WORD l : language_order(language))
    for (const WinpResource* r : found)
      if (r->language == l) return r;
  // Only a call that named a language can fail here; the others settle for the first entry found.
  if (language == 0) return found[0];
  SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
  return nullptr;
}

// A resource name of the ANSI calls in UTF-16, keeping numbers as they are.
struct NameW {
  // Owns the characters ptr points at after a conversion, so the object must outlive the lookup.
  std::u16string text;
  LPCWSTR ptr = nullptr;
  explicit NameW(LPCSTR a) {
    // An integer name is no address and must not be read as text. It passes through unchanged, as
    // does null, which find then rejects.
    if (!a || IS_INTRESOURCE(a)) {
      ptr = reinterpret_cast<LPCWSTR>(a);
    } else {
      text = mb_to_u16(0, a);
      ptr = text.c_str();
    }
  }
};

// The entry behind an HRSRC, checked to belong to the module.
const WinpResource* entry_of(HMODULE module, HRSRC res) {
  auto tables = tables_of(module);
  if (tables.empty()) return nullptr;
  auto* r = reinterpret_cast<const WinpResource*>(res);
  for (const WinpResourceTable* t : tables)
    if (r && r >= t->entries && r < t->entries + t->count) return r;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// String `id` of the module: its text inside the resource and its length.
bool find_string(HINSTANCE instance, UINT id, const char16_t** text, int* len) {
  // Strings come in blocks of 16: id 100 is in block 7 (100 / 16 + 1), at position 4.
  const WinpResource* r = find(instance, RT_STRING, MAKEINTRESOURCEW((id >> 4) + 1));
  if (!r) return false;
  const auto* p = static_cast<const char16_t*>(r->data);
  const char16_t* end = p + r->size / 2;
  // Each string is a length unit followed by that many units, with no terminator. An unused
  // position is a lone zero, so it is stepped over by one unit.
  for (UINT i = 0; i < (id & 15) && p < end; ++i) p += 1 + *p;
  // A block that ends early, a zero length and a length running past the block all count as not
  // found, so an empty string cannot be told from a missing one.
  if (p >= end || *p == 0 || p + 1 + *p > end) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  *text = p + 1;
  *len = *p;
  return true;
}

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

// Keeps the pointer without copying the table, which must therefore live until it is unregistered.
void winp_resources_register(const WinpResourceTable* table) {
  const void* base = object_base(table);
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.tables.push_back({base, table});
}

// Drops every record of the table; handles to its entries then fail the check in entry_of.
void winp_resources_unregister(const WinpResourceTable* table) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.tables.erase(std::remove_if(r.tables.begin(), r.tables.end(),
                                [&](const Registered& reg) { return reg.table == table; }),
                 r.tables.end());
}

// Name comes before type here, the reverse of FindResourceExW and find.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  return reinterpret_cast<HRSRC>(const_cast<WinpResource*>(find(module, type, name)));
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  return reinterpret_cast<HRSRC>(const_cast<WinpResource*>(find(module, type, name, language)));
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  NameW n(name), t(type);
  return FindResourceW(module, n.ptr, t.ptr);
}

HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language) {
  NameW n(name), t(type);
  return FindResourceExW(module, t.ptr, n.ptr, language);
}

// The result points into the table itself, so the caller has nothing to free.
HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  const WinpResource* r = entry_of(module, resource);
  return r ? const_cast<void*>(r->data) : nullptr;
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  const WinpResource* r = entry_of(module, resource);
  return r ? r->size : 0;
}

// LoadResource allocates nothing, so there is nothing to release; FALSE is this call's success
// value.
BOOL FreeResource(HGLOBAL data) {
  (void)data;
  return FALSE;
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int buffer_max) {
  if (!buffer || buffer_max < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = nullptr;
  int len = 0;
  if (!find_string(instance, id, &text, &len)) {
    // With size 0 the buffer is a slot for a pointer, so it is left untouched on failure.
    if (buffer_max > 0) buffer[0] = 0;
    return 0;
  }
  // Size 0 asks for the text in place: the buffer receives a pointer into the resource, and since
  // that text has no terminator the returned length is needed to read it.
  if (buffer_max == 0) {
    *reinterpret_cast<const char16_t**>(buffer) = text;
    return len;
  }
  // Room is kept for the terminator: 10 units into a buffer of 5 copies and returns 4.
  int n = std::min(len, buffer_max - 1);
  std::copy(text, text + n, buffer);
  buffer[n] = 0;
  return n;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int buffer_max) {
  if (!buffer || buffer_max <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = nullptr;
  int len = 0;
  if (!find_string(instance, id, &text, &len)) {
    buffer[0] = 0;
    return 0;
  }
  std::string a = u16_to_mb(0, std::u16string_view(text, static_cast<size_t>(len)));
  // Counts bytes after conversion, not characters. With "a" and a two-byte UTF-8 character in a
  // buffer of 3, n starts at 2, falls on the second byte of the pair and drops to 1, leaving "a".
  size_t n = std::min(a.size(), static_cast<size_t>(buffer_max - 1));
  // Never cut a UTF-8 sequence in half.
  if (n < a.size() && ansi_code_page() == 65001)
    while (n > 0 && (static_cast<unsigned char>(a[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, a.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW proc, LONG_PTR param) {
  if (!type || !proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto tables = tables_of(module);
  if (tables.empty()) return FALSE;
  bool any = false;
  std::vector<const WinpResource*> seen;
  for (const WinpResourceTable* t : tables) {
    for (DWORD i = 0; i < t->count; ++i) {
      const WinpResource& r = t->entries[i];
      if (!name_matches(r.type_name, r.type_id, type)) continue;
      any = true;
      // A name is listed once, whatever languages it comes in.
      bool listed = false;
      // Every match is kept in seen, and a new one is compared by id and text with all before it,
      // across all the module's tables.
      for (const WinpResource* e : seen)
        listed = listed || (e->name_id == r.name_id &&
                            ((!e->name && !r.name) || (e->name && r.name && iequal16(e->name, r.name))));
      seen.push_back(&r);
      if (listed) continue;
      LPWSTR name = r.name ? const_cast<LPWSTR>(r.name) : MAKEINTRESOURCEW(r.name_id);
      // No registry lock is held here, so the callback may itself make resource calls.
      if (!proc(module, type, name, param)) {
        SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
        return FALSE;
      }
    }
  }
  if (!any) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
