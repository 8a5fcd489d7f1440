// The shared page routines: owner-drawn items by their pixels, pictures, help, tooltips and the
// right-to-left message boxes.
#include "../../core/tests/entry_test.h"
#include "framework.h"
#include "language.h"
#include "routines.h"
#include "test_surface.h"

#include <gtest/gtest.h>
#include <win/commctrl.h>
#include <win/gdi.h>
#include <win/user.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using pages_test::Surface;

// COLORREF (0x00BBGGRR) as the surface's 0x00RRGGBB.
uint32_t AsPixel(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

// The block is zeroed so that fields not set here start out empty. The driver name goes in before
// FinishUiContext, and the length plus one copies the closing zero too.
UiContext* MakeContext() {
  auto* c = static_cast<UiContext*>(std::calloc(1, sizeof(UiContext)));
  std::char_traits<char16_t>::copy(c->driver_name, kDriverName, std::char_traits<char16_t>::length(kDriverName) + 1);
  FinishUiContext(c);
  return c;
}
// Goes through ReleaseUiContext rather than free, so that whatever the context holds is released
// by its own routine.
struct ContextFree {
  void operator()(UiContext* c) const { ReleaseUiContext(c); }
};
using ContextPtr = std::unique_ptr<UiContext, ContextFree>;

class Routines : public EntryTest {
 protected:
  // The reset makes the changed file take effect, so this must be called before the dialog is
  // created.
  void set_dpi(int dpi) {
    write_file(root() + "/machine.conf", "user=user\ndpi=" + std::to_string(dpi) + "\n");
    winp::root_reset();
  }
  // The common controls are registered first, since a dialog whose template uses an unregistered
  // class cannot be created.
  HWND fixture_dialog(DLGPROC proc) {
    INITCOMMONCONTROLSEX icc{sizeof icc, 0xFF};
    InitCommonControlsEx(&icc);
    return CreateDialogParamW(nullptr, MAKEINTRESOURCEW(900), nullptr, proc, 0);
  }
};

INT_PTR CALLBACK Quiet(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// The expected numbers follow from the resolution: 16 * 144 / 96 = 24 for the height, and the text
// starts at the height less 12, so at 4 and 12. The picture's right edge is its scaled width less
// 16: 32 - 16 = 16 and 48 - 16 = 32.
TEST_F(Routines, OwnerDrawnItemsAt96And144DotsPerInch) {
  struct Case {
    int dpi, height, text_x, picture_top, picture_right;
  } cases[] = {
      {96, 16, 4, 0, 16},    // a 32 x 16 picture at scale 1 from x = -16
      {144, 24, 12, 2, 32},  // scale 1.5: 48 x 24 from x = -16, h / 10 lower
  };
  for (const Case& c : cases) {
    set_dpi(c.dpi);
    HWND dialog = fixture_dialog(Quiet);
    ASSERT_NE(dialog, nullptr);
    HWND combo = GetDlgItem(dialog, 1009);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"WWWW"));

    MEASUREITEMSTRUCT measure{};
    MeasureComboItem(dialog, &measure);
    EXPECT_EQ(measure.itemHeight, static_cast<UINT>(c.height)) << c.dpi;

    Surface picture(32, 16);
    picture.fill(0xFF0000);
    // GDI lets a bitmap be selected into only one device context at a time, so it is released here
    // before the drawing routine needs it.
    picture.unselect();
    Surface target(120, 40);
    // A colour that nothing else uses, so an untouched pixel can be told from a painted one.
    target.fill(0x123456);
    DRAWITEMSTRUCT draw{};
    draw.CtlType = ODT_COMBOBOX;
    draw.hwndItem = combo;
    draw.hDC = target.dc;
    draw.itemID = 0;
    draw.rcItem = {0, 0, 100, c.height};
    DrawComboItem(&draw, picture.bmp, nullptr);
    // The row is filled in the window colour to 16 pixels beyond the item, and no lower.
    const uint32_t window = AsPixel(GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(target.at(110, 1), window) << c.dpi;
    // The item ends at 100 and the fill at 116, so 110 above lies inside it and 117 is the first
    // column checked outside.
    EXPECT_EQ(target.at(117, c.height - 1), 0x123456u) << c.dpi;  // beyond right + 16
    EXPECT_EQ(target.at(60, c.height), 0x123456u) << c.dpi;
    // The picture: red from the top it starts at, up to its scaled right edge.
    EXPECT_EQ(target.at(0, c.picture_top), 0xFF0000u) << c.dpi;
    EXPECT_EQ(target.at(c.picture_right - 1, c.picture_top), 0xFF0000u) << c.dpi;
    EXPECT_NE(target.at(c.picture_right, c.picture_top), 0xFF0000u) << c.dpi;
    if (c.picture_top > 0) {
      EXPECT_NE(target.at(0, c.picture_top - 1), 0xFF0000u) << c.dpi;
    }
    // The text: no ink left of x = h - 12, some right of it (beyond the picture).
    bool ink = false;
    // The search starts at the picture's right edge, so red pixels cannot pass for text.
    for (int y = 0; y < c.height; ++y)
      for (int x = c.picture_right; x < 100; ++x) ink |= target.at(x, y) != window;
    EXPECT_TRUE(ink) << c.dpi;
    // The control itself has to agree with the measured height, or its rows would not match what
    // is drawn.
    EXPECT_EQ(SendMessageW(combo, CB_GETITEMHEIGHT, 0, 0), c.height) << c.dpi;
    DestroyWindow(dialog);
  }
}

TEST_F(Routines, OwnerDrawnTextPositionAndSelection) {
  HWND dialog = fixture_dialog(Quiet);
  ASSERT_NE(dialog, nullptr);
  HWND combo = GetDlgItem(dialog, 1009);
  // A list text longer than the 255 characters the item shows.
  std::u16string long_text(600, u'W');
  SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(long_text.c_str()));
  Surface target(120, 20);
  target.fill(0x123456);
  DRAWITEMSTRUCT draw{};
  draw.hwndItem = combo;
  draw.hDC = target.dc;
  draw.itemID = 0;
  // The selected state changes the background to the highlight colour, so ink is whatever differs
  // from that.
  draw.itemState = ODS_SELECTED;
  draw.rcItem = {0, 0, 100, 16};
  // No picture is passed, so any ink found must belong to the text.
  DrawComboItem(&draw, nullptr, nullptr);
  const uint32_t highlight = AsPixel(GetSysColor(COLOR_HIGHLIGHT));
  EXPECT_EQ(target.at(2, 1), highlight);
  int first_ink = -1;
  // Goes column by column from the left, so the first hit is the text's left edge. The condition
  // on first_ink ends the outer loop, as the break leaves only the inner one.
  for (int x = 0; x < 100 && first_ink < 0; ++x)
    for (int y = 0; y < 16; ++y)
      if (target.at(x, y) != highlight) {
        first_ink = x;
        break;
      }
  EXPECT_GE(first_ink, 4);
  // The text starts at 16 - 12 = 4; the upper limit leaves room for the blank space before the
  // first letter.
  EXPECT_LT(first_ink, 12);
  DestroyWindow(dialog);
}

