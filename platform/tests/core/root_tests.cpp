// Mapping Windows paths into the machine root.
#include <root_test.h>
#include <win/kernel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using winp::MappedPath;

class RootMapping : public winp::testing::RootTest {};

TEST_F(RootMapping, DriveLettersAndSeparatorsMapIntoTheRoot) {
  struct Case {
    std::u16string win;
    // Appended to root() to give the full host path expected.
    std::string host_rel;
  };
  const Case cases[] = {
      {u"C:\\Windows\\T7415.ini", "/c/Windows/T7415.ini"},
      {u"c:/windows/t7415.ini", "/c/Windows/t7415.ini"},  // folder case resolved, missing file kept as typed
      {u"C:\\Windows\\.\\System32\\..\\Temp", "/c/Windows/Temp"},
      {u"C:\\", "/c"},
      {u"\\\\.\\Usbscan3", "/devices/Usbscan3"},
  };
  for (const Case& c : cases) {
    MappedPath m;
    // map_path returns 0 on success and a Windows error code otherwise. The message names the
    // failing row, as the loop covers several.
    ASSERT_EQ(winp::map_path(c.win, m), 0u) << winp::u16_to_utf8(c.win);
    EXPECT_EQ(m.host, root() + c.host_rel) << winp::u16_to_utf8(c.win);
  }
}

TEST_F(RootMapping, LookupIgnoresCaseLikeWindows) {
  // The file is stored as T7415.ini and looked up as t7415.INI: host takes the spelling on disk,
  // while win keeps the caller's spelling.
  write_file(root() + "/c/Windows/T7415.ini", "[TWAIN]\n");
  MappedPath m;
  ASSERT_EQ(winp::map_path(u"C:\\WINDOWS\\t7415.INI", m), 0u);
  EXPECT_TRUE(m.exists);
  EXPECT_EQ(m.host, root() + "/c/Windows/T7415.ini");
  EXPECT_EQ(m.win, u"C:\\WINDOWS\\t7415.INI");

  // A missing file is not an error. The flags tell two cases apart: here the folder is missing as
  // well, while for x.ini directly in windows only the last name is, so a file could be created
  // there.
  ASSERT_EQ(winp::map_path(u"C:\\windows\\missing\\x.ini", m), 0u);
  EXPECT_FALSE(m.exists);
  EXPECT_FALSE(m.parent_exists);
  ASSERT_EQ(winp::map_path(u"C:\\windows\\x.ini", m), 0u);
  EXPECT_FALSE(m.exists);
  EXPECT_TRUE(m.parent_exists);
}

