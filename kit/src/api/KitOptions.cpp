// NRXC_SetOpt / NRXC_GetOpt over the handle's option values.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/KitHandle.h"
#include "base/KitLog.h"
#include "compat/TextCopy.h"
#include "engine/SegmentDigest.h"
#include "rest/RestRecords.h"
#include "zelt/zelt.h"

using namespace Norix;

namespace {

// Longest log file name in bytes. SetOption passes it to ReadText as the limit, so a longer name
// is cut to 511 bytes rather than refused.
constexpr int kMaxLogFileName = 511;

// Writes a text option into a caller buffer of length bytes (at least 1).
int PutText(void* out, int length, const std::string& text) {
    // Checked before the cast below, which would turn a negative length into a huge buffer size.
    if (length <= 0) return NRX_E_BAD_ARG;
    CopyText(static_cast<char*>(out), static_cast<size_t>(length), text);
    return NRX_OK;
}

// Copies the bytes, so out need not be aligned for an int. It must have room for sizeof(int)
// bytes, since no length is passed in.
int PutInt(void* out, int value) {
    std::memcpy(out, &value, sizeof value);
    return NRX_OK;
}

int PutU64(void* out, uint64_t value) {
    std::memcpy(out, &value, sizeof value);
    return NRX_OK;
}

int ReadInt(const void* value) {
    int v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

uint64_t ReadU64(const void* value) {
    uint64_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

// A text option: up to the first NUL within length bytes, and within limit.
std::string ReadText(const void* value, int length, size_t limit = SIZE_MAX) {
    // A negative length counts as 0 and gives an empty text. A length of 600 with a limit of 511
    // leaves room for 511 bytes, and the text may end earlier at a NUL.
    const size_t room = length < 0 ? 0 : std::min(static_cast<size_t>(length), limit);
    const char* text = static_cast<const char*>(value);
    return std::string(text, strnlen(text, room));
}

std::string VersionText(int major, int minor, int patch) {
    // Three ints of up to 11 characters, two dots and the NUL need 36 bytes at most, so the text
    // is never cut.
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, patch);
    return text;
}

// The handle's int option fields that are read and written the same way.
int* IntField(NRXHandle_t* handle, unsigned option) {
    // The pointer leads straight into the handle, so callers hold handle->lock from the lookup
    // until they are done with it. A null result sends SetOption and GetOption on to U64Field.
    switch (option) {
        case NRXOPT_ENCRYPTION_TYPE:
            return &handle->encryptionType;
        case NRXOPT_ENCRYPTION_BLOCK:
            return &handle->encryptionBlockSize;
        case NRXOPT_DIGEST_METHOD:
            return &handle->digestMethod;
        case NRXOPT_PROTOCOL_BACKEND:
            return &handle->protocolBackend;
        case NRXOPT_TLS_VERIFY:
            return &handle->tlsVerify;
        default:
            return nullptr;
    }
}

// Kept apart from IntField because these options move a uint64_t through the caller's buffer, not
// an int. When this gives null as well, both callers answer NRX_E_BAD_ARG.
uint64_t* U64Field(NRXHandle_t* handle, unsigned option) {
    switch (option) {
        case NRXOPT_UPLOAD_BITRATE:
            return &handle->uploadBitrate;
        case NRXOPT_DOWNLOAD_BITRATE:
            return &handle->downloadBitrate;
        default:
            return nullptr;
    }
}

// Options with a rule of their own return from the switch; the rest fall through to the field
// tables below. value is not null here, as NRXC_SetOpt has checked it.
int SetOption(NRXHandle_t* handle, unsigned option, const void* value, int length) {
    switch (option) {
        case NRXOPT_UPLOAD_EVENT_CALLBACK:
            // For the two callbacks value is the function pointer itself, not the address of one,
            // and length is not looked at.
            handle->uploadEventCallback.store(
                reinterpret_cast<NRXNotifier>(const_cast<void*>(value)));
            return NRX_OK;
        case NRXOPT_DOWNLOAD_EVENT_CALLBACK:
            handle->downloadEventCallback.store(
                reinterpret_cast<NRXNotifier>(const_cast<void*>(value)));
            return NRX_OK;
        case NRXOPT_LOG_LEVEL:
            // The log options go to the log functions without the handle, so they are not kept in
            // it.
            return LogSetLevel(ReadInt(value)) ? NRX_OK : NRX_E_BAD_ARG;
        case NRXOPT_LOG_FILE:
            LogSetFileName(ReadText(value, length, kMaxLogFileName));
            return NRX_OK;
        case NRXOPT_CANCEL_REQUESTS:
            handle->requestsCancelled.store(ReadInt(value));
            return NRX_OK;
        case NRXOPT_SERVER_RATE: {
            std::lock_guard<std::mutex> lock(handle->lock);
            handle->serverRate = ReadInt(value);
            return NRX_OK;
        }
        case NRXOPT_TLS_CA_FILE: {
            // Read before the lock is taken, so that copying the caller's text does not hold up
            // other users of the handle.
            std::string path = ReadText(value, length);
            std::lock_guard<std::mutex> lock(handle->lock);
            handle->tlsCaFile = std::move(path);
            return NRX_OK;
        }
        case NRXOPT_SEGMENT_SALT: {
            // A salt cut to fit would never match the server's; an empty one proves nothing.
            std::string salt = ReadText(value, length);
            // ReadText gets no limit here, so an overlong salt keeps its full size and is refused.
            // The old salt then stays in place.
            if (salt.empty() || salt.size() > kMaxSegmentSaltLength) return NRX_E_BAD_ARG;
            std::lock_guard<std::mutex> lock(handle->lock);
            handle->segmentSalt = std::move(salt);
            return NRX_OK;
        }
        default:
            break;
    }
    // Taken only after the switch: the cases that lock for themselves have returned by now, and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(handle->lock);
    if (int* field = IntField(handle, option)) {
        *field = ReadInt(value);
        return NRX_OK;
    }
    if (uint64_t* field = U64Field(handle, option)) {
        *field = ReadU64(value);
        return NRX_OK;
    }
    return NRX_E_BAD_ARG;
}

// Copies the text under the lock and writes it to the caller's buffer after the lock is released.
int GetUserText(NRXHandle_t* handle, unsigned option, void* out, int length) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(handle->lock);
        if (!handle->active) return NRX_E_NOT_ACTIVE;
        if (!handle->user) return NRX_E_BAD_ARG;
        // GetOption sends just three options here, so the last branch stands for NRXOPT_TOKEN.
        text = option == NRXOPT_USER_ID     ? handle->user->userId
               : option == NRXOPT_USER_NAME ? handle->user->userName
                                            : handle->user->token;
    }
    return PutText(out, length, text);
}

