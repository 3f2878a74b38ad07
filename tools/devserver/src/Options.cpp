/*
 * Turns argv into a ServerOptions in one pass, then checks the rules that span several options.
 * Parsing starts from the defaults and stops at the first problem, leaving its reason in the error
 * text. The cross-checks wait until the loop is done, so the order of options on the command line
 * does not matter. A repeated option overwrites its earlier value, except --user, which adds an
 * account each time.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace devserver {

const char* const kDefaultSegmentSalt =
    "CaxecqW/0+oYCzCEH7bLUSf60Ayiwuf8Bt+YUkTV9q5laESBvcAk+ze9A/s1KJuEl42u5kLexEvFMMia6nNQTMav";

namespace {

// Takes plain decimal digits up to max. The first character is tested by hand because strtoull
// would skip leading blanks and accept a sign, turning "-1" into a huge number. The target is
// written only on success.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoull sets errno on overflow but never clears it, so an old value would look like a
    // failure. With max at UINT64_MAX this is the sole sign of overflow: "18446744073709551616"
    // comes back as the largest value with ERANGE.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max) return false;
    *value = parsed;
    return true;
}

// Port 0 passes, since the protocol peers read it as any free port; "65536" fails and leaves the
// target as it was.
bool ParsePort(const std::string& text, int* port) {
    uint64_t value = 0;
    if (!ParseUnsigned(text, 65535, &value)) return false;
    *port = static_cast<int>(value);
    return true;
}

// Needs exactly two colons, so no field can contain one. For "ann:pw:t1" they stand at 3 and 6:
// the name is the first 3 characters, the password 6 - 3 - 1 = 2 characters from 4, the token the
// rest from 7. The password may be empty; the name and token may not.
bool ParseUser(const std::string& text, UserCredentials* user) {
    size_t first = text.find(':');
    if (first == std::string::npos) return false;
    size_t second = text.find(':', first + 1);
    if (second == std::string::npos || text.find(':', second + 1) != std::string::npos) {
        return false;
    }
    user->name = text.substr(0, first);
    user->password = text.substr(first + 1, second - first - 1);
    user->token = text.substr(second + 1);
    return !user->name.empty() && !user->token.empty();
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, ServerOptions* options, std::string* error) {
    *options = ServerOptions();
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--test-hooks") {
            options->testHooks = true;
            continue;
        }
        if (i + 1 >= argc) {
            *error = "missing value for " + name;
            return false;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (name == "--data") {
            options->dataDir = value;
            ok = !value.empty();
        } else if (name == "--host") {
            options->host = value;
            ok = !value.empty();
        } else if (name == "--port") {
            ok = ParsePort(value, &options->restPort);
        } else if (name == "--tls-cert") {
            options->tlsCert = value;
        } else if (name == "--tls-key") {
            options->tlsKey = value;
        } else if (name == "--udp-port") {
            ok = ParsePort(value, &options->udpPort);
        } else if (name == "--udp-announce-port") {
            ok = ParsePort(value, &options->udpAnnouncePort);
        } else if (name == "--ws-port") {
            ok = ParsePort(value, &options->wsPort);
        } else if (name == "--user") {
            UserCredentials user;
            ok = ParseUser(value, &user);
            if (ok) options->users.push_back(user);
        } else if (name == "--segment-size") {
            ok =
                ParseUnsigned(value, UINT32_MAX, &options->segmentSize) && options->segmentSize > 0;
        } else if (name == "--max-bitrate") {
            ok = ParseUnsigned(value, UINT64_MAX, &options->maxBitrate);
        } else if (name == "--local-api-port") {
            // Unlike the listening ports, this one is an address for others to reach, so 0 is
            // refused.
            ok = ParsePort(value, &options->localApiPort) && options->localApiPort > 0;
        } else if (name == "--digest-check-delay-ms") {
            uint64_t ms = 0;
            // The INT32_MAX cap keeps the cast to a signed type exact; on failure ms is still 0.
            ok = ParseUnsigned(value, INT32_MAX, &ms);
            options->digestCheckDelayMs = static_cast<int64_t>(ms);
        } else if (name == "--segment-salt") {
            options->segmentSalt = value;
            ok = !value.empty();
        } else {
            *error = "unknown option " + name;
            return false;
        }
        if (!ok) {
            *error = "bad value for " + name;
            return false;
        }
    }
    if (options->dataDir.empty()) {
        *error = "--data is required";
        return false;
    }
    // The two emptiness tests differ exactly when one of the pair was given without the other.
    if (options->tlsCert.empty() != options->tlsKey.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (options->digestCheckDelayMs > 0 && !options->testHooks) {
        *error = "--digest-check-delay-ms is for tests: it needs --test-hooks";
        return false;
    }
    // Added before the duplicate check and only when no --user was given, so a configured server
    // has no demo account.
    if (options->users.empty()) options->users.push_back({"demo", "demo", "demo-token"});
    // A token names exactly one user, and a name exactly one account.
    for (size_t a = 0; a < options->users.size(); ++a) {
        for (size_t b = a + 1; b < options->users.size(); ++b) {
            if (options->users[a].name == options->users[b].name ||
                options->users[a].token == options->users[b].token) {
                *error = "two --user entries share a name or a token";
                return false;
            }
        }
    }
    return true;
}

const char* UsageText() {
    return "usage: nrx-devserver --data DIR [--host ADDR] [--port N]\n"
           "         [--tls-cert FILE --tls-key FILE] [--udp-port N] [--ws-port N]\n"
           "         [--udp-announce-port N] [--user NAME:PASSWORD:TOKEN]...\n"
           "         [--segment-size BYTES] [--max-bitrate BPS] [--segment-salt TEXT]\n"
           "         [--local-api-port N] [--test-hooks [--digest-check-delay-ms MS]]\n";
}

}  // namespace devserver
