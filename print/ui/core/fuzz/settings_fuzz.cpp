// The settings file reader and the stores on arbitrary file contents. Whatever the file holds:
// the stores' readers answer consistently and write nothing; a file that loads saves back as the
// same tree (byte for byte when it loaded whole, after keeping the old file aside when it did
// not); and after a Prepare the file has its version and branches.
#include <win/kernel.h>
#include <winp/base.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_root.h"
#include "settings_file.h"
#include "settings_stores.h"

namespace {

using winp::fuzz::kMaxInput;

struct Paths {
  WCHAR path[SETTINGS_PATH_CHARS];
  std::string file, kept;
};

std::string HostOf(const WCHAR* win) {
  winp::MappedPath m;
  FUZZ_CHECK(winp::map_path(win, m) == 0);
  return m.host;
}

const Paths& paths() {
  static const Paths* p = [] {
    winp::fuzz::root();
    auto* out = new Paths;
    FUZZ_CHECK(SettingsFileAccess().GetSettingsFilePath(out->path));
    WCHAR kept[SETTINGS_PATH_CHARS + 4];
    FUZZ_CHECK(SettingsKeptPath(out->path, kept));
    out->file = HostOf(out->path);
    out->kept = HostOf(kept);
    return out;
  }();
  return *p;
}

bool Exists(const std::string& host) {
  std::FILE* f = std::fopen(host.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool Same(const SettingsObject& a, const SettingsObject& b) {
  if (std::strcmp(a.name, b.name) != 0 || std::strcmp(a.type, b.type) != 0 || a.child_count != b.child_count ||
      a.payload_length != b.payload_length || a.children.size() != b.children.size())
    return false;
  if (a.payload_length > 0 &&
      std::memcmp(a.payload.get(), b.payload.get(), static_cast<size_t>(a.payload_length) + SETTINGS_PAYLOAD_SLACK) != 0)
    return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (b.children[i]->parent != &b || !Same(*a.children[i], *b.children[i])) return false;
  return true;
}

bool Sound(const SettingsObject& o) {
  if (o.payload_length < 0 || o.child_count < 0 || static_cast<size_t>(o.child_count) != o.children.size())
    return false;
  for (const auto& c : o.children)
    if (!Sound(*c)) return false;
  return true;
}

// Every reading operation of the three stores, on whatever the file holds.
void ReadStores() {
  FavoriteStore favorites;
  CustomPaperStore papers;
  WatermarkStore marks;
  SettingsStore* stores[] = {&favorites, &papers, &marks};
  NameList* list = CreateNameList();
  FUZZ_CHECK(list != nullptr);
  for (SettingsStore* store : stores) {
    int count = store->Count();
    FUZZ_CHECK(count >= 0 && count <= NAME_LIST_COUNT);
    for (int i = 0; i < list->count; ++i) std::memset(list->names[i], 0, list->width * sizeof(WCHAR));
    int listed = store->List(list->names, list->count);
    FUZZ_CHECK(listed == count);
    FUZZ_CHECK(store->List(list->names, 1) == (count > 0 ? 1 : 0));
    for (int i = 0; i < listed; ++i) FUZZ_CHECK(list->names[i][list->width - 1] == 0);
    // Each store call reads the whole file: a few entries show how records are read.
    for (int i = 0; i < listed && i < 3; ++i) {
      if (store == &favorites) {
        DriverDevmode record;
        PrivateDevmode* priv = nullptr;
        DEVMODEW* pub = nullptr;
        FavoriteContext into{&record, &priv, &pub};
        if (favorites.Get(list->names[i], &into, 0)) FUZZ_CHECK(priv == &record.priv && pub == &record.dm);
        favorites.Get(list->names[i], nullptr, 0);
      } else if (store == &papers) {
        CustomPaperRecord paper;
        papers.Get(list->names[i], &paper, 0);
      } else {
        BYTE mark[sizeof(WatermarkRecord)];
        marks.Get(list->names[i], mark, sizeof(mark));
        marks.Get(list->names[i], mark, 1);
      }
    }
  }
  FreeNameList(list);
  CustomPaperRecord found;
  FindCustomPaperByCode(300, &found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const Paths& p = paths();
  std::remove(p.kept.c_str());
  winp::fuzz::replace_file(p.file, data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);

  ReadStores();
  FUZZ_CHECK(winp::fuzz::read_file(p.file) == input);  // readers never write
  FUZZ_CHECK(!Exists(p.kept));

  SettingsFileAccess files;
  SettingsTree* first = files.LoadSettingsFile(p.path);
  FUZZ_CHECK(first != nullptr);
  if (first->root) {
    const bool whole = first->whole;
    FUZZ_CHECK(files.SaveSettingsFile(first));
    if (whole) {
      FUZZ_CHECK(winp::fuzz::read_file(p.file) == input);
      FUZZ_CHECK(!Exists(p.kept));
    } else {
      FUZZ_CHECK(winp::fuzz::read_file(p.kept) == input);
    }
    SettingsTree* again = files.LoadSettingsFile(p.path);
    FUZZ_CHECK(again && again->root);
    FUZZ_CHECK(Same(*first->root, *again->root));
    // Once saved, the file is what its tree writes: only unsound counts or lengths remain.
    FUZZ_CHECK(again->whole == Sound(*first->root));
    files.FreeSettingsTree(again);
  } else {
    FUZZ_CHECK(first->whole == input.empty());
  }
  files.FreeSettingsTree(first);

  if (PrepareSettingsFile()) {
    SettingsTree* prepared = files.LoadSettingsFile(p.path);
    FUZZ_CHECK(prepared && prepared->root);
    SettingsObject* root = prepared->root.get();
    FUZZ_CHECK(files.FindChildObject(root, u"version"));
    SettingsObject* ui = files.FindChildObject(root, u"UIParam");
    FUZZ_CHECK(ui);
    for (const char16_t* branch : {u"savesetting", u"cursetting", u"cuspapersetting", u"watermarksetting"})
      FUZZ_CHECK(files.FindChildObject(ui, branch));
    files.FreeSettingsTree(prepared);
    CustomPaperRecord paper;
    std::memset(&paper, 0, sizeof(paper));
    paper.PaperCode = 0x1234;
    CustomPaperStore papers;
    if (papers.Add(u"fuzz", &paper, 0) == 1) {
      CustomPaperRecord got;
      FUZZ_CHECK(papers.Get(u"fuzz", &got, 0) == 1 && got.PaperCode == 0x1234);
    }
  }
  return 0;
}
