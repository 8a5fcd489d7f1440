// winrc: compiles a resource script into a C++ source holding the module's
// resource table in the layouts Windows code expects (see README.md).
//
//   winrc <script.rc> <output.cpp> [<output.d>]
//
// The optional third argument names a make-style dependency file listing the
// script and every file it embeds.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace winrc {
// Reads a file the script embeds; nullopt when it cannot be read.
using FileReader = std::function<std::optional<std::vector<uint8_t>>(const fs::path&)>;
// Compiles script text `src` (named `script`; relative file names from `dir`)
// into the generated source. False with `error` ("script:LINE: message") for
// a bad script; `inputs` gets the embedded files. Kept apart from main so a
// harness can drive the reader without running the program.
bool compile(const std::string& src, const std::string& script, const fs::path& dir, const FileReader& read,
             std::string& out, std::vector<std::string>& inputs, std::string& error);
}  // namespace winrc

namespace {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Tok { word, number, string, bar, end };

struct Token {
  Tok kind = Tok::end;
  std::string text;  // words and strings (UTF-8)
  uint32_t value = 0;
  int line = 0;
  int file = 0;  // index into the compiler's script names, for messages
};

// ---- the tokenizer ----

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<Token> tokenize(const std::string& src, const std::string& file) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  auto fail = [&](const std::string& msg) { throw Error(file + ":" + std::to_string(line) + ": " + msg); };
  while (i < src.size()) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      while (i < src.size() && src[i] != '\n') ++i;
    } else if (c == '|') {
      out.push_back({Tok::bar, "|", 0, line});
      ++i;
    } else if (c == '"') {
      Token t{Tok::string, "", 0, line};
      ++i;
      for (;;) {
        if (i >= src.size() || src[i] == '\n') fail("unterminated string");
        char d = src[i++];
        if (d == '"') break;
        if (d != '\\') {
          t.text += d;
          continue;
        }
        if (i >= src.size()) fail("unterminated string");
        char e = src[i++];
        switch (e) {
          case 'n': t.text += '\n'; break;
          case 't': t.text += '\t'; break;
          case 'r': t.text += '\r'; break;
          case '0': t.text += '\0'; break;
          case '\\': t.text += '\\'; break;
          case '"': t.text += '"'; break;
          case 'u': {
            uint32_t cp = 0;
            for (int k = 0; k < 4; ++k) {
              int h = i < src.size() ? hex_digit(src[i]) : -1;
              if (h < 0) fail("\\u needs four hex digits");
              cp = cp * 16 + static_cast<uint32_t>(h);
              ++i;
            }
            put_utf8(t.text, cp);
            break;
          }
          default: fail(std::string("unknown escape \\") + e);
        }
      }
      out.push_back(t);
    } else if ((c >= '0' && c <= '9') || (c == '-' && i + 1 < src.size() && src[i + 1] >= '0' && src[i + 1] <= '9')) {
      size_t start = i;
      bool neg = c == '-';
      if (neg) ++i;
      int base = 10;
      if (src[i] == '0' && i + 1 < src.size() && (src[i + 1] == 'x' || src[i + 1] == 'X')) {
        base = 16;
        i += 2;
      }
      uint64_t v = 0;
      size_t digits = 0;
      while (i < src.size() && hex_digit(src[i]) >= 0 && hex_digit(src[i]) < base) {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(hex_digit(src[i]));
        if (v > 0xFFFFFFFFull) fail("number too large");
        ++i;
        ++digits;
      }
      if (i < src.size() && (src[i] == 'L' || src[i] == 'l')) ++i;
      if (digits == 0 || (i < src.size() && (std::isalnum(static_cast<unsigned char>(src[i])) || src[i] == '_')))
        fail("bad number '" + src.substr(start, i + 1 - start) + "'");
      uint32_t u = static_cast<uint32_t>(v);
      out.push_back({Tok::number, src.substr(start, i - start), neg ? static_cast<uint32_t>(0u - u) : u, line});
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < src.size() && (std::isalnum(static_cast<unsigned char>(src[i])) || src[i] == '_' || src[i] == '.'))
        ++i;
      out.push_back({Tok::word, src.substr(start, i - start), 0, line});
    } else {
      fail(std::string("unexpected character '") + c + "'");
    }
  }
  out.push_back({Tok::end, "", 0, line});
  return out;
}

// ---- named constants ----

