#include "settings_file.h"

#include <win/kernel.h>
#include <win/shell.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

const char16_t kVendorFolder[] = u"\\TESSARO";
const char16_t kModelFolder[] = u"\\TESSARO\\T7415\\";
const char16_t kFileName[] = u"T7415settings.dat";
const char kVersionText[] = "1.001";  // stored with its zero byte

// Bytes of a start tag besides name, type and the two numbers (each at most 11 characters).
const size_t kTagOverhead = sizeof("<object:,type:,len:,childobjs:>") - 1 + 2 * 11;

size_t Length16(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A name as the file stores it: UTF-8 of at most 127 bytes. Text that is no valid UTF-16 is
// refused, so two different names never meet in one stored name.
bool NameToUtf8(const WCHAR* name, char out[SETTINGS_NAME_BYTES]) {
  if (!name) return false;
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, out, SETTINGS_NAME_BYTES, nullptr,
                              nullptr);
  if (n <= 0) {
    out[0] = 0;
    return false;
  }
  return true;
}

// The reader ends a start tag at the first ">" once "childobjs" or "endobj" was seen, and ends the
// name at the first comma followed by "type": a name with either would not read back.
bool NameReadsBack(const char* utf8) {
  return std::strchr(utf8, '>') == nullptr && std::strstr(utf8, ",type") == nullptr;
}

bool TypeReadsBack(const char* type) {
  size_t n = std::strlen(type);
  if (n == 0 || n >= SETTINGS_TYPE_BYTES) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(type[i]);
    if (c < 0x21 || c > 0x7E || c == ',' || c == '>' || c == '<') return false;
  }
  return true;
}

std::unique_ptr<SettingsObject> MakeObject(const char* name, const char* type, const void* payload,
                                           LONG length, LONG child_count) {
  auto o = std::make_unique<SettingsObject>();
  std::snprintf(o->name, sizeof(o->name), "%s", name);
  std::snprintf(o->type, sizeof(o->type), "%s", type);
  o->payload_length = length;
  o->child_count = child_count;
  if (length > 0) {
    o->payload.reset(new BYTE[static_cast<size_t>(length) + SETTINGS_PAYLOAD_SLACK]());
    if (payload) std::memcpy(o->payload.get(), payload, static_cast<size_t>(length));
  }
  return o;
}

// A decimal number as the C runtime's atoi reads it (leading blanks, a sign, digits, anything
// after them ignored, no digits reading as 0), but refusing values beyond 32 bits.
bool ParseNumber(const std::string& s, LONG* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<LONG>(v);
  return true;
}

// Keeps the first 127 bytes of a value of at most 128; a longer one does not parse.
bool KeepValue(const std::string& t, size_t from, size_t length, char* out) {
  if (length > SETTINGS_NAME_BYTES) return false;
  if (length > SETTINGS_NAME_BYTES - 1) length = SETTINGS_NAME_BYTES - 1;
  std::memcpy(out, t.data() + from, length);
  out[length] = 0;
  return true;
}

// The start tag the saver writes for `o`, without its angle brackets.
std::string StartTagText(const SettingsObject& o) {
  char tag[3 * SETTINGS_NAME_BYTES + 64];
  int n = std::snprintf(tag, sizeof(tag), "%s:%s,%s:%s,%s:%d,%s:%d", "object", o.name, "type", o.type, "len",
                        static_cast<int>(o.payload_length), "childobjs", static_cast<int>(o.child_count));
  return std::string(tag, n > 0 ? static_cast<size_t>(n) : 0);
}

