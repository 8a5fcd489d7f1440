// winstage: makes a machine root (the folder WINROOT names) ready for a model.
//
//   winstage --root DIR --description FILE [--manifest FILE]
//       creates the root's folders, writes the driver ini file and registry
//       values the description lists, and copies every deliverable of the
//       build's manifest to its place under its Windows name.
//       Besides [stage], [places], [ini ...] and [registry ...], a
//       description may hold [driver <name>] (driver=, config=, data=,
//       version=) and [printer <name>] (driver=, server=, share=, port=,
//       comment=, location=, attributes=, administrators=) sections, which
//       put printers and their drivers into the root's spooler, and
//       [service <name>] sections (state=, dependents=, wait_hint=, ...),
//       the machine's services.
//   winstage --show DIR
//       prints what a root holds: its files, its ini files and its registry.
#include <win/kernel.h>
#include <win/registry.h>
#include <win/spool.h>
#include <winp/base.h>
#include <winp/spool.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Turns a text description into a populated machine root, and can print such a root again. The
// description is read into Sections in file order; stage then takes the model from [stage],
// expands [places], writes machine.conf, makes the root, and applies the remaining sections, the
// printers and the manifest in that order. WINROOT must be set and root_reset called before the
// ini, registry, spooler and path calls, since none of them is handed the root. Helpers report
// failure through a bool and an err text, which stage prints after "winstage: " before it returns
// an exit code.
struct Section {
  std::string header;  // text between the brackets
  // Kept in file order with duplicates, so where a key is repeated the later entry overwrites the
  // earlier one when they are applied.
  std::vector<std::pair<std::string, std::string>> entries;
};

// Blank or empty input gives an empty string. Carriage returns count as blanks, so descriptions
// with Windows line ends parse the same.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Appends to out as it goes, so after a failure out may hold the sections read so far; err then
// names the file and, for a bad line, its number.
bool read_description(const std::string& path, std::vector<Section>& out, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // A lone "[" also lands here, because its last character is the opening bracket itself. That
      // keeps t.size() - 2 below from wrapping.
      if (t.back() != ']') {
        err = path + ":" + std::to_string(no) + ": unterminated section header";
        return false;
      }
      out.push_back({trim(t.substr(1, t.size() - 2)), {}});
      continue;
    }
    // The first "=" splits the line, so a value may contain more of them: "a=b=c" gives key "a"
    // and value "b=c". An entry before any header is refused, as out.back() needs a section.
    size_t eq = t.find('=');
    if (eq == std::string::npos || out.empty()) {
      err = path + ":" + std::to_string(no) + ": expected key=value inside a section";
      return false;
    }
    out.back().entries.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  return true;
}

// Each "{model}" of the text once: a model name that holds "{model}" itself is not expanded again.
std::string substitute(std::string s, const std::string& model) {
  // 7 is the length of "{model}". Stepping p over the inserted name is what prevents a second
  // expansion: with model T9, "{model}ui.dll" becomes "T9ui.dll" and the search resumes at 2.
  for (size_t p = 0; (p = s.find("{model}", p)) != std::string::npos; p += model.size()) s.replace(p, 7, model);
  return s;
}

std::u16string w(const std::string& s) { return winp::utf8_to_u16(s); }

bool write_ini(const std::string& file, const std::string& section, const std::string& key, const std::string& value,
               std::string& err) {
  // The temporaries from w() live until the whole call expression ends, so the c_str() pointers
  // stay valid for the call.
  if (!WritePrivateProfileStringW(w(section).c_str(), w(key).c_str(), w(value).c_str(), w(file).c_str())) {
    err = "cannot write " + key + " in [" + section + "] of " + file + " (error " + std::to_string(GetLastError()) +
          ")";
    return false;
  }
  return true;
}

// Matches the short and long spellings exactly, case included. key is left unset when the name is
// unknown, so callers must test the result first.
bool root_key(const std::string& name, HKEY& key) {
  static const std::map<std::string, HKEY> roots = {
      {"HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKCU", HKEY_CURRENT_USER},  {"HKEY_CURRENT_USER", HKEY_CURRENT_USER}};
  auto it = roots.find(name);
  if (it == roots.end()) return false;
  key = it->second;
  return true;
}

