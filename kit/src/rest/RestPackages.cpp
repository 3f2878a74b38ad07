// Package and project requests with their JSON writers and readers.
#include <cstring>

#include "rest/RestJson.h"
#include "rest/RestPackages.h"

namespace Norix {
namespace {

// A method other than 1 or 2 has no word; FileEntityObject then leaves digest_method out but still
// writes digest.
const char* DigestWord(int method) {
    return method == 1 ? "md5" : method == 2 ? "sha1" : nullptr;
}

// One file object; "remote_path" only in package bodies.
cJSON* FileEntityObject(const NRXFileEntity_t& f, bool withRemotePath) {
    // Owns the object until release, so the early returns free a half-built one. The condition
    // stops at the first member that cannot be added. size and originSize pass through double,
    // which holds whole numbers exactly up to 2^53.
    JsonPtr o(cJSON_CreateObject());
    if (!o || !AddText(o.get(), "name", f.name) ||
        !AddNumber(o.get(), "size", static_cast<double>(f.size)) ||
        !AddNumber(o.get(), "type", f.type) || !AddText(o.get(), "path", f.path) ||
        !AddText(o.get(), "abs_path", f.absPath) || !AddNumber(o.get(), "mode", f.mode) ||
        !AddNumber(o.get(), "composition", f.composition) ||
        !AddNumber(o.get(), "origin_size", static_cast<double>(f.originSize)) ||
        !AddNumber(o.get(), "encryption_type", f.encryptionType) ||
        !AddNumber(o.get(), "encryption_block_size", f.encryptionBlockSize))
        return nullptr;
    if (withRemotePath && !AddText(o.get(), "remote_path", f.remotePath)) return nullptr;
    const char* digest = DigestWord(f.digestMethod);
    if (digest && !cJSON_AddStringToObject(o.get(), "digest_method", digest)) return nullptr;
    if (!AddText(o.get(), "digest", f.digest)) return nullptr;
    return o.release();
}

cJSON* FileEntityArray(const NRXFileEntityList& files, bool withRemotePath) {
    JsonPtr array(cJSON_CreateArray());
    if (!array) return nullptr;
    for (const NRXFileEntity_t* file : files) {
        // Null entries are skipped, so the array can be shorter than the list; PackageBody takes
        // files_num from pkg.fileCount and does not count the array.
        if (!file) continue;
        cJSON* item = FileEntityObject(*file, withRemotePath);
        if (!item || !cJSON_AddItemToArray(array.get(), item)) {
            cJSON_Delete(item);
            return nullptr;
        }
    }
    return array.release();
}

// The package body; v3 adds the three counts after "files_num".
bool PackageBody(const NRXPKGEntity_t& pkg, const NRXPKGV3Entity_t* v3, std::string* body) {
    JsonPtr root(cJSON_CreateObject());
    cJSON* o = root.get();
    if (!o || !AddText(o, "project_id", pkg.projectId) || !AddText(o, "title", pkg.title) ||
        !AddText(o, "notes", pkg.notes) ||
        !AddItem(o, "receivers", TextArray(pkg.receivers.data(), pkg.receivers.size())) ||
        !AddNumber(o, "size", static_cast<double>(pkg.totalSize)) ||
        !AddNumber(o, "files_num", pkg.fileCount))
        return false;
    if (v3 && (!AddNumber(o, "files_num_file", v3->plainFileCount) ||
               !AddNumber(o, "files_num_dir", v3->folderCount) ||
               !AddNumber(o, "files_num_dir_blank", v3->emptyFolderCount)))
        return false;
    if (!AddItem(o, "files", FileEntityArray(pkg.files, true))) return false;
    if (pkg.expiration) {
        cJSON* e = cJSON_CreateObject();
        // e is attached first and filled afterwards: from then on root owns it, so a failing
        // AddNumber needs no cleanup of its own. If e is null, AddItem answers false and the
        // AddNumber calls are not reached.
        if (!AddItem(o, "expiration", e) || !AddNumber(e, "expires", pkg.expiration->expires) ||
            !AddNumber(e, "expires_after_download", pkg.expiration->expiresAfterDownload) ||
            !AddNumber(e, "expires_at", static_cast<double>(pkg.expiration->expiresAt)))
            return false;
    }
    return PrintJson(o, body);
}

// Sender and receiver entries are read by the same member names, so one reader serves both. A
// missing member keeps the value stat already has, which matters when both entries belong to the
// user.
void TakeOwnFields(const cJSON* from, NRXPackageStat_t* stat) {
    TakeInt64(from, "start_time", &stat->ownStartTime);
    TakeInt64(from, "finish_time", &stat->ownFinishTime);
    TakeUint64(from, "finish_size", &stat->ownFinishSize);
    TakeInt(from, "finish_times", &stat->ownFinishTimes);
    TakeInt(from, "state", &stat->ownState);
}

// A missing user or id is no match, since a cJSON lookup on null gives null and cJSON_IsString
// then answers false. Ids compare exactly, with case.
bool IsUser(const cJSON* user, const std::string& userId) {
    const cJSON* id = Member(user, "id");
    return cJSON_IsString(id) && userId == id->valuestring;
}

}  // namespace

bool RestPackages::PkgEntity2Json(const NRXPKGEntity_t& pkg, std::string* body) {
    return PackageBody(pkg, nullptr, body);
}

// Passes the same package twice: once for the shared members, once for the three counts.
bool RestPackages::PkgV3Entity2Json(const NRXPKGV3Entity_t& pkg, std::string* body) {
    return PackageBody(pkg, &pkg, body);
}

bool RestPackages::PkgDownload2Json(const std::string& projectId,
                                    const std::vector<std::string>& remotePaths,
                                    std::string* body) {
    JsonPtr root(cJSON_CreateObject());
    if (!root || !AddText(root.get(), "project_id", projectId) ||
        !AddItem(root.get(), "remote_paths", TextArray(remotePaths.data(), remotePaths.size())))
        return false;
    return PrintJson(root.get(), body);
}

// The body is a bare array without an enclosing object, and its entries have no remote_path.
bool RestPackages::FileEntityList2Json(const NRXFileEntityList& files, std::string* body) {
    JsonPtr array(FileEntityArray(files, false));
    return array && PrintJson(array.get(), body);
}

// Reads both answer shapes: a create answer holds the package under "package", a query answer is
// the package itself. The checks come before any write, so a refused answer leaves stat untouched.
// After them a missing member is no failure and leaves its field as it was. operation counts only
// when created is false.
bool RestPackages::ParsePackage(const std::string& answer, bool created, int operation,
                                NRXPackageStat_t* stat) const {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    const cJSON* pkg = root.get();
    if (created) {
        // A create that names no package has not made one a caller could use.
        pkg = Member(root.get(), "package");
        const cJSON* id = Member(pkg, "id");
        if (!cJSON_IsObject(pkg) || !cJSON_IsString(id) || id->valuestring[0] == '\0') return false;
    } else {
        // Refused only for the number 1; a missing is_deleted, or one of another type, reads as
        // not deleted.
        const cJSON* deleted = Member(pkg, "is_deleted");
        if (cJSON_IsNumber(deleted) && IntOf(deleted) == 1) return false;
    }
    TakeText(pkg, "id", &stat->packageId);
    TakeText(pkg, "project_id", &stat->projectId);
    TakeText(pkg, "project_name", &stat->projectName);
    TakeText(pkg, "title", &stat->title);
    TakeText(pkg, "notes", &stat->notes);
    TakeInt64(pkg, "create_at", &stat->createTime);
    TakeUint64(pkg, "size", &stat->size);
    TakeInt(pkg, "files_num", &stat->fileCount);
    if (const cJSON* expiration = Member(pkg, "expiration")) {
        TakeInt(expiration, "expires", &stat->expires);
        TakeInt(expiration, "expires_after_download", &stat->expiresAfterDownload);
        TakeInt64(expiration, "expires_at", &stat->expiresAt);
    }
    const std::string& userId = user_.userId;
    const cJSON* sender = Member(pkg, "sender");
    const cJSON* senderUser = Member(sender, "user");
    // A create answer tries both sides. If the user is the sender and a receiver too, the
    // receiver's entry is read later and wins: a sender state of 1 and a receiver state of 2 leave
    // ownState at 2. A query looks only at the side that operation names, 0 for the sender and 1
    // for a receiver.
    if ((created || operation == 0) && IsUser(senderUser, userId)) TakeOwnFields(sender, stat);
    TakeText(senderUser, "name", &stat->senderName);
    const cJSON* receivers = Member(pkg, "receivers");
    if (cJSON_IsArray(receivers)) {
        // Counts every entry, while receiverNames gets only those with a text name: three
        // receivers, one of them unnamed, give a count of 3 and two names added. Names are
        // appended, so stat should come in with an empty list.
        stat->receiverCount = cJSON_GetArraySize(receivers);
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, receivers) {
            const cJSON* user = Member(item, "user");
            if ((created || operation == 1) && IsUser(user, userId)) TakeOwnFields(item, stat);
            const cJSON* name = Member(user, "name");
            if (cJSON_IsString(name)) stat->receiverNames.emplace_back(name->valuestring);
        }
    }
    return true;
}