// A start tag's text (the comma that ends the last value already appended) into `o`: the name up
// to the first comma followed by "type", then three values each after the next ":" up to the next
// ",". False for text the loader cannot use; the load ends there.
bool ParseStartTag(const std::string& t, SettingsObject& o) {
  if (t.compare(0, 6, "object") != 0) return false;
  size_t colon = t.find(':');
  if (colon == std::string::npos) return false;
  size_t start = colon + 1, end = start;
  for (;; ++end) {
    end = t.find(',', end);
    if (end == std::string::npos) return false;
    if (t.compare(end + 1, 4, "type") == 0) break;
  }
  if (!KeepValue(t, start, end - start, o.name)) return false;

  char values[3][SETTINGS_NAME_BYTES] = {};
  size_t pos = end + 1;
  for (char* value : values) {
    colon = t.find(':', pos);
    if (colon == std::string::npos) return false;
    size_t v = colon + 1, length;
    if (v < t.size() && t[v] == ',') {
      // A run of commas: the value is the run less one, the next value starts after it.
      size_t run = t.find_first_not_of(',', v);
      if (run == std::string::npos) run = t.size();
      length = run - v - 1;
      pos = run;
    } else {
      size_t comma = t.find(',', v);
      if (comma == std::string::npos) return false;
      length = comma - v;
      pos = comma + 1;
    }
    if (!KeepValue(t, v, length, value)) return false;
  }
  std::memcpy(o.type, values[0], sizeof(o.type));
  if (!ParseNumber(values[1], &o.payload_length) || !ParseNumber(values[2], &o.child_count)) return false;
  // The saver writes the object back with this tag: it must fit the reader's tag text.
  return StartTagText(o).size() <= SETTINGS_TAG_BYTES;
}

// The loader's state machine. Pieces of input may end anywhere: state, tag text and payload
// position carry over. A file cut short, with end tags missing or extra, or with objects after the
// root's end, gives the tree as far as it goes; a tag the loader cannot use ends the load there.
class SettingsParser {
 public:
  explicit SettingsParser(long long total) : remaining_(total) {}

  void Feed(const BYTE* p, size_t n) {
    for (size_t i = 0; i < n && !stopped_;) {
      if (state_ == kPayload) {
        size_t want = static_cast<size_t>(current_->payload_length - payload_pos_);
        size_t take = want < n - i ? want : n - i;
        std::memcpy(current_->payload.get() + payload_pos_, p + i, take);
        payload_pos_ += static_cast<LONG>(take);
        remaining_ -= static_cast<long long>(take);
        i += take;
        if (payload_pos_ == current_->payload_length) state_ = kBetween;
        continue;
      }
      char c = static_cast<char>(p[i++]);
      --remaining_;
      if (state_ == kBetween) {
        if (c == '<') {
          text_.clear();
          state_ = kTag;
        }
        continue;
      }
      if (c == '>' &&
          (text_.find("childobjs") != std::string::npos || text_.find("endobj") != std::string::npos)) {
        text_ += ',';
        Handle();
        continue;
      }
      if (text_.size() >= SETTINGS_TAG_BYTES) {
        stopped_ = true;
        continue;
      }
      text_ += c;
    }
  }

  // The tree read; a payload cut by the end of the file keeps its length, the rest zeros.
  std::unique_ptr<SettingsObject> Finish() { return std::move(root_); }
  // Whether the load ended early at a tag it could not use.
  bool stopped() const { return stopped_; }

 private:
  enum State { kBetween, kTag, kPayload };

  void Handle() {
    state_ = kBetween;
    if (text_.compare(0, 6, "endobj") == 0) {
      // Closing the root leaves it current: objects after it become its children.
      if (current_ && current_->parent) {
        current_ = current_->parent;
        --depth_;
      }
      return;
    }
    if (depth_ >= SETTINGS_MAX_DEPTH) {
      stopped_ = true;
      return;
    }
    auto o = std::make_unique<SettingsObject>();
    if (!ParseStartTag(text_, *o)) {
      stopped_ = true;
      return;
    }
    if (o->payload_length > 0) {
      // Checked against what is left of the file before anything is allocated.
      if (o->payload_length - remaining_ > SETTINGS_MAX_MISSING_PAYLOAD) {
        stopped_ = true;
        return;
      }
      o->payload.reset(new (std::nothrow)
                           BYTE[static_cast<size_t>(o->payload_length) + SETTINGS_PAYLOAD_SLACK]());
      if (!o->payload) {
        stopped_ = true;
        return;
      }
    }
    SettingsObject* made = o.get();
    if (current_) {
      o->parent = current_;
      current_->children.push_back(std::move(o));
    } else {
      root_ = std::move(o);
    }
    current_ = made;
    ++depth_;
    if (made->payload_length > 0) {
      payload_pos_ = 0;
      state_ = kPayload;
    }
  }

