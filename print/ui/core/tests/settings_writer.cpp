// A second process writing the settings file of the root it is started in:
//   writer add <prefix> <count>  stores custom papers <prefix>0 .. <prefix><count-1>; exit 0 when
//                                every Add succeeded
//   writer loop <prefix> <event> stores custom papers without end, until it is killed; sets the
//                                named event after the first
//   writer hold <event>          starts a save's temporary file as a save does (open, no delete
//                                sharing, part written), sets the named event and waits
#include <win/kernel.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "settings_file.h"
#include "settings_stores.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int AddPaper(const std::string& name, DWORD code) {
  CustomPaperRecord paper;
  std::memset(&paper, 0, sizeof(paper));
  paper.Width = 3000;
  paper.Length = 4000;
  paper.PaperCode = code;
  paper.Unit = 1;
  return CustomPaperStore().Add(Wide(name).c_str(), &paper, sizeof(paper));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "add") == 0) {
    int count = std::atoi(argv[3]);
    int failed = 0;
    for (int i = 0; i < count; ++i)
      if (AddPaper(argv[2] + std::to_string(i), 300) != 1) ++failed;
    return failed == 0 ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "loop") == 0) {
    HANDLE started = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[3]).c_str());
    if (!started) return 5;
    for (unsigned i = 0;; ++i) {
      AddPaper(argv[2] + std::to_string(i % 200), 300);
      if (i == 0) SetEvent(started);
    }
  }
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    WCHAR path[SETTINGS_PATH_CHARS];
    if (!SettingsFileAccess().GetSettingsFilePath(path)) return 2;
    std::u16string folder(path);
    folder.resize(folder.rfind(u'\\'));
    WCHAR temp[MAX_PATH];
    if (GetTempFileNameW(folder.c_str(), u"T74", 0, temp) == 0) return 3;
    HANDLE h = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 4;
    DWORD written = 0;
    WriteFile(h, "<object:cfgobj", 14, &written, nullptr);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(argv[2]).c_str());
    if (!ready || !SetEvent(ready)) return 5;
    Sleep(INFINITE);
  }
  return 9;
}
