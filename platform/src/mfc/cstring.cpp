// CString and CStringA: one pointer to the characters, a header in front of
// them with a reference count (shared copies), the length and the room.
#include <win/kernel/core.h>
#include <win/mfc/cstring.h>
#include <winp/base.h>
#include <winp/text.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace winp {
namespace {

// Implements copy-on-write strings in an 8-bit and a UTF-16 form. Reads and copies use the shared
// block behind m_pszData; in-place edits first call Prepare, which gives the object a block of its
// own, and then SetLength, which stores a changed length and its terminator. Assign replaces the
// whole text and is where conversions and Format end up. A string without a block points at a
// static empty one that is never written, counted or freed. GetBuffer locks a block until
// ReleaseBuffer, and copies taken in between are deep.
struct StrData {
  // > 0: owners sharing the characters; -1: locked by GetBuffer (one owner
  // writing, copies must not share it).
  std::atomic<long> refs;
  int length;
  int alloc;  // characters of room, not counting the terminator
};
// chars_of steps forward over one header and data_of steps back over one. The fixed size also puts
// Nil::zero exactly where chars_of looks for the characters.
static_assert(sizeof(StrData) == 16);

// The block behind strings that own nothing: default construction needs no allocation, and the
// pointer still reads as a terminated empty string.
template <typename T>
struct Nil {
  StrData head;
  T zero[8];
};

// The count stays at 1, because copying and releasing both test for these blocks before touching
// it.
Nil<char16_t> g_nil16 = {{{1}, 0, 0}, {}};
Nil<char> g_nil8 = {{{1}, 0, 0}, {}};

template <typename T>
StrData* nil_data() {
  if constexpr (std::is_same_v<T, char>)
    return &g_nil8.head;
  else
    return &g_nil16.head;
}

template <typename T>
T* chars_of(StrData* d) {
  return reinterpret_cast<T*>(d + 1);
}

// Valid only for the pointer chars_of gave out, which is the first character; one into the middle
// of the text would find no header.
template <typename T>
StrData* data_of(const T* p) {
  return reinterpret_cast<StrData*>(const_cast<T*>(p)) - 1;
}

// Returns a block with one owner, length 0 and a terminator in place; characters past the first
// are uninitialised.
template <typename T>
StrData* alloc_data(int alloc) {
  // Keeps the byte count within an int. For UTF-16 the largest room is 2147483647 / 2 - 16 =
  // 1073741807 characters.
  if (alloc < 0 || static_cast<size_t>(alloc) > (std::numeric_limits<int>::max() / sizeof(T)) - 16)
    AfxThrowMemoryException();
  // The extra character is for the terminator, which `alloc` leaves out.
  void* mem = std::malloc(sizeof(StrData) + (static_cast<size_t>(alloc) + 1) * sizeof(T));
  if (!mem) AfxThrowMemoryException();
  StrData* d = new (mem) StrData;
  d->refs.store(1);
  d->length = 0;
  d->alloc = alloc;
  chars_of<T>(d)[0] = 0;
  return d;
}

// Gives up one owner's claim. Callers must not touch the block afterwards unless they hold another
// reference.
template <typename T>
void release_data(StrData* d) {
  if (d == nil_data<T>()) return;
  // fetch_sub returns the count before the subtraction: with two owners the first release sees 2
  // and leaves the block, the second sees 1 and frees it. A locked block has a single owner, so it
  // is freed without counting.
  if (d->refs.load() < 0 || d->refs.fetch_sub(1) == 1) {
    d->~StrData();
    std::free(d);
  }
}

// Null counts as length 0, which lets callers pass null for an empty string.
template <typename T>
int slen(const T* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return static_cast<int>(n);
}

// A null set holds nothing, and a zero character is never found because the scan stops at the
// set's terminator.
template <typename T>
bool in_set(T c, const T* set) {
  if (!set) return false;
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

// Case mapping of one UTF-16 unit: ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic and the full-width Latin letters.
char16_t upper16(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? char16_t(c - 32) : c;
  if (c == 0xB5) return 0x39C;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  if (c == 0xFF) return 0x178;
  // Must come before the even/odd ranges below, which would turn 0x131 into 0x130.
  if (c == 0x131) return 'I';
  if (c == 0x17F) return 'S';
  // Here capitals are even and the small letter follows, so 0x101 gives 0x100. In the next ranges
  // capitals are odd, so 0x13A gives 0x139.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? char16_t(c - 1) : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : char16_t(c - 1);
  // Final sigma shares its capital with 0x3C3. The subtraction below would give 0x3A2, which is
  // not a letter.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3C9) return char16_t(c - 32);
  if (c == 0x3AC) return 0x386;
  // Accented Greek vowels do not keep the distance of 32: 0x3AD - 37 = 0x388, and 0x3CD - 63 =
  // 0x38E.
  if (c >= 0x3AD && c <= 0x3AF) return char16_t(c - 37);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return char16_t(c - 63);
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 32);
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c & 1) ? char16_t(c - 1) : c;
  if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 32);
  return c;
}

