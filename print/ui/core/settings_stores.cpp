#include "settings_stores.h"

#include <win/kernel.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "devmode_merge.h"
#include "paper.h"

namespace {

const WCHAR kUiParam[] = u"UIParam";
const WCHAR kVersion[] = u"version";
const WCHAR kFavorites[] = u"savesetting";
const WCHAR kCurrent[] = u"cursetting";
const WCHAR kCustomPapers[] = u"cuspapersetting";
const WCHAR kWatermarks[] = u"watermarksetting";
const char kEntryType[] = "binary";
const char kBranchType[] = "null";

// FindCustomPaper (paper sizes) reads the custom papers from this store.
struct InstallCustomPaperSource {
  InstallCustomPaperSource() { SetCustomPaperSource(&FindPreparedCustomPaper); }
} g_install_custom_paper_source;

// The name as an entry field. A name of 32 characters or more is refused: cut to 31 it could
// meet another entry's name.
bool CopyStoreName(const WCHAR* name, WCHAR field[SETTINGS_STORE_NAME_CHARS]) {
  if (!name) return false;
  int n = 0;
  while (name[n]) {
    if (n >= SETTINGS_STORE_NAME_CHARS - 1) return false;
    field[n] = name[n];
    ++n;
  }
  field[n] = 0;
  return true;
}

// Loads the file and runs `work` on one branch under "UIParam"; 0 when the file cannot be read or
// the branch is missing. `work` saves the tree itself when it changed it; an operation that may
// write holds the file's lock from the load to the save, so no other writer's change is lost.
template <class Work>
int OnBranch(const WCHAR* branch, bool writes, Work&& work) {
  SettingsFileAccess files;
  WCHAR path[SETTINGS_PATH_CHARS];
  if (!files.GetSettingsFilePath(path)) return 0;
  std::unique_ptr<SettingsFileLock> lock;
  if (writes) {
    lock = std::make_unique<SettingsFileLock>(path);
    if (!lock->held()) return 0;
  }
  SettingsTree* tree = files.LoadSettingsFile(path);
  if (!tree) return 0;
  SettingsObject* ui = tree->root ? files.FindChildObject(tree->root.get(), kUiParam) : nullptr;
  SettingsObject* b = ui ? files.FindChildObject(ui, branch) : nullptr;
  int result = b ? work(files, *tree, *b) : 0;
  files.FreeSettingsTree(tree);
  return result;
}

// Stores `length` bytes under `name`, replacing (and so moving to the end) an entry of that name.
int AddEntry(const WCHAR* branch, const WCHAR* name, const void* data, int length) {
  WCHAR field[SETTINGS_STORE_NAME_CHARS];
  if (!CopyStoreName(name, field) || length < 0 || (!data && length > 0)) return 0;
  return OnBranch(branch, true, [&](SettingsFileAccess& files, SettingsTree& tree, SettingsObject& b) {
    files.RemoveChildObject(&b, field);
    if (!files.AddChildObject(&b, field, kEntryType, data, length)) return 0;
    return files.SaveSettingsFile(&tree) ? 1 : 0;
  });
}

int RemoveEntry(const WCHAR* branch, const WCHAR* name) {
  WCHAR field[SETTINGS_STORE_NAME_CHARS];
  if (!CopyStoreName(name, field)) return 0;
  return OnBranch(branch, true, [&](SettingsFileAccess& files, SettingsTree& tree, SettingsObject& b) {
    if (!files.RemoveChildObject(&b, field)) return 0;
    return files.SaveSettingsFile(&tree) ? 1 : 0;
  });
}

// 1 when the entry exists with exactly `length` bytes; copied to `out` when given.
int GetEntry(const WCHAR* branch, const WCHAR* name, void* out, int length) {
  WCHAR field[SETTINGS_STORE_NAME_CHARS];
  if (!CopyStoreName(name, field) || length < 0) return 0;
  return OnBranch(branch, false, [&](SettingsFileAccess& files, SettingsTree&, SettingsObject& b) {
    SettingsObject* entry = files.FindChildObject(&b, field);
    if (!entry || entry->payload_length != length) return 0;
    if (out && length > 0) std::memcpy(out, entry->payload.get(), static_cast<size_t>(length));
    return 1;
  });
}

// Callers size their listing by the count, in name lists of 32: a branch written by other means
// with more entries is counted and listed as its first 32, and one whose count (from a damaged
// file) is 0 or less has none to list or find, so the two always agree.
int ListEntries(const WCHAR* branch, WCHAR** names, int max_count) {
  return OnBranch(branch, false, [&](SettingsFileAccess& files, SettingsTree&, SettingsObject& b) {
    int count = b.child_count <= 0                        ? 0
                : b.children.size() < NAME_LIST_COUNT ? static_cast<int>(b.children.size())
                                                      : NAME_LIST_COUNT;
    if (!names) return count;
    return files.ListChildNames(&b, names, max_count < count ? max_count : count, NAME_LIST_WIDTH);
  });
}

int CountEntries(const WCHAR* branch) { return ListEntries(branch, nullptr, 0); }

bool PackFavorite(const void* data, FavoriteRecord* record) {
  const auto* context = static_cast<const FavoriteContext*>(data);
  if (!context || !context->private_part || !context->public_part) return false;
  std::memset(record, 0, sizeof(*record));
  return PackSettingsRecord(*context->private_part, *context->public_part, record, sizeof(*record));
}

// Version, "UIParam" and the branches, with or without the watermarks.
bool PrepareBranches(bool with_watermarks) {
  SettingsFileAccess files;
  WCHAR path[SETTINGS_PATH_CHARS];
  if (!files.GetSettingsFilePath(path)) return false;
  SettingsFileLock lock(path);
  if (!lock.held()) return false;
  SettingsTree* tree = files.LoadSettingsFile(path);
  if (!tree) return false;
  if (!tree->root || !files.FindChildObject(tree->root.get(), kVersion)) {
    // Not a file of ours: a new one takes its place (written whole before it replaces it), and
    // the old one is kept beside it.
    files.FreeSettingsTree(tree);
    if (!files.CreateSettingsFile(path)) return false;
    tree = files.LoadSettingsFile(path);
    if (!tree) return false;
    if (!tree->root) {
      files.FreeSettingsTree(tree);
      return false;
    }
  }
  bool changed = false;
  auto ensure = [&](SettingsObject* parent, const WCHAR* name) -> SettingsObject* {
    if (!parent) return nullptr;
    if (SettingsObject* o = files.FindChildObject(parent, name)) return o;
    changed = true;
    // A parent whose count (from a damaged file) stays 0 or less hides the new child too: the
    // file cannot be mended this way, and every Prepare would only add more.
    SettingsObject* made = files.AddChildObject(parent, name, kBranchType, nullptr, 0);
    return made && files.FindChildObject(parent, name) == made ? made : nullptr;
  };
  SettingsObject* ui = ensure(tree->root.get(), kUiParam);
  bool ok = ensure(ui, kFavorites) && ensure(ui, kCurrent) && ensure(ui, kCustomPapers) &&
            (!with_watermarks || ensure(ui, kWatermarks));
  // A file that already has everything is left as it is.
  if (ok && changed) ok = files.SaveSettingsFile(tree);
  files.FreeSettingsTree(tree);
  return ok;
}

}  // namespace

