// Records, option numbers, event codes and result codes shared between libNorixKit and
// its callers. Plain structures with natural alignment and fixed character arrays: the
// writer zero-fills a text field and keeps at most its width minus one characters.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Result codes. X(name, code, text); the enum and the internal name table come from here.
// 1000 + n: a server request failed with libcurl code n (1..92) or the server's errno.
#define NRX_ERROR_TABLE(X)                                                                    \
    X(NRX_E_HANDLE, -1, "null handle, or the notifier was refused")                           \
    X(NRX_OK, 0, "success")                                                                   \
    X(NRX_E_BAD_ARG, 1, "bad argument, or a path longer than the kit can move")               \
    X(NRX_E_PART_MISSING, 2, "a part of the active session is missing")                       \
    X(NRX_E_NOT_ACTIVE, 3, "no user session is active")                                       \
    X(NRX_E_HOST_UNRESOLVED, 4, "the host cannot be resolved")                                \
    X(NRX_E_ACTIVATION, 5, "unknown protocol, or the thread pool cannot be made")             \
    X(NRX_E_PACKAGE_QUERY, 8, "the package query failed")                                     \
    X(NRX_E_TASK_LIMIT, 9, "the task limit of the direction is reached")                      \
    X(NRX_E_TOO_MANY_FILES, 10, "a package would hold more than 2000 files")                  \
    X(NRX_E_FILE_RECORD, 12, "the file record or its source is not available")                \
    X(NRX_E_TEMP_DAMAGED, 13, "the temporary download file went missing during the download") \
    X(NRX_E_PREPARING, 14, "another call is preparing a transfer of this file")               \
    X(NRX_E_STOPPED_EARLY, 15, "a stop ended the preparation of the transfer")                \
    X(NRX_E_SEGMENT_ORDER, 16, "a segment with a lower index is not done yet")                \
    X(NRX_E_PROTOCOL_SETUP, 17, "the protocol handle could not be opened or set up")          \
    X(NRX_E_PROTOCOL_FINAL, 18, "the protocol failed in a way no retry can mend")             \
    X(NRX_E_VERIFY_FAILED, 19, "the file failed its verification (an event code)")            \
    X(NRX_E_FINISHED, 20, "the file is already finished")                                     \
    X(NRX_E_SENDER_INCOMPLETE, 21, "the sender has not uploaded the missing segments yet")    \
    X(NRX_E_POOL_REFUSED, 22, "the thread pool refused the transfer")                         \
    X(NRX_E_ALL_TRANSFERRED, 23, "all data is transferred; the file goes to verification")    \
    X(NRX_E_TASK_LISTED, 24, "a transfer task of the file is already listed")                 \
    X(NRX_E_TEMP_FILE, 25, "the temporary download file could not be allocated")              \
    X(NRX_E_UNSAFE_NAME, 26,                                                                  \
      "the server named a file unsafely: an id with other characters "                        \
      "than A-Z a-z 0-9 . _ -, or a path that leaves the download folder")                    \
    X(NRX_E_SOURCE_CHANGED, 27, "the source file changed since it was added to the transfer") \
    X(NRX_E_STOP_PENDING, 28,                                                                 \
      "a transfer thread did not let go in time; the stop takes "                             \
      "effect when it comes back")                                                            \
    X(NRX_E_WRITE_REFUSED, 29,                                                                \
      "the download cannot be written: the disk is full, the folder is read-only "            \
      "or a quota is reached; its data so far is kept")                                       \
    X(NRX_E_UNPACK_FAILED, 30,                                                                \
      "the received container cannot be unpacked into its folder; its data is kept "          \
      "whole and a later start unpacks it again")                                             \
    X(NRX_E_CANCELLED, 31,                                                                    \
      "a server request was cancelled: the session is ending, or the caller cancelled "       \
      "the handle's requests")                                                                \
    X(NRX_E_STORE_REFUSED, 32,                                                                \
      "the transfer store's path holds something other than a regular file, or a file "       \
      "that is no SQLite database; it is left as it is and not used")                         \
    X(NRX_E_PATH_TOO_LONG, 33,                                                                \
      "the save folder and the file's path in the package make a path too long to write; "    \
      "nothing was received or recorded")

enum NRXError {
#define NRX_ERROR_ENUM(name, code, text) name = code,
    NRX_ERROR_TABLE(NRX_ERROR_ENUM)
#undef NRX_ERROR_ENUM
        NRX_E_SERVER_BASE = 1000,
};

