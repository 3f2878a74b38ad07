// The zelt transfer protocol: one set of plain functions in front of two backends
// (0: UDP, 1: WebSocket). The front keeps no transfer state; it checks the handle,
// looks up the backend's operation and forwards the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zelt/zelt_error.h"

enum ZeltBackend : int32_t { ZELT_BACKEND_UDP = 0, ZELT_BACKEND_WS = 1, ZELT_BACKEND_COUNT = 2 };
enum ZeltRole : int32_t { ZELT_ROLE_CLIENT = 0, ZELT_ROLE_SERVER = 1 };

enum ZeltOption : int32_t {
    ZELT_OPT_MAX_BITRATE = 0,     // int32 bits/s
    ZELT_OPT_INIT_BITRATE = 1,    // int32 bits/s
    ZELT_OPT_STAT = 4,            // TransferStat, 136 bytes (get)
    ZELT_OPT_BLOCK_SIZE = 5,      // int32 bytes
    ZELT_OPT_ENCRYPTION = 6,      // int32 0..5
    ZELT_OPT_MTU = 7,             // int32 bytes
    ZELT_OPT_AUTH_DATA = 8,       // ZeltAuthData, 132 bytes (set)
    ZELT_OPT_AUTH_CALLBACK = 9,   // ZeltAuthCallback, the value pointer is the function
    ZELT_OPT_NOOP = 10,           // accepted, no effect (UDP)
    ZELT_OPT_BUFFER_BLOCKS = 11,  // int32 read/write buffer size in blocks
    // int32 0/1, UDP clients: a sender sends its first block without the start wait, a
    // receiver acknowledges completion at once instead of at its next round. Same packets.
    ZELT_OPT_PROMPT = 12,
    // int32 0/1, UDP clients paced by their caller, who runs one rate control over several
    // sessions to a peer: a sending client sends at option 0's rate instead of the rate
    // the receiver asks for, a receiving client asks for option 0's rate instead of its
    // estimator's. Same packets.
    ZELT_OPT_PACED = 13,
    ZELT_OPT_DELIVERY = 14,  // ZeltDelivery (get), UDP
    // int32 ms, 0 to 200, UDP paced receiving clients: acknowledge at least this often instead
    // of every 200 ms (0: every 200 ms), so that a caller's rate control learns each round
    // trip while it starts. Same packets, sent sooner.
    ZELT_OPT_ACK_PERIOD = 15,
};

// Flags passed to the file-access callbacks: what the name refers to and how it is opened.
enum ZeltFileFlags : int32_t {
    ZELT_FILE_DATA_READ = 0,
    ZELT_FILE_DATA_WRITE = 2,
    ZELT_FILE_RESUME = 0x100,
    ZELT_FILE_RESUME_WRITE = 0x101,
};

// File access of a transfer. Copied whole into the backend object. Every call gets `user`
// last. readAt/writeAt leave the file position at offset + count.
struct ZeltIOCallbacks {
    int32_t (*create)(const char* name, int64_t size, int32_t flags, void* user);
    int32_t (*del)(const char* name, int32_t flags, void* user);
    int32_t (*stat)(const char* name, int32_t flags, int64_t* size, void* user);
    void* (*open)(const char* name, int32_t flags, void* user);
    int32_t (*close)(void* file, void* user);
    int32_t (*read)(void* file, void* buffer, int32_t length, void* user);
    int32_t (*write)(void* file, const void* buffer, int32_t length, void* user);
    int32_t (*seek)(void* file, int64_t offset, int32_t origin, void* user);
    int32_t (*readAt)(void* file, int64_t offset, void* buffer, int32_t length, void* user);
    int32_t (*writeAt)(void* file, int64_t offset, const void* buffer, int32_t length, void* user);
    void* user;
};
static_assert(sizeof(ZeltIOCallbacks) == 11 * sizeof(void*), "eleven pointer-sized slots");