// Creates or opens the key and sets the values in order. A bad value stops the run through them,
// but those already set stay in the registry.
bool write_registry(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values,
                    std::string& err) {
  // The first backslash parts the root from the subkey: "HKLM\Software\Big" gives HKLM and
  // "Software\Big". A root name alone, without a backslash, is refused.
  size_t slash = path.find('\\');
  HKEY root;
  if (slash == std::string::npos || !root_key(path.substr(0, slash), root)) {
    err = "registry section needs a root key (HKLM or HKCU): " + path;
    return false;
  }
  HKEY key;
  LONG rc = RegCreateKeyExW(root, w(path.substr(slash + 1)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr);
  if (rc != ERROR_SUCCESS) {
    err = "cannot create registry key " + path + " (error " + std::to_string(rc) + ")";
    return false;
  }
  // From here on the key is open, so errors set ok and break instead of returning; that way
  // RegCloseKey below is reached on each path.
  bool ok = true;
  for (const auto& [name, typed] : values) {
    // "@" stands for the key's default value, which the registry addresses by an empty name.
    std::u16string vname = name == "@" ? std::u16string() : w(name);
    std::vector<BYTE> data;
    DWORD type;
    if (typed.rfind("dword:", 0) == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(typed.c_str() + 6, &end, 0);
      // The three tests catch no digits at all, trailing text such as "12abc", and numbers beyond
      // 32 bits, which fit in unsigned long where that type has 64 bits.
      if (end == typed.c_str() + 6 || *end != '\0' || v > 0xFFFFFFFFul) {
        err = "bad dword for " + name + ": " + typed;
        ok = false;
        break;
      }
      DWORD d = static_cast<DWORD>(v);
      data.assign(reinterpret_cast<BYTE*>(&d), reinterpret_cast<BYTE*>(&d) + 4);
      type = REG_DWORD;
    } else if (typed.rfind("sz:", 0) == 0) {
      std::u16string text = w(typed.substr(3));
      // The terminating null is stored with the text, as REG_SZ expects: "sz:ab" takes (2 + 1) * 2
      // = 6 bytes.
      data.assign(reinterpret_cast<const BYTE*>(text.c_str()),
                  reinterpret_cast<const BYTE*>(text.c_str()) + (text.size() + 1) * 2);
      type = REG_SZ;
    } else if (typed.rfind("hex:", 0) == 0) {
      std::stringstream ss(typed.substr(4));
      std::string byte;
      // "hex:00,ab" gives the two bytes 00 and AB. Nothing after "hex:" leaves data empty, which
      // stores a zero-length binary value.
      while (std::getline(ss, byte, ',')) {
        byte = trim(byte);
        char* end = nullptr;
        unsigned long v = std::strtoul(byte.c_str(), &end, 16);
        // The empty test is needed because strtoul on "" also stops at the terminator and would
        // pass as 0; "00,,ab" is therefore refused.
        if (byte.empty() || *end != '\0' || v > 0xFF) {
          err = "bad hex byte for " + name + ": " + byte;
          ok = false;
          break;
        }
        data.push_back(static_cast<BYTE>(v));
      }
      // The break above leaves just the byte loop. This one leaves the value loop, so a half-read
      // byte list is not stored.
      if (!ok) break;
      type = REG_BINARY;
    } else {
      err = "value " + name + " needs dword:, sz: or hex: (" + typed + ")";
      ok = false;
      break;
    }
    rc = RegSetValueExW(key, vname.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS) {
      err = "cannot set " + name + " under " + path + " (error " + std::to_string(rc) + ")";
      ok = false;
      break;
    }
  }
  RegCloseKey(key);
  return ok;
}

// Copies a built file to a Windows path inside the root.
bool install_file(const std::string& built, const std::string& winpath, std::string& err) {
  // map_path turns the Windows path into the host path under the current root, so this works only
  // once stage has set WINROOT.
  winp::MappedPath m;
  DWORD rc = winp::map_path(w(winpath), m);
  if (rc != 0) {
    err = "cannot place " + winpath + " (error " + std::to_string(rc) + ")";
    return false;
  }
  std::error_code ec;
  fs::create_directories(fs::path(m.host).parent_path(), ec);
  // This call resets ec, so a parent folder that could not be made shows up as the failed copy.
  // Overwriting lets the same root be staged again with newer files.
  fs::copy_file(built, m.host, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    err = "cannot copy " + built + " to " + winpath + ": " + ec.message();
    return false;
  }
  return true;
}

// A number in decimal or 0x hex; false for anything else.
bool parse_number(const std::string& text, DWORD& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // end must have reached the terminator, so trailing text fails, and out is written only on
  // success. "0x50" gives 80.
  if (!end || *end || v > 0xFFFFFFFFul) return false;
  out = static_cast<DWORD>(v);
  return true;
}

// [driver <name>]: driver=, config=, data= (file names in the driver
// directory's 3 subfolder, or full Windows paths), version=.
bool add_driver(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                const std::string& model, std::string& err) {
  // Keys the section leaves out keep the defaults of DriverSetup, and a repeated key takes its
  // last value. The name arrives with "{model}" already replaced by stage; the values are expanded
  // here.
  winp::DriverSetup d;
  d.name = w(name);
  for (const auto& [k, raw] : entries) {
    std::string v = substitute(raw, model);
    if (k == "driver") d.driver_file = w(v);
    else if (k == "config") d.config_file = w(v);
    else if (k == "data") d.data_file = w(v);
    else if (k == "version") {
      if (!parse_number(v, d.version)) {
        err = "[driver " + name + "]: bad version " + v;
        return false;
      }
    } else {
      err = "[driver " + name + "]: unknown key " + k;
      return false;
    }
  }
  // A nonzero result is an error code, which the condition both stores and tests.
  if (DWORD e = winp::add_printer_driver(d)) {
    err = "cannot add driver " + name + " (error " + std::to_string(e) + ")";
    return false;
  }
  return true;
}

// [printer <name>]: driver= (a [driver] of the description), server=, share=,
// port=, comment=, location=, attributes=, administrators= (comma list).
bool add_printer(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                 const std::string& model, std::string& err) {
  // Works like add_driver, but the driver it names must already be in the root, so stage calls it
  // after all [driver] sections are done.
  winp::PrinterSetup p;
  p.name = w(name);
  for (const auto& [k, raw] : entries) {
    std::string v = substitute(raw, model);
    if (k == "driver") p.driver = w(v);
    else if (k == "server") p.server = w(v);
    else if (k == "share") p.share = w(v);
    else if (k == "port") p.port = w(v);
    else if (k == "comment") p.comment = w(v);
    else if (k == "location") p.location = w(v);
    else if (k == "attributes") {
      if (!parse_number(v, p.attributes)) {
        err = "[printer " + name + "]: bad attributes " + v;
        return false;
      }
    } else if (k == "administrators") {
      std::stringstream ss(v);
      // Empty items are dropped, so "ann, ,bob" adds two names. Unlike the other keys, a second
      // administrators= line adds to the list instead of replacing it.
      for (std::string a; std::getline(ss, a, ',');)
        if (!trim(a).empty()) p.administrators.push_back(w(trim(a)));
    } else {
      err = "[printer " + name + "]: unknown key " + k;
      return false;
    }
  }
  if (DWORD e = winp::add_printer(p)) {
    // An unknown driver gets its own wording because it usually means the description lacks the
    // matching [driver] section.
    err = "cannot add printer " + name + (e == ERROR_UNKNOWN_PRINTER_DRIVER ? " (unknown driver)" : "") +
          " (error " + std::to_string(e) + ")";
    return false;
  }
  return true;
}

// Returns 0 when the root is staged, 2 when the description cannot be read, names no model, or has
// an ini header without its separator or an unknown section, and 1 for other failures. Nothing is
// rolled back: sections applied before an error stay in the root.
int stage(const std::string& root, const std::string& description, const std::string& manifest) {
  std::vector<Section> sections;
  std::string err;
  if (!read_description(description, sections, err)) {
    std::cerr << "winstage: " << err << "\n";
    return 2;
  }
  std::map<std::string, std::string> settings, places;
  // [stage] is gathered in a pass of its own because "{model}" in the places needs the model
  // first; [stage] may thus stand anywhere in the file. Its own values are stored without
  // expansion.
  for (const Section& s : sections) {
    if (s.header == "stage")
      for (const auto& [k, v] : s.entries) settings[k] = v;
  }
  const std::string model = settings.count("model") ? settings["model"] : "";
  // A missing and an empty model are treated alike. Both end here, before the root is touched.
  if (model.empty()) {
    std::cerr << "winstage: " << description << " names no model ([stage] model=...)\n";
    return 2;
  }
  for (const Section& s : sections)
    if (s.header == "places")
      for (const auto& [k, v] : s.entries) places[k] = substitute(v, model);

  // The machine's own settings go in before the root is first used.
  std::error_code ec;
  // Tested before anything is created, so an existing file given as the root keeps its contents.
  if (fs::exists(root, ec) && !fs::is_directory(root, ec)) {
    std::cerr << "winstage: " << root << " exists and is not a folder\n";
    return 1;
  }
  // A failure is not reported here; without the folder, machine.conf cannot be opened and the
  // check on conf stops the run.
  fs::create_directories(root, ec);
  {
    // Rewritten on each run, with defaults for settings the description omits. The enclosing block
    // closes the stream, and so flushes it, before make_root is called.
    std::ofstream conf(root + "/machine.conf", std::ios::trunc);
    conf << "# The machine this folder stands for (written by winstage).\n"
         << "user=" << (settings.count("user") ? settings["user"] : "user") << "\n"
         << "computer=WINHOST\n"
         << "acp=" << (settings.count("acp") ? settings["acp"] : "1252") << "\n"
         << "oemcp=" << (settings.count("oemcp") ? settings["oemcp"] : "437") << "\n"
         << "locale=" << (settings.count("locale") ? settings["locale"] : "1033") << "\n";
    if (!conf) {
      std::cerr << "winstage: cannot write " << root << "/machine.conf\n";
      return 1;
    }
  }
  std::string why;
  if (winp::make_root(root, &why) != 0) {
    std::cerr << "winstage: " << why << "\n";
    return 1;
  }
  ::setenv("WINROOT", root.c_str(), 1);
  // Must follow the change of WINROOT and precede the map_path, ini, registry and spooler calls
  // below, which find the root through it.
  winp::root_reset();

  // Each place is checked and its folder made even if no deliverable goes there. This runs before
  // the other sections, so a place outside the root stops the run before any ini or registry entry
  // is written.
  for (const auto& [place, folder] : places) {
    winp::MappedPath m;
    if (winp::map_path(w(folder), m) != 0) {
      std::cerr << "winstage: place " << place << " (" << folder << ") is not a path inside the root\n";
      return 1;
    }
    fs::create_directories(m.host, ec);
  }

  // Applies sections in file order, so a later entry for the same ini key or registry value
  // replaces an earlier one.
  for (const Section& s : sections) {
    if (s.header.rfind("ini ", 0) == 0) {
      std::string target = s.header.substr(4);
      // The last " : " separates file from section, and the blanks keep a drive colon out of it:
      // "C:\Windows\T1.ini : TWAIN" splits into the path and "TWAIN". An empty section name fails
      // too, since trimming the header has removed the final blank.
      size_t colon = target.rfind(" : ");
      if (colon == std::string::npos) {
        std::cerr << "winstage: [" << s.header << "] needs \"<file> : <section>\"\n";
        return 2;
      }
      std::string file = substitute(trim(target.substr(0, colon)), model);
      // "{model}" is expanded in the file name and the values; section and key names are used as
      // written.
      std::string section = trim(target.substr(colon + 3));
      for (const auto& [k, v] : s.entries)
        if (!write_ini(file, section, k, substitute(v, model), err)) {
          std::cerr << "winstage: " << err << "\n";
          return 1;
        }
    } else if (s.header.rfind("registry ", 0) == 0) {
      std::vector<std::pair<std::string, std::string>> values;
      // write_registry does no expansion, so the values are expanded here and the path in the
      // call; value names stay as written.
      for (const auto& [k, v] : s.entries) values.emplace_back(k, substitute(v, model));
      if (!write_registry(substitute(trim(s.header.substr(9)), model), values, err)) {
        std::cerr << "winstage: " << err << "\n";
        return 1;
      }
    } else if (s.header.rfind("driver ", 0) == 0) {
      if (!add_driver(substitute(trim(s.header.substr(7)), model), s.entries, model, err)) {
        std::cerr << "winstage: " << err << "\n";
        return 1;
      }
    } else if (s.header.rfind("service ", 0) == 0) {
      // The machine's services, in the file the layer's service control reads.
      const std::string file = "C:\\Windows\\System32\\config\\services.ini";
      // The result is ignored because a second [service] section finds the folder already there,
      // which CreateDirectoryW reports as a failure.
      CreateDirectoryW(u"C:\\Windows\\System32\\config", nullptr);
      const std::string name = substitute(trim(s.header.substr(8)), model);
      for (const auto& [k, v] : s.entries)
        if (!write_ini(file, name, k, substitute(v, model), err)) {
          std::cerr << "winstage: " << err << "\n";
          return 1;
        }
    } else if (s.header.rfind("printer ", 0) == 0) {
      continue;  // after every driver
    } else if (s.header != "stage" && s.header != "places") {
      // [stage] and [places] were consumed above and pass silently. Any other header is an error,
      // so a misspelt section cannot go unnoticed.
      std::cerr << "winstage: unknown section [" << s.header << "]\n";
      return 2;
    }
  }

  // A second pass lets a [printer] stand before the [driver] it uses.
  for (const Section& s : sections)
    if (s.header.rfind("printer ", 0) == 0 &&
        !add_printer(substitute(trim(s.header.substr(8)), model), s.entries, model, err)) {
      std::cerr << "winstage: " << err << "\n";
      return 1;
    }

  // An empty manifest path means the root is staged without deliverables, as the fuzz harness
  // does.
  if (!manifest.empty()) {
    std::ifstream in(manifest);
    if (!in) {
      std::cerr << "winstage: cannot read " << manifest << "\n";
      return 1;
    }
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      if (trim(line).empty()) continue;
      std::vector<std::string> f;
      std::stringstream ss(line);
      std::string part;
      while (std::getline(ss, part, '\t')) f.push_back(part);
      // The fields are place, prefix mark, Windows name and built file, parted by tabs. getline
      // yields no part after a final tab, so a line with an empty fourth field counts three and is
      // refused.
      if (f.size() != 4) {
        std::cerr << "winstage: malformed manifest line: " << line << "\n";
        return 1;
      }
      const std::string& place = f[0];
      if (place == "none") continue;  // a deliverable the package has no place for
      // find is used so that an undefined place is reported; operator[] would add it with an empty
      // folder.
      auto it = places.find(place);
      if (it == places.end()) {
        std::cerr << "winstage: " << f[2] << " wants place \"" << place << "\", which " << description
                  << " does not define\n";
        return 1;
      }
      // With model T7415, "model" and "Velkor.dll" give "T7415Velkor.dll". Any other mark, such as
      // "-", leaves the name as it is.
      std::string name = (f[1] == "model" ? model : "") + f[2];
      if (!install_file(f[3], it->second + "\\" + name, err)) {
        std::cerr << "winstage: " << err << "\n";
        return 1;
      }
      // Counts copied files, leaving out blank lines and "none" entries.
      ++count;
    }
    std::cout << "winstage: installed " << count << " deliverable(s)\n";
  }
  // The fuzz harness looks for " is ready for " in this line as its sign of success, so a change
  // of wording must be made there too.
  std::cout << "winstage: root " << root << " is ready for " << model << "\n";
  return 0;
}

