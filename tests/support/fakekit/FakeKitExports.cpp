// The NRXC_ functions of the fake kit: each records its call and answers what the test
// set, else its default (FakeKit.h).
#include "FakeKitState.h"

#include <cstring>

using nrx::fakekit::KitCall;
using nrx::fakekit::detail::answer;
using nrx::fakekit::detail::text;
using nrx::fakekit::detail::texts;

namespace {

// long long takes both the int arguments and the unsigned option numbers without changing their
// value.
std::string number(long long value) {
    return std::to_string(value);
}

// Records the call; a null handle answers -1 as the kit does, else the test's answer or
// fallback.
int respond(const char* function, NRXHandle_t* handle, std::vector<std::string> args, int fallback,
            std::vector<void*> outputs = {}) {
    // Recorded before the null check: a call with a null handle still shows in the log and its
    // script still runs, but the answer is dropped for -1.
    auto scripted = answer(KitCall{function, handle, std::move(args), std::move(outputs)});
    if (!handle) {
        return -1;
    }
    // A set 0 is an answer too: the optional then holds a value, which replaces even a fallback
    // that is an error.
    return scripted ? *scripted : fallback;
}

// The receivers are one flat buffer of 640-byte slots, each holding a null-terminated text. Entry
// 0 starts at byte 0, entry 1 at 640 and entry 2 at 1280; a null buffer gives "[]".
std::string slots(const char* receivers, int count) {
    std::string joined = "[";
    for (int i = 0; receivers && i < count; ++i) {
        joined += (i ? "," : "") + std::string(receivers + i * 640);
    }
    return joined + "]";
}

// Only the paths go into the record; a script that needs the other fields gets the array itself
// through the call's outputs.
std::string entities(const FileEntity_t* files, int count) {
    std::string joined = "[";
    for (int i = 0; files && i < count; ++i) {
        joined += (i ? "," : "") + std::string(files[i].absolutePath);
    }
    return joined + "]";
}

// Decides both how NRXC_SetOpt's value is recorded and how NRXC_GetOpt is answered. A text option
// missing from this list would be handled as a number in both places.
bool isTextOption(unsigned option) {
    return option == NRXOPT_USER_ID || option == NRXOPT_USER_NAME || option == NRXOPT_TOKEN ||
           option == NRXOPT_SERVER_HOST || option == NRXOPT_SERVER_VERSION ||
           option == NRXOPT_PROTOCOL_VERSION || option == NRXOPT_KIT_VERSION ||
           option == NRXOPT_LOG_FILE || option == NRXOPT_TLS_CA_FILE ||
           option == NRXOPT_SEGMENT_SALT;
}

std::string optionValue(unsigned option, const void* value, int length) {
    if (!value) {
        return "(null)";
    }
    // Tested before the width, or a callback passed with length 8 would be recorded as a number.
    if (option == NRXOPT_UPLOAD_EVENT_CALLBACK || option == NRXOPT_DOWNLOAD_EVENT_CALLBACK) {
        return "callback";
    }
    if (isTextOption(option)) {
        // strnlen stops at the first null or at length, so the text need not be terminated; a zero
        // or negative length records an empty text.
        return std::string(static_cast<const char*>(value),
                           strnlen(static_cast<const char*>(value), length > 0 ? length : 0));
    }
    if (length == 8) {
        unsigned long long wide;
        // Copied rather than read through a cast, because the caller's pointer carries no promise
        // of alignment.
        memcpy(&wide, value, sizeof(wide));
        return std::to_string(wide);
    }
    // Any length other than 8 ends here and reads a whole int, so value must point to at least
    // that many bytes.
    int narrow;
    memcpy(&narrow, value, sizeof(narrow));
    return std::to_string(narrow);
}

// While unset, these answer NRX_E_NOT_ACTIVE, as if nobody were signed in; other text options
// without a value answer NRX_E_BAD_ARG.
bool isUserOption(unsigned option) {
    return option == NRXOPT_USER_ID || option == NRXOPT_USER_NAME || option == NRXOPT_TOKEN;
}

// The default of NRXC_GetOpt: the option's set or built-in value.
int readOption(unsigned option, void* out, int length) {
    if (!out) {
        return NRX_E_BAD_ARG;
    }
    if (isTextOption(option)) {
        auto value = nrx::fakekit::detail::optionText(option);
        if (!value) {
            return isUserOption(option) ? NRX_E_NOT_ACTIVE : NRX_E_BAD_ARG;
        }
        // Also keeps length - 1 below from going negative and turning into a huge size_t.
        if (length < 1) {
            return NRX_E_BAD_ARG;
        }
        char* buffer = static_cast<char*>(out);
        // The zero fill supplies the terminator, since at most length - 1 bytes are copied over
        // it: "2.1.10" read into 4 bytes leaves "2.1" and a null.
        memset(buffer, 0, static_cast<size_t>(length));
        memcpy(buffer, value->data(), std::min<size_t>(value->size(), length - 1));
        return NRX_OK;
    }
    auto value = nrx::fakekit::detail::optionInt(option);
    if (!value) {
        return NRX_E_BAD_ARG;
    }
    // Writes a whole int without looking at length, so the caller's buffer must have room for one.
    memcpy(out, &*value, sizeof(int));
    return NRX_OK;
}

}  // namespace

