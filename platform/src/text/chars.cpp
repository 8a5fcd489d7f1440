// Character case and class for UTF-16 units, from tables of the Basic
// Multilingual Plane, so results never depend on the host's locales.
#include <win/crt.h>

#include <algorithm>
#include <iterator>

namespace {

// Maps case and tests classes of UTF-16 units. ASCII mostly takes a direct path, while other units
// are looked up by binary search in the included tables. Surrogate pairs are not combined, as each
// function sees a single unit.
struct CasePair {
  char16_t from, to;
};
struct CharRange {
  char16_t first, last;
};

#include "casemap.inc"
#include "chartype.inc"

// The table must be sorted by from. A unit without an entry comes back unchanged.
char16_t map_case(const CasePair* begin, const CasePair* end, char16_t c) {
  auto it = std::lower_bound(begin, end, c, [](const CasePair& p, char16_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

bool in_ranges(const CharRange* begin, const CharRange* end, char16_t c) {
  // Finds the first range starting after c; only the range before it can contain c. The ranges
  // must be sorted and must not overlap.
  auto it = std::upper_bound(begin, end, c, [](char16_t v, const CharRange& r) { return v < r.first; });
  return it != begin && std::prev(it)->last >= c;
}

}  // namespace

char16_t towupper16(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  return map_case(std::begin(kUpper), std::end(kUpper), c);
}

char16_t towlower16(char16_t c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  return map_case(std::begin(kLower), std::end(kLower), c);
}

bool iswalpha16(char16_t c) {
  // Setting bit 32 folds ASCII capitals onto small letters: 0x41 becomes 0x61.
  if (c < 0x80) return (c | 32) >= u'a' && (c | 32) <= u'z';
  return in_ranges(std::begin(kAlpha), std::end(kAlpha), c);
}

bool iswdigit16(char16_t c) {
  if (c < 0x80) return c >= u'0' && c <= u'9';
  return in_ranges(std::begin(kDigit), std::end(kDigit), c);
}

bool iswalnum16(char16_t c) { return iswalpha16(c) || iswdigit16(c); }

bool iswspace16(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A unit is upper case if lowering changes it, so digits and caseless letters are neither upper
// nor lower.
bool iswupper16(char16_t c) { return towlower16(c) != c; }
bool iswlower16(char16_t c) { return towupper16(c) != c; }

bool iswxdigit16(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