#ifndef WINSTAGE_NO_MAIN
// Prints the key's values, then calls itself for the subkeys. The caller keeps ownership of key;
// path is used just for the headings.
void show_key(HKEY key, const std::string& path) {
  // Buffers sized from the key itself, so no value is left out.
  DWORD max_name = 0, max_data = 0, max_sub = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &max_sub, nullptr, nullptr, &max_name, &max_data,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return;
  // The reported name lengths leave out the terminator, hence the extra character here and for sub
  // below. The spare bytes in data keep that buffer non-empty for a key without values.
  std::vector<WCHAR> name(max_name + 1);
  std::vector<BYTE> data(max_data + 2);
  bool header = false;
  for (DWORD index = 0;; ++index) {
    // The lengths go in as capacity and come back as used size, so they are set anew for each
    // value. Otherwise a short value would shrink the room for the next one.
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD data_len = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LONG rc = RegEnumValueW(key, index, name.data(), &name_len, nullptr, &type, data.data(), &data_len);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // The heading waits for the first value, so a key holding nothing but subkeys prints none.
    if (!header) {
      std::cout << "  [" << path << "]\n";
      header = true;
    }
    if (rc != ERROR_SUCCESS) {
      std::cout << "    (value " << index << " cannot be read: error " << rc << ")\n";
      continue;
    }
    std::string vname = name_len ? winp::u16_to_utf8(std::u16string(name.data(), name_len)) : "@";
    std::cout << "    " << vname << " = ";
    // A REG_DWORD of another length falls through to the size-only form below.
    if (type == REG_DWORD && data_len == 4) {
      DWORD d;
      std::memcpy(&d, data.data(), 4);
      std::cout << "dword:" << d;
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // Works in whole UTF-16 units and then strips the stored terminators: the 6 bytes of "sz:ab"
      // become 3 units and print as "ab".
      std::u16string text(data_len / 2, u'\0');
      std::memcpy(text.data(), data.data(), text.size() * 2);
      while (!text.empty() && text.back() == 0) text.pop_back();
      std::cout << "sz:" << winp::u16_to_utf8(text);
    } else {
      std::cout << "type " << type << ", " << data_len << " bytes";
    }
    std::cout << "\n";
  }
  std::vector<WCHAR> sub(max_sub + 1);
  for (DWORD i = 0;; ++i) {
    DWORD sub_len = static_cast<DWORD>(sub.size());
    LONG rc = RegEnumKeyExW(key, i, sub.data(), &sub_len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    HKEY child;
    if (RegOpenKeyExW(key, sub.data(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
      // The child is closed after its whole subtree is printed, so one handle per level is open at
      // a time.
      show_key(child, path + "\\" + winp::u16_to_utf8(std::u16string(sub.data(), sub_len)));
      RegCloseKey(child);
    }
  }
}

// Points the process at an existing root and reads it without staging anything; a root that
// root_ok rejects gives 1 and the reason.
int show(const std::string& root) {
  ::setenv("WINROOT", root.c_str(), 1);
  winp::root_reset();
  std::string why;
  if (!winp::root_ok(&why)) {
    std::cerr << "winstage: " << why << "\n";
    return 1;
  }
  std::cout << "Files of the machine (drive C:):\n";
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root + "/c"); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::u16string winpath;
    // Files that have no Windows path are left out of the list.
    if (!winp::host_to_win(it->path().string(), winpath)) continue;
    lines.push_back("  " + winp::u16_to_utf8(winpath) + "  (" + std::to_string(it->file_size()) + " bytes)");
  }
  // Directory iteration has no set order, so sorting keeps the output the same from run to run.
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) std::cout << l << "\n";
  for (auto& entry : fs::directory_iterator(root + "/c/Windows")) {
    // Takes ini files directly in the Windows folder; services.ini lies deeper and appears in the
    // file list alone.
    if (entry.path().extension() == ".ini") {
      std::cout << "\nDriver ini file " << entry.path().filename().string() << ":\n";
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) std::cout << "  " << line << "\n";
    }
  }
  std::cout << "\nRegistry:\n";
  show_key(HKEY_LOCAL_MACHINE, "HKLM");
  show_key(HKEY_CURRENT_USER, "HKCU");
  return 0;
}

