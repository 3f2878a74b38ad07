// Control packets a session sends outside the data flow: the RST-ACK that resets a
// sender, the FIN that closes a transfer, and the single acknowledgement that answers a
// data packet once the transfer has finished.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "v2_backend/v2_session.h"

// Builds a RST-ACK with the session's current acknowledgement number and records that
// number with its send time in the session's ring. Answers 40, or 0 when size is short.
int generateRstAck(ZeltSession* session, uint8_t* buffer, int size);
// Closing packets: a client sends a FIN on every channel; a server child sends a RST-ACK
// to the peer of every active channel.
void zelt_fin(ZeltSession* session);
// A server child sends a FIN to the peer of every active channel.
void SendFinToPeers(ZeltSession* session);
// Answers one data packet from `from` with a single acknowledgement carrying the
// session's finished flag (server child: on the listener's socket); at most one answer per
// millisecond of the session's clock.
void AnswerWithFinishedAck(ZeltSession* session, const sockaddr_in& from);
// Sends a RST-ACK to `from` on the listener's socket (server child).
void AnswerWithRst(ZeltSession* session, const sockaddr_in& from);