const std::map<std::string, uint32_t>& constants() {
  static const std::map<std::string, uint32_t> m = {
      // window styles
      {"WS_OVERLAPPED", 0x00000000}, {"WS_POPUP", 0x80000000}, {"WS_CHILD", 0x40000000},
      {"WS_MINIMIZE", 0x20000000}, {"WS_VISIBLE", 0x10000000}, {"WS_DISABLED", 0x08000000},
      {"WS_CLIPSIBLINGS", 0x04000000}, {"WS_CLIPCHILDREN", 0x02000000}, {"WS_MAXIMIZE", 0x01000000},
      {"WS_CAPTION", 0x00C00000}, {"WS_BORDER", 0x00800000}, {"WS_DLGFRAME", 0x00400000},
      {"WS_VSCROLL", 0x00200000}, {"WS_HSCROLL", 0x00100000}, {"WS_SYSMENU", 0x00080000},
      {"WS_THICKFRAME", 0x00040000}, {"WS_GROUP", 0x00020000}, {"WS_TABSTOP", 0x00010000},
      {"WS_MINIMIZEBOX", 0x00020000}, {"WS_MAXIMIZEBOX", 0x00010000}, {"WS_OVERLAPPEDWINDOW", 0x00CF0000},
      {"WS_POPUPWINDOW", 0x80880000},
      // extended window styles
      {"WS_EX_DLGMODALFRAME", 0x00000001}, {"WS_EX_NOPARENTNOTIFY", 0x00000004}, {"WS_EX_TOPMOST", 0x00000008},
      {"WS_EX_ACCEPTFILES", 0x00000010}, {"WS_EX_TRANSPARENT", 0x00000020}, {"WS_EX_MDICHILD", 0x00000040},
      {"WS_EX_TOOLWINDOW", 0x00000080}, {"WS_EX_WINDOWEDGE", 0x00000100}, {"WS_EX_CLIENTEDGE", 0x00000200},
      {"WS_EX_CONTEXTHELP", 0x00000400}, {"WS_EX_RIGHT", 0x00001000}, {"WS_EX_RTLREADING", 0x00002000},
      {"WS_EX_LEFTSCROLLBAR", 0x00004000}, {"WS_EX_CONTROLPARENT", 0x00010000}, {"WS_EX_STATICEDGE", 0x00020000},
      {"WS_EX_APPWINDOW", 0x00040000},
      // dialog styles
      {"DS_ABSALIGN", 0x0001}, {"DS_SYSMODAL", 0x0002}, {"DS_3DLOOK", 0x0004}, {"DS_FIXEDSYS", 0x0008},
      {"DS_NOFAILCREATE", 0x0010}, {"DS_LOCALEDIT", 0x0020}, {"DS_SETFONT", 0x0040}, {"DS_MODALFRAME", 0x0080},
      {"DS_NOIDLEMSG", 0x0100}, {"DS_SETFOREGROUND", 0x0200}, {"DS_CONTROL", 0x0400}, {"DS_CENTER", 0x0800},
      {"DS_CENTERMOUSE", 0x1000}, {"DS_CONTEXTHELP", 0x2000}, {"DS_SHELLFONT", 0x0048},
      // buttons
      {"BS_PUSHBUTTON", 0x0000}, {"BS_DEFPUSHBUTTON", 0x0001}, {"BS_CHECKBOX", 0x0002},
      {"BS_AUTOCHECKBOX", 0x0003}, {"BS_RADIOBUTTON", 0x0004}, {"BS_3STATE", 0x0005}, {"BS_AUTO3STATE", 0x0006},
      {"BS_GROUPBOX", 0x0007}, {"BS_USERBUTTON", 0x0008}, {"BS_AUTORADIOBUTTON", 0x0009},
      {"BS_PUSHBOX", 0x000A}, {"BS_OWNERDRAW", 0x000B}, {"BS_LEFTTEXT", 0x0020}, {"BS_TEXT", 0x0000},
      {"BS_ICON", 0x0040}, {"BS_BITMAP", 0x0080}, {"BS_LEFT", 0x0100}, {"BS_RIGHT", 0x0200},
      {"BS_CENTER", 0x0300}, {"BS_TOP", 0x0400}, {"BS_BOTTOM", 0x0800}, {"BS_VCENTER", 0x0C00},
      {"BS_PUSHLIKE", 0x1000}, {"BS_MULTILINE", 0x2000}, {"BS_NOTIFY", 0x4000}, {"BS_FLAT", 0x8000},
      // edits
      {"ES_LEFT", 0x0000}, {"ES_CENTER", 0x0001}, {"ES_RIGHT", 0x0002}, {"ES_MULTILINE", 0x0004},
      {"ES_UPPERCASE", 0x0008}, {"ES_LOWERCASE", 0x0010}, {"ES_PASSWORD", 0x0020}, {"ES_AUTOVSCROLL", 0x0040},
      {"ES_AUTOHSCROLL", 0x0080}, {"ES_NOHIDESEL", 0x0100}, {"ES_OEMCONVERT", 0x0400}, {"ES_READONLY", 0x0800},
      {"ES_WANTRETURN", 0x1000}, {"ES_NUMBER", 0x2000},
      // statics
      {"SS_LEFT", 0x0000}, {"SS_CENTER", 0x0001}, {"SS_RIGHT", 0x0002}, {"SS_ICON", 0x0003},
      {"SS_BLACKRECT", 0x0004}, {"SS_GRAYRECT", 0x0005}, {"SS_WHITERECT", 0x0006}, {"SS_BLACKFRAME", 0x0007},
      {"SS_GRAYFRAME", 0x0008}, {"SS_WHITEFRAME", 0x0009}, {"SS_USERITEM", 0x000A}, {"SS_SIMPLE", 0x000B},
      {"SS_LEFTNOWORDWRAP", 0x000C}, {"SS_OWNERDRAW", 0x000D}, {"SS_BITMAP", 0x000E},
      {"SS_ENHMETAFILE", 0x000F}, {"SS_ETCHEDHORZ", 0x0010}, {"SS_ETCHEDVERT", 0x0011},
      {"SS_ETCHEDFRAME", 0x0012}, {"SS_REALSIZECONTROL", 0x0040}, {"SS_NOPREFIX", 0x0080},
      {"SS_NOTIFY", 0x0100}, {"SS_CENTERIMAGE", 0x0200}, {"SS_RIGHTJUST", 0x0400},
      {"SS_REALSIZEIMAGE", 0x0800}, {"SS_SUNKEN", 0x1000}, {"SS_EDITCONTROL", 0x2000},
      {"SS_ENDELLIPSIS", 0x4000}, {"SS_PATHELLIPSIS", 0x8000}, {"SS_WORDELLIPSIS", 0xC000},
      // combo boxes
      {"CBS_SIMPLE", 0x0001}, {"CBS_DROPDOWN", 0x0002}, {"CBS_DROPDOWNLIST", 0x0003},
      {"CBS_OWNERDRAWFIXED", 0x0010}, {"CBS_OWNERDRAWVARIABLE", 0x0020}, {"CBS_AUTOHSCROLL", 0x0040},
      {"CBS_OEMCONVERT", 0x0080}, {"CBS_SORT", 0x0100}, {"CBS_HASSTRINGS", 0x0200},
      {"CBS_NOINTEGRALHEIGHT", 0x0400}, {"CBS_DISABLENOSCROLL", 0x0800}, {"CBS_UPPERCASE", 0x2000},
      {"CBS_LOWERCASE", 0x4000},
      // list boxes
      {"LBS_NOTIFY", 0x0001}, {"LBS_SORT", 0x0002}, {"LBS_NOREDRAW", 0x0004}, {"LBS_MULTIPLESEL", 0x0008},
      {"LBS_OWNERDRAWFIXED", 0x0010}, {"LBS_OWNERDRAWVARIABLE", 0x0020}, {"LBS_HASSTRINGS", 0x0040},
      {"LBS_USETABSTOPS", 0x0080}, {"LBS_NOINTEGRALHEIGHT", 0x0100}, {"LBS_MULTICOLUMN", 0x0200},
      {"LBS_WANTKEYBOARDINPUT", 0x0400}, {"LBS_EXTENDEDSEL", 0x0800}, {"LBS_DISABLENOSCROLL", 0x1000},
      {"LBS_NODATA", 0x2000}, {"LBS_NOSEL", 0x4000}, {"LBS_STANDARD", 0x00A00003},
      // scroll bars
      {"SBS_HORZ", 0x0000}, {"SBS_VERT", 0x0001}, {"SBS_TOPALIGN", 0x0002}, {"SBS_LEFTALIGN", 0x0002},
      {"SBS_BOTTOMALIGN", 0x0004}, {"SBS_RIGHTALIGN", 0x0004}, {"SBS_SIZEBOX", 0x0008},
      {"SBS_SIZEGRIP", 0x0010},
      // trackbars
      {"TBS_AUTOTICKS", 0x0001}, {"TBS_VERT", 0x0002}, {"TBS_HORZ", 0x0000}, {"TBS_TOP", 0x0004},
      {"TBS_BOTTOM", 0x0000}, {"TBS_LEFT", 0x0004}, {"TBS_RIGHT", 0x0000}, {"TBS_BOTH", 0x0008},
      {"TBS_NOTICKS", 0x0010}, {"TBS_ENABLESELRANGE", 0x0020}, {"TBS_FIXEDLENGTH", 0x0040},
      {"TBS_NOTHUMB", 0x0080}, {"TBS_TOOLTIPS", 0x0100},
      // up-down
      {"UDS_WRAP", 0x0001}, {"UDS_SETBUDDYINT", 0x0002}, {"UDS_ALIGNRIGHT", 0x0004}, {"UDS_ALIGNLEFT", 0x0008},
      {"UDS_AUTOBUDDY", 0x0010}, {"UDS_ARROWKEYS", 0x0020}, {"UDS_HORZ", 0x0040}, {"UDS_NOTHOUSANDS", 0x0080},
      {"UDS_HOTTRACK", 0x0100},
      // tooltips
      {"TTS_ALWAYSTIP", 0x01}, {"TTS_NOPREFIX", 0x02}, {"TTS_NOANIMATE", 0x10}, {"TTS_NOFADE", 0x20},
      {"TTS_BALLOON", 0x40}, {"TTS_CLOSE", 0x80},
      // list views
      {"LVS_ICON", 0x0000}, {"LVS_REPORT", 0x0001}, {"LVS_SMALLICON", 0x0002}, {"LVS_LIST", 0x0003},
      {"LVS_SINGLESEL", 0x0004}, {"LVS_SHOWSELALWAYS", 0x0008}, {"LVS_SORTASCENDING", 0x0010},
      {"LVS_SORTDESCENDING", 0x0020}, {"LVS_SHAREIMAGELISTS", 0x0040}, {"LVS_NOLABELWRAP", 0x0080},
      {"LVS_AUTOARRANGE", 0x0100}, {"LVS_EDITLABELS", 0x0200}, {"LVS_OWNERDRAWFIXED", 0x0400},
      {"LVS_ALIGNLEFT", 0x0800}, {"LVS_OWNERDATA", 0x1000}, {"LVS_NOSCROLL", 0x2000},
      {"LVS_NOCOLUMNHEADER", 0x4000}, {"LVS_NOSORTHEADER", 0x8000},
  };
  return m;
}

