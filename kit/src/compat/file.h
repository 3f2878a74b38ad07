// Paths, files and file digests for the kit.
//
// Text results go into the caller's buffer out of length bytes: the buffer is zero-filled
// and the result cut to length - 1 characters. Paths are worked on in kPathBufferSize-byte
// buffers, so a longer path is cut to kPathBufferSize - 1 characters. Every function may be
// called from any thread; none keeps state or takes a lock. The caller owns every buffer
// and path it passes; nothing is kept after the call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

constexpr size_t kPathBufferSize = 512;
// The most the "(n)" of a free name beside a path adds to it ("(2147483647)").
constexpr size_t kFreeNameRoom = sizeof "(2147483647)" - 1;

extern "C" {

// Path texts. Each returns 0, or -1 when src or out is null or length is 0.
// src with one trailing "/" removed, then every backslash turned into "/".
int path_format(const char* src, char* out, size_t length);
// src with "/" in front unless it begins with "/"; "" gives "/".
int path_addPrefix(const char* src, char* out, size_t length);
// src with "/" appended unless it ends with "/"; "" gives "/".
int path_addSuffix(const char* src, char* out, size_t length);
// src without one leading "/".
int path_removePrefix(const char* src, char* out, size_t length);
// src without one trailing "/".
int path_removeSuffix(const char* src, char* out, size_t length);
// The folder part of path_format(src), up to and including its last "/"; src whole
// when it holds no "/".
int file_path(const char* src, char* out, size_t length);
// The part of path_format(src) after its last "/"; src whole when it holds no "/".
int file_name(const char* src, char* out, size_t length);

// 1 when path can be examined and is a directory, else 0.
int isdir(const char* path);
// 0 when path exists, else -1.
int folder_access(const char* path);
// Makes every missing folder along path with the permission bits of mode. 0, or -1 when
// a folder cannot be made or path does not fit in a path buffer.
int folder_touch(const char* path, int mode);
// The system's rename and remove; -1 for a null path.
int file_rename(const char* from, const char* to);
int file_remove(const char* path);
// Opens path as a standard stream with mode text as fopen takes it; null on failure.
// The caller owns the stream and closes it with fclose.
FILE* file_open(const char* path, const char* mode);
// 0 when path exists, else -1.
int file_access(const char* path);
// 0 when path exists; else creates it empty with the permission bits of mode (under the
// process umask): 0, or -1 when it cannot be created.
int file_touch(const char* path, int mode);
// The full mode (type and permission bits) of path into *out. 0, or -1 when path cannot
// be examined (*out is then unchanged).
int file_mode(const char* path, int* out);
// The size of path in bytes into *out (0 when it cannot be examined). 0, or -1.
int file_size(const char* path, uint64_t* out);
// The last modification time of path in whole seconds since the epoch into *out. 0, or -1.
int file_lasttime_write(const char* path, time_t* out);
// The MD5 (32 digits) or SHA-1 (40 digits) of the content of path in upper-case
// hexadecimal. 0, or -1 when the file cannot be opened or read (out is then all zero).
int file_md5(const char* path, char* out, size_t length);
int file_sha1(const char* path, char* out, size_t length);
// The same digests of the whole content of the open file fd, read from its start.
int fd_md5(int fd, char* out, size_t length);
int fd_sha1(int fd, char* out, size_t length);
// A name that does not exist yet: path itself when it is free, else path with "(n)" put
// before the extension of its last component for the lowest free n from 1 ("r.pdf" gives
// "r(1).pdf"; a name's leading "." does not start an extension). 0, or -1 with out all
// zero when path does not fit in out or a path buffer, or when no free name fits.
int file_uniqueName(const char* path, char* out, size_t length);
// A new regular file at path or, when anything stands there (a file, a folder, a FIFO, a
// link, even a dangling one), at the first free name by file_uniqueName's rule. Each name is
// created with O_CREAT | O_EXCL | O_NOFOLLOW, so nothing is followed, waited on or replaced,
// also while other processes take names first. The descriptor, open for writing (the caller
// closes it), with the name used in out; -1 with errno set and out all zero.
int file_createUnique(const char* path, int mode, char* out, size_t length);
// Moves the file from to `to` only while nothing stands there, never replacing what does
// (a rename that refuses to replace; a link and an unlink where the file system has no such
// rename). 0, or -1 with errno set (EEXIST: the name is taken).
int file_moveFree(const char* from, const char* to);
// Moves the file from to `to` or, when anything stands there, to the first free name by
// file_uniqueName's rule, as file_moveFree does. 0 with the name used in out; -1 with errno
// set and out all zero.
int file_moveUnique(const char* from, const char* to, char* out, size_t length);
}
