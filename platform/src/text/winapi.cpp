// The Win32 text functions: code-page conversion, lstr*, Char*, wsprintf.
#include <win/crt.h>
#include <win/kernel/core.h>
#include <win/kernel/text.h>
#include <winp/base.h>
#include <winp/text.h>

#include "text/codepage.h"

#include <cstring>
#include <string>

namespace {

constexpr int kWsprintfMax = 1024;  // user32's limit, terminator included

// Returns 0 so that a caller can record the error and leave in one statement; 0 is the failure
// result of both conversion functions.
int fail(DWORD err) {
  SetLastError(err);
  return 0;
}

// Flags Windows refuses for the code pages that have no composition (UTF-8, UTF-7, GB18030, ISO-2022).
bool flagless_code_page(UINT cp) {
  // Expects a number that has already been through resolve_code_page, since an alias such as
  // CP_ACP matches none of these tests.
  return cp == CP_UTF8 || cp == CP_UTF7 || cp == 54936 || (cp >= 50220 && cp <= 50229) || cp == 52936 ||
         (cp >= 57002 && cp <= 57011) || cp == 42;
}

// Word-sort order in the spirit of CompareString: letters compare ignoring case
// first, then lower case sorts before upper case; otherwise by code unit.
int word_compare(const char16_t* a, const char16_t* b, bool ignore_case) {
  // A null pointer sorts before every string, the empty one included, and two nulls are equal.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  size_t i = 0;
  int tie = 0;
  for (;; ++i) {
    char16_t x = a[i], y = b[i];
    char16_t fx = towlower16(x), fy = towlower16(y);
    // A difference between folded letters outranks any case difference seen earlier: for "Ab"
    // against "ac" the tie is 1 after the first letter, yet b before c returns -1.
    if (fx != fy) return fx < fy ? -1 : 1;
    // The terminator takes part in the comparison above, so a prefix sorts first: "ab" against
    // "abc" compares 0 with c and returns -1.
    if (x == 0) break;
    // Only the first case difference counts. "aB" against "Ab" sets the tie to -1 at index 0, and
    // the opposite difference at index 1 no longer changes it.
    if (tie == 0 && x != y) tie = iswlower16(x) ? -1 : 1;
  }
  return ignore_case ? 0 : tie;
}

std::u16string acp16(const char* s) { return s ? winp::mb_to_u16(CP_ACP, s) : std::u16string(); }

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR src, int cb, LPWSTR dst, int cch) {
  // A zero length is refused, while a negative one means a terminated string. Source and
  // destination may not be the same buffer, even for a size query.
  if (src == nullptr || cb == 0 || cch < 0 || (cch > 0 && dst == nullptr) ||
      (dst != nullptr && static_cast<const void*>(src) == static_cast<const void*>(dst)))
    return fail(ERROR_INVALID_PARAMETER);
  UINT cp = winp::resolve_code_page(CodePage);
  if (!winp::code_page_known(cp)) return fail(ERROR_INVALID_PARAMETER);
  const DWORD known = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  if ((dwFlags & ~known) != 0 || (dwFlags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE))
    return fail(ERROR_INVALID_FLAGS);
  // For these pages MB_ERR_INVALID_CHARS is the one flag that gets through.
  if (flagless_code_page(cp) && (dwFlags & ~MB_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);
  // A negative length takes in the terminator, so it is converted and counted too: "abc" gives n =
  // 4 with -1 but n = 3 with an explicit 3, and then the output has no terminator.
  size_t n = cb < 0 ? std::strlen(src) + 1 : static_cast<size_t>(cb);
  bool ok = true;
  std::u16string out = winp::mb_to_u16(cp, std::string_view(src, n), &ok);
  // Bad input fails the call only when the caller asked for that; otherwise the text mb_to_u16
  // produced is used as it is.
  if (!ok && (dwFlags & MB_ERR_INVALID_CHARS)) return fail(ERROR_NO_UNICODE_TRANSLATION);
  // A zero capacity is a size query: the needed count is returned and dst is not written.
  if (cch == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cch)) {
    // The part that fits is still copied, without a terminator, before the call reports failure.
    std::memcpy(dst, out.data(), static_cast<size_t>(cch) * sizeof(WCHAR));
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(dst, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

// Follows the same steps as MultiByteToWideChar, with the default character and its report added.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR src, int cch, LPSTR dst, int cb, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
  if (src == nullptr || cch == 0 || cb < 0 || (cb > 0 && dst == nullptr) ||
      (dst != nullptr && static_cast<const void*>(src) == static_cast<const void*>(dst)))
    return fail(ERROR_INVALID_PARAMETER);
  UINT cp = winp::resolve_code_page(CodePage);
  if (!winp::code_page_known(cp)) return fail(ERROR_INVALID_PARAMETER);
  const DWORD known = WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_ERR_INVALID_CHARS | WC_COMPOSITECHECK |
                      WC_NO_BEST_FIT_CHARS;
  if ((dwFlags & ~known) != 0) return fail(ERROR_INVALID_FLAGS);
  if (flagless_code_page(cp)) {
    // These code pages have no default character to report.
    if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) return fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);
  } else if (dwFlags & WC_ERR_INVALID_CHARS) {
    // Strict checking is accepted only for the pages in the branch above; elsewhere unmappable
    // characters are replaced and reported through lpUsedDefaultChar.
    return fail(ERROR_INVALID_FLAGS);
  }
  size_t n = cch < 0 ? winp::u16len(src) + 1 : static_cast<size_t>(cch);
  // The default character may take two bytes in a double-byte page, so at most two are read and a
  // missing terminator does no harm.
  std::string dflt = lpDefaultChar ? std::string(lpDefaultChar, strnlen(lpDefaultChar, 2)) : std::string("?");
  bool ok = true;
  std::string out = winp::u16_to_mb_with(cp, std::u16string_view(src, n), dflt, &ok);
  if (!ok && (dwFlags & WC_ERR_INVALID_CHARS)) return fail(ERROR_NO_UNICODE_TRANSLATION);
  // Stored before the size query and the capacity check, so the caller gets the answer in those
  // cases as well.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = ok ? FALSE : TRUE;
  if (cb == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cb)) {
    std::memcpy(dst, out.data(), static_cast<size_t>(cb));
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(dst, out.data(), out.size());
  return static_cast<int>(out.size());
}

