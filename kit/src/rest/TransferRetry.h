// Server requests of the transfer engine and of verification are asked again while
// libcurl reports a time-out, at most five times in all.
#pragma once

namespace Norix {

constexpr int kCurlTimedOut = 28;
constexpr int kServerAttempts = 5;

// request() answers 0 or an error; its last answer is returned. Runs on the caller's
// thread.
template <typename Request>
int RetryWhileTimedOut(Request request) {
    int rc = 0;
    for (int attempt = 0; attempt < kServerAttempts; ++attempt) {
        rc = request();
        if (rc != kCurlTimedOut) break;
    }
    return rc;
}

}  // namespace Norix
