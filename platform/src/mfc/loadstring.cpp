// CString::LoadString over the string resources of a module.
#include <win/kernel/module.h>
#include <win/mfc/cstring.h>
#include <win/resource.h>

#include <string>

namespace {

// The whole text of string `id` (read in place: no length limit).
bool load_text(HINSTANCE instance, UINT id, std::u16string& out) {
  LPCWSTR text = nullptr;
  int n = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || !text) return false;
  out.assign(text, static_cast<size_t>(n));
  return true;
}

}  // namespace

template <typename T>
BOOL CStringT<T>::LoadString(HINSTANCE instance, UINT id) {
  std::u16string text;
  if (!load_text(instance, id, text)) return FALSE;
  *this = CString(text.data(), static_cast<int>(text.size()));
  return TRUE;
}

// The module whose code sits at `code_address`: resources come from the
// module that asked, like the framework's per-module resource handle.
template <typename T>
HINSTANCE CStringT<T>::CallerModule(const void* code_address) {
  HMODULE m = nullptr;
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(code_address), &m) &&
      m)
    return m;
  return GetModuleHandleW(nullptr);
}

template <typename T>
BOOL CStringT<T>::LoadString(UINT id) {
  return LoadString(CallerModule(__builtin_return_address(0)), id);
}

template HINSTANCE CStringT<char16_t>::CallerModule(const void*);
template HINSTANCE CStringT<char>::CallerModule(const void*);
template BOOL CStringT<char16_t>::LoadString(HINSTANCE, UINT);
template BOOL CStringT<char16_t>::LoadString(UINT);
template BOOL CStringT<char>::LoadString(HINSTANCE, UINT);
template BOOL CStringT<char>::LoadString(UINT);
