// Transfers between a WebSocket client and server over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>

#include "Poll.h"
#include "auth_by_name.h"
#include "ws_backend/ws_client.h"
#include "ws_backend/ws_server.h"
#include "ws_test_peer.h"
#include "zelt/zelt.h"
#include "zelt/zelt_peer.h"

using namespace wstest;
using nrx::test::PollUntil;

namespace {

class WsTransfer : public ::testing::Test {
protected:
    // Runs before each test, so the global initialisation is repeated within one process.
    void SetUp() override { zelt_global_init(); }
};

// Reaches the backend's client behind a public handle, so a test can read its sessions and queues.
// The cast is unchecked: pass only client handles of the WebSocket backend.
ws_client* client_of(ZeltHandle* h) {
    return handle_to_client(static_cast<ws_handle*>(h->object));
}

// Set once, waited for by another thread.
class Signal {
public:
    void raise() {
        std::lock_guard<std::mutex> guard(lock_);
        raised_ = true;
        cond_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(lock_);
        // The predicate is tested before sleeping, so a raise that came earlier is not lost.
        cond_.wait(lock, [this] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    bool raised_ = false;
};

// Stops the transfer from another thread once its receiving side has written `bytes`.
class StopAfterWrites {
public:
    // Installs three hooks: the receiver's writes count towards the threshold, onStart launches
    // the stopping thread, and beforeClose joins it. The hooks keep `this`, so the object must
    // outlive the transfer. The file must hold at least `bytes`, or the stopping thread is never
    // woken and the join does not return.
    StopAfterWrites(TempFolderFiles* receiver, int64_t bytes, ClientOptions* options) {
        receiver->beforeWrite = [this, bytes](int32_t length) {
            // The length is added before the write takes place, so the signal rises as the write
            // that crosses the threshold is about to start. Later writes raise it again, which
            // changes nothing.
            if ((written_ += length) >= bytes) arrived_.raise();
        };
        options->onStart = [this](ZeltHandle* h) {
            stopper_ = std::thread([this, h] {
                arrived_.wait();
                // The time is taken before the call, so the measured span includes the stop
                // itself.
                stopped_ = std::chrono::steady_clock::now();
                EXPECT_EQ(zelt_stopPutFile(h), 0);
            });
        };
        // The stop may still be inside the handle when the transfer returns.
        options->beforeClose = [this] { join(); };
    }
    // Joins the stopping thread; answers when it stopped the transfer.
    std::chrono::steady_clock::time_point join() {
        // beforeClose has normally joined already; a second call then just returns the recorded
        // time.
        if (stopper_.joinable()) stopper_.join();
        return stopped_;
    }

private:
    Signal arrived_;
    int64_t written_ = 0;  // the writing thread's
    std::thread stopper_;
    std::chrono::steady_clock::time_point stopped_;
};

// The resume point a resume file records (its big-endian start offset at byte 24).
int64_t resume_offset(const TempFolderFiles& files, const std::string& name) {
    Bytes rbm = files.get("." + name + ".rbm");
    // The offset occupies bytes 24 to 31, so a file shorter than 32 bytes has none and gives -1.
    if (rbm.size() < 32) return -1;
    int64_t v = 0;
    // Each step shifts the value by eight bits and adds the next byte. The bytes 00 00 00 00 00 07
    // C0 00 give 0x7C000, which is 507904, or 512 blocks of 992.
    for (int i = 24; i < 32; ++i) v = v << 8 | rbm[static_cast<size_t>(i)];
    return v;
}

}  // namespace

TEST_F(WsTransfer, RoundTripsAreByteExactForEverySizeAndCipher) {
    // The sizes cover a single byte, exactly one 992-byte block, 64 KiB, one byte over 1 MiB so
    // that a short tail remains, and 8 MiB. With three ciphers and both directions this makes 30
    // transfers, ten on each server.
    const size_t sizes[] = {1, 992, 65536, 1048577, 8388608};
    const int32_t ciphers[] = {0, 3, 5};
    TempFolderFiles server_files;
    TempFolderFiles client_files;
    uint64_t seed = 1;
    for (int32_t cipher : ciphers) {
        PeerOptions po;
        po.encryption = cipher;
        ServerPeer server(&server_files, po);
        size_t done = 0;
        for (size_t size : sizes) {
            for (bool put : {true, false}) {
                SCOPED_TRACE("size " + std::to_string(size) + " cipher " + std::to_string(cipher) +
                             (put ? " put" : " get"));
                // The seed also numbers the file: f1 is filled from seed 1, f2 from seed 2. Names
                // stay unique although all three servers share the same folders, so no transfer
                // finds an earlier file in its way.
                std::string name = "f" + std::to_string(seed);
                Bytes data = RandomBytes(size, seed++);
                (put ? client_files : server_files).put(name, data);
                ClientOptions co;
                co.encryption = cipher;
                ClientResult r = put ? Put(&client_files, server.port(), name, co)
                                     : Get(&client_files, server.port(), name, co);
                ASSERT_EQ(r.rc, 0);
                EXPECT_EQ(r.stat.bytesDone, static_cast<int64_t>(size));
                // Transfers run one after another, so once `done` results exist the last one
                // belongs to this transfer.
                std::vector<PeerResult> seen = server.waitResults(++done);
                EXPECT_EQ(seen.back().waitResult, 1);
                EXPECT_EQ(seen.back().name, name);
                // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of
                // bytes.
                EXPECT_TRUE((put ? server_files : client_files).get(name) == data);
                // The resume file must be gone once the transfer is complete.
                EXPECT_FALSE((put ? server_files : client_files).exists("." + name + ".rbm"));
            }
        }
    }
}

TEST_F(WsTransfer, AnEmptyFileEndsAtOnceBothWays) {
    TempFolderFiles server_files, client_files;
    ServerPeer server(&server_files, {});
    client_files.put("up", {});
    server_files.put("down", {});
    EXPECT_EQ(Put(&client_files, server.port(), "up").rc, 0);
    EXPECT_EQ(Get(&client_files, server.port(), "down").rc, 0);
    // Both passive clients must have finished before the server's folder is checked, because the
    // client's return does not show that the server side is done.
    std::vector<PeerResult> seen = server.waitResults(2);
    EXPECT_EQ(seen[0].waitResult, 1);
    EXPECT_EQ(seen[1].waitResult, 1);
    EXPECT_TRUE(server_files.exists("up"));
    // Empty contents alone would not prove that the file was created, so existence is checked as
    // well.
    EXPECT_TRUE(client_files.exists("down"));
    EXPECT_TRUE(client_files.get("down").empty());
}

TEST_F(WsTransfer, AStopMidTransferEndsItAndCloseReturns) {
    for (bool put : {true, false}) {
        SCOPED_TRACE(put ? "put" : "get");
        TempFolderFiles server_files, client_files;
        ServerPeer server(&server_files, {});
        const std::string name = "big";
        (put ? client_files : server_files).put(name, RandomBytes(4 << 20, 7));

        // At 8 Mbit/s the file takes four seconds; stop once the first bytes are written.
        ClientOptions co;
        co.maxBitrate = 8000000;
        // The receiving side writes the file, so a put is watched in the server's folder and a get
        // in the client's.
        StopAfterWrites stop(put ? &server_files : &client_files, 65536, &co);
        ClientResult r = put ? Put(&client_files, server.port(), name, co)
                             : Get(&client_files, server.port(), name, co);
        // Put and Get close their handle before returning, so the recorded time covers the close
        // as well as the interrupted call.
        auto returned = std::chrono::steady_clock::now();
        auto stopped = stop.join();
        EXPECT_EQ(r.rc, ZELT_E_SEND);
        EXPECT_LT(r.stat.bytesDone, 4 << 20);
        // Measured, not asserted: how long the stopped call took to return.
        RecordProperty(
            put ? "put_stop_to_return_us" : "get_stop_to_return_us",
            std::to_string(
                std::chrono::duration_cast<std::chrono::microseconds>(returned - stopped).count()));
        std::vector<PeerResult> seen = server.waitResults(1);
        // The passive side reports 2 for a transfer that was cut off, where a completed one gives
        // 1.
        EXPECT_EQ(seen[0].waitResult, 2);
    }
}

TEST_F(WsTransfer, AStoppedTransferResumesWhereItsReceiverStopped) {
    const int64_t size = 3 << 20;
    for (bool put : {true, false}) {
        SCOPED_TRACE(put ? "put" : "get");
        TempFolderFiles server_files, client_files;
        ServerPeer server(&server_files, {});
        TempFolderFiles& sender = put ? client_files : server_files;
        TempFolderFiles& receiver = put ? server_files : client_files;
        const std::string name = "resumed";
        Bytes data = RandomBytes(static_cast<size_t>(size), 11);
        sender.put(name, data);

        ClientOptions first;
        first.maxBitrate = 8000000;
        // At 8 Mbit/s, a million bytes a second, 512 KiB are written after about half a second of
        // a three-second transfer, which leaves plenty for the second run.
        StopAfterWrites stop(&receiver, 512 * 1024, &first);
        ClientResult r1 = put ? Put(&client_files, server.port(), name, first)
                              : Get(&client_files, server.port(), name, first);
        stop.join();
        ASSERT_EQ(r1.rc, ZELT_E_SEND);
        // The result is stored after the passive handle is closed. In a put that side owns the
        // resume file, so reading it earlier could catch it unfinished.
        server.waitResults(1);
        // Removes the hook that points at `stop`, so the second run goes through without it.
        receiver.beforeWrite = nullptr;
        int64_t offset = resume_offset(receiver, name);
        ASSERT_GT(offset, 0);
        // Resume points fall on block boundaries, and 992 is the block size when no option changes
        // it.
        EXPECT_EQ(offset % 992, 0);

        ClientResult r2 =
            put ? Put(&client_files, server.port(), name) : Get(&client_files, server.port(), name);
        ASSERT_EQ(r2.rc, 0);
        // bytesDone covers the whole file, including the part kept from the first run, while
        // payloadBytes covers only what this run carried. With an offset of 507904, the
        // 3145728-byte file leaves 2637824 bytes to send.
        EXPECT_EQ(r2.stat.bytesDone, size);
        // The second run carries only what the receiver did not have.
        EXPECT_EQ(r2.stat.payloadBytes, size - offset);
        server.waitResults(2);
        EXPECT_TRUE(receiver.get(name) == data);
        EXPECT_FALSE(receiver.exists("." + name + ".rbm"));
    }
}

// A receiver whose disk refuses a write (a full disk) ends the transfer with the
// file-access error, not as a network failure; its resume file claims no byte past the
// failure, and a later transfer completes the file from there.
TEST_F(WsTransfer, AFailedWriteEndsAsAFileErrorAndALaterTransferCompletes) {
    const int64_t size = 1 << 20;
    // 600000 lies inside a block: 604 blocks of 992 end at 599168, and the next one crosses the
    // failing position.
    const int64_t failAt = 600000;
    for (bool put : {true, false}) {
        SCOPED_TRACE(put ? "put" : "get");
        TempFolderFiles server_files, client_files;
        ServerPeer server(&server_files, {});
        TempFolderFiles& sender = put ? client_files : server_files;
        TempFolderFiles& receiver = put ? server_files : client_files;
        const std::string name = "full";
        Bytes data = RandomBytes(static_cast<size_t>(size), 13);
        sender.put(name, data);

        receiver.failWritesFrom(failAt);
        ClientResult r1 =
            put ? Put(&client_files, server.port(), name) : Get(&client_files, server.port(), name);
        // Waits for the passive side to close, so that in a put both its error and its resume file
        // are final.
        std::vector<PeerResult> seen = server.waitResults(1);
        // The receiver's verdict; a sender counts its part done once every byte is on
        // the connection, which may come before the receiver's write fails.
        EXPECT_EQ(put ? seen[0].lastError : r1.rc, ZELT_E_FILE_ACCESS);
        const int64_t offset = resume_offset(receiver, name);
        EXPECT_GT(offset, 0);
        // An offset beyond the failure would make the second run skip bytes that were never
        // stored.
        EXPECT_LE(offset, failAt);

        // Lifts the write failure, so the same receiver can take the rest of the file.
        receiver.failWritesFrom(-1);
        ClientResult r2 =
            put ? Put(&client_files, server.port(), name) : Get(&client_files, server.port(), name);
        ASSERT_EQ(r2.rc, 0);
        server.waitResults(2);
        EXPECT_TRUE(receiver.get(name) == data);
    }
}

TEST_F(WsTransfer, ASlowWriterKeepsTheReceiveQueueBoundedAndCompletes) {
    TempFolderFiles server_files, client_files;
    ServerPeer server(&server_files, {});
    const size_t size = 56u << 20;  // more than the 50 MiB the queue may hold
    Bytes data = RandomBytes(size, 21);
    server_files.put("slow", data);

    std::mutex lock;
    std::condition_variable cond;
    bool released = false;
    int64_t most_queued = 0;  // under `lock`
    ws_client* client = nullptr;
    // Reads how many bytes the first session has queued, or 0 while there is no session. list_lock
    // is released before recv_lock is taken, so this code never holds both.
    auto queued = [&] {
        ws_session* s;
        {
            std::lock_guard<std::mutex> guard(client->list_lock);
            s = client->sessions.head;
        }
        if (!s) return int64_t{0};
        std::lock_guard<std::mutex> guard(s->recv_lock);
        return s->recv_q->bytes;
    };
    // The writer holds its first write until the receive queue is full.
    client_files.beforeWrite = [&](int32_t) {
        // Sampled before `lock` is taken, so the session's lock is not held together with the
        // test's own.
        int64_t now = queued();
        std::unique_lock<std::mutex> guard(lock);
        most_queued = std::max(most_queued, now);
        // The first write blocks here until the releaser lets go. Later writes find `released` set
        // and pass straight through, yet each still samples the queue, so the maximum follows the
        // whole transfer.
        cond.wait(guard, [&] { return released; });
    };
    ClientOptions co;
    std::thread releaser;
    co.onStart = [&](ZeltHandle* h) {
        // Set before the releaser thread starts and before the transfer begins, so both later
        // readers see the pointer.
        client = client_of(h);
        releaser = std::thread([&] {
            // Without a session queued() answers 0, so the releaser first waits for one to appear.
            // If either poll runs out of time the writer is released all the same, and the test
            // fails instead of hanging.
            EXPECT_TRUE(PollUntil([&] { return client->session_count.load() > 0; }));
            // 50 MiB through loopback: under the thread sanitizer on a loaded machine this
            // takes far longer than the usual safety net.
            EXPECT_TRUE(
                PollUntil([&] { return queued() > WS_QUEUE_HIGH; }, std::chrono::minutes(2)));
            // Read while the writer is still held, so the transfer cannot complete and take its
            // session away during the read.
            int64_t now = queued();
            std::lock_guard<std::mutex> guard(lock);
            most_queued = std::max(most_queued, now);
            released = true;
            cond.notify_all();
        });
    };
    ClientResult r = Get(&client_files, server.port(), "slow", co);
    // The releaser refers to local variables of this test, so it must end before anything can
    // leave the function.
    releaser.join();
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(client_files.get("slow") == data);
    // Receiving stops at the high mark: what was already read may still come in.
    EXPECT_GT(most_queued, WS_QUEUE_HIGH);
    // The file exceeds the 50 MiB mark by 6 MiB, so an allowance of 2 MiB still tells a receiver
    // that stops from one that goes on reading.
    EXPECT_LT(most_queued, WS_QUEUE_HIGH + (2 << 20));
}

TEST_F(WsTransfer, ACapOf64KbitsDoesNotStall) {
    for (bool put : {true, false}) {
        SCOPED_TRACE(put ? "put" : "get");
        TempFolderFiles server_files, client_files;
        ServerPeer server(&server_files, {});
        Bytes data = RandomBytes(4000, 31);
        (put ? client_files : server_files).put("capped", data);
        ClientOptions co;
        // 64000 bits a second is 8000 bytes a second, so 4000 bytes need about half a second. A
        // much longer run means the pacing is stuck, not merely slow.
        co.maxBitrate = 64000;
        ClientResult r = put ? Put(&client_files, server.port(), "capped", co)
                             : Get(&client_files, server.port(), "capped", co);
        ASSERT_EQ(r.rc, 0);
        EXPECT_TRUE((put ? server_files : client_files).get("capped") == data);
    }
}

namespace {

int32_t accept_only_secret(ZeltHandle* handle, const uint8_t* data, int32_t length) {
    EXPECT_EQ(zelt_get_backend(handle), ZELT_BACKEND_WS);
    // 0 accepts and 1 refuses, which the client sees as ZELT_E_AUTH_DENIED. The length is compared
    // first, so memcmp does not read past a shorter credential.
    return length == 6 && std::memcmp(data, "secret", 6) == 0 ? 0 : 1;
}

// Copies the text without its terminator, since the length field marks the end. The text must fit
// in the data array; the helper does not check that.
ZeltAuthData auth_of(const char* text) {
    ZeltAuthData a{};
    a.length = static_cast<int32_t>(std::strlen(text));
    std::memcpy(a.data, text, static_cast<size_t>(a.length));
    return a;
}

}  // namespace

TEST_F(WsTransfer, TheAuthenticationCallbackDecidesAndNothingIsPreparedForARefusal) {
    TempFolderFiles server_files, client_files;
    PeerOptions po;
    po.auth = accept_only_secret;
    ServerPeer server(&server_files, po);
    client_files.put("doc", RandomBytes(5000, 41));
    server_files.put("remote", RandomBytes(5000, 42));
    const ZeltAuthData wrong = auth_of("guess"), right = auth_of("secret");

    struct Case {
        const char* what;
        bool put;
        const ZeltAuthData* auth;
        int32_t expect;
    };
    const Case cases[] = {
        {"put with a wrong value", true, &wrong, ZELT_E_AUTH_DENIED},
        {"put without any value", true, nullptr, ZELT_E_AUTH_DENIED},
        {"get without any value", false, nullptr, ZELT_E_AUTH_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientOptions co;
        co.auth = c.auth;
        ClientResult r = c.put ? Put(&client_files, server.port(), "doc", co)
                               : Get(&client_files, server.port(), "remote", co);
        EXPECT_EQ(r.rc, c.expect);
    }
    EXPECT_FALSE(server_files.exists("doc"));
    // Refused clients never reach the acceptor: the callback decides before a passive client is
    // offered, and before a file is created in the server's folder.
    EXPECT_EQ(server.acceptedCount(), 0u);

    // The same server then takes a correct credential, which shows that the earlier refusals left
    // it working.
    ClientOptions ok;
    ok.auth = &right;
    EXPECT_EQ(Put(&client_files, server.port(), "doc", ok).rc, 0);
    EXPECT_TRUE(server_files.get("doc") == client_files.get("doc"));
}

// A host decides per transfer: the callback reads the name being hand-shaken, may refuse
// with a protocol error of its choice, and may set the cipher the new transfer uses.
TEST_F(WsTransfer, TheAuthenticationCallbackSeesTheNameAndChoosesItsAnswer) {
    const struct {
        const char* name;
        int32_t expected;
    } cases[] = {{"busy", ZELT_E_BUSY},
                 {"missing", ZELT_E_NOT_FOUND},
                 {"unknown", ZELT_E_AUTH_DENIED},
                 {"ciphered", 0}};
    // Every case sends the same credential, so the name alone decides the outcome.
    const ZeltAuthData any = auth_of("any");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolderFiles server_files, client_files;
        PeerOptions po;
        po.auth = AuthByName;  // the server itself is set to send in the clear
        ServerPeer server(&server_files, po);
        const Bytes bytes = RandomBytes(40000, 61);
        client_files.put(c.name, bytes);
        ClientOptions co;
        co.auth = &any;
        // The client encrypts with cipher 2 while the server's own option stays 0. The bytes can
        // match only if the callback sets the cipher of this transfer.
        co.encryption = 2;
        EXPECT_EQ(Put(&client_files, server.port(), c.name, co).rc, c.expected);
        if (c.expected != 0) {
            // A refusal leaves no file and no passive client, so waiting for a result here would
            // block for ever.
            EXPECT_FALSE(server_files.exists(c.name));
            continue;
        }
        server.waitResults(1);
        EXPECT_TRUE(server_files.get(c.name) == bytes);
    }
}

namespace {

// Both credentials are five bytes long, so one length check covers the two comparisons.
int32_t accept_alpha_or_beta(ZeltHandle*, const uint8_t* data, int32_t length) {
    bool known =
        length == 5 && (std::memcmp(data, "alpha", 5) == 0 || std::memcmp(data, "beta!", 5) == 0);
    return known ? 0 : 1;
}

}  // namespace

TEST_F(WsTransfer, SessionsOfOneNameAndOneCredentialShareAPassiveClient) {
    TempFolderFiles server_files, first_files, second_files;
    PeerOptions po;
    // Keeps all clients pending, so their grouping can be inspected before any is accepted.
    po.acceptAtOnce = false;
    po.auth = accept_alpha_or_beta;
    ServerPeer server(&server_files, po);
    Bytes shared = RandomBytes(200000, 51);
    first_files.put("shared", shared);
    // Both folders hold the same bytes for "shared", so the stored file has one right content
    // whichever session writes last.
    second_files.put("shared", shared);
    first_files.put("other", RandomBytes(1000, 52));
    const ZeltAuthData alpha = auth_of("alpha"), beta = auth_of("beta!");

    // Two sessions of "shared" with one credential, one with another, one of "other".
    struct Run {
        TempFolderFiles* files;
        const char* name;
        const ZeltAuthData* auth;
        ClientResult result;
    };
    Run runs[] = {{&first_files, "shared", &alpha, {}},
                  {&second_files, "shared", &alpha, {}},
                  {&second_files, "shared", &beta, {}},
                  {&first_files, "other", &alpha, {}}};
    std::vector<std::thread> threads;
    for (Run& r : runs) {
        // Each thread writes only the result of its own entry, and the main thread reads the
        // results after joining, so they need no lock.
        threads.emplace_back([&r, &server] {
            ClientOptions co;
            co.auth = r.auth;
            r.result = Put(r.files, server.port(), r.name, co);
        });
    }

    // Until accepted, the clients wait in the server's pending list.
    auto* sv = handle_to_server(static_cast<ws_handle*>(server.handle()->object));
    // Lists the session count of each pending client, holding the list's lock during the walk. The
    // counts are sorted because the list order depends on which thread connected first.
    auto sessions_pending = [&] {
        std::lock_guard<std::mutex> guard(sv->clients.lock);
        std::vector<int32_t> counts;
        for (ws_client* c = sv->clients.pending.head; c; c = c->next)
            counts.push_back(c->session_count);
        std::sort(counts.begin(), counts.end());
        return counts;
    };
    // Waits for all four sessions, however they are grouped, so that the next check does not see a
    // list still filling up.
    EXPECT_TRUE(PollUntil([&] {
        auto counts = sessions_pending();
        return std::accumulate(counts.begin(), counts.end(), 0) == 4;
    }));
    // Three passive clients: the two "shared" sessions with one credential form a pair, while the
    // other credential and the other name each stand alone.
    EXPECT_EQ(sessions_pending(), (std::vector<int32_t>{1, 1, 2}));

    server.acceptNow();
    for (auto& t : threads) t.join();
    for (const Run& r : runs) EXPECT_EQ(r.result.rc, 0) << r.name;
    // Four puts succeed, but the paired sessions share one passive client, so three results are
    // expected.
    std::vector<PeerResult> seen = server.waitResults(3);
    EXPECT_EQ(server.acceptedCount(), 3u);
    EXPECT_TRUE(server_files.get("shared") == shared);
    for (const auto& p : seen) EXPECT_EQ(p.waitResult, 1) << p.name;
}

TEST_F(WsTransfer, ClosingAServerWithPendingAndAcceptedClientsDoesNotWait) {
    TempFolderFiles server_files, client_files;
    ZeltHandle* server = zelt_open(ZELT_ROLE_SERVER, ZELT_BACKEND_WS);
    ASSERT_NE(server, nullptr);
    zelt_setCallbacks(server, server_files.callbacks());
    ASSERT_EQ(zelt_bind(server, "127.0.0.1", 0), 0);
    ASSERT_EQ(zelt_listen(server, 4), 0);
    auto port = static_cast<uint16_t>(zelt_peer_port(server));
    server_files.put("slow", RandomBytes(4 << 20, 61));
    client_files.put("parked", RandomBytes(100000, 62));

    ClientResult slow, parked;
    ClientOptions capped;
    // 1 Mbit/s is 125000 bytes a second, so the 4 MiB get would need over half a minute and is
    // still under way when the server closes.
    capped.maxBitrate = 1000000;
    std::thread a([&] { slow = Get(&client_files, port, "slow", capped); });
    ZeltHandle* accepted = nullptr;
    // Polls because zelt_accept gives null while no client is ready.
    EXPECT_TRUE(PollUntil([&] { return (accepted = zelt_accept(server)) != nullptr; }));
    // Started after the first client was accepted, so that accept could not have taken this one.
    // Nobody accepts again, and it stays pending.
    std::thread b([&] { parked = Put(&client_files, port, "parked"); });
    auto* sv = handle_to_server(static_cast<ws_handle*>(server->object));
    EXPECT_TRUE(PollUntil([&] {
        std::lock_guard<std::mutex> guard(sv->clients.lock);
        return !sv->clients.pending.empty();
    }));

    EXPECT_EQ(zelt_close(server), 0);
    // Both client calls must return once their server is gone; these joins would hang if either
    // stayed blocked.
    a.join();
    b.join();
    EXPECT_NE(slow.rc, 0);
    // The server freed the accepted client with everything else; only the handle is left.
    std::free(accepted);
}

TEST_F(WsTransfer, ClientFailuresBeforeAnyTransfer) {
    TempFolderFiles files;
    // A put of a file that is not there fails before connecting.
    ClientResult missing = Put(&files, 9, "absent");
    EXPECT_EQ(missing.rc, ZELT_E_NOT_FOUND);

    // A port where nothing listens: held bound, never listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the system pick one, and getsockname below reads it back. Holding the socket
    // bound keeps other programs off the port, while the missing listen makes connections fail.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    files.put("here", RandomBytes(10, 1));
    // The port is stored in network byte order, hence ntohs. A refused connection is reported as
    // ZELT_E_TIMEOUT.
    EXPECT_EQ(Put(&files, ntohs(addr.sin_port), "here").rc, ZELT_E_TIMEOUT);
    ::close(fd);
}

TEST_F(WsTransfer, OptionsOfClientsAndServers) {
    ZeltHandle* c = zelt_open(ZELT_ROLE_CLIENT, ZELT_BACKEND_WS);
    ZeltHandle* s = zelt_open(ZELT_ROLE_SERVER, ZELT_BACKEND_WS);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    // Role 2 is neither client nor server, so no handle is made.
    EXPECT_EQ(zelt_open(2, ZELT_BACKEND_WS), nullptr);

    struct SetCase {
        const char* what;
        ZeltHandle* h;
        int32_t option;
        int32_t value;
        int32_t size;
        int32_t expect;
    };
    // Several cases stand at a limit: cipher 5 and block size 65536 are accepted, while 6 and
    // 65537 are not. The error differs by cause: a bad size or length gives ZELT_E_BAD_ARG, but an
    // unknown cipher gives ZELT_E_UNSUPPORTED, as does an option that cannot be set.
    const SetCase sets[] = {
        {"cipher 5", c, ZELT_OPT_ENCRYPTION, 5, 4, 0},
        {"cipher 6", c, ZELT_OPT_ENCRYPTION, 6, 4, ZELT_E_UNSUPPORTED},
        {"block size 0", c, ZELT_OPT_BLOCK_SIZE, 0, 4, ZELT_E_BAD_ARG},
        {"block size 65537", c, ZELT_OPT_BLOCK_SIZE, 65537, 4, ZELT_E_BAD_ARG},
        {"block size 65536", c, ZELT_OPT_BLOCK_SIZE, 65536, 4, 0},
        {"bit rate of 2 bytes", c, ZELT_OPT_MAX_BITRATE, 1, 2, ZELT_E_BAD_ARG},
        {"initial bit rate", c, ZELT_OPT_INIT_BITRATE, 1, 4, ZELT_E_UNSUPPORTED},
        {"option 2", c, 2, 1, 4, ZELT_E_UNSUPPORTED},
        {"option 10", s, ZELT_OPT_NOOP, 1, 4, ZELT_E_UNSUPPORTED},
        {"option 11", c, ZELT_OPT_BUFFER_BLOCKS, 1, 4, ZELT_E_BAD_ARG},
        {"statistics", c, ZELT_OPT_STAT, 0, 136, ZELT_E_UNSUPPORTED},
        {"MTU 0", s, ZELT_OPT_MTU, 0, 4, ZELT_E_BAD_ARG},
        {"authentication of 128 bytes", c, ZELT_OPT_AUTH_DATA, 0, 128, ZELT_E_BAD_ARG},
    };
    // Larger than any size in the table, so a setter that reads all 136 claimed bytes stays inside
    // the buffer. Only the first four bytes change between cases.
    std::vector<uint8_t> value(256, 0);
    for (const auto& k : sets) {
        SCOPED_TRACE(k.what);
        std::memcpy(value.data(), &k.value, 4);
        EXPECT_EQ(zelt_setOpt(k.h, k.option, value.data(), k.size), k.expect);
    }
    EXPECT_EQ(zelt_setOpt(c, ZELT_OPT_MAX_BITRATE, nullptr, 4), ZELT_E_BAD_ARG);

    // The block size is not the MTU less a fixed amount: 1024 gives 992, 32 less, while the larger
    // 1052 gives only 980, 72 less.
    const std::pair<int32_t, int32_t> mtus[] = {{1052, 980}, {1024, 992}, {1500, 1316}};
    for (const auto& m : mtus) {
        int32_t block = 0;
        ASSERT_EQ(zelt_setOpt(c, ZELT_OPT_MTU, &m.first, 4), 0);
        ASSERT_EQ(zelt_getOpt(c, ZELT_OPT_BLOCK_SIZE, &block, 4), 0);
        EXPECT_EQ(block, m.second) << m.first;
    }

    // The structure has the right size each time, so the length field alone decides: 0 and 129 are
    // refused and 40 is accepted.
    for (int32_t length : {0, 129, 40}) {
        ZeltAuthData auth{};
        auth.length = length;
        EXPECT_EQ(zelt_setOpt(c, ZELT_OPT_AUTH_DATA, &auth, sizeof auth),
                  length == 40 ? 0 : ZELT_E_BAD_ARG)
            << length;
    }
    // A negative rate is stored as 0. `rate` starts at 7 so that the 0 read back must come from
    // zelt_getOpt.
    int32_t negative = -5, rate = 7;
    ASSERT_EQ(zelt_setOpt(c, ZELT_OPT_MAX_BITRATE, &negative, 4), 0);
    ASSERT_EQ(zelt_getOpt(c, ZELT_OPT_MAX_BITRATE, &rate, 4), 0);
    EXPECT_EQ(rate, 0);

    TransferStat stat;
    // Filled with 0xFF, so the zeros checked below prove that the call wrote these fields for a
    // client that has not transferred anything.
    std::memset(&stat, 0xFF, sizeof stat);
    EXPECT_EQ(zelt_getOpt(c, ZELT_OPT_STAT, &stat, sizeof stat), 0);
    EXPECT_EQ(stat.bytesDone, 0);
    EXPECT_EQ(stat.rate, 0);
    EXPECT_EQ(zelt_getOpt(s, ZELT_OPT_STAT, &stat, sizeof stat), ZELT_E_UNSUPPORTED);
    // Authentication data can be set but not read back.
    EXPECT_EQ(zelt_getOpt(c, ZELT_OPT_AUTH_DATA, value.data(), 132), ZELT_E_UNSUPPORTED);

    // Operations of the other kind of handle, and the slots this backend leaves empty.
    EXPECT_EQ(zelt_bind(c, "127.0.0.1", 0), ZELT_E_UNSUPPORTED);
    EXPECT_EQ(zelt_listen(c, 1), ZELT_E_UNSUPPORTED);
    EXPECT_EQ(zelt_accept(c), nullptr);
    EXPECT_EQ(zelt_putFile(s, "127.0.0.1", 1, "x", nullptr, 0), ZELT_E_UNSUPPORTED);
    EXPECT_EQ(zelt_stopPutFile(s), ZELT_E_UNSUPPORTED);
    EXPECT_EQ(zelt_wait(s), ZELT_E_UNSUPPORTED);
    EXPECT_EQ(zelt_registNotifier(c, nullptr, nullptr), ZELT_E_UNSUPPORTED);
    EXPECT_EQ(zelt_addInterface(c), ZELT_E_UNSUPPORTED);
    // An address of 256 characters is refused outright instead of being cut to fit.
    EXPECT_EQ(zelt_bind(s, std::string(256, '1').c_str(), 0), ZELT_E_BAD_ARG);

    // The name of a transfer, into a buffer that must hold it and its terminator.
    TempFolderFiles files;
    zelt_setCallbacks(c, files.callbacks());
    // The put fails because the file is absent, yet the handle keeps the name for zelt_getName.
    EXPECT_EQ(zelt_putFile(c, "127.0.0.1", 9, "abc", nullptr, 0), ZELT_E_NOT_FOUND);
    char name[8];
    // "abc" needs four bytes with its terminator. Three are refused, not filled with a shortened
    // name.
    EXPECT_EQ(zelt_getName(c, name, 3), ZELT_E_BAD_ARG);
    ASSERT_EQ(zelt_getName(c, name, 4), 0);
    EXPECT_STREQ(name, "abc");
    // The failed put was reported through its return value alone; the handle's last error stays 0.
    EXPECT_EQ(zelt_getLastError(c), 0);

    EXPECT_EQ(zelt_close(c), 0);
    EXPECT_EQ(zelt_close(s), 0);
}