TEST_F(Routines, StretchedPictureKeepsItsKeyColour) {
  Surface picture(2, 2);
  picture.fill(0xCED3D6);  // the key colour as a pixel
  // One pixel differs from the key colour. Stretched from 2 to 8, it covers a block of 4 by 4, so
  // (3, 3) is its last pixel and (4, 4) already belongs to the next.
  picture.bits[0] = 0x0000FF;
  picture.unselect();
  Surface target(8, 8);
  target.fill(0);
  RECT r{0, 0, 8, 8};
  // The key is a COLORREF with red in the low byte, so 0xD6D3CE is the same colour as the
  // surface's 0xCED3D6.
  EXPECT_EQ(StretchMaskedBitmap(target.dc, picture.bmp, &r, 0xD6D3CE), 1);
  EXPECT_EQ(target.at(0, 0), 0x0000FFu);
  EXPECT_EQ(target.at(3, 3), 0x0000FFu);
  EXPECT_EQ(target.at(4, 4), 0xCED3D6u);
  EXPECT_EQ(target.at(7, 0), 0xCED3D6u);
  // A missing bitmap gives the same result as a drawn one, so the return value does not tell
  // whether anything was painted.
  EXPECT_EQ(StretchMaskedBitmap(target.dc, nullptr, &r, 0), 1);
}

