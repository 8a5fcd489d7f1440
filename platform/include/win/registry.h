// The registry: predefined root keys, keys and values.
#pragma once

#include <win/types.h>

#ifndef WINP_ACCESS_MASK_DEFINED
#define WINP_ACCESS_MASK_DEFINED
typedef DWORD ACCESS_MASK;
#endif
typedef ACCESS_MASK REGSAM;
// Holds the error code itself, 0 for success; callers test the result rather than GetLastError.
typedef LONG LSTATUS;

// The cast through LONG makes the value negative, so widening to a 64-bit ULONG_PTR extends the
// sign: HKEY_LOCAL_MACHINE becomes 0xFFFFFFFF80000002, not 0x0000000080000002. Code that builds or
// compares root keys by number has to widen the same way.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#ifndef DELETE
#define DELETE 0x00010000L
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000L
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000L
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000L
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef STANDARD_RIGHTS_READ
// Read and write share the same standard right, so READ_CONTROL alone does not tell KEY_READ from
// KEY_WRITE; the key-specific low bits do.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
// The union of the five rights from DELETE to SYNCHRONIZE, bits 16 to 20.
#define STANDARD_RIGHTS_ALL 0x001F0000L
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000L
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#endif

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// Both view bits together, 0x0100 | 0x0200: a mask for extracting the view choice from a REGSAM.
#define KEY_WOW64_RES 0x0300
// Works out to 0x20019: 0x20000 | 0x1 | 0x8 | 0x10. It shares the 0x20000 bit with KEY_WRITE, so a
// check for read access should test the specific bits, not just a nonzero overlap.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
// Works out to 0x20006. It does not include KEY_QUERY_VALUE, so code that also reads values has to
// ask for KEY_READ as well.
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
// Same value as KEY_READ, which has SYNCHRONIZE masked out already.
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
// Here the mask matters: STANDARD_RIGHTS_ALL contains SYNCHRONIZE, and clearing it turns 0x1F003F
// into 0xF003F.
#define KEY_ALL_ACCESS                                                                                      \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
    KEY_NOTIFY | KEY_CREATE_LINK) &                                                                         \
   ~SYNCHRONIZE)

#define REG_OPTION_RESERVED 0x00000000L
// Zero, so it is the default and shows only as the absence of REG_OPTION_VOLATILE.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L

// The two values RegCreateKeyEx reports through `disposition`, telling a new key from one that was
// already there.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// An alias of REG_DWORD, so a switch cannot have a case for both; the same holds for the REG_QWORD
// pair.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// One bit for each accepted type, so they can be combined. Up to REG_DWORD the bit is 1 << type
// (REG_DWORD 4 gives 0x10), but REG_MULTI_SZ 7 has 0x20 and REG_QWORD 11 has 0x40, so a shift by
// the type number fails for those two.
#define RRF_RT_REG_NONE 0x00000001
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
// Accepts raw binary besides the number type: 0x08 | 0x10 = 0x18.
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
// Fills the low 16 bits; the option flags below start at 0x00010000, so the two groups never
// collide in one `flags` argument.
#define RRF_RT_ANY 0x0000FFFF
#define RRF_SUBKEY_WOW6464KEY 0x00010000
#define RRF_SUBKEY_WOW6432KEY 0x00020000
#define RRF_NOEXPAND 0x10000000
#define RRF_ZEROONFAILURE 0x20000000

#ifndef ERROR_DATATYPE_MISMATCH
#define ERROR_DATATYPE_MISMATCH 1629L
#endif
#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630L
#endif

extern "C" {
// A key opened here is released with RegCloseKey.
WINP_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY result);
WINP_API LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY result);
WINP_API LSTATUS RegOpenKeyW(HKEY key, LPCWSTR sub, PHKEY result);
WINP_API LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub, DWORD reserved, LPWSTR cls, DWORD options, REGSAM sam,
                                 const SECURITY_ATTRIBUTES* sa, PHKEY result, LPDWORD disposition);
WINP_API LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                                 const SECURITY_ATTRIBUTES* sa, PHKEY result, LPDWORD disposition);
WINP_API LSTATUS RegCreateKeyW(HKEY key, LPCWSTR sub, PHKEY result);
WINP_API LSTATUS RegCloseKey(HKEY key);
WINP_API LSTATUS RegFlushKey(HKEY key);
// `cb` counts bytes, not characters, and works both ways: buffer size in, data size out. Stored
// strings may lack their terminator, so don't rely on one in `data`.
WINP_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                  LPDWORD cb);
WINP_API LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cb);
WINP_API LSTATUS RegGetValueW(HKEY key, LPCWSTR sub, LPCWSTR name, DWORD flags, LPDWORD type, PVOID data,
                              LPDWORD cb);
// `cb` is in bytes and for string types includes the terminator: u"ab" takes 6.
WINP_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cb);
WINP_API LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cb);
WINP_API LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
WINP_API LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub);
// Values enumerate in the order they were created; subkeys in case-insensitive
// alphabetical order, as Windows lists them.
WINP_API LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cch_name, LPDWORD reserved,
                               LPDWORD type, LPBYTE data, LPDWORD cb);
// Deleting a subkey shifts the indexes after it, so a loop that deletes as it goes should run from
// the last index down.
WINP_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cch_name, LPDWORD reserved,
                               LPWSTR cls, LPDWORD cch_class, PFILETIME last_write);
WINP_API LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD cch_class, LPDWORD reserved, LPDWORD subkeys,
                                  LPDWORD max_subkey_len, LPDWORD max_class_len, LPDWORD values,
                                  LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD security_len,
                                  PFILETIME last_write);
}
