// The REST client's request and answer records. Plain values; lists of record pointers
// belong to whoever holds the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Norix {

// Who is signed in on a REST session.
struct NRXUserSession_t {
    std::string userId;
    std::string userName;
    std::string token;
};

// Operating systems as the server names them: 0 "linux" ... 4 "android".
enum NRXOsType { NRX_OS_LINUX, NRX_OS_WINDOWS, NRX_OS_MACOS, NRX_OS_IOS, NRX_OS_ANDROID };

// A login request. language: 0 English, 1 simplified Chinese, 2 traditional Chinese;
// timeZone in whole hours. Both travel in headers only.
struct NRXAccountEntity_t {
    std::string account;
    std::string password;
    int language = 0;
    int timeZone = 0;
    int osType = 0;
    std::string osDetail;
};

// An activation request. The token, language and time zone travel in headers only.
struct NRXAppSession_t {
    int authType = 1;
    std::string token;
    int language = 0;
    int timeZone = 0;
    int osType = 0;
    std::string osDetail;
    std::string appVersion;
    std::string appId;
    std::string appKey;
    std::string deviceUuid;
    int compatibility = 0;
    int isForce = 0;
};

// One package event of a keep-alive answer; eventCode as the notifier's package events.
struct NRXPackageEvent_t {
    std::string packageId;
    std::string projectId;
    int eventCode = 0;
};

// One file of a package to create.
struct NRXFileEntity_t {
    std::string name;
    int type = 0;  // 0 folder, 1 file
    int mode = 0;
    int composition = 0;
    uint64_t size = 0;
    uint64_t originSize = 0;
    std::string path;
    std::string absPath;
    std::string remotePath;  // empty when none
    int digestMethod = 0;    // 0 none, 1 MD5, 2 SHA-1
    std::string digest;
    int encryptionType = 0;
    int encryptionBlockSize = 0;
};

using NRXFileEntityList = std::vector<NRXFileEntity_t*>;

struct NRXExpiration_t {
    int expires = 0;
    int expiresAfterDownload = 0;
    int64_t expiresAt = 0;
};

// A package to create. fileCount and totalSize describe the whole package even when
// files holds only its first group.
struct NRXPKGEntity_t {
    std::string projectId;
    std::string title;
    std::string notes;
    int fileCount = 0;
    uint64_t totalSize = 0;
    std::vector<std::string> receivers;
    NRXFileEntityList files;  // null entries are skipped
    std::optional<NRXExpiration_t> expiration;
};

// The same with the counts of plain files, folders and empty folders.
struct NRXPKGV3Entity_t : NRXPKGEntity_t {
    int plainFileCount = 0;
    int folderCount = 0;
    int emptyFolderCount = 0;
};

// A package as the server describes it. A member missing from an answer leaves its field
// as it was. The own* fields describe the signed-in user's part in the package.
struct NRXPackageStat_t {
    std::string packageId;
    std::string projectId;
    std::string projectName;
    std::string title;
    std::string notes;
    int64_t createTime = 0;
    uint64_t size = 0;
    int fileCount = 0;
    int expires = 0;
    int expiresAfterDownload = 0;
    int64_t expiresAt = 0;
    std::string senderName;
    std::vector<std::string> receiverNames;
    int receiverCount = 0;
    int64_t ownStartTime = 0;
    int64_t ownFinishTime = 0;
    int ownFinishTimes = 0;
    uint64_t ownFinishSize = 0;
    int ownState = 0;
};

struct NRXProjectStat_t {
    std::string projectId;
    std::string name;
    int pkgExpire = 0;
    int pkgExpireAfterDownload = 0;
    int allowPkgLevelExpiration = 0;
};

struct UserPermission_t {
    int role = 0;
    int operation = 0;
    uint64_t uploadMaxBps = 0;
    uint64_t downloadMaxBps = 0;
};

// The body of a transfer-session request.
struct NRXTransferParam_t {
    std::vector<std::string> segs;      // segments to move in this session
    std::vector<std::string> doneSegs;  // segments already held here (downloads)
    uint64_t maxBitrate = 0;            // 0: no cap of the client's own
    int32_t reset = 0;                  // 1 right after a local reset of the file
    int32_t backend = 0;                // 0 UDP, 1 WebSocket
};

// The answer of a transfer-session request.
struct NRXTransferSession_t {
    std::string host;  // the server's resolved address when the answer names none
    int32_t port = 0;
    std::string token;
    std::vector<std::string> segs;  // segments the server expects, in its order
    uint64_t maxBitrate = 0;
    int32_t backend = 0;
};

}  // namespace Norix