// The 0 has no effect, because created already lets both sides be read.
bool RestPackages::ParseJson2NewPkgInfo(const std::string& answer, NRXPackageStat_t* stat) const {
    return ParsePackage(answer, true, 0, stat);
}

bool RestPackages::ParseJson2PkgInfo(const std::string& answer, int operation,
                                     NRXPackageStat_t* stat) const {
    return ParsePackage(answer, false, operation, stat);
}

// Text that parses is accepted whatever it holds; absent members leave project's fields as the
// caller set them.
bool RestPackages::ParseJson2ProjectInfo(const std::string& answer, NRXProjectStat_t* project) {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    TakeText(root.get(), "id", &project->projectId);
    TakeText(root.get(), "name", &project->name);
    TakeInt(root.get(), "pkg_expire", &project->pkgExpire);
    TakeInt(root.get(), "pkg_expire_after_download", &project->pkgExpireAfterDownload);
    TakeInt(root.get(), "allow_pkg_level_expiration", &project->allowPkgLevelExpiration);
    return true;
}

// Fails only on text that is not JSON, so a caller that must tell a missing member from a real
// value has to preset permission.
bool RestPackages::ParseJson2UsrPerssion(const std::string& answer, UserPermission_t* permission) {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    TakeInt(root.get(), "role", &permission->role);
    TakeInt(root.get(), "operation", &permission->operation);
    TakeUint64(root.get(), "upload_max_bps", &permission->uploadMaxBps);
    TakeUint64(root.get(), "download_max_bps", &permission->downloadMaxBps);
    return true;
}

