// Keys of a session's payload cipher: the session's key and IV buffers, their derivation
// from the transfer name, and which cipher each encryption type (0 to 5) selects.
// Only file data is ever encrypted. Any thread; each session owns its buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zsys/evpossl.h"

constexpr size_t kSessionKeyBytes = 64;

// Fills a new session's key and IV buffers with the built-in texts, zero-filled.
void zelt_default_session_keys(uint8_t key[kSessionKeyBytes], uint8_t iv[kSessionKeyBytes]);

// Derives the session key from the transfer name, which both ends know.
// Types 1, 2, 5: key[0..15] = MD5(name + key salt), the IV buffer = the derived IV text;
// 0 and 3: 0, nothing written (the session keeps the built-in key). A null or empty name,
// type 4 or any other type: ZELT_E_BAD_ARG, nothing written.
int32_t zelt_generate_encrypt_key(int32_t type, const char* name, uint8_t key[kSessionKeyBytes],
                                  uint8_t iv[kSessionKeyBytes]);

// Makes the cipher that encryption type selects on backend (ZELT_BACKEND_UDP or
// ZELT_BACKEND_WS), keyed from the session's key buffer, for direction (EvpDirection).
// 0 with *out null: the data travels clear (type 0; on UDP also types 1, 2 and 4 when the
// key taken as a text is empty, on both ends alike). 0 with *out set: the caller owns the
// cipher and runs every block of file data through it on its own. ZELT_E_BAD_ARG for a type outside
// 0 to 5; ZELT_E_NO_MEMORY when the cipher cannot be made or keyed.
int32_t zelt_payload_cipher_create(int32_t type, int32_t backend,
                                   const uint8_t key[kSessionKeyBytes], int32_t direction,
                                   EVPOSSL** out);
