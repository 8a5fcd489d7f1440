// Locales from a table of the ones a desktop offers; the machine's choices
// come from machine.conf.
#include <win/kernel/core.h>
#include <win/kernel/locale.h>
#include <win/kernel/text.h>
#include <winp/base.h>
#include <winp/text.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Answers the Windows locale calls from one constant table, keyed by language identifier. Three
// settings of machine.conf choose the defaults, each falling back to the one before: locale,
// user_locale, ui_language. A caller's id goes through resolve, which turns the default ids into
// real ones, then through find_row, and info_text makes the answer from the row as UTF-8.
// GetLocaleInfoW converts that to UTF-16 and GetLocaleInfoA builds on its result. The only state
// kept here is a locale and a UI language per thread, where 0 means not set.
struct LocaleRow {
  // Language identifier without sort bits. find_row compares against the low 16 bits only, so a
  // row with a larger id could not be found.
  LCID id;
  // Needs a dash: info_text cuts the two ISO codes out around it.
  const char* name;      // LOCALE_SNAME
  const char* language;  // LOCALE_SENGLANGUAGE
  const char* country;   // LOCALE_SENGCOUNTRY
  int country_code;      // LOCALE_ICOUNTRY
  const char* decimal;   // LOCALE_SDECIMAL
  // UTF-8 like the other strings here, so the no-break space takes two bytes, C2 A0, but one WCHAR
  // after conversion.
  const char* thousand;  // LOCALE_STHOUSAND
  int measure;           // LOCALE_IMEASURE: 0 metric, 1 US
  // LOCALE_IDEFAULTANSICODEPAGE; 0 in the Hindi row, so it cannot be taken as nonzero.
  int ansi_cp;
  // LOCALE_IDEFAULTCODEPAGE
  int oem_cp;
};

