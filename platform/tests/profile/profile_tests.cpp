// Private-profile files: Windows read semantics, truncation counts, edits that
// keep the rest of the file, encodings, broken files and concurrent writers.
#include <root_test.h>
#include <stderr_capture.h>
#include <win/kernel/core.h>
#include <win/kernel/profile.h>
#include <winp/base.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The path as the API sees it; ini_host() names the same file on the host, so the two must be
// changed together, along with the narrow copies passed to the ANSI calls.
const char16_t* const kIni = u"C:\\Windows\\T7415.ini";

// Tests seed the file with put(), call the API through kIni and compare bytes() with what is
// expected. Going past the API at both ends lets them check line ends, encoding and untouched
// lines exactly, not just what a read would report.
class Profile : public winp::testing::RootTest {
 protected:
  std::string ini_host() { return root() + "/c/Windows/T7415.ini"; }
  void put(std::string_view bytes) { write_file(ini_host(), bytes); }
  std::string bytes() { return read_file(ini_host()); }

  // The default "?" appears in no seeded value, so getting it back means the lookup fell through
  // to the default. The local buffer holds 256 units, so size must not be larger than that.
  std::u16string get(const char16_t* app, const char16_t* key, const char16_t* dflt = u"?", DWORD size = 256,
                     DWORD* ret = nullptr) {
    char16_t buf[256];
    DWORD n = GetPrivateProfileStringW(app, key, dflt, buf, size, kIni);
    if (ret) *ret = n;
    // Built from the returned count and not from the first NUL, so a wrong count or an embedded
    // NUL shows up in the comparison.
    return std::u16string(buf, n);
  }
};

