// The client's opening of a transfer: its channels, their connection to the server, and
// the handshake run on all channels at once, which settles the file size, the resume
// bitmap, the key and each channel's first round-trip time. Runs on the caller's thread
// inside zelt_putFile / zelt_getFile.
#pragma once

#include <cstdint>

struct ZeltSession;

// The handshake body of this session (request or answer) with `status`, at most `limit`
// bytes; answers its length. The receiving side adds its resume bitmap.
int GenerateHandshake(ZeltSession* session, uint8_t* body, int limit, uint8_t status);
// Makes a client channel: a UDP socket with the session's receive buffer, bound to the address and
// port. 0, ZELT_E_NO_MEMORY past 16 channels, ZELT_E_BIND when it cannot be made or bound.
int32_t v2_zelt_bind(ZeltSession* session, const char* address, uint16_t port);
// Connects the channels to the server and shakes hands. 0 when at least one channel is
// ready, else the handshake's failure.
int32_t zelt_connect2(ZeltSession* session, int32_t direction, const char* host, uint16_t port,
                      const char* name, int64_t size, int32_t blockSize);
// Four rounds of requests on every connected channel; 0 when a channel is ready, ZELT_E_TIMEOUT
// when none answered, or the first answer's refusal or fault.
int32_t zeltDoHandShakeConcurrent(ZeltSession* session);
