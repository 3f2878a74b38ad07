/*
 * Converts between cJSON trees and the server's records, in both directions. The parse functions
 * fill the caller's record as they read and return false on bad input, by which time the record
 * may be partly filled, so its contents count only after true. A package body is read down through
 * its file array to the single file objects, and one bad element fails the whole body. The render
 * functions nest the same way: attaching a child hands it to its parent, so deleting the returned
 * root frees the whole tree.
 */
#include "RestJson.h"

#include <strings.h>

#include "Ids.h"
#include "Json.h"

namespace devserver {

// The match is exact, so "Upload" is refused; `direction` is left untouched on false.
bool ParseDirection(const std::string& text, Direction* direction) {
    if (text == "upload") {
        *direction = Direction::kUpload;
    } else if (text == "download") {
        *direction = Direction::kDownload;
    } else {
        return false;
    }
    return true;
}

const char* DirectionName(Direction direction) {
    return direction == Direction::kUpload ? "upload" : "download";
}

namespace {

// Clients send the digest method as a word ("md5", "sha1") or as its number (0, 1, 2).
bool ParseDigestMethod(const cJSON* item, int* method) {
    // The number form is tried first and stored as it is. A whole number outside 0 to 2, such as
    // 3, fails here without being tried as a word.
    int64_t number = 0;
    if (JsonWholeNumber(item, &number)) {
        if (number < 0 || number > 2) return false;
        *method = static_cast<int>(number);
        return true;
    }
    if (!cJSON_IsString(item)) return false;
    // Words are compared without regard to case and map to the same numbers: "SHA1" gives 2, and
    // an empty string counts as "none" and gives 0. An unknown word leaves `method` unchanged.
    const char* word = item->valuestring;
    if (strcasecmp(word, "md5") == 0) {
        *method = 1;
    } else if (strcasecmp(word, "sha1") == 0) {
        *method = 2;
    } else if (word[0] == '\0' || strcasecmp(word, "none") == 0) {
        *method = 0;
    } else {
        return false;
    }
    return true;
}

cJSON* RenderProgress(const Progress& progress) {
    cJSON* object = cJSON_CreateObject();
    AddInt(object, "start_time", progress.startTime);
    AddInt(object, "finish_time", progress.finishTime);
    AddInt(object, "finish_size", progress.finishSize);
    AddInt(object, "finish_times", progress.finishTimes);
    AddInt(object, "state", progress.state);
    return object;
}

cJSON* RenderParticipant(const Participant& participant) {
    // The progress members lie directly in the participant's object, beside "user", so the object
    // RenderProgress makes is extended instead of nested.
    cJSON* object = RenderProgress(participant.progress);
    cJSON* user = cJSON_AddObjectToObject(object, "user");
    AddString(user, "id", FormatId(IdKind::kUser, participant.user.row));
    AddString(user, "name", participant.user.name);
    return object;
}

}  // namespace

// Appends to `out` without clearing it. An empty array succeeds and adds nothing; a non-string
// element stops the loop, with the strings before it already added.
bool ParseStringArray(const cJSON* array, std::vector<std::string>* out) {
    if (!cJSON_IsArray(array)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        if (!cJSON_IsString(item)) return false;
        out->push_back(item->valuestring);
    }
    return true;
}

bool ParseFileSpec(const cJSON* object, FileSpec* spec) {
    JsonReader reader(object);
    // Only the name and the size are required; the other members may be absent.
    if (!reader.Member("name") || !reader.Member("size")) return false;
    reader.String("name", &spec->name);
    reader.Int("size", &spec->size);
    // Has to come before "origin_size" is read, so that it serves as the default: a file with size
    // 500 and no "origin_size" gets an origin size of 500, while a given one replaces it.
    spec->originSize = spec->size;
    reader.Int("type", &spec->type);
    reader.String("path", &spec->path);
    reader.String("abs_path", &spec->absPath);
    reader.Int("mode", &spec->mode);
    reader.Int("composition", &spec->composition);
    reader.Int("origin_size", &spec->originSize);
    reader.Int("encryption_type", &spec->encryptionType);
    reader.Int("encryption_block_size", &spec->encryptionBlockSize);
    reader.String("remote_path", &spec->remotePath);
    reader.String("digest", &spec->digest);
    // This member may be a word or a number, so it is fetched raw and a refusal is passed on to
    // the reader, to count in the final check like any other bad member.
    if (const cJSON* method = reader.Member("digest_method")) {
        if (!ParseDigestMethod(method, &spec->digestMethod)) reader.Fail();
    }
    // Type errors gather in the reader and are tested once, here. Zero is a valid size, negative
    // sizes are not.
    return reader.ok() && spec->size >= 0 && spec->originSize >= 0;
}

bool ParseFileSpecs(const cJSON* array, std::vector<FileSpec>* specs) {
    if (!cJSON_IsArray(array)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        FileSpec spec;
        // A fresh spec for each element keeps one file's values from showing up in the next.
        if (!ParseFileSpec(item, &spec)) return false;
        specs->push_back(spec);
    }
    return true;
}

bool ParsePackageSpec(const cJSON* object, PackageSpec* spec) {
    JsonReader reader(object);
    reader.String("project_id", &spec->projectId);
    reader.String("title", &spec->title);
    reader.String("notes", &spec->notes);
    if (const cJSON* receivers = reader.Member("receivers")) {
        if (!ParseStringArray(receivers, &spec->receivers)) return false;
    }
    if (const cJSON* files = reader.Member("files")) {
        if (!ParseFileSpecs(files, &spec->files)) return false;
    }
    // The tally must precede the reads below, which overwrite it only where the member is present.
    // With files of 100 and 50 bytes the size is 150 if the body has no "size", and 1000 if it
    // says 1000.
    for (const FileSpec& file : spec->files) spec->Count(file);
    // The creator may announce more files than this body carries; its counts win.
    reader.Int("size", &spec->size);
    reader.Int("files_num", &spec->filesNum);
    reader.Int("files_num_file", &spec->filesNumFile);
    reader.Int("files_num_dir", &spec->filesNumDir);
    reader.Int("files_num_dir_blank", &spec->filesNumDirBlank);
    if (const cJSON* expiration = reader.Member("expiration")) {
        // The nested object has a reader of its own, whose errors the outer reader doesn't see, so
        // it needs its own check before it goes out of scope.
        JsonReader inner(expiration);
        inner.Int("expires", &spec->expiration.expires);
        inner.Int("expires_after_download", &spec->expiration.expiresAfterDownload);
        inner.Int("expires_at", &spec->expiration.expiresAt);
        if (!inner.ok()) return false;
    }
    // The project id is the one member a package can't do without; title, notes, receivers and
    // files may be missing. The sign checks come last so that they cover announced counts as well
    // as tallied ones.
    return reader.ok() && !spec->projectId.empty() && spec->size >= 0 && spec->filesNum >= 0 &&
           spec->filesNumFile >= 0 && spec->filesNumDir >= 0 && spec->filesNumDirBlank >= 0;
}

// Without `withSender` or `withReceivers` the member is left out altogether, not written as null;
// a package without receivers still gets an empty array when they are asked for.
cJSON* RenderPackage(const PackageView& package, bool withSender, bool withReceivers) {
    cJSON* object = cJSON_CreateObject();
    AddString(object, "id", FormatId(IdKind::kPackage, package.row));
    AddString(object, "project_id", package.projectId);
    AddString(object, "project_name", package.projectName);
    AddString(object, "title", package.title);
    AddString(object, "notes", package.notes);
    AddInt(object, "create_at", package.createAt);
    AddInt(object, "size", package.size);
    AddInt(object, "files_num", package.filesNum);
    AddInt(object, "files_num_file", package.filesNumFile);
    AddInt(object, "files_num_dir", package.filesNumDir);
    AddInt(object, "files_num_dir_blank", package.filesNumDirBlank);
    // Flags go out as the numbers 1 and 0, not as JSON booleans; "is_disable" carries the expired
    // flag.
    AddInt(object, "is_deleted", package.deleted ? 1 : 0);
    AddInt(object, "is_disable", package.expired ? 1 : 0);
    cJSON* expiration = cJSON_AddObjectToObject(object, "expiration");
    AddInt(expiration, "expires", package.expiration.expires);
    AddInt(expiration, "expires_after_download", package.expiration.expiresAfterDownload);
    AddInt(expiration, "expires_at", package.expiration.expiresAt);
    if (withSender) cJSON_AddItemToObject(object, "sender", RenderParticipant(package.sender));
    if (withReceivers) {
        cJSON* receivers = cJSON_AddArrayToObject(object, "receivers");
        for (const Participant& receiver : package.receivers) {
            cJSON_AddItemToArray(receivers, RenderParticipant(receiver));
        }
    }
    return object;
}

cJSON* RenderSegment(const SegmentView& segment) {
    cJSON* object = cJSON_CreateObject();
    AddString(object, "id", FormatId(IdKind::kSegment, segment.row));
    AddInt(object, "size", segment.size);
    AddInt(object, "upload_state", segment.uploadState);
    return object;
}

// "state" and "segments" appear only on request, and a file without segments then shows an empty
// array.
cJSON* RenderFile(const FileView& file, bool withState, bool withSegments) {
    const FileSpec& spec = file.spec;
    cJSON* object = cJSON_CreateObject();
    AddString(object, "id", FormatId(IdKind::kFile, file.row));
    AddString(object, "package_id", FormatId(IdKind::kPackage, file.packageRow));
    AddString(object, "project_id", file.projectId);
    AddString(object, "name", spec.name);
    AddInt(object, "type", spec.type);
    AddInt(object, "mode", spec.mode);
    AddInt(object, "composition", spec.composition);
    AddInt(object, "size", spec.size);
    AddInt(object, "origin_size", spec.originSize);
    AddString(object, "path", spec.path);
    AddString(object, "abs_path", spec.absPath);
    AddString(object, "remote_path", spec.remotePath);
    AddInt(object, "digest_method", spec.digestMethod);
    AddString(object, "digest", spec.digest);
    AddInt(object, "encryption_type", spec.encryptionType);
    AddInt(object, "encryption_block_size", spec.encryptionBlockSize);
    if (withState) {
        // A file's state has three members, without the "finish_size" and "finish_times" that
        // RenderProgress writes for participants.
        cJSON* state = cJSON_AddObjectToObject(object, "state");
        AddInt(state, "start_time", file.progress.startTime);
        AddInt(state, "finish_time", file.progress.finishTime);
        AddInt(state, "state", file.progress.state);
    }
    if (withSegments) {
        cJSON* segments = cJSON_AddArrayToObject(object, "segments");
        for (const SegmentView& segment : file.segments) {
            cJSON_AddItemToArray(segments, RenderSegment(segment));
        }
    }
    return object;
}

cJSON* RenderEvent(const PackageEvent& event) {
    cJSON* item = cJSON_CreateObject();
    AddString(item, "topic", "pkg");
    AddString(item, "type", event.type);
    AddInt(item, "operation", event.operation);
    cJSON* package = cJSON_AddObjectToObject(item, "pkg");
    AddString(package, "package_id", FormatId(IdKind::kPackage, event.packageRow));
    AddString(package, "project_id", event.projectId);
    AddString(package, "type", event.type);
    AddInt(package, "operation", event.operation);
    return item;
}

}  // namespace devserver
