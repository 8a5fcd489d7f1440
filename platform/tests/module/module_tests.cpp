/*
 * Checks loading, finding and unloading libraries through the Windows calls, with real built files
 * copied into a test root under Windows paths. What DllMain did is read from the debug output,
 * where the fixture libraries report attach and detach, so the tests count those lines to follow
 * the module's lifetime. Loads and frees must balance within a test, since a reference left over
 * keeps the library in the process and hides the next attach.
 */
#include <win/kernel/core.h>
#include <win/kernel/module.h>

#include <root_test.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ModuleTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    // The root has to exist first, because the copies below are placed inside it.
    RootTest::SetUp();
    place(FIXTURE_DLL, u"C:\\Windows\\System32\\Fixture.dll");
    place(REFUSE_DLL, u"C:\\Windows\\System32\\Refuse.dll");
    place(PLAIN_DLL, u"C:\\Windows\\System32\\Plain.dll");
  }

  // Copies a built file into the root under a Windows path.
  void place(const std::string& built, std::u16string_view win) {
    std::string to = host(win);
    // A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_FALSE(to.empty());
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(built, to, fs::copy_options::overwrite_existing);
  }

  // Counts over the whole debug output, so the numbers add up during a test: after a second load
  // the attach count is 2, not 1.
  size_t count(const std::string& needle) {
    std::string out = debug_output();
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }

  static std::u16string file_name(HMODULE m) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(m, buf, MAX_PATH);
    // Built from the returned length, not from a terminator in the buffer.
    return std::u16string(buf, n);
  }
};

using AddFn = int (*)(int, int);

