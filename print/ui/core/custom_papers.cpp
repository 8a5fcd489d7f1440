#include "custom_papers.h"

#include "settings_file.h"
#include "settings_stores.h"

#include <cstring>

std::vector<CustomPaperRecord> ListCustomPapers(bool prepare) {
  std::vector<CustomPaperRecord> papers;
  if (prepare) PrepareSettingsFile();
  // One load of the file for the whole list: a store lookup per entry would read it every time.
  SettingsFileAccess files;
  WCHAR path[SETTINGS_PATH_CHARS];
  if (!files.GetSettingsFilePath(path)) return papers;
  SettingsTree* tree = files.LoadSettingsFile(path);
  if (!tree) return papers;
  SettingsObject* branch = nullptr;
  if (SettingsObject* ui = tree->root ? files.FindChildObject(tree->root.get(), u"UIParam") : nullptr)
    branch = files.FindChildObject(ui, u"cuspapersetting");
  if (branch && branch->child_count > 0) {
    // As the store lists them: in file order, at most a name list's worth, each a whole record.
    for (const auto& entry : branch->children) {
      if (papers.size() >= NAME_LIST_COUNT) break;
      if (entry->payload_length != static_cast<LONG>(sizeof(CustomPaperRecord)) || !entry->payload) continue;
      CustomPaperRecord r;
      std::memcpy(&r, entry->payload.get(), sizeof(r));
      papers.push_back(r);
    }
  }
  files.FreeSettingsTree(tree);
  return papers;
}