TEST_F(Profile, ReadsLikeWindows) {
  // Comments, blanks, quotes, a duplicate key, a duplicate section and mixed CRLF and LF line ends
  // sit in one file, so a rule that breaks another one is noticed.
  put("stray=before any section\r\n"
      "[TWAIN]\r\n"
      "; Port=commented\r\n"
      "  Port =  USB001  \r\n"
      "Quoted=\"  padded  \"\r\n"
      "Single='x'\r\n"
      "Half=\"open\r\n"
      "Empty=\r\n"
      "Port=second wins nothing\r\n"
      "[ Scanner ]\n"
      "Model=T7415\n"
      "[twain]\r\n"
      "Late=dup section ignored\r\n");
  struct Case {
    const char16_t* app;
    const char16_t* key;
    std::u16string want;
    DWORD error;
  };
  // Blanks around the value go, and so does one matching pair of quotes, but blanks inside the
  // quotes stay and a lone quote is kept. Of two Port lines the first wins, and a second [twain]
  // is not searched, so Late falls back to the default. Empty= counts as found: it gives "" with
  // error 0, not "?".
  const Case cases[] = {
      {u"TWAIN", u"Port", u"USB001", 0},
      {u"twain", u"PORT", u"USB001", 0},
      {u"TWAIN", u"Quoted", u"  padded  ", 0},
      {u"TWAIN", u"Single", u"x", 0},
      {u"TWAIN", u"Half", u"\"open", 0},
      {u"TWAIN", u"Empty", u"", 0},
      {u"SCANNER", u"model", u"T7415", 0},
      {u"TWAIN", u"Late", u"?", ERROR_FILE_NOT_FOUND},
      {u"TWAIN", u"stray", u"?", ERROR_FILE_NOT_FOUND},
      {u"TWAIN", u"; Port", u"?", ERROR_FILE_NOT_FOUND},
      {u"Missing", u"Port", u"?", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // The marker proves that a successful read sets the last error to 0; without it, a call that
    // left the old value alone could pass.
    SetLastError(12345);
    EXPECT_EQ(get(c.app, c.key), c.want) << winp::u16_to_utf8(c.key);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << winp::u16_to_utf8(c.key);
  }
}

TEST_F(Profile, DefaultsForMissingFileAndKey) {
  DWORD n = 0;
  // Trailing blanks of the default are dropped as well: six characters go in, four come back and
  // are counted.
  EXPECT_EQ(get(u"TWAIN", u"Port", u"dflt  ", 256, &n), u"dflt");
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A null default acts as an empty string.
  EXPECT_EQ(get(u"TWAIN", u"Port", nullptr, 256, &n), u"");
  EXPECT_EQ(n, 0u);
  // A default that does not fit is cut like a value.
  EXPECT_EQ(get(u"TWAIN", u"Port", u"abcdef", 4, &n), u"abc");
  // Size 4 leaves room for three characters and the NUL.
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(exists(ini_host()));  // reads never create the file

  // The section now exists without the key, which must look the same to the caller as a missing
  // file.
  put("[TWAIN]\r\n");
  EXPECT_EQ(get(u"TWAIN", u"Port", u"dflt"), u"dflt");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A bare name is looked for in the Windows folder.
  put("[A]\r\nk=in windows\r\n");
  char16_t buf[32];
  // The name also differs in case from the file on the host, so this covers the folder and the
  // case-insensitive file lookup in one call.
  EXPECT_EQ(GetPrivateProfileStringW(u"A", u"k", u"", buf, 32, u"t7415.INI"), 10u);
  EXPECT_EQ(std::u16string(buf), u"in windows");
}

TEST_F(Profile, TruncationCountsAndBufferBytes) {
  put("[S]\r\nkey=abcdef\r\nk2=x\r\n[Second]\r\n[Third]\r\n");
  // The wanted buffers carry explicit lengths because they contain NULs, at which a plain literal
  // would be cut short.
  struct Case {
    const char16_t* app;
    const char16_t* key;
    DWORD size;
    DWORD ret;
    std::u16string buffer;  // the first ret+2 units (or size) of the buffer
  };
  // A value that is cut returns nSize-1, a list that is cut returns nSize-2, because a list has to
  // end in two NULs. With size 7 the key list keeps five units, "key\0k", then adds both NULs and
  // returns 5; with size 8 it fits and returns 7. Names may be cut in the middle, as "Se" shows.
  const Case cases[] = {
      // Values: nSize-1 characters and a NUL.
      {u"S", u"key", 7, 6, std::u16string(u"abcdef\0", 7)},
      {u"S", u"key", 6, 5, std::u16string(u"abcde\0", 6)},
      {u"S", u"key", 1, 0, std::u16string(u"\0", 1)},
      // Key list "key\0k2\0\0" is 8 units; return excludes the last NUL.
      {u"S", nullptr, 8, 7, std::u16string(u"key\0k2\0\0", 8)},
      {u"S", nullptr, 7, 5, std::u16string(u"key\0k\0\0", 7)},
      {u"S", nullptr, 5, 3, std::u16string(u"key\0\0", 5)},
      {u"S", nullptr, 2, 0, std::u16string(u"\0\0", 2)},
      // Section list "S\0Second\0Third\0\0" is 16 units.
      {nullptr, nullptr, 16, 15, std::u16string(u"S\0Second\0Third\0\0", 16)},
      {nullptr, nullptr, 10, 8, std::u16string(u"S\0Second\0\0", 10)},
      {nullptr, nullptr, 6, 4, std::u16string(u"S\0Se\0\0", 6)},
  };
  for (const Case& c : cases) {
    char16_t buf[32];
    // The filler makes units that the call did not write recognisable.
    std::fill(std::begin(buf), std::end(buf), u'#');
    DWORD n = GetPrivateProfileStringW(c.app, c.key, u"dflt", buf, c.size, kIni);
    EXPECT_EQ(n, c.ret) << "size " << c.size;
    EXPECT_EQ(std::u16string(buf, c.buffer.size()), c.buffer) << "size " << c.size;
    // The largest size is 16 and the buffer has 32 units, so this index stays inside the array
    // while still being the first unit the call must not touch.
    EXPECT_EQ(buf[c.size], u'#') << "wrote past nSize " << c.size;
  }
  char16_t buf[4] = {u'#', u'#', u'#', u'#'};
  // Size 0 leaves no room even for a NUL, so nothing may be written.
  EXPECT_EQ(GetPrivateProfileStringW(u"S", u"key", u"", buf, 0, kIni), 0u);
  EXPECT_EQ(buf[0], u'#');

  char abuf[8];
  EXPECT_EQ(GetPrivateProfileStringA("S", "key", "", abuf, 4, "C:\\Windows\\T7415.ini"), 3u);
  EXPECT_STREQ(abuf, "abc");
  // The section list follows the same rule: 4-2 units, "S" and its NUL, are kept and two NULs
  // close the list.
  EXPECT_EQ(GetPrivateProfileSectionNamesW(buf, 4, kIni), 2u);
  EXPECT_EQ(std::u16string(buf, 4), std::u16string(u"S\0\0\0", 4));
}

TEST_F(Profile, IntParsing) {
  put("[N]\r\na=42\r\nb=-17\r\nc=+8\r\nd=12abc\r\ne=abc\r\nf=0x1F\r\ng=\r\nh= 7 \r\ni=\"9\"\r\n");
  struct Case {
    const char16_t* key;
    UINT want;
  };
  // Digits are read up to the first other character, so 12abc gives 12 and 0x1F gives 0. Text
  // without digits is 0, not the default; the default 99 is for a missing key or an empty value.
  // Quotes are removed before parsing, so "9" gives 9, and -17 comes back as its unsigned bit
  // pattern.
  const Case cases[] = {{u"a", 42},       {u"b", static_cast<UINT>(-17)}, {u"c", 8}, {u"d", 12}, {u"e", 0},
                        {u"f", 0},        {u"g", 99},                     {u"h", 7}, {u"i", 9},  {u"missing", 99}};
  for (const Case& c : cases)
    EXPECT_EQ(GetPrivateProfileIntW(u"N", c.key, 99, kIni), c.want) << winp::u16_to_utf8(c.key);
  EXPECT_EQ(GetPrivateProfileIntA("N", "a", 99, "C:\\Windows\\T7415.ini"), 42u);
  EXPECT_EQ(GetPrivateProfileIntW(u"N", u"a", 5, u"C:\\Windows\\none.ini"), 5u);
}

TEST_F(Profile, WritesKeepEverythingElse) {
  // The first section uses CRLF and the second LF, to show what a write does to line ends it did
  // not make.
  put("; header comment\r\n"
      "[TWAIN]\r\n"
      "Port=USB001\r\n"
      "; keep me\r\n"
      "junk line without equals\r\n"
      "\r\n"
      "[Other]\n"
      "X = 1\n");
  ASSERT_TRUE(WritePrivateProfileStringW(u"twain", u"PORT", u"USB002", kIni));
  ASSERT_TRUE(WritePrivateProfileStringW(u"TWAIN", u"Dpi", u"300", kIni));
  ASSERT_TRUE(WritePrivateProfileStringW(u"Other", u"x", u"2", kIni));
  ASSERT_TRUE(WritePrivateProfileStringW(u"New", u"K", u"v", kIni));
  // A replaced line keeps the key's spelling from the file, so PORT updates "Port", while a new
  // key is spelled as passed. Dpi goes after the last non-blank line of its section, leaving the
  // blank separator in place. "X = 1" is rewritten whole, without its blanks and with CRLF; the
  // untouched [Other] header keeps its LF.
  EXPECT_EQ(bytes(),
            "; header comment\r\n"
            "[TWAIN]\r\n"
            "Port=USB002\r\n"
            "; keep me\r\n"
            "junk line without equals\r\n"
            "Dpi=300\r\n"
            "\r\n"
            "[Other]\n"
            "X=2\r\n"
            "[New]\r\n"
            "K=v\r\n");
  EXPECT_EQ(get(u"TWAIN", u"dpi"), u"300");

  // NULL value deletes the key, NULL key the whole section.
  ASSERT_TRUE(WritePrivateProfileStringW(u"TWAIN", u"port", nullptr, kIni));
  ASSERT_TRUE(WritePrivateProfileStringW(u"other", nullptr, nullptr, kIni));
  // Deleting from a section that does not exist succeeds and changes nothing.
  ASSERT_TRUE(WritePrivateProfileStringW(u"Absent", u"k", nullptr, kIni));
  // The blank line belonged to [TWAIN], so it survives the removal of [Other].
  EXPECT_EQ(bytes(),
            "; header comment\r\n"
            "[TWAIN]\r\n"
            "; keep me\r\n"
            "junk line without equals\r\n"
            "Dpi=300\r\n"
            "\r\n"
            "[New]\r\n"
            "K=v\r\n");
  EXPECT_EQ(get(u"Other", u"X"), u"?");
}

// A last line without its line end gets one before anything is added after
// it; one that ends in a bare CR keeps that CR as part of its new line end.
TEST_F(Profile, AnUnendedLastLineIsEndedBeforeAnAppend) {
  // In the second case the final CR is completed to CRLF and not followed by a second CR. In the
  // third the new line still takes the LF used by the file, though the line before it now ends in
  // CRLF.
  const struct {
    const char* file;
    const char* after;
  } cases[] = {
      {"[S]\r\nk=1", "[S]\r\nk=1\r\nz=2\r\n"},
      {"[S]\r\nk=1\r", "[S]\r\nk=1\r\nz=2\r\n"},
      {"[S]\nk=1\r", "[S]\nk=1\r\nz=2\n"},
  };
  for (const auto& c : cases) {
    put(c.file);
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"z", u"2", kIni)) << c.file;
    EXPECT_EQ(bytes(), c.after) << c.file;
    // The CR must not become part of the value either.
    EXPECT_EQ(get(u"S", u"k"), u"1") << c.file;
  }
}