// Blanks as thousands separators are the no-break space Windows uses.
const LocaleRow kLocales[] = {
    {0x0401, "ar-SA", "Arabic", "Saudi Arabia", 966, ".", ",", 0, 1256, 720},
    {0x0402, "bg-BG", "Bulgarian", "Bulgaria", 359, ",", "\xC2\xA0", 0, 1251, 866},
    {0x0404, "zh-TW", "Chinese (Traditional)", "Taiwan", 886, ".", ",", 0, 950, 950},
    {0x0405, "cs-CZ", "Czech", "Czechia", 420, ",", "\xC2\xA0", 0, 1250, 852},
    {0x0406, "da-DK", "Danish", "Denmark", 45, ",", ".", 0, 1252, 850},
    {0x0407, "de-DE", "German", "Germany", 49, ",", ".", 0, 1252, 850},
    {0x0408, "el-GR", "Greek", "Greece", 30, ",", ".", 0, 1253, 737},
    {0x0409, "en-US", "English", "United States", 1, ".", ",", 1, 1252, 437},
    {0x040A, "es-ES_tradnl", "Spanish", "Spain", 34, ",", ".", 0, 1252, 850},
    {0x040B, "fi-FI", "Finnish", "Finland", 358, ",", "\xC2\xA0", 0, 1252, 850},
    {0x040C, "fr-FR", "French", "France", 33, ",", "\xC2\xA0", 0, 1252, 850},
    {0x040D, "he-IL", "Hebrew", "Israel", 972, ".", ",", 0, 1255, 862},
    {0x040E, "hu-HU", "Hungarian", "Hungary", 36, ",", "\xC2\xA0", 0, 1250, 852},
    {0x0410, "it-IT", "Italian", "Italy", 39, ",", ".", 0, 1252, 850},
    {0x0411, "ja-JP", "Japanese", "Japan", 81, ".", ",", 0, 932, 932},
    {0x0412, "ko-KR", "Korean", "Korea", 82, ".", ",", 0, 949, 949},
    {0x0413, "nl-NL", "Dutch", "Netherlands", 31, ",", ".", 0, 1252, 850},
    {0x0414, "nb-NO", "Norwegian Bokmal", "Norway", 47, ",", "\xC2\xA0", 0, 1252, 850},
    {0x0415, "pl-PL", "Polish", "Poland", 48, ",", "\xC2\xA0", 0, 1250, 852},
    {0x0416, "pt-BR", "Portuguese", "Brazil", 55, ",", ".", 0, 1252, 850},
    {0x0418, "ro-RO", "Romanian", "Romania", 40, ",", ".", 0, 1250, 852},
    {0x0419, "ru-RU", "Russian", "Russia", 7, ",", "\xC2\xA0", 0, 1251, 866},
    {0x041A, "hr-HR", "Croatian", "Croatia", 385, ",", ".", 0, 1250, 852},
    {0x041B, "sk-SK", "Slovak", "Slovakia", 421, ",", "\xC2\xA0", 0, 1250, 852},
    {0x041D, "sv-SE", "Swedish", "Sweden", 46, ",", "\xC2\xA0", 0, 1252, 850},
    {0x041E, "th-TH", "Thai", "Thailand", 66, ".", ",", 0, 874, 874},
    {0x041F, "tr-TR", "Turkish", "Turkey", 90, ",", ".", 0, 1254, 857},
    {0x0421, "id-ID", "Indonesian", "Indonesia", 62, ",", ".", 0, 1252, 850},
    {0x0422, "uk-UA", "Ukrainian", "Ukraine", 380, ",", "\xC2\xA0", 0, 1251, 866},
    {0x0424, "sl-SI", "Slovenian", "Slovenia", 386, ",", ".", 0, 1250, 852},
    {0x0425, "et-EE", "Estonian", "Estonia", 372, ",", "\xC2\xA0", 0, 1257, 775},
    {0x0426, "lv-LV", "Latvian", "Latvia", 371, ",", "\xC2\xA0", 0, 1257, 775},
    {0x0427, "lt-LT", "Lithuanian", "Lithuania", 370, ",", "\xC2\xA0", 0, 1257, 775},
    {0x0429, "fa-IR", "Persian", "Iran", 98, "/", ",", 0, 1256, 720},
    {0x042A, "vi-VN", "Vietnamese", "Vietnam", 84, ",", ".", 0, 1258, 1258},
    {0x0439, "hi-IN", "Hindi", "India", 91, ".", ",", 0, 0, 1},
    {0x043E, "ms-MY", "Malay", "Malaysia", 60, ".", ",", 0, 1252, 850},
    {0x0801, "ar-IQ", "Arabic", "Iraq", 964, ".", ",", 0, 1256, 720},
    {0x0804, "zh-CN", "Chinese (Simplified)", "China", 86, ".", ",", 0, 936, 936},
    {0x0807, "de-CH", "German", "Switzerland", 41, ".", "'", 0, 1252, 850},
    {0x0809, "en-GB", "English", "United Kingdom", 44, ".", ",", 0, 1252, 850},
    {0x080A, "es-MX", "Spanish", "Mexico", 52, ".", ",", 0, 1252, 850},
    {0x080C, "fr-BE", "French", "Belgium", 32, ",", ".", 0, 1252, 850},
    {0x0810, "it-CH", "Italian", "Switzerland", 41, ".", "'", 0, 1252, 850},
    {0x0813, "nl-BE", "Dutch", "Belgium", 32, ",", ".", 0, 1252, 850},
    {0x0814, "nn-NO", "Norwegian Nynorsk", "Norway", 47, ",", "\xC2\xA0", 0, 1252, 850},
    {0x0816, "pt-PT", "Portuguese", "Portugal", 351, ",", "\xC2\xA0", 0, 1252, 850},
    {0x081D, "sv-FI", "Swedish", "Finland", 358, ",", "\xC2\xA0", 0, 1252, 850},
    {0x0C01, "ar-EG", "Arabic", "Egypt", 20, ".", ",", 0, 1256, 720},
    {0x0C04, "zh-HK", "Chinese (Traditional)", "Hong Kong SAR", 852, ".", ",", 0, 950, 950},
    {0x0C07, "de-AT", "German", "Austria", 43, ",", "\xC2\xA0", 0, 1252, 850},
    {0x0C09, "en-AU", "English", "Australia", 61, ".", ",", 0, 1252, 850},
    {0x0C0A, "es-ES", "Spanish", "Spain", 34, ",", ".", 0, 1252, 850},
    {0x0C0C, "fr-CA", "French", "Canada", 2, ",", "\xC2\xA0", 0, 1252, 850},
    {0x1004, "zh-SG", "Chinese (Simplified)", "Singapore", 65, ".", ",", 0, 936, 936},
    {0x1009, "en-CA", "English", "Canada", 2, ".", ",", 0, 1252, 850},
    {0x100C, "fr-CH", "French", "Switzerland", 41, ".", "'", 0, 1252, 850},
    {0x1404, "zh-MO", "Chinese (Traditional)", "Macao SAR", 853, ".", ",", 0, 950, 950},
    {0x1409, "en-NZ", "English", "New Zealand", 64, ".", ",", 0, 1252, 850},
    {0x1809, "en-IE", "English", "Ireland", 353, ".", ",", 0, 1252, 850},
    {0x2C0A, "es-AR", "Spanish", "Argentina", 54, ",", ".", 0, 1252, 850},
    {0x4009, "en-IN", "English", "India", 91, ".", ",", 0, 1252, 437},
};

