// Helpers shared by the class-library tests.
#pragma once

#include <win/mfc.h>
#include <winp/base.h>

#include <ostream>
#include <string>

// Readable failure messages for the string types.
inline void PrintTo(const CString& s, std::ostream* os) {
  *os << '"' << winp::u16_to_utf8(s.GetString()) << '"';
}
inline void PrintTo(const CStringA& s, std::ostream* os) { *os << '"' << s.GetString() << '"'; }

namespace mfc_test {

inline std::string u8(const CString& s) {
  return winp::u16_to_utf8(std::u16string(s.GetString(), s.GetLength()));
}

// Runs `f` and tells whether it threw CInvalidArgException* (deleted here).
template <typename F>
bool throws_invalid_arg(F f) {
  try {
    f();
  } catch (CInvalidArgException* e) {
    e->Delete();
    return true;
  }
  return false;
}

}  // namespace mfc_test