int usage() {
  std::cerr << "usage: winstage --root DIR --description FILE [--manifest FILE]\n"
               "       winstage --show DIR\n";
  return 2;
}
#endif  // WINSTAGE_NO_MAIN

}  // namespace

// The stager's work without its command line, for the description fuzz harness.
int winstage_stage(const std::string& root, const std::string& description, const std::string& manifest) {
  // stage has internal linkage, so this is the way in for other sources. With WINSTAGE_NO_MAIN
  // defined, show and main are left out and the harness can bring its own entry point.
  return stage(root, description, manifest);
}

#ifndef WINSTAGE_NO_MAIN
int main(int argc, char** argv) {
  std::string root, description, manifest, show_root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value. When none follows it returns false, the remaining tests
    // fail as well, and the loop ends in usage().
    auto next = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--root" && next(root)) continue;
    if (a == "--description" && next(description)) continue;
    if (a == "--manifest" && next(manifest)) continue;
    if (a == "--show" && next(show_root)) continue;
    return usage();
  }
  // --show wins if staging options are given too. Paths for the root are made absolute so that
  // WINROOT does not depend on the current folder.
  if (!show_root.empty()) return show(fs::absolute(show_root).string());
  if (root.empty() || description.empty()) return usage();
  return stage(fs::absolute(root).string(), description, manifest);
}
#endif  // WINSTAGE_NO_MAIN
