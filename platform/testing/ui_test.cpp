/*
 * Adds scripted window steps to the fresh root and turns a failing step into a test failure
 * through a callback. Steps are parsed and queued by the test; TearDown checks that all were
 * played and that started programs recorded no failures.
 */
#include "ui_test.h"

#include <cstdlib>

namespace winp::testing {

namespace {
void fail_test(const std::string& why) { ADD_FAILURE() << "window step: " << why; }
void quiet(const std::string&) {}
}  // namespace

void UiTest::SetUp() {
  RootTest::SetUp();
  setenv("WINUI_BOXES", "strict", 1);
  winp::ui::clear_steps();
  winp::ui::clear_message_boxes();
  winp::ui::clear_common_dialogs();
  winp::ui::on_step_failure(fail_test);
}

void UiTest::TearDown() {
  EXPECT_EQ(winp::ui::steps_left(), 0u) << "steps left unplayed";
  if (!expect_failures_) {
    // The record lies inside the root, so it is read before RootTest::TearDown deletes that.
    EXPECT_EQ(process_failures(), "") << "steps failed in a started program";
  }
  winp::ui::clear_steps();
  winp::ui::on_step_failure(nullptr);
  winp::ui::clear_message_boxes();
  winp::ui::clear_common_dialogs();
  RootTest::TearDown();
}

void UiTest::steps(std::string_view text) {
  std::vector<winp::ui::Step> s;
  std::string err;
  ASSERT_TRUE(winp::ui::parse_steps(text, s, &err)) << err;
  winp::ui::queue_steps(std::move(s));
}

void UiTest::expect_failures() {
  expect_failures_ = true;
  // Replaces the failing callback; the flag covers started programs.
  winp::ui::on_step_failure(quiet);
}

std::string UiTest::process_failures() const {
  std::string path = root() + "/windows/failures.txt";
  return exists(path) ? read_file(path) : std::string();
}

}  // namespace winp::testing
