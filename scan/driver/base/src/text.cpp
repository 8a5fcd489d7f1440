/*
 * Each conversion calls Windows twice, first for the size and then to fill a string of exactly
 * that size. The explicit input length means no terminator is needed or counted, and embedded
 * zeros are converted like other characters. Empty input and failed calls give an empty string.
 */
#include <velkor/base/text.h>
#include <win/kernel/text.h>

namespace velkor {

std::u16string from_code_page(UINT code_page, std::string_view text) {
  // The calls refuse an empty input.
  if (text.empty()) return std::u16string();
  const int in = static_cast<int>(text.size());
  int n = MultiByteToWideChar(code_page, 0, text.data(), in, nullptr, 0);
  if (n <= 0) return std::u16string();
  std::u16string out(static_cast<size_t>(n), u'\0');
  n = MultiByteToWideChar(code_page, 0, text.data(), in, out.data(), n);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string to_code_page(UINT code_page, std::u16string_view text) {
  if (text.empty()) return std::string();
  const int in = static_cast<int>(text.size());
  // CP_UTF8 requires the last two arguments to be null.
  int n = WideCharToMultiByte(code_page, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  n = WideCharToMultiByte(code_page, 0, text.data(), in, out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace velkor
