// Result codes of the zelt protocol. One table; the enum and the names come from it.
#pragma once

#include <cstdint>

// X(name, code, text)
#define ZELT_ERROR_TABLE(X)                                                       \
    X(VRIP_SUCCESS, 0, "success")                                                 \
    X(ZELT_E_PEER_AUTH, -396, "peer refused the handshake: authentication")       \
    X(ZELT_E_PEER_BUSY, -397, "peer refused the handshake: too many sessions")    \
    X(ZELT_E_PEER_ACCESS, -398, "peer refused the handshake: file access failed") \
    X(ZELT_E_PEER_NOT_FOUND, -399, "peer refused the handshake: file not found")  \
    X(ZELT_E_PEER_REFUSED, -400, "peer refused the handshake")                    \
    X(ZELT_E_UNSUPPORTED, -477, "not supported")                                  \
    X(ZELT_E_BITMAP_RANGE, -478, "bitmap bytes outside the transfer")             \
    X(ZELT_E_AUTH_DENIED, -479, "authentication refused the peer")                \
    X(ZELT_E_RESUME_CHECKSUM, -480, "resume file checksum wrong")                 \
    X(ZELT_E_RESUME_MALFORMED, -482, "resume file malformed")                     \
    X(ZELT_E_TIMEOUT, -483, "time-out")                                           \
    X(ZELT_E_FILE_ACCESS, -484, "file access failed")                             \
    X(ZELT_E_BIND, -485, "socket could not be bound")                             \
    X(ZELT_E_BUSY, -486, "busy")                                                  \
    X(ZELT_E_STOPPED, -490, "stopped")                                            \
    X(ZELT_E_NOT_FOUND, -493, "not found")                                        \
    X(ZELT_E_HANDSHAKE, -494, "malformed handshake")                              \
    X(ZELT_E_STALE_ACK, -495, "stale acknowledgement")                            \
    X(ZELT_E_SOCKET, -497, "socket wait or receive failed")                       \
    X(ZELT_E_NO_MEMORY, -498, "out of memory or threads")                         \
    X(ZELT_E_SEND, -499, "sending failed or the peer reset the transfer")         \
    X(ZELT_E_BAD_ARG, -500, "bad argument")

enum ZeltError : int32_t {
#define ZELT_ERROR_ENUM(name, code, text) name = code,
    ZELT_ERROR_TABLE(ZELT_ERROR_ENUM)
#undef ZELT_ERROR_ENUM
};

// A result no backend of this build answers, yet one a transfer still takes as final. It
// has no row above: a row would give it a name and make an authentication callback's
// answer of it a refusal with its own status instead of ZELT_E_AUTH_DENIED.
constexpr int32_t ZELT_E_UNASSIGNED_FINAL = -489;

// True for the results no retry of the same transfer can mend: ZELT_E_BAD_ARG,
// ZELT_E_SOCKET, ZELT_E_STALE_ACK, ZELT_E_HANDSHAKE, ZELT_E_UNASSIGNED_FINAL and
// ZELT_E_TIMEOUT.
bool zelt_error_is_final(int32_t code);

// The symbolic name of a code ("ZELT_E_TIMEOUT"), or "ZELT_E_UNKNOWN".
const char* zelt_error_name(int32_t code);
// A short human text for a code.
const char* zelt_strerror(int32_t code);
// What a server refuses a session with when its authentication callback answers the
// non-zero `verdict`: the verdict itself when it is a ZeltError, else ZELT_E_AUTH_DENIED.
int32_t zelt_auth_refusal(int32_t verdict);
