// A port for a program a test starts and must name ahead (its local API's, say).
#pragma once

namespace nrx::test {

// A TCP port of 127.0.0.1 free when chosen, below the range of ports the system hands out by
// itself (to outgoing connections and to a bind to port 0): a test's other processes, which
// take theirs from that range, cannot take it before the program binds it. Throws
// std::runtime_error when no port was free.
int FixedLocalPort();

}  // namespace nrx::test
