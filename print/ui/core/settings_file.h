// The per-user settings file: a tree of named objects, each written as a text start tag, a binary
// payload or its children, and an end tag. Every store operation loads the whole file, changes the
// tree in memory and writes it back; nothing is kept between calls.
#pragma once

#include <win/types.h>

#include <memory>
#include <vector>

#define SETTINGS_PATH_CHARS 260
#define SETTINGS_NAME_BYTES 128
#define SETTINGS_TYPE_BYTES 128
#define SETTINGS_TAG_BYTES 255
// Spare zero bytes behind every payload buffer.
#define SETTINGS_PAYLOAD_SLACK 32
// Our own tree is four levels deep, but a file that lost its end tags nests every entry in the
// one before it; anything deeper than this ends the load there.
#define SETTINGS_MAX_DEPTH 256
// A payload cut short by the end of the file reads as zeros beyond it, up to this many bytes; a
// longer one ends the load at its tag (it cannot be one of ours).
#define SETTINGS_MAX_MISSING_PAYLOAD 65536

// One object of a loaded tree.
struct SettingsObject {
  char name[SETTINGS_NAME_BYTES] = {};  // UTF-8, zero-terminated
  char type[SETTINGS_TYPE_BYTES] = {};  // ASCII, zero-terminated
  LONG child_count = 0;
  LONG payload_length = 0;
  // payload_length + SETTINGS_PAYLOAD_SLACK zero-filled bytes; null when the length is 0 or less.
  std::unique_ptr<BYTE[]> payload;
  SettingsObject* parent = nullptr;
  std::vector<std::unique_ptr<SettingsObject>> children;  // in file order
};

// A loaded file: its path and its root, absent when the file held no object.
struct SettingsTree {
  WCHAR path[SETTINGS_PATH_CHARS] = {};
  std::unique_ptr<SettingsObject> root;
  // False when the file was not exactly the tree as the saver writes it (cut, end tags missing or
  // extra, objects after the root, counts that disagree with the children, negative numbers, a
  // tag the load stopped at): a save then first keeps the old file beside it (SettingsKeptPath).
  mutable bool whole = true;  // a save that kept the old file sets it
};

// The file a damaged settings file is kept as before a save replaces it: the path and ".bad".
// False when that does not fit.
bool SettingsKeptPath(const WCHAR* path, WCHAR out[SETTINGS_PATH_CHARS + 4]);

// The lock of one settings file, shared by every process of the machine, held for the object's
// lifetime. Every write runs under it, and so does every load whose tree is written back, so two
// writers never lose each other's change. Recursive within a thread.
class SettingsFileLock {
 public:
  explicit SettingsFileLock(const WCHAR* path);
  ~SettingsFileLock();
  SettingsFileLock(const SettingsFileLock&) = delete;
  SettingsFileLock& operator=(const SettingsFileLock&) = delete;
  // False when the lock could not be had in time; nothing may be written then.
  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// The tree operations. Stateless: building and destroying one has no other effect. Names are
// UTF-16 in every argument and are compared and stored as UTF-8.
class SettingsFileAccess {
 public:
  virtual ~SettingsFileAccess() = default;

  // "<appdata>\TESSARO\T7415\T7415settings.dat" into out[260], creating the two folders on the way;
  // false (and an empty path) when the folder is unknown or the path does not fit.
  bool GetSettingsFilePath(WCHAR out[SETTINGS_PATH_CHARS]);
  // The file as a tree; a missing file is created first. Null when it can neither be created nor
  // opened, or a read fails. A damaged file gives the tree read up to the damage (see `whole`);
  // one without any object a tree without root.
  SettingsTree* LoadSettingsFile(const WCHAR* path);
  // Writes a new file holding "cfgobj" with its "version"; true when it was written. A file with
  // any bytes that it replaces is kept aside first.
  bool CreateSettingsFile(const WCHAR* path);
  // Writes the tree to its path; the old file is replaced only once the new one is complete, and
  // is kept aside first when the tree did not load whole. Removes the temporary files of writers
  // that died before they finished.
  bool SaveSettingsFile(const SettingsTree* tree);
  void FreeSettingsTree(SettingsTree* tree);

  SettingsObject* FindChildObject(SettingsObject* object, const WCHAR* name);
  // The new child, appended last; null when the name does not convert to UTF-8 in 128 bytes or
  // would not read back as the same name.
  SettingsObject* AddChildObject(SettingsObject* object, const WCHAR* name, const char* type,
                                 const void* payload, LONG payload_length);
  // Removes the first child of that name with its whole subtree; false when there is none.
  bool RemoveChildObject(SettingsObject* object, const WCHAR* name);
  // The children's names into `buffers` (each `width` code units, always terminated), at most
  // `max_count`; the number written.
  int ListChildNames(const SettingsObject* object, WCHAR** buffers, int max_count, int width = 64);
};
