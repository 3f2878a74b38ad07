/*
 * Builds request bodies from session data and id lists, and copies JSON replies into the caller's
 * records, using cJSON trees. Writers fill a tree and hand its text out through PrintTo; readers
 * go through Parse and fetch members by exact name. A member that is absent or of the wrong kind
 * leaves its target as it was, so what a record held before the call matters. Each tree is freed
 * when its Json holder goes out of scope.
 */
#include "core/RestJson.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The printed text is cJSON's own allocation, so it is copied and given back with cJSON_free. On
// failure `out` keeps what it held.
bool PrintTo(const Json& json, std::string& out) {
    if (!json) return false;
    char* text = cJSON_Print(json.get());
    if (!text) return false;
    out = text;
    cJSON_free(text);
    return true;
}

// Goes by length, so no terminator is needed; an empty reply gives a null holder, which callers
// test before use.
Json Parse(const std::string& reply) {
    return Json(cJSON_ParseWithLength(reply.data(), reply.size()));
}

const char* OpName(int op) {
    switch (op) {
        case 0:
            return "upload";
        case 1:
            return "download";
        default:
            return nullptr;
    }
}

const char* OsTypeName(int32_t osType) {
    // The position is the os_type number: 1 gives "windows", 4 "android", while 5 or -1 gives null
    // and AppSession2Json leaves the member out. The bound below must match the list's length.
    static const char* const kNames[] = {"linux", "windows", "macos", "ios", "android"};
    return osType >= 0 && osType < 5 ? kNames[osType] : nullptr;
}

// A JSON number's integer value, as cJSON keeps it (true reads as 1).
int32_t IntValue(const cJSON* item) {
    if (cJSON_IsBool(item)) return cJSON_IsTrue(item) ? 1 : 0;
    return item->valueint;
}

int64_t Int64Value(const cJSON* item) {
    if (cJSON_IsBool(item)) return cJSON_IsTrue(item) ? 1 : 0;
    // cJSON keeps numbers as doubles: -2.7 becomes -2 here, and whole numbers above 2^53 may
    // already be rounded.
    double value = std::trunc(item->valuedouble);
    // Only NaN differs from itself, and casting it to an integer would be undefined.
    if (!(value == value)) return 0;
    // Both limits lie just inside the int64_t range (about 9.223e18), so the cast cannot overflow;
    // 9.21e18 already yields INT64_MAX.
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// A text member replaces the whole field, cut to its width and terminated.
void CopyText(const cJSON* object, const char* name, char* field, size_t width) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsString(item) || !item->valuestring) return;
    std::memset(field, 0, width);
    std::strncpy(field, item->valuestring, width);
    // strncpy adds no terminator when the text fills the width: in a field of 8, "abcdefghij" ends
    // as "abcdefg".
    field[width - 1] = '\0';
}

template <size_t Width>
void CopyText(const cJSON* object, const char* name, char (&field)[Width]) {
    CopyText(object, name, field, Width);
}

template <typename Field>
void CopyInt(const cJSON* object, const char* name, Field* field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!item || !(cJSON_IsNumber(item) || cJSON_IsBool(item))) return;
    // cJSON caps valueint at the int range, so 8-byte fields read the double: 5000000000 arrives
    // whole, where IntValue would give 2147483647.
    if (sizeof(Field) == 8) {
        *field = static_cast<Field>(Int64Value(item));
    } else {
        *field = static_cast<Field>(IntValue(item));
    }
}

// True or a number whose integer part is 1 counts as set; 0, 2, the text "1" and a missing member
// do not.
bool IsSet(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return item && (cJSON_IsNumber(item) || cJSON_IsBool(item)) && IntValue(item) == 1;
}

// Does not clear the record: AppendFiles passes a zeroed one, ParseJson2FileInfo the caller's own.
void ReadFile(const cJSON* object, FileStat_t* file) {
    CopyText(object, "id", file->fileId);
    CopyInt(object, "composition", &file->composition);
    CopyText(object, "name", file->name);
    CopyInt(object, "type", &file->type);
    CopyInt(object, "mode", &file->mode);
    CopyInt(object, "size", &file->size);
    CopyText(object, "path", file->path);
    CopyText(object, "abs_path", file->absolutePath);
    CopyInt(object, "digest_method", &file->digestMethod);
    CopyText(object, "digest", file->digest);
    CopyInt(object, "encryption_type", &file->encryptionType);
    CopyInt(object, "encryption_block_size", &file->encryptionBlockSize);
    CopyText(object, "package_id", file->packageId);
    CopyText(object, "project_id", file->projectId);
}

// Every listed file starts from a cleared record, so no member of one file can show up in
// the next.
void AppendFiles(const cJSON* array, QList<FileStat_t>& files) {
    if (!cJSON_IsArray(array)) return;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        FileStat_t file;
        std::memset(&file, 0, sizeof(file));
        // An element that is no object still adds a zeroed record, so the list grows by the
        // array's full length.
        if (cJSON_IsObject(item)) ReadFile(item, &file);
        files.append(file);
    }
}

}  // namespace