const std::map<std::string, uint16_t>& type_names() {
  static const std::map<std::string, uint16_t> m = {
      {"RT_CURSOR", 1}, {"RT_BITMAP", 2}, {"RT_ICON", 3}, {"RT_MENU", 4}, {"RT_DIALOG", 5},
      {"RT_STRING", 6}, {"RT_FONTDIR", 7}, {"RT_FONT", 8}, {"RT_ACCELERATOR", 9}, {"RT_RCDATA", 10},
      {"RT_MESSAGETABLE", 11}, {"RT_GROUP_CURSOR", 12}, {"RT_GROUP_ICON", 14}, {"RT_VERSION", 16},
      {"RT_HTML", 23}, {"RT_MANIFEST", 24},
  };
  return m;
}

// Predefined control classes and their ordinals in a dialog template.
std::optional<uint16_t> class_ordinal(const std::string& name) {
  static const std::pair<const char*, uint16_t> known[] = {
      {"BUTTON", 0x80}, {"EDIT", 0x81}, {"STATIC", 0x82}, {"LISTBOX", 0x83}, {"SCROLLBAR", 0x84}, {"COMBOBOX", 0x85}};
  for (const auto& [n, ord] : known)
    if (strcasecmp(n, name.c_str()) == 0) return ord;
  return std::nullopt;
}

