/*
 * Calls HtmlHelpW with one command after another and reads the log once at the end, so every call
 * must have left one line, in call order, of file, command and topic. The log must be absent at
 * the start because the comparison covers the whole file.
 */
#include <win/htmlhelp.h>
#include <win/kernel/core.h>

#include <root_test.h>

namespace {

using Help = winp::testing::RootTest;

TEST_F(Help, EveryRequestIsOneLineOfFileCommandAndTopic) {
  EXPECT_FALSE(exists(root() + "/shell/help.log"));
  // The tab in this name comes back as a space, since tabs separate the log's fields.
  const char16_t* file = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\Help\tEN.chm";
  EXPECT_EQ(HtmlHelpW(nullptr, file, HH_HELP_CONTEXT, 513), nullptr);
  HtmlHelpW(nullptr, u"C:\\h.chm", HH_HELP_CONTEXT, DWORD_PTR(0xFFFFFFFFu));
  HtmlHelpW(nullptr, u"C:\\h.chm", HH_DISPLAY_TOPIC, reinterpret_cast<DWORD_PTR>(u"intro.htm\n"));
  HtmlHelpW(nullptr, u"C:\\h.chm", HH_DISPLAY_TOPIC, 0);
  DWORD ids[] = {1001, 511, 0, 0};
  HtmlHelpW(nullptr, u"C:\\h.chm", HH_TP_HELP_WM_HELP, reinterpret_cast<DWORD_PTR>(ids));
  HtmlHelpW(nullptr, nullptr, HH_CLOSE_ALL, 0);
  HtmlHelpW(nullptr, u"C:\\h.chm", 0x77, 5);
  EXPECT_EQ(read_file(root() + "/shell/help.log"),
            "C:\\Windows\\System32\\spool\\drivers\\x64\\3\\Help EN.chm\tHH_HELP_CONTEXT\t513\n"
            "C:\\h.chm\tHH_HELP_CONTEXT\t4294967295\n"
            "C:\\h.chm\tHH_DISPLAY_TOPIC\tintro.htm \n"
            "C:\\h.chm\tHH_DISPLAY_TOPIC\t\n"
            "C:\\h.chm\tHH_TP_HELP_WM_HELP\t\n"
            "\tHH_CLOSE_ALL\t\n"
            "C:\\h.chm\t0x77\t\n");
}

}  // namespace