int GetOption(NRXHandle_t* handle, unsigned option, void* out, int length) {
    switch (option) {
        case NRXOPT_USER_ID:
        case NRXOPT_USER_NAME:
        case NRXOPT_TOKEN:
            return GetUserText(handle, option, out, length);
        case NRXOPT_SERVER_HOST:
            if (!handle->server) return NRX_E_BAD_ARG;
            return PutText(out, length, handle->server->host);
        case NRXOPT_SERVER_PORT:
            if (!handle->server) return NRX_E_BAD_ARG;
            return PutInt(out, handle->server->port);
        case NRXOPT_SERVER_VERSION:
            // The server never tells its version; the text is always empty.
            if (!handle->server || (handle->server->protocol != 0 && handle->server->protocol != 1))
                return NRX_E_BAD_ARG;
            return PutText(out, length, "");
        case NRXOPT_PROTOCOL_VERSION: {
            int32_t major = 0, minor = 0, patch = 0;
            // Asked of the zelt library itself, so this option needs no server.
            zelt_getVersion(&major, &minor, &patch);
            return PutText(out, length, VersionText(major, minor, patch));
        }
        case NRXOPT_KIT_VERSION:
            return PutText(out, length,
                           VersionText(kKitVersionMajor, kKitVersionMinor, kKitVersionPatch));
        case NRXOPT_TASK_LIMIT: {
            std::lock_guard<std::mutex> lock(handle->lock);
            return PutInt(out, handle->taskLimit);
        }
        case NRXOPT_LOG_LEVEL:
            return PutInt(out, LogGetLevel());
        case NRXOPT_CANCEL_REQUESTS:
            return PutInt(out, handle->requestsCancelled.load());
        case NRXOPT_LOG_FILE: {
            std::string name;
            if (!LogGetFileName(&name)) return NRX_E_BAD_ARG;
            return PutText(out, length, name);
        }
        case NRXOPT_TLS_CA_FILE: {
            std::string path;
            {
                std::lock_guard<std::mutex> lock(handle->lock);
                path = handle->tlsCaFile;
            }
            return PutText(out, length, path);
        }
        default:
            break;
    }
    // Same tail as in SetOption, so an option in either table can be both set and read.
    std::lock_guard<std::mutex> lock(handle->lock);
    if (int* field = IntField(handle, option)) return PutInt(out, *field);
    if (uint64_t* field = U64Field(handle, option)) return PutU64(out, *field);
    return NRX_E_BAD_ARG;
}

}  // namespace

int NRXC_SetOpt(NRXHandle_t* handle, unsigned option, const void* value, int length) {
    // Answered directly, because SetLastError below works on the handle.
    if (!handle) return NRX_E_HANDLE;
    int rc = value ? SetOption(handle, option, value, length) : NRX_E_BAD_ARG;
    return SetLastError(handle, rc);
}

int NRXC_GetOpt(NRXHandle_t* handle, unsigned option, void* out, int length) {
    if (!handle) return NRX_E_HANDLE;
    int rc = out ? GetOption(handle, option, out, length) : NRX_E_BAD_ARG;
    return SetLastError(handle, rc);
}