// ---------------------------------------------------------------------------------------
// Options of NRXC_SetOpt / NRXC_GetOpt.
enum NRXOption : unsigned {
    NRXOPT_USER_ID = 0x1000000,                  // text, get while active
    NRXOPT_USER_NAME = 0x1000001,                // text, get while active
    NRXOPT_TOKEN = 0x1000002,                    // text, get while active
    NRXOPT_SERVER_HOST = 0x1000003,              // text, get
    NRXOPT_SERVER_PORT = 0x1000004,              // int, get
    NRXOPT_SERVER_VERSION = 0x1000005,           // text, get (always empty)
    NRXOPT_PROTOCOL_VERSION = 0x1000006,         // text, get ("3.0.6")
    NRXOPT_KIT_VERSION = 0x1000007,              // text, get ("2.1.10")
    NRXOPT_TASK_LIMIT = 0x1000008,               // int, get
    NRXOPT_LOG_LEVEL = 0x2000000,                // int 0..4, process-wide
    NRXOPT_LOG_FILE = 0x2000001,                 // text, process-wide
    NRXOPT_UPLOAD_BITRATE = 0x2000002,           // unsigned 64-bit, 0 = no cap
    NRXOPT_DOWNLOAD_BITRATE = 0x2000003,         // unsigned 64-bit, 0 = no cap
    NRXOPT_ENCRYPTION_TYPE = 0x2000004,          // int
    NRXOPT_ENCRYPTION_BLOCK = 0x2000005,         // int
    NRXOPT_DIGEST_METHOD = 0x2000007,            // int: 0 none, 1 MD5, 2 SHA-1
    NRXOPT_PROTOCOL_BACKEND = 0x2000010,         // int: 0 UDP, 1 WebSocket
    NRXOPT_TLS_CA_FILE = 0x2000011,              // text: CA file that replaces the system's CAs
    NRXOPT_TLS_VERIFY = 0x2000012,               // int, default 1: verify the server's certificate
                                                 // and host name; 0 accepts any certificate
    NRXOPT_SEGMENT_SALT = 0x2000013,             // text, set only: the secret shared with the
                                                 // transfer server for segment authentication
    NRXOPT_CANCEL_REQUESTS = 0x2000014,          // int, default 0: while not 0, the handle's server
                                                 // requests and NRXC_SetServerInfo's name lookup
                                                 // in flight end at once and new ones fail with
                                                 // NRX_E_CANCELLED (those ending a session still
                                                 // go out)
    NRXOPT_UPLOAD_EVENT_CALLBACK = 0x3000000,    // NRXNotifier, set only
    NRXOPT_DOWNLOAD_EVENT_CALLBACK = 0x3000001,  // NRXNotifier, set only
    NRXOPT_SERVER_RATE = 0x3000002,              // int, set only
};

// ---------------------------------------------------------------------------------------
// Events handed to the notifier and the per-direction event callbacks.
enum NRXEvent {
    NRXEVT_ONLINE = 0,
    NRXEVT_OFFLINE = 0x7fffffff,
    NRXEVT_PKG_FINISHED_ALL = 256,
    NRXEVT_PKG_DELETED_SENT = 257,
    NRXEVT_PKG_EXPIRED_SENT = 258,
    NRXEVT_PKG_NEW = 512,
    NRXEVT_PKG_DELETED_RECEIVED = 513,
    NRXEVT_PKG_EXPIRED_RECEIVED = 514,
    NRXEVT_UPLOAD_START = 16,
    NRXEVT_UPLOAD_STOP = 17,
    NRXEVT_UPLOAD_SENT = 18,
    NRXEVT_UPLOAD_VERIFIED = 19,
    NRXEVT_DOWNLOAD_START = 32,
    NRXEVT_DOWNLOAD_STOP = 33,
    NRXEVT_DOWNLOAD_RECEIVED = 34,
    NRXEVT_DOWNLOAD_VERIFIED = 35,
    NRXEVT_IO_OVERLOAD = 4096,
    NRXEVT_IO_RECOVERED = 4097,
};

enum NRXDirection { NRX_UPLOAD = 0, NRX_DOWNLOAD = 1 };

// Flags of NRXC_SendFile / NRXC_ReceiveFile.
enum NRXTransferFlags { NRX_FLAG_POOL = 1 };

// ---------------------------------------------------------------------------------------
// The opaque kit handle.
typedef struct NRXHandle_t NRXHandle_t;

