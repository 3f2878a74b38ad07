// The built-in texts of the payload cipher. Both ends of a transfer must use the same
// values, so the defaults are the ones every peer speaks; a deployment whose peers use
// other values sets them once, before the first transfer of the process.
#pragma once

#include <cstdint>

struct ZeltCipherConstants {
    char sessionKey[64];  // key buffer of a new session (AES key for types 3 and 4)
    char sessionIv[64];   // IV buffer of a new session
    char keySalt[64];     // appended to the transfer name before hashing (types 1, 2, 5)
    char derivedIv[64];   // IV text that key derivation writes (types 1, 2, 5)
};

// Fills out with the values in force. Any thread.
void zelt_getCipherConstants(ZeltCipherConstants* out);
// Replaces the values for the whole process; null restores the defaults. ZELT_E_BAD_ARG (nothing
// changed) when a field has no terminating zero. Call before any transfer starts; sessions
// already made keep what they copied.
int32_t zelt_setCipherConstants(const ZeltCipherConstants* constants);
