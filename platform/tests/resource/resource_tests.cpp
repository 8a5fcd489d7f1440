/*
 * Checks resource lookup against the test program's own resources and a few small libraries:
 * strings, dialogs, icons, raw data, enumeration and choice of language. The fixture copies the
 * libraries into the test root's system directory, and the tests then load them by name. Expected
 * values come from literals or data files and are compared with what the find, load and lock calls
 * return; dialog bytes first pass through a small sequential parser. The last test stands apart
 * from the fixture: it runs the resource compiler as a child process on bad scripts and searches
 * its output for the message.
 */
#include <win/kernel/core.h>
#include <win/kernel/locale.h>
#include <win/kernel/module.h>
#include <win/resource.h>

#include <root_test.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so a caller has to rule that out before trusting a comparison.
std::string data_file(const char* name) {
  std::ifstream in(std::string(RES_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes of a resource, or nullopt-like empty with found = false.
struct Bytes {
  // Tells an absent resource from one of size 0, since both leave bytes empty.
  bool found = false;
  std::string bytes;
  // Address inside the module's own data, where bytes is a copy. The layout tests use it for
  // alignment and pointer comparisons, and it must not be used once the module has been freed.
  const void* at = nullptr;
};

// Follows the order the API needs: find gives the handle that both load and size take. Nothing
// here resets the last error, so after found = false the caller can still print GetLastError().
Bytes resource(HMODULE m, LPCWSTR name, LPCWSTR type) {
  Bytes b;
  HRSRC r = FindResourceW(m, name, type);
  if (!r) return b;
  HGLOBAL g = LoadResource(m, r);
  const void* p = LockResource(g);
  if (!p) return b;
  b.found = true;
  b.at = p;
  b.bytes.assign(static_cast<const char*>(p), SizeofResource(m, r));
  return b;
}

class ResourceTest : public winp::testing::RootTest {
 protected:
  // The base class sets up first because host() is used right after to turn the Windows directory
  // into a path that copy_file can write to.
  void SetUp() override {
    RootTest::SetUp();
    // The first element is spelled std::pair and fixes the type of the whole list; the others can
    // then be bare braces.
    for (auto [built, name] : {std::pair{RESLIB_DLL, "ResLib.dll"}, {RESONLY_DLL, "ResOnly.dll"},
                               {NORES_DLL, "NoRes.dll"}, {LANGLIB_DLL, "LangLib.dll"}}) {
      fs::copy_file(built, host(u"C:\\Windows\\System32\\") + "/" + name);
    }
  }

  // Allocates one element more than it tells LoadStringW about and fills everything with '#'. The
  // extra element must still be '#' afterwards, which catches a terminator written at index size.
  // The result is built from the returned length, so an absent string comes back empty.
  static std::u16string load_string(HINSTANCE m, UINT id, int size = 256) {
    std::vector<WCHAR> buf(static_cast<size_t>(size) + 1, u'#');
    int n = LoadStringW(m, id, buf.data(), size);
    EXPECT_EQ(buf[static_cast<size_t>(size)], u'#') << "wrote past the buffer";
    return std::u16string(buf.data(), static_cast<size_t>(n));
  }
};

TEST_F(ResourceTest, StringsOfTheProgram) {
  struct Case {
    UINT id;
    std::u16string text;
  } cases[] = {
      {1, u"Program string"},
      {17, u"Numérisation — ✓ 😀"},
      {18, u"Café"},
      {100, u"id 100 of the program"},
      {3, u"from the included script"},
      {101, u"id 101, included"},
  };
  // The null module stands for the running program, so these strings come from the test
  // executable's own table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(load_string(nullptr, c.id), c.text);
  }
  // Absent: a gap in a block that exists, and a block that does not.
  for (UINT id : {2u, 16u, 5000u}) {
    SCOPED_TRACE(id);
    // Starts with 'x' so that the check for 0 proves the failing call wrote a terminator. Id 2 is
    // a gap in block 1, id 16 a gap in block 2, and id 5000 would be in block 5000 / 16 + 1 = 313.
    WCHAR buf[8] = {u'x'};
    EXPECT_EQ(LoadStringW(nullptr, id, buf, 8), 0);
    EXPECT_EQ(buf[0], 0);
  }
  char narrow[16];
  // The result counts bytes without the terminator: é is one byte in this code page, so "Café"
  // gives 4.
  EXPECT_EQ(LoadStringA(nullptr, 18, narrow, sizeof narrow), 4);
  EXPECT_STREQ(narrow, "Caf\xE9");  // code page 1252
}

TEST_F(ResourceTest, LoadStringTruncatesLikeWindows) {
  // The size includes the terminator. "Program string" has 14 characters, so 15 holds all of it,
  // 14 cuts it to 13, and 1 leaves room for the terminator alone.
  struct Case {
    int size;
    int result;
    std::u16string text;
  } cases[] = {
      {15, 14, u"Program string"},
      {14, 13, u"Program strin"},
      {5, 4, u"Prog"},
      {1, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Exactly c.size elements, all '#': building the string below from the bare pointer depends on
    // the call having put its terminator within that size, even when it truncates.
    std::vector<WCHAR> buf(static_cast<size_t>(c.size), u'#');
    EXPECT_EQ(LoadStringW(nullptr, 1, buf.data(), c.size), c.result);
    EXPECT_EQ(std::u16string(buf.data()), c.text);
  }
  char narrow[5];
  EXPECT_EQ(LoadStringA(nullptr, 1, narrow, sizeof narrow), 4);
  EXPECT_STREQ(narrow, "Prog");
}

TEST_F(ResourceTest, StringTablesUseTheWindowsBlockLayout) {
  // nBufferMax 0: a pointer into the resource itself.
  const WCHAR* text = nullptr;
  // With size 0 the buffer argument is really the address of a pointer that the call fills in,
  // hence the cast. The text there has no terminator, as the next string's length word follows it
  // directly, so it must be read with the length n.
  int n = LoadStringW(nullptr, 17, reinterpret_cast<LPWSTR>(&text), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::u16string(text, static_cast<size_t>(n)), u"Numérisation — ✓ 😀");

  // Strings 16 to 31 form block 2: sixteen length-prefixed entries, 17 second.
  Bytes block = resource(nullptr, MAKEINTRESOURCEW(2), RT_STRING);
  ASSERT_TRUE(block.found);
  const auto* w = static_cast<const WCHAR*>(block.at);
  // An entry is a length word followed by that many characters, and an absent string is a lone 0.
  // Id 17 has index 17 % 16 = 1, so its length is at w[1] and its text at w + 2.
  EXPECT_EQ(w[0], 0) << "string 16 is absent";
  EXPECT_EQ(w[1], n);
  EXPECT_EQ(text, w + 2);
  EXPECT_EQ(w[2 + n], 4) << "string 18 follows";
  // Sixteen length words plus the characters of strings 17 and 18, two bytes each. The emoji takes
  // two UTF-16 units, so n is 19 and the block 2 * (16 + 19 + 4) = 78 bytes.
  EXPECT_EQ(block.bytes.size(), 2u * (16 + n + 4));
}

// Reads a DLGTEMPLATE the way a dialog manager does.
struct Item {
  // For class and text alike, either the string or its ordinal is filled in; an ordinal of 0 means
  // the template held a string, possibly an empty one.
  DLGITEMTEMPLATE head;
  std::u16string cls;
  WORD cls_ord = 0;
  std::u16string text;
  WORD text_ord = 0;
};
struct Dialog {
  DLGTEMPLATE head;
  std::u16string menu, cls, caption, face;
  WORD point = 0;
  std::vector<Item> items;
};

// A cursor over template bytes, where each read moves at_ past what it took. Fields have variable
// length, so the position of one is known only after all earlier ones have been read in order.
class Reader {
 public:
  Reader(const std::string& b) : b_(b) {}
  WORD word() {
    WORD v;
    // Copied with memcpy because a char buffer promises no alignment for a WORD.
    std::memcpy(&v, b_.data() + at_, 2);
    at_ += 2;
    return v;
  }
  std::u16string sz() {
    std::u16string s;
    for (WORD c = word(); c; c = word()) s += static_cast<char16_t>(c);
    return s;
  }
  // A string or 0xFFFF and an ordinal.
  void sz_or_ord(std::u16string& s, WORD& ord) {
    // Looks at the first word without moving on, because a plain string starts with that very word
    // and sz() has to read it again. An empty string is a single 0 word and takes the sz() path.
    WORD first;
    std::memcpy(&first, b_.data() + at_, 2);
    if (first == 0xFFFF) {
      word();
      ord = word();
    } else {
      s = sz();
    }
  }
  template <class T>
  T record() {
    T v;
    std::memcpy(&v, b_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  // Rounds up to a multiple of 4 counted from the start of the bytes: 78 becomes 80, and 80 stays
  // 80.
  void align4() { at_ = (at_ + 3) & ~size_t(3); }
  size_t at() const { return at_; }

 private:
  // A reference, not a copy: the string passed to the constructor must outlive the reader, as the
  // parameter of parse_dialog does.
  const std::string& b_;
  size_t at_ = 0;
};

Dialog parse_dialog(const std::string& bytes) {
  Dialog d;
  Reader r(bytes);
  d.head = r.record<DLGTEMPLATE>();
  // Takes the ordinal of a menu or window class given by number. It is not kept, so such a dialog
  // would show an empty menu or cls in the result.
  WORD ord = 0;
  r.sz_or_ord(d.menu, ord);
  r.sz_or_ord(d.cls, ord);
  d.caption = r.sz();
  // The point size and face name are present only when this bit is set. Reading them regardless
  // would swallow the start of the first control.
  if (d.head.style & 0x40) {  // DS_SETFONT
    d.point = r.word();
    d.face = r.sz();
  }
  for (WORD i = 0; i < d.head.cdit; ++i) {
    // Each control starts on a 4-byte boundary. For dialog 200 the header takes 18 bytes, empty
    // menu and class 2 each, the caption 28, the point size 2 and the face 26: 78 in all, so the
    // first control is at 80.
    r.align4();
    Item it;
    it.head = r.record<DLGITEMTEMPLATE>();
    r.sz_or_ord(it.cls, it.cls_ord);
    r.sz_or_ord(it.text, it.text_ord);
    WORD extra = r.word();
    // The word counts creation data that would follow the control. This parser does not skip any,
    // so a value other than 0 would put every later read out of step.
    EXPECT_EQ(extra, 0);
    d.items.push_back(it);
  }
  // Alignment is applied before a control and not after the last one, so padding at the end of the
  // resource also fails here.
  EXPECT_EQ(r.at(), bytes.size()) << "trailing bytes";
  return d;
}

TEST_F(ResourceTest, DialogTemplateHasTheWindowsLayout) {
  Bytes b = resource(nullptr, MAKEINTRESOURCEW(200), RT_DIALOG);
  ASSERT_TRUE(b.found);
  // The parser aligns offsets within the bytes, while a reader of the resource in place aligns
  // addresses. The two agree only if the template itself starts on a multiple of 4.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.at) % 4, 0u) << "templates are DWORD-aligned";
  Dialog d = parse_dialog(b.bytes);
  // DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, and DS_SETFONT for the font.
  EXPECT_EQ(d.head.style, 0x80000000u | 0x00C00000u | 0x00080000u | 0x80u | 0x40u);
  EXPECT_EQ(d.head.dwExtendedStyle, 0u);
  EXPECT_EQ(d.head.x, 10);
  EXPECT_EQ(d.head.y, 20);
  EXPECT_EQ(d.head.cx, 240);
  EXPECT_EQ(d.head.cy, 130);
  EXPECT_EQ(d.menu, u"");
  EXPECT_EQ(d.cls, u"");
  EXPECT_EQ(d.caption, u"Scan settings");
  EXPECT_EQ(d.point, 8);
  EXPECT_EQ(d.face, u"MS Shell Dlg");
  // Must be an ASSERT: the loop below indexes expect, which has four rows, by the number of
  // controls parsed.
  ASSERT_EQ(d.items.size(), 4u);

  const DWORD child_visible = 0x40000000u | 0x10000000u;
  // Rows follow the order of controls in the template. Class ordinals 0x80, 0x82 and 0x85 are the
  // standard ones for button, static and combo box; a class without an ordinal, such as the
  // trackbar, is given by name. Id 0xFFFF is -1 as a WORD.
  struct Expect {
    WORD id;
    WORD cls_ord;
    std::u16string cls;
    std::u16string text;
    WORD text_ord;
    DWORD style, exstyle;
    short x, y, cx, cy;
  } expect[] = {
      {1, 0x80, u"", u"OK", 0, child_visible | 0x1 | 0x00010000u, 0, 170, 110, 60, 14},
      {1001, 0, u"msctls_trackbar32", u"", 0, 0x40000000u | 0x1, 0x200, 10, 10, 150, 15},
      {0xFFFF, 0x82, u"", u"", 5, child_visible | 0x3, 0, 10, 40, 20, 20},
      {1002, 0x85, u"", u"Größe", 0, child_visible | 0x3 | 0x00200000u | 0x100, 0, 10, 70, 100, 60},
  };
  for (size_t i = 0; i < d.items.size(); ++i) {
    SCOPED_TRACE(i);
    const Item& it = d.items[i];
    const Expect& e = expect[i];
    EXPECT_EQ(it.head.id, e.id);
    EXPECT_EQ(it.cls_ord, e.cls_ord);
    EXPECT_EQ(it.cls, e.cls);
    EXPECT_EQ(it.text, e.text);
    EXPECT_EQ(it.text_ord, e.text_ord);
    EXPECT_EQ(it.head.style, e.style);
    EXPECT_EQ(it.head.dwExtendedStyle, e.exstyle);
    EXPECT_EQ(it.head.x, e.x);
    EXPECT_EQ(it.head.y, e.y);
    EXPECT_EQ(it.head.cx, e.cx);
    EXPECT_EQ(it.head.cy, e.cy);
  }

  // A dialog by name, with no font and no controls.
  Bytes named = resource(nullptr, u"named", RT_DIALOG);
  ASSERT_TRUE(named.found);
  Dialog n = parse_dialog(named.bytes);
  // The 0x40 bit is clear in this style, which sends parse_dialog past the font fields.
  EXPECT_EQ(n.head.style, 0x40000000u);
  EXPECT_EQ(n.head.cdit, 0);
  EXPECT_EQ(n.head.cx, 100);
}

TEST_F(ResourceTest, FilesAndBlobsAreEmbeddedByteForByte) {
  // The one-image icon file: its image becomes RT_ICON 1, its directory the group with that id.
  const std::string ico = data_file("tiny.ico");
  // The slices below count on this size: a 6-byte header and one 16-byte directory entry make 22,
  // and the image is the remaining 48 bytes. In the group resource the entry's last field, a
  // 4-byte file offset, gives way to a 2-byte icon id, so the first 18 bytes are kept and 01 00 is
  // appended.
  ASSERT_EQ(ico.size(), 70u);
  struct Case {
    const char* what;
    LPCWSTR name;
    LPCWSTR type;
    std::string bytes;
  } cases[] = {
      {"bitmap", MAKEINTRESOURCEW(300), RT_BITMAP, data_file("tiny.bmp")},
      {"icon image", MAKEINTRESOURCEW(1), RT_ICON, ico.substr(22)},
      {"icon group", MAKEINTRESOURCEW(1), RT_GROUP_ICON, ico.substr(0, 18) + std::string("\x01\x00", 2)},
      {"inline hex", MAKEINTRESOURCEW(400), RT_RCDATA, std::string("\x00\x01\xfe\xff\x7f", 5)},
      {"\"#400\" names number 400", u"#400", RT_RCDATA, std::string("\x00\x01\xfe\xff\x7f", 5)},
      {"custom type by name, any case", u"helper", u"SCANHELPER", data_file("helper.bin")},
      {"manifest", MAKEINTRESOURCEW(1), RT_MANIFEST, data_file("app.manifest")},
      {"custom numbered type", MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(0x4242), "custom numbered type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A data file that could not be read is an empty string here, and this stops it from serving
    // as the expected value.
    ASSERT_FALSE(c.bytes.empty());
    Bytes b = resource(nullptr, c.name, c.type);
    ASSERT_TRUE(b.found) << GetLastError();
    EXPECT_EQ(b.bytes, c.bytes);
  }
  // Handles are compared directly: the narrow and the wide call, with names in different case,
  // must arrive at the same entry.
  HRSRC a = FindResourceA(nullptr, "Helper", "ScanHelper");
  EXPECT_EQ(a, FindResourceW(nullptr, u"HELPER", u"scanhelper"));
  EXPECT_NE(a, nullptr);
  // FindResourceExW takes the type before the name, the reverse of FindResourceW. Asking for a
  // specific language still has to find the bitmap's entry.
  EXPECT_EQ(FindResourceExW(nullptr, RT_BITMAP, MAKEINTRESOURCEW(300), MAKELANGID(9, 1)),
            FindResourceW(nullptr, MAKEINTRESOURCEW(300), RT_BITMAP));
}

TEST_F(ResourceTest, LookupErrors) {
  HMODULE nores = LoadLibraryW(u"NoRes.dll");
  ASSERT_NE(nores, nullptr);
  // The error names the level at which the search ended: no resources at all, no such type, or a
  // type without that name. Plain "300" is a name made of digits; it would take "#300" to mean the
  // number.
  struct Case {
    const char* what;
    HMODULE module;
    LPCWSTR name;
    LPCWSTR type;
    DWORD error;
  } cases[] = {
      {"type absent", nullptr, MAKEINTRESOURCEW(1), RT_MENU, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"named type absent", nullptr, u"HELPER", u"NoSuchType", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"number absent", nullptr, MAKEINTRESOURCEW(301), RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"a number is not its name", nullptr, u"300", RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"module without resources", nores, MAKEINTRESOURCEW(1), RT_STRING, ERROR_RESOURCE_DATA_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that an error left by the previous one cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  WCHAR buf[8];
  EXPECT_EQ(LoadStringW(nores, 1, buf, 8), 0);
  FreeLibrary(nores);
}

TEST_F(ResourceTest, EachModuleSeesOnlyItsOwnTable) {
  // Given without extension and in another case than the ResLib.dll that the fixture copied.
  HMODULE lib = LoadLibraryW(u"reslib");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(load_string(nullptr, 100), u"id 100 of the program");
  EXPECT_EQ(load_string(lib, 100), u"id 100 of the library");
  EXPECT_EQ(load_string(lib, 1), u"") << "the program's string 1 leaked into the library";
  SetLastError(0);
  EXPECT_EQ(FindResourceW(lib, MAKEINTRESOURCEW(200), RT_DIALOG), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));

  Bytes mine = resource(lib, u"HELPER", u"ScanHelper");
  ASSERT_TRUE(mine.found);
  EXPECT_EQ(mine.bytes, "the library's helper");
  EXPECT_EQ(resource(nullptr, u"HELPER", u"ScanHelper").bytes, data_file("helper.bin"));

  // An HRSRC belongs to its module.
  HRSRC other = FindResourceW(nullptr, u"HELPER", u"ScanHelper");
  ASSERT_NE(other, nullptr);
  SetLastError(0);
  // The handle is valid for the program but is used with the library. Load and size must both
  // refuse it instead of returning the program's data.
  EXPECT_EQ(LoadResource(lib, other), nullptr);
  EXPECT_EQ(SizeofResource(lib, other), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  FreeLibrary(lib);
}

TEST_F(ResourceTest, ResourceOnlyLibrary) {
  HMODULE m = LoadLibraryExW(u"ResOnly.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_EQ(load_string(m, 1), u"Resource only");
  // 4095 / 16 + 1 = 256 and 4095 % 16 = 15: the last entry of block 256.
  EXPECT_EQ(load_string(m, 4095), u"last block");
  EXPECT_EQ(resource(m, MAKEINTRESOURCEW(1), RT_BITMAP).bytes, data_file("tiny.bmp"));
  // The program has no bitmap 1, so the match above can only have come from the library.
  EXPECT_FALSE(resource(nullptr, MAKEINTRESOURCEW(1), RT_BITMAP).found);
  FreeLibrary(m);
}

TEST_F(ResourceTest, EnumeratesNamesOfAType) {
  struct Seen {
    std::vector<std::string> names;
    size_t stop_after = 100;
  };
  // Captures nothing, so it converts to the plain function pointer the API takes; the state
  // travels through param instead.
  auto proc = [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
    auto* seen = reinterpret_cast<Seen*>(param);
    // A numbered resource arrives as a small integer in place of a pointer and must be tested
    // before anything reads it as text.
    seen->names.push_back(IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name))
                                               : winp::u16_to_utf8(name));
    // Returning false ends the enumeration. With stop_after = 1 that happens on the first name,
    // since 1 < 1 is false, and the API call then reports failure with its own error code.
    return seen->names.size() < seen->stop_after;
  };
  Seen dialogs;
  EXPECT_TRUE(EnumResourceNamesW(nullptr, RT_DIALOG, proc, reinterpret_cast<LONG_PTR>(&dialogs)));
  EXPECT_EQ(dialogs.names, (std::vector<std::string>{"#200", "NAMED"}));

  Seen blocks;
  blocks.stop_after = 1;
  EXPECT_FALSE(EnumResourceNamesW(nullptr, RT_STRING, proc, reinterpret_cast<LONG_PTR>(&blocks)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_ENUM_USER_STOP));
  EXPECT_EQ(blocks.names.size(), 1u);

  Seen none;
  EXPECT_FALSE(EnumResourceNamesW(nullptr, RT_MENU, proc, reinterpret_cast<LONG_PTR>(&none)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

// Strings by the thread's UI language: the block of the best language present wins, and a string
// missing from that block is missing (no look into another language's block).
TEST_F(ResourceTest, StringsFollowTheThreadLanguageBlockByBlock) {
  HMODULE m = LoadLibraryW(u"LangLib.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  // A block number is id / 16 + 1, so ids 1 and 2 are in block 1, 20 in block 2, 40 in block 3,
  // and 64 and 65 in block 5. The order seen here is the exact language, its primary language,
  // neutral, then whatever language the block has.
  struct Case {
    LANGID thread;
    UINT id;
    const char16_t* text;  // empty: no string
  } cases[] = {
      {0x0804, 1, u"简体一"},
      {0x0804, 2, u""},  // block 1 is there in Chinese, without id 2
      {0x0804, 20, u"简体二十"},
      {0x0804, 40, u"中文四十"},  // no Chinese (PRC) block 3: the neutral Chinese one
      {0x0409, 1, u"English one"},
      {0x0409, 2, u"English two"},
      {0x0409, 20, u"neutral twenty"},  // no English block 2: the neutral one
      {0x040C, 1, u"neutral one"},
      {0x040C, 20, u"français vingt"},
      {0x0407, 40, u"neutral forty"},
      {0x0407, 64, u"français soixante-quatre"},  // only in French: the one language it has
      {0x0407, 65, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.thread << " " << std::dec << c.id);
    ASSERT_EQ(SetThreadUILanguage(c.thread), c.thread);
    EXPECT_EQ(load_string(m, c.id), c.text);
  }
  // Each thread by its own language.
  SetThreadUILanguage(0x0409);
  std::u16string other;
  // Joined before other is read, so the string needs no lock. The new thread picks Chinese while
  // this one stays on English, and the load after the join shows that the choice did not spread.
  std::thread([&] {
    SetThreadUILanguage(0x0804);
    other = load_string(m, 1);
  }).join();
  EXPECT_EQ(other, u"简体一");
  EXPECT_EQ(load_string(m, 1), u"English one");
  // The language belongs to the thread and not to the test, so both tests that set it end with 0.
  SetThreadUILanguage(0);
  FreeLibrary(m);
}

TEST_F(ResourceTest, FindResourceExTakesTheLanguageItIsGiven) {
  HMODULE m = LoadLibraryW(u"LangLib.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  auto block = [&](WORD block, WORD language) { return FindResourceExW(m, RT_STRING, MAKEINTRESOURCEW(block), language); };
  // The first string of a block as found.
  auto first = [&](HRSRC r) {
    // Skips the zero words of absent strings, then reads a length and that many characters. For
    // block 2, ids 16 to 19 are four zeros and "neutral twenty" follows. The handle must be valid
    // and the block must hold at least one string, or the loop has nothing to stop at.
    const auto* p = static_cast<const char16_t*>(LockResource(LoadResource(m, r)));
    while (*p == 0) ++p;
    return std::u16string(p + 1, *p);
  };
  ASSERT_NE(block(1, 0x0804), nullptr);
  EXPECT_EQ(first(block(1, 0x0804)), u"简体一");
  EXPECT_EQ(first(block(1, 0x0409)), u"English one");
  EXPECT_EQ(block(3, 0x0804), block(3, 0x0004));  // the primary language with SUBLANG_NEUTRAL
  EXPECT_EQ(first(block(2, 0x0407)), u"neutral twenty");  // then neutral
  SetLastError(0);
  // An explicit language stops after neutral. LoadStringW with the thread set to 0x0407 does find
  // string 64 in this same block, because it goes on to any language present.
  EXPECT_EQ(block(5, 0x0407), nullptr);  // only French has it
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));
  EXPECT_EQ(first(block(5, 0x040C)), u"français soixante-quatre");
  EXPECT_EQ(block(9, 0x040C), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
  // No language: the thread's.
  SetThreadUILanguage(0x0804);
  // Language 0 means the thread's choice, so all three forms must return the same handle.
  EXPECT_EQ(block(1, 0), block(1, 0x0804));
  EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(1), RT_STRING), block(1, 0x0804));
  SetThreadUILanguage(0);
  // Each block is listed once, however many languages carry it.
  std::vector<ULONG_PTR> names;
  auto proc = [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
    reinterpret_cast<std::vector<ULONG_PTR>*>(param)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
  };
  EXPECT_TRUE(EnumResourceNamesW(m, RT_STRING, proc, reinterpret_cast<LONG_PTR>(&names)));
  // Sorted because the order of enumeration is not what is tested. A block listed once per
  // language would show up as a repeated number.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<ULONG_PTR>{1, 2, 3, 5}));
  FreeLibrary(m);
}

// The compiler's diagnostics: a bad script fails the build with its line.
TEST(ResourceCompiler, RejectsBadScriptsWithTheirLine) {
  // Each script is written to bad.rc, and its message is searched for as a part of the output, so
  // the path printed before the line number does not matter. Leading newlines in some scripts
  // shift the fault and show that lines are really counted.
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"strings\n  1 \"a\"\n  1 \"b\"\nend\n", ":3: string 1 defined twice"},
      {"dialog 1\n  style WS_POPUP | WS_NOSUCH\nend\n", ":2: unknown style 'WS_NOSUCH'"},
      {"bitmap 1 \"missing.bmp\"\n", ":1: cannot read"},
      {"\n\nrcdata 1 hex \"0a0\"\n", ":3: odd number of hex digits"},
      {"rcdata 1 hex \"00\"\nrcdata 1 text \"x\"\n", ":2: resource defined twice"},
      {"strings\n  70000 \"big\"\nend\n", ":2: expected a string id"},
      {"menu 1\n", ":1: unknown resource kind 'menu'"},
      {"strings\n  1 \"open\nend\n", ":2: unterminated string"},
      {"strings language 0x0804\n  1 \"a\"\n  1 \"b\"\nend\n", ":3: string 1 defined twice"},
      {"strings language 0x10000\nend\n", ":1: 'language' needs a language id"},
      {"strings language zh\nend\n", ":1: 'language' needs a language id"},
      {"icon 1 \"notico.ico\"\n", ":1: not an icon file"},
      {"\nicon 1 \"cut.ico\"\n", ":2: icon image 0 lies outside the file"},
      {"icon 1 \"good.ico\"\nresource RT_ICON 1 hex \"00\"\n", ":2: resource defined twice"},
      // An included script's faults name that script and its line.
      {"strings\n  1 \"a\"\nend\ninclude \"part.rc\"\n", "part.rc:2: string 1 defined twice"},
      {"include \"bad.rc\"\n", "too many includes"},
      {"\ninclude \"absent.rc\"\n", ":2: cannot read"},
      {"include part.rc\n", ":1: expected a script name"},
  };
  // The process id keeps test processes that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("winrc-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Icon files: not one, one whose image runs past its end, and a good one-image file.
  std::ofstream((dir / "notico.ico").string()) << "hello, icons";
  std::string good = data_file("tiny.ico");
  // One byte short: the directory still promises 48 bytes from offset 22, which ends at 70, but
  // the file ends at 69.
  std::ofstream((dir / "cut.ico").string(), std::ios::binary) << good.substr(0, good.size() - 1);
  std::ofstream((dir / "good.ico").string(), std::ios::binary) << good;
  std::ofstream((dir / "part.rc").string()) << "strings\n  1 \"again\"\nend\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the compiler starts. The script that includes "bad.rc" therefore includes itself.
    std::ofstream((dir / "bad.rc").string()) << c.script;
    // popen captures standard output alone; 2>&1 adds the error stream to it, so a message is
    // found on either.
    std::string cmd = std::string(WINRC_PATH) + " " + (dir / "bad.rc").string() + " " + (dir / "out.cpp").string() +
                      " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Called after the output has been read to its end; it waits for the compiler and returns its
    // status, which must not be 0 for a bad script.
    int status = ::pclose(p);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  fs::remove_all(dir);
}

}  // namespace