// ---- UTF-8 to UTF-16 ----

std::u16string to_u16(const std::string& s, const std::string& where) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      n = 4;
    } else {
      throw Error(where + ": text is not UTF-8");
    }
    if (i + n > s.size()) throw Error(where + ": text is not UTF-8");
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) throw Error(where + ": text is not UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// ---- the compiled resources ----

struct Id {
  bool is_name = false;
  uint16_t number = 0;
  std::u16string name;
  bool operator<(const Id& o) const {
    if (is_name != o.is_name) return is_name < o.is_name;
    return is_name ? name < o.name : number < o.number;
  }
  bool operator==(const Id& o) const { return !(*this < o) && !(o < *this); }
};

struct Resource {
  Id type;
  Id name;
  std::vector<uint8_t> data;
  int line;
  uint16_t language = 0;  // LANG_NEUTRAL unless the script tags it
};

class Blob {
 public:
  std::vector<uint8_t> bytes;
  void u16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void str(const std::u16string& s) {
    for (char16_t c : s) u16(c);
    u16(0);
  }
  void align(size_t n) {
    while (bytes.size() % n) bytes.push_back(0);
  }
};

struct Control {
  uint16_t id = 0;
  std::optional<uint16_t> class_ord;
  std::u16string class_name;
  std::optional<uint16_t> text_ord;
  std::u16string text;
  uint32_t style = 0, exstyle = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
};

class Compiler {
 public:
  Compiler(std::vector<Token> toks, std::string file, fs::path dir, const winrc::FileReader& read)
      : toks_(std::move(toks)), files_{std::move(file)}, dir_(std::move(dir)), read_(read) {}

  void run() {
    while (peek().kind != Tok::end) {
      Token t = next();
      std::string kw = lower(t);
      if (t.kind != Tok::word) fail(t, "expected a resource kind");
      if (kw == "include") {
        include(expect(Tok::string, "a script name"));
      } else if (kw == "strings") {
        strings();
      } else if (kw == "dialog") {
        dialog();
      } else if (kw == "bitmap") {
        Id name = id(next());
        Token path = expect(Tok::string, "a file name");
        add({false, 2, {}}, name, read_file(path), t.line);
      } else if (kw == "icon") {
        Id name = id(next());
        Token path = expect(Tok::string, "a file name");
        icon(name, path, read_file(path), t.line);
      } else if (kw == "rcdata") {
        Id name = id(next());
        add({false, 10, {}}, name, data(), t.line);
      } else if (kw == "resource") {
        Id type = type_id(next());
        Id name = id(next());
        add(type, name, data(), t.line);
      } else {
        fail(t, "unknown resource kind '" + t.text + "'");
      }
    }
    // String tables: blocks of 16 length-prefixed strings named id/16+1, one set per language.
    for (const auto& [language, table] : strings_) {
      std::map<uint16_t, std::vector<std::u16string>> blocks;
      for (const auto& [sid, text] : table) {
        auto& b = blocks[static_cast<uint16_t>((sid >> 4) + 1)];
        b.resize(16);
        b[sid & 15] = text;
      }
      for (const auto& [block, texts] : blocks) {
        Blob out;
        for (const auto& s : texts) {
          out.u16(static_cast<uint16_t>(s.size()));
          for (char16_t c : s) out.u16(c);
        }
        add({false, 6, {}}, {false, block, {}}, out.bytes, 0, language);
      }
    }
  }

  const std::vector<Resource>& resources() const { return res_; }
  const std::vector<std::string>& inputs() const { return inputs_; }

 private:
  std::vector<Token> toks_;
  size_t pos_ = 0;
  std::vector<std::string> files_;  // the top script first, then each included one
  int includes_ = 0;
  fs::path dir_;
  const winrc::FileReader& read_;
  std::vector<Resource> res_;
  uint16_t next_icon_ = 1;
  std::map<uint16_t, std::map<uint32_t, std::u16string>> strings_;  // by language
  std::vector<std::string> inputs_;

  [[noreturn]] void fail(const Token& t, const std::string& msg) {
    throw Error(where(t) + ": " + msg);
  }
  const Token& peek() const { return toks_[pos_]; }
  Token next() {
    Token t = toks_[pos_];
    if (t.kind != Tok::end) ++pos_;
    return t;
  }
  Token expect(Tok kind, const char* what) {
    Token t = next();
    if (t.kind != kind) fail(t, std::string("expected ") + what);
    return t;
  }
  static std::string lower(const Token& t) {
    std::string s = t.text;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool at_word(const char* w) const { return peek().kind == Tok::word && strcasecmp(peek().text.c_str(), w) == 0; }
  std::string where(const Token& t) const { return files_[t.file] + ":" + std::to_string(t.line); }
  std::u16string text16(const Token& t) { return to_u16(t.text, where(t)); }

  // An included script's tokens take the place of the statement, so one script's string
  // blocks can gather ids from several files. Paths inside it stay relative to the top script.
  void include(const Token& path) {
    if (++includes_ > 256) fail(path, "too many includes (does a script include itself?)");
    std::vector<uint8_t> bytes = read_file(path);
    std::string name = (fs::path(path.text).is_absolute() ? fs::path(path.text) : dir_ / path.text).string();
    std::vector<Token> more = tokenize(std::string(bytes.begin(), bytes.end()), name);
    int index = static_cast<int>(files_.size());
    files_.push_back(name);
    more.pop_back();  // its end token
    for (Token& t : more) t.file = index;
    toks_.insert(toks_.begin() + static_cast<std::ptrdiff_t>(pos_), more.begin(), more.end());
  }

  uint16_t word(const Token& t, const char* what) {
    if (t.kind != Tok::number || t.value > 0xFFFF) fail(t, std::string("expected ") + what + " (0 to 65535)");
    return static_cast<uint16_t>(t.value);
  }
  int16_t coord(const Token& t) {
    if (t.kind != Tok::number) fail(t, "expected a coordinate");
    auto v = static_cast<int32_t>(t.value);
    if (v < -32768 || v > 32767) fail(t, "coordinate out of range");
    return static_cast<int16_t>(v);
  }

  // A resource name: a number, or a word or string.
  Id id(const Token& t) {
    if (t.kind == Tok::number) {
      if (t.value == 0) fail(t, "resource numbers start at 1");
      return {false, word(t, "a resource number"), {}};
    }
    if (t.kind != Tok::word && t.kind != Tok::string) fail(t, "expected a resource name");
    if (t.text.empty()) fail(t, "empty resource name");
    return {true, 0, text16(t)};
  }
  Id type_id(const Token& t) {
    if (t.kind == Tok::word) {
      auto it = type_names().find(t.text);
      if (it != type_names().end()) return {false, it->second, {}};
    }
    return id(t);
  }

  // Style bits: terms joined by '|'; "not X" clears X from what came before
  // (and from the defaults).
  uint32_t style_expr(uint32_t value) {
    bool first = true;
    do {
      if (!first) next();
      first = false;
      Token t = next();
      bool neg = false;
      if (t.kind == Tok::word && strcasecmp(t.text.c_str(), "not") == 0) {
        neg = true;
        t = next();
      }
      uint32_t bits;
      if (t.kind == Tok::number) {
        bits = t.value;
      } else if (t.kind == Tok::word && constants().count(t.text)) {
        bits = constants().at(t.text);
      } else {
        fail(t, "unknown style '" + t.text + "'");
      }
      value = neg ? (value & ~bits) : (value | bits);
    } while (peek().kind == Tok::bar);
    return value;
  }

  std::vector<uint8_t> read_file(const Token& path) {
    fs::path p = fs::path(path.text).is_absolute() ? fs::path(path.text) : dir_ / path.text;
    std::optional<std::vector<uint8_t>> bytes = read_(p);
    if (!bytes) fail(path, "cannot read " + p.string());
    inputs_.push_back(fs::absolute(p).lexically_normal().string());
    return std::move(*bytes);
  }

  std::vector<uint8_t> data() {
    Token how = expect(Tok::word, "file, hex or text");
    std::string kind = lower(how);
    Token arg = expect(Tok::string, "a string");
    if (kind == "file") return read_file(arg);
    if (kind == "text") return std::vector<uint8_t>(arg.text.begin(), arg.text.end());
    if (kind != "hex") fail(how, "expected file, hex or text");
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : arg.text) {
      if (c == ' ' || c == '\t' || c == '\n') continue;
      int h = hex_digit(c);
      if (h < 0) fail(arg, "bad hex digit");
      if (hi < 0) {
        hi = h;
      } else {
        out.push_back(static_cast<uint8_t>(hi * 16 + h));
        hi = -1;
      }
    }
    if (hi >= 0) fail(arg, "odd number of hex digits");
    return out;
  }

  // An .ico file becomes an RT_GROUP_ICON directory under the name given (14-byte entries ending
  // in an image's id) and one RT_ICON per image, numbered from 1 up across the script.
  void icon(const Id& name, const Token& path, const std::vector<uint8_t>& f, int line) {
    auto le16 = [&](size_t at) { return static_cast<uint32_t>(f[at] | f[at + 1] << 8); };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    if (f.size() < 6 || le16(0) != 0 || le16(2) != 1 || le16(4) == 0 || f.size() < 6 + 16 * size_t(le16(4)))
      fail(path, "not an icon file");
    size_t count = le16(4);
    Blob group;
    group.u16(0);
    group.u16(1);
    group.u16(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
      size_t e = 6 + 16 * i;
      uint32_t size = le32(e + 8), off = le32(e + 12);
      if (off > f.size() || size > f.size() - off) fail(path, "icon image " + std::to_string(i) + " lies outside the file");
      while (has({false, 3, {}}, {false, next_icon_, {}})) ++next_icon_;
      if (next_icon_ == 0) fail(path, "no icon ids left");
      uint16_t iid = next_icon_++;
      add({false, 3, {}}, {false, iid, {}}, std::vector<uint8_t>(f.begin() + off, f.begin() + off + size), line);
      for (size_t k = 0; k < 12; ++k) group.bytes.push_back(f[e + k]);
      group.u16(iid);
    }
    add({false, 14, {}}, name, group.bytes, line);
  }

  bool has(const Id& type, const Id& name) const {
    for (const Resource& r : res_)
      if (r.type == type && r.name == name) return true;
    return false;
  }

  void add(Id type, Id name, std::vector<uint8_t> bytes, int line, uint16_t language = 0) {
    for (const Resource& r : res_)
      if (r.type == type && r.name == name && r.language == language)
        throw Error(files_[0] + ":" + std::to_string(line) + ": resource defined twice");
    res_.push_back({std::move(type), std::move(name), std::move(bytes), line, language});
  }

  void strings() {
    uint16_t language = 0;
    if (at_word("language")) {
      next();
      Token l = next();
      if (l.kind != Tok::number || l.value > 0xFFFF) fail(l, "'language' needs a language id 0..0xFFFF");
      language = static_cast<uint16_t>(l.value);
    }
    auto& table = strings_[language];
    while (!at_word("end")) {
      Token n = next();
      uint16_t sid = word(n, "a string id");
      Token text = expect(Tok::string, "the string's text");
      if (table.count(sid)) fail(n, "string " + std::to_string(sid) + " defined twice");
      std::u16string s = text16(text);
      if (s.empty()) fail(text, "empty strings are absent strings; leave the id out");
      table[sid] = s;
    }
    next();
  }

  void dialog() {
    Token start = toks_[pos_ - 1];
    Id name = id(next());
    const uint32_t kSetFont = 0x40;
    uint32_t style = 0x80880000;  // WS_POPUP | WS_BORDER | WS_SYSMENU
    uint32_t exstyle = 0;
    int16_t rect[4] = {0, 0, 0, 0};
    bool have_font = false;
    uint16_t point = 0;
    std::u16string face, caption, menu, klass;
    std::vector<Control> controls;
    for (;;) {
      Token t = next();
      std::string kw = lower(t);
      if (t.kind == Tok::end) fail(start, "dialog without end");
      if (t.kind != Tok::word) fail(t, "expected a dialog statement");
      if (kw == "end") break;
      if (kw == "caption") {
        caption = text16(expect(Tok::string, "the caption"));
      } else if (kw == "font") {
        point = word(next(), "a point size");
        face = text16(expect(Tok::string, "the typeface"));
        have_font = true;
      } else if (kw == "style") {
        style = style_expr(0);
      } else if (kw == "exstyle") {
        exstyle = style_expr(0);
      } else if (kw == "rect") {
        for (int16_t& v : rect) v = coord(next());
      } else if (kw == "menu") {
        menu = text16(expect(Tok::string, "the menu name"));
      } else if (kw == "class") {
        klass = text16(expect(Tok::string, "the class name"));
      } else if (kw == "control") {
        controls.push_back(control());
      } else {
        fail(t, "unknown dialog statement '" + t.text + "'");
      }
    }
    if (have_font) style |= kSetFont;
    if (controls.size() > 0xFFFF) fail(start, "too many controls");

    Blob b;
    b.u32(style);
    b.u32(exstyle);
    b.u16(static_cast<uint16_t>(controls.size()));
    for (int16_t v : rect) b.u16(static_cast<uint16_t>(v));
    b.str(menu);
    b.str(klass);
    b.str(caption);
    if (style & kSetFont) {
      b.u16(point);
      b.str(face);
    }
    for (const Control& c : controls) {
      b.align(4);
      b.u32(c.style);
      b.u32(c.exstyle);
      b.u16(static_cast<uint16_t>(c.x));
      b.u16(static_cast<uint16_t>(c.y));
      b.u16(static_cast<uint16_t>(c.cx));
      b.u16(static_cast<uint16_t>(c.cy));
      b.u16(c.id);
      if (c.class_ord) {
        b.u16(0xFFFF);
        b.u16(*c.class_ord);
      } else {
        b.str(c.class_name);
      }
      if (c.text_ord) {
        b.u16(0xFFFF);
        b.u16(*c.text_ord);
      } else {
        b.str(c.text);
      }
      b.u16(0);  // no creation data
    }
    add({false, 5, {}}, name, b.bytes, start.line);
  }

  // control <id> <class> <text> <x> <y> <cx> <cy> [style ...] [exstyle ...]
  Control control() {
    Control c;
    Token idt = next();
    c.id = idt.kind == Tok::number && static_cast<int32_t>(idt.value) == -1 ? 0xFFFF : word(idt, "a control id");
    Token cls = next();
    if (cls.kind != Tok::word && cls.kind != Tok::string) fail(cls, "expected a class name");
    c.class_ord = class_ordinal(cls.text);
    if (!c.class_ord) c.class_name = text16(cls);
    Token text = next();
    if (text.kind == Tok::number) {
      c.text_ord = word(text, "a resource number");
    } else if (text.kind == Tok::string) {
      c.text = text16(text);
    } else {
      fail(text, "expected the control's text");
    }
    c.x = coord(next());
    c.y = coord(next());
    c.cx = coord(next());
    c.cy = coord(next());
    c.style = 0x50000000;  // WS_CHILD | WS_VISIBLE
    for (;;) {
      if (at_word("style")) {
        next();
        c.style = style_expr(c.style);
      } else if (at_word("exstyle")) {
        next();
        c.exstyle = style_expr(c.exstyle);
      } else {
        break;
      }
    }
    return c;
  }
};

// ---- the output ----

void emit_bytes(std::ostream& os, const std::vector<uint8_t>& data) {
  // A string literal compiles far faster than a brace list for large files.
  // Octal escapes are always three digits, so no escape swallows what follows.
  os << "\"";
  size_t col = 0;
  for (uint8_t b : data) {
    if (col >= 100) {
      os << "\"\n    \"";
      col = 0;
    }
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '?') {
      os << static_cast<char>(b);
      ++col;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      os << buf;
      col += 4;
    }
  }
  os << "\"";
}

