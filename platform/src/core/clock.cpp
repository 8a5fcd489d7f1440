// The layer's clock: real monotonic time, optionally run faster for tests.
#include <winp/base.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace winp {
namespace {

using steady = std::chrono::steady_clock;

// Layer time is a straight line through one anchor: at real_origin it reads layer_origin_ms, and
// from there it gains scale milliseconds for each real one. Whoever touches these fields holds mu
// and has run init_locked first, so the first caller sets the anchor.
struct ClockState {
  std::mutex mu;
  bool init = false;
  double scale = 1.0;
  steady::time_point real_origin;
  double layer_origin_ms = 0;  // layer time at real_origin
};

ClockState& cs() {
  static auto* s = new ClockState;
  return *s;
}

double real_ms_since_boot(steady::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// WINCLOCK_SCALE counts only if the whole string parses to a finite number above zero; "2x" leaves
// the scale at 1.0.
void init_locked(ClockState& s) {
  if (s.init) return;
  s.init = true;
  s.real_origin = steady::now();
  s.layer_origin_ms = real_ms_since_boot(s.real_origin);
  const char* env = std::getenv("WINCLOCK_SCALE");
  if (env && *env) {
    char* end = nullptr;
    double v = std::strtod(env, &end);
    if (end && *end == '\0' && std::isfinite(v) && v > 0) s.scale = v;
  }
}

// With layer_origin_ms 1000 and scale 4, 50 real milliseconds after real_origin give 1200.
double layer_now_locked(ClockState& s, steady::time_point now) {
  return s.layer_origin_ms + std::chrono::duration<double, std::milli>(now - s.real_origin).count() * s.scale;
}

}  // namespace

double clock_scale() {
  ClockState& s = cs();
  std::lock_guard<std::mutex> lk(s.mu);
  init_locked(s);
  return s.scale;
}

void set_clock_scale(double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) return;
  ClockState& s = cs();
  std::lock_guard<std::mutex> lk(s.mu);
  init_locked(s);
  // Rebase so layer time stays continuous across the change.
  auto now = steady::now();
  // Needs the old real_origin and scale, so it must run before both are overwritten below.
  s.layer_origin_ms = layer_now_locked(s, now);
  s.real_origin = now;
  s.scale = scale;
  ::setenv("WINCLOCK_SCALE", std::to_string(scale).c_str(), 1);
}

uint64_t clock_ms() {
  ClockState& s = cs();
  std::lock_guard<std::mutex> lk(s.mu);
  init_locked(s);
  return static_cast<uint64_t>(layer_now_locked(s, steady::now()));
}

// At scale 4, 1000 layer milliseconds end 250 real ones from now. A later scale change does not
// move a deadline already returned.
steady::time_point real_deadline(uint64_t layer_ms) {
  double scale = clock_scale();
  auto real = std::chrono::duration<double, std::milli>(static_cast<double>(layer_ms) / scale);
  return steady::now() + std::chrono::duration_cast<steady::duration>(real);
}

void clock_sleep(uint64_t layer_ms) {
  if (layer_ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_until(real_deadline(layer_ms));
}

}  // namespace winp
