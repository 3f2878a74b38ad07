// Character-set conversion, the semaphore across threads, random numbers and name
// resolution of local names.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compat/dns.h"
#include "compat/encode.h"
#include "compat/sem.h"
#include "zelt/random.h"

namespace {

std::string Bytes(const char* data, size_t size) {
    return std::string(data, size);
}

TEST(EncodeConvert, ConvertsBetweenCharacterSets) {
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // two Chinese characters
    const std::string gbk = "\xD6\xD0\xCE\xC4";
    struct Case {
        const char* from;
        const char* to;
        std::string in;
        std::string out;
    } cases[] = {
        {"UTF-8", "GBK", utf8, gbk},
        {"GBK", "UTF-8", gbk, utf8},
        {"UTF-8", "UTF-16LE", "ab", std::string("a\0b\0", 4)},
        {"UTF-16LE", "UTF-8", std::string("\x2D\x4E", 2), "\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        char out[32];
        std::memset(out, 'x', sizeof out);
        ASSERT_EQ(encode_convert(c.from, c.to, c.in.data(), c.in.size(), out, sizeof out), 0);
        EXPECT_EQ(Bytes(out, c.out.size()), c.out);
        for (size_t i = c.out.size(); i < sizeof out; ++i) ASSERT_EQ(out[i], '\0');
    }
}

TEST(EncodeConvert, FailsOnSmallBufferBadInputAndUnknownSets) {
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";
    char out[3];
    // Room for one converted character of two: a partial result is a failure.
    EXPECT_EQ(encode_convert("UTF-8", "GBK", utf8.data(), utf8.size(), out, sizeof out), -1);
    char wide[16];
    const std::string broken = "a\xE4\xB8";  // cut inside a character
    EXPECT_EQ(encode_convert("UTF-8", "GBK", broken.data(), broken.size(), wide, sizeof wide), -1);
    const std::string invalid = "\xFF\xFE";
    EXPECT_EQ(encode_convert("UTF-8", "GBK", invalid.data(), invalid.size(), wide, sizeof wide),
              -1);
    EXPECT_EQ(encode_convert("NO-SUCH-SET", "UTF-8", "a", 1, wide, sizeof wide), -1);
    EXPECT_EQ(encode_convert("UTF-8", "GBK", "a", 1, nullptr, 0), -1);
}

TEST(SemNode, InitialCountIsTakenWithoutPosts) {
    SemNode node;
    ASSERT_EQ(sem_node_init(&node, 1, 3), 0);
    EXPECT_NE(node.name[0], '\0');
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sem_node_wait(&node), 0);
    EXPECT_EQ(sem_node_post(&node), 0);
    EXPECT_EQ(sem_node_wait(&node), 0);
    EXPECT_EQ(sem_node_destroy(&node), 0);

    EXPECT_EQ(sem_node_init(nullptr, 0, 0), -1);
    EXPECT_EQ(sem_node_wait(nullptr), -1);
    EXPECT_EQ(sem_node_post(nullptr), -1);
    EXPECT_EQ(sem_node_destroy(nullptr), -1);

    ASSERT_EQ(sem_node_init(&node, 0, UINT_MAX), 0);
    EXPECT_EQ(sem_node_post(&node), -1);
    EXPECT_EQ(sem_node_destroy(&node), 0);
}

TEST(SemNode, PingPongBetweenThreads) {
    // Each side touches the counter only after the other's post, so a wait that did not
    // block would show up as a wrong count (and as a race under the sanitizers).
    SemNode ping, pong;
    ASSERT_EQ(sem_node_init(&ping, 0, 0), 0);
    ASSERT_EQ(sem_node_init(&pong, 0, 0), 0);
    const int rounds = 2000;
    int counter = 0;
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            sem_node_wait(&ping);
            ++counter;
            sem_node_post(&pong);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        sem_node_post(&ping);
        ASSERT_EQ(sem_node_wait(&pong), 0);
        ASSERT_EQ(counter, i + 1);
    }
    other.join();
    EXPECT_EQ(sem_node_destroy(&ping), 0);
    EXPECT_EQ(sem_node_destroy(&pong), 0);
}

TEST(SemNode, EveryPostFromManyThreadsIsTaken) {
    SemNode node;
    ASSERT_EQ(sem_node_init(&node, 0, 0), 0);
    const int producers = 4, posts = 1000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < posts; ++i) sem_node_post(&node);
        });
    }
    for (int i = 0; i < producers * posts; ++i) ASSERT_EQ(sem_node_wait(&node), 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(node.count, 0u);
    EXPECT_EQ(sem_node_destroy(&node), 0);
}

TEST(RandomUint, DrawsDistinctValuesOverTheWholeRange) {
    std::set<unsigned int> seen;
    bool highBit = false;
    for (int i = 0; i < 64; ++i) {
        unsigned int value = random_uint();
        seen.insert(value);
        highBit = highBit || value > INT_MAX;
    }
    // Sixty-four draws of 32 random bits repeat one value about once in two million runs
    // and two values practically never; values that never reach the top bit would show a
    // 31-bit generator.
    EXPECT_GE(seen.size(), 63u);
    EXPECT_TRUE(highBit);
}

TEST(GetHostByDomain, LocalNames) {
    char out[64];
    ASSERT_EQ(gethostbydomain("127.0.0.1", out, sizeof out), 0);
    EXPECT_STREQ(out, "127.0.0.1");
    ASSERT_EQ(gethostbydomain("localhost", out, sizeof out), 0);
    EXPECT_STREQ(out, "127.0.0.1");

    char small[4];
    ASSERT_EQ(gethostbydomain("127.0.0.1", small, sizeof small), 0);
    EXPECT_STREQ(small, "127");

    // An address with no IPv4 form: a clean failure with nothing left in out.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(gethostbydomain("::1", out, sizeof out), -1);
    for (char c : out) ASSERT_EQ(c, '\0');
    EXPECT_EQ(gethostbydomain(nullptr, out, sizeof out), -1);
}

}  // namespace
