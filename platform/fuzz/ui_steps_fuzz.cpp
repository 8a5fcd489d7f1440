// The test driver's step text (a WINUI_SCRIPT file or the root's steps file):
// it parses into steps within their bounds or is refused whole with the line
// named; no step runs from a refused text.
#include <winp/ui.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"

// Hands the raw bytes to parse_steps as text and judges only what comes back, without running a
// step. A refusal must leave the vector empty and give an error that starts with "line ". An
// accepted text is walked step by step: first the line number, then the field ranges that the
// step's verb allows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<winp::ui::Step> steps;
  std::string err;
  bool ok = winp::ui::parse_steps(text, steps, &err);
  if (!ok) {
    FUZZ_CHECK(steps.empty());
    FUZZ_CHECK(err.rfind("line ", 0) == 0);
    return 0;
  }
  // Counting starts at one because text without a newline is still a line; "a\nb" gives 2.
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  int last = 0;
  for (auto& s : steps) {
    // Strictly rising from 0 means lines count from 1 and hold at most one step each. Testing this
    // first also keeps a negative line out of the unsigned cast.
    FUZZ_CHECK(s.line > last && size_t(s.line) <= lines);
    last = s.line;
    using S = winp::ui::Step;
    switch (s.verb) {
      case S::type: FUZZ_CHECK(!s.text.empty() && s.id >= 0 && s.id <= 0xFFFF); break;
      case S::click:
      case S::check: FUZZ_CHECK(s.id >= 0 && s.id <= 0xFFFF); break;
      // A negative index is accepted only when text names the item instead.
      case S::select: FUZZ_CHECK(s.id >= 0 && s.id <= 0xFFFF && (s.index >= 0 || !s.text.empty())); break;
      case S::activate:
      case S::wait: FUZZ_CHECK(s.id >= 0); break;
      case S::answer:
        if (s.id == winp::ui::kAnswerColor)
          FUZZ_CHECK(s.index >= -1 && s.index <= 0xFFFFFF);
        else if (s.id != winp::ui::kAnswerFile)
          FUZZ_CHECK(s.id >= IDOK && s.id <= IDNO);
        break;
      case S::key:
        // Unlike the other verbs with a control id, a key may carry -1 in its place.
        FUZZ_CHECK((s.id == -1 || (s.id >= 0 && s.id <= 0xFFFF)) && s.vkey != 0 && s.vkey <= 0xFF);
        break;
      case S::double_click: FUZZ_CHECK(s.id >= 0 && s.id <= 0xFFFF && (s.index >= -1)); break;
      case S::spin: FUZZ_CHECK(s.id >= 0 && s.id <= 0xFFFF && s.amount != 0); break;
      case S::slide:
      case S::focus:
      case S::help: FUZZ_CHECK(s.id >= 0 && s.id <= 0xFFFF); break;
      case S::hover:
      case S::q_text:
      case S::q_checked:
      case S::q_enabled:
      case S::q_visible:
      case S::q_items:
      case S::q_selection:
      case S::q_rect: FUZZ_CHECK(s.id >= 0 && s.id <= 0xFFFF && s.is_query() && (s.expect || s.expected.empty())); break;
      case S::ok:
      case S::cancel:
      case S::apply: break;
      case S::snapshot: FUZZ_CHECK(!s.text.empty()); break;
      // A string literal is never null, so its negation is false and an unlisted verb fails here.
      default: FUZZ_CHECK(!"unknown verb");
    }
  }
  return 0;
}