TEST_F(Profile, CreatesFilesAndRefusesMissingFolders) {
  // A bare name goes to the Windows folder for writes too, and a new file gets CRLF line ends.
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "v", "fresh.ini"));
  EXPECT_EQ(read_file(root() + "/c/Windows/fresh.ini"), "[S]\r\nk=v\r\n");
  // A file without a final line end gets one before new lines.
  put("[S]\r\na=1");
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"b", u"2", kIni));
  EXPECT_EQ(bytes(), "[S]\r\na=1\r\nb=2\r\n");
  // Deleting in a missing file creates nothing.
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", nullptr, nullptr, u"C:\\Windows\\nothing.ini"));
  EXPECT_FALSE(exists(root() + "/c/Windows/nothing.ini"));
  // A write creates a missing file but not a missing folder.
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"v", u"C:\\NoSuchDir\\x.ini"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Profile, SectionsReadAndReplaced) {
  put("[S]\r\n a = 1 \r\n;c\r\nflag\r\n[T]\r\nz=9\r\n");
  char16_t buf[64];
  DWORD n = GetPrivateProfileSectionW(u"s", buf, 64, kIni);
  // "a=1" and "flag" take 4 and 5 units with their NULs; the closing NUL is not counted. The
  // comment line is left out, blanks around the name and value are trimmed, and a line without '='
  // is returned as it is.
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(std::u16string(buf, n + 1), std::u16string(u"a=1\0flag\0\0", 10));
  // Six units leave four for text, so "a=1" and its NUL fit and nothing of "flag" does.
  EXPECT_EQ(GetPrivateProfileSectionW(u"s", buf, 6, kIni), 4u);
  EXPECT_EQ(std::u16string(buf, 6), std::u16string(u"a=1\0\0\0", 6));

  // The literal's own NUL follows the one written out, giving the double NUL that ends the list.
  // The new lines replace the old body, comment included, and the header and [T] stay.
  ASSERT_TRUE(WritePrivateProfileSectionW(u"S", u"x=1\0y=2\0", kIni));
  EXPECT_EQ(bytes(), "[S]\r\nx=1\r\ny=2\r\n[T]\r\nz=9\r\n");
  ASSERT_TRUE(WritePrivateProfileSectionW(u"T", nullptr, kIni));
  EXPECT_EQ(bytes(), "[S]\r\nx=1\r\ny=2\r\n");
}