void emit_u16(std::ostream& os, const std::u16string& s) {
  os << "{";
  for (char16_t c : s) os << "0x" << std::hex << static_cast<unsigned>(c) << std::dec << ", ";
  os << "0}";
}

std::string generate(const std::vector<Resource>& res, const std::string& script) {
  std::ostringstream os;
  os << "// Generated by winrc from " << script << ". Do not edit.\n"
     << "#include <win/resource.h>\n\nnamespace {\n\n";
  for (size_t i = 0; i < res.size(); ++i) {
    const Resource& r = res[i];
    os << "alignas(8) const char winp_rd" << i << "[] = ";
    emit_bytes(os, r.data);
    os << ";\n";
    if (r.type.is_name) {
      os << "const char16_t winp_rt" << i << "[] = ";
      emit_u16(os, r.type.name);
      os << ";\n";
    }
    if (r.name.is_name) {
      os << "const char16_t winp_rn" << i << "[] = ";
      emit_u16(os, r.name.name);
      os << ";\n";
    }
  }
  if (!res.empty()) {
    os << "\nconst WinpResource winp_entries[] = {\n";
    for (size_t i = 0; i < res.size(); ++i) {
      const Resource& r = res[i];
      os << "    {" << (r.type.is_name ? "winp_rt" + std::to_string(i) : std::string("nullptr")) << ", "
         << r.type.number << ", " << (r.name.is_name ? "winp_rn" + std::to_string(i) : std::string("nullptr"))
         << ", " << r.name.number << ", winp_rd" << i << ", " << r.data.size() << ", 0x" << std::hex
         << r.language << std::dec << "},\n";
    }
    os << "};\n";
  }
  os << "\nconst WinpResourceTable winp_table = {" << (res.empty() ? "nullptr" : "winp_entries") << ", "
     << res.size() << "};\n\n"
     << "struct Registrar {\n"
     << "  Registrar() { winp_resources_register(&winp_table); }\n"
     << "  ~Registrar() { winp_resources_unregister(&winp_table); }\n"
     << "} winp_registrar;\n\n"
     << "}  // namespace\n";
  return os.str();
}

}  // namespace

