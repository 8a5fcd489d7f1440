// The control wrappers on a fixture dialog, driven through the window layer's steps.
#include "controls.h"
#include "language.h"

#include <gtest/gtest.h>
#include <ui_test.h>
#include <win/commctrl.h>
#include <win/kernel.h>
#include <win/registry.h>
#include <win/user.h>
#include <winp/ui.h>

#include <string>

namespace {

// Runs the field, spin, radio and combo wrappers against a live dialog made from template 900, and
// the text helpers without a window. A changed text sends EN_CHANGE to FixtureProc, which finds
// the page through g_page and calls that field's LiveCheck; a check that rewrites its text comes
// back the same way, and live_checks counts the rounds. Tests clear `live` to place a text
// uncorrected, then call Validate or Step themselves. The dialog has to be destroyed before the
// page its messages reach.
std::u16string TextOf(HWND w) {
  WCHAR buf[300] = {};
  GetWindowTextW(w, buf, 300);
  return buf;
}

// The fixture page: its fields check themselves on every change, as the pages do.
struct FixturePage {
  NumberField copies;    // 1..999, 3 characters
  NumberField offset;    // -50..50, negatives allowed
  DecimalField width;    // 1 decimal
  IntSpin spin;
  OptionControl one, two, three;
  RadioGroup group;
  PlainControl dependent;
  PlainControl combo;
  int live_checks = 0;
  // While false, EN_CHANGE is neither counted nor checked, so a test can leave an invalid text in
  // a field.
  bool live = true;
};
FixturePage* g_page = nullptr;

INT_PTR CALLBACK FixtureProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && HIWORD(wparam) == EN_CHANGE && g_page && g_page->live) {
    // SetWindowTextW sends EN_CHANGE before it returns, so a LiveCheck that restores a text
    // re-enters this procedure while the first call is still running. Counting ahead of the call
    // includes those nested rounds.
    ++g_page->live_checks;
    if (g_page->live_checks > 50) return TRUE;  // a loop: the test fails on the count
    switch (LOWORD(wparam)) {
      case 1001: g_page->copies.LiveCheck(); break;
      case 1002: g_page->offset.LiveCheck(); break;
      case 1003: g_page->width.LiveCheck(); break;
    }
    return TRUE;
  }
  (void)dialog;
  return FALSE;
}

class Controls : public winp::testing::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The up-down class must be registered before the dialog is created, because a template that
    // names an unknown window class fails as a whole.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&icc);
    page_ = new FixturePage;
    g_page = page_;
    dialog_ = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(900), nullptr, FixtureProc, 0);
    // Fatal: the wrappers below attach to controls of this dialog.
    ASSERT_NE(dialog_, nullptr);
    auto& p = *page_;
    p.copies.Attach(dialog_, 1001);
    p.copies.minimum = 1, p.copies.maximum = 999, p.copies.max_length = 3;
    p.offset.Attach(dialog_, 1002);
    p.offset.minimum = -50, p.offset.maximum = 50, p.offset.max_length = 4, p.offset.negatives = true;
    p.width.Attach(dialog_, 1003);
    p.width.minimum = 1, p.width.maximum = 100, p.width.max_length = 6, p.width.max_decimals = 1;
    p.spin.Attach(dialog_, 1004);
    // The spin has no limits of its own here; it steps the copies field and stops at that field's
    // 999.
    p.spin.Bind(&p.copies);
    p.one.Attach(dialog_, 1005);
    p.two.Attach(dialog_, 1006);
    p.three.Attach(dialog_, 1007);
    p.dependent.Attach(dialog_, 1008);
    // The dependent control is enabled only while the second option is the checked one.
    p.two.AddDependent(&p.dependent);
    p.group.AddOption(&p.one);
    p.group.AddOption(&p.two);
    p.group.AddOption(&p.three);
    // The group is offered a null option as well, so Select and Enable are tested with that call
    // already made.
    p.group.AddOption(nullptr);
    p.combo.Attach(dialog_, 1009);
  }
  void TearDown() override {
    // The window goes first: messages sent during its destruction may still reach FixtureProc,
    // which uses the page through g_page.
    DestroyWindow(dialog_);
    g_page = nullptr;
    delete page_;
    UiTest::TearDown();
  }
  // A failed assertion here only leaves this helper; the calling test carries on with its next
  // line.
  void run(const std::string& text) {
    std::vector<winp::ui::Step> steps;
    std::string error;
    ASSERT_TRUE(winp::ui::parse_steps(text, steps, &error)) << error;
    for (const auto& s : steps) ASSERT_TRUE(winp::ui::run_step(s, &error)) << error;
  }
  // With `live` set, the check has already run when this returns, so a test can read the corrected
  // text at once.
  void put(HWND w, const char16_t* text) {
    page_->live_checks = 0;
    SetWindowTextW(w, text);
  }
  FixturePage* page_ = nullptr;
  HWND dialog_ = nullptr;
};

