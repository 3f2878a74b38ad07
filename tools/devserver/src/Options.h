// The server's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

struct UserCredentials {
    std::string name;
    std::string password;
    std::string token;
};

// The salt mixed into every segment's authentication value; clients carry the same text.
extern const char* const kDefaultSegmentSalt;

struct ServerOptions {
    std::string dataDir;  // required
    std::string host = "127.0.0.1";
    int restPort = 8090;
    std::string tlsCert;  // both or neither
    std::string tlsKey;
    int udpPort = 8091;
    int udpAnnouncePort = 0;  // the UDP port transfer sessions name; 0: the bound one
    int wsPort = 8092;
    std::vector<UserCredentials> users;  // demo:demo:demo-token when none is given
    uint64_t segmentSize = 4194304;
    uint64_t maxBitrate = 0;
    bool testHooks = false;
    // Tests only (with testHooks): a wait before each whole-file digest check, so that a
    // test sees a check that outlasts the sender's wait for its last acknowledgement.
    int64_t digestCheckDelayMs = 0;
    int localApiPort = 9887;  // where the web pages reach the desktop client's local API
    std::string segmentSalt = kDefaultSegmentSalt;
};

// Fills `options` from argv. False with a one-line reason in `error` for an unknown or
// malformed option, a missing --data, or a certificate without its key (or the reverse).
// Thread: any; owns nothing.
bool ParseOptions(int argc, const char* const* argv, ServerOptions* options, std::string* error);

const char* UsageText();

}  // namespace devserver