// Value of option 8: the authentication bytes the sending client puts into its handshake.
struct ZeltAuthData {
    uint8_t data[128];
    int32_t length;
};
static_assert(sizeof(ZeltAuthData) == 132, "ZeltAuthData is 132 bytes");

// Value of option 4.
struct TransferStat {
    uint8_t reserved0[84];
    int32_t rate;   // bits per second, sum over channels
    int32_t state;  // UDP session state; 0 on the WebSocket backend
    // UDP: packets lost and packets that arrived in the receiver's last measurement window
    // (about 1 s), summed over channels; a sender has them from the receiver's last
    // acknowledgement. 0 on the WebSocket backend.
    int32_t windowLost;
    int32_t windowPackets;
    // UDP: the last round trip measured, in ms, the largest over channels; 0 before one
    // was (a sender has the receiver's measurement). 0 on the WebSocket backend.
    int32_t rtt;
    uint8_t reserved1[8];
    int64_t bytesDone;
    int64_t wireBytes;     // payload sent or received, repeats included
    int64_t payloadBytes;  // payload written (receiver) or sent (sender) for the first time
};
static_assert(sizeof(TransferStat) == 136, "TransferStat is 136 bytes");
static_assert(offsetof(TransferStat, rate) == 84, "rate at 84");
static_assert(offsetof(TransferStat, state) == 88, "state at 88");
static_assert(offsetof(TransferStat, windowLost) == 92, "windowLost at 92");
static_assert(offsetof(TransferStat, rtt) == 100, "rtt at 100");
static_assert(offsetof(TransferStat, bytesDone) == 112, "bytesDone at 112");
static_assert(offsetof(TransferStat, wireBytes) == 120, "wireBytes at 120");
static_assert(offsetof(TransferStat, payloadBytes) == 128, "payloadBytes at 128");

// Value of option 14, UDP: how fast the path delivers the session's data, sampled as
// acknowledgements confirm it (a sender: each acknowledgement that confirms new data; a
// receiver: what arrived between two of its acknowledgements). Times are microseconds of the
// protocol's monotonic clock, the same for every session of the process.
struct ZeltDelivery {
    int64_t now;        // at this read
    int64_t samples;    // taken so far: a new one when it changes
    int64_t at;         // when the latest was taken
    int64_t sentFrom;   // the data it counts was sent from then (a receiver: no earlier)
    int64_t sentAt;     // to then, when the newest of it was sent (a receiver: no earlier)
    int64_t rate;       // bits per second delivered, over the larger of the time that data took
                        // to send and the time it took to be confirmed
    int64_t sendRate;   // bits per second at which it was sent; 0: not known
    int64_t rtt;        // the round trip its receiver measured last; 0: none yet
    int64_t delivered;  // packets confirmed (a sender) or arrived (a receiver) so far
    int64_t lost;       // packets found lost so far
};
static_assert(sizeof(ZeltDelivery) == 80, "ZeltDelivery is 80 bytes");

// 4: the receiver's disk is slower than the rate asked; data: int32 write speed in bytes/s.
// 5: a UDP receiver holds every block of its file, written out; raised once, on the
// receiver's timer thread, before the peer is told the transfer is complete; data: the
// transfer name (zero-terminated).
enum ZeltEvent : int32_t { ZELT_EVENT_IO_OVERLOAD = 4, ZELT_EVENT_RECEIVED = 5 };

// Notifier: source object, event, event data, user.
typedef int32_t (*ZeltNotifier)(void* source, int32_t event, void* data, void* user);

struct ZeltHandle;
// Authentication callback (option 9): 0 accepts the session; a ZeltError refuses it with that
// error's handshake status; any other value refuses it as not authenticated (ZELT_E_AUTH_DENIED).
// It runs once the request's transfer is known (UDP: on the listener's handshake thread with a
// handle for the new session; WebSocket: on the service thread with the server's handle):
// zelt_getName on `handle` answers the transfer's name, and an encryption type set through `handle`
// is the one a new transfer's key is made for.
typedef int32_t (*ZeltAuthCallback)(ZeltHandle* handle, const uint8_t* data, int32_t length);