  State state_ = kBetween;
  std::string text_;
  bool stopped_ = false;
  std::unique_ptr<SettingsObject> root_;
  SettingsObject* current_ = nullptr;
  int depth_ = 0;
  LONG payload_pos_ = 0;
  long long remaining_;  // input bytes not consumed yet
};

// Counts that agree with the children and no negative numbers, all the way down.
bool Sound(const SettingsObject& o) {
  if (o.payload_length < 0 || o.child_count < 0 || static_cast<size_t>(o.child_count) != o.children.size())
    return false;
  for (const auto& c : o.children)
    if (!Sound(*c)) return false;
  return true;
}

size_t EstimateSize(const SettingsObject& o) {
  size_t n = 512 + (o.payload_length > 0 ? static_cast<size_t>(o.payload_length) : 0);
  for (const auto& c : o.children) n += EstimateSize(*c);
  return n;
}

// An object with both a payload and children keeps both, and children are written whatever the
// count says, so that every tree the loader gives reads back as itself.
void Format(const SettingsObject& o, std::string& out) {
  out += '<';
  out += StartTagText(o);
  out += '>';
  if (o.payload_length <= 0)
    out += '\n';
  else if (o.payload)
    out.append(reinterpret_cast<const char*>(o.payload.get()), static_cast<size_t>(o.payload_length));
  else
    out.append(static_cast<size_t>(o.payload_length), '\0');
  for (const auto& c : o.children) Format(*c, out);
  out += "<endobj>\n";
}

bool WriteWhole(HANDLE h, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = bytes.size() - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size() - done);
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// Temporary files of a save: the prefix GetTempFileNameW puts before its number.
const WCHAR kTempPrefix[] = u"T74";

