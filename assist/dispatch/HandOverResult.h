// What the dispatch loop does with the kit's answer to NRXC_SendFile / NRXC_ReceiveFile.
#pragma once

struct HandOverAction {
    enum Counter { KeepCount, CountFailure, DropCount };

    bool accepted = false;     // 0: the kit runs the file, which stays Submitted
    int fileState = 0;         // otherwise the file's new state
    int stopError = 0;         // and the error that goes with it
    bool disableFile = false;  // offered again only after the next availability poll
    bool pause = false;        // wait 2 seconds before the next hand-over
    Counter counter = KeepCount;
};

// result: the kit's answer; failures: the file's counted failures so far; outNetwork:
// whether the server is unreachable now.
HandOverAction ClassifyHandOver(int result, int failures, bool outNetwork);

// The most counted failures after which a file is still handed over again.
constexpr int kMaxCountedRetries = 49;