// An empty text passes all three, as a field is empty while it is retyped. "12." is a decimal
// number on the way to "12.5", but ".5" is refused because a digit must come first, and the
// decimal form takes no sign.
TEST(TextTests, Syntax) {
  struct Case {
    const char16_t* text;
    bool unsigned_ok, signed_ok, decimal_ok;
  } cases[] = {
      {u"", true, true, true},        {u"123", true, true, true},     {u"-12", false, true, false},
      {u"-", false, false, false},    {u"12.", false, false, true},   {u".5", false, false, false},
      {u"1.2.3", false, false, false}, {u"1a", false, false, false},  {u"--1", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUnsignedInteger(c.text), c.unsigned_ok) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    EXPECT_EQ(IsSignedInteger(c.text), c.signed_ok);
    EXPECT_EQ(IsDecimalNumber(c.text), c.decimal_ok);
  }
}

TEST(TextTests, TrimAndSeparators) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {{u"\u3000", u""}, {u"  7 ", u"7"}, {u"\u3000 a b\u3000", u"a b"}, {u"", u""}, {u"   ", u""}};
  for (const Case& c : cases) {
    WCHAR buf[32];
    // TrimText works on a writable buffer, so the literal is copied, with one more character for
    // the terminator.
    std::char_traits<char16_t>::copy(buf, c.in, std::char_traits<char16_t>::length(c.in) + 1);
    EXPECT_EQ(std::u16string(TrimText(buf)), c.out);
  }
  EXPECT_EQ(DecimalsInText(u"12.345"), 3);
  // A point in first place counts as no decimals, in line with ".5" not being a decimal number.
  EXPECT_EQ(DecimalsInText(u".5"), 0);
  EXPECT_EQ(DecimalsInText(u"12"), 0);
  WCHAR t[] = u"1.2.3";
  PointToComma(t);
  EXPECT_EQ(std::u16string(t), u"1,2,3");
  CommaToPoint(t);
  EXPECT_EQ(std::u16string(t), u"1.2.3");
}

// A result of 1 means that the field now holds an acceptable text, corrected if need be: "0"
// becomes "1" and blanks become empty. -1 means it is no number, and the text is left for the
// caller to deal with.
TEST_F(Controls, CopiesFieldValidatesAndCorrects) {
  HWND w = page_->copies.window();
  struct Case {
    const char16_t* text;
    int result;
    const char16_t* after;
  } cases[] = {
      {u"0", 1, u"1"},     {u" 7 ", 1, u" 7 "},  {u"999", 1, u"999"}, {u"12a", -1, u"12a"},
      {u"   ", 1, u""},
      // Digits far past 32 bits count as above the maximum instead of wrapping.
      {u"99999999999999999999", 1, u"999"},
  };
  page_->live = false;
  // Raised from 3 so that the twenty-digit text gets past the length limit and meets the range
  // check.
  page_->copies.max_length = 30;
  for (const Case& c : cases) {
    put(w, c.text);
    // Without this, a text accepted in one row could be put back in the next.
    page_->copies.last_good[0] = 0;
    EXPECT_EQ(page_->copies.Validate(), c.result) << std::string(c.text, c.text + 3);
    if (c.after) {
      EXPECT_EQ(TextOf(w), c.after);
    }
  }
  long long v = 0;
  EXPECT_EQ(page_->copies.ParseValue(&v, u"99999999999999999999999999"), 1);
  EXPECT_GT(v, 999);
  // Blanks around a number are trimmed, as " 7 " shows, but one inside it makes the text invalid.
  EXPECT_EQ(page_->copies.ParseValue(&v, u"1 2"), -1);
}

