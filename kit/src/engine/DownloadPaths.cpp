#include "engine/DownloadPaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "compat/file.h"
#include "filemem/RecordStates.h"
#include "verify/VerifyFiles.h"

namespace Norix {
namespace {

bool SafeIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool HasByte(const std::string& text, char c) {
    return text.find(c) != std::string::npos;
}

bool HasDotDotComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

bool SafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && !HasByte(name, '/') &&
           !HasByte(name, '\\') && !HasByte(name, '\0');
}

// The real path of path, or empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool Within(const std::string& realBase, const std::string& real) {
    if (real.empty()) return false;
    if (real == realBase) return true;
    const std::string prefix = realBase == "/" ? realBase : realBase + "/";
    return real.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool IsSafeId(const std::string& id) {
    if (id.empty() || id.size() > kMaxIdLength || id == "." || id == "..") return false;
    for (char c : id) {
        if (!SafeIdChar(c)) return false;
    }
    return true;
}

bool HasSafeIds(const NRXFile_t& file) {
    if (!IsSafeId(file.File_ID)) return false;
    for (const NRXSegment_t* segment : file.SegmentList) {
        if (segment && !IsSafeId(segment->Segment_ID)) return false;
    }
    return true;
}

DownloadTargetCheck DownloadTarget(const std::string& folder, const std::string& filePath,
                                   const std::string& fileName, int fileType,
                                   const std::string& fileId, std::string* target) {
    if (HasDotDotComponent(filePath) || HasByte(filePath, '\\') || HasByte(filePath, '\0'))
        return DownloadTargetCheck::Unsafe;
    if (fileType == kFileTypeRegular && !SafeName(fileName)) return DownloadTargetCheck::Unsafe;
    std::string path = folder;
    if (!path.empty() && path.back() == '/') path.pop_back();
    // Without its leading "/" the package path would extend the folder's own name.
    if (filePath.empty() || filePath.front() != '/') path += '/';
    path += filePath;
    if (fileType == kFileTypeRegular) path += fileName;
    if (!PartialNameFits(path, fileId)) return DownloadTargetCheck::TooLong;
    *target = std::move(path);
    return DownloadTargetCheck::Made;
}

bool PartialNameFits(const std::string& finalPath, const std::string& fileId) {
    return DownloadTempPath(finalPath, fileId).size() + kFreeNameRoom < kPathBufferSize;
}

bool StaysInside(const std::string& base, const std::string& path) {
    struct stat st;
    if (lstat(base.c_str(), &st) != 0) return errno == ENOENT;
    const std::string realBase = RealPath(base);
    if (realBase.empty()) return false;
    std::string current = base;
    size_t start = base.size();
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        current += "/" + part;
        if (lstat(current.c_str(), &st) != 0) return errno == ENOENT;
        if (S_ISLNK(st.st_mode) && !Within(realBase, RealPath(current))) return false;
    }
    return true;
}

}  // namespace Norix
