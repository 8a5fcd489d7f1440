// Files, folders, searches, standard folders and device I/O.
//
// Windows paths map into the machine root (case-insensitive lookup; paths
// leaving the root fail with ERROR_ACCESS_DENIED). Share modes are honoured
// between all handles of a file in every process of the root. Attributes other
// than read-only and directory are kept in an extended attribute where the
// host file system allows it. `\\.\NAME` opens a device through the openers
// device components register.
#pragma once

#include <win/types.h>

// ---- access rights ----
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000L
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#endif
#ifndef GENERIC_READ
// Only GENERIC_READ is tested, so a header that defines it earlier has to supply the other three
// rights as well.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#endif
// The low bits are shared between files and folders: 0x0001 reads a file's data or lists a folder,
// and 0x0002 writes a file's data or adds a file to a folder. The kind of object opened decides
// the meaning.
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
// Works out to 0x001F01FF: 0x000F0000 for the standard rights, 0x00100000 for SYNCHRONIZE and the
// nine file-specific bits 0x1FF.
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
// Works out to 0x00120089. The generic write set below is 0x00120116, so the two share only
// READ_CONTROL and SYNCHRONIZE.
#define FILE_GENERIC_READ (READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
  (READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)

// These bits say what other handles may do while this one is open; a share mode of 0 admits no
// other reader, writer or deleter.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

// ---- dispositions ----
#define CREATE_NEW 1
// CREATE_ALWAYS empties an existing file, while OPEN_ALWAYS keeps its contents; both create a
// missing one. TRUNCATE_EXISTING also empties the file but fails when there is none.
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

// ---- attributes and flags ----
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000

// Flags travel in the same CreateFile argument as the attributes above. They do not collide: the
// attributes end at 0x00004000 and the lowest flag here is 0x00200000.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// This is also a legal low half of a position: 0x1FFFFFFFF has the low half 0xFFFFFFFF. A caller
// that passes distance_high must therefore clear the last error first and check it afterwards, or
// use SetFilePointerEx.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006L
#endif
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

// The layout is fixed by the asserts below. The fields before the name take 4 + 3 * 8 + 4 * 4 = 44
// bytes, which holds only while FILETIME is aligned to 4 bytes and not 8.
typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  // The size is split into two halves, high first: size = (high << 32) | low. A file of 5 GiB
  // (0x140000000) has high 1 and low 0x40000000, so reading the low half alone gives 1 GiB.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  // Room for a short 8.3 name: 8 + 1 + 3 characters and the terminator make 13.
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// 44 + 260 * 2 + 14 * 2 = 592 bytes, with two-byte characters and a MAX_PATH of 260.
static_assert(sizeof(WIN32_FIND_DATAW) == 592 && offsetof(WIN32_FIND_DATAW, cFileName) == 44);
// 44 + 260 + 14 = 318 bytes, padded to 320 for the four-byte alignment of the DWORD fields.
static_assert(sizeof(WIN32_FIND_DATAA) == 320 && offsetof(WIN32_FIND_DATAA, cFileName) == 44);

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

// Has the same fields in the same order as the start of WIN32_FIND_DATAW, up to nFileSizeLow: 4 +
// 24 + 8 = 36 bytes.
typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);

extern "C" {
// Failure is reported as INVALID_HANDLE_VALUE and not as null, so a null test misses it. The
// handle is released with CloseHandle.
WINP_API HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                            DWORD flags_and_attributes, HANDLE template_file);
WINP_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                            DWORD flags_and_attributes, HANDLE template_file);
// At the end of a file a synchronous read succeeds with a count of 0, so a read loop must test the
// count as well as the result.
WINP_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED ov);
WINP_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED ov);
WINP_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                              LPDWORD returned, LPOVERLAPPED ov);
// The result of an overlapped request; with `wait` it blocks until the request
// ends (ERROR_IO_INCOMPLETE without it while it runs).
WINP_API BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait);
// With distance_high given, the two parts form one signed 64-bit distance and the high half of the
// new position is written back through it. With null, distance alone is a signed 32-bit move.
WINP_API DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method);
WINP_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method);
WINP_API DWORD GetFileSize(HANDLE file, LPDWORD size_high);
WINP_API BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// Cuts or extends the file at the handle's current position, so move the file pointer there first.
WINP_API BOOL SetEndOfFile(HANDLE file);
WINP_API BOOL FlushFileBuffers(HANDLE file);
WINP_API DWORD GetFileType(HANDLE file);
WINP_API BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access, LPFILETIME last_write);
// A null pointer leaves that time as it is, so one time can be set without reading the others.
WINP_API BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                          const FILETIME* last_write);