TEST_F(Controls, TypingIntoTheCopiesFieldSettles) {
  // A fourth digit is undone by the length limit; the restore does not check itself again.
  run("type 1001 12");
  EXPECT_EQ(TextOf(page_->copies.window()), u"12");
  page_->live_checks = 0;
  // The 3 gives "123", which fits; the 4 gives "1234", which is taken back.
  run("type 1001 34");
  EXPECT_EQ(TextOf(page_->copies.window()), u"123");
  EXPECT_LT(page_->live_checks, 10);
  // With no last good text the length limit falls back to one undo, not a loop.
  page_->copies.last_good[0] = 0;
  put(page_->copies.window(), u"12345");
  EXPECT_LT(page_->live_checks, 10);
  // An undo that gives back a text still too long does not start another round.
  page_->live = false;
  // Placed unchecked, five characters already exceed the limit of 3, so undoing the 6 typed next
  // leads back to a text that is itself too long.
  put(page_->copies.window(), u"12345");
  page_->live = true;
  page_->live_checks = 0;
  run("type 1001 6");
  EXPECT_LT(page_->live_checks, 10);
  // A letter puts the last good text back.
  page_->copies.last_good[0] = 0;
  // The live check accepts this "5" and remembers it, which gives the next line something to
  // restore.
  put(page_->copies.window(), u"5");
  put(page_->copies.window(), u"5x");
  EXPECT_EQ(TextOf(page_->copies.window()), u"5");
  EXPECT_LT(page_->live_checks, 10);
}

TEST_F(Controls, NegativeFieldTakesALoneMinusOnlyWhileTyping) {
  HWND w = page_->offset.window();
  put(w, u"-");
  // A lone minus may still become "-7", so typing allows it while leaving the field does not.
  EXPECT_EQ(page_->offset.LiveCheck(), 1);
  EXPECT_EQ(page_->offset.Validate(), -1);
  put(w, u"-7");
  EXPECT_EQ(page_->offset.Validate(), 1);
  // -50 - 0.00001 is -50.00001, cut toward zero to -50.
  put(w, u"-80");  // while typing: the minimum minus 0.00001, truncated
  EXPECT_EQ(TextOf(w), u"-50");
  page_->live = false;
  put(w, u"-80");
  // -50 + 0.0001 is -49.9999, which the same cut turns into -49.
  EXPECT_EQ(page_->offset.Validate(), 1);
  EXPECT_EQ(TextOf(w), u"-49");  // on leaving: the minimum plus 0.0001, truncated
}

TEST_F(Controls, SpinStopsAtTheMaximum) {
  HWND w = page_->copies.window();
  put(w, u"998");
  EXPECT_TRUE(page_->spin.Step(true));
  EXPECT_EQ(TextOf(w), u"999");
  EXPECT_FALSE(page_->spin.Step(true));
  EXPECT_EQ(TextOf(w), u"999");
  // Otherwise the live check would replace the "x" with the last good number before the step.
  page_->live = false;
  put(w, u"x");
  EXPECT_TRUE(page_->spin.Step(true));  // a text that does not parse counts as 0
  EXPECT_EQ(TextOf(w), u"1");
}

TEST_F(Controls, RadioGroupAndDependents) {
  page_->group.Select(1006);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 1006), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 1005), BST_UNCHECKED);
  EXPECT_TRUE(IsWindowEnabled(page_->dependent.window()));
  page_->group.Select(4242);  // no member: every one unchecked
  for (int id : {1005, 1006, 1007}) EXPECT_EQ(IsDlgButtonChecked(dialog_, id), BST_UNCHECKED) << id;
  EXPECT_FALSE(IsWindowEnabled(page_->dependent.window()));
  page_->group.Enable(false);
  EXPECT_FALSE(IsWindowEnabled(page_->one.window()));
  // Disabling the group must stop at its buttons; a disabled dialog would take no input at all.
  EXPECT_TRUE(IsWindowEnabled(dialog_));
}

