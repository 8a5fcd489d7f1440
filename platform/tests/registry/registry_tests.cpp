// The registry: keys and values with the Windows size protocol and errors,
// enumeration, access rights, hive files shared between processes, broken
// hives and writers killed mid-write.
#include <root_test.h>
#include <stderr_capture.h>
#include <win/kernel/core.h>
#include <win/kernel/process.h>
#include <win/registry.h>
#include <winp/base.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace std::string_literals;

// create() and open() remember the handles they hand out and TearDown() closes them, so a test can
// stop at a failed ASSERT without leaking. Handles obtained directly from the API are not tracked
// and must be closed by the test.
class Registry : public winp::testing::RootTest {
 protected:
  // The keys are closed before the base class takes its root down.
  void TearDown() override {
    for (HKEY k : opened_) RegCloseKey(k);
    RootTest::TearDown();
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. On failure the caller
  // gets null, which is not recorded.
  HKEY create(HKEY parent, const char16_t* sub, REGSAM sam = KEY_ALL_ACCESS, DWORD* disp = nullptr) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, sub, 0, nullptr, 0, sam, nullptr, &k, disp), ERROR_SUCCESS);
    if (k) opened_.push_back(k);
    return k;
  }
  // Returns the error code instead of checking it, so that tests can also expect a failure.
  LONG open(HKEY parent, const char16_t* sub, REGSAM sam, HKEY* out) {
    LONG rc = RegOpenKeyExW(parent, sub, 0, sam, out);
    if (rc == 0) opened_.push_back(*out);
    return rc;
  }
  // The copy guarantees a NUL after the text, which a view does not. The size is in bytes and
  // includes it: "abc" is stored as 8.
  static LONG set_sz(HKEY k, const char16_t* name, std::u16string_view v) {
    std::u16string s(v);
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                          static_cast<DWORD>((s.size() + 1) * 2));
  }
  static LONG set_dword(HKEY k, const char16_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  }
  // A failed read returns 0, the same as a stored zero, so pass rc where the difference matters.
  static DWORD get_dword(HKEY k, const char16_t* name, LONG* rc = nullptr) {
    DWORD v = 0, cb = 4, type = 0;
    LONG r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb);
    if (rc) *rc = r;
    return v;
  }
  std::string hklm_file() { return root() + "/registry/HKLM.hive"; }

  std::vector<HKEY> opened_;
};

TEST_F(Registry, CreateOpenAndDisposition) {
  DWORD disp = 0;
  // The missing parents are created on the way, and the disposition describes the last key of the
  // path.
  create(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Product", KEY_ALL_ACCESS, &disp);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // Neither the case nor the trailing backslash makes this a different key.
  create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\vendor\\PRODUCT\\", KEY_READ, &disp);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  HKEY k = nullptr;
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"software\\VENDOR", KEY_READ | KEY_WOW64_64KEY, &k), ERROR_SUCCESS);
  char16_t name[32];
  // On input the count is the room including the NUL, on output the length without it.
  DWORD cch = 32;
  ASSERT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"Product");  // case as created

  // Starts non-null so that the check below proves a failed open clears the handle.
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Nope", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x7777), u"x", 0, KEY_READ, &missing), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x7777)), ERROR_INVALID_HANDLE);

  // HKCR is HKLM\Software\Classes; HKCU lives in the user's own hive.
  create(HKEY_CLASSES_ROOT, u".tif");
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.TIF", KEY_READ, &k), ERROR_SUCCESS);
  set_dword(create(HKEY_CURRENT_USER, u"Software\\App"), u"x", 1);
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\App", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(exists(root() + "/registry/HKCU-" + winp::u16_to_utf8(winp::user_name()) + ".hive"));
}

