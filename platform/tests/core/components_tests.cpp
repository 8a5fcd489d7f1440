// The platform's components must agree with each other about the machine:
// folders, environment, files written by one call and read by another.
#include <root_test.h>
#include <win/mfc.h>
#include <win/windows.h>

#include <cstdio>

class Components : public winp::testing::RootTest {};

TEST_F(Components, FoldersAgreeAcrossShellEnvironmentAndFiles) {
  WCHAR a[MAX_PATH], b[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryW(a, MAX_PATH), 0u);
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, 0, b), S_OK);
  EXPECT_EQ(std::u16string(a), std::u16string(b));

  DWORD n = GetTempPathW(MAX_PATH, a);
  // The returned length leaves out the terminator, so n - 1 is the last character; the check keeps
  // that index valid.
  ASSERT_GT(n, 1u);
  ASSERT_EQ(a[n - 1], u'\\');
  // GetTempPathW ends its path with a backslash and the variable doesn't, so one is added before
  // comparing.
  ASSERT_GT(ExpandEnvironmentStringsW(u"%TEMP%\\", b, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(a), std::u16string(b));

  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, a), S_OK);
  ASSERT_GT(ExpandEnvironmentStringsW(u"%APPDATA%", b, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(a), std::u16string(b));
  EXPECT_NE(GetFileAttributesW(a), INVALID_FILE_ATTRIBUTES);  // and it exists in the root
}

TEST_F(Components, ProfileWritesAreReadByFilesMappingsAndClassTypes) {
  // A profile name without a folder is placed in the Windows folder. The opens below spell the
  // path in differing case and must all reach this same file.
  ASSERT_TRUE(WritePrivateProfileStringW(u"TWAIN", u"File Prefix", u"T7415", u"T7415.ini"));

  // The file lies in the Windows folder, where CreateFile, the C runtime and CFile find it.
  CFile f;
  ASSERT_TRUE(f.Open(u"C:\\WINDOWS\\t7415.ini", CFile::modeRead | CFile::shareDenyNone));
  // These bytes, read through CFile, are what the mapped view is compared with later.
  std::string text(static_cast<size_t>(f.GetLength()), '\0');
  ASSERT_EQ(f.Read(text.data(), static_cast<UINT>(text.size())), text.size());
  f.Close();
  EXPECT_NE(text.find("File Prefix=T7415"), std::string::npos) << text;

  FILE* fp = _wfopen(u"c:\\windows\\T7415.INI", u"rb");
  ASSERT_NE(fp, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
  std::fclose(fp);
  // Binary mode keeps the carriage return, so this also fixes the line ending the profile writer
  // uses.
  EXPECT_STREQ(line, "[TWAIN]\r\n");

  HANDLE h = CreateFileW(u"C:\\Windows\\T7415.ini", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(m, nullptr);
  // The mapping keeps the file open by itself, so the view must work after the file handle is
  // closed.
  CloseHandle(h);
  const char* view = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // A view has no terminator, so the length has to be given.
  EXPECT_EQ(std::string(view, text.size()), text);
  UnmapViewOfFile(view);
  CloseHandle(m);

  CString formatted;
  formatted.Format(u"%s=%d", u"copies", 3);
  EXPECT_EQ(formatted, CString(u"copies=3"));
}
