// Code pages. First cut: UTF-8 and Latin-1 only; the full set arrives with the
// text component.
#include <winp/base.h>
#include <winp/text.h>

namespace winp {

UINT ansi_code_page() { return 1252; }
UINT oem_code_page() { return 437; }

std::u16string mb_to_u16(UINT cp, std::string_view s, bool* ok) {
  if (ok) *ok = true;
  if (cp == 65001) return utf8_to_u16(s);
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

std::string u16_to_mb(UINT cp, std::u16string_view s, bool* ok) {
  if (ok) *ok = true;
  if (cp == 65001) return u16_to_utf8(s);
  std::string out;
  for (char16_t c : s) {
    if (c > 0xFF) {
      if (ok) *ok = false;
      out.push_back('?');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace winp
