// Whole-file digest checks of completed uploads, run one after another on a thread of
// their own. Hashing a large file takes seconds, longer than a sender waits for the
// acknowledgement of its last block, so no transfer thread may wait for it: the segment
// that completes a file is handed over here and recorded only when its check ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace devserver {

// One check: the stored file of a file row against the digest its record carries.
struct DigestCheck {
    int64_t fileRow = 0;
    int64_t segmentRow = 0;  // the segment that completed the file
    std::string path;        // the stored bytes
    int method = 0;          // DigestMethod
    std::string digest;      // as the record carries it
};

class DigestChecks {
public:
    // Called on the checking thread once per check, with the stored file's hex digest
    // (empty when it could not be read).
    using Outcome = std::function<void(const DigestCheck& check, const std::string& stored)>;

    // delayMs: tests only, a wait before each check, cut short by Stop.
    DigestChecks(Outcome outcome, int64_t delayMs);
    ~DigestChecks();
    DigestChecks(const DigestChecks&) = delete;
    DigestChecks& operator=(const DigestChecks&) = delete;

    // Queues a check; false once stopped. Any thread.
    bool Queue(DigestCheck check);
    // Runs the checks still queued to their end and joins the thread, so that what a
    // stopped server holds is recorded or taken back. Idempotent.
    void Stop();

private:
    void Run();

    const Outcome outcome_;
    const int64_t delayMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<DigestCheck> queue_;  // under mutex_
    bool stopping_ = false;          // under mutex_
    std::thread thread_;
};

}  // namespace devserver
