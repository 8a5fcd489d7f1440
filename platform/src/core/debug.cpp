// OutputDebugString and its sink.
#include <win/kernel/core.h>
#include <winp/base.h>
#include <winp/text.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace winp {
namespace {

// One lock covers the capture buffer and both outputs, so messages from several threads come out
// whole and in the same order everywhere.
struct Sink {
  std::mutex mu;
  bool capturing = false;
  std::string captured;
};

Sink& sink() {
  // Never freed, so a message written while the process exits still finds a live mutex.
  static auto* s = new Sink;
  return *s;
}

}  // namespace

void debug_write(std::u16string_view text) {
  std::string utf8 = u16_to_utf8(text);
  Sink& s = sink();
  std::lock_guard<std::mutex> lk(s.mu);
  // The capture keeps the text exactly as sent; only stderr and the file get a line end added when
  // it is missing.
  if (s.capturing) s.captured += utf8;
  const char* dbg = std::getenv("WINDEBUG");
  if (dbg && std::strcmp(dbg, "1") == 0) {
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    if (utf8.empty() || utf8.back() != '\n') std::fputc('\n', stderr);
  }
  const char* file = std::getenv("WINDEBUG_FILE");
  if (file && *file) {
    // Opened and closed for each message, so the text is flushed at once and a changed
    // WINDEBUG_FILE applies from the next message.
    if (FILE* f = std::fopen(file, "ab")) {
      std::fwrite(utf8.data(), 1, utf8.size(), f);
      if (utf8.empty() || utf8.back() != '\n') std::fputc('\n', f);
      std::fclose(f);
    }
  }
}

void debug_capture_begin() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lk(s.mu);
  s.capturing = true;
  s.captured.clear();
}

// The swap empties the buffer but leaves capturing on, so repeated calls return successive pieces.
// Call it before debug_capture_end, which discards what was not taken.
std::string debug_capture_take() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lk(s.mu);
  std::string out;
  out.swap(s.captured);
  return out;
}

void debug_capture_end() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lk(s.mu);
  s.capturing = false;
  s.captured.clear();
}

}  // namespace winp

extern "C" {
void OutputDebugStringW(LPCWSTR text) {
  if (text) winp::debug_write(std::u16string_view(text, winp::u16len(text)));
}
void OutputDebugStringA(LPCSTR text) {
  if (text) winp::debug_write(winp::mb_to_u16(0 /* CP_ACP */, std::string_view(text, std::strlen(text))));
}
}
