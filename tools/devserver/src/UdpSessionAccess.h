// What the UDP peer needs of the backend's own session that the zelt_ calls do not
// answer: the port its listener was bound to, the user value of its file-access table,
// and which way a child moves data.
#pragma once

#include <cstdint>

#include "zelt/zelt.h"

namespace devserver {

// The local port of a bound UDP listener; 0 when it has no socket.
uint16_t UdpListenerPort(ZeltHandle* listener);
// The user value of the file-access table of any UDP session (listener or child).
void* UdpFileUser(ZeltHandle* session);
// True when an accepted UDP child receives (its client uploads).
bool UdpChildReceives(ZeltHandle* child);

}  // namespace devserver