// Points into the constant table, so the result stays valid and is not freed; nullptr if there is
// no row. Ids such as LOCALE_USER_DEFAULT have none and must go through resolve first.
const LocaleRow* find_row(LCID id) {
  id = LANGIDFROMLCID(id);  // sort orders do not change these answers
  for (const LocaleRow& r : kLocales)
    if (r.id == id) return &r;
  return nullptr;
}

// A locale setting of machine.conf: decimal or 0x hexadecimal; anything
// else (or a locale not in the table) falls back.
LCID setting(const char* key, LCID fallback) {
  std::string v = winp::machine_setting(key, "");
  // A key that is not set is normal and falls back without a warning.
  if (v.empty()) return fallback;
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: 1033 and 0x0409 both reach the en-US row.
  unsigned long n = std::strtoul(v.c_str(), &end, 0);
  // No digits, trailing text, 0 and unknown ids are all refused. The upper bound is tested before
  // the cast because unsigned long may have 64 bits: 0x100000409 would otherwise be cut to 0x0409
  // and accepted. Refusing 0 also keeps 0 free to mean "not set" in the thread variables.
  if (end == v.c_str() || *end != '\0' || n == 0 || n > 0xFFFFFFFFul || !find_row(static_cast<LCID>(n))) {
    winp::warn_once("machine.conf: " + std::string(key) + "=" + v + " is not a known locale; using " +
                    std::to_string(fallback));
    return fallback;
  }
  // Sort bits in the setting are kept; callers that want a LANGID strip them.
  return static_cast<LCID>(n);
}

LCID system_lcid() { return setting("locale", 0x0409); }
// The fallback is an argument, so the system setting is read, and may warn, even when user_locale
// is set.
LCID user_lcid() { return setting("user_locale", system_lcid()); }
LANGID ui_language() { return LANGIDFROMLCID(setting("ui_language", user_lcid())); }

// Set by SetThreadLocale with an id already resolved. A thread that picks LOCALE_USER_DEFAULT
// therefore keeps the locale that meant at the time of the call.
thread_local LCID t_locale = 0;
thread_local LANGID t_ui_language = 0;

// Other ids pass through unchecked, so the result still needs find_row.
LCID resolve(LCID id) {
  switch (id) {
    case LOCALE_USER_DEFAULT:
    case LOCALE_NEUTRAL: return user_lcid();
    case LOCALE_SYSTEM_DEFAULT: return system_lcid();
    // The invariant locale has no row of its own and gets the answers of en-US.
    case LOCALE_INVARIANT: return 0x0409;
    default: return id;
  }
}

// The answer for one type as text; false for a type not known here.
bool info_text(const LocaleRow& r, LCTYPE type, std::string& out, bool& numeric, DWORD& number) {
  // number is written only when numeric becomes true; for text types it keeps the caller's value.
  numeric = false;
  auto num = [&](DWORD v) {
    numeric = true;
    number = v;
    out = std::to_string(v);
  };
  switch (type) {
    // Does not use num because the text is hexadecimal: en-US gives "0409" as text and 1033 as
    // number. Table ids have at most four digits, which fit the buffer with the terminator.
    case LOCALE_ILANGUAGE: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(r.id));
      out = buf;
      numeric = true;
      number = r.id;
      return true;
    }
    case LOCALE_SLANGUAGE: out = std::string(r.language) + " (" + r.country + ")"; return true;
    case LOCALE_SENGLANGUAGE: out = r.language; return true;
    case LOCALE_SENGCOUNTRY: out = r.country; return true;
    case LOCALE_ICOUNTRY: num(static_cast<DWORD>(r.country_code)); return true;
    case LOCALE_IDEFAULTCODEPAGE: num(static_cast<DWORD>(r.oem_cp)); return true;
    case LOCALE_IDEFAULTANSICODEPAGE: num(static_cast<DWORD>(r.ansi_cp)); return true;
    case LOCALE_IMEASURE: num(static_cast<DWORD>(r.measure)); return true;
    case LOCALE_SDECIMAL: out = r.decimal; return true;
    case LOCALE_STHOUSAND: out = r.thousand; return true;
    case LOCALE_SISO639LANGNAME: {
      std::string n = r.name;
      out = n.substr(0, n.find('-'));
      return true;
    }
    case LOCALE_SISO3166CTRYNAME: {
      std::string n = r.name;
      size_t dash = n.find('-');
      // Two letters only, so "es-ES_tradnl" gives "ES" and not "ES_tradnl".
      out = n.substr(dash + 1, 2);
      return true;
    }
    case LOCALE_SNAME: out = r.name; return true;
    default: return false;
  }
}

}  // namespace

