// What every part of the scan host shares: its exit codes, its way of giving up, and the text and
// file helpers around the Windows calls.
#pragma once

#include <win/kernel.h>
#include <winp/base.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace scandoc {

constexpr int kExitFailed = 1, kExitUsage = 2, kExitCancelled = 130;

[[noreturn]] inline void fail(const std::string& what, int code = kExitFailed) {
  std::fprintf(stderr, "scandoc: %s\n", what.c_str());
  std::exit(code);
}

inline std::u16string w(const std::string& s) { return winp::utf8_to_u16(s); }
inline std::string u8(const std::u16string& s) { return winp::u16_to_utf8(s); }

inline bool file_exists(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace scandoc
