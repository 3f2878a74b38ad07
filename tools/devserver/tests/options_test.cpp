/*
 * Checks how ParseOptions fills ServerOptions from a command line and which command lines it
 * refuses. The cases go through Parse, which supplies the program name, so they list arguments
 * alone. Accepted lines are judged by the resulting fields, refused ones by a false result
 * together with a non-empty error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace devserver {
namespace {

// Taking args by value lets the insert change a copy, so the const rows of the refusal table can
// be passed. The array holds exactly argc entries with no closing null pointer, unlike the argv of
// main.
bool Parse(std::vector<const char*> args, ServerOptions* options, std::string* error) {
    args.insert(args.begin(), "nrx-devserver");
    return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(OptionsTest, DefaultsAndEveryOption) {
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--data", "/tmp/d"}, &options, &error)) << error;
    EXPECT_EQ(options.host, "127.0.0.1");
    EXPECT_EQ(options.restPort, 8090);
    EXPECT_EQ(options.udpPort, 8091);
    EXPECT_EQ(options.udpAnnouncePort, 0);
    EXPECT_EQ(options.wsPort, 8092);
    EXPECT_EQ(options.segmentSize, 4194304u);
    EXPECT_EQ(options.maxBitrate, 0u);
    EXPECT_FALSE(options.testHooks);
    EXPECT_EQ(options.segmentSalt, kDefaultSegmentSalt);
    // The check above compares the constant with itself and would pass whatever it held; its
    // length is pinned separately.
    EXPECT_EQ(std::string(kDefaultSegmentSalt).size(), 88u);
    EXPECT_EQ(options.localApiPort, 9887);
    EXPECT_EQ(options.digestCheckDelayMs, 0);
    // Without --user there is still one account, demo.
    ASSERT_EQ(options.users.size(), 1u);
    EXPECT_EQ(options.users[0].name, "demo");
    EXPECT_EQ(options.users[0].password, "demo");
    EXPECT_EQ(options.users[0].token, "demo-token");

    // Parses into the same options object, which still holds the first call's values, demo account
    // included.
    ASSERT_TRUE(Parse({"--data",
                       "d",
                       "--host",
                       "0.0.0.0",
                       "--port",
                       "0",
                       "--udp-port",
                       "0",
                       "--udp-announce-port",
                       "40000",
                       "--ws-port",
                       "65535",
                       "--user",
                       "a:pw:ta",
                       "--user",
                       "b::tb",
                       "--segment-size",
                       "1024",
                       "--max-bitrate",
                       "8000000",
                       "--test-hooks",
                       "--tls-cert",
                       "c.pem",
                       "--tls-key",
                       "k.pem",
                       "--segment-salt",
                       "x",
                       "--local-api-port",
                       "19887",
                       "--digest-check-delay-ms",
                       "7000"},
                      &options, &error))
        << error;
    EXPECT_EQ(options.host, "0.0.0.0");
    EXPECT_EQ(options.restPort, 0);
    EXPECT_EQ(options.udpAnnouncePort, 40000);
    EXPECT_EQ(options.wsPort, 65535);
    // Two accounts, not three: the given ones replace demo instead of joining it.
    ASSERT_EQ(options.users.size(), 2u);
    EXPECT_EQ(options.users[1].name, "b");
    // "b::tb" has an empty middle field, which is a valid empty password; an empty name or token
    // is refused below.
    EXPECT_EQ(options.users[1].password, "");
    EXPECT_EQ(options.users[1].token, "tb");
    EXPECT_EQ(options.segmentSize, 1024u);
    EXPECT_EQ(options.maxBitrate, 8000000u);
    EXPECT_TRUE(options.testHooks);
    EXPECT_EQ(options.tlsCert, "c.pem");
    EXPECT_EQ(options.segmentSalt, "x");
    EXPECT_EQ(options.localApiPort, 19887);
    EXPECT_EQ(options.digestCheckDelayMs, 7000);
}

TEST(OptionsTest, RefusesMalformedCommandLines) {
    // Rows with a complete "--data d" break one other rule each. 65536 is one past the highest
    // port, and 0 is refused for --local-api-port although --port takes it. Of the two-user rows,
    // the first repeats the name "a", the second the token "t".
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"--port", "1"},
        {"--data", "d", "--port", "65536"},
        {"--data", "d", "--port", "-1"},
        {"--data", "d", "--udp-port", "x"},
        {"--data", "d", "--udp-announce-port", "65536"},
        {"--data", "d", "--segment-size", "0"},
        {"--data", "d", "--user", "nocolon"},
        {"--data", "d", "--user", "a:b"},
        {"--data", "d", "--user", "a:b:c:d"},
        {"--data", "d", "--user", ":pw:token"},
        {"--data", "d", "--user", "a:pw:"},
        {"--data", "d", "--user", "a:pw:t", "--user", "a:pw2:t2"},
        {"--data", "d", "--user", "a:pw:t", "--user", "b:pw:t"},
        {"--data", "d", "--tls-cert", "c.pem"},
        {"--data", "d", "--tls-key", "k.pem"},
        {"--data", "d", "--verbose", "1"},
        {"--data", "d", "--local-api-port", "0"},
        {"--data", "d", "--digest-check-delay-ms", "10"},  // without --test-hooks
        {"--data", "d", "--test-hooks", "--digest-check-delay-ms", "-1"},
        {"--data"},
    };
    for (const auto& args : cases) {
        // Fresh for each row, so an error text left by an earlier row cannot satisfy the check
        // below.
        ServerOptions options;
        std::string error;
        std::string line;
        for (const char* arg : args) line += std::string(arg) + " ";
        EXPECT_FALSE(Parse(args, &options, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

}  // namespace
}  // namespace devserver
