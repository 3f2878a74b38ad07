// Random numbers for the protocol (session ids) and the kit (names).
#pragma once

extern "C" {

// A random number over the full 32-bit range from the system's random source, for
// session ids and names that must not repeat or be guessed. Any thread; no state.
unsigned int random_uint(void);
}
