// The bit-rate cap of a transfer task and the value zelt's option 0 gets from it.
#pragma once

#include <cstdint>

namespace Norix {

// The lower of the two caps that are set; 0 (none) when neither is. A user's cap spares
// their own link whether or not the server caps anything.
uint64_t ChooseBitrate(uint64_t localCap, uint64_t serverCap);
// Option 0 takes int32 bits per second of at least 8 (one byte a second). 0 for a cap of
// 0, which means none is announced and the option is not set; any other cap is clamped.
int32_t ZeltRateOption(uint64_t cap);

}  // namespace Norix
