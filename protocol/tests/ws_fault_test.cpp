// Both halves of the WebSocket backend against a scripted peer that sends what a real one
// never would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "ws_backend/ws_client.h"
#include "ws_backend/ws_compose.h"
#include "ws_raw_peer.h"
#include "ws_test_peer.h"
#include "zelt/zelt.h"

using namespace wstest;

namespace {

// Every WsFault test calls zelt_global_init again in the same process. The WsProgress test further
// down uses no fixture and so runs without it.
class WsFault : public ::testing::Test {
protected:
    void SetUp() override { zelt_global_init(); }
};

// Copies the bytes, so the result stays valid after the local buffer it came from is gone.
Bytes message_of(const buffer& b) {
    return Bytes(b.data, b.data + b.len);
}

Bytes request(const handshake_info& info, uint16_t seq = 0) {
    buffer b;
    EXPECT_EQ(compose_request(&b, WS_REQ_HANDSHAKE, seq, 0, &info), 0);
    return message_of(b);
}

// Everything not set here stays zero. The MTU is set because the server closes the connection on a
// request without one. strcpy checks no length, so the name must fit the field with its
// terminator.
handshake_info put_of(const char* name, uint64_t size) {
    handshake_info info{};
    info.method = WS_METHOD_PUT;
    std::strcpy(info.name, name);
    info.file_size = size;
    info.mtu_size = 1024;
    return info;
}

// The answer to `req` with `code` and, when given, a body.
Bytes answer(const Bytes& req, int16_t code, const handshake_info* body) {
    // Parsing the request first lets the response echo its kind and sequence. With a null body the
    // result is just the 10 fixed bytes.
    ws_msg m;
    EXPECT_EQ(ws_msg_parse(req.data(), static_cast<int32_t>(req.size()), &m), 0);
    buffer b;
    EXPECT_EQ(compose_response(&b, &m.header, &m.req, code, body), 0);
    return message_of(b);
}

// The header overwrites the first bytes of the 0xAB fill. What is left is a payload that a test
// can look for in the received file.
Bytes data_message(size_t n) {
    Bytes out(WS_MSG_HEADER_SIZE + n, 0xAB);
    msg_build_header(out.data(), WS_MSG_DATA);
    return out;
}

// 20 bytes are the 4 of the header and the 16 of the fixed request part. The size is tested first,
// so the two index reads stay inside the message.
bool is_request(const Bytes& m, uint8_t kind) {
    return m.size() >= 20 && m[2] == WS_MSG_REQ && m[4] == kind;
}

// The code is little-endian, after the header, the kind and the sequence. The cast brings back the
// sign: 0x21, 0xFE gives 0xFE21, which is -479. The message must hold at least 10 bytes.
int16_t response_code(const Bytes& m) {
    return static_cast<int16_t>(m[8] | m[9] << 8);
}

}  // namespace

TEST_F(WsFault, TheServerRefusesOrDropsWhatIsNotAProperHandshake) {
    TempFolderFiles server_files;
    ServerPeer server(&server_files, {});
    Bytes good = request(put_of("fine", 10));
    handshake_info no_mtu = put_of("fine", 10);
    no_mtu.mtu_size = 0;
    Bytes oversized(WS_BUFFER_CAP + 1, 0);
    msg_build_header(oversized.data(), WS_MSG_DATA);

    struct Case {
        const char* what;
        std::vector<Bytes> send;
        int expect_code;  // 1: no answer, the connection is closed
    };
    // A bad name or size in an otherwise readable request earns an answer with a code. Everything
    // else here closes the connection. All cases run against the one server and folder, so the
    // file checks at the end cover the whole table.
    const Case cases[] = {
        {"a name that climbs out of the folder", {request(put_of("../up", 10))}, ZELT_E_BAD_ARG},
        {"a name with a folder in it", {request(put_of("a/b", 10))}, ZELT_E_BAD_ARG},
        {"a size no file can have", {request(put_of("huge", ~0ull))}, ZELT_E_BAD_ARG},
        {"no MTU", {request(no_mtu)}, 1},
        {"an answer where a request belongs", {answer(good, 0, nullptr)}, 1},
        {"a refusal sent to the server", {answer(good, ZELT_E_AUTH_DENIED, nullptr)}, 1},
        {"data before any handshake", {data_message(10)}, 1},
        {"a message longer than any of ours", {oversized}, 1},
        {"a message of an unknown type", {Bytes{'Z', 1, 9, 0, 0}}, 1},
        {"a second handshake", {good, good}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = RawPeer::Connect(server.port(), nullptr);
        ASSERT_TRUE(peer);
        peer->send(c.send);
        // A refusal is awaited as a single message, so nothing is claimed about whether the
        // connection closes after it.
        std::vector<Bytes> got = c.expect_code == 1 ? peer->waitClosed() : peer->waitReceived(1);
        if (c.expect_code == 1) {
            // Only the first proper handshake may have been answered.
            for (const Bytes& m : got) EXPECT_EQ(response_code(m), 0);
            // None is the normal count, since most of these cases hold no proper handshake. Only
            // the case that sends `good` twice can bring one answer.
            EXPECT_LE(got.size(), 1u);
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0][2], WS_MSG_RSP);
            EXPECT_EQ(response_code(got[0]), c.expect_code);
            EXPECT_EQ(got[0].size(), 10u);  // a refusal has no body
        }
    }
    EXPECT_FALSE(server_files.exists("up"));
    EXPECT_FALSE(server_files.exists("huge"));
    EXPECT_FALSE(server_files.exists("a"));
    // `good` itself is sent only in the last case. Its first copy is enough to create the file,
    // although no data follows and the connection is then closed.
    EXPECT_TRUE(server_files.exists("fine"));  // the one proper handshake
}

