// zlibwapi.dll: the zip writer's five calls over the system's minizip, whose
// own copies of these names are renamed host_* at build time so that these
// can carry them. Files are opened through the C runtime's Windows opens, so
// a path in the ANSI code page maps as every other path of the package does.
#include <minizip/zip.h>
#include <win/crtio.h>
#include <win/types.h>

#include <cstdio>

extern "C" {
zipFile host_zipOpen(const char*, int);
int host_zipOpenNewFileInZip(zipFile, const char*, const zip_fileinfo*, const void*, uInt, const void*, uInt,
                             const char*, int, int);
int host_zipWriteInFileInZip(zipFile, const void*, unsigned);
int host_zipCloseFileInZip(zipFile);
int host_zipClose(zipFile, const char*);
}

namespace {

voidpf open_file(voidpf, const char* name, int mode) {
  const char* how = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
    how = "rb";
  else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
    how = "r+b";
  else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
    how = "wb";
  FILE* f = nullptr;
  if (how == nullptr || name == nullptr || fopen_s(&f, name, how) != 0) return nullptr;
  return f;
}
uLong read_file(voidpf, voidpf stream, void* buffer, uLong size) {
  return uLong(std::fread(buffer, 1, size, static_cast<FILE*>(stream)));
}
uLong write_file(voidpf, voidpf stream, const void* buffer, uLong size) {
  return uLong(std::fwrite(buffer, 1, size, static_cast<FILE*>(stream)));
}
long tell_file(voidpf, voidpf stream) { return long(_ftelli64(static_cast<FILE*>(stream))); }
long seek_file(voidpf, voidpf stream, uLong offset, int origin) {
  int how = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
  return _fseeki64(static_cast<FILE*>(stream), int64_t(offset), how) == 0 ? 0 : -1;
}
// The close's result counts: buffered bytes reach the file there.
int close_file(voidpf, voidpf stream) { return std::fclose(static_cast<FILE*>(stream)); }
int error_file(voidpf, voidpf stream) { return std::ferror(static_cast<FILE*>(stream)); }

}  // namespace

WIN_EXPORT zipFile WINAPI zipOpen(const char* path, int append) {
  zlib_filefunc_def files = {open_file, read_file, write_file, tell_file, seek_file, close_file, error_file, nullptr};
  return zipOpen2(path, append, nullptr, &files);
}

WIN_EXPORT int WINAPI zipOpenNewFileInZip(zipFile file, const char* name, const zip_fileinfo* info,
                                          const void* local_extra, uInt local_extra_size, const void* global_extra,
                                          uInt global_extra_size, const char* comment, int method, int level) {
  return host_zipOpenNewFileInZip(file, name, info, local_extra, local_extra_size, global_extra, global_extra_size,
                                  comment, method, level);
}

WIN_EXPORT int WINAPI zipWriteInFileInZip(zipFile file, const void* data, unsigned length) {
  return host_zipWriteInFileInZip(file, data, length);
}

WIN_EXPORT int WINAPI zipCloseFileInZip(zipFile file) { return host_zipCloseFileInZip(file); }

WIN_EXPORT int WINAPI zipClose(zipFile file, const char* comment) { return host_zipClose(file, comment); }