// ---- favourites ----

int FavoriteStore::Add(const WCHAR* name, const void* data, int) {
  FavoriteRecord record;
  if (!PackFavorite(data, &record)) return 0;
  return AddEntry(kFavorites, name, &record, sizeof(record));
}

int FavoriteStore::Remove(const WCHAR* name) { return RemoveEntry(kFavorites, name); }

int FavoriteStore::Get(const WCHAR* name, void* out, int) {
  auto* context = static_cast<FavoriteContext*>(out);
  if (context && (!context->record || !context->private_part || !context->public_part)) return 0;
  FavoriteRecord record;
  if (!GetEntry(kFavorites, name, &record, sizeof(record))) return 0;
  if (context) {
    *context->private_part = &context->record->priv;
    *context->public_part = &context->record->dm;
    std::memcpy(*context->private_part, &record.priv, sizeof(record.priv));
    std::memcpy(*context->public_part, &record.pub, sizeof(record.pub));
  }
  return 1;
}

int FavoriteStore::SaveCurrent(const WCHAR* name, const void* data, int) {
  WCHAR field[SETTINGS_STORE_NAME_CHARS];
  FavoriteRecord record;
  if (!CopyStoreName(name, field) || !PackFavorite(data, &record)) return 0;
  return OnBranch(kCurrent, true, [&](SettingsFileAccess& files, SettingsTree& tree, SettingsObject& b) {
    // The branch keeps one entry: the one last saved goes, whatever its name.
    if (b.child_count > 0 && !b.children.empty()) {
      const char* last = b.children.back()->name;
      for (auto it = b.children.begin(); it != b.children.end(); ++it) {
        if (std::strcmp((*it)->name, last) != 0) continue;
        b.children.erase(it);
        --b.child_count;
        break;
      }
    }
    if (!files.AddChildObject(&b, field, kEntryType, &record, sizeof(record))) return 0;
    return files.SaveSettingsFile(&tree) ? 1 : 0;
  });
}