WINP_API BOOL DeleteFileW(LPCWSTR name);
WINP_API BOOL DeleteFileA(LPCSTR name);
WINP_API BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL fail_if_exists);
WINP_API BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists);
WINP_API BOOL MoveFileW(LPCWSTR existing, LPCWSTR target);
WINP_API BOOL MoveFileA(LPCSTR existing, LPCSTR target);
WINP_API BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);
WINP_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
WINP_API BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa);
WINP_API BOOL RemoveDirectoryW(LPCWSTR name);
WINP_API BOOL RemoveDirectoryA(LPCSTR name);
WINP_API DWORD GetFileAttributesW(LPCWSTR name);
WINP_API DWORD GetFileAttributesA(LPCSTR name);
WINP_API BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
WINP_API BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);

// The first match is already in data when this returns, so handle it before calling FindNextFileW.
// Failure gives INVALID_HANDLE_VALUE, and a search handle is closed with FindClose, not
// CloseHandle.
WINP_API HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
WINP_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
WINP_API BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
WINP_API BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
WINP_API BOOL FindClose(HANDLE find);

// The size comes before the buffer here and in GetCurrentDirectory, but after it in
// GetWindowsDirectory, GetSystemDirectory and GetLongPathName. Sizes count characters, not bytes.
WINP_API DWORD GetTempPathW(DWORD size, LPWSTR buffer);
WINP_API DWORD GetTempPathA(DWORD size, LPSTR buffer);
// No size is passed for out, so it must hold MAX_PATH characters. With unique 0 a free name is
// picked and an empty file created under it; any other value only forms the name.
WINP_API UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR out);
WINP_API UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out);
WINP_API UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
WINP_API UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
WINP_API UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
WINP_API UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
WINP_API UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);
WINP_API BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                                  PULARGE_INTEGER total_free);
WINP_API DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
WINP_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
WINP_API BOOL SetCurrentDirectoryW(LPCWSTR dir);
WINP_API BOOL SetCurrentDirectoryA(LPCSTR dir);
// file_part is set to point into buffer at the last part of the path, so it is usable only as long
// as the buffer.
WINP_API DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part);
WINP_API DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* file_part);
WINP_API DWORD GetLongPathNameW(LPCWSTR name, LPWSTR buffer, DWORD size);
WINP_API DWORD GetShortPathNameW(LPCWSTR name, LPWSTR buffer, DWORD size);
WINP_API UINT GetDriveTypeW(LPCWSTR root);
}

// The system is built for Unicode: the undecorated names are the W ones.
typedef WIN32_FIND_DATAW WIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAW LPWIN32_FIND_DATA;
// These are plain macros, so they rename every later use of the word, including a class member
// called CreateFile or DeleteFile. Code that declares and code that calls such a member must both
// see this header, or neither.
#define CreateFile CreateFileW
#define DeleteFile DeleteFileW
#define CopyFile CopyFileW
#define MoveFile MoveFileW
#define MoveFileEx MoveFileExW
#define CreateDirectory CreateDirectoryW
#define RemoveDirectory RemoveDirectoryW
#define GetFileAttributes GetFileAttributesW
#define GetFileAttributesEx GetFileAttributesExW
#define SetFileAttributes SetFileAttributesW
#define FindFirstFile FindFirstFileW
#define FindNextFile FindNextFileW
#define GetTempPath GetTempPathW
#define GetTempFileName GetTempFileNameW
#define GetWindowsDirectory GetWindowsDirectoryW
#define GetSystemDirectory GetSystemDirectoryW
#define GetSystemWindowsDirectory GetSystemWindowsDirectoryW
#define GetDiskFreeSpaceEx GetDiskFreeSpaceExW
#define GetCurrentDirectory GetCurrentDirectoryW
#define SetCurrentDirectory SetCurrentDirectoryW
#define GetFullPathName GetFullPathNameW
#define GetLongPathName GetLongPathNameW
#define GetShortPathName GetShortPathNameW
#define GetDriveType GetDriveTypeW