// Shared path of CreatePKG and CreatePKGV3, which differ in the entity type and its writer. Entity
// is deduced from pkg and from writer, so a writer for the other type does not compile.
template <typename Entity>
int RestPackages::CreatePackage(const Entity& pkg, bool (*writer)(const Entity&, std::string*),
                                NRXPackageStat_t* stat) {
    // Only the first file decides whether the files already lie on the server.
    const bool remote =
        !pkg.files.empty() && pkg.files.front() && !pkg.files.front()->remotePath.empty();
    // An empty list or a null first entry counts as not remote and takes the plain packages
    // address.
    const std::string url = connection_.BaseUrl() +
                            (remote ? "/norix/api/v1/packages_upload" : "/norix/api/v1/packages");
    std::string body, answer;
    if (!writer(pkg, &body)) return kRestLocalFailure;
    int rc = connection_.Request(Method::Post, url, &body, &answer);
    if (rc != 0) return rc;
    return ParseJson2NewPkgInfo(answer, stat) ? 0 : kRestLocalFailure;
}

int RestPackages::CreatePKG(const NRXPKGEntity_t& pkg, NRXPackageStat_t* stat) {
    return CreatePackage(pkg, &PkgEntity2Json, stat);
}

int RestPackages::CreatePKGV3(const NRXPKGV3Entity_t& pkg, NRXPackageStat_t* stat) {
    return CreatePackage(pkg, &PkgV3Entity2Json, stat);
}