TEST_F(Profile, Utf16FileStaysUtf16) {
  std::u16string text = u"[Sc\u00e4n]\r\nName=\u30b9\u30ad\u30e3\u30ca\r\n";
  std::string raw = "\xFF\xFE";
  // Low byte first, to match the little-endian byte order mark put in front.
  for (char16_t c : text) raw += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  put(raw);
  EXPECT_EQ(get(u"SC\u00c4N", u"name"), u"\u30b9\u30ad\u30e3\u30ca");
  ASSERT_TRUE(WritePrivateProfileStringW(u"Sc\u00e4n", u"Other", u"\u0416", kIni));
  std::u16string after = text + u"Other=\u0416\r\n";
  std::string want = "\xFF\xFE";
  for (char16_t c : after) want += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  // Compared byte by byte: one byte order mark at the start, and the added line in the same
  // encoding as the rest.
  EXPECT_EQ(bytes(), want);
}

TEST_F(Profile, AnsiFileUsesTheCodePage) {
  put("[S]\r\nname=caf\xE9\r\n");
  EXPECT_EQ(get(u"S", u"name"), u"caf\u00e9");
  char abuf[16];
  // The ANSI count is in bytes, and the accented letter takes one byte here.
  EXPECT_EQ(GetPrivateProfileStringA("S", "name", "", abuf, 16, "C:\\Windows\\T7415.ini"), 4u);
  EXPECT_STREQ(abuf, "caf\xE9");
  // Text without an ANSI form is written with '?', the other bytes untouched.
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"jp", u"\u30b9x\u00e9", kIni));
  // Only the character without an ANSI form becomes '?'; the x and the accented letter after it
  // are converted normally.
  EXPECT_EQ(bytes(), "[S]\r\nname=caf\xE9\r\njp=?x\xE9\r\n");
}