// Not an exact inverse of upper16: 0x17F goes up to 'S' and comes back as 's'.
char16_t lower16(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
  if (c == 0x178) return 0xFF;
  // Taken before the paired ranges, where the even 0x130 would become 0x131.
  if (c == 0x130) return 'i';
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c : char16_t(c + 1);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? char16_t(c + 1) : c;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return char16_t(c + 32);
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return char16_t(c + 37);
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return char16_t(c + 63);
  if (c >= 0x410 && c <= 0x42F) return char16_t(c + 32);
  if (c >= 0x400 && c <= 0x40F) return char16_t(c + 80);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c & 1) ? c : char16_t(c + 1);
  if (c >= 0xFF21 && c <= 0xFF3A) return char16_t(c + 32);
  return c;
}

bool is_space16(char16_t c) {
  return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Only ASCII blanks count in 8-bit text; what bytes such as 0x85 and 0xA0 mean depends on the code
// page.
bool is_space(char c) { return (c >= 9 && c <= 13) || c == ' '; }
bool is_space(char16_t c) { return is_space16(c); }

// Ordinal compare up to the terminators, as wcscmp/strcmp do.
template <typename T, typename Map>
int compare_mapped(const T* a, const T* b, Map map) {
  // Null compares as an empty string.
  if (!a) a = chars_of<T>(nil_data<T>());
  if (!b) b = chars_of<T>(nil_data<T>());
  using U = std::make_unsigned_t<T>;
  for (;; ++a, ++b) {
    // The unsigned type makes bytes from 0x80 up sort after ASCII even where char is signed.
    U ca = static_cast<U>(map(*a)), cb = static_cast<U>(map(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
}

// 8-bit strings are in the ANSI code page: their case is mapped through UTF-16.
std::u16string widen(const char* s, int n) { return mb_to_u16(CP_ACP, std::string_view(s, n)); }

// The C library's narrow printf, after turning the Windows size prefixes
// (%I64d, %I32d, %Id) into the standard ones.
std::string vformat8(const char* fmt, va_list ap) {
  std::string f;
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      f.push_back(*p++);
      continue;
    }
    // A doubled percent sign is copied whole, so its second half cannot start a new conversion.
    // Otherwise flags, width and precision are passed through until the size prefix is reached.
    f.push_back(*p++);
    if (*p == '%') {
      f.push_back(*p++);
      continue;
    }
    while (*p && std::strchr("-+ #0123456789.*", *p)) f.push_back(*p++);
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      f += "ll";
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      p += 3;
    } else if (p[0] == 'I') {
      f.push_back('z');
      p += 1;
    }
  }
  va_list copy;
  // The first pass consumes its argument list, so it works on a copy and leaves `ap` for a second
  // pass.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, f.c_str(), copy);
  va_end(copy);
  if (n < 0) return std::string();
  // The count excludes the terminator: 255 characters still fit the local buffer, 256 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  // One extra character for the terminator that vsnprintf writes; the resize drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), f.c_str(), ap);
  out.resize(n);
  return out;
}

}  // namespace
}  // namespace winp

using namespace winp;

// ---- storage ----

template <typename T>
CStringT<T>::CStringT() noexcept : m_pszData(chars_of<T>(nil_data<T>())) {}

// Copying normally just adds an owner, so it costs no allocation whatever the length.
template <typename T>
CStringT<T>::CStringT(const CStringT& other) : m_pszData(chars_of<T>(nil_data<T>())) {
  StrData* d = data_of(other.m_pszData);
  if (d == nil_data<T>()) return;
  if (d->refs.load() < 0) {
    Assign(other.m_pszData, d->length);  // a locked buffer is never shared
  } else {
    d->refs.fetch_add(1);
    m_pszData = other.m_pszData;
  }
}