TEST_F(Controls, ComboOperations) {
  HWND combo = page_->combo.window();
  const char16_t* items[] = {u"short", u"a much longer item text", u"mid"};
  for (int i = 0; i < 3; ++i) {
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(items[i]));
    // Index i matches the string just added only as long as the combo box does not sort its items.
    SendMessageW(combo, CB_SETITEMDATA, i, 100 + i);
  }
  EXPECT_EQ(page_->combo.ComboFindData(102), 2);
  EXPECT_EQ(page_->combo.ComboFindData(7), -1);
  WCHAR buf[8];
  EXPECT_EQ(page_->combo.ComboSelectedText(buf, 8), -1);  // no selection
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  // The text has 23 characters and needs room for 24 with the terminator. Failure is reported as
  // -1 and leaves an empty string, not a cut one.
  EXPECT_EQ(page_->combo.ComboSelectedText(buf, 8), -1);  // does not fit: nothing written past 8
  EXPECT_EQ(buf[0], 0);
  WCHAR big[64];
  EXPECT_EQ(page_->combo.ComboSelectedText(big, 64), 23);
  EXPECT_EQ(std::u16string(big), items[1]);
  page_->combo.ComboFitDropWidth();
  LRESULT width = SendMessageW(combo, CB_GETDROPPEDWIDTH, 0, 0);
  // A lower bound that does not depend on the exact font: 23 characters of at least 3 pixels, plus
  // 10.
  EXPECT_GT(width, 10 + 23 * 3);
}

TEST_F(Controls, ValueRangeByUnit) {
  ValueRange mm(1), inch(2), other(7);
  // The limits carry a small margin so that the bound itself passes a float comparison: 216 lies
  // below 216.0001 and 2.95 above 2.9499. An unknown unit such as 7 gets a maximum of 0.
  EXPECT_FLOAT_EQ(mm.maximum, 216.0001f);
  EXPECT_FLOAT_EQ(inch.minimum, 2.9499f);
  EXPECT_EQ(other.maximum, 0);
}

TEST_F(Controls, DecimalCommaField) {
  // The decimal-comma flag comes with the language choice and stays for the process.
  SetCurrentDriverName(u"Fixture Driver");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Fixture Driver", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const char16_t german[] = u"German";
  RegSetValueExW(key, u"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(german), sizeof german);
  RegCloseKey(key);
  WCHAR name[130];
  // Called for its side effect: reading the language sets the decimal-comma flag. The name itself
  // is not used.
  GetLanguageDllName(name);
  ASSERT_TRUE(LanguageUsesDecimalComma());

  HWND w = page_->width.window();
  put(w, u"12,5");
  EXPECT_EQ(page_->width.LiveCheck(), 1);
  EXPECT_EQ(std::u16string(page_->width.last_good), u"12,5");
  float v = 0;
  EXPECT_EQ(page_->width.GetValue(&v), 1);
  EXPECT_NEAR(v, 12.5f, 0.001f);
  put(w, u"12.5");  // a point is refused while typing: the last good text comes back
  EXPECT_EQ(TextOf(w), u"12,5");
  put(w, u"12,55");  // two decimals
  EXPECT_EQ(TextOf(w), u"12,5");
  page_->width.SetValue(12.5f);
  EXPECT_EQ(TextOf(w), u"12,5");
  EXPECT_EQ(page_->width.Validate(), 1);
}

TEST(AbstractOperations, RaiseNotImplemented) {
  struct Bare : SpinControl {};
  // The death test runs its statement in a child process, so the exception ends that one and not
  // the test program. An exit status may keep only its low byte, hence the mask: 0xC0000002
  // becomes 2.
  EXPECT_EXIT(
      {
        Bare b;
        b.Step(true);
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_NOT_IMPLEMENTED & 0xFF)), "");
}

}  // namespace