TEST_F(RootMapping, RelativePathsFollowTheCurrentDirectory) {
  ASSERT_EQ(winp::set_current_dir(u"c:\\windows\\system32"), 0u);
  // The drive letter comes back in upper case and the rest stays as typed.
  EXPECT_EQ(winp::current_dir(), u"C:\\windows\\system32");
  MappedPath m;
  // From C:\windows\system32 one step up is C:\windows, which the lookup then matches to the
  // folder Windows on disk.
  ASSERT_EQ(winp::map_path(u"..\\T7415.ini", m), 0u);
  EXPECT_EQ(m.host, root() + "/c/Windows/T7415.ini");
  // A leading backslash without a drive starts at the top of the current drive, so system32 plays
  // no part in the result.
  ASSERT_EQ(winp::map_path(u"\\Users", m), 0u);
  EXPECT_EQ(m.host, root() + "/c/Users");
  EXPECT_EQ(winp::set_current_dir(u"C:\\nowhere"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A current directory that is not an absolute drive path would make a
// drive-relative name relative to itself: WINCWD falls back to C:\ instead.
TEST_F(RootMapping, TheCurrentDirectoryIsAlwaysAnAbsoluteDrivePath) {
  struct Case {
    const char* wincwd;
    std::u16string cwd;
  };
  const Case cases[] = {
      {"C:foo", u"C:\\"},
      {"C:..\\..", u"C:\\"},
      {"foo", u"C:\\"},
      {"", u"C:\\"},
      {"\\\\?\\C:x", u"C:\\"},
      {"C:\\..", u"C:\\"},
      {"C:\\Windows\\.\\System32\\..\\", u"C:\\Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wincwd);
    ::setenv("WINCWD", c.wincwd, 1);
    // The reset has to follow the setenv: it makes the changed WINCWD take effect for the calls
    // below.
    winp::root_reset();
    EXPECT_EQ(winp::current_dir(), c.cwd);
    // Creating the file through the drive-relative name lets the exists check below show that
    // CreateFileW and map_path agree on where it lies.
    HANDLE h = CreateFileW(u"C:bar.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    MappedPath m;
    ASSERT_EQ(winp::map_path(u"C:bar.txt", m), 0u);
    EXPECT_EQ(m.win, c.cwd + (c.cwd.back() == u'\\' ? u"" : u"\\") + u"bar.txt");
    EXPECT_TRUE(exists(m.host));
  }
  ::unsetenv("WINCWD");
  // With WINCWD gone the reset brings back the default directory, C:\, which is why C:foo below
  // means C:\foo.
  winp::root_reset();
  // Set by a drive-relative name, it is kept in its absolute form.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\foo", nullptr));
  ASSERT_EQ(winp::set_current_dir(u"C:foo"), 0u);
  EXPECT_EQ(winp::current_dir(), u"C:\\foo");
  // Starts from the C:\foo set just above, so one step up ends at the top of the drive.
  ASSERT_EQ(winp::set_current_dir(u"C:.."), 0u);
  EXPECT_EQ(winp::current_dir(), u"C:\\");
}

TEST_F(RootMapping, PathsLeavingTheRootAreRefused) {
  // One result object serves all the calls, as the refusals are judged by the return code alone.
  MappedPath m;
  EXPECT_EQ(winp::map_path(u"C:\\..\\..\\etc\\passwd", m), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // One folder down and two up ends one level above the drive. Such a path is refused, not cut
  // back to C:\.
  EXPECT_EQ(winp::map_path(u"C:\\Windows\\..\\..\\x", m), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The device folder has a boundary of its own: stepping out of it is refused even though
  // registry is still inside the root.
  EXPECT_EQ(winp::map_path(u"\\\\.\\..\\registry", m), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // A symbolic link inside the root that points out of it.
  ASSERT_EQ(::symlink("/etc", (root() + "/c/out").c_str()), 0);
  EXPECT_EQ(winp::map_path(u"C:\\out\\passwd", m), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The link itself is refused as well as paths through it, and naming it in another case does not
  // get past the check.
  EXPECT_EQ(winp::map_path(u"C:\\OUT", m), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A dangling link could be created through later: refused as well.
  ASSERT_EQ(::symlink("/nonexistent/target", (root() + "/c/dangling").c_str()), 0);
  EXPECT_EQ(winp::map_path(u"C:\\dangling", m), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A link that stays inside is fine.
  ASSERT_EQ(::symlink((root() + "/c/Windows").c_str(), (root() + "/c/win").c_str()), 0);
  // System32 is reached through the link, so the decision rests on where the link leads and not on
  // its being a link.
  EXPECT_EQ(winp::map_path(u"C:\\win\\System32", m), 0u);
  EXPECT_TRUE(m.exists);
}

TEST_F(RootMapping, BadNamesAreRefused) {
  MappedPath m;
  EXPECT_EQ(winp::map_path(u"C:\\a<b", m), static_cast<DWORD>(ERROR_INVALID_NAME));
  // A colon is accepted after the drive letter but not inside a later name.
  EXPECT_EQ(winp::map_path(u"C:\\a\\b:c", m), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(winp::map_path(u"C:\\a|b", m), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(RootMapping, HostPathsMapBackToWindowsForm) {
  std::u16string win;
  ASSERT_TRUE(winp::host_to_win(root() + "/c/Windows/System32", win));
  EXPECT_EQ(win, u"C:\\Windows\\System32");
  ASSERT_TRUE(winp::host_to_win(root() + "/c", win));
  EXPECT_EQ(win, u"C:\\");
  EXPECT_FALSE(winp::host_to_win("/etc/passwd", win));
  // The registry folder is in the root but under no drive folder, so it has no Windows path.
  EXPECT_FALSE(winp::host_to_win(root() + "/registry", win));
}

TEST_F(RootMapping, MachineSettingsComeFromTheRoot) {
  EXPECT_EQ(winp::user_name(), u"user");
  write_file(root() + "/machine.conf", "user = Zoë\nacp=936\n");
  // Settings already read stay in use until a reset, so the new file needs one before it counts.
  winp::root_reset();
  EXPECT_EQ(winp::user_name(), u"Zoë");
  // Values come back as text without the spaces around the equals sign. The second argument is
  // returned only when the key is absent.
  EXPECT_EQ(winp::machine_setting("acp", "1252"), "936");
  EXPECT_EQ(winp::machine_setting("absent", "dflt"), "dflt");
}

// machine.conf names the user whose folders making the root creates: one folder under c/Users,
// read as the calls read it; a name that is not one folder stands for the default user.
TEST_F(RootMapping, TheUserOfMachineConfIsOneFolderInsideTheRoot) {
  // The process id keeps the name apart from those of other test processes, so a folder of theirs
  // cannot upset the final check.
  const std::string outside = "winp-escaped-" + std::to_string(::getpid());
  struct Case {
    std::string conf;
    std::u16string user;
  } cases[] = {
      {"user=Anna\r\ncomputer=HOST\r\n", u"Anna"},
      {"user = Bo \n", u"Bo"},
      {"user=../../../" + outside + "\n", u"user"},
      {"user=a\\b\n", u"user"},
      {"user=..\n", u"user"},
      {"user=\n", u"user"},
      {"user=x\xBDy\n", u"user"},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    write_file(root() + "/machine.conf", c.conf);
    // The file is written first because make_root reads the user name from it to create the
    // folders. It also has to succeed on a root that already exists, as it runs once for each row.
    // The reset then lets user_name see the same file.
    ASSERT_EQ(winp::make_root(root()), 0u);
    winp::root_reset();
    EXPECT_EQ(winp::user_name(), c.user);
    EXPECT_TRUE(std::filesystem::is_directory(root() + "/c/Users/" + winp::u16_to_utf8(c.user) + "/AppData/Local/Temp"));
  }
  // From c/Users, three steps up lead through c and the root to the root's parent, so that is
  // where an unchecked name would have made its folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root()).parent_path() / outside));
}

// Bad roots: every call fails with a clear reason and nothing is written.
class BadRoot : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("WINROOT");
    // Without this reset, later tests could go on using the bad root that was set here.
    winp::root_reset();
  }
};

TEST_F(BadRoot, MissingOrFileRootGivesAClearError) {
  ::unsetenv("WINROOT");
  winp::root_reset();
  std::string why;
  EXPECT_FALSE(winp::root_ok(&why));
  // Only a part of the message is compared, so the rest of its wording can change freely.
  EXPECT_NE(why.find("WINROOT is not set"), std::string::npos);
  MappedPath m;
  EXPECT_EQ(winp::map_path(u"C:\\Windows", m), static_cast<DWORD>(ERROR_BAD_ENVIRONMENT));

  // An array and not a pointer to a literal, because mkstemp writes the final name over the X
  // characters.
  char tmpl[] = "/tmp/winroot-file-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::setenv("WINROOT", tmpl, 1);
  winp::root_reset();
  EXPECT_FALSE(winp::root_ok(&why));
  EXPECT_NE(why.find("not a folder"), std::string::npos);
  EXPECT_EQ(winp::map_path(u"C:\\Windows", m), static_cast<DWORD>(ERROR_BAD_ENVIRONMENT));
  // make_root reports the file with a code of its own, unlike the mapping calls, which give
  // ERROR_BAD_ENVIRONMENT for any unusable root.
  EXPECT_EQ(winp::make_root(tmpl, &why), static_cast<DWORD>(ERROR_DIRECTORY));
  struct stat st;
  ASSERT_EQ(::stat(tmpl, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // still the same file
  ::unlink(tmpl);
}