int FavoriteStore::List(WCHAR** names, int max_count) { return ListEntries(kFavorites, names, max_count); }
int FavoriteStore::Prepare() { return PrepareBranches(false) ? 1 : 0; }
int FavoriteStore::Count() { return CountEntries(kFavorites); }
int FavoriteStore::Capacity() { return SETTINGS_STORE_CAPACITY; }

// ---- custom papers ----

int CustomPaperStore::Add(const WCHAR* name, const void* data, int) {
  if (!data) return 0;
  return AddEntry(kCustomPapers, name, data, sizeof(CustomPaperRecord));
}
int CustomPaperStore::Remove(const WCHAR* name) { return RemoveEntry(kCustomPapers, name); }
int CustomPaperStore::Get(const WCHAR* name, void* out, int) {
  return GetEntry(kCustomPapers, name, out, sizeof(CustomPaperRecord));
}
int CustomPaperStore::SaveCurrent(const WCHAR*, const void*, int) { return 0; }
int CustomPaperStore::List(WCHAR** names, int max_count) {
  return ListEntries(kCustomPapers, names, max_count);
}
int CustomPaperStore::Prepare() { return PrepareSettingsFile() ? 1 : 0; }
int CustomPaperStore::Count() { return CountEntries(kCustomPapers); }
int CustomPaperStore::Capacity() { return SETTINGS_STORE_CAPACITY; }

// ---- watermarks ----

int WatermarkStore::Add(const WCHAR* name, const void* data, int size) {
  return AddEntry(kWatermarks, name, data, size);
}
int WatermarkStore::Remove(const WCHAR* name) { return RemoveEntry(kWatermarks, name); }
int WatermarkStore::Get(const WCHAR* name, void* out, int size) {
  return GetEntry(kWatermarks, name, out, size);
}
int WatermarkStore::SaveCurrent(const WCHAR*, const void*, int) { return 0; }
int WatermarkStore::List(WCHAR** names, int max_count) { return ListEntries(kWatermarks, names, max_count); }
int WatermarkStore::Prepare() { return PrepareSettingsFile() ? 1 : 0; }
int WatermarkStore::Count() { return CountEntries(kWatermarks); }
int WatermarkStore::Capacity() { return SETTINGS_STORE_CAPACITY; }

// ---- the rest ----

bool PrepareSettingsFile() { return PrepareBranches(true); }

bool FindCustomPaperByCode(DWORD code, CustomPaperRecord* out) {
  if (!out) return false;
  CustomPaperStore store;
  int count = store.Count();
  if (count <= 0) return false;
  NameList* list = CreateNameList();
  if (!list) return false;
  int listed = store.List(list->names, count < list->count ? count : list->count);
  bool found = false;
  for (int i = 0; i < listed && !found; ++i)
    found = store.Get(list->names[i], out, sizeof(*out)) && out->PaperCode == code;
  FreeNameList(list);
  return found;
}

bool FindPreparedCustomPaper(DWORD code, CustomPaperRecord* out) {
  return PrepareSettingsFile() && FindCustomPaperByCode(code, out);
}

void FreeAndClear(void** block) {
  if (!block) return;
  if (*block) std::free(*block);
  *block = nullptr;
}

NameList* CreateNameList(int count, int width) {
  if (count <= 0 || width <= 0) return nullptr;
  auto* list = new (std::nothrow) NameList{count, width, nullptr};
  if (!list) return nullptr;
  list->names = new (std::nothrow) WCHAR*[static_cast<size_t>(count)]();
  bool ok = list->names != nullptr;
  for (int i = 0; ok && i < count; ++i) ok = (list->names[i] = new (std::nothrow) WCHAR[width]()) != nullptr;
  if (!ok) {
    FreeNameList(list);
    return nullptr;
  }
  return list;
}

void FreeNameList(NameList* list) {
  if (!list) return;
  if (list->names)
    for (int i = 0; i < list->count; ++i) delete[] list->names[i];
  delete[] list->names;
  delete list;
}

bool NameListContains(const NameList* list, const WCHAR* name) {
  if (!list || !list->names || !name) return false;
  for (int i = 0; i < list->count; ++i) {
    const WCHAR* entry = list->names[i];
    if (!entry) continue;
    int j = 0;
    while (j < list->width && entry[j] == name[j] && name[j]) ++j;
    if (j < list->width && entry[j] == name[j]) return true;
  }
  return false;
}