// The reference moves with the pointer, so the count is unchanged and the source is left empty but
// usable.
template <typename T>
CStringT<T>::CStringT(CStringT&& other) noexcept : m_pszData(other.m_pszData) {
  other.m_pszData = chars_of<T>(nil_data<T>());
}

// A pointer value below 65536 is taken as a string resource id, not as text. The return address
// must be read in this constructor, because it identifies the code that asked for the string.
template <typename T>
CStringT<T>::CStringT(PCXSTR s) : CStringT() {
  if (s && IS_INTRESOURCE(s)) {
    LoadString(CallerModule(__builtin_return_address(0)), LOWORD(reinterpret_cast<ULONG_PTR>(s)));
    return;
  }
  Assign(s, slen(s));
}

template <typename T>
CStringT<T>::CStringT(PCYSTR s) : CStringT() {
  if (s && IS_INTRESOURCE(s)) {
    LoadString(CallerModule(__builtin_return_address(0)), LOWORD(reinterpret_cast<ULONG_PTR>(s)));
    return;
  }
  *this = s;
}

template <typename T>
CStringT<T>::CStringT(PCXSTR s, int length) : CStringT() {
  if (length < 0) AfxThrowInvalidArgException();
  Assign(s, s ? length : 0);
}

// `length` counts source units, and the result may differ: one UTF-16 unit can need several bytes
// in the ANSI code page. Null or zero length gives an empty string, a negative length throws.
template <typename T>
CStringT<T>::CStringT(PCYSTR s, int length) : CStringT() {
  if (length < 0) AfxThrowInvalidArgException();
  if (!s || !length) return;
  if constexpr (std::is_same_v<T, char>) {
    std::string m = u16_to_mb(CP_ACP, std::u16string_view(s, length));
    Assign(m.data(), static_cast<int>(m.size()));
  } else {
    std::u16string w = mb_to_u16(CP_ACP, std::string_view(s, length));
    Assign(w.data(), static_cast<int>(w.size()));
  }
}

template <typename T>
CStringT<T>::CStringT(const CStringT<YCHAR>& other) : CStringT(other.GetString(), other.GetLength()) {}

template <typename T>
CStringT<T>::CStringT(XCHAR ch, int repeat) : CStringT() {
  if (repeat <= 0) return;
  PXSTR p = Prepare(repeat, false);
  for (int i = 0; i < repeat; ++i) p[i] = ch;
  SetLength(repeat);
}

template <typename T>
CStringT<T>::~CStringT() {
  release_data<T>(data_of(m_pszData));
}

// The copy is made before anything is given up, so a failed allocation leaves this string as it
// was. The old block leaves with the temporary.
template <typename T>
CStringT<T>& CStringT<T>::operator=(const CStringT& other) {
  if (this != &other) {
    CStringT copy(other);
    std::swap(m_pszData, copy.m_pszData);
  }
  return *this;
}

// The old text passes to `other` and lives until that object is changed or destroyed; moving a
// string onto itself does nothing.
template <typename T>
CStringT<T>& CStringT<T>::operator=(CStringT&& other) noexcept {
  std::swap(m_pszData, other.m_pszData);
  return *this;
}