UINT GetACP(void) { return winp::ansi_code_page(); }
UINT GetOEMCP(void) { return winp::oem_code_page(); }
// Tests the number as given, without the resolve_code_page step the conversions take first.
BOOL IsValidCodePage(UINT CodePage) { return winp::code_page_known(CodePage) ? TRUE : FALSE; }

int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(winp::u16len(s)) : 0; }
int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

LPWSTR lstrcpyW(LPWSTR d, LPCWSTR s) {
  if (d == nullptr || s == nullptr) return nullptr;
  // The length is taken before anything moves and memmove allows overlap, so d may point into s.
  // The extra unit is the terminator; d must have room for it.
  std::memmove(d, s, (winp::u16len(s) + 1) * sizeof(WCHAR));
  return d;
}

LPSTR lstrcpyA(LPSTR d, LPCSTR s) {
  if (d == nullptr || s == nullptr) return nullptr;
  std::memmove(d, s, std::strlen(s) + 1);
  return d;
}

// Copies at most iMaxLength - 1 characters and always terminates.
LPWSTR lstrcpynW(LPWSTR d, LPCWSTR s, int iMaxLength) {
  if (d == nullptr || s == nullptr) return nullptr;
  // With no room even for a terminator the buffer is left as it was.
  if (iMaxLength <= 0) return d;
  int i = 0;
  // One place is kept back for the terminator: a limit of 4 turns "hello" into "hel" and a zero.
  for (; i < iMaxLength - 1 && s[i]; ++i) d[i] = s[i];
  d[i] = 0;
  return d;
}

LPSTR lstrcpynA(LPSTR d, LPCSTR s, int iMaxLength) {
  if (d == nullptr || s == nullptr) return nullptr;
  if (iMaxLength <= 0) return d;
  int i = 0;
  for (; i < iMaxLength - 1 && s[i]; ++i) d[i] = s[i];
  d[i] = 0;
  return d;
}

LPWSTR lstrcatW(LPWSTR d, LPCWSTR s) {
  if (d == nullptr || s == nullptr) return nullptr;
  // The copy starts on d's old terminator, so d must already be a terminated string with room for
  // both texts.
  lstrcpyW(d + winp::u16len(d), s);
  return d;
}

