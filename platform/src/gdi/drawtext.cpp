// DrawTextW: lines, word breaks, prefixes, tabs, alignment within the rectangle, the measuring
// mode (DT_CALCRECT) and the end ellipsis, drawn with the DC's text calls.
#include <win/kernel/core.h>

#include <string>
#include <vector>

#include "gdi/text.h"

namespace winp::gdi {
namespace {

// Carries the DC and the tab rule together, so that word breaking, the ellipsis, DT_CALCRECT and
// the alignment all take a line's width from one place.
struct Measure {
  HDC hdc;
  LONG tab = 0;  // tab stop spacing, logical units
  bool tabs = false;

  // Width of one line, tabs going to the next stop.
  LONG width(const std::u16string& s) const {
    LONG x = 0;
    size_t a = 0;
    while (true) {
      size_t b = tabs ? s.find(u'\t', a) : std::u16string::npos;
      std::u16string part = s.substr(a, b == std::u16string::npos ? std::u16string::npos : b - a);
      SIZE sz{0, 0};
      // An empty part, as between two tabs in a row, skips the call and leaves the width at 0.
      if (!part.empty()) GetTextExtentPoint32W(hdc, reinterpret_cast<LPCWSTR>(part.data()), (int)part.size(), &sz);
      x += sz.cx;
      if (b == std::u16string::npos) break;
      // With stops at 40, a segment ending at 7 goes to (7/40+1)*40 = 40, and one ending exactly
      // at 40 goes on to 80, so a tab moves at least one unit forward.
      x = tab > 0 ? (x / tab + 1) * tab : x;
      a = b + 1;
    }
    return x;
  }
};

// "&File" becomes "File" and "A && B" becomes "A & B"; a single ampersand at the very end is
// dropped too.
std::u16string strip_prefixes(const std::u16string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'&') {
      if (i + 1 < s.size() && s[i + 1] == u'&') {
        out.push_back(u'&');
        ++i;
      }
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Breaks one paragraph into lines no wider than `limit` at spaces; a word wider than the limit
// stays whole unless the edit-control rule splits it.
void break_words(const Measure& m, const std::u16string& para, LONG limit, bool split_words,
                 std::vector<std::u16string>& lines) {
  size_t start = 0;
  while (true) {
    std::u16string rest = para.substr(start);
    if (m.width(rest) <= limit) {
      lines.push_back(rest);
      return;
    }
    // The longest run of whole words that fits.
    size_t best = std::u16string::npos;
    for (size_t i = 1; i < rest.size(); ++i) {
      // Only the first space after a word is a candidate, so the spaces that follow it do not
      // count against the limit. In "aa bb  cc" the cuts tried are 2 and 5; the full text has
      // already failed above.
      if (rest[i] != u' ' || rest[i - 1] == u' ') continue;
      if (m.width(rest.substr(0, i)) <= limit)
        best = i;
      else
        break;
    }
    if (best == std::u16string::npos) {
      // Not even the first word fits. Without splitting, the line runs on to the next space, or to
      // the end of the paragraph if there is none.
      size_t sp = rest.find(u' ');
      if (split_words || sp == std::u16string::npos) {
        if (!split_words) {
          lines.push_back(rest);
          return;
        }
        // Starting at one character keeps the loop moving even when the limit is narrower than
        // that character.
        size_t n = 1;
        while (n < rest.size() && m.width(rest.substr(0, n + 1)) <= limit) ++n;
        best = n;
      } else {
        best = sp;
      }
    }
    lines.push_back(rest.substr(0, best));
    start += best;
    while (start < para.size() && para[start] == u' ') ++start;
    // Spaces at a break belong to neither line, and a paragraph that ends in them adds no empty
    // line.
    if (start >= para.size()) return;
  }
}

std::u16string with_ellipsis(const Measure& m, std::u16string s, LONG limit) {
  if (m.width(s) <= limit) return s;
  while (!s.empty() && m.width(s + u"...") > limit) s.pop_back();
  // When the dots alone are too wide, the text is used up and the result is just "...".
  return s + u"...";
}

}  // namespace
}  // namespace winp::gdi

using namespace winp::gdi;

extern "C" {

int WINAPI DrawTextW(HDC hdc, LPCWSTR text, int count, LPRECT rc, UINT format) {
  Dc* dc = dc_of(hdc);
  // A null text is accepted with a count of 0; that still makes one empty line, so the height is
  // one line.
  if (!dc || !rc || (!text && count != 0)) {
    SetLastError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return 0;
  }
  std::u16string s;
  if (count < 0) {
    for (int i = 0; text[i]; ++i) s.push_back((char16_t)text[i]);
  } else {
    s.assign(reinterpret_cast<const char16_t*>(text), (size_t)count);
  }
  // Prefixes go before anything is measured, so widths and breaks count the characters that are
  // drawn.
  if (!(format & DT_NOPREFIX)) s = strip_prefixes(s);
  TEXTMETRICW tm{};
  if (!GetTextMetricsW(hdc, &tm)) return 0;
  Measure m{hdc, tm.tmAveCharWidth * 8, (format & DT_EXPANDTABS) != 0};
  LONG limit = rc->right - rc->left;

  std::vector<std::u16string> lines;
  // Line ends are removed, not turned into spaces: "a\r\nb" becomes "ab". Word breaking has no
  // effect here.
  if (format & DT_SINGLELINE) {
    std::u16string one;
    for (char16_t c : s)
      if (c != u'\r' && c != u'\n') one.push_back(c);
    lines.push_back(one);
  } else {
    size_t a = 0;
    while (true) {
      size_t b = s.find_first_of(u"\r\n", a);
      std::u16string para = s.substr(a, b == std::u16string::npos ? std::u16string::npos : b - a);
      if (format & DT_WORDBREAK)
        break_words(m, para, limit, (format & DT_EDITCONTROL) != 0, lines);
      else
        lines.push_back(para);
      if (b == std::u16string::npos) break;
      // CR LF counts as one break, a lone CR or LF as one each. "a\r\nb" resumes at index 3, and
      // "a\n" gives a second, empty line.
      a = b + ((s[b] == u'\r' && b + 1 < s.size() && s[b + 1] == u'\n') ? 2 : 1);
    }
  }
  if (format & DT_END_ELLIPSIS)
    for (std::u16string& l : lines) l = with_ellipsis(m, l, limit);

  LONG lh = tm.tmHeight, total = lh * (LONG)lines.size();
  // Measuring returns before the DC is touched. Left and top stay; right and bottom move to fit,
  // so the width may shrink or grow.
  if (format & DT_CALCRECT) {
    LONG w = 0;
    for (const std::u16string& l : lines) w = std::max(w, m.width(l));
    rc->right = rc->left + w;
    rc->bottom = rc->top + total;
    return total;
  }
  LONG y = rc->top;
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER)
      y = rc->top + (rc->bottom - rc->top - lh) / 2;
    else if (format & DT_BOTTOM)
      y = rc->bottom - lh;
  }
  // The positions below are top left corners, so the DC's own alignment is set aside for the loop
  // and put back after it.
  UINT keep = dc->st.align;
  dc->st.align = TA_LEFT | TA_TOP;
  UINT opts = ((format & DT_NOCLIP) ? 0 : ETO_CLIPPED) | ((format & DT_RTLREADING) ? ETO_RTLREADING : 0);
  for (const std::u16string& l : lines) {
    LONG x = rc->left;
    // DT_CENTER wins when both bits are set.
    if (format & (DT_CENTER | DT_RIGHT)) {
      LONG w = m.width(l);
      x = (format & DT_CENTER) ? rc->left + (limit - w) / 2 : rc->right - w;
    }
    // Tabbed segments go one by one to their stops.
    size_t a = 0;
    // The pen counts from the line's own start, with the same tab step as Measure::width; change
    // both together or aligned lines will miss their place.
    LONG pen = 0;
    while (true) {
      size_t b = m.tabs ? l.find(u'\t', a) : std::u16string::npos;
      std::u16string part = l.substr(a, b == std::u16string::npos ? std::u16string::npos : b - a);
      if (!part.empty())
        draw_text_run(dc, x + pen, y, opts, rc, reinterpret_cast<const WCHAR*>(part.data()), (int)part.size(), nullptr);
      if (b == std::u16string::npos) break;
      pen += m.width(part);
      pen = m.tab > 0 ? (pen / m.tab + 1) * m.tab : pen;
      a = b + 1;
    }
    y += lh;
  }
  dc->st.align = keep;
  return y - rc->top;
}

}  // extern "C"
