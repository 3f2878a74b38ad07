#include "zelt/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

unsigned int random_uint(void) {
    unsigned int value = 0;
    // Four bytes never come back short once the source is ready; a signal before then
    // interrupts the wait.
    while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        if (errno == EINTR) continue;
        // Without a random source no session id can be made safely.
        std::perror("getrandom");
        std::abort();
    }
    return value;
}
