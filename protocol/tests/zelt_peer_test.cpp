// The host-peer calls over both backends: real servers and clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "peer_result.h"
#include "temp_folder_files.h"
#include "v2_backend/v2_packet.h"
#include "v2_test_peer.h"
#include "ws_test_peer.h"
#include "zelt/zelt.h"
#include "zelt/zelt_peer.h"

namespace {

constexpr char kAuth[] = "peer-test";
// Atomic because the callback stores it from inside the library while the test thread reads it,
// whichever thread the callback runs on.
std::atomic<void*> g_authFileUser{nullptr};

// Lets every transfer in and notes the file-access user value its handle carries.
int32_t NoteFileUser(ZeltHandle* handle, const uint8_t*, int32_t) {
    // Reading the value here shows that the handle already carries it during authentication, not
    // just once the transfer has been accepted.
    g_authFileUser.store(zelt_peer_file_user(handle));
    return VRIP_SUCCESS;
}

// A server of the backend under test, listening on 127.0.0.1 with `files` behind it.
ZeltHandle* OpenServer(int32_t backend, TempFolderFiles* files) {
    // Returns null only when the open fails. Later failures are reported by EXPECT and the handle
    // is still returned, since ASSERT cannot be used in a function that returns a value. The
    // caller closes the server and keeps `files` alive until then.
    ZeltHandle* server = zelt_open(ZELT_ROLE_SERVER, backend);
    if (!server) return nullptr;
    const ZeltAuthCallback auth = NoteFileUser;
    EXPECT_EQ(zelt_setCallbacks(server, files->callbacks()), VRIP_SUCCESS);
    // The function pointer itself is passed as the option value, not the address of a variable
    // holding it; the length is the size of that pointer.
    EXPECT_EQ(zelt_setOpt(server, ZELT_OPT_AUTH_CALLBACK, reinterpret_cast<const void*>(auth),
                          sizeof auth),
              VRIP_SUCCESS);
    // Port 0 lets the system pick a free one, so callers ask zelt_peer_port for it after the
    // listen.
    EXPECT_EQ(zelt_bind(server, "127.0.0.1", 0), VRIP_SUCCESS);
    EXPECT_EQ(zelt_listen(server, 4), VRIP_SUCCESS);
    return server;
}

// One put (the client uploads) or get from a fresh client handle of `backend`.
int32_t RunClient(int32_t backend, bool put, uint16_t port, TempFolderFiles* files,
                  const std::string& name) {
    // The two test peers take their options in different forms: the UDP one accepts the text as it
    // is, the WebSocket one a filled ZeltAuthData.
    if (backend == ZELT_BACKEND_UDP) {
        v2test::ClientOptions options;
        options.auth = kAuth;
        return v2test::RunClient(put ? 1 : 0, port, files, name, options);
    }
    ZeltAuthData auth{};
    // Leaves out the terminating zero: sizeof kAuth is 10, so 9 bytes are copied and 9 is the
    // length.
    std::memcpy(auth.data, kAuth, sizeof kAuth - 1);
    auth.length = sizeof kAuth - 1;
    wstest::ClientOptions options;
    // Points at a local, which is enough because the result code is taken before this function
    // returns.
    options.auth = &auth;
    return put ? wstest::Put(files, port, name, options).rc
               : wstest::Get(files, port, name, options).rc;
}

// The parameter is the backend index, so each TEST_P below runs once per backend.
class ZeltPeerTest : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        zelt_global_init();
        g_authFileUser.store(nullptr);
    }
    int32_t backend() const { return GetParam(); }
};

TEST_P(ZeltPeerTest, PortIsZeroUntilBoundThenTheOneTheSystemChose) {
    TempFolderFiles files;
    ZeltHandle* server = zelt_open(ZELT_ROLE_SERVER, backend());
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(zelt_peer_port(server), 0);
    ASSERT_EQ(zelt_bind(server, "127.0.0.1", 0), VRIP_SUCCESS);
    // Only the WebSocket backend is checked between bind and listen; nothing is asserted here
    // about the UDP port at that stage.
    if (backend() == ZELT_BACKEND_WS) {
        EXPECT_EQ(zelt_peer_port(server), 0) << "the WebSocket server binds when it listens";
    }
    ASSERT_EQ(zelt_listen(server, 4), VRIP_SUCCESS);
    const int32_t port = zelt_peer_port(server);
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
    EXPECT_EQ(zelt_close(server), VRIP_SUCCESS);
}

TEST_P(ZeltPeerTest, AcceptWithoutATransferAnswersNullOnceTheWaitIsOver) {
    TempFolderFiles files;
    ZeltHandle* server = OpenServer(backend(), &files);
    ASSERT_NE(server, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zelt_peer_accept(server, 30), nullptr);
    // The clock starts before the call, so an accept that gave up before the full 30 ms would fail
    // here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(zelt_peer_accept(server, 0), nullptr);
    EXPECT_EQ(zelt_close(server), VRIP_SUCCESS);
}

