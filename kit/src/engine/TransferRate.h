// The bit-rate cap of a transfer task and the value zelt's option 0 gets from it.
#pragma once

#include <cstdint>

namespace Norix {

// The local cap when it is not 0 and not above the server's cap, else the server's cap:
// a server cap of 0 wins over any local cap, a local cap of 0 leaves the server's.
uint64_t ChooseBitrate(uint64_t localCap, uint64_t serverCap);
// Option 0 takes int32 bits per second of at least 8 (one byte a second). 0 for a cap of
// 0, which means none is announced and the option is not set; any other cap is clamped.
int32_t ZeltRateOption(uint64_t cap);

// The rate (bits per second) the next sending session to a server starts at, from how the
// last one went: endedRate is its option-4 rate at the end, bytes what it moved, elapsedUsec
// how long it took. A session that outlived the receiver's estimate window (1 s) ended at
// the rate the estimate found, which is carried. A shorter one never left its start rate,
// so what it moved tells more: one held back by its start rate moved nearly that rate, one
// held back by the link less. The next starts at twice that, as the estimate doubles while
// it converges, so sessions grow together until the link holds them back; never below
// 1 Mbit/s, never above INT32_MAX. endedRate when no time was measured.
int32_t NextStartRate(int32_t endedRate, int64_t bytes, int64_t elapsedUsec);

}  // namespace Norix