TEST_F(Routines, ContextHelpOpensTheLanguagesHelpFile) {
  EXPECT_EQ(ShowContextHelp(nullptr, 4711), 1);
  std::string line;
  std::ifstream in(root() + "/shell/help.log");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\\3\\T7415enus.chm\t"), std::string::npos) << line;
  // The topic number must reach the help call unchanged.
  EXPECT_NE(line.find("HH_HELP_CONTEXT\t4711"), std::string::npos) << line;
}

// The tooltip's answer: a reason of more than 80 characters through lpszText.
std::u16string g_reason(300, u'r');
// The tooltip keeps only a pointer to a text this long, so the reason has to outlive the message;
// it is therefore a global and not a local string.
INT_PTR CALLBACK TipPage(HWND, UINT message, WPARAM, LPARAM lparam) {
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == TTN_GETDISPINFOW) {
    AnswerToolTip(reinterpret_cast<NMTTDISPINFOW*>(lparam), g_reason.c_str());
    return TRUE;
  }
  return FALSE;
}

TEST_F(Routines, ToolTipsAndWarningIcons) {
  HWND dialog = fixture_dialog(TipPage);
  ASSERT_NE(dialog, nullptr);
  HWND tip = CreateToolTip(dialog, 1008, nullptr);
  ASSERT_NE(tip, nullptr);
  // The whole text of 300 characters must come back, which the structure's own buffer of 80 could
  // not hold.
  EXPECT_EQ(winp::ui::hover(GetDlgItem(dialog, 1008)), g_reason);
  ShowControlToolTip(dialog, tip, 1008);
  EXPECT_EQ(winp::ui::hover(GetDlgItem(dialog, 1008)), g_reason);
  InitWarningIcon(dialog, 1008, nullptr);
  // The icon starts out hidden; setting it up must not show a warning before there is a reason for
  // one.
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1008)));
  DestroyWindow(dialog);
}

TEST_F(Routines, ComboFilledFromStringIds) {
  ContextPtr c(MakeContext());
  ASSERT_EQ(LoadLanguageLibrary(&c->language), 0u);
  HWND dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(901), nullptr, Quiet, 0);
  ASSERT_NE(dialog, nullptr);
  HWND combo = GetDlgItem(dialog, 1046);
  // An item from before the call: the count of 3 below shows that filling the list removes it.
  SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"old"));
  // Pairs of string id and item data, so the count passed is 3 and not 6. Id 9999 has no string,
  // yet it keeps its place with a substitute text and its data of 33.
  const UINT pairs[] = {106, 11, 216, 22, 9999, 33};
  FillComboFromStringIds(dialog, 3, pairs, c.get());
  ASSERT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
  WCHAR text[64];
  SendMessageW(combo, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(text));
  EXPECT_EQ(std::u16string(text), u"Paper");
  SendMessageW(combo, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(text));
  EXPECT_EQ(std::u16string(text), u"id:9999 missing!");
  EXPECT_EQ(SendMessageW(combo, CB_GETITEMDATA, 2, 0), 33);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 0);
  DestroyWindow(dialog);
}

