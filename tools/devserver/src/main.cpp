// nrx-devserver: prints "listening rest=PORT udp=PORT ws=PORT" once it serves, and stops
// cleanly on SIGINT or SIGTERM. Diagnostics go to standard error.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

#include "DevServer.h"
#include "Options.h"

int main(int argc, char** argv) {
    devserver::ServerOptions options;
    std::string error;
    if (!devserver::ParseOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "nrx-devserver: %s\n%s", error.c_str(), devserver::UsageText());
        return 2;
    }

    // Every thread inherits the mask, so the stop signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        devserver::DevServer server(options);
        server.Start();
        printf("listening rest=%d udp=%d ws=%d\n", server.RestPort(), server.UdpPort(),
               server.WsPort());
        fflush(stdout);
        int received = 0;
        sigwait(&stopSignals, &received);
        server.Stop();
    } catch (const std::exception& failure) {
        fprintf(stderr, "nrx-devserver: %s\n", failure.what());
        return 1;
    }
    return 0;
}