// Notifier and event callbacks: (handle, event, EventInfo_t*, user). The result is ignored.
// Called on the kit's threads; it must be safe to call from several threads at once.
typedef int (*NRXNotifier)(void* handle, int event, void* info, void* user);

typedef struct EventInfo_t {
    char projectId[128];
    char packageId[128];
    char fileId[128];
    int code;
} EventInfo_t;

typedef struct FileInfo_t {
    int64_t size;
} FileInfo_t;

// The caller's file access for one direction; any slot may be null. File names are full
// paths; offsets of seek/readAt/writeAt are relative to the offset given to open.
typedef struct IOHandler_t {
    int (*create)(const char* path, int mode, int64_t size, void* user);
    int (*del)(const char* path, void* user);
    int (*stat)(const char* path, FileInfo_t* info, void* user);
    void* (*open)(const char* path, int composition, int64_t offset, void* user);
    int (*close)(void* file, void* user);
    int (*read)(void* file, void* buffer, int length, void* user);
    int (*write)(void* file, const void* buffer, int length, void* user);
    int (*seek)(void* file, int64_t offset, int origin, void* user);
    int (*readAt)(void* file, int64_t offset, void* buffer, int length, void* user);
    int (*writeAt)(void* file, int64_t offset, const void* buffer, int length, void* user);
    void* user;
} IOHandler_t;

// The longest path a file may have inside a package, in bytes: its folder path as the kit
// sends it (with a leading and a trailing "/") and, for a file, its name. A receiver writes
// the file below its folder under that path followed by the file's id (at most 127
// characters) and ".norix", with room for a free name's "(n)" beside it (at most 12 bytes),
// all within the kit's 511-byte paths. NRXC_CreatePackage and
// NRXC_CreatePackageV3 refuse a package with NRX_E_BAD_ARG when a file's path is longer, or
// when a text fills its field to the last byte (the caller's text did not fit). A receiver's
// folder leaves less room: NRXC_ReceiveFile answers NRX_E_PATH_TOO_LONG then.
enum { NRX_PACKAGE_PATH_MAX = 511 - 127 - 6 - 12 };

// One file of a package to create (filled by the caller).
typedef struct FileEntity_t {
    int composition;
    char name[512];
    int type;  // 0 folder, 1 file
    int mode;
    int64_t size;
    char path[512];
    char absolutePath[512];
    char remotePath[512];
    int digestMethod;  // 0 none, 1 MD5, 2 SHA-1
    char digest[128];
    int encryptionType;
    int encryptionBlockSize;
} FileEntity_t;

// One file as the kit reports it.
typedef struct FileStat_t {
    char fileId[128];
    int composition;
    char name[512];
    int type;
    int mode;
    int64_t size;
    char path[512];
    char absolutePath[512];
    char remotePath[512];  // not written by the kit
    int digestMethod;
    char digest[128];
    int encryptionType;
    int encryptionBlockSize;
    char packageId[128];
    char projectId[128];
} FileStat_t;

// One package as the kit reports it.
typedef struct PackageStat_t {
    char packageId[128];
    char projectId[128];
    char projectName[512];
    char title[150];
    char notes[450];
    int64_t createTime;
    uint64_t size;
    int fileCount;
    int plainFileCount;
    char senderName[512];
    char receivers[8][512];
    int receiverCount;  // receivers in the answer, even when more than 8
} PackageStat_t;

// One file's progress.
typedef struct TransferDetail_t {
    char fileId[128];
    int64_t startTime;
    int64_t finishTime;
    int64_t lastTime;
    int64_t pauseTime;
    int64_t elapsed;
    int64_t remaining;
    uint64_t bytesDone;
    uint64_t bitRate;
    float percent;
    int state;
} TransferDetail_t;

// Both deliverables must agree on these layouts byte for byte.
static_assert(sizeof(FileEntity_t) == 2216, "FileEntity_t layout");
static_assert(sizeof(FileStat_t) == 2600, "FileStat_t layout");
static_assert(sizeof(PackageStat_t) == 6008, "PackageStat_t layout");
static_assert(sizeof(TransferDetail_t) == 200, "TransferDetail_t layout");
static_assert(sizeof(EventInfo_t) == 388, "EventInfo_t layout");
static_assert(sizeof(IOHandler_t) == 88, "IOHandler_t layout");
static_assert(offsetof(FileEntity_t, size) == 528, "FileEntity_t.size");
static_assert(offsetof(PackageStat_t, createTime) == 1368, "PackageStat_t.createTime");
static_assert(offsetof(TransferDetail_t, percent) == 192, "TransferDetail_t.percent");
