// Bytes written as they are to the local API over TLS, for requests that libcurl would not
// send (two Content-Length headers, lengths past 64 bits) and for reading every reply the
// server gives on one connection.
#pragma once

#include <cstddef>
#include <string>

namespace nrx::test {

// Connects to 127.0.0.1:`port`, makes a TLS connection without checking the certificate,
// writes `bytes` and reads until the server closes the connection (or 30 s pass as a safety
// net). The text read, or "" when the connection could not be made.
std::string RawTlsExchange(int port, const std::string& bytes);

// Starts a TLS handshake on the connected socket `fd` and closes it; the number of bytes the
// server sent before the handshake ended or the server closed the connection.
size_t TlsHandshakeBytes(int fd);

// A plain TCP connection to 127.0.0.1:`port` that sends nothing; -1 on failure.
int ConnectIdle(int port);
// Waits (30 s at most, as a safety net) until the server closes `fd`; true when it did.
bool ServerCloses(int fd);

}  // namespace nrx::test
