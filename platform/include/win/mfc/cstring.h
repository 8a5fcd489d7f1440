// The class library's string: CString (UTF-16; CStringW is the same type) and
// CStringA (8-bit, in the ANSI code page). One implementation lives in the
// platform library so every deliverable of a process can pass these objects to
// the others. An object is one pointer to its characters; a reference-counted
// header sits in front of them, and copies share it until one is written.
#pragma once

#include <win/mfc/afxbase.h>

#include <cstdarg>
#include <type_traits>

template <typename T>
class WINP_API CStringT {
 public:
  using XCHAR = T;
  using PXSTR = T*;
  using PCXSTR = const T*;
  // The other character width, converted through the ANSI code page.
  using YCHAR = std::conditional_t<std::is_same_v<T, char>, char16_t, char>;
  using PCYSTR = const YCHAR*;

  CStringT() noexcept;
  CStringT(const CStringT& other);
  CStringT(CStringT&& other) noexcept;
  // A MAKEINTRESOURCE value loads that string resource of the calling module.
  CStringT(PCXSTR s);
  CStringT(PCYSTR s);
  CStringT(PCXSTR s, int length);
  CStringT(PCYSTR s, int length);
  CStringT(const CStringT<YCHAR>& other);
  CStringT(XCHAR ch, int repeat = 1);
  ~CStringT();

  CStringT& operator=(const CStringT& other);
  CStringT& operator=(CStringT&& other) noexcept;
  CStringT& operator=(PCXSTR s);
  CStringT& operator=(PCYSTR s);
  CStringT& operator=(const CStringT<YCHAR>& other);
  CStringT& operator=(XCHAR ch);

  int GetLength() const noexcept;
  bool IsEmpty() const noexcept;
  void Empty() noexcept;
  XCHAR GetAt(int index) const;
  void SetAt(int index, XCHAR ch);
  XCHAR operator[](int index) const { return GetAt(index); }
  operator PCXSTR() const noexcept { return m_pszData; }
  PCXSTR GetString() const noexcept { return m_pszData; }

  // Raw access: the buffer holds at least `min_length` characters plus the
  // terminator until ReleaseBuffer; -1 there means "up to the first NUL".
  PXSTR GetBuffer();
  PXSTR GetBuffer(int min_length);
  PXSTR GetBufferSetLength(int length);
  void ReleaseBuffer(int new_length = -1);
  void ReleaseBufferSetLength(int new_length);
  void Preallocate(int length);
  void FreeExtra();
  int GetAllocLength() const noexcept;

  void Append(PCXSTR s);
  void Append(PCXSTR s, int length);
  void Append(const CStringT& s);
  void AppendChar(XCHAR ch);
  CStringT& operator+=(const CStringT& s);
  CStringT& operator+=(PCXSTR s);
  CStringT& operator+=(PCYSTR s);
  CStringT& operator+=(XCHAR ch);

  // Ordinal compares (code unit order); the NoCase forms fold case first.
  // Collate follows the C runtime's default "C" locale, which is ordinal too.
  int Compare(PCXSTR s) const;
  int CompareNoCase(PCXSTR s) const;
  int Collate(PCXSTR s) const;
  int CollateNoCase(PCXSTR s) const;

  int Find(XCHAR ch, int start = 0) const;
  int Find(PCXSTR sub, int start = 0) const;
  int ReverseFind(XCHAR ch) const;
  int FindOneOf(PCXSTR set) const;

  CStringT Left(int count) const;
  CStringT Right(int count) const;
  CStringT Mid(int first) const;
  CStringT Mid(int first, int count) const;
  CStringT SpanIncluding(PCXSTR set) const;
  CStringT SpanExcluding(PCXSTR set) const;
  // The next token after `start` (skipping leading delimiters); `start` moves
  // past it, or becomes -1 with an empty result when none is left.
  CStringT Tokenize(PCXSTR delimiters, int& start) const;

  int Replace(XCHAR old_ch, XCHAR new_ch);
  int Replace(PCXSTR old_s, PCXSTR new_s);
  int Remove(XCHAR ch);
  int Insert(int index, XCHAR ch);
  int Insert(int index, PCXSTR s);
  int Delete(int index, int count = 1);

