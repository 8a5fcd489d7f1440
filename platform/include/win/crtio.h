// The C runtime's file calls on Windows paths: the paths map into the machine
// root like CreateFileW's, streams take part in share modes, and failures set
// errno as the MS runtime does (ENOENT, EACCES, EINVAL, EEXIST, ENOTEMPTY).
// Text mode ("t") reads and writes bytes unchanged, the same as binary mode:
// no CR/LF translation happens here.
#pragma once

#include <win/types.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

typedef int errno_t;
typedef int64_t __time64_t;

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040

// The runtime's layouts. The C library names the time members through macros
// (st_mtime is st_mtim.tv_sec), so they are reachable the same way here.
#ifdef st_mtime
struct _winp_stat_time {
  __time64_t tv_sec;
};
#define WINP_STAT_TIMES   \
  _winp_stat_time st_atim; \
  _winp_stat_time st_mtim; \
  _winp_stat_time st_ctim;
#else
#define WINP_STAT_TIMES \
  __time64_t st_atime;  \
  __time64_t st_mtime;  \
  __time64_t st_ctime;
#endif

struct _stat64 {
  unsigned int st_dev;
  unsigned short st_ino;
  unsigned short st_mode;
  short st_nlink;
  short st_uid;
  short st_gid;
  unsigned int st_rdev;
  int64_t st_size;
  WINP_STAT_TIMES
};
static_assert(sizeof(struct _stat64) == 56);

// _stat is the runtime's 64-bit-time, 32-bit-size form.
struct _stat {
  unsigned int st_dev;
  unsigned short st_ino;
  unsigned short st_mode;
  short st_nlink;
  short st_uid;
  short st_gid;
  unsigned int st_rdev;
  int32_t st_size;
  WINP_STAT_TIMES
};
static_assert(sizeof(struct _stat) == 48);

WINP_API FILE* _wfopen(const WCHAR* path, const WCHAR* mode);
WINP_API errno_t _wfopen_s(FILE** out, const WCHAR* path, const WCHAR* mode);
WINP_API errno_t fopen_s(FILE** out, const char* path, const char* mode);  // path in the ANSI code page
WINP_API FILE* _wfsopen(const WCHAR* path, const WCHAR* mode, int share_flag);
WINP_API int _wremove(const WCHAR* path);
WINP_API int _wunlink(const WCHAR* path);
WINP_API int _wrename(const WCHAR* old_name, const WCHAR* new_name);
WINP_API int _waccess(const WCHAR* path, int mode);
WINP_API int _wmkdir(const WCHAR* path);
WINP_API int _wrmdir(const WCHAR* path);
WINP_API int _wstat64(const WCHAR* path, struct _stat64* out);
WINP_API int _wstat(const WCHAR* path, struct _stat* out);
// Seeks and positions of 64 bits on any stream; -1 with errno EINVAL for a null stream, an unknown
// origin or a position before the start.
WINP_API int _fseeki64(FILE* stream, int64_t offset, int origin);
WINP_API int64_t _ftelli64(FILE* stream);