TEST_F(WsFault, TheClientRefusesAnswersThatDoNotHoldTogether) {
    // An answer names the peer's own role: the client gets, so the peer puts. The offset of 20 in
    // a file of 10 bytes is what the client must reject.
    handshake_info past_end{};
    past_end.method = WS_METHOD_PUT;
    past_end.file_size = 10;
    past_end.offset = 20;
    handshake_info ten{};
    ten.method = WS_METHOD_PUT;
    ten.file_size = 10;

    struct Case {
        const char* what;
        RawPeer::Script script;
        int32_t expect;
        // Set only where the handshake is accepted and data follows, so that the contents of the
        // file say something.
        bool looks_at_file;
    };
    const Case cases[] = {
        {"an agreement without a body",
         [](const Bytes& m) { return std::vector<Bytes>{answer(m, 0, nullptr)}; }, ZELT_E_HANDSHAKE,
         false},
        {"an agreement whose body does not parse",
         [](const Bytes& m) {
             Bytes a = answer(m, 0, nullptr);
             // The item is framed correctly, with type 1, length 4 and value 9. The refusal
             // therefore has to come from the method number, which is neither 0 nor 1.
             const uint8_t item[] = {0, 1, 0, 4, 0, 0, 0, 9};
             a.insert(a.end(), item, item + sizeof item);
             return std::vector<Bytes>{a};
         },
         ZELT_E_HANDSHAKE, false},
        {"an offset past the file size",
         [&](const Bytes& m) { return std::vector<Bytes>{answer(m, 0, &past_end)}; },
         ZELT_E_HANDSHAKE, false},
        {"a refusal",
         [](const Bytes& m) { return std::vector<Bytes>{answer(m, ZELT_E_NOT_FOUND, nullptr)}; },
         ZELT_E_NOT_FOUND, false},
        {"more data than the file holds",
         [&](const Bytes& m) {
             // The agreed size is 10 and the single message carries 20 bytes.
             return std::vector<Bytes>{answer(m, 0, &ten), data_message(20)};
         },
         ZELT_E_SEND, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolderFiles files;
        auto peer = RawPeer::Listen(c.script);
        ASSERT_TRUE(peer);
        ClientResult r = Get(&files, peer->port(), "f");
        EXPECT_EQ(r.rc, c.expect);
        if (c.looks_at_file) {
            Bytes got = files.get("f");
            EXPECT_LE(got.size(), 10u);
            // Finding no 0xAB shows that the message was refused whole, not cut down to the 10
            // bytes that would have fitted.
            EXPECT_EQ(std::count(got.begin(), got.end(), 0xAB), 0);  // nothing written
        }
    }
}

TEST_F(WsFault, AReceiverAsksItsPeerToSlowDown) {
    handshake_info sends{};
    sends.method = WS_METHOD_PUT;
    sends.file_size = 100;
    // Answer the handshake; send the file only once asked to slow down.
    auto peer = RawPeer::Listen([&](const Bytes& m) {
        // The file is held back until the bitrate request arrives, so the transfer can succeed
        // only if the client really sent one.
        if (is_request(m, WS_REQ_HANDSHAKE)) return std::vector<Bytes>{answer(m, 0, &sends)};
        if (is_request(m, WS_REQ_ADJUST_BITRATE))
            return std::vector<Bytes>{answer(m, 0, nullptr), data_message(100)};
        return std::vector<Bytes>{};
    });
    ASSERT_TRUE(peer);
    TempFolderFiles files;
    std::thread setter;
    ClientOptions co;
    co.onStart = [&](ZeltHandle* h) {
        // The wait for a session needs a thread of its own, so that onStart can return while
        // session_count is still zero.
        setter = std::thread([h] {
            auto* c = handle_to_client(static_cast<ws_handle*>(h->object));
            while (c->session_count.load() == 0) std::this_thread::yield();
            int32_t cap = 500000;
            EXPECT_EQ(zelt_setOpt(h, ZELT_OPT_MAX_BITRATE, &cap, 4), 0);
        });
    };
    ClientResult r = Get(&files, peer->port(), "f", co);
    // Joined before the ASSERTs below can leave the test, because destroying a thread that is
    // still joinable ends the program.
    setter.join();
    EXPECT_EQ(r.rc, 0);
    std::vector<Bytes> got = peer->waitClosed();
    // The handshake and one bitrate request: setting the option once sends exactly one message.
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(is_request(got[1], WS_REQ_ADJUST_BITRATE));
    msg_req req{};
    // The fixed request part is the 16 bytes after the 4-byte header.
    ASSERT_EQ(msg_parse_req(&req, got[1].data() + 4, 16), 0);
    EXPECT_EQ(req.value, 500000);
    EXPECT_EQ(req.seq, 1);  // the handshake was request 0
}

// The peer agrees to 1000 bytes, delivers 10 and then says nothing more, with the connection left
// open. The client has to give up by itself and report the same code as its result and as its last
// error.
TEST_F(WsFault, AConnectedPeerThatGoesSilentTimesOut) {
    handshake_info sends{};
    sends.method = WS_METHOD_PUT;
    sends.file_size = 1000;
    auto peer = RawPeer::Listen([&](const Bytes& m) {
        return std::vector<Bytes>{answer(m, 0, &sends), data_message(10)};
    });
    ASSERT_TRUE(peer);
    TempFolderFiles files;
    ClientResult r = Get(&files, peer->port(), "f");
    EXPECT_EQ(r.rc, ZELT_E_TIMEOUT);
    EXPECT_EQ(r.lastError, ZELT_E_TIMEOUT);
    // What did arrive is kept for a resume.
    EXPECT_TRUE(files.exists(".f.rbm"));
}

TEST(WsProgress, OnlyATransferThatMovesNothingForFiveSecondsTimesOut) {
    // Larger than the longest silence in the table, 60000, so that no stamp wraps below zero.
    const uint32_t now = 100000;
    struct Case {
        const char* what;
        int32_t method;
        bool rx_paused;
        // A sender is not timed until this is set: the one still reading its file may be quiet for
        // a minute. After that, bytes_done decides between a plain close, at 100 of 100, and a
        // timeout, at 50.
        bool send_done;
        int64_t bytes_done;  // of a 100-byte file
        // May lie after `now`. With 100010 against 100000 the unsigned difference is 4294967286,
        // which must not pass for a long silence. The limit itself is exclusive: 5000 ms is still
        // fine, 5001 is not.
        uint32_t stamped;    // the last sign of progress
        int32_t expect_error;
        bool expect_closing;
    };
    const Case cases[] = {
        {"receiver, progress stamped after the turn began", WS_METHOD_GET, false, false, 0,
         now + 10, 0, false},
        {"receiver, quiet for exactly five seconds", WS_METHOD_GET, false, false, 0, now - 5000, 0,
         false},
        {"receiver, quiet for longer", WS_METHOD_GET, false, false, 0, now - 5001, ZELT_E_TIMEOUT,
         true},
        {"receiver that paused its own receiving", WS_METHOD_GET, true, false, 0, now - 60000, 0,
         false},
        {"sender still reading its file", WS_METHOD_PUT, false, false, 10, now - 60000, 0, false},
        {"sender that wrote every byte", WS_METHOD_PUT, false, true, 100, now - 6000, 0, true},
        {"sender whose bytes did not all go", WS_METHOD_PUT, false, true, 50, now - 6000,
         ZELT_E_TIMEOUT, true},
    };
    ws_loop loop;  // never started: nothing here needs it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each case, so that an error or closing flag from one cannot leak into
        // the next.
        ws_session* s = session_new(nullptr, &loop);
        ASSERT_NE(s, nullptr);
        s->handshaken.store(1);
        s->info.method = c.method;
        s->info.file_size = 100;
        s->stat.bytesDone = c.bytes_done;
        s->rx_paused.store(c.rx_paused);
        s->send_done.store(c.send_done);
        s->progress_ms.store(c.stamped);
        session_check_progress(s, now);
        EXPECT_EQ(s->error.load(), c.expect_error);
        EXPECT_EQ(s->closing.load() != 0, c.expect_closing);
        session_free(s);
    }
}
