/*
 * Turns the caller's fixed-width file records into the kit's own entities, and the kit's file and
 * package records back into the structs that callers receive. On the way in, texts are read within
 * their field width and paths go through the path helpers, so that the package path starts and
 * ends with a slash. On the way out, texts and numbers are copied field by field into a struct the
 * caller owns.
 */
#include "api/KitRecords.h"

#include <cstring>

#include "compat/TextCopy.h"
#include "compat/file.h"

namespace Norix {
namespace {

// A caller's text array, which may lack its final NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string FormattedPath(const std::string& path) {
    char out[kPathBufferSize];
    path_format(path.c_str(), out, sizeof out);
    return out;
}

// "/docs/a/" from "docs\a"; "/" from "".
std::string PackagePath(const std::string& path) {
    char prefixed[kPathBufferSize];
    char out[kPathBufferSize];
    // Prefix and suffix are added to the formatted text, so formatting has to come first.
    path_addPrefix(FormattedPath(path).c_str(), prefixed, sizeof prefixed);
    path_addSuffix(prefixed, out, sizeof out);
    return out;
}

}  // namespace

int BuildFileEntity(const FileEntity_t& entity, NRXFileEntity_t* target) {
    if (!target) return -1;
    target->name = FieldText(entity.name);
    target->type = entity.type;
    target->mode = entity.mode;
    target->composition = entity.composition;
    // A size of -1 would become 18446744073709551615 here, so negative sizes have to be refused
    // before the call.
    target->size = static_cast<uint64_t>(entity.size);
    target->originSize = target->size;
    // Only the package path gets the slashes at both ends; the two below are just formatted.
    target->path = PackagePath(FieldText(entity.path));
    target->absPath = FormattedPath(FieldText(entity.absolutePath));
    target->remotePath = FormattedPath(FieldText(entity.remotePath));
    target->digestMethod = entity.digestMethod;
    target->digest = FieldText(entity.digest);
    target->encryptionType = entity.encryptionType;
    target->encryptionBlockSize = entity.encryptionBlockSize;
    return 0;
}

void FreeFileEntityList(NRXFileEntityList& list) {
    // The entities must come from new. The list is emptied afterwards, so a second call on it
    // deletes nothing.
    for (NRXFileEntity_t* entity : list) delete entity;
    list.clear();
}

void FillFileStat(const NRXFile_t& file, FileStat_t* out) {
    CopyText(out->fileId, file.File_ID);
    out->composition = file.FileComposition;
    CopyText(out->name, file.FileName);
    out->type = file.FileType;
    out->mode = file.FileMode;
    out->size = static_cast<int64_t>(file.FileSize);
    CopyText(out->path, file.FilePath);
    CopyText(out->absolutePath, file.FilePath_Abs);
    out->digestMethod = file.DigestMethod;
    CopyText(out->digest, file.Digest);
    out->encryptionType = file.EncryptionType;
    // The record keeps the block size under another name, MtuSize.
    out->encryptionBlockSize = file.MtuSize;
    CopyText(out->packageId, file.Pkg_ID);
    CopyText(out->projectId, file.Project_ID);
}

void FillPackageStat(const NRXPackageStat_t& stat, PackageStat_t* out) {
    CopyText(out->packageId, stat.packageId);
    CopyText(out->projectId, stat.projectId);
    CopyText(out->projectName, stat.projectName);
    CopyText(out->title, stat.title);
    CopyText(out->notes, stat.notes);
    out->createTime = stat.createTime;
    out->size = stat.size;
    out->fileCount = stat.fileCount;
    CopyText(out->senderName, stat.senderName);
    const size_t slots = sizeof out->receivers / sizeof out->receivers[0];
    // Writes every slot: with two names the first two are filled and the rest made empty, so no
    // old text stays behind.
    for (size_t i = 0; i < slots; ++i)
        CopyText(out->receivers[i], i < stat.receiverNames.size() ? stat.receiverNames[i] : "");
    out->receiverCount = stat.receiverCount;
}

}  // namespace Norix