// Takes real text or null. Unlike the constructor it has no resource id case, so a small pointer
// value would be read as an address.
template <typename T>
CStringT<T>& CStringT<T>::operator=(PCXSTR s) {
  Assign(s, slen(s));
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::operator=(PCYSTR s) {
  CStringT conv(s, slen(s));
  std::swap(m_pszData, conv.m_pszData);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::operator=(const CStringT<YCHAR>& other) {
  CStringT conv(other.GetString(), other.GetLength());
  std::swap(m_pszData, conv.m_pszData);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::operator=(XCHAR ch) {
  Assign(&ch, 1);
  return *this;
}

// A writable buffer of room for `length` characters, owned by this object
// alone; the current characters are kept when `keep`.
template <typename T>
typename CStringT<T>::PXSTR CStringT<T>::Prepare(int length, bool keep) {
  StrData* d = data_of(m_pszData);
  // The static block counts as shared because it must never be written. A locked block, with refs
  // at -1, counts as this object's own.
  bool shared = d == nil_data<T>() || d->refs.load() > 1;
  // On this path text and length stay as they are even when `keep` is false.
  if (!shared && d->alloc >= length) return m_pszData;
  int old = d->length;
  int room = length;
  if (keep) room = std::max(room, old);
  // A sole owner that outgrows its block gets half as much again, so repeated appends copy less:
  // room 10 asked for 11 gives 15, asked for 40 gives 40. A first block or a copy split off from a
  // shared one gets no spare room.
  if (!shared && room > d->alloc)
    room = std::max<long long>(
        room, std::min<long long>(d->alloc + d->alloc / 2, std::numeric_limits<int>::max() / 4));
  StrData* n = alloc_data<T>(room);
  if (keep && old) {
    std::memcpy(chars_of<T>(n), m_pszData, old * sizeof(T));
    n->length = old;
  }
  chars_of<T>(n)[n->length] = 0;
  if (d->refs.load() < 0) n->refs.store(-1);  // still inside GetBuffer/ReleaseBuffer
  // Released only now, since the characters were copied out of it above. Other owners keep the old
  // text.
  release_data<T>(d);
  m_pszData = chars_of<T>(n);
  return m_pszData;
}

// The caller must already own the block alone and stay within its room; neither is checked here.
// The static block is skipped because it cannot be written.
template <typename T>
void CStringT<T>::SetLength(int length) {
  StrData* d = data_of(m_pszData);
  if (d == nil_data<T>()) return;
  d->length = length;
  m_pszData[length] = 0;
}

// Null or a length of zero or less empties the string. Otherwise a sole owner with enough room is
// overwritten in place, and all others get a new block of exactly `length`.
template <typename T>
void CStringT<T>::Assign(PCXSTR s, int length) {
  if (!s || length <= 0) {
    Empty();
    return;
  }
  StrData* d = data_of(m_pszData);
  if (d != nil_data<T>() && d->refs.load() <= 1 && d->alloc >= length) {
    std::memmove(m_pszData, s, length * sizeof(T));  // may be our own characters
    SetLength(length);
    return;
  }
  StrData* n = alloc_data<T>(length);
  std::memcpy(chars_of<T>(n), s, length * sizeof(T));
  n->length = length;
  chars_of<T>(n)[length] = 0;
  // `s` may point into the old block, so that block is released only after the copy.
  release_data<T>(d);
  m_pszData = chars_of<T>(n);
}

template <typename T>
int CStringT<T>::GetLength() const noexcept {
  return data_of(m_pszData)->length;
}

template <typename T>
bool CStringT<T>::IsEmpty() const noexcept {
  return GetLength() == 0;
}

// Drops the block and its room instead of setting the length to 0, because others may share it.
template <typename T>
void CStringT<T>::Empty() noexcept {
  StrData* d = data_of(m_pszData);
  if (d == nil_data<T>()) return;
  release_data<T>(d);
  m_pszData = chars_of<T>(nil_data<T>());
}

template <typename T>
typename CStringT<T>::XCHAR CStringT<T>::GetAt(int index) const {
  // An index equal to the length is allowed and reads the terminator; SetAt is stricter, as the
  // terminator must stay.
  if (index < 0 || index > GetLength()) AfxThrowInvalidArgException();
  return m_pszData[index];
}

template <typename T>
void CStringT<T>::SetAt(int index, XCHAR ch) {
  if (index < 0 || index >= GetLength()) AfxThrowInvalidArgException();
  int n = GetLength();
  // Prepare splits off a shared block first, so other copies do not see the new character.
  Prepare(n, true)[index] = ch;
}

template <typename T>
typename CStringT<T>::PXSTR CStringT<T>::GetBuffer() {
  return GetBuffer(0);
}

// The pointer stays valid until the string next changes its block. ReleaseBuffer has to follow the
// writing, to unlock the block and record the new length.
template <typename T>
typename CStringT<T>::PXSTR CStringT<T>::GetBuffer(int min_length) {
  if (min_length < 0) AfxThrowInvalidArgException();
  int length = GetLength();
  StrData* d = data_of(m_pszData);
  if (d == nil_data<T>()) {
    // A block is made even for a minimum of 0, because the static one can be neither locked nor
    // written.
    d = alloc_data<T>(min_length);
    m_pszData = chars_of<T>(d);
  } else {
    // Asking for at least the current length keeps all the text, and the call also ends any
    // sharing.
    Prepare(std::max(min_length, length), true);
    d = data_of(m_pszData);
  }
  d->refs.store(-1);
  return m_pszData;
}

// The length is set before the caller writes, so characters added beyond the old text are
// uninitialised until filled in. The block stays locked.
template <typename T>
typename CStringT<T>::PXSTR CStringT<T>::GetBufferSetLength(int length) {
  PXSTR p = GetBuffer(length);
  SetLength(length);
  return p;
}

template <typename T>
void CStringT<T>::ReleaseBuffer(int new_length) {
  StrData* d = data_of(m_pszData);
  if (d == nil_data<T>()) return;
  // A negative length asks for a scan to the first terminator, which stops at `alloc` if the
  // caller wrote none.
  if (new_length < 0) {
    new_length = 0;
    while (new_length < d->alloc && m_pszData[new_length]) ++new_length;
  }
  ASSERT(new_length <= d->alloc);
  // A length beyond the room is cut to it, so the terminator lands in the slot reserved for it.
  new_length = std::min(new_length, d->alloc);
  if (d->refs.load() < 0) d->refs.store(1);
  SetLength(new_length);
}

template <typename T>
void CStringT<T>::ReleaseBufferSetLength(int new_length) {
  // A negative value is refused here because ReleaseBuffer would take it as a request to scan.
  if (new_length < 0) AfxThrowInvalidArgException();
  ReleaseBuffer(new_length);
}

// Changes the room only, not the length, and does nothing when the text is already that long.
template <typename T>
void CStringT<T>::Preallocate(int length) {
  if (length < 0) AfxThrowInvalidArgException();
  if (length > GetLength()) Prepare(length, true);
}

template <typename T>
void CStringT<T>::FreeExtra() {
  StrData* d = data_of(m_pszData);
  // A count other than 1 means other owners or a locked buffer whose raw pointer is in use, so the
  // block has to stay.
  if (d == nil_data<T>() || d->refs.load() != 1 || d->alloc == d->length) return;
  if (d->length == 0) {
    Empty();
    return;
  }
  StrData* n = alloc_data<T>(d->length);
  std::memcpy(chars_of<T>(n), m_pszData, (d->length + 1) * sizeof(T));
  n->length = d->length;
  release_data<T>(d);
  m_pszData = chars_of<T>(n);
}

template <typename T>
int CStringT<T>::GetAllocLength() const noexcept {
  return data_of(m_pszData)->alloc;
}

// ---- appending ----

template <typename T>
void CStringT<T>::Append(PCXSTR s, int length) {
  if (!s || length <= 0) return;
  int old = GetLength();
  // Covers appending a string to itself. Prepare may free the block `s` points into, so the text
  // is saved first, and the nested call then sees foreign characters.
  if (s >= m_pszData && s <= m_pszData + old) {
    std::basic_string<T> own(s, length);  // our own characters move when the buffer grows
    Append(own.data(), length);
    return;
  }
  // Tested by subtraction because old + length itself could overflow.
  if (length > std::numeric_limits<int>::max() - old) AfxThrowMemoryException();
  PXSTR p = Prepare(old + length, true);
  std::memcpy(p + old, s, length * sizeof(T));
  SetLength(old + length);
}

template <typename T>
void CStringT<T>::Append(PCXSTR s) {
  Append(s, slen(s));
}

template <typename T>
void CStringT<T>::Append(const CStringT& s) {
  Append(s.m_pszData, s.GetLength());
}

template <typename T>
void CStringT<T>::AppendChar(XCHAR ch) {
  Append(&ch, 1);
}

template <typename T>
CStringT<T>& CStringT<T>::operator+=(const CStringT& s) {
  Append(s);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::operator+=(PCXSTR s) {
  Append(s);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::operator+=(PCYSTR s) {
  Append(CStringT(s));
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::operator+=(XCHAR ch) {
  AppendChar(ch);
  return *this;
}

template <typename T>
CStringT<T> CStringT<T>::Concat(PCXSTR a, int a_length, PCXSTR b, int b_length) {
  // A negative length means the text is terminated and is measured here.
  if (a_length < 0) a_length = slen(a);
  if (b_length < 0) b_length = slen(b);
  CStringT r;
  if (a_length + b_length == 0) return r;
  // Reserves the whole result at once, so neither append allocates: for 2 and 3 characters the
  // room is 5 from the start.
  r.Prepare(a_length + b_length, false);
  r.Append(a, a_length);
  r.Append(b, b_length);
  return r;
}

// ---- comparing ----

template <typename T>
int CStringT<T>::Compare(PCXSTR s) const {
  return compare_mapped(m_pszData, s, [](T c) { return c; });
}

// Both sides are folded to lower case, which decides where signs between the two alphabets sort:
// '_' comes before 'A' here, but after it in Compare.
template <typename T>
int CStringT<T>::CompareNoCase(PCXSTR s) const {
  if constexpr (std::is_same_v<T, char>) {
    std::u16string a = widen(m_pszData, GetLength()), b = widen(s ? s : "", slen(s));
    return compare_mapped(a.c_str(), b.c_str(), lower16);
  } else {
    return compare_mapped(m_pszData, s, lower16);
  }
}

// Plain ordinal order, with no locale rules.
template <typename T>
int CStringT<T>::Collate(PCXSTR s) const {
  return Compare(s);
}

template <typename T>
int CStringT<T>::CollateNoCase(PCXSTR s) const {
  return CompareNoCase(s);
}

// ---- searching ----

template <typename T>
int CStringT<T>::Find(XCHAR ch, int start) const {
  // A negative start means the beginning. The loop runs to the stored length, so characters behind
  // an embedded zero are found too.
  if (start < 0) start = 0;
  for (int i = start, n = GetLength(); i < n; ++i)
    if (m_pszData[i] == ch) return i;
  return -1;
}

template <typename T>
int CStringT<T>::Find(PCXSTR sub, int start) const {
  if (!sub) return -1;
  if (start < 0) start = 0;
  int n = GetLength(), m = slen(sub);
  if (start > n) return -1;
  // An empty `sub` matches at once, even at the end: in "abc" a start of 3 gives 3, and a start of
  // 4 gives -1.
  for (int i = start; i + m <= n; ++i)
    if (std::memcmp(m_pszData + i, sub, m * sizeof(T)) == 0) return i;
  return -1;
}

template <typename T>
int CStringT<T>::ReverseFind(XCHAR ch) const {
  for (int i = GetLength() - 1; i >= 0; --i)
    if (m_pszData[i] == ch) return i;
  return -1;
}

template <typename T>
int CStringT<T>::FindOneOf(PCXSTR set) const {
  for (int i = 0, n = GetLength(); i < n; ++i)
    if (in_set(m_pszData[i], set)) return i;
  return -1;
}

template <typename T>
CStringT<T> CStringT<T>::Left(int count) const {
  if (count < 0) count = 0;
  // Returning the string itself shares the block instead of copying the text.
  if (count >= GetLength()) return *this;
  return CStringT(m_pszData, count);
}

template <typename T>
CStringT<T> CStringT<T>::Right(int count) const {
  if (count < 0) count = 0;
  int n = GetLength();
  if (count >= n) return *this;
  return CStringT(m_pszData + n - count, count);
}

template <typename T>
CStringT<T> CStringT<T>::Mid(int first) const {
  return Mid(first, GetLength() - std::max(first, 0));
}

template <typename T>
CStringT<T> CStringT<T>::Mid(int first, int count) const {
  int n = GetLength();
  // A negative `first` moves to 0 without shortening `count`, so Mid(-2, 3) gives the first three
  // characters.
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  if (first > n) return CStringT();
  // Added as long long, since `count` may be as large as an int holds. In "abcdef", Mid(4, 10) is
  // cut to 2 characters, "ef".
  if (static_cast<long long>(first) + count > n) count = n - first;
  if (first == 0 && count == n) return *this;
  return CStringT(m_pszData + first, count);
}

// A null set includes nothing, so the result is empty; SpanExcluding with null gives the whole
// string.
template <typename T>
CStringT<T> CStringT<T>::SpanIncluding(PCXSTR set) const {
  int i = 0, n = GetLength();
  while (i < n && in_set(m_pszData[i], set)) ++i;
  return Left(i);
}

template <typename T>
CStringT<T> CStringT<T>::SpanExcluding(PCXSTR set) const {
  int i = 0, n = GetLength();
  while (i < n && !in_set(m_pszData[i], set)) ++i;
  return Left(i);
}

// Call repeatedly with the same `start`, beginning at 0, until it becomes -1. On "a,,b" with ","
// the first call gives "a" and sets 2, the second skips the empty field, gives "b" and sets 5, and
// the third gives an empty string and -1. Calling again with -1 throws.
template <typename T>
CStringT<T> CStringT<T>::Tokenize(PCXSTR delimiters, int& start) const {
  if (start < 0) AfxThrowInvalidArgException();
  int n = GetLength();
  if (!delimiters || !*delimiters) {
    // No delimiters: the rest of the string, and `start` stays where it is.
    if (start < n) return CStringT(m_pszData + start, n - start);
  } else if (start < n) {
    int from = start;
    while (from < n && in_set(m_pszData[from], delimiters)) ++from;
    if (from < n) {
      int until = from;
      while (until < n && !in_set(m_pszData[until], delimiters)) ++until;
      // Steps over the delimiter that ended the token, which can put `start` one past the length;
      // the next call then reports the end.
      start = until + 1;
      return CStringT(m_pszData + from, until - from);
    }
  }
  start = -1;
  return CStringT();
}

// ---- editing ----

template <typename T>
int CStringT<T>::Replace(XCHAR old_ch, XCHAR new_ch) {
  if (old_ch == new_ch) return 0;
  int count = 0, n = GetLength();
  for (int i = 0; i < n; ++i) {
    if (m_pszData[i] != old_ch) continue;
    // Done at the first match only, so a string without `old_ch` keeps sharing its block.
    if (!count) Prepare(n, true);
    m_pszData[i] = new_ch;
    ++count;
  }
  return count;
}

template <typename T>
int CStringT<T>::Replace(PCXSTR old_s, PCXSTR new_s) {
  int m = slen(old_s);
  // An empty pattern would match without advancing and never end the loop.
  if (!m) return 0;
  int n = GetLength(), k = slen(new_s);
  std::basic_string<T> out;
  int count = 0;
  // Scans left to right without looking at inserted text again: replacing "aa" by "b" in "aaa"
  // gives "ba" and a count of 1. Building the result aside lets both arguments point into this
  // string.
  for (int i = 0; i < n;) {
    if (i + m <= n && std::memcmp(m_pszData + i, old_s, m * sizeof(T)) == 0) {
      // A null replacement has length 0, so the match is simply dropped.
      out.append(new_s ? new_s : m_pszData + i, k);
      i += m;
      ++count;
    } else {
      out.push_back(m_pszData[i++]);
    }
  }
  if (count) Assign(out.data(), static_cast<int>(out.size()));
  return count;
}

template <typename T>
int CStringT<T>::Remove(XCHAR ch) {
  int n = GetLength();
  if (Find(ch) < 0) return 0;
  PXSTR p = Prepare(n, true);
  int w = 0;
  // The write index never passes the read index, so compacting in place is sound: removing 'a'
  // from "banana" leaves "bnn" and returns 3.
  for (int i = 0; i < n; ++i)
    if (p[i] != ch) p[w++] = p[i];
  SetLength(w);
  return n - w;
}

template <typename T>
int CStringT<T>::Insert(int index, XCHAR ch) {
  XCHAR s[2] = {ch, 0};
  return Insert(index, s);
}

template <typename T>
int CStringT<T>::Insert(int index, PCXSTR s) {
  int n = GetLength(), m = slen(s);
  // Positions out of range are moved to the nearest end, not refused.
  index = std::clamp(index, 0, n);
  if (m) {
    // Saved first because `s` may point into this string, whose characters move or are freed
    // below.
    std::basic_string<T> ins(s, m);
    PXSTR p = Prepare(n + m, true);
    // Shifts the tail before filling the gap: with "cd" inserted at 2 in "abef", "ef" moves from 2
    // to 4. The ranges can overlap, hence memmove.
    std::memmove(p + index + m, p + index, (n - index) * sizeof(T));
    std::memcpy(p + index, ins.data(), m * sizeof(T));
    SetLength(n + m);
  }
  return GetLength();
}

template <typename T>
int CStringT<T>::Delete(int index, int count) {
  int n = GetLength();
  if (index < 0) index = 0;
  // An index beyond the end makes the difference negative, so nothing is deleted: length 3 and
  // index 5 give a count of -2.
  if (count > n - index) count = n - index;
  if (count > 0) {
    PXSTR p = Prepare(n, true);
    std::memmove(p + index, p + index + count, (n - index - count) * sizeof(T));
    SetLength(n - count);
  }
  return GetLength();
}

template <typename T>
CStringT<T>& CStringT<T>::MakeUpper() {
  int n = GetLength();
  if (!n) return *this;
  if constexpr (std::is_same_v<T, char>) {
    std::u16string w = widen(m_pszData, n);
    for (auto& c : w) c = upper16(c);
    std::string m = u16_to_mb(CP_ACP, w);
    // The byte length can change in the round trip through UTF-16, so the text is replaced as a
    // whole; the UTF-16 form maps unit for unit in place.
    Assign(m.data(), static_cast<int>(m.size()));
  } else {
    PXSTR p = Prepare(n, true);
    for (int i = 0; i < n; ++i) p[i] = upper16(p[i]);
  }
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::MakeLower() {
  int n = GetLength();
  if (!n) return *this;
  if constexpr (std::is_same_v<T, char>) {
    std::u16string w = widen(m_pszData, n);
    for (auto& c : w) c = lower16(c);
    std::string m = u16_to_mb(CP_ACP, w);
    Assign(m.data(), static_cast<int>(m.size()));
  } else {
    PXSTR p = Prepare(n, true);
    for (int i = 0; i < n; ++i) p[i] = lower16(p[i]);
  }
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::MakeReverse() {
  int n = GetLength();
  if (n > 1) {
    PXSTR p = Prepare(n, true);
    std::reverse(p, p + n);
  }
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::TrimRight() {
  int n = GetLength(), e = n;
  while (e > 0 && is_space(m_pszData[e - 1])) --e;
  // Delete runs only when something is to be cut, so a string with nothing to trim keeps its
  // shared block.
  if (e != n) Delete(e, n - e);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::TrimRight(XCHAR target) {
  int n = GetLength(), e = n;
  while (e > 0 && m_pszData[e - 1] == target) --e;
  if (e != n) Delete(e, n - e);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::TrimRight(PCXSTR targets) {
  int n = GetLength(), e = n;
  while (e > 0 && in_set(m_pszData[e - 1], targets)) --e;
  if (e != n) Delete(e, n - e);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::TrimLeft() {
  int b = 0, n = GetLength();
  while (b < n && is_space(m_pszData[b])) ++b;
  if (b) Delete(0, b);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::TrimLeft(XCHAR target) {
  int b = 0, n = GetLength();
  while (b < n && m_pszData[b] == target) ++b;
  if (b) Delete(0, b);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::TrimLeft(PCXSTR targets) {
  int b = 0, n = GetLength();
  while (b < n && in_set(m_pszData[b], targets)) ++b;
  if (b) Delete(0, b);
  return *this;
}

template <typename T>
CStringT<T>& CStringT<T>::Trim() {
  // With the right end cut first, TrimLeft has fewer characters to shift.
  return TrimRight().TrimLeft();
}

template <typename T>
CStringT<T>& CStringT<T>::Trim(XCHAR target) {
  return TrimRight(target).TrimLeft(target);
}

template <typename T>
CStringT<T>& CStringT<T>::Trim(PCXSTR targets) {
  return TrimRight(targets).TrimLeft(targets);
}

// ---- formatting ----
// 8-bit strings format through the C library, UTF-16 ones through the layer's
// formatter with the C runtime's rules.

template <typename T>
static std::basic_string<T> format_text(const T* format, va_list args) {
  if (!format) AfxThrowInvalidArgException();
  if constexpr (std::is_same_v<T, char>) {
    return vformat8(format, args);
  } else {
    return vformat16(FormatStyle::crt, format, args);
  }
}

// The text is complete before Assign replaces the old one, so arguments may point at this string's
// own characters.
template <typename T>
void CStringT<T>::FormatV(PCXSTR format, va_list args) {
  std::basic_string<T> s = format_text(format, args);
  Assign(s.data(), static_cast<int>(s.size()));
}

template <typename T>
void CStringT<T>::AppendFormatV(PCXSTR format, va_list args) {
  std::basic_string<T> s = format_text(format, args);
  Append(s.data(), static_cast<int>(s.size()));
}

template <typename T>
void CStringT<T>::Format(PCXSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  FormatV(format, ap);
  va_end(ap);
}

template <typename T>
void CStringT<T>::AppendFormat(PCXSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  AppendFormatV(format, ap);
  va_end(ap);
}

// The member templates are defined in this source file, so these two lines supply their code to
// the rest of the program.
template class CStringT<char16_t>;
template class CStringT<char>;

void AfxTrace(LPCWSTR format, ...) {
  // Tracing ignores a null format, whereas FormatV would throw on it.
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  CString text;
  text.FormatV(format, ap);
  va_end(ap);
  OutputDebugStringW(text);
}