bool AppSession2Json(const AppSession& session, std::string& out) {
    Json json(cJSON_CreateObject());
    if (!json) return false;
    if (const char* osType = OsTypeName(session.os_type)) {
        cJSON_AddStringToObject(json.get(), "os_type", osType);
    }
    cJSON_AddStringToObject(json.get(), "os_detail", session.os_detail.c_str());
    cJSON_AddStringToObject(json.get(), "app_version", session.app_version.c_str());
    cJSON_AddStringToObject(json.get(), "app_id", session.app_id.c_str());
    cJSON_AddStringToObject(json.get(), "app_key", session.app_key.c_str());
    cJSON_AddStringToObject(json.get(), "device_uuid", session.device_uuid.c_str());
    cJSON_AddNumberToObject(json.get(), "compatibility", session.compatibility);
    cJSON_AddNumberToObject(json.get(), "is_force", session.is_force);
    return PrintTo(json, out);
}

bool DownloadOperation2Json(std::string& out) {
    Json json(cJSON_CreateObject());
    if (!json) return false;
    cJSON_AddStringToObject(json.get(), "op", "download");
    return PrintTo(json, out);
}

bool FileIDList2Json(int op, const std::vector<std::string>& ids, int withSegments,
                     std::string& out) {
    Json json(cJSON_CreateObject());
    if (!json) return false;
    if (const char* name = OpName(op)) cJSON_AddStringToObject(json.get(), "op", name);
    if (withSegments != 0) cJSON_AddNumberToObject(json.get(), "with_segs", 1);
    // The tree owns this array, so it is not freed separately; with no ids the body still carries
    // an empty "fileids".
    cJSON* array = cJSON_AddArrayToObject(json.get(), "fileids");
    if (!array) return false;
    for (const std::string& id : ids) {
        cJSON_AddItemToArray(array, cJSON_CreateString(id.c_str()));
    }
    return PrintTo(json, out);
}

bool TransferInterrupt2Json(const std::string& packageId, const std::string& operation,
                            int32_t errorNumber, std::string& out) {
    Json json(cJSON_CreateObject());
    if (!json) return false;
    cJSON_AddStringToObject(json.get(), "package_id", packageId.c_str());
    cJSON_AddStringToObject(json.get(), "operation", operation.c_str());
    cJSON_AddNumberToObject(json.get(), "errno", errorNumber);
    cJSON_AddStringToObject(json.get(), "errmsg", "");
    return PrintTo(json, out);
}

bool DeletePkgID2Json(const std::vector<std::string>& ids, std::string& out) {
    // DeletePkgs returns 1 on this false, so an empty list sends no request.
    if (ids.empty()) return false;
    Json json(cJSON_CreateArray());
    if (!json) return false;
    for (const std::string& id : ids) {
        cJSON_AddItemToArray(json.get(), cJSON_CreateString(id.c_str()));
    }
    return PrintTo(json, out);
}

int ParseJson2Error(const std::string& reply) {
    Json json = Parse(reply);
    // QueryOutcome takes 0 as no server error and moves on to its parser step. A bare array, as
    // GetFileInfos reads, has no "errno" and gives 0 too.
    if (!json) return 0;
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json.get(), "errno");
    if (!item || !(cJSON_IsNumber(item) || cJSON_IsBool(item))) return 0;
    return IntValue(item);
}

// Writes *deleted only for a deleted or disabled package, so the caller sets it to 0 first, as
// GetPackageInfo does to tell 171 from 1.
bool ParseJson2PkgInfo(const std::string& reply, int32_t* deleted, PackageStat_t* package) {
    Json json = Parse(reply);
    if (!json) return false;
    if (IsSet(json.get(), "is_deleted") || IsSet(json.get(), "is_disable")) {
        *deleted = -1;
        return false;
    }
    CopyText(json.get(), "id", package->packageId);
    CopyText(json.get(), "project_id", package->projectId);
    CopyText(json.get(), "project_name", package->projectName);
    CopyText(json.get(), "title", package->title);
    CopyText(json.get(), "notes", package->notes);
    CopyInt(json.get(), "create_at", &package->createTime);
    // Starts from the record's present size because CopyInt leaves its target alone when the
    // member is absent: a record holding 4096 then gets 4096 back.
    int64_t size = static_cast<int64_t>(package->size);
    CopyInt(json.get(), "size", &size);
    package->size = static_cast<uint64_t>(size);
    CopyInt(json.get(), "files_num", &package->fileCount);
    CopyInt(json.get(), "files_num_file", &package->plainFileCount);
    return true;
}

bool ParseJson2FileInfo(const std::string& reply, FileStat_t* file) {
    Json json = Parse(reply);
    if (!json) return false;
    ReadFile(json.get(), file);
    return true;
}

bool ParseJson2FileList_with_totalNum(const std::string& reply, int32_t* total,
                                      QList<FileStat_t>& files) {
    Json json = Parse(reply);
    if (!json) return false;
    if (total) CopyInt(json.get(), "total_num", total);
    // Without "files" this passes null, which AppendFiles ignores: the answer is true with nothing
    // appended.
    AppendFiles(cJSON_GetObjectItemCaseSensitive(json.get(), "files"), files);
    return true;
}

bool ParseJson2FileList(const std::string& reply, QList<FileStat_t>& files) {
    Json json = Parse(reply);
    if (!json) return false;
    // The root itself must be the array; other JSON, such as an object, appends nothing and still
    // answers true.
    AppendFiles(json.get(), files);
    return true;
}
