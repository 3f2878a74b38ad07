// The server half: one listening session owns one UDP socket, sorts every datagram by
// session id to the child session it belongs to, answers handshakes, makes a child for
// each new transfer after authenticating it, and starts the child's sending or
// receiving. The listen thread drains the socket in batches and handles every data,
// acknowledgement and end datagram of every child; handshakes go to the listener's
// handshake thread; each child adds its routine thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct ZeltSession;

// Thread body of a listener, started by zelt_listen.
void ListenRoutine(ZeltSession* listener);
// Takes one handshake request for `child` from `from`: sets up the channel and, on the
// child's first request, the transfer. 0 or a ZeltError. Runs on the handshake thread; the
// authentication callback runs inside it, for a known child's further channel with the
// listener's list lock held, so the callback must not call into the listener.
int32_t zeltProcHandshake(ZeltSession* child, const uint8_t* packet, int length,
                          const sockaddr_in& from);
// Children in the accepted list and the backlog; the caller holds the list lock.
int32_t GetSessionConcurrent(const ZeltSession* listener);
// Thread body of a receiving child: its timer step every 100 ms, then the end.
void RecvTimer(ZeltSession* child);