// The temporary files that writers killed before their rename left in the folder. Called under
// the file's lock; a file still open in a living writer (no delete sharing) refuses the delete
// and stays.
void RemoveStaleTemps(const WCHAR* folder) {
  std::u16string dir(folder, Length16(folder));
  dir += u'\\';
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((dir + kTempPrefix + u"*.tmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      DeleteFileW((dir + std::u16string(found.cFileName, Length16(found.cFileName))).c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// Copies the file as it is to its kept name (one generation). True when there is nothing to keep.
bool KeepAside(const WCHAR* path) {
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return true;
  WCHAR kept[SETTINGS_PATH_CHARS + 4];
  return SettingsKeptPath(path, kept) && CopyFileW(path, kept, FALSE) != 0;
}

// How long a store operation waits for another process's write.
const DWORD kLockWaitMs = 30000;

}  // namespace

bool SettingsKeptPath(const WCHAR* path, WCHAR out[SETTINGS_PATH_CHARS + 4]) {
  if (!path || !out) return false;
  size_t n = Length16(path);
  if (n == 0 || n >= SETTINGS_PATH_CHARS) return false;
  std::memcpy(out, path, n * sizeof(WCHAR));
  std::memcpy(out + n, u".bad", 5 * sizeof(WCHAR));
  return true;
}

// One named mutex per file, in the machine-wide namespace: the spooler's calls and the user's
// dialogs may run in different sessions. The name is a hash of the path in capitals, since the
// same file may be named with different case.
SettingsFileLock::SettingsFileLock(const WCHAR* path) {
  if (!path) return;
  std::u16string upper(path, Length16(path));
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  unsigned long long hash = 14695981039346656037ull;
  for (char16_t c : upper) {
    hash = (hash ^ (c & 0xFF)) * 1099511628211ull;
    hash = (hash ^ (c >> 8)) * 1099511628211ull;
  }
  char16_t name[64] = u"Global\\T7415settings.";
  size_t at = Length16(name);
  for (int shift = 60; shift >= 0; shift -= 4) name[at++] = u"0123456789ABCDEF"[(hash >> shift) & 15];
  name[at] = 0;
  mutex_ = CreateMutexW(nullptr, FALSE, name);
  if (!mutex_) return;
  // An abandoned lock is ours all the same: its holder died, and the file it replaces only by a
  // rename is whole.
  DWORD wait = WaitForSingleObject(mutex_, kLockWaitMs);
  held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

SettingsFileLock::~SettingsFileLock() {
  if (held_) ReleaseMutex(mutex_);
  if (mutex_) CloseHandle(mutex_);
}

bool SettingsFileAccess::GetSettingsFilePath(WCHAR out[SETTINGS_PATH_CHARS]) {
  if (!out) return false;
  out[0] = 0;
  WCHAR appdata[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appdata) != S_OK) return false;
  std::u16string base(appdata, Length16(appdata));
  // Folder creation results are not checked: the folders usually exist already.
  CreateDirectoryW((base + kVendorFolder).c_str(), nullptr);
  std::u16string folder = base + kModelFolder;
  CreateDirectoryW(folder.c_str(), nullptr);
  std::u16string path = folder + kFileName;
  // A cut path would name another file.
  if (path.size() >= SETTINGS_PATH_CHARS) return false;
  std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return true;
}

SettingsTree* SettingsFileAccess::LoadSettingsFile(const WCHAR* path) {
  if (!path || !*path || Length16(path) >= SETTINGS_PATH_CHARS) return nullptr;
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
    // Made under the lock, so a new file never lands over one another process has just written.
    SettingsFileLock lock(path);
    if (!lock.held()) return nullptr;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES && !CreateSettingsFile(path)) return nullptr;
  }
  // Delete sharing lets a concurrent save replace the file while it is being read.
  HANDLE h =
      CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size = {};
  bool ok = GetFileSizeEx(h, &size) != 0;
  SettingsParser parser(size.QuadPart);
  std::string bytes;  // to tell whether the file is exactly what a save of its tree writes
  BYTE piece[1024];
  try {
    while (ok) {
      DWORD got = 0;
      if (!ReadFile(h, piece, sizeof(piece), &got, nullptr)) ok = false;
      if (!ok || got == 0) break;
      parser.Feed(piece, got);
      bytes.append(reinterpret_cast<const char*>(piece), got);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  CloseHandle(h);
  // A file that could not be read is no tree: nothing may be written over it.
  if (!ok) return nullptr;

  auto* tree = new (std::nothrow) SettingsTree;
  if (!tree) return nullptr;
  std::memcpy(tree->path, path, (Length16(path) + 1) * sizeof(WCHAR));
  bool stopped = parser.stopped();
  tree->root = parser.Finish();
  if (!tree->root) {
    tree->whole = bytes.empty();
  } else {
    std::string again;
    try {
      again.reserve(bytes.size());
      Format(*tree->root, again);
    } catch (const std::bad_alloc&) {
      again.clear();
    }
    tree->whole = !stopped && Sound(*tree->root) && again == bytes;
  }
  return tree;
}

bool SettingsFileAccess::CreateSettingsFile(const WCHAR* path) {
  if (!path || !*path || Length16(path) >= SETTINGS_PATH_CHARS) return false;
  SettingsFileLock lock(path);
  if (!lock.held()) return false;
  // A file with anything in it is kept before the new one replaces it.
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (GetFileAttributesExW(path, GetFileExInfoStandard, &info) && (info.nFileSizeLow || info.nFileSizeHigh) &&
      !KeepAside(path))
    return false;
  SettingsTree tree;
  std::memcpy(tree.path, path, (Length16(path) + 1) * sizeof(WCHAR));
  tree.root = MakeObject("cfgobj", "null", nullptr, 0, 1);
  auto version = MakeObject("version", "string", kVersionText, sizeof(kVersionText), 0);
  version->parent = tree.root.get();
  tree.root->children.push_back(std::move(version));
  return SaveSettingsFile(&tree);
}

bool SettingsFileAccess::SaveSettingsFile(const SettingsTree* tree) {
  if (!tree || !tree->root || !tree->path[0]) return false;
  std::string bytes;
  try {
    bytes.reserve((EstimateSize(*tree->root) / 1024 + 1) * 1024);
    Format(*tree->root, bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }

  SettingsFileLock lock(tree->path);
  if (!lock.held()) return false;
  // The new content goes to a file of its own beside the old one, which it replaces only once it
  // is complete: a crash or a full disk leaves the previous file whole, and a reader sees either.
  WCHAR folder[SETTINGS_PATH_CHARS] = {u'.'};
  size_t slash = Length16(tree->path);
  while (slash > 0 && tree->path[slash - 1] != u'\\' && tree->path[slash - 1] != u'/') --slash;
  if (slash > 1) {
    std::memcpy(folder, tree->path, (slash - 1) * sizeof(WCHAR));
    folder[slash - 1] = 0;
  }
  RemoveStaleTemps(folder);
  if (!tree->whole) {
    if (!KeepAside(tree->path)) return false;
    tree->whole = true;  // the file now holds what this tree writes; keep the damaged one only once
  }
  WCHAR temp[MAX_PATH] = {};
  if (GetTempFileNameW(folder, kTempPrefix, 0, temp) == 0) return false;
  // No delete sharing while it is written: a writer's cleanup leaves a living writer's file alone.
  HANDLE h = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = h != INVALID_HANDLE_VALUE;
  if (ok) {
    ok = WriteWhole(h, bytes);
    ok = CloseHandle(h) && ok;
  }
  if (ok) ok = MoveFileExW(temp, tree->path, MOVEFILE_REPLACE_EXISTING) != 0;
  if (!ok) DeleteFileW(temp);
  return ok;
}

void SettingsFileAccess::FreeSettingsTree(SettingsTree* tree) { delete tree; }

SettingsObject* SettingsFileAccess::FindChildObject(SettingsObject* object, const WCHAR* name) {
  char utf8[SETTINGS_NAME_BYTES];
  if (!object || !NameToUtf8(name, utf8) || object->child_count <= 0) return nullptr;
  for (const auto& c : object->children)
    if (std::strcmp(c->name, utf8) == 0) return c.get();
  return nullptr;
}

SettingsObject* SettingsFileAccess::AddChildObject(SettingsObject* object, const WCHAR* name,
                                                   const char* type, const void* payload,
                                                   LONG payload_length) {
  char utf8[SETTINGS_NAME_BYTES];
  if (!object || !type || payload_length < 0 || !NameToUtf8(name, utf8)) return nullptr;
  // Everything written must read back as the same object, or the whole file is lost to the reader.
  if (!NameReadsBack(utf8) || !TypeReadsBack(type)) return nullptr;
  if (std::strlen(utf8) + std::strlen(type) + kTagOverhead > SETTINGS_TAG_BYTES) return nullptr;
  if (object->child_count == INT_MAX) return nullptr;
  std::unique_ptr<SettingsObject> child;
  try {
    child = MakeObject(utf8, type, payload, payload_length, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  child->parent = object;
  object->children.push_back(std::move(child));
  ++object->child_count;
  return object->children.back().get();
}

bool SettingsFileAccess::RemoveChildObject(SettingsObject* object, const WCHAR* name) {
  char utf8[SETTINGS_NAME_BYTES];
  if (!object || !NameToUtf8(name, utf8) || object->child_count <= 0) return false;
  for (auto it = object->children.begin(); it != object->children.end(); ++it) {
    if (std::strcmp((*it)->name, utf8) != 0) continue;
    object->children.erase(it);
    --object->child_count;
    return true;
  }
  return false;
}

int SettingsFileAccess::ListChildNames(const SettingsObject* object, WCHAR** buffers, int max_count,
                                       int width) {
  if (!object || !buffers || max_count <= 0 || width <= 0 || object->child_count <= 0) return 0;
  int n = 0;
  for (const auto& c : object->children) {
    if (n >= max_count) break;
    WCHAR* out = buffers[n];
    if (!out) break;
    std::u16string wide(SETTINGS_NAME_BYTES, u'\0');
    int got = MultiByteToWideChar(CP_UTF8, 0, c->name, -1, wide.data(), SETTINGS_NAME_BYTES);
    size_t len = got > 0 ? static_cast<size_t>(got - 1) : 0;
    // A name written by other means may not fit; it is cut, never split inside a surrogate pair.
    if (len > static_cast<size_t>(width - 1)) {
      len = static_cast<size_t>(width - 1);
      if (len > 0 && wide[len - 1] >= 0xD800 && wide[len - 1] <= 0xDBFF) --len;
    }
    std::memcpy(out, wide.data(), len * sizeof(WCHAR));
    out[len] = 0;
    ++n;
  }
  return n;
}