// The operation table every backend fills; slots a backend leaves null answer ZELT_E_UNSUPPORTED.
struct ZeltBackendOps {
    void* (*open)(int32_t role);
    int32_t (*close)(void* object);
    int32_t (*setCallbacks)(void* object, const ZeltIOCallbacks* callbacks);
    int32_t (*addInterface)(void* object);
    int32_t (*addInterface2)(void* object);
    int32_t (*bind)(void* object, const char* address, uint16_t port);
    int32_t (*listen)(void* object, int32_t backlog);
    void* (*accept)(void* object);
    int32_t (*putFile)(void* object, const char* host, uint16_t port, const char* name,
                       void* reserved, int64_t size);
    int32_t (*getFile)(void* object, const char* host, uint16_t port, const char* name);
    int32_t (*setOpt)(void* object, int32_t option, const void* value, int32_t length);
    int32_t (*getOpt)(void* object, int32_t option, void* out, int32_t length);
    int32_t (*stopFile)(void* object);
    int32_t (*getName)(void* object, char* buffer, int32_t size);
    int32_t (*getLastError)(void* object);
    int32_t (*wait)(void* object);
    int32_t (*registNotifier)(void* object, ZeltNotifier notifier, void* user);
};

struct ZeltHandle {
    int32_t backend;
    void* object;
    const ZeltBackendOps* ops;
};

// Registry and handles.
void zelt_global_init();
int32_t zelt_backend_register(int32_t index, const ZeltBackendOps* table);
void zelt_backend_init(ZeltHandle* handle);
int32_t zelt_backend_set(ZeltHandle* handle, void* object, int32_t index);
int32_t zelt_get_backend(const ZeltHandle* handle);

// Ownership: zelt_open/zelt_accept return a heap handle that zelt_close frees when the
// backend's close answers 0. A handle is used by one thread at a time, except that
// zelt_stopPutFile and zelt_getOpt(ZELT_OPT_STAT or ZELT_OPT_DELIVERY) may come from another
// thread, and on a UDP handle so may zelt_setOpt(ZELT_OPT_MAX_BITRATE) while its transfer runs:
// the cap holds from the next token or acknowledgement round, and as the start (which the option
// sets too) when set before the first block is sent.
ZeltHandle* zelt_open(int32_t role, int32_t backend);
int32_t zelt_close(ZeltHandle* handle);
int32_t zelt_setCallbacks(ZeltHandle* handle, const ZeltIOCallbacks* callbacks);
int32_t zelt_addInterface(ZeltHandle* handle);
int32_t zelt_addInterface2(ZeltHandle* handle);
int32_t zelt_bind(ZeltHandle* handle, const char* address, uint16_t port);
int32_t zelt_listen(ZeltHandle* handle, int32_t backlog);
ZeltHandle* zelt_accept(ZeltHandle* handle);
int32_t zelt_putFile(ZeltHandle* handle, const char* host, uint16_t port, const char* name,
                     void* reserved, int64_t size);
int32_t zelt_getFile(ZeltHandle* handle, const char* host, uint16_t port, const char* name);
int32_t zelt_setOpt(ZeltHandle* handle, int32_t option, const void* value, int32_t length);
int32_t zelt_getOpt(ZeltHandle* handle, int32_t option, void* out, int32_t length);
int32_t zelt_stopPutFile(ZeltHandle* handle);
int32_t zelt_getName(ZeltHandle* handle, char* buffer, int32_t size);
int32_t zelt_getLastError(ZeltHandle* handle);
int32_t zelt_wait(ZeltHandle* handle);
int32_t zelt_registNotifier(ZeltHandle* handle, ZeltNotifier notifier, void* user);

void zelt_getVersion(int32_t* major, int32_t* minor, int32_t* patch);
void zelt_setLogLevel(int32_t level);
void zelt_setLogFile(FILE* stream);
