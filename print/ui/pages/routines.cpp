// The shared page routines.
#include "routines.h"

#include "language.h"
#include "resource_string.h"

#include <win/commdlg.h>
#include <win/htmlhelp.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <win/user.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr char16_t kInvalidNameChars[] = u"<>(),;?:|\\/'.\"*";

size_t Length(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

UINT RtlFlags() { return LanguageIsRightToLeft() ? MB_RTLREADING | MB_RIGHT : 0; }

HINSTANCE LanguageOf(const UiContext* context) { return context ? context->language : nullptr; }

int Box(HWND owner, const UiContext* context, const WCHAR* text, UINT caption_id, UINT flags) {
  WCHAR caption[520];
  LoadResourceString(LanguageOf(context), caption_id, caption, 520);
  return MessageBoxW(owner, text, caption, flags | RtlFlags());
}

int StringBox(HWND owner, const UiContext* context, UINT text_id, UINT caption_id, UINT flags) {
  WCHAR text[520];
  LoadResourceString(LanguageOf(context), text_id, text, 520);
  return Box(owner, context, text, caption_id, flags);
}

}  // namespace

int ShowContextHelp(HWND window, DWORD topic) {
  WCHAR folder[MAX_PATH] = {};
  DWORD needed = 0;
  if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(folder), sizeof folder, &needed))
    folder[0] = 0;
  WCHAR help[130] = {};
  GetHelpFileName(help);
  std::u16string path = std::u16string(folder) + help;
  HtmlHelpW(window, path.c_str(), HH_HELP_CONTEXT, topic);
  return 1;
}

int ShowMediaWarning(HWND owner, const UiContext* context, DWORD media) {
  if (!context || !context->language) return 0;
  static const struct {
    DWORD media;
    UINT string_id;
  } kMediaNames[] = {{1, 127}, {289, 388}, {259, 139}, {286, 4075}, {261, 334}, {2, 4076}, {263, 130}};
  // A media code outside the table joins an empty name.
  WCHAR parts[4][512] = {};
  for (const auto& m : kMediaNames)
    if (m.media == media) LoadResourceString(context->language, m.string_id, parts[0], 512);
  LoadResourceString(context->language, 5001, parts[1], 512);
  LoadResourceString(context->language, 5003, parts[2], 512);
  LoadResourceString(context->language, 5002, parts[3], 512);
  // Joined within 259 characters, however long the language's strings are.
  std::u16string joined;
  for (const auto& p : parts) joined += p;
  if (joined.size() > 259) joined.resize(259);
  return Box(owner, context, joined.c_str(), 5004, MB_ICONWARNING);
}

int ShowDuplexPosterWarning(HWND owner, const UiContext* context) {
  return StringBox(owner, context, 5032, 5004, MB_ICONWARNING);
}
int ShowWarning6019(HWND owner, const UiContext* context) { return StringBox(owner, context, 6019, 5004, MB_ICONWARNING); }
int ShowWarningByKind(HWND owner, const UiContext* context, int kind) {
  if (kind != 1 && kind != 2) return 0;
  return StringBox(owner, context, kind == 1 ? 2068 : 2067, 5004, MB_ICONWARNING);
}
int ShowWarning2067(HWND owner, const UiContext* context) { return StringBox(owner, context, 2067, 5004, MB_ICONWARNING); }
int ShowWarning(HWND owner, const UiContext* context, UINT string_id) {
  return StringBox(owner, context, string_id, 2000, MB_ICONWARNING);
}
int ShowError(HWND owner, const UiContext* context, UINT string_id) {
  return StringBox(owner, context, string_id, 2070, MB_ICONERROR);
}
int ShowQuestion(HWND owner, const UiContext* context, UINT string_id) {
  return StringBox(owner, context, string_id, 2000, MB_ICONWARNING | MB_YESNO);
}

int BrowseForFile(HWND owner, WCHAR path[256], const WCHAR* filter) {
  WCHAR file[520] = {};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = 520;
  ofn.lpstrInitialDir = path;
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOLONGNAMES;
  if (!GetOpenFileNameW(&ofn)) return 0;
  // A path cut to 255 characters would name another file.
  size_t n = Length(file);
  if (n > 255) return 0;
  std::memcpy(path, file, (n + 1) * sizeof(WCHAR));
  return 1;
}

void SetSourceFromTray(int tray, UiContext* context) {
  if (!context || !context->pub) return;
  switch (tray) {
    case 0: context->pub->dmDefaultSource = 7; break;
    case 1: context->pub->dmDefaultSource = 4; break;
    case 2: context->pub->dmDefaultSource = 1; break;
    default: break;
  }
}

int LoadModifiedName(WCHAR buffer[130], const UiContext* context) {
  buffer[0] = 0;
  if (!context) return 0;
  return LoadResourceString(context->language, 5005, buffer, 130);
}

bool IsNewWatermarkName(const WCHAR* text, const UiContext* context) {
  if (!text) return false;
  WCHAR name[32];
  LoadResourceString(LanguageOf(context), 5025, name, 32);
  return std::u16string_view(text) == std::u16string_view(name);
}

bool IsValidFavoriteName(const WCHAR* text) {
  for (; *text; ++text)
    if (std::u16string_view(kInvalidNameChars).find(*text) != std::u16string_view::npos) return false;
  return true;
}

void StripInvalidNameChars(WCHAR* text) {
  WCHAR* out = text;
  for (const WCHAR* p = text; *p; ++p)
    if (std::u16string_view(kInvalidNameChars).find(*p) == std::u16string_view::npos) *out++ = *p;
  *out = 0;
}

PaperMediaIndex::PaperMediaIndex(const UiContext* context) : context_(context) {
  std::fill(std::begin(paper_), std::end(paper_), -1);
  std::fill(std::begin(media_), std::end(media_), -1);
  static const short kPapers[] = {1,   9,   5,  13, 37, 27, 28,  20, 11,  43,  264, 263,
                                  260, 266, 70, 34, 7,  14, 269, 6,  31, 270, 271, 288};
  for (short row = 0; row < static_cast<short>(std::size(kPapers)); ++row) paper_[kPapers[row]] = row;
  static const short kMedia[] = {1, 289, 259, 2, 286, 261};
  for (short row = 0; row < static_cast<short>(std::size(kMedia)); ++row) media_[kMedia[row]] = row;
}

int PaperMediaIndex::PaperRow(int paper) const { return paper >= 0 && paper < 512 ? paper_[paper] : -1; }
int PaperMediaIndex::MediaRow(int media) const { return media >= 0 && media < 512 ? media_[media] : -1; }
