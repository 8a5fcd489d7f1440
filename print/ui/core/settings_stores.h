// The stores over the branches of the per-user settings file: favourites (with the current
// settings set), custom papers and watermarks, and the name lists they hand names out in.
#pragma once

#include <win/types.h>

#include "driver_devmode.h"
#include "settings_file.h"

#define SETTINGS_STORE_CAPACITY 16
// A store name has at most 31 characters: the entry field holds 32 code units with the zero.
#define SETTINGS_STORE_NAME_CHARS 32
#define NAME_LIST_COUNT 32
#define NAME_LIST_WIDTH 64
#define FAVORITE_RECORD_SIZE 5580

// One favourite or current settings set as the file keeps it.
struct FavoriteRecord {
  PrivateDevmode priv;
  DEVMODEW pub;
  BYTE reserved[512];  // written as zeros; nobody reads them
};
static_assert(sizeof(FavoriteRecord) == FAVORITE_RECORD_SIZE);
static_assert(offsetof(FavoriteRecord, pub) == 4848 && offsetof(FavoriteRecord, reserved) == 5068);

// What the favourites store needs of a UI context: its own record and its two part pointers.
// Add and SaveCurrent read through the pointers; Get points them into the record and fills it.
struct FavoriteContext {
  DriverDevmode* record;
  PrivateDevmode** private_part;
  DEVMODEW** public_part;
};

// The view of a UI context (anything with `settings`, `priv` and `pub` as the context has them).
template <class Context>
FavoriteContext FavoriteContextOf(Context* context) {
  return FavoriteContext{&context->settings, &context->priv, &context->pub};
}

// The interface of the three stores. Results are 1 for success and 0 for failure. Every operation
// reads the whole file and writes it back when it changed it; a store object holds nothing.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual int Add(const WCHAR* name, const void* data, int size) = 0;
  virtual int Remove(const WCHAR* name) = 0;
  // Copies the entry to `out` when given; 1 when it exists with the record size expected.
  virtual int Get(const WCHAR* name, void* out, int size) = 0;
  virtual int SaveCurrent(const WCHAR* name, const void* data, int size) = 0;
  // With buffers (a NameList's names) the number of names written, at most `max_count`; without,
  // the number of entries. Both stop at a name list's 32.
  virtual int List(WCHAR** names, int max_count) = 0;
  // Makes sure the file has its version and the branches this store uses.
  virtual int Prepare() = 0;
  virtual int Count() = 0;
  // The callers refuse a new entry once Count reaches it; the stores themselves do not.
  virtual int Capacity() = 0;
};

// Favourites in "savesetting", the current settings set in "cursetting". `data` and `out` are
// FavoriteContext pointers; the size arguments are not used.
class FavoriteStore : public SettingsStore {
 public:
  int Add(const WCHAR* name, const void* data, int size) override;
  int Remove(const WCHAR* name) override;
  int Get(const WCHAR* name, void* out, int size) override;
  // Replaces the one entry of "cursetting" by the context's settings under `name`.
  int SaveCurrent(const WCHAR* name, const void* data, int size) override;
  int List(WCHAR** names, int max_count) override;
  // Version, "UIParam", "savesetting", "cursetting" and "cuspapersetting"; not "watermarksetting".
  int Prepare() override;
  int Count() override;
  int Capacity() override;
};

// Custom papers in "cuspapersetting": 72-byte CustomPaperRecords; the size arguments are not used.
class CustomPaperStore : public SettingsStore {
 public:
  int Add(const WCHAR* name, const void* data, int size) override;
  int Remove(const WCHAR* name) override;
  int Get(const WCHAR* name, void* out, int size) override;
  int SaveCurrent(const WCHAR* name, const void* data, int size) override;  // 0
  int List(WCHAR** names, int max_count) override;
  int Prepare() override;  // PrepareSettingsFile
  int Count() override;
  int Capacity() override;
};

// Watermarks in "watermarksetting": `size` bytes each (every caller gives 816); Get finds an entry
// only when its stored length equals `size`.
class WatermarkStore : public SettingsStore {
 public:
  int Add(const WCHAR* name, const void* data, int size) override;
  int Remove(const WCHAR* name) override;
  int Get(const WCHAR* name, void* out, int size) override;
  int SaveCurrent(const WCHAR* name, const void* data, int size) override;  // 0
  int List(WCHAR** names, int max_count) override;
  int Prepare() override;  // PrepareSettingsFile
  int Count() override;
  int Capacity() override;
};

// Creates or repairs the file: a file without "version" is replaced by a new one, then "UIParam"
// and its four branches are made where missing. True when the file has them all.
bool PrepareSettingsFile();

// The first stored custom paper, in file order, whose paper code is `code`, left in `out`
// (which otherwise holds the last record read). Does not prepare the file.
bool FindCustomPaperByCode(DWORD code, CustomPaperRecord* out);
// The same after PrepareSettingsFile: the lookup behind FindCustomPaper.
bool FindPreparedCustomPaper(DWORD code, CustomPaperRecord* out);

// Frees a malloc'ed block when the pointer is not null and clears the pointer.
void FreeAndClear(void** block);

// Names as the stores list them: `count` zero-filled buffers of `width` UTF-16 code units.
struct NameList {
  LONG count;
  LONG width;
  WCHAR** names;
};

NameList* CreateNameList(int count = NAME_LIST_COUNT, int width = NAME_LIST_WIDTH);
void FreeNameList(NameList* list);
// True when one buffer equals `name` code unit for code unit (case matters).
bool NameListContains(const NameList* list, const WCHAR* name);