TEST_F(Profile, BrokenFilesAreReadAndNeverRewritten) {
  using namespace std::string_literals;
  // The string ends in half a UTF-16 unit. The s suffix is needed here and below because a plain
  // literal would stop at the first NUL.
  std::string odd_utf16 = "\xFF\xFE[\0S\0]\0\n\0k\0=\0v\0\n\0X"s;
  std::string junk = "[S]\r\nk=v\r\nbin\0\x01\x02=\xFF\r\n\x7F\x45LF"s;
  // One line is ten characters and its key longer than 1 MiB, while the rest of the file is
  // ordinary.
  std::string overlong = "[S]\r\nk=v\r\nlong=" + std::string((1u << 20) + 10, 'x') + "\r\n";
  for (const std::string& content : {odd_utf16, junk, overlong}) {
    put(content);
    // The readable part still answers lookups; damage blocks writes, not reads.
    EXPECT_EQ(get(u"S", u"k"), u"v");
    std::string err = winp::testing::capture_stderr([&] {
      SetLastError(0);
      EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"changed", kIni));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    });
    // The message has to name the host path so that the user can find the file.
    EXPECT_NE(err.find(ini_host()), std::string::npos) << err;
    EXPECT_FALSE(WritePrivateProfileStringW(u"S", nullptr, nullptr, kIni));
    // A plain comparison, since EXPECT_EQ would print the megabyte of content on failure.
    EXPECT_TRUE(bytes() == content) << "file changed";
  }
}

// No file exists at the start, so the children also race to create it. A write changes one key by
// rewriting the file, so a child that worked from a stale copy would drop keys added by another;
// all 100 must be there at the end.
TEST_F(Profile, ConcurrentWritersLoseNothing) {
  constexpr int kChildren = 4, kKeys = 25;
  pid_t pids[kChildren];
  for (int c = 0; c < kChildren; ++c) {
    pids[c] = ::fork();
    ASSERT_GE(pids[c], 0);
    if (pids[c] == 0) {
      bool ok = true;
      for (int k = 0; k < kKeys; ++k) {
        std::u16string key = winp::utf8_to_u16("c" + std::to_string(c) + "k" + std::to_string(k));
        // The call stands before && so that one failure does not skip the remaining writes.
        ok = WritePrivateProfileStringW(u"S", key.c_str(), u"1", kIni) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  // Every child must have finished before the keys are counted.
  for (pid_t p : pids) {
    int st = 0;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  for (int c = 0; c < kChildren; ++c)
    for (int k = 0; k < kKeys; ++k) {
      std::u16string key = winp::utf8_to_u16("c" + std::to_string(c) + "k" + std::to_string(k));
      // The default 0 differs from the stored 1, so a lost key cannot pass.
      EXPECT_EQ(GetPrivateProfileIntW(u"S", key.c_str(), 0, kIni), 1u) << winp::u16_to_utf8(key);
    }
}

// A writer killed before its rename leaves its temporary behind; the next
// write removes those whose writer is gone, never a running writer's or
// another file's.
TEST_F(Profile, AWriteRemovesTheTemporariesOfKilledWritersOnly) {
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  // Waiting for the child matters: until it is reaped its process id still exists and would look
  // like a running writer.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  // A temporary is named after its target file, the writer's process id and a number. The five
  // files vary one part at a time: a dead writer twice with different numbers, a live writer,
  // another target, and a suffix that is no process id.
  const std::string dir = root() + "/c/Windows/";
  const std::string stale = dir + ".T7415.ini.tmp." + std::to_string(gone) + ".0";
  const std::string stale2 = dir + ".T7415.ini.tmp." + std::to_string(gone) + ".17";
  const std::string live = dir + ".T7415.ini.tmp." + std::to_string(running) + ".3";
  const std::string other = dir + ".other.ini.tmp." + std::to_string(gone) + ".0";
  const std::string unlike = dir + ".T7415.ini.tmp.notapid";
  for (const std::string& f : {stale, stale2, live, other, unlike}) write_file(f, "[half");
  put("[S]\nk=1\n");

  // One ordinary write has to do both jobs, change the value and clear the leftovers.
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"2", kIni));
  EXPECT_FALSE(exists(stale));
  EXPECT_FALSE(exists(stale2));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(other));
  EXPECT_TRUE(exists(unlike));
  EXPECT_EQ(bytes(), "[S]\nk=2\n");
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

}  // namespace
