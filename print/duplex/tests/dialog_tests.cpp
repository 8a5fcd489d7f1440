// The prompt's dialogs in this process, on the program's own templates and pictures: the texts
// from the language library beside the program, the property, the close message, and no GDI
// object left behind by a paint (both dialogs) or by a frame of the right-to-left animation.
#include "ovidra.h"

#include <root_test.h>
#include <win/windows.h>

#include <filesystem>
#include <string>

namespace {

class DialogTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The library is looked for beside the program, which this test program is.
    WCHAR self[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::u16string dir(self);
    dir = dir.substr(0, dir.rfind(u'\\') + 1);
    const std::string host_dir = host(dir);
    std::filesystem::create_directories(host_dir);
    std::filesystem::copy_file(LANG_ENUS, host_dir + "/T7415enus.dll",
                               std::filesystem::copy_options::overwrite_existing);
    WNDCLASSW cls{};
    ASSERT_TRUE(GetClassInfoW(nullptr, u"#32770", &cls));
    cls.lpszClassName = u"T7415Ovidra";
    RegisterClassW(&cls);
  }
  static std::u16string Text(HWND h) {
    WCHAR t[1024] = {};
    GetWindowTextW(h, t, 1024);
    return t;
  }
  static DWORD Gdi() { return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS); }
  static DWORD User() { return GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS); }
  static void Repaint(HWND h) {
    InvalidateRect(h, nullptr, TRUE);
    UpdateWindow(h);
  }
};

TEST_F(DialogTest, TheTextsThePropertyAndFlatResourcesOverPaints) {
  COvidraDlg dlg(u"TESSARO T7415 Series");
  ASSERT_TRUE(dlg.Create(102));
  HWND h = dlg.m_hWnd;
  EXPECT_EQ(Text(h), u"Manual two-sided printing (English)");
  EXPECT_EQ(Text(GetDlgItem(h, 1004)), u"Turn the sheets over");
  EXPECT_EQ(Text(GetDlgItem(h, 1005)).substr(0, 25), u"Take the printed sheets f");
  EXPECT_EQ(Text(GetDlgItem(h, 1000)), u"Continue");
  EXPECT_EQ(GetPropW(h, u"Duplex"), reinterpret_cast<HANDLE>(100));
  Repaint(h);
  EXPECT_EQ(dlg.Picture().FrameCount(), 126u);
  const DWORD gdi = Gdi(), user = User();
  for (int i = 0; i < 100; ++i) Repaint(h);
  // Flat over the paints: the animation thread may hold an object or two of the frame it is
  // drawing at either count, while a leak per paint would add a hundred.
  EXPECT_LE(Gdi(), gdi + 3);
  EXPECT_LE(User(), user + 3);
  dlg.DestroyWindow();
  EXPECT_FALSE(dlg.Picture().HasThread());
}

TEST_F(DialogTest, TheRightToLeftDialogFreesEachFrameBitmap) {
  COvidraDlgArabic dlg(u"TESSARO T7415 Series");
  ASSERT_TRUE(dlg.Create(142));
  HWND h = dlg.m_hWnd;
  EXPECT_NE(GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_LAYOUTRTL, 0);
  Repaint(h);
  SendMessageW(h, WM_TIMER, 1, 0);
  const DWORD gdi = Gdi();
  for (int i = 0; i < 100; ++i) {
    Repaint(h);
    SendMessageW(h, WM_TIMER, 1, 0);
  }
  EXPECT_EQ(Gdi(), gdi);
  // The button shows the frame the last tick chose.
  EXPECT_NE(SendMessageW(GetDlgItem(h, 1001), BM_GETIMAGE, IMAGE_BITMAP, 0), 0);
  dlg.DestroyWindow();
}

TEST_F(DialogTest, TheCloseMessageEndsTheDialogAsItsButtonDoes) {
  COvidraDlg dlg(u"TESSARO T7415 Series");
  ASSERT_TRUE(dlg.Create(102));
  MSG msg{};
  msg.hwnd = GetDlgItem(dlg.m_hWnd, 1000);  // any window of the thread
  msg.message = kCloseMessage;
  EXPECT_TRUE(dlg.PreTranslateMessage(&msg));
  EXPECT_FALSE(IsWindowVisible(dlg.m_hWnd));
  dlg.DestroyWindow();
}

}  // namespace