  CStringT& MakeUpper();
  CStringT& MakeLower();
  CStringT& MakeReverse();
  CStringT& Trim();
  CStringT& Trim(XCHAR target);
  CStringT& Trim(PCXSTR targets);
  CStringT& TrimLeft();
  CStringT& TrimLeft(XCHAR target);
  CStringT& TrimLeft(PCXSTR targets);
  CStringT& TrimRight();
  CStringT& TrimRight(XCHAR target);
  CStringT& TrimRight(PCXSTR targets);

  // printf-style formatting with the C runtime's rules (%s is this string's
  // own width; %I64d, %lld, %f, %p accepted).
  void Format(PCXSTR format, ...);
  void FormatV(PCXSTR format, va_list args);
  void AppendFormat(PCXSTR format, ...);
  void AppendFormatV(PCXSTR format, va_list args);

  // The string resource `id` of the calling module (or of `instance`);
  // FALSE, leaving the string as it was, when there is none.
  BOOL LoadString(UINT id);
  BOOL LoadString(HINSTANCE instance, UINT id);

  friend CStringT operator+(const CStringT& a, const CStringT& b) {
    return Concat(a.m_pszData, a.GetLength(), b.m_pszData, b.GetLength());
  }
  friend CStringT operator+(const CStringT& a, PCXSTR b) { return Concat(a.m_pszData, a.GetLength(), b, -1); }
  friend CStringT operator+(PCXSTR a, const CStringT& b) { return Concat(a, -1, b.m_pszData, b.GetLength()); }
  friend CStringT operator+(const CStringT& a, XCHAR b) { return Concat(a.m_pszData, a.GetLength(), &b, 1); }
  friend CStringT operator+(XCHAR a, const CStringT& b) { return Concat(&a, 1, b.m_pszData, b.GetLength()); }

  friend bool operator==(const CStringT& a, const CStringT& b) { return a.Compare(b.m_pszData) == 0; }
  friend bool operator==(const CStringT& a, PCXSTR b) { return a.Compare(b) == 0; }
  friend bool operator!=(const CStringT& a, const CStringT& b) { return a.Compare(b.m_pszData) != 0; }
  friend bool operator!=(const CStringT& a, PCXSTR b) { return a.Compare(b) != 0; }
  friend bool operator<(const CStringT& a, const CStringT& b) { return a.Compare(b.m_pszData) < 0; }
  friend bool operator<(const CStringT& a, PCXSTR b) { return a.Compare(b) < 0; }
  friend bool operator<(PCXSTR a, const CStringT& b) { return b.Compare(a) > 0; }
  friend bool operator>(const CStringT& a, const CStringT& b) { return a.Compare(b.m_pszData) > 0; }
  friend bool operator>(const CStringT& a, PCXSTR b) { return a.Compare(b) > 0; }
  friend bool operator>(PCXSTR a, const CStringT& b) { return b.Compare(a) < 0; }
  friend bool operator<=(const CStringT& a, const CStringT& b) { return a.Compare(b.m_pszData) <= 0; }
  friend bool operator<=(const CStringT& a, PCXSTR b) { return a.Compare(b) <= 0; }
  friend bool operator>=(const CStringT& a, const CStringT& b) { return a.Compare(b.m_pszData) >= 0; }
  friend bool operator>=(const CStringT& a, PCXSTR b) { return a.Compare(b) >= 0; }

 private:
  // `length` -1: up to the terminator.
  static CStringT Concat(PCXSTR a, int a_length, PCXSTR b, int b_length);
  void Assign(PCXSTR s, int length);
  PXSTR Prepare(int length, bool keep);  // unique buffer of at least `length`
  void SetLength(int length);
  static HINSTANCE CallerModule(const void* code_address);

  PXSTR m_pszData;
};

extern template class WINP_API CStringT<char16_t>;
extern template class WINP_API CStringT<char>;

typedef CStringT<char16_t> CString;
typedef CString CStringW;
typedef CStringT<char> CStringA;

static_assert(sizeof(CString) == sizeof(void*) && sizeof(CStringA) == sizeof(void*));