LPSTR lstrcatA(LPSTR d, LPCSTR s) {
  if (d == nullptr || s == nullptr) return nullptr;
  lstrcpyA(d + std::strlen(d), s);
  return d;
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) { return word_compare(a, b, false); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return word_compare(a, b, true); }

int lstrcmpA(LPCSTR a, LPCSTR b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  // The converted temporaries live until the end of the full expression, so both c_str pointers
  // stay valid throughout the comparison.
  return word_compare(acp16(a).c_str(), acp16(b).c_str(), false);
}

int lstrcmpiA(LPCSTR a, LPCSTR b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  return word_compare(acp16(a).c_str(), acp16(b).c_str(), true);
}

LPWSTR CharUpperW(LPWSTR s) {
  // A value with only its low word set is a single character, not an address. It is converted and
  // handed back in the same form, and nothing is dereferenced; a null pointer takes this path too.
  if (IS_INTRESOURCE(s)) return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(towupper16(LOWORD(s))));
  for (WCHAR* p = s; *p; ++p) *p = towupper16(*p);
  return s;
}

LPWSTR CharLowerW(LPWSTR s) {
  if (IS_INTRESOURCE(s)) return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(towlower16(LOWORD(s))));
  for (WCHAR* p = s; *p; ++p) *p = towlower16(*p);
  return s;
}

DWORD CharUpperBuffW(LPWSTR s, DWORD n) {
  if (s == nullptr) return 0;
  // The count alone ends the loop, so zeros inside the buffer are passed over and the text needs
  // no terminator.
  for (DWORD i = 0; i < n; ++i) s[i] = towupper16(s[i]);
  return n;
}

DWORD CharLowerBuffW(LPWSTR s, DWORD n) {
  if (s == nullptr) return 0;
  for (DWORD i = 0; i < n; ++i) s[i] = towlower16(s[i]);
  return n;
}

LPWSTR CharNextW(LPCWSTR s) {
  if (s == nullptr) return nullptr;
  // Stays on the terminator, so a caller's loop cannot step past the end. The step is one code
  // unit, so a surrogate pair takes two calls.
  return const_cast<LPWSTR>(*s ? s + 1 : s);
}

BOOL IsCharAlphaW(WCHAR ch) { return iswalpha16(ch) ? TRUE : FALSE; }
BOOL IsCharAlphaNumericW(WCHAR ch) { return iswalnum16(ch) ? TRUE : FALSE; }

int wvsprintfW(LPWSTR out, LPCWSTR fmt, va_list ap) {
  if (out == nullptr || fmt == nullptr) return 0;
  std::u16string s = winp::vformat16(winp::FormatStyle::wsprintf, fmt, ap);
  // Leaves 1023 units, which with the terminator copied below fill the 1024 limit. The caller's
  // buffer is not measured and must be large enough.
  if (s.size() > kWsprintfMax - 1) s.resize(kWsprintfMax - 1);
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return static_cast<int>(s.size());
}

int wvsprintfA(LPSTR out, LPCSTR fmt, va_list ap) {
  if (out == nullptr || fmt == nullptr) return 0;
  std::string s = winp::vformat8(winp::FormatStyle::wsprintf, fmt, ap);
  if (s.size() > kWsprintfMax - 1) {
    // Cut on a character boundary so no half of a double-byte character remains.
    std::u16string u = winp::mb_to_u16(CP_ACP, s);
    std::string cut;
    for (size_t i = 0; i < u.size(); ++i) {
      // A surrogate pair is encoded as one piece, because neither half can be converted alone.
      size_t len = (u[i] >= 0xD800 && u[i] <= 0xDBFF && i + 1 < u.size()) ? 2 : 1;
      std::string piece = winp::u16_to_mb(CP_ACP, std::u16string_view(u).substr(i, len));
      // Stops at the first piece that does not fit whole: with 1022 bytes kept, a two-byte
      // character would make 1024, above 1023, so the result stays at 1022.
      if (cut.size() + piece.size() > kWsprintfMax - 1) break;
      cut += piece;
      // Skips the second half of a pair; the loop header adds the remaining step.
      i += len - 1;
    }
    s = cut;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

int wsprintfW(LPWSTR out, LPCWSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = wvsprintfW(out, fmt, ap);
  va_end(ap);
  return r;
}

int wsprintfA(LPSTR out, LPCSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = wvsprintfA(out, fmt, ap);
  va_end(ap);
  return r;
}

}  // extern "C"