bool winrc::compile(const std::string& src, const std::string& script, const fs::path& dir, const FileReader& read,
                    std::string& out, std::vector<std::string>& inputs, std::string& error) {
  try {
    Compiler c(tokenize(src, script), script, dir, read);
    c.run();
    out = generate(c.resources(), fs::path(script).filename().string());
    inputs = c.inputs();
  } catch (const Error& e) {
    error = e.what();
    return false;
  }
  return true;
}

#ifndef WINRC_NO_MAIN
namespace {

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string dep_escape(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

std::optional<std::vector<uint8_t>> read_host_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: winrc <script.rc> <output.cpp> [<output.d>]\n");
    return 2;
  }
  try {
    std::string script = argv[1];
    std::ifstream in(script, std::ios::binary);
    if (!in) throw Error("cannot read " + script);
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string generated, error;
    std::vector<std::string> inputs;
    if (!winrc::compile(src, script, fs::absolute(script).parent_path(), read_host_file, generated, inputs, error))
      throw Error(error);
    if (!write_file(argv[2], generated)) throw Error(std::string("cannot write ") + argv[2]);
    if (argc == 4) {
      std::string dep = dep_escape(argv[2]) + ":";
      dep += " " + dep_escape(fs::absolute(script).lexically_normal().string());
      for (const std::string& p : inputs) dep += " \\\n  " + dep_escape(p);
      dep += "\n";
      std::ofstream d(argv[3], std::ios::trunc);
      d << dep;
      if (!d) throw Error(std::string("cannot write ") + argv[3]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "winrc: %s\n", e.what());
    return 1;
  }
  return 0;
}
#endif  // WINRC_NO_MAIN
