// The layer's own services beneath the Win32 surface: the machine root, the
// clock, the debug sink and UTF conversions. Not Windows API; used by the
// platform's sources, its tools and tests.
#pragma once

#include <win/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace winp {

// ---- UTF conversions (lossless for valid input; bad sequences become U+FFFD,
// each maximal invalid subpart one replacement; `ok` tells whether all was valid) ----
WINP_API std::u16string utf8_to_u16(std::string_view s, bool* ok = nullptr);
WINP_API std::string u16_to_utf8(std::u16string_view s, bool* ok = nullptr);
WINP_API size_t u16len(const char16_t* s);
inline std::u16string u16(const char16_t* s) { return s ? std::u16string(s, u16len(s)) : std::u16string(); }

// Case folding of one UTF-16 unit (to lower case) for Windows-style
// case-insensitive name compares.
WINP_API char16_t fold16(char16_t c);
WINP_API bool iequal16(std::u16string_view a, std::u16string_view b);

// ---- the machine root ----
// WINROOT names a folder standing for the whole Windows machine. root_ok()
// tells whether it is usable and why not; every file call fails cleanly
// (ERROR_BAD_ENVIRONMENT) while it is not.
WINP_API bool root_ok(std::string* why = nullptr);
// Absolute host path of the root, without trailing slash; empty when unusable.
WINP_API std::string root_dir();
// Forget everything cached about the root (tests switch roots). Components
// that cache state of the root register a hook that root_reset() runs.
WINP_API void root_reset();
WINP_API void on_root_reset(void (*hook)());
// Creates the standard folders of a machine in `dir` (made if missing) and its
// machine.conf unless present. Returns 0 or a Windows error number.
WINP_API DWORD make_root(const std::string& dir, std::string* why = nullptr);

struct MappedPath {
  std::string host;         // host path inside the root, to show or hand to tools
  std::string rel;          // the same relative to the root, links replaced by their targets;
                            // the layer reaches the file by it, from its descriptor of the root
  std::u16string win;       // the normalised absolute Windows path
  bool exists = false;      // the whole path exists
  bool parent_exists = false;
  bool device = false;      // a \\.\ device name
};
// Maps a Windows path (drive letters, backslashes or slashes, \\.\ names,
// relative to the current directory) into the root with case-insensitive
// lookup. Returns 0, ERROR_ACCESS_DENIED for a path leaving the root (".."
// above a drive, a symbolic link pointing out), ERROR_INVALID_NAME,
// ERROR_BAD_ENVIRONMENT when the root is unusable.
WINP_API DWORD map_path(std::u16string_view win, MappedPath& out);
// The same, but a symbolic link named by the last component is mapped as the link itself (for
// calls that act on a link, not through it: deleting a file).
WINP_API DWORD map_path_keep_link(std::u16string_view win, MappedPath& out);
// The Windows form of a host path inside the root; false when outside.
WINP_API bool host_to_win(const std::string& host, std::u16string& win);
// The process's current directory (absolute Windows path, no trailing
// backslash except for a drive root). Inherited by children through WINCWD.
WINP_API std::u16string current_dir();
WINP_API DWORD set_current_dir(std::u16string_view win);

// Settings of the machine (user name, code pages, locale) from machine.conf in
// the root; `dflt` when absent.
WINP_API std::string machine_setting(std::string_view key, std::string_view dflt);
WINP_API std::u16string user_name();  // the logged-on user; "user" by default
// The user's folders as the whole layer answers them (Windows paths).
WINP_API std::u16string user_profile_dir();  // C:\Users\<user>
WINP_API std::u16string user_temp_dir();     // its AppData\Local\Temp, without trailing backslash

// ---- the layer's clock ----
// Every Sleep, tick count and time-out goes through it. A scale of N makes
// layer time run N times faster than real time; children inherit it via
// WINCLOCK_SCALE.
WINP_API double clock_scale();
WINP_API void set_clock_scale(double scale);
WINP_API uint64_t clock_ms();  // layer milliseconds, monotonic
// The real-time instant at which `layer_ms` layer milliseconds from now pass.
WINP_API std::chrono::steady_clock::time_point real_deadline(uint64_t layer_ms);
WINP_API void clock_sleep(uint64_t layer_ms);

// ---- diagnostics ----
// OutputDebugString's sink: silent by default, standard error with WINDEBUG=1,
// appended to the file WINDEBUG_FILE names, and captured while a capture runs.
WINP_API void debug_write(std::u16string_view text);
WINP_API void debug_capture_begin();
WINP_API std::string debug_capture_take();  // UTF-8, everything since begin or last take
WINP_API void debug_capture_end();

// The layer's own diagnostics about bad environments and broken files:
// always to standard error, once per distinct message.
WINP_API void warn_once(const std::string& message);

// Thread id as GetCurrentThreadId reports it.
WINP_API DWORD current_tid();

}  // namespace winp
