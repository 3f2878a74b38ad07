// libNorixKit: the transfer kit's exported interface.
//
// Conventions for every function below:
// - The handle comes from NRXC_Open. A null handle answers NRX_E_HANDLE and stores nothing.
// - The result is 0 or an NRXError code; it is also kept as the handle's last error
//   (NRXC_GetLastError), except for the NRX_E_HANDLE answers.
// - Buffers belong to the caller; the kit copies what it keeps. Text results are written
//   into fixed arrays, zero-filled and cut to the width minus one characters.
// - Events arrive on the kit's threads (see NRXNotifier).
#pragma once

#include "CDataStruct.h"

#define NRXC_API __attribute__((visibility("default")))

extern "C" {

// Opens a handle on a server (protocol 0 http, 1 https). Null when the host is null or
// cannot be resolved; the name's lookup waits 12 s at most (the connect time-out), so a
// caller that must be able to give it up opens the handle on a numeric address and points
// it at the server with NRXC_SetServerInfo. The caller owns the handle and ends it with
// NRXC_Close. Any thread; the last opened handle serves the kit's transfers.
NRXC_API NRXHandle_t* NRXC_Open(int protocol, const char* host, int port);
// Ends the session and frees the handle; the handle must not be used again. Returns 0.
// Returns within 3 s: the session calls under way, both directions' transfers and the
// session's threads get 2 s together, the end of the session on the server 1 s more (a
// thread left behind may add a quarter of a second to finish its use of the store). No
// event or notifier call reaches the caller once it has returned. A handle whose session
// left a stuck transfer thread behind stays allocated for it. Any thread: a session call of
// the handle under way on another thread (NRXC_SetServerInfo, NRXC_ActiveApp, NRXC_Login,
// NRXC_CloseActiveApp, NRXC_Logout, NRXC_RegistUsrDB, NRXC_RegistNotifier) has its name
// lookup and server requests cancelled, and the handle is freed once it has returned
// (NRX_E_CANCELLED); such a call made while the close runs answers NRX_E_CANCELLED at once.
// One that has not returned within the 2 s (stuck in a system call on a disk that does not
// answer) keeps the handle and its session, which are then never freed, and the close
// answers NRX_E_STOP_PENDING. No other call may run on the handle while it closes.
NRXC_API int NRXC_Close(NRXHandle_t* handle);
// Ends any active session, then points the handle at another server: 4 when the host cannot
// be resolved within the connect time-out (12 s), NRX_E_CANCELLED when the handle's requests
// are cancelled (NRXOPT_CANCEL_REQUESTS) before; the server stays as it was.
NRXC_API int NRXC_SetServerInfo(NRXHandle_t* handle, int protocol, const char* host, int port);
// Sets an option (NRXOption). value points to the int, the 64-bit value or the text of
// length bytes; for the event callbacks value is the function itself.
NRXC_API int NRXC_SetOpt(NRXHandle_t* handle, unsigned option, const void* value, int length);
// Reads an option into out. For text options length is the buffer size (at least 1).
NRXC_API int NRXC_GetOpt(NRXHandle_t* handle, unsigned option, void* out, int length);
// Registers the notifier and, with an active user session, starts the heartbeat.
NRXC_API int NRXC_RegistNotifier(NRXHandle_t* handle, NRXNotifier notifier, void* user);
// Installs the caller's file access for a direction (0 upload, 1 download); the kit keeps
// a copy. Refused (1) while the direction still lists a transfer task.
NRXC_API int NRXC_SetIOCallbacks(NRXHandle_t* handle, int direction, IOHandler_t* table);

// Activates the signed-in user's client on the server. Blocks for the server requests.
NRXC_API int NRXC_ActiveApp(NRXHandle_t* handle, const char* token, int osType,
                            const char* osDetail, const char* appVersion, const char* appId,
                            const char* appKey, const char* deviceUuid, int language, int isForce);
// Deactivates the client on the server and tears the session down. Returns 0, or 28
// (NRX_E_STOP_PENDING) when a transfer thread did not end within 2 s (stuck in a system
// call, say): the session is down, the thread is left behind and may still call the IO
// table's slots with its user data, which the caller must then keep. Returns within 3 s:
// the transfers and the session's other threads get 2 s together, the end of the session on
// the server 1 s more (a thread left behind may add a quarter of a second to finish its use
// of the store).
NRXC_API int NRXC_CloseActiveApp(NRXHandle_t* handle);
// NRXC_CloseActiveApp with `milliseconds` (at most 2 s; 0 or less: none) in place of its 2 s
// for the transfers and the session's other threads, for a caller that ends more than the
// kit's session within one time of its own: returns within that time and 1 s more (and the
// quarter of a second of a thread left behind).
NRXC_API int NRXC_CloseActiveAppWithin(NRXHandle_t* handle, int milliseconds);
// Points the kit at the user's transfer store (created when missing) and takes up
// transfers an earlier run left unverified. NRX_E_STORE_REFUSED, at once, when something
// other than a regular file stands at the path or at its SQLite companions ("-journal",
// "-wal", "-shm": a FIFO, a folder, a device, a link) or the file is no SQLite database: it
// is left untouched, for the caller to move aside (and tell the user) before it tries again.
NRXC_API int NRXC_RegistUsrDB(NRXHandle_t* handle, const char* databasePath);

// Packages. receivers: receiverCount texts, each in its own 640-byte slot. Caller's thread;
// the caller keeps its arrays. Before anything is sent or stored, NRX_E_BAD_ARG for a text
// that fills its field or a path in the package too long to receive (NRX_PACKAGE_PATH_MAX),
// and NRX_E_FILE_RECORD for a plain file (type 1, composition 0) whose absolutePath names no
// regular file of its size, never through a link: a path cut to fit its field names none,
// or another file.
NRXC_API int NRXC_CreatePackage(NRXHandle_t* handle, const char* projectId, const char* title,
                                const char* notes, const char* receivers, int receiverCount,
                                FileEntity_t* files, int fileCount, PackageStat_t* out);
NRXC_API int NRXC_CreatePackageV3(NRXHandle_t* handle, const char* projectId, const char* title,
                                  const char* notes, const char* receivers, int receiverCount,
                                  FileEntity_t* files, int fileCount, int plainFileCount,
                                  int folderCount, int emptyFolderCount, PackageStat_t* out);
NRXC_API int NRXC_CreatePackage2(NRXHandle_t* handle, const char* projectId,
                                 const char** remotePaths, int count, PackageStat_t* out);
NRXC_API int NRXC_GetPackageInfo(NRXHandle_t* handle, int direction, const char* packageId,
                                 PackageStat_t* out);
// One page of a package's files, or all of them when pageNumber or pageSize is 0.
// count: room in out on entry, records written on return.
NRXC_API int NRXC_GetPackageFileInfos(NRXHandle_t* handle, int direction, const char* packageId,
                                      int pageNumber, int pageSize, int* total, FileStat_t* out,
                                      int* count);
NRXC_API int NRXC_GetFileInfos(NRXHandle_t* handle, int direction, const char** fileIds,
                               int idCount, FileStat_t* out, int* count);
NRXC_API int NRXC_GetFileInfo(NRXHandle_t* handle, int direction, const char* fileId,
                              FileStat_t* out);
NRXC_API int NRXC_GetDownloadableFileInfos(NRXHandle_t* handle, const char** fileIds, int idCount,
                                           FileStat_t* out, int* count);

// Transfers. flags bit 0 (NRX_FLAG_POOL): queue on the kit's pool and return at once;
// clear: run the whole transfer on the calling thread. NRXC_ReceiveFile answers
// NRX_E_PATH_TOO_LONG, before anything is received and leaving no record of the file, when
// saveFolder and the file's path in the package make a path too long to write.
NRXC_API int NRXC_SendFile(NRXHandle_t* handle, const char* fileId, int flags);
NRXC_API int NRXC_ReceiveFile(NRXHandle_t* handle, const char* fileId, const char* saveFolder,
                              int flags);
NRXC_API int NRXC_SendFile2(NRXHandle_t* handle, const char* projectId, const char* localPath,
                            const char* receivers, int receiverCount, int flags);
// Block until the running segment transfer of that file has stopped, at most 2 s: 28
// (NRX_E_STOP_PENDING) when it has not by then (at once when an earlier stop waited in
// vain); the stop stands and takes effect when the transfer thread comes back.
NRXC_API int NRXC_StopSendFile(NRXHandle_t* handle, const char* fileId);
NRXC_API int NRXC_StopReceiveFile(NRXHandle_t* handle, const char* fileId);
// count: room in out on entry, records written on return.
NRXC_API int NRXC_GetFilesTransferDetail(NRXHandle_t* handle, int direction, const char** fileIds,
                                         int idCount, TransferDetail_t* out, int* count);
NRXC_API int NRXC_GetFileTransferDetail(NRXHandle_t* handle, int direction, const char* fileId,
                                        TransferDetail_t* out);
NRXC_API int NRXC_ResetFilesTransferDetail(NRXHandle_t* handle, int direction, const char** fileIds,
                                           int idCount);
NRXC_API int NRXC_ResetFileTransferDetail(NRXHandle_t* handle, int direction, const char* fileId);

}  // extern "C"

// These four are exported under their C++ (type-encoded) names.
// The handle's last error, read under its lock.
NRXC_API int NRXC_GetLastError(NRXHandle_t* handle);
// Does nothing; the notifier stays registered. Returns 0, even for a null handle.
NRXC_API int NRXC_UnRegistNotifier(NRXHandle_t* handle, NRXNotifier notifier, void* user);
// Signs in with account and password instead of a token, then activates like NRXC_ActiveApp.
NRXC_API int NRXC_Login(NRXHandle_t* handle, const char* account, const char* password, int osType,
                        const char* osDetail, const char* appVersion, const char* appId,
                        const char* appKey, const char* deviceUuid, int language, int isForce);
// Signs out (not a deactivation) and tears the session down. Returns 0.
NRXC_API int NRXC_Logout(NRXHandle_t* handle);