TEST_P(ZeltPeerTest, AcceptedTransfersTellDirectionSizeAndFileUser) {
    TempFolderFiles serverFiles, clientFiles;
    // The size is above 65535 on purpose of range: cut to 16 bits it would read 70001 - 65536 =
    // 4465. It also differs from the download's size, so the two transfers cannot be confused.
    const auto upload = RandomBytes(70001, 7);
    const auto download = RandomBytes(12345, 8);
    clientFiles.put("up", upload);
    serverFiles.put("down", download);
    ZeltHandle* server = OpenServer(backend(), &serverFiles);
    ASSERT_NE(server, nullptr);
    const auto port = static_cast<uint16_t>(zelt_peer_port(server));

    struct Case {
        bool put;
        const char* name;
        // Seen from the server: a client's put makes the accepted handle a receiver (1), a get
        // makes it a sender (0).
        int32_t receives;
        int64_t size;
    };
    const Case cases[] = {{true, "up", 1, static_cast<int64_t>(upload.size())},
                          {false, "down", 0, static_cast<int64_t>(download.size())}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the value noted for the upload cannot satisfy the check for
        // the download.
        g_authFileUser.store(nullptr);
        int32_t clientResult = -1;
        // The client call blocks until its transfer is over, so it needs its own thread while this
        // one accepts and serves the other end.
        std::thread client(
            [&] { clientResult = RunClient(backend(), c.put, port, &clientFiles, c.name); });
        ZeltHandle* transfer = zelt_peer_accept(server, 10000);
        ASSERT_NE(transfer, nullptr);
        EXPECT_EQ(zelt_peer_receives(transfer), c.receives);
        EXPECT_EQ(zelt_peer_size(transfer), c.size);
        EXPECT_EQ(zelt_peer_file_user(transfer), serverFiles.callbacks()->user);
        EXPECT_EQ(g_authFileUser.load(), serverFiles.callbacks()->user);
        // The result has to be collected before the close, which ends the use of the handle.
        const PeerResult result = WaitForPeerResult(transfer);
        // A WebSocket client's put returns once the server side has closed.
        EXPECT_EQ(zelt_close(transfer), VRIP_SUCCESS);
        client.join();
        EXPECT_EQ(result.waitResult, 1);
        // Read only after the join, which orders the client thread's write before this read.
        EXPECT_EQ(clientResult, VRIP_SUCCESS);
    }
    // EXPECT_TRUE on a comparison keeps the file contents out of the failure message.
    EXPECT_TRUE(serverFiles.get("up") == upload);
    EXPECT_TRUE(clientFiles.get("down") == download);
    EXPECT_EQ(zelt_close(server), VRIP_SUCCESS);
}

TEST_P(ZeltPeerTest, HandlesThatAreNoAcceptedTransferAreRefused) {
    TempFolderFiles files;
    ZeltHandle* server = OpenServer(backend(), &files);
    ZeltHandle* client = zelt_open(ZELT_ROLE_CLIENT, backend());
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    // A listening server, a client with no transfer and null are all refused. The cast gives the
    // three list elements one type, without which the loop's list could not be deduced.
    for (ZeltHandle* handle : {server, client, static_cast<ZeltHandle*>(nullptr)}) {
        EXPECT_EQ(zelt_peer_receives(handle), ZELT_E_BAD_ARG);
        EXPECT_EQ(zelt_peer_size(handle), ZELT_E_BAD_ARG);
    }
    EXPECT_EQ(zelt_peer_accept(client, 0), nullptr);
    // Unlike direction and size, the file user can also be read from the listening server itself.
    EXPECT_EQ(zelt_peer_file_user(server), files.callbacks()->user);
    EXPECT_EQ(zelt_peer_file_user(nullptr), nullptr);
    EXPECT_EQ(zelt_peer_port(nullptr), ZELT_E_BAD_ARG);
    EXPECT_EQ(zelt_close(client), VRIP_SUCCESS);
    EXPECT_EQ(zelt_close(server), VRIP_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Backends, ZeltPeerTest,
                         ::testing::Values(ZELT_BACKEND_UDP, ZELT_BACKEND_WS),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             // Googletest needs a distinct name for each parameter. Every value
                             // other than UDP becomes "WebSocket" here, so a third backend would
                             // need a name of its own.
                             return info.param == ZELT_BACKEND_UDP ? "Udp" : "WebSocket";
                         });

// A refusal an authentication callback answers goes out as the status it was chosen for;
// statuses without an error of their own go out as the plain refusal.
TEST(ZeltPeerRefusal, EachStatusComesBackFromTheErrorItNames) {
    // Each row follows a status to the local error it maps to, then to the byte sent out. BUSY
    // returns as BUSY, while 3 and 200 both become ZELT_E_HANDSHAKE and leave as
    // ZELT_STATUS_REFUSED.
    const struct {
        int32_t status;
        int32_t error;
        uint8_t sent;
    } cases[] = {
        {ZELT_STATUS_ACCEPTED, VRIP_SUCCESS, ZELT_STATUS_ACCEPTED},
        {ZELT_STATUS_NOT_FOUND, ZELT_E_NOT_FOUND, ZELT_STATUS_NOT_FOUND},
        {ZELT_STATUS_FILE_ACCESS, ZELT_E_FILE_ACCESS, ZELT_STATUS_FILE_ACCESS},
        {3, ZELT_E_HANDSHAKE, ZELT_STATUS_REFUSED},
        {ZELT_STATUS_BUSY, ZELT_E_BUSY, ZELT_STATUS_BUSY},
        {ZELT_STATUS_AUTH, ZELT_E_AUTH_DENIED, ZELT_STATUS_AUTH},
        {ZELT_STATUS_REFUSED, ZELT_E_HANDSHAKE, ZELT_STATUS_REFUSED},
        {200, ZELT_E_HANDSHAKE, ZELT_STATUS_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(zelt_peer_refusal(c.status), c.error);
        // Chains both mappings, so a change to either one that breaks the round trip shows up
        // here.
        EXPECT_EQ(LocalErrToRemote(zelt_peer_refusal(c.status)), c.sent);
    }
}

}  // namespace
