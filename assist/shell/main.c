/* NorixAssist's launcher: the program's libraries (Qt, its web engine and ~120 more) take the
 * loader some 80 ms to bind, more on a busy machine, and until then no code of the program
 * could run: SIGTERM, SIGINT or SIGHUP in that time ended it by their default action. This
 * executable needs the C library alone, so the loader starts it within a millisecond; before
 * any other code runs, those signals end the process with 0 (nothing has been started or
 * written yet). It then loads the program's library and runs it, which takes the signals
 * over once it can. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define PROGRAM_LIBRARY "libNorixAssistProgram.so"
#define PROGRAM_ENTRY "NorixAssistMain"

static void EndAtOnce(int signalNumber) {
    (void)signalNumber;
    _exit(0);
}

static void EndOnEndingSignals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = EndAtOnce;
    sigemptyset(&action.sa_mask);
    const int ending[] = {SIGTERM, SIGINT, SIGHUP};
    for (size_t i = 0; i < sizeof ending / sizeof ending[0]; ++i) {
        sigaction(ending[i], &action, NULL);
    }
}

/* Run by the loader before the initialisers of the executable and of its libraries. */
__attribute__((section(".preinit_array"),
               used)) static void (*const g_endOnEndingSignals)(void) = EndOnEndingSignals;

int main(int argc, char** argv) {
    /* Found through this executable's run path: beside it in the build, in the library
     * folder's NorixAssist folder once installed. */
    void* program = dlopen(PROGRAM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!program) {
        fprintf(stderr, "NorixAssist: %s\n", dlerror());
        return 1;
    }
    int (*run)(int, char**) = (int (*)(int, char**))dlsym(program, PROGRAM_ENTRY);
    if (!run) {
        fprintf(stderr, "NorixAssist: %s\n", dlerror());
        return 1;
    }
    return run(argc, argv);
}