extern "C" {

NRXHandle_t* NRXC_Open(int protocol, const char* host, int port) {
    auto scripted =
        answer(KitCall{"NRXC_Open", nullptr, {number(protocol), text(host), number(port)}, {}});
    // The call is on record by now, even when it is refused. A set result of 0 still opens a
    // handle; any other value gives null.
    if (!host || (scripted && *scripted != 0)) {
        return nullptr;
    }
    return nrx::fakekit::detail::openHandle();
}

int NRXC_Close(NRXHandle_t* handle) {
    // The answer comes first so that a script for NRXC_Close still sees a live handle.
    const int result = respond("NRXC_Close", handle, {}, 0);
    // The handle is freed whatever the answer is: after a scripted failure it must not be used or
    // closed again.
    if (handle) {
        nrx::fakekit::detail::closeHandle(handle);
    }
    return result;
}

int NRXC_SetServerInfo(NRXHandle_t* handle, int protocol, const char* host, int port) {
    return respond("NRXC_SetServerInfo", handle, {number(protocol), text(host), number(port)}, 0);
}

int NRXC_SetOpt(NRXHandle_t* handle, unsigned option, const void* value, int length) {
    return respond("NRXC_SetOpt", handle,
                   {number(option), optionValue(option, value, length), number(length)}, 0);
}

int NRXC_GetOpt(NRXHandle_t* handle, unsigned option, void* out, int length) {
    // Worked out before respond, so out already holds the option's value when a script runs, and
    // the script may overwrite it. A scripted error does not undo the write. With a null handle
    // out stays untouched.
    const int fallback = handle ? readOption(option, out, length) : -1;
    return respond("NRXC_GetOpt", handle, {number(option), number(length)}, fallback, {out});
}

int NRXC_RegistNotifier(NRXHandle_t* handle, NRXNotifier notifier, void* user) {
    const int result =
        respond("NRXC_RegistNotifier", handle, {notifier ? "notifier" : "(null)"}, 0);
    // A scripted refusal, or the -1 for a null handle, keeps the earlier registration. A null
    // notifier answers 0 by default and changes nothing.
    if (result == 0 && notifier) {
        nrx::fakekit::detail::registerNotifier(handle, notifier, user);
    }
    return result;
}

int NRXC_SetIOCallbacks(NRXHandle_t* handle, int direction, IOHandler_t* table) {
    const int result = respond("NRXC_SetIOCallbacks", handle,
                               {number(direction), table ? "table" : "(null)"}, table ? 0 : 1);
    // A null table answers 1 by default, but a test may set 0 for this function, so the pointer is
    // checked before it is dereferenced.
    if (result == 0 && table) {
        nrx::fakekit::detail::registerIoHandler(direction, *table);
    }
    return result;
}

int NRXC_ActiveApp(NRXHandle_t* handle, const char* token, int osType, const char* osDetail,
                   const char* appVersion, const char* appId, const char* appKey,
                   const char* deviceUuid, int language, int isForce) {
    // Starts no session: the user options go on answering NRX_E_NOT_ACTIVE until the test or a
    // script sets them.
    return respond("NRXC_ActiveApp", handle,
                   {text(token), number(osType), text(osDetail), text(appVersion), text(appId),
                    text(appKey), text(deviceUuid), number(language), number(isForce)},
                   0);
}

int NRXC_CloseActiveApp(NRXHandle_t* handle) {
    return respond("NRXC_CloseActiveApp", handle, {}, 0);
}

int NRXC_CloseActiveAppWithin(NRXHandle_t* handle, int milliseconds) {
    // The time limit is only recorded; nothing here waits for it.
    return respond("NRXC_CloseActiveAppWithin", handle, {number(milliseconds)}, 0);
}

int NRXC_RegistUsrDB(NRXHandle_t* handle, const char* databasePath) {
    return respond("NRXC_RegistUsrDB", handle, {text(databasePath)}, 0);
}

int NRXC_CreatePackage(NRXHandle_t* handle, const char* projectId, const char* title,
                       const char* notes, const char* receivers, int receiverCount,
                       FileEntity_t* files, int fileCount, PackageStat_t* out) {
    // The default answers 0 and leaves out as the caller had it. A script fills the records
    // through the outputs: outputs[0] is the file array, outputs[1] the package record.
    return respond("NRXC_CreatePackage", handle,
                   {text(projectId), text(title), text(notes), slots(receivers, receiverCount),
                    entities(files, fileCount)},
                   0, {files, out});
}

int NRXC_CreatePackageV3(NRXHandle_t* handle, const char* projectId, const char* title,
                         const char* notes, const char* receivers, int receiverCount,
                         FileEntity_t* files, int fileCount, int plainFileCount, int folderCount,
                         int emptyFolderCount, PackageStat_t* out) {
    // The three counts follow the file list as args[5] to args[7], recorded as given and not
    // compared with fileCount.
    return respond("NRXC_CreatePackageV3", handle,
                   {text(projectId), text(title), text(notes), slots(receivers, receiverCount),
                    entities(files, fileCount), number(plainFileCount), number(folderCount),
                    number(emptyFolderCount)},
                   0, {files, out});
}

int NRXC_CreatePackage2(NRXHandle_t* handle, const char* projectId, const char** remotePaths,
                        int count, PackageStat_t* out) {
    // There is no file array among the outputs here, so the package record is outputs[0].
    return respond("NRXC_CreatePackage2", handle, {text(projectId), texts(remotePaths, count)}, 0,
                   {out});
}

int NRXC_GetPackageInfo(NRXHandle_t* handle, int direction, const char* packageId,
                        PackageStat_t* out) {
    return respond("NRXC_GetPackageInfo", handle, {number(direction), text(packageId)}, 0, {out});
}

int NRXC_GetPackageFileInfos(NRXHandle_t* handle, int direction, const char* packageId,
                             int pageNumber, int pageSize, int* total, FileStat_t* out,
                             int* count) {
    // total, out and count are outputs 0, 1 and 2. Without a script none is written, so a caller
    // that reads the counts sees its own starting values.
    return respond("NRXC_GetPackageFileInfos", handle,
                   {number(direction), text(packageId), number(pageNumber), number(pageSize)}, 0,
                   {total, out, count});
}

int NRXC_GetFileInfos(NRXHandle_t* handle, int direction, const char** fileIds, int idCount,
                      FileStat_t* out, int* count) {
    return respond("NRXC_GetFileInfos", handle, {number(direction), texts(fileIds, idCount)}, 0,
                   {out, count});
}

int NRXC_GetFileInfo(NRXHandle_t* handle, int direction, const char* fileId, FileStat_t* out) {
    return respond("NRXC_GetFileInfo", handle, {number(direction), text(fileId)}, 0, {out});
}

int NRXC_GetDownloadableFileInfos(NRXHandle_t* handle, const char** fileIds, int idCount,
                                  FileStat_t* out, int* count) {
    // With no direction argument the id list is args[0], not args[1] as in NRXC_GetFileInfos.
    return respond("NRXC_GetDownloadableFileInfos", handle, {texts(fileIds, idCount)}, 0,
                   {out, count});
}

int NRXC_SendFile(NRXHandle_t* handle, const char* fileId, int flags) {
    // Moves no data and raises no event; progress or completion comes from a script or from
    // FakeKit::raiseEvent.
    return respond("NRXC_SendFile", handle, {text(fileId), number(flags)}, 0);
}

int NRXC_ReceiveFile(NRXHandle_t* handle, const char* fileId, const char* saveFolder, int flags) {
    return respond("NRXC_ReceiveFile", handle, {text(fileId), text(saveFolder), number(flags)}, 0);
}

int NRXC_SendFile2(NRXHandle_t* handle, const char* projectId, const char* localPath,
                   const char* receivers, int receiverCount, int flags) {
    // The receivers form one text, args[2], and receiverCount shows only as the number of entries
    // in it.
    return respond(
        "NRXC_SendFile2", handle,
        {text(projectId), text(localPath), slots(receivers, receiverCount), number(flags)}, 0);
}

int NRXC_StopSendFile(NRXHandle_t* handle, const char* fileId) {
    // Raises no stop event of its own; a test that waits for one has to raise it.
    return respond("NRXC_StopSendFile", handle, {text(fileId)}, 0);
}

int NRXC_StopReceiveFile(NRXHandle_t* handle, const char* fileId) {
    return respond("NRXC_StopReceiveFile", handle, {text(fileId)}, 0);
}

int NRXC_GetFilesTransferDetail(NRXHandle_t* handle, int direction, const char** fileIds,
                                int idCount, TransferDetail_t* out, int* count) {
    return respond("NRXC_GetFilesTransferDetail", handle,
                   {number(direction), texts(fileIds, idCount)}, 0, {out, count});
}

int NRXC_GetFileTransferDetail(NRXHandle_t* handle, int direction, const char* fileId,
                               TransferDetail_t* out) {
    return respond("NRXC_GetFileTransferDetail", handle, {number(direction), text(fileId)}, 0,
                   {out});
}

int NRXC_ResetFilesTransferDetail(NRXHandle_t* handle, int direction, const char** fileIds,
                                  int idCount) {
    // Ids sent as a list keep their brackets even when there is one: "[a]" here, plain "a" from
    // NRXC_ResetFileTransferDetail.
    return respond("NRXC_ResetFilesTransferDetail", handle,
                   {number(direction), texts(fileIds, idCount)}, 0);
}

int NRXC_ResetFileTransferDetail(NRXHandle_t* handle, int direction, const char* fileId) {
    return respond("NRXC_ResetFileTransferDetail", handle, {number(direction), text(fileId)}, 0);
}

}  // extern "C"

