// The deliverables (everything under scan/ and print/ outside their tests, benchmarks and fuzz
// harnesses) are written against the Windows-shaped headers and the C++ standard library only:
// none of their sources may include the layer's own headers or the host's system interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One folder of deliverables, relative to the source tree ("print/ui").
std::vector<std::string> Areas() {
  std::vector<std::string> areas;
  for (const char* top : {"scan", "print"})
    for (const auto& entry : fs::directory_iterator(fs::path(SOURCE_DIR) / top))
      if (entry.is_directory()) areas.push_back(std::string(top) + "/" + entry.path().filename().string());
  std::sort(areas.begin(), areas.end());
  return areas;
}

bool IsSource(const fs::path& p) {
  static const char* const kExtensions[] = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc", ".ipp"};
  const std::string ext = p.extension().string();
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

bool OutsideTheDeliverable(const fs::path& relative) {
  for (const auto& part : relative)
    if (part == "tests" || part == "bench" || part == "fuzz") return true;
  return false;
}

// "file:line: the include" for every forbidden include under `area` of the tree at `source`.
std::vector<std::string> ForbiddenIncludes(const fs::path& source, const std::string& area) {
  static const std::regex kForbidden(
      R"(^\s*#\s*include\s*[<"]\s*(winp/[^>"]*|sys/[^>"]*|unistd\.h|dlfcn\.h|pthread\.h)\s*[>"])");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(source / area)) {
    if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
    const fs::path relative = fs::relative(entry.path(), source);
    if (OutsideTheDeliverable(relative)) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
      if (std::regex_search(line, kForbidden))
        found.push_back(relative.string() + ":" + std::to_string(number) + ": " + line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

class DeliverableIncludes : public ::testing::TestWithParam<std::string> {};

TEST_P(DeliverableIncludes, OnlyTheWindowsSurfaceAndTheStandardLibrary) {
  std::vector<std::string> found = ForbiddenIncludes(SOURCE_DIR, GetParam());
  std::string list;
  for (const std::string& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "platform internals or host headers in deliverable sources:" << list;
}

INSTANTIATE_TEST_SUITE_P(Areas, DeliverableIncludes, ::testing::ValuesIn(Areas()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name;
                         });

// The check reads what it should: each spelling of a forbidden include is found, with its line;
// what the deliverables may include, commented-out lines and the tests' own sources are not.
TEST(DeliverableIncludesCheck, FindsEachForbiddenSpellingAndNothingElse) {
  const fs::path tree = fs::temp_directory_path() / ("deliverable-includes-" + std::to_string(::getpid()));
  fs::remove_all(tree);
  fs::create_directories(tree / "scan/part/src");
  fs::create_directories(tree / "scan/part/tests");
  std::ofstream(tree / "scan/part/src/a.cpp") << "#include <win/kernel.h>\n"
                                                 "#include <winp/base.h>\n"
                                                 "  #  include \"sys/mman.h\"\n"
                                                 "#include<unistd.h>\n"
                                                 "// #include <dlfcn.h>\n"
                                                 "#include <sysinfo.h>\n"
                                                 "#include <vector>\n";
  std::ofstream(tree / "scan/part/src/b.h") << "#pragma once\n#include <pthread.h>\n#include <dlfcn.h>\n";
  std::ofstream(tree / "scan/part/src/notes.txt") << "#include <unistd.h>\n";
  std::ofstream(tree / "scan/part/tests/t.cpp") << "#include <unistd.h>\n";
  const std::vector<std::string> expected = {
      "scan/part/src/a.cpp:2: #include <winp/base.h>",
      "scan/part/src/a.cpp:3:   #  include \"sys/mman.h\"",
      "scan/part/src/a.cpp:4: #include<unistd.h>",
      "scan/part/src/b.h:2: #include <pthread.h>",
      "scan/part/src/b.h:3: #include <dlfcn.h>",
  };
  EXPECT_EQ(ForbiddenIncludes(tree, "scan/part"), expected);
  fs::remove_all(tree);
}

}  // namespace
