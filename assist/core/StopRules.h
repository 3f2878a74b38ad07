// What becomes of a file whose transfer the kit reports stopped: retried at once without
// counting, retried while its failure count allows (at most 50 counted retries), or
// stopped for good. One table per direction; downloads differ only in -483 (final) and in
// 13 and 21 (retried uncounted, 21 also takes the file off until the server offers it).
#pragma once

#include "NorixKit.h"

#include <QString>

struct StopRule {
    enum Action {
        RetryUncounted,   // Waiting; the count stays as it is
        RetryAndDisable,  // Waiting, and disabled in its task until offered again (21)
        RetryCounted,     // Waiting; the count goes up by one
        StopFinal,        // Stopped with the code; the count is dropped
    };
    Action action = StopFinal;
    // The trace line of a counted retry (%1 file id, %2 code, %3 count before), else null.
    const char* trace = nullptr;
};

// A counted group allows a retry while the file's count is at most this.
constexpr int kMaxCountedRetries = 50;

// code: the effective stop code (2 while the network is out); failures: the file's count.
StopRule ClassifyStop(NRXDirection direction, int code, int failures);
