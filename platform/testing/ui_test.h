// A fixture for driving windows by steps: each test starts with an empty step
// queue, and every failing step or idle modal loop fails the test.
#pragma once

#include "root_test.h"

#include <winp/ui.h>

#include <string_view>

namespace winp::testing {

class UiTest : public RootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Queues steps in the text form; a text the parser refuses fails the test.
  void steps(std::string_view text);
  // The failures reported since the test began (they also failed the test
  // unless expect_failures was called).
  std::vector<std::string> failures() const { return winp::ui::step_failures(); }
  // Lets a test look at failures itself instead of failing (those of
  // programs it started included).
  void expect_failures();
  // The step failures programs started as processes of their own recorded
  // in the root, a line each. Unless expect_failures was called, any left at
  // the end fail the test.
  std::string process_failures() const;
  // The answers of the queries played so far.
  std::vector<winp::ui::QueryAnswer> answers() const { return winp::ui::query_answers(); }

 private:
  bool expect_failures_ = false;
};

}  // namespace winp::testing
