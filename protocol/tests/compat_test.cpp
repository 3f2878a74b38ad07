/*
 * Exercises the platform layer under the protocol: byte order, checksum, clamping, atomic
 * counters, time, semaphores, the linked list and socket helpers. The tests stand alone and may
 * run in any order. The list test checks its state through a helper that walks the nodes both
 * ways, and counts destructor calls in a file-level variable it resets first. The socket tests
 * each build their own pair of connected loopback sockets, and the last one may raise the
 * process's descriptor limit for its duration.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "zsys/byteorder.h"
#include "zsys/counter.h"
#include "zsys/crc32.h"
#include "zsys/ossem.h"
#include "zsys/ossocket.h"
#include "zsys/ostime.h"
#include "zsys/saturate.h"
#include "zsys/ulist.h"

TEST(ByteOrder, SixtyFourBitValuesAndBufferFieldsAreBigEndian) {
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t v;
    // On a little-endian host these bytes load as 0x0807060504030201, whose big-endian layout is 8
    // down to 1; that is the order expected below.
    std::memcpy(&v, in, 8);
    uint64_t swapped = htonl64(v);
    uint8_t out[8];
    std::memcpy(out, &swapped, 8);
    const uint8_t want[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(out, want, 8));
    EXPECT_EQ(v, ntohl64(swapped));

    uint8_t buf[14];
    // The fields are packed at offsets 0, 2 and 6, so the wider ones do not sit at multiples of
    // their own size.
    put_be16(buf, 0x0102);
    put_be32(buf + 2, 0x03040506);
    put_be64(buf + 6, 0x0708090A0B0C0D0Eull);
    const uint8_t golden[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(0, std::memcmp(buf, golden, sizeof golden));
    EXPECT_EQ(0x0102, get_be16(buf));
    EXPECT_EQ(0x03040506u, get_be32(buf + 2));
    EXPECT_EQ(0x0708090A0B0C0D0Eull, get_be64(buf + 6));
}

TEST(Crc32, MatchesTheCheckValueOfTheMpeg2Variant) {
    EXPECT_EQ(0x0376E6E7u, zelt_crc32("123456789", 9));
    // With no bytes to process the result is the starting register, all ones, because this variant
    // has no final inversion.
    EXPECT_EQ(0xFFFFFFFFu, zelt_crc32("", 0));
}

TEST(Saturate, ClampsIntoThirtyTwoBits) {
    EXPECT_EQ(INT32_MAX, saturate_i32(int64_t{1} << 40));
    EXPECT_EQ(INT32_MIN, saturate_i32(-(int64_t{1} << 40)));
    EXPECT_EQ(-5, saturate_i32(-5));
    EXPECT_EQ(UINT32_MAX, saturate_u32(int64_t{1} << 40));
    EXPECT_EQ(0u, saturate_u32(-1));
    EXPECT_EQ(7u, saturate_u32(7));
}

TEST(Counters, ConcurrentChangesAreNeverLost) {
    zelt_counter counter{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                // A round adds 3 - 1 + 1 - 2 + 1 = 2 and goes through all four operations, so an
                // update lost in one of them shifts the total of 80000.
                atomic_add(&counter, 3);
                atomic_dec(&counter);
                atomic_inc(&counter);
                atomic_sub(&counter, 2);
                atomic_inc(&counter);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(4 * 10000 * 2, counter.load());  // +2 per round
    atomic_set(&counter, -7);
    EXPECT_EQ(-7, counter.load());
}

TEST(Time, MicrosecondArithmetic) {
    struct Case {
        timeval start;
        int64_t add;
        timeval want;
    };
    // The first row gives 600000 + 1500000 = 2100000, so two seconds carry and 100000 remain. The
    // next two sit on either side of the carry: 999999 stays, exactly 1000000 becomes a second.
    const Case cases[] = {
        {{10, 600000}, 1500000, {12, 100000}},
        {{10, 600000}, 399999, {10, 999999}},
        {{10, 600000}, 400000, {11, 0}},
        {{10, 600000}, -700000, {10, -100000}},  // never borrows from the seconds
    };
    for (const auto& c : cases) {
        timeval t = c.start;
        TimeAddUsec(&t, c.add);
        EXPECT_EQ(c.want.tv_sec, t.tv_sec) << c.add;
        EXPECT_EQ(c.want.tv_usec, t.tv_usec) << c.add;
    }
    timeval a = {5000, 1}, b = {1000, 2};
    // 4000 s less 1 us; a signed 32-bit result would stop at 2147483647.
    EXPECT_EQ(3999999999, TimeSubUsec(&a, &b));  // past what 32 bits hold
    int32_t sec = 0, usec = 0;
    TimePartValue(&a, &sec, &usec);
    EXPECT_EQ(5000, sec);
    EXPECT_EQ(1, usec);
}

TEST(Time, ClocksAndDelay) {
    timeval base;
    TimeNow(&base);
    TimeAddUsec(&base, -1500000);  // may leave a negative microsecond field: still a time
    const uint32_t since = TimeNowJiffies(&base);
    // The base was moved 1500 ms into the past, so at least that much has elapsed. The ten minutes
    // of slack tolerate a slow machine yet still catch a wrong unit.
    EXPECT_GE(since, 1500u);
    EXPECT_LT(since, 1500u + 600000u);

    timeval wall;
    gettimeofday(&wall, nullptr);
    const uint32_t epochMs = static_cast<uint32_t>(wall.tv_sec * 1000LL + wall.tv_usec / 1000);
    // A null base counts milliseconds from the epoch, cut to 32 bits. Both sides are cut alike and
    // the unsigned subtraction wraps, so the difference holds across a wrap.
    EXPECT_LT(TimeNowJiffies(nullptr) - epochMs, 600000u);

    timeval before, after;
    TimeNow(&before);
    TimeDelay(1000);
    TimeNow(&after);
    EXPECT_GE(TimeSubUsec(&after, &before), 1000);
    TimeDelay(-5);  // nothing to wait for
}

TEST(OsSem, CountsPostsAcrossThreadsAndTimesOut) {
    os_sem sem;
    ASSERT_EQ(0, os_sem_init(&sem, 0, 0));
    std::thread poster([&] {
        for (int i = 0; i < 100; i++) os_sem_post(&sem);
    });
    // Each wait takes one post, which leaves the count at zero; the timeout check below depends on
    // that.
    for (int i = 0; i < 100; i++) ASSERT_EQ(0, os_sem_wait(&sem));
    poster.join();

    timeval before, after;
    TimeNow(&before);
    EXPECT_EQ(0, os_sem_wait_timeout(&sem, 20000));
    TimeNow(&after);
    EXPECT_GE(TimeSubUsec(&after, &before), 20000);

    os_sem_post(&sem);
    // Success returns the microseconds left of the timeout, and 0 means it ran out. The post is
    // already there, so the long timeout keeps the remainder well above zero.
    const int64_t left = os_sem_wait_timeout(&sem, 5000000);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 5000000);
    EXPECT_EQ(0, os_sem_destroy(&sem));
}

TEST(OsSem, AWaiterMayFreeItAsSoonAsItsWaitReturns) {
    // A post that still touched the semaphore after handing over the count would run into
    // freed memory here (caught by the sanitizer builds).
    for (int i = 0; i < 200; i++) {
        auto* sem = new os_sem;
        ASSERT_EQ(0, os_sem_init(sem, 0, 0));
        std::thread poster([sem] { os_sem_post(sem); });
        ASSERT_EQ(0, os_sem_wait(sem));
        os_sem_destroy(sem);
        delete sem;
        // Joined only after the delete: joining earlier would let the post finish first and hide
        // the overlap this test is after.
        poster.join();
    }
}

namespace {

// Tags are appended on the forward walk only, so pass an empty vector. Each node's data must point
// to an int.
std::vector<int> contents(const ulist* list, std::vector<int32_t>* tags = nullptr) {
    std::vector<int> out;
    for (const ulist_node* n = list->first; n; n = n->next) {
        out.push_back(*static_cast<int*>(n->data));
        if (tags) tags->push_back(n->tag);
    }
    // The back links must tell the same story.
    std::vector<int> back;
    for (const ulist_node* n = list->last; n; n = n->prev)
        back.insert(back.begin(), *static_cast<int*>(n->data));
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), ulist_size(list));
    return out;
}

// Lives outside the test because the callback given to list_free captures nothing.
int g_destroyed = 0;

}  // namespace

TEST(Ulist, InsertsRemovesAndPopsAtBothEnds) {
    int v[6] = {0, 1, 2, 3, 4, 5};
    ulist* list = list_new();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list_pop_front(list, nullptr));
    EXPECT_EQ(nullptr, list_pop_back(list, nullptr));
    EXPECT_EQ(nullptr, list_front(list));
    EXPECT_EQ(0u, ulist_size(list));
    EXPECT_EQ(0u, ulist_size(nullptr));

    // The order grows as 2; 0 2; 0 2 4; 0 1 2 4; 0 1 2 3 4; 5 0 1 2 3 4. Each tag is ten times its
    // value, so a tag on the wrong node shows.
    EXPECT_EQ(1, list_prepend(list, nullptr, &v[2], 20));  // no link: at the back
    EXPECT_EQ(1, list_append(list, nullptr, &v[0], 0));    // no link: at the front
    EXPECT_EQ(1, list_push_back(list, &v[4], 40));
    EXPECT_EQ(1, list_append(list, list_find(list, &v[0]), &v[1], 10));
    EXPECT_EQ(1, list_prepend(list, list_find(list, &v[4]), &v[3], 30));
    EXPECT_EQ(1, list_push_front(list, &v[5], 50));
    std::vector<int32_t> tags;
    EXPECT_EQ((std::vector<int>{5, 0, 1, 2, 3, 4}), contents(list, &tags));
    EXPECT_EQ((std::vector<int32_t>{50, 0, 10, 20, 30, 40}), tags);
    EXPECT_EQ(&v[5], list_front(list));
    EXPECT_EQ(&v[4], list_back(list));

    int other = 9;
    EXPECT_EQ(0, list_remove(list, &other));
    EXPECT_EQ(nullptr, list_find(list, &other));
    EXPECT_EQ(1, list_remove(list, &v[2]));
    EXPECT_EQ((std::vector<int>{5, 0, 1, 3, 4}), contents(list));

    int32_t tag = 0;
    EXPECT_EQ(&v[5], list_pop_front(list, &tag));
    EXPECT_EQ(50, tag);
    EXPECT_EQ(&v[4], list_pop_back(list, &tag));
    EXPECT_EQ(40, tag);
    EXPECT_EQ((std::vector<int>{0, 1, 3}), contents(list));

    g_destroyed = 0;
    // Three nodes remain after one removal and two pops. The callback only counts, since the data
    // lies on the stack.
    list_free(list, [](void*) { g_destroyed++; });
    EXPECT_EQ(3, g_destroyed);
}

namespace {

// Both sockets are bound before either connects, because connecting needs the port the other was
// given. Once connected, they can send without naming an address.
struct UdpPair {
    int a = -1, b = -1;
    UdpPair() {
        a = make();
        b = make();
        connect_to(a, b);
        connect_to(b, a);
    }
    ~UdpPair() {
        close(a);
        close(b);
    }
    static int make() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left zero, so the system picks a free one. EXPECT is used since ASSERT
        // cannot return from a function with a result.
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        return fd;
    }
    static void connect_to(int from, int to) {
        sockaddr_in addr;
        socklen_t len = sizeof addr;
        getsockname(to, reinterpret_cast<sockaddr*>(&addr), &len);
        EXPECT_EQ(0, connect(from, reinterpret_cast<sockaddr*>(&addr), len));
    }
};

}  // namespace

TEST(Sockets, SendReceiveAndReadinessOverLoopback) {
    UdpPair pair;
    int sockets[2] = {pair.a, pair.b};
    // Starts as true so that the checks below prove the call clears entries that are not ready.
    bool ready[2] = {true, true};
    EXPECT_EQ(0, sock_wait_readable(sockets, 2, 0, ready));
    EXPECT_FALSE(ready[0]);
    EXPECT_FALSE(ready[1]);
    EXPECT_EQ(1, sock_wait_writable(pair.a, 1000));

    ASSERT_EQ(5, sock_send(pair.a, "hello", 5, 0));
    EXPECT_EQ(1, sock_wait_readable(sockets, 2, 5000, ready));
    EXPECT_FALSE(ready[0]);
    EXPECT_TRUE(ready[1]);
    char buf[16] = {};
    EXPECT_EQ(5, sock_recv(pair.b, buf, sizeof buf, 0));
    EXPECT_STREQ("hello", buf);

    EXPECT_EQ(-1, sock_wait_readable(sockets, 0, 0, ready));
    EXPECT_EQ(EINVAL, errno);
    // The array has two entries, so the count must be refused before the descriptors are read.
    EXPECT_EQ(-1, sock_wait_readable(sockets, kSockWaitMax + 1, 0, ready));
    EXPECT_LT(sock_send(-1, "x", 1, 0), 0);
    // A bad descriptor is a lasting failure and must not look like one worth retrying. Asked right
    // after the send, before another call can change the last error.
    EXPECT_FALSE(LastErrAgainOrInterupt());
}

TEST(Sockets, WaitsOnDescriptorsAboveFdSetSize) {
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    // An fd_set has room only for descriptors below FD_SETSIZE. The limit must exceed the highest
    // number used, FD_SETSIZE + 8.
    const rlim_t want = FD_SETSIZE + 16;
    if (lim.rlim_cur < want) {
        if (lim.rlim_max < want) GTEST_SKIP() << "descriptor limit too low";
        rlimit raised = {want, lim.rlim_max};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    }
    UdpPair pair;
    const int high = FD_SETSIZE + 8;
    // The duplicate refers to the same socket as pair.b, so a datagram sent from pair.a makes it
    // readable.
    ASSERT_EQ(high, dup2(pair.b, high));
    ASSERT_EQ(1, sock_send(pair.a, "x", 1, 0));
    bool ready = false;
    EXPECT_EQ(1, sock_wait_readable(&high, 1, 5000, &ready));
    EXPECT_TRUE(ready);
    // The pair's destructor closes only its own two descriptors, so the duplicate is closed here.
    close(high);
    setrlimit(RLIMIT_NOFILE, &lim);
}
