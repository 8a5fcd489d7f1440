// Message boxes: real dialogs answered by a script or the answers file,
// recorded in the process and in the root, with the CBT hook seeing them.
#include "user_fixture.h"

#include <winp/ui.h>

#include <cstdlib>
#include <filesystem>

using winp::testing::UserTest;

class MessageBoxes : public UserTest {
 protected:
  std::string windows_file(const char* name) { return root() + "/windows/" + name; }
};

namespace {
HHOOK g_hook;
std::u16string g_relabelled;
bool g_owner_disabled;
HWND g_owner;

LRESULT CALLBACK relabel(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE) {
    HWND box = reinterpret_cast<HWND>(wp);
    HWND yes = GetDlgItem(box, IDYES);
    if (yes) {
      SetWindowTextW(yes, u"Proceed");
      WCHAR buf[32];
      GetWindowTextW(yes, buf, 32);
      g_relabelled = buf;
      g_owner_disabled = g_owner && !IsWindowEnabled(g_owner);
    }
  }
  return CallNextHookEx(g_hook, code, wp, lp);
}
}  // namespace

TEST_F(MessageBoxes, AScriptedAnswerPressesItsButtonAndIsRecorded) {
  g_owner = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  g_relabelled.clear();
  g_owner_disabled = false;
  g_hook = SetWindowsHookExW(WH_CBT, relabel, nullptr, GetCurrentThreadId());
  ASSERT_NE(g_hook, nullptr);
  winp::ui::script_box_answer(IDYES);
  UINT flags = MB_YESNO | MB_ICONQUESTION | MB_RTLREADING;
  EXPECT_EQ(MessageBoxW(g_owner, u"Replace the file?", u"Scan", flags), IDYES);
  UnhookWindowsHookEx(g_hook);
  EXPECT_EQ(g_relabelled, u"Proceed");  // the box's button 6 took the hook's label
  EXPECT_TRUE(g_owner_disabled);
  EXPECT_TRUE(IsWindowEnabled(g_owner));
  auto boxes = winp::ui::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, g_owner);
  EXPECT_EQ(boxes[0].caption, u"Scan");
  EXPECT_EQ(boxes[0].text, u"Replace the file?");
  EXPECT_EQ(boxes[0].flags, flags);
  EXPECT_EQ(boxes[0].answer, IDYES);
  EXPECT_EQ(boxes[0].buttons, (std::vector<std::u16string>{u"&Yes", u"&No"}));
  EXPECT_EQ(read_file(windows_file("boxes.txt")), "Scan\tReplace the file?\t0x00100024\t6\n");
  g_owner = nullptr;
}

TEST_F(MessageBoxes, TheAnswersFileServesOneLinePerBox) {
  std::filesystem::create_directories(root() + "/windows");
  write_file(windows_file("answers.txt"), "no\nOK\n");
  EXPECT_EQ(MessageBoxW(nullptr, u"first", u"t", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"second", u"t", MB_OK), IDOK);
  EXPECT_EQ(read_file(windows_file("answers.txt")), "");
  EXPECT_EQ(winp::ui::message_boxes().size(), 2u);
}

TEST_F(MessageBoxes, WithoutAnAnswerTheModeDecides) {
  // strict: nothing is shown, the box is recorded unanswered.
  EXPECT_EQ(MessageBoxW(nullptr, u"Nobody answers this", u"t", MB_OKCANCEL), 0);
  auto boxes = winp::ui::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FALSE(boxes[0].scripted);
  EXPECT_EQ(boxes[0].answer, 0);
  // An answer that names no button of the box is no answer.
  winp::ui::script_box_answer(IDYES);
  EXPECT_EQ(MessageBoxW(nullptr, u"Only OK here", u"t", MB_OK), 0);
  EXPECT_NE(debug_output().find("names no button"), std::string::npos);
  winp::ui::clear_message_boxes();  // both were meant to go unanswered

  ::setenv("WINUI_BOXES", "unattended", 1);
  EXPECT_EQ(MessageBoxW(nullptr, u"Goes on its own", u"t", MB_OKCANCEL), IDOK);
  ::setenv("WINUI_BOXES", "strict", 1);
  EXPECT_TRUE(winp::ui::message_boxes().back().scripted);
}