extern "C" {

LANGID GetSystemDefaultLangID(void) { return LANGIDFROMLCID(system_lcid()); }
LANGID GetUserDefaultLangID(void) { return LANGIDFROMLCID(user_lcid()); }
LCID GetSystemDefaultLCID(void) { return system_lcid(); }
LCID GetUserDefaultLCID(void) { return user_lcid(); }
// There is no setting of its own for this; it follows the system locale, while the user's UI
// language has the key ui_language.
LANGID GetSystemDefaultUILanguage(void) { return LANGIDFROMLCID(system_lcid()); }
LANGID GetUserDefaultUILanguage(void) { return ui_language(); }

LCID GetThreadLocale(void) { return t_locale ? t_locale : user_lcid(); }

BOOL SetThreadLocale(LCID locale) {
  // Resolved before the lookup so that the default ids are accepted. On failure the thread keeps
  // its earlier locale.
  if (!find_row(resolve(locale))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_locale = resolve(locale);
  return TRUE;
}

LANGID GetThreadUILanguage(void) { return t_ui_language ? t_ui_language : ui_language(); }

LANGID SetThreadUILanguage(LANGID language) {
  // 0 drops the thread's choice and returns the default that now applies.
  if (language == 0) {
    t_ui_language = 0;
    return ui_language();
  }
  // Not resolved first: a LANGID needs a row of its own here.
  if (!find_row(language)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  t_ui_language = language;
  return language;
}

// Asks the table alone, without resolve, so LOCALE_USER_DEFAULT gives FALSE. The flags are not
// used.
BOOL IsValidLocale(LCID locale, DWORD) { return find_row(locale) != nullptr; }

// size and the result count WCHARs, with the terminator for text. Size 0 asks for the room needed
// and allows a null data; 0 as result means failure, with the reason in the last error.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
  const LocaleRow* row = find_row(resolve(locale));
  const bool as_number = (type & LOCALE_RETURN_NUMBER) != 0;
  // The flags must go before info_text, whose switch matches bare types. as_number is taken above,
  // while its bit is still there.
  type &= ~(LOCALE_NOUSEROVERRIDE | LOCALE_RETURN_NUMBER);
  std::string text;
  bool numeric = false;
  DWORD number = 0;
  // The order matters: row is tested before it is dereferenced, and numeric means something only
  // after info_text has run.
  if (!row || size < 0 || (size > 0 && !data) || !info_text(*row, type, text, numeric, number) ||
      (as_number && !numeric)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (as_number) {  // the value itself, in the room of two characters
    if (size == 0) return 2;
    if (size < 2) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // Four bytes fill two WCHARs, with no terminator. Copied by bytes because data need only be
    // aligned for a WCHAR.
    std::memcpy(data, &number, sizeof number);
    return 2;
  }
  std::u16string w = winp::utf8_to_u16(text);
  const int need = static_cast<int>(w.size()) + 1;
  if (size == 0) return need;
  // Nothing is written when the room is too small. "de-DE" needs 6, so a size of 5 fails.
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, w.c_str(), need * sizeof(WCHAR));
  return need;
}

int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int size) {
  // size is in bytes here and in WCHARs there: 4 bytes become 2, and the answer 2 becomes 4 again.
  // A failure stays 0.
  if (type & LOCALE_RETURN_NUMBER) return GetLocaleInfoW(locale, type, reinterpret_cast<LPWSTR>(data), size / 2) * 2;
  // Measures the text and checks locale and type at once; on failure the last error is already
  // set.
  int wn = GetLocaleInfoW(locale, type, nullptr, 0);
  if (wn == 0) return 0;
  std::u16string w(static_cast<size_t>(wn), u'\0');
  GetLocaleInfoW(locale, type, w.data(), wn);
  // The call above also wrote the terminator; it is cut off so that it is not converted as part of
  // the text.
  w.resize(static_cast<size_t>(wn - 1));
  std::string a = winp::u16_to_mb(0 /* CP_ACP */, w);
  // Counted after the conversion, since a character can take more than one byte in a multibyte
  // code page.
  const int need = static_cast<int>(a.size()) + 1;
  if (size == 0) return need;
  // The wide calls above used a buffer of their own, so the caller's size and pointer are first
  // checked here.
  if (size < 0 || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, a.c_str(), static_cast<size_t>(need));
  return need;
}

}  // extern "C"