int NRXC_GetLastError(NRXHandle_t* handle) {
    // Does not follow the results of earlier calls: it answers 0 until a test sets something under
    // its own name.
    return respond("NRXC_GetLastError", handle, {}, 0);
}

int NRXC_UnRegistNotifier(NRXHandle_t* handle, NRXNotifier notifier, void* /*user*/) {
    answer(KitCall{"NRXC_UnRegistNotifier", handle, {notifier ? "notifier" : "(null)"}, {}});
    return 0;
}

// The password is recorded like every argument: the fake kit lives only in tests.
int NRXC_Login(NRXHandle_t* handle, const char* account, const char* password, int osType,
               const char* osDetail, const char* appVersion, const char* appId, const char* appKey,
               const char* deviceUuid, int language, int isForce) {
    // Account and password come first, so the later fields sit one place further than in
    // NRXC_ActiveApp: osType is args[2] here and args[1] there.
    return respond("NRXC_Login", handle,
                   {text(account), text(password), number(osType), text(osDetail), text(appVersion),
                    text(appId), text(appKey), text(deviceUuid), number(language), number(isForce)},
                   0);
}

int NRXC_Logout(NRXHandle_t* handle) {
    // Clears no option: a user id or token the test has set can still be read afterwards.
    return respond("NRXC_Logout", handle, {}, 0);
}