// Sends only the project and the server paths, with no file entries, yet the answer is read as a
// create answer and so must name a package with an id.
int RestPackages::CreatePKG2(const std::string& projectId,
                             const std::vector<std::string>& remotePaths, NRXPackageStat_t* stat) {
    std::string body, answer;
    if (!PkgDownload2Json(projectId, remotePaths, &body)) return kRestLocalFailure;
    int rc = connection_.Request(
        Method::Post, connection_.BaseUrl() + "/norix/api/v1/packages_download", &body, &answer);
    if (rc != 0) return rc;
    return ParseJson2NewPkgInfo(answer, stat) ? 0 : kRestLocalFailure;
}

// The answer is not parsed here; the result is Request's. An empty list is still sent, as an empty
// array.
int RestPackages::AddFile2PKG(const std::string& pkgId, const NRXFileEntityList& files) {
    std::string body, answer;
    if (!FileEntityList2Json(files, &body)) return kRestLocalFailure;
    return connection_.Request(
        Method::Put,
        connection_.BaseUrl() + "/norix/api/v1/packages/" + PercentEncode(pkgId) + "/files", &body,
        &answer);
}

// Calls Exchange and CheckAnswer apart instead of Request, so that the two kinds of failure map
// differently: a failed exchange becomes kRestLocalFailure, while the code from CheckAnswer is
// passed on as it is.
int RestPackages::DeletePKG(const std::string& pkgId) {
    std::string answer;
    const std::string url =
        connection_.BaseUrl() + "/norix/api/v1/packages/" + PercentEncode(pkgId);
    // A transport failure reads as a local failure here; the last error keeps the libcurl code.
    if (connection_.Exchange(Method::Delete, url, nullptr, &answer) != 0) return kRestLocalFailure;
    return connection_.CheckAnswer(url, answer);
}

int RestPackages::GetPackageInfo(int operation, const std::string& pkgId, NRXPackageStat_t* stat) {
    const char* op = DirectionText(operation);
    // An operation without a direction text fails here, before anything is sent.
    if (!op) return kRestLocalFailure;
    std::string answer;
    // Sender and receivers are asked for because ParsePackage takes the user's own fields and the
    // names from them.
    const std::string url = connection_.BaseUrl() + "/norix/api/v1/packages/" +
                            PercentEncode(pkgId) + "?with_sender=1&with_receivers=1&op=" + op;
    // Same mapping of a failed exchange as in DeletePKG.
    if (connection_.Exchange(Method::Get, url, nullptr, &answer) != 0) return kRestLocalFailure;
    int rc = connection_.CheckAnswer(url, answer);
    if (rc != 0) return rc;
    return ParseJson2PkgInfo(answer, operation, stat) ? 0 : kRestLocalFailure;
}

int RestPackages::GetProjectInfo(const std::string& projectId, NRXProjectStat_t* project) {
    std::string answer;
    int rc = connection_.Request(
        Method::Get, connection_.BaseUrl() + "/norix/api/v1/projects/" + PercentEncode(projectId),
        nullptr, &answer);
    if (rc != 0) return rc;
    return ParseJson2ProjectInfo(answer, project) ? 0 : kRestLocalFailure;
}

// The URL names the project but no user id.
int RestPackages::GetCurrentUsrPermition(const std::string& projectId,
                                         UserPermission_t* permission) {
    std::string answer;
    int rc = connection_.Request(Method::Get,
                                 connection_.BaseUrl() + "/norix/api/v1/projects/" +
                                     PercentEncode(projectId) + "/members/permissions",
                                 nullptr, &answer);
    if (rc != 0) return rc;
    return ParseJson2UsrPerssion(answer, permission) ? 0 : kRestLocalFailure;
}

}  // namespace Norix