TEST_F(ModuleTest, LoadsByWindowsNameInAnySpelling) {
  // The spellings vary the case, leave out the extension, use forward slashes and leave out the
  // drive. All must end at the same file, reported under one path.
  const char16_t* names[] = {u"Fixture.dll", u"FIXTURE.DLL", u"fixture", u"C:\\windows\\SYSTEM32\\fixture.dll",
                             u"c:/Windows/System32/Fixture.dll", u"\\Windows\\System32\\Fixture.dll"};
  for (const char16_t* name : names) {
    SCOPED_TRACE(winp::u16_to_utf8(name));
    HMODULE m = LoadLibraryW(name);
    ASSERT_NE(m, nullptr) << GetLastError();
    auto add = reinterpret_cast<AddFn>(GetProcAddress(m, "FixtureAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(file_name(m), u"C:\\Windows\\System32\\Fixture.dll");
    // Freed in every round, so that the next spelling has to find the file again and does not just
    // meet the loaded module.
    EXPECT_TRUE(FreeLibrary(m));
  }
  HMODULE a = LoadLibraryA("fixture.dll");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(FreeLibrary(a));
}

TEST_F(ModuleTest, AttachOnFirstLoadDetachOnLastFree) {
  HMODULE first = LoadLibraryW(u"Fixture.dll");
  HMODULE second = LoadLibraryW(u"C:\\Windows\\System32\\FIXTURE.dll");
  ASSERT_NE(first, nullptr);
  // Two spellings of one file share a module and a count. Two loads make the count 2 with a single
  // attach, the first free leaves 1, and the second brings the detach.
  EXPECT_EQ(second, first);
  EXPECT_EQ(GetModuleHandleW(u"fixture"), first);
  EXPECT_EQ(GetModuleHandleA("FIXTURE.DLL"), first);
  EXPECT_EQ(count("Fixture: attach"), 1u);

  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(count("Fixture: detach"), 0u);
  // Still found after one free, because the second load holds its own reference.
  EXPECT_EQ(GetModuleHandleW(u"Fixture.dll"), first);

  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(count("Fixture: detach"), 1u);
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(u"Fixture.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  SetLastError(0);
  // The handle is stale by now, and freeing it again must give an error instead of touching the
  // unloaded library.
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  // A fresh load after the unload attaches again.
  HMODULE again = LoadLibraryW(u"Fixture.dll");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(count("Fixture: attach"), 2u);
  FreeLibrary(again);
}

TEST_F(ModuleTest, DataFileLoadRunsNoDllMain) {
  HMODULE data = LoadLibraryExW(u"Fixture.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  // Loaded as data, the library's code has not been started.
  EXPECT_EQ(count("Fixture: attach"), 0u);
  HMODULE code = LoadLibraryExW(u"Fixture.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Loading the same file as code gives the same handle and runs the attach that was left out
  // before. Both loads count, so both are freed before the detach is checked.
  EXPECT_EQ(code, data);
  EXPECT_EQ(count("Fixture: attach"), 1u);
  FreeLibrary(code);
  FreeLibrary(data);
  EXPECT_EQ(count("Fixture: detach"), 1u);
}

TEST_F(ModuleTest, ExportsByNameAndOrdinal) {
  HMODULE m = LoadLibraryW(u"Fixture.dll");
  ASSERT_NE(m, nullptr);
  FARPROC by_name = GetProcAddress(m, "FixtureAdd");
  ASSERT_NE(by_name, nullptr);
  // MAKEINTRESOURCEA puts a small number in the place of the name pointer. Ordinal 1 stands for
  // FixtureAdd in the library's table, so both lookups give one address.
  EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(1)), by_name);
  auto name = reinterpret_cast<const char* (*)()>(GetProcAddress(m, MAKEINTRESOURCEA(2)));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name(), "fixture");

  // Every row must fail with the same error. Ordinal 9 is the special case: it is in the table,
  // but the function it names is not exported.
  struct Missing {
    const char* what;
    LPCSTR name;
  } missing[] = {
      {"unknown name", "NoSuchExport"},
      {"ordinal not in the table", MAKEINTRESOURCEA(3)},
      {"ordinal of a function that is not exported", MAKEINTRESOURCEA(9)},
      {"ordinal zero", MAKEINTRESOURCEA(0)},
      {"function defined but not exported", "FixtureHidden"},
  };
  for (const Missing& c : missing) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, c.name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  FreeLibrary(m);
}

TEST_F(ModuleTest, DependenciesLendNothing) {
  HMODULE fixture = LoadLibraryW(u"Fixture.dll");
  ASSERT_NE(fixture, nullptr);
  // The dependency is really there and used...
  auto uses = reinterpret_cast<int (*)()>(GetProcAddress(fixture, "FixtureUsesDep"));
  ASSERT_NE(uses, nullptr);
  // The dependency returns 41 and the fixture adds 1, so 42 shows that the call went through.
  EXPECT_EQ(uses(), 42);
  // ...but its exports and the platform's are not the module's.
  for (const char* name : {"FixtureDepOnly", "GetLastError", "LoadLibraryW"}) {
    SCOPED_TRACE(name);
    SetLastError(0);
    // A lookup that also searched the libraries this one is linked to would find these names.
    EXPECT_EQ(GetProcAddress(fixture, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }

  // A module with neither DllMain nor ordinal table gets none from its dependency.
  HMODULE plain = LoadLibraryW(u"Plain.dll");
  ASSERT_NE(plain, nullptr);
  auto value = reinterpret_cast<int (*)()>(GetProcAddress(plain, "PlainValue"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 82);
  // The dependency has an ordinal 1 of its own, so a table taken from the wrong library would give
  // a pointer here.
  EXPECT_EQ(GetProcAddress(plain, MAKEINTRESOURCEA(1)), nullptr);
  EXPECT_EQ(GetProcAddress(plain, "DllMain"), nullptr);
  // The dependency came in along with the module and not by a load call of its own, and its
  // DllMain is not run.
  EXPECT_EQ(count("FixtureDep: attach"), 0u);
  FreeLibrary(plain);
  FreeLibrary(fixture);
  EXPECT_EQ(count("FixtureDep: detach"), 0u);
  EXPECT_EQ(count("Fixture: detach"), 1u);
}

TEST_F(ModuleTest, RefusedAttachFailsTheLoad) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"Refuse.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  // After refusing, DllMain is called once more with the detach reason, so both lines must be
  // there in this order.
  std::string out = debug_output();
  size_t attach = out.find("Refuse: attach"), detach = out.find("Refuse: detach");
  // Both positions must be valid before they are compared, since npos would make the order
  // meaningless.
  ASSERT_NE(attach, std::string::npos);
  ASSERT_NE(detach, std::string::npos);
  EXPECT_LT(attach, detach);
  EXPECT_EQ(GetModuleHandleW(u"Refuse.dll"), nullptr);
}

TEST_F(ModuleTest, LoadFailuresTellNoFileFromBadFile) {
  // It begins with the letters of a Windows program but holds only text, so the first bytes alone
  // must not be enough to accept it.
  write_file(host(u"C:\\Windows\\System32\\Text.dll"), "MZ this is not a library\n");
  write_file(host(u"C:\\Windows\\System32\\Empty.dll"), "");
  fs::create_directories(host(u"C:\\Windows\\System32\\Folder.dll"));
  place("/proc/self/exe", u"C:\\Windows\\System32\\Program.dll");  // an ELF program, not a library

  // A file that exists but cannot be loaded gives the format error. A missing file, a folder and
  // an empty name all count as not found.
  struct Case {
    const char16_t* name;
    DWORD error;
  } cases[] = {
      {u"Text.dll", ERROR_BAD_EXE_FORMAT},
      {u"Empty", ERROR_BAD_EXE_FORMAT},
      {u"Program.dll", ERROR_BAD_EXE_FORMAT},
      {u"Missing.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\Windows\\Fixture.dll", ERROR_MOD_NOT_FOUND},  // a path is not searched
      {u"Folder.dll", ERROR_MOD_NOT_FOUND},
      {u"Fixture.", ERROR_MOD_NOT_FOUND},  // "no extension": looks for a file named Fixture
      {u"", ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winp::u16_to_utf8(c.name));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(debug_output().find("LoadLibrary:"), std::string::npos) << "dlerror text without WINDEBUG";
}

TEST_F(ModuleTest, BareNamesFollowTheSearchOrder) {
  struct Case {
    const char* what;
    std::vector<std::u16string> copies;
    std::u16string expected;
  } cases[] = {
      {"System32 before Windows", {u"C:\\Windows\\System32", u"C:\\Windows"}, u"C:\\Windows\\System32\\Fixture.dll"},
      {"Windows before the current folder", {u"C:\\Windows", u"C:\\Work"}, u"C:\\Windows\\Fixture.dll"},
      {"the current folder last", {u"C:\\Work"}, u"C:\\Work\\Fixture.dll"},
  };
  // SetUp put a copy into System32, which would win in each case, so it is removed and every case
  // places its own copies.
  fs::remove(host(u"C:\\Windows\\System32\\Fixture.dll"));
  fs::create_directories(host(u"C:\\Work"));
  // The current folder is one of the places searched, so it has to be a known one that holds no
  // other copy.
  ASSERT_EQ(winp::set_current_dir(u"C:\\Work"), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& dir : c.copies) place(FIXTURE_DLL, dir + u"\\Fixture.dll");
    HMODULE m = LoadLibraryW(u"Fixture");
    ASSERT_NE(m, nullptr) << GetLastError();
    // Every folder gets the same library, so only the reported path tells which copy was chosen.
    EXPECT_EQ(file_name(m), c.expected);
    // While loaded, a bare name means the loaded module, even one found elsewhere.
    HMODULE again = LoadLibraryW(u"fixture.dll");
    EXPECT_EQ(again, m);
    FreeLibrary(again);
    FreeLibrary(m);
    // The copies are removed so that the next case finds only its own.
    for (const auto& dir : c.copies) fs::remove(host(dir + u"\\Fixture.dll"));
  }
}

TEST_F(ModuleTest, ModuleFileNameTruncatesLikeWindows) {
  HMODULE m = LoadLibraryW(u"Fixture.dll");
  ASSERT_NE(m, nullptr);
  const std::u16string full = u"C:\\Windows\\System32\\Fixture.dll";
  const DWORD len = static_cast<DWORD>(full.size());
  // The full path has 31 characters. A size of 32 just fits it with its terminator and returns 31.
  // A size of 31 copies 30 characters, returns 31 and reports the short buffer. A size of 1 leaves
  // an empty string.
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;
  } cases[] = {
      {len + 5, len, ERROR_SUCCESS},
      {len + 1, len, ERROR_SUCCESS},
      {len, len, ERROR_INSUFFICIENT_BUFFER},
      {4, 4, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // One element more than the call is told about, filled with a mark that shows any write past
    // the end.
    std::vector<WCHAR> buf(c.size + 1, u'#');
    // A value that no case expects, so success has to reset the error to zero and not merely leave
    // it alone.
    SetLastError(12345);
    EXPECT_EQ(GetModuleFileNameW(m, buf.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    size_t copied = std::min<size_t>(len, c.size - 1);
    EXPECT_EQ(std::u16string(buf.data()), full.substr(0, copied));
    EXPECT_EQ(buf[c.size], u'#') << "wrote past the buffer";
  }
  char narrow[12];
  // Twelve bytes hold 11 characters and the terminator, and the return value is the buffer size,
  // as in the wide version.
  EXPECT_EQ(GetModuleFileNameA(m, narrow, sizeof narrow), sizeof narrow);
  EXPECT_STREQ(narrow, "C:\\Windows\\");
  FreeLibrary(m);

  // The test program lies outside the root: reported in System32 under its own name.
  std::u16string self = file_name(nullptr);
  EXPECT_EQ(self, u"C:\\Windows\\System32\\" + winp::utf8_to_u16(fs::read_symlink("/proc/self/exe").filename().string()));
}

TEST_F(ModuleTest, ModuleFromAddress) {
  HMODULE m = LoadLibraryW(u"Fixture.dll");
  ASSERT_NE(m, nullptr);
  FARPROC add = GetProcAddress(m, "FixtureAdd");

  // The way a deliverable finds its own file.
  auto own = reinterpret_cast<DWORD (*)(WCHAR*, DWORD)>(GetProcAddress(m, "FixtureOwnPath"));
  ASSERT_NE(own, nullptr);
  WCHAR buf[MAX_PATH];
  // The function looks itself up without taking a reference, so the counts below are not affected.
  DWORD n = own(buf, MAX_PATH);
  EXPECT_EQ(std::u16string(buf, n), u"C:\\Windows\\System32\\Fixture.dll");

  // Without UNCHANGED_REFCOUNT the lookup holds a reference of its own.
  HMODULE found = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(add), &found));
  EXPECT_EQ(found, m);
  FreeLibrary(m);
  // Two references existed, one from the load and one from the lookup, so the first free must not
  // unload the library.
  EXPECT_EQ(count("Fixture: detach"), 0u);
  FreeLibrary(found);
  EXPECT_EQ(count("Fixture: detach"), 1u);

  // An address in the program is the program's module.
  static int in_program = 0;
  HMODULE program = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&in_program), &program));
  EXPECT_NE(program, nullptr);
  EXPECT_EQ(program, GetModuleHandleW(nullptr));
  HMODULE by_null = nullptr;
  // With no flags and no name the call gives the program itself.
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &by_null));
  EXPECT_EQ(by_null, program);

  // The platform library is not a module.
  HMODULE none = reinterpret_cast<HMODULE>(1);
  SetLastError(0);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(&GetLastError), &none));
  // The variable held 1 before the call, so null proves that a failed lookup clears it.
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