TEST_F(Routines, RightToLeftLanguageBoxes) {
  install(ENTRY_LANGUAGE_DLL, "T7415ar.dll");
  // The language is chosen before the library is loaded, because the loader picks the library by
  // it.
  set_language(kDriverName, u"Arabic");
  SetCurrentDriverName(kDriverName);
  ContextPtr c(MakeContext());
  ASSERT_EQ(LoadLanguageLibrary(&c->language), 0u);
  ASSERT_TRUE(LanguageIsRightToLeft());
  ::setenv("WINUI_BOXES", "strict", 1);  // an unanswered box fails instead of waiting
  winp::ui::clear_message_boxes();
  // One answer for each call below, in the same order; the seventh is IDYES because the seventh
  // call asks a question.
  for (int answer : {IDOK, IDOK, IDOK, IDOK, IDOK, IDOK, IDYES, IDOK}) winp::ui::script_box_answer(answer);
  ShowDuplexPosterWarning(nullptr, c.get());
  ShowWarning6019(nullptr, c.get());
  ShowWarningByKind(nullptr, c.get(), 1);
  ShowWarning2067(nullptr, c.get());
  ShowWarning(nullptr, c.get(), 106);
  ShowError(nullptr, c.get(), 106);
  ShowQuestion(nullptr, c.get(), 106);
  ShowMediaWarning(nullptr, c.get(), 1);
  auto boxes = winp::ui::message_boxes();
  ASSERT_EQ(boxes.size(), 8u);
  for (const auto& b : boxes)
    EXPECT_EQ(b.flags & (MB_RTLREADING | MB_RIGHT), static_cast<UINT>(MB_RTLREADING | MB_RIGHT)) << b.caption.size();
  EXPECT_EQ(boxes[0].text, u"id:5032 missing!");
  // Index 4 is the fifth call, ShowWarning, which takes a string id directly.
  EXPECT_EQ(boxes[4].text, u"Basic");
  winp::ui::clear_message_boxes();
}

TEST_F(Routines, MediaWarningJoinsLongTextsWithinItsLimit) {
  ContextPtr c(MakeContext());
  install(LONG_LANGUAGE_DLL, "WendrixLongLanguage.dll");
  // Loaded by its path instead of through the language setting, as this library exists only to
  // supply overlong texts.
  c->language = LoadLibraryW(u"C:\\Windows\\System32\\WendrixLongLanguage.dll");
  ASSERT_NE(c->language, nullptr);
  ::setenv("WINUI_BOXES", "strict", 1);
  winp::ui::clear_message_boxes();
  winp::ui::script_box_answer(IDOK);
  winp::ui::script_box_answer(IDOK);
  ShowMediaWarning(nullptr, c.get(), 1);
  ShowMediaWarning(nullptr, c.get(), 4242);  // no row: an empty media name
  auto boxes = winp::ui::message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  // The joined text stops at 259 characters, however long its parts are.
  EXPECT_EQ(boxes[0].text.size(), 259u);
  EXPECT_EQ(boxes[0].text.substr(0, 17), u"Plain paperfirst ");
  EXPECT_EQ(boxes[0].caption, u"Media");
  // Without a media name the text starts directly with the first part and is still cut at the same
  // length.
  EXPECT_EQ(boxes[1].text.size(), 259u);
  EXPECT_EQ(boxes[1].text.substr(0, 6), u"first ");
  EXPECT_EQ(boxes[1].text.substr(200, 6), u"third ");  // 5001, then 5003, then 5002
  winp::ui::clear_message_boxes();
  // Without a language library nothing is shown.
  UiContext none = *c;
  // The copy shares its pointers with the original and is not released itself; only c frees them.
  none.language = nullptr;
  EXPECT_EQ(ShowMediaWarning(nullptr, &none, 1), 0);
  EXPECT_TRUE(winp::ui::message_boxes().empty());
}

}  // namespace
