// Other processes writing the same settings file: two writers at once, and writers that die in
// the middle of a save.
#include <gtest/gtest.h>
#include <win/kernel.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "settings_file.h"
#include "settings_stores.h"
#include "settings_test.h"

namespace {

const char16_t kWriter[] = u"C:\\T7415Test\\writer.exe";

class SettingsWriters : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    std::string dst = host(kWriter);
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    std::filesystem::copy_file(SETTINGS_WRITER, dst, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(PrepareSettingsFile());
  }

  PROCESS_INFORMATION start(const std::u16string& args) {
    std::u16string line = std::u16string(u"writer.exe ") + args;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(kWriter, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               nullptr, &pi));
    return pi;
  }
  static DWORD finish(PROCESS_INFORMATION& pi) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
  }
  static void kill(PROCESS_INFORMATION& pi) {
    TerminateProcess(pi.hProcess, 1);
    finish(pi);
  }

  // The names of the custom papers as the file holds them.
  std::set<std::string> paper_names() {
    std::set<std::string> names;
    SettingsFileAccess files;
    SettingsTree* tree = files.LoadSettingsFile(win_path().c_str());
    EXPECT_TRUE(tree && tree->root && tree->whole);
    if (tree && tree->root)
      if (SettingsObject* ui = files.FindChildObject(tree->root.get(), u"UIParam"))
        if (SettingsObject* branch = files.FindChildObject(ui, u"cuspapersetting"))
          for (const auto& e : branch->children) names.insert(e->name);
    files.FreeSettingsTree(tree);
    return names;
  }

  // The save temporaries in the settings folder.
  std::vector<std::string> temps() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file_host()).parent_path())) {
      std::string n = e.path().filename().string();
      if (n.rfind("T74", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".tmp") out.push_back(n);
    }
    return out;
  }

  int add_paper(const char16_t* name) {
    CustomPaperRecord paper{};
    paper.PaperCode = 300;
    return CustomPaperStore().Add(name, &paper, 0);
  }
};

TEST_F(SettingsWriters, TwoWritersLoseNothing) {
  PROCESS_INFORMATION a = start(u"add a 300"), b = start(u"add b 300");
  EXPECT_EQ(finish(a), 0u);
  EXPECT_EQ(finish(b), 0u);
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    expected.insert("a" + std::to_string(i));
    expected.insert("b" + std::to_string(i));
  }
  EXPECT_EQ(paper_names(), expected);
  EXPECT_TRUE(temps().empty());
}

// A temporary held open by a living writer stays; once its writer is gone, the next write
// removes it.
TEST_F(SettingsWriters, TemporariesOfDeadWritersAreRemoved) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Local\\T7415TestWriterReady");
  ASSERT_NE(ready, nullptr);
  PROCESS_INFORMATION holder = start(u"hold Local\\T7415TestWriterReady");
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  CloseHandle(ready);
  std::vector<std::string> held = temps();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(add_paper(u"First"), 1);
  EXPECT_EQ(temps(), held);
  kill(holder);
  EXPECT_EQ(temps(), held);  // nobody has written since
  ASSERT_EQ(add_paper(u"Second"), 1);
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(paper_names(), (std::set<std::string>{"First", "Second"}));
}

// Real writers killed at any point of their saves: every temporary they leave goes with the next
// write, and the file is always whole.
TEST_F(SettingsWriters, KilledWritersLeaveNothingBehind) {
  HANDLE started = CreateEventW(nullptr, FALSE, FALSE, u"Local\\T7415TestWriterStarted");
  ASSERT_NE(started, nullptr);
  size_t left_behind = 0;
  for (int round = 0; round < 40; ++round) {
    PROCESS_INFORMATION w = start(u"loop k Local\\T7415TestWriterStarted");
    ASSERT_EQ(WaitForSingleObject(started, 60000), WAIT_OBJECT_0);
    Sleep(round % 20);
    kill(w);
    left_behind += temps().size();
    paper_names();  // whole, whatever the moment of the kill
  }
  CloseHandle(started);
  // About one kill in four lands between a temporary's creation and its rename.
  EXPECT_GT(left_behind, 0u);
  ASSERT_EQ(add_paper(u"Last"), 1);
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(paper_names().count("Last"), 1u);
}

}  // namespace