TEST_F(Registry, QuerySizeProtocol) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\T");
  ASSERT_EQ(set_sz(k, u"Name", u"abc"), ERROR_SUCCESS);
  DWORD type = 0, cb = 0;
  // Without a buffer the call succeeds and reports the type and the size needed.
  EXPECT_EQ(RegQueryValueExW(k, u"name", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(cb, 8u);  // terminator included, in bytes
  BYTE buf[16];
  std::memset(buf, 0xAB, sizeof buf);
  // One byte short: the call fails but still reports the full size, so the caller can retry with
  // it.
  cb = 7;
  EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, buf, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 8u);
  cb = 8;
  EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, u"abc", 8), 0);
  // The filler byte right after the value must survive.
  EXPECT_EQ(buf[8], 0xAB);
  EXPECT_EQ(RegQueryValueExW(k, u"Other", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  // A null name means the key's default value, which has not been set here.
  EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, as its room is unknown.
  EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);

  // The ANSI form converts strings and sizes them in bytes of the code page.
  char abuf[8];
  // The needed size is that of the converted text, 4 bytes, not the 8 that are stored.
  cb = 3;
  EXPECT_EQ(RegQueryValueExA(k, "Name", nullptr, &type, reinterpret_cast<BYTE*>(abuf), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);
  cb = 8;
  EXPECT_EQ(RegQueryValueExA(k, "Name", nullptr, &type, reinterpret_cast<BYTE*>(abuf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 4u);
  EXPECT_STREQ(abuf, "abc");
  // Five bytes with the NUL are stored as five UTF-16 units, hence the 10 bytes read back below.
  ASSERT_EQ(RegSetValueExA(k, "Ansi", 0, REG_SZ, reinterpret_cast<const BYTE*>("caf\xE9"), 5), ERROR_SUCCESS);
  char16_t wbuf[8];
  cb = sizeof wbuf;
  EXPECT_EQ(RegQueryValueExW(k, u"Ansi", nullptr, nullptr, reinterpret_cast<BYTE*>(wbuf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 10u);
  EXPECT_EQ(std::u16string(wbuf), u"caf\u00e9");
}

TEST_F(Registry, EveryTypeSurvivesTheHiveFile) {
  // The name holds a percent sign, a control character, a blank and brackets, which could be
  // confused with the hive file's own syntax.
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\Odd %name\x01 [x]");
  struct Case {
    std::u16string name;
    DWORD type;
    std::string data;
  };
  // Several entries do not fit their type: strings without a terminator or with an odd byte count,
  // a two-byte DWORD, a list with an empty string inside, an unknown type number. The registry
  // stores bytes with a type label, so all of them must come back unchanged. The last name adds a
  // quote, a backslash, a line break and an unpaired surrogate.
  const Case cases[] = {
      {u"", REG_SZ, "d\0e\0f\0\0\0"s},
      {u"Count", REG_DWORD, "\x2a\0\0\0"s},
      {u"Big", REG_QWORD, "\1\2\3\4\5\6\7\x80"s},
      {u"Blob", REG_BINARY, "\0\xff\x10"s},
      {u"Empty", REG_NONE, ""},
      {u"List", REG_MULTI_SZ, "a\0\0\0b\0c\0\0\0\0\0"s},
      {u"EmptyList", REG_MULTI_SZ, "\0\0"s},
      {u"BadList", REG_MULTI_SZ, "a\0\0\0\0\0b\0\0\0"s},
      {u"Expand", REG_EXPAND_SZ, "%\0X\0%\0\0\0"s},
      {u"NoNul", REG_SZ, "h\0i\0"s},
      {u"Odd", REG_SZ, "h\0i"s},
      {u"ShortDword", REG_DWORD, "\1\2"s},
      {u"Custom", 0x1234, "zz"},
      {u"q\"uote\\back\nline \u00e9\u30b9 \xD800", REG_SZ, "\"\0\\\0\n\0\x01\0\0\xD8\xE9\0\0\0"s},
  };
  for (const Case& c : cases)
    ASSERT_EQ(RegSetValueExW(k, c.name.c_str(), 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
  std::string text = read_file(hklm_file());
  // Well-formed data is kept in readable form.
  EXPECT_NE(text.find("\"Count\"=dword:0x0000002a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("@=sz:\"def\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"List\"=multi_sz:[\"a\",\"bc\"]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"EmptyList\"=multi_sz:[]\n"), std::string::npos) << text;
  // Data that the list form does not carry is written as hex bytes instead.
  EXPECT_NE(text.find("\"BadList\"=multi_sz:hex:"), std::string::npos) << text;  // an empty string inside
  // In key names the percent sign and the control character are escaped, while blanks and brackets
  // stay as they are.
  EXPECT_NE(text.find("[Software\\Odd %25name%01 [x]]\n"), std::string::npos) << text;

  winp::root_reset();  // forget the cache: everything comes back from the file
  ::setenv("WINROOT", root().c_str(), 1);
  HKEY again = nullptr;
  // The case differs from the created name, so the lookup must ignore it after reloading and
  // unescaping too.
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"software\\ODD %NAME\x01 [X]", KEY_READ, &again), ERROR_SUCCESS);
  for (const Case& c : cases) {
    BYTE buf[64];
    // The type starts at a number no case uses, so a call that did not set it would be noticed.
    DWORD type = 99, cb = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(again, c.name.c_str(), nullptr, &type, buf, &cb), ERROR_SUCCESS)
        << winp::u16_to_utf8(c.name);
    EXPECT_EQ(type, c.type) << winp::u16_to_utf8(c.name);
    // Compared with its length, since most of the data contains NULs.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), cb), c.data) << winp::u16_to_utf8(c.name);
  }
}

TEST_F(Registry, EnumerationAndInfo) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\E");
  // Created out of order, with two names that differ only by a trailing character, to test the
  // sorting.
  for (const char16_t* sub : {u"zeta", u"Alpha", u"beta_", u"Beta"}) create(k, sub);
  set_dword(k, u"second", 2);
  set_dword(k, u"First", 1);
  set_sz(k, u"third", u"longest value");
  set_dword(k, u"SECOND", 3);  // replaces, keeps its place

  std::u16string keys;
  char16_t name[16];
  DWORD i = 0, cch = 16;
  // The count is reset on each pass because the call replaces it with the length of the name
  // found; otherwise a longer name after a short one would fail.
  for (; RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i, cch = 16)
    keys += std::u16string(name, cch) + u",";
  // Subkeys are listed in case-insensitive order, and a name comes before a longer one that begins
  // with it.
  EXPECT_EQ(keys, u"Alpha,Beta,beta_,zeta,");
  cch = 16;
  // With four subkeys, index 4 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExW(k, 4, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  cch = 5;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  std::u16string values;
  DWORD cb = 0;
  for (i = 0, cch = 16; RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, &cb) == ERROR_SUCCESS;
       ++i, cch = 16)
    values += std::u16string(name, cch) + u":" + winp::utf8_to_u16(std::to_string(cb)) + u",";
  // Values come in the order they were first set, not sorted, and the replaced one keeps its first
  // spelling. "longest value" has 13 characters, so with the NUL it takes 28 bytes.
  EXPECT_EQ(values, u"second:4,First:4,third:28,");
  BYTE small[4];
  cch = 16;
  cb = sizeof small;
  // The name fits but the data does not; the size still reports what is needed.
  EXPECT_EQ(RegEnumValueW(k, 2, name, &cch, nullptr, nullptr, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 28u);
  cch = 16;
  EXPECT_EQ(RegEnumValueW(k, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD subkeys = 0, max_sub = 0, nvalues = 0, max_name = 0, max_data = 0;
  FILETIME ft{};
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &nvalues, &max_name,
                             &max_data, nullptr, &ft),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 4u);
  // Name lengths are in characters without the NUL, 5 for "Alpha" and 6 for "second" below,
  // whereas the data maximum is in bytes.
  EXPECT_EQ(max_sub, 5u);
  EXPECT_EQ(nvalues, 3u);
  EXPECT_EQ(max_name, 6u);
  EXPECT_EQ(max_data, 28u);
  // A FILETIME counts 100 ns steps from 1601, so a present-day time has a non-zero upper half.
  EXPECT_NE(ft.dwHighDateTime, 0u);
}

TEST_F(Registry, DeletingValuesAndKeys) {
  HKEY parent = create(HKEY_LOCAL_MACHINE, u"Software\\D");
  HKEY child = create(parent, u"Child");
  set_dword(child, u"v", 1);
  EXPECT_EQ(RegDeleteValueW(child, u"nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(child, u"V"), ERROR_SUCCESS);
  LONG rc = 0;
  get_dword(child, u"v", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\D"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(parent, u"Missing"), ERROR_FILE_NOT_FOUND);
  // The key is deleted although child is still open on it.
  EXPECT_EQ(RegDeleteKeyW(parent, u"CHILD"), ERROR_SUCCESS);
  // The open handle stays known but its key is gone, so the error differs from that for an invalid
  // handle.
  EXPECT_EQ(set_dword(child, u"v", 1), ERROR_KEY_DELETED);
  // Works now that the subkey has been removed.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\D"), ERROR_SUCCESS);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\D", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // An empty name means the hive's root key itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, AccessRightsAreEnforced) {
  create(HKEY_LOCAL_MACHINE, u"Software\\A\\Existing");
  HKEY ro = nullptr, wo = nullptr;
  // Two handles on one key show that rights belong to the handle and not to the key.
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\A", KEY_READ | KEY_WOW64_64KEY, &ro), ERROR_SUCCESS);
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\A", KEY_WRITE, &wo), ERROR_SUCCESS);
  EXPECT_EQ(set_dword(ro, u"x", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(ro, u"x"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  // Creating a subkey needs write access on the parent handle.
  EXPECT_EQ(RegCreateKeyExW(ro, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  // The same function on an existing subkey only opens it, which a read-only parent allows.
  EXPECT_EQ(RegCreateKeyExW(ro, u"Existing", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_SUCCESS);
  RegCloseKey(sub);

  EXPECT_EQ(set_dword(wo, u"x", 7), ERROR_SUCCESS);
  LONG rc = 0;
  // Write access does not imply read access: the value just stored through this handle cannot be
  // read through it.
  get_dword(wo, u"x", &rc);
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
  EXPECT_EQ(get_dword(ro, u"x", &rc), 7u);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  char16_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumKeyExW(wo, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, GetValueChecksTypesAndTerminates) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\G");
  set_dword(k, u"n", 5);
  // Four bytes hold "hi" without its NUL.
  ASSERT_EQ(RegSetValueExW(k, u"raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"hi"), 4), ERROR_SUCCESS);
  ASSERT_TRUE(SetEnvironmentVariableW(u"REGTEST_DIR", u"D:\\x"));
  // Mixes a variable that is set, one that is not, and the system folder.
  std::u16string ex = u"%REGTEST_DIR%\\%NOT_SET_ANYWHERE%%SystemRoot%";
  ASSERT_EQ(RegSetValueExW(k, u"ex", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(ex.c_str()),
                           static_cast<DWORD>((ex.size() + 1) * 2)),
            ERROR_SUCCESS);

  DWORD v = 0, cb = 4, type = 0;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\G", u"n", RRF_RT_DWORD, &type, &v, &cb), ERROR_SUCCESS);
  EXPECT_EQ(v, 5u);
  char16_t buf[64];
  cb = sizeof buf;
  // The value exists, but its type is not among those the flags allow.
  EXPECT_EQ(RegGetValueW(k, nullptr, u"n", RRF_RT_REG_SZ, nullptr, buf, &cb), ERROR_UNSUPPORTED_TYPE);
  cb = 4;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"raw", RRF_RT_REG_SZ, nullptr, buf, &cb), ERROR_MORE_DATA);
  // The 4 stored bytes and a 2-byte NUL make 6, so a buffer of exactly the stored size is too
  // small.
  EXPECT_EQ(cb, 6u);  // a terminator is added to what was stored
  cb = sizeof buf;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"raw", RRF_RT_REG_SZ, nullptr, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"hi");
  cb = sizeof buf;
  // An expandable string satisfies a request for a plain one because it is expanded first, and the
  // reported type changes to match.
  EXPECT_EQ(RegGetValueW(k, nullptr, u"ex", RRF_RT_REG_SZ, &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // An unknown variable is left in the text, percent signs included.
  EXPECT_EQ(std::u16string(buf), u"D:\\x\\%NOT_SET_ANYWHERE%C:\\Windows");
  cb = sizeof buf;
  // With expansion turned off, the text comes back as stored.
  EXPECT_EQ(RegGetValueW(k, nullptr, u"ex", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), ex);
  cb = sizeof buf;
  EXPECT_EQ(RegGetValueW(k, nullptr, u"missing", RRF_RT_ANY, nullptr, buf, &cb), ERROR_FILE_NOT_FOUND);
  // The environment is shared by the whole process, so the variable is removed for later tests.
  SetEnvironmentVariableW(u"REGTEST_DIR", nullptr);
}

TEST_F(Registry, OtherProcessesSeeWrites) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\Shared");
  ASSERT_EQ(set_dword(k, u"parent", 1), ERROR_SUCCESS);
  EXPECT_EQ(get_dword(k, u"parent"), 1u);  // the parent now holds the hive cached
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child inherits the parent's cached hive through fork, reads it, then changes the file
  // behind the parent's back.
  if (pid == 0) {
    HKEY c = nullptr;
    bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_ALL_ACCESS, &c) == 0 &&
              get_dword(c, u"parent") == 1 && set_dword(c, u"child", 42) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The parent's cache predates this value, so it has to notice that the file has changed.
  EXPECT_EQ(get_dword(k, u"child"), 42u);
  // A write here starts from the child's hive, not the stale cache.
  ASSERT_EQ(set_dword(k, u"parent", 2), ERROR_SUCCESS);
  winp::root_reset();
  ::setenv("WINROOT", root().c_str(), 1);
  // After the reset both values come from the file. A write based on the old cache would have lost
  // the child's 42.
  EXPECT_EQ(get_dword(k, u"child"), 42u);
  EXPECT_EQ(get_dword(k, u"parent"), 2u);
}

TEST_F(Registry, MalformedHiveFailsAndIsKept) {
  // The header line is valid and the damage starts at the number, so the failure has to come from
  // parsing the body. The s suffix keeps the NUL and the text after it.
  const std::string junk = "WINPREG 1\n[Software]\n\"x\"=dword:0xZZ\n\x00\x01 garbage"s;
  write_file(hklm_file(), junk);
  HKEY k = nullptr;
  // Opening, creating, setting, deleting and querying must all fail alike: treating the hive as
  // empty would let the next write destroy what is still in it.
  std::string err = winp::testing::capture_stderr([&] {
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &k), ERROR_BADDB);
    DWORD disp = 0;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              &disp),
              ERROR_BADDB);
    EXPECT_EQ(set_dword(HKEY_LOCAL_MACHINE, u"v", 1), ERROR_BADDB);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_BADDB);
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"v", nullptr, nullptr, nullptr, &cb), ERROR_BADDB);
  });
  EXPECT_NE(err.find(hklm_file()), std::string::npos) << err;
  // The file must be unchanged, so that it can still be repaired by hand.
  EXPECT_TRUE(read_file(hklm_file()) == junk);
  // Other hives are unaffected.
  EXPECT_EQ(set_dword(create(HKEY_CURRENT_USER, u"Software\\Ok"), u"v", 1), ERROR_SUCCESS);
  // Once the file is repaired it is read again.
  write_file(hklm_file() + ".new", "WINPREG 1\n[Software]\n\"x\"=dword:0x00000009\n");
  // The repaired file is moved into place in one step, so no half-written hive can be read.
  ASSERT_EQ(::rename((hklm_file() + ".new").c_str(), hklm_file().c_str()), 0);
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(get_dword(k, u"x"), 9u);
}

TEST_F(Registry, WriterKilledMidWriteLeavesAParsableHive) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\Crash");
  // With eight names in rotation the hive grows to about 160,000 bytes of padding and then stays
  // that size.
  const std::string pad(20000, 'p');  // big values make each write take a while
  for (int round = 0; round < 6; ++round) {
    // The pipe tells the parent which writes have returned, so it knows the least it must find
    // after the kill.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      HKEY c = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Crash", 0, KEY_ALL_ACCESS, &c) != 0) ::_exit(1);
      // Endless on purpose: the child ends by the parent's signal, or with exit code 1 if
      // something fails.
      for (DWORD n = 1;; ++n) {
        std::u16string name = winp::utf8_to_u16("pad" + std::to_string(n % 8));
        RegSetValueExW(c, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(pad.data()),
                       static_cast<DWORD>(pad.size()));
        if (set_dword(c, u"n", n) != 0) ::_exit(1);
        // Sent only after the value has been stored, so a number that reaches the parent is
        // already in the hive.
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
    }
    ::close(fds[1]);
    // Kill at a different point of the loop each round.
    DWORD seen = 0, n = 0;
    // Waits for 3 reports in the first round and 38 in the last. Since the parent has closed its
    // write end, a child that dies early ends the loop instead of blocking it.
    for (int i = 0; i < 3 + round * 7 && ::read(fds[0], &n, sizeof n) == sizeof n; ++i) seen = n;
    ::kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ::close(fds[0]);
    // A child that exited by itself was not killed in the middle of a write, so the round would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(st)) << "child failed before the kill";
    LONG rc = 0;
    DWORD got = get_dword(k, u"n", &rc);
    ASSERT_EQ(rc, ERROR_SUCCESS) << "round " << round;
    // The child may have stored more after the last report that was read, so a larger number is
    // fine and a smaller one means a lost write.
    EXPECT_GE(got, seen);
    // The parent must also be able to write again, so the dead writer may leave nothing behind
    // that blocks it.
    ASSERT_EQ(set_dword(k, u"parent", static_cast<DWORD>(round)), ERROR_SUCCESS);
  }
  // The next write clears the temp files the killed writers left.
  for (const auto& e : std::filesystem::directory_iterator(root() + "/registry"))
    EXPECT_NE(e.path().filename().string().rfind(".HKLM.hive.tmp.", 0), 0u) << e.path();
}

}  // namespace
