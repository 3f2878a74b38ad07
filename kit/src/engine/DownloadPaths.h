// Names that the server hands the kit and that end up in local file names: ids from a safe
// character set, and download targets that stay inside the download folder the caller
// chose. Any thread; no state.
#pragma once

#include <string>

#include "filemem/file_memory.h"

namespace Norix {

constexpr size_t kMaxIdLength = 127;

// A non-empty id of at most kMaxIdLength characters from A-Z a-z 0-9 "." "_" "-", other than "."
// and "..".
bool IsSafeId(const std::string& id);
// The file's id and every segment id are safe (ids do not change once a record is loaded,
// so no lock is taken).
bool HasSafeIds(const NRXFile_t& file);

// The download target: folder without one trailing "/", then filePath (given a leading
// "/" when it has none), then, for a regular file (fileType 1), fileName. Unsafe when
// filePath has a ".." component, a backslash or a NUL, or when a regular file's name is
// empty, ".", "..", or holds "/", a backslash or a NUL; too long when the target followed
// by fileId and ".norix" does not fit a path buffer (cut, it would name another file), with
// room for the free name beside it that anything standing there is moved aside to.
enum class DownloadTargetCheck { Made, Unsafe, TooLong };
DownloadTargetCheck DownloadTarget(const std::string& folder, const std::string& filePath,
                                   const std::string& fileName, int fileType,
                                   const std::string& fileId, std::string* target);

// The partial file of a download to finalPath under fileId, and any free "(n)" name beside
// it, fit a path buffer.
bool PartialNameFits(const std::string& finalPath, const std::string& fileId);

// False when a folder that already exists on the way from base down to path (path lies
// under base) is a symbolic link that resolves outside base, or when path itself is such
// a link. Parts that do not exist yet pass: they will be made as plain folders.
bool StaysInside(const std::string& base, const std::string& path);

}  // namespace Norix
