/* nrx_stall_load: loaded into a program under test with LD_AUDIT, it holds the loader as it
 * loads one library, as a start that a busy machine slows down. When the loader maps a
 * library whose path contains NRX_STALL_LOAD_MARK while the FIFO NRX_STALL_LOAD_FIFO exists,
 * it first makes the file NRX_STALL_LOAD_FIFO + ".waiting" and then opens that FIFO for
 * reading, which waits until a writer opens it (the test's release, or never). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

unsigned int la_version(unsigned int version) {
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

unsigned int la_objopen(struct link_map* map, Lmid_t namespaceId, uintptr_t* cookie) {
    (void)namespaceId;
    (void)cookie;
    const char* mark = getenv("NRX_STALL_LOAD_MARK");
    const char* fifo = getenv("NRX_STALL_LOAD_FIFO");
    struct stat info;
    if (!map->l_name || !mark || !fifo || *mark == '\0' || !strstr(map->l_name, mark) ||
        lstat(fifo, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        return 0;
    }
    char waiting[4096];
    snprintf(waiting, sizeof waiting, "%s.waiting", fifo);
    const int made = open(waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) close(made);
    const int released = open(fifo, O_RDONLY | O_CLOEXEC);
    if (released >= 0) close(released);
    return 0;
}
