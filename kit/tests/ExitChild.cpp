// A kit client that leaves while its threads are busy: in its current folder it signs in,
// receives a file at a capped rate while another thread works as the kit's threads do
// (writes the kit's log without pause, closing and naming it again now and then, and reads
// the kit's clock), and once the data flows it waits a given time and returns from main:
// static objects are destroyed and the C library's exit handlers run with the kit's
// threads still at work. An exit handler of its own, registered before the kit is used,
// runs after those the kit's libraries register and takes 50 ms, as a program's other
// clean-up may: the kit's threads go on starting segments meanwhile. It says "receiving"
// when the data flows; a refused call ends it with status 2.
//
//   kit_exit_child --port P --file ID --after-us N
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "NorixKit.h"
#include "base/KitLog.h"
#include "compat/KitClock.h"

namespace {

int Notify(void*, int, void*, void*) {
    return 0;
}

[[noreturn]] void Refused(const char* call, int rc) {
    std::fprintf(stderr, "kit_exit_child: %s refused: %d\n", call, rc);
    std::_Exit(2);
}

bool DataFlows(NRXHandle_t* handle, const char* fileId) {
    TransferDetail_t detail;
    return NRXC_GetFileTransferDetail(handle, NRX_DOWNLOAD, fileId, &detail) == 0 &&
           detail.bytesDone > 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    int port = 0;
    std::string fileId;
    long afterUs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--port") port = std::atoi(argv[i + 1]);
        if (name == "--file") fileId = argv[i + 1];
        if (name == "--after-us") afterUs = std::atol(argv[i + 1]);
    }
    char folder[4096];
    if (port == 0 || fileId.empty() || !getcwd(folder, sizeof folder)) return 2;

    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", port);
    if (!handle) Refused("NRXC_Open", -1);
    const int level = 4;
    NRXC_SetOpt(handle, NRXOPT_LOG_LEVEL, &level, sizeof level);
    const std::string log = std::string(folder) + "/kit.log";
    NRXC_SetOpt(handle, NRXOPT_LOG_FILE, log.c_str(), static_cast<int>(log.size()));
    int rc = NRXC_ActiveApp(handle, "demo-token", 2, "test os", "2.1.10", "kit-test", "key",
                            "uuid-1", 1, 0);
    if (rc != 0) Refused("NRXC_ActiveApp", rc);
    const std::string store = std::string(folder) + "/store.db";
    if ((rc = NRXC_RegistUsrDB(handle, store.c_str())) != 0) Refused("NRXC_RegistUsrDB", rc);
    // A few seconds of data at this rate: the receive is under way whenever the exit comes.
    const uint64_t rate = 64ull << 20;
    NRXC_SetOpt(handle, NRXOPT_DOWNLOAD_BITRATE, &rate, sizeof rate);
    if ((rc = NRXC_RegistNotifier(handle, Notify, nullptr)) != 0)
        Refused("NRXC_RegistNotifier", rc);

    // As the kit's own threads do: lines into the log, which sessions' ends close and
    // their starts name again, and waits on the kit's clock.
    std::thread([log] {
        for (unsigned long line = 0;; ++line) {
            NRXLOG_ERROR("busy line %lu", line);
            Norix::SteadyKitClock().Now();
            if (line % 64 == 0) {
                Norix::LogCloseFile();
                Norix::LogSetFileName(log);
            }
        }
    }).detach();
    rc = NRXC_ReceiveFile(handle, fileId.c_str(), folder, NRX_FLAG_POOL);
    if (rc != 0) Refused("NRXC_ReceiveFile", rc);
    while (!DataFlows(handle, fileId.c_str()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("receiving\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::microseconds(afterUs));
    return 0;
}
