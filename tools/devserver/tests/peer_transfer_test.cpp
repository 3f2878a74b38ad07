// The protocol peers of the server process, driven by a zelt client as the kit drives
// them: a transfer session over REST, then one transfer per segment, named by its
// Segment_ID and carrying its authentication value.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Ids.h"
#include "PeerClient.h"
#include "Poll.h"
#include "Records.h"
#include "SegmentAuth.h"
#include "ServerFixture.h"
#include "Storage.h"
#include "udp_relay.h"
#include "zelt/zelt_error.h"

namespace devserver::test {
namespace {

using nrx::test::PollUntil;

constexpr int64_t kSegmentSize = 65536;

nrx::test::DevServerConfig PeerConfig(int64_t segmentSize = kSegmentSize,
                                      std::vector<std::string> moreArgs = {}) {
    nrx::test::DevServerConfig config = FixtureConfig();
    config.extraArgs = {"--segment-size", std::to_string(segmentSize)};
    config.extraArgs.insert(config.extraArgs.end(), moreArgs.begin(), moreArgs.end());
    return config;
}

std::string BackendName(const ::testing::TestParamInfo<int32_t>& info) {
    return info.param == ZELT_BACKEND_UDP ? "Udp" : "WebSocket";
}

struct SourceFile {
    const char* name;
    int32_t encryption;
    std::vector<uint8_t> bytes;
    std::string sha1 = {};  // the digest the file's record carries; empty: none
};

// A file's bytes from its first segment on, as the segment files a client holds.
std::vector<uint8_t> Joined(TempFolderFiles& files, const std::vector<std::string>& segments) {
    std::vector<uint8_t> all;
    for (const std::string& segment : segments) {
        std::vector<uint8_t> part = files.get(segment);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class PeerTransferTest : public ServerFixture, public ::testing::WithParamInterface<int32_t> {
protected:
    explicit PeerTransferTest(int64_t segmentSize = kSegmentSize,
                              std::vector<std::string> moreArgs = {})
        : ServerFixture(PeerConfig(segmentSize, std::move(moreArgs))), segmentSize_(segmentSize) {}

    // One package from demo to bob holding `sources`; answers the files' ids in order.
    std::vector<std::string> Send(const std::vector<SourceFile>& sources) {
        std::string files;
        for (const SourceFile& source : sources) {
            if (!files.empty()) files += ",";
            files += R"({"name":")" + std::string(source.name) +
                     R"(","type":1,"path":"/","mode":420,"size":)" +
                     std::to_string(source.bytes.size()) + R"(,"encryption_type":)" +
                     std::to_string(source.encryption);
            if (!source.sha1.empty())
                files += R"(,"digest_method":2,"digest":")" + source.sha1 + R"(")";
            files += "}";
        }
        const std::string package =
            CreatePackage(R"({"project_id":"7","title":"t","notes":"","receivers":["bob"],)"
                          R"("files":[)" +
                          files + "]}");
        return FileIds(package, demo_);
    }

    // A transfer session for the backend under test; it must name that backend.
    ApiResult OpenSession(const ApiClient& client, const std::string& fileId,
                          const std::string& operation) {
        ApiResult session = client.Api("POST", "files/" + fileId + "/transfer",
                                       R"({"operation":")" + operation + R"(","zelt_backend":)" +
                                           std::to_string(GetParam()) + "}");
        EXPECT_EQ(session.Errno(), 0) << session.body;
        EXPECT_EQ(session.Number("zelt_backend"), GetParam());
        EXPECT_EQ(session.String("host"), "127.0.0.1");
        return session;
    }

    int SessionPort(const ApiClient& client, const std::string& fileId,
                    const std::string& operation) {
        return static_cast<int>(OpenSession(client, fileId, operation).Number("port"));
    }

    bool Udp() const { return GetParam() == ZELT_BACKEND_UDP; }

    int PeerPort() const { return Udp() ? server_.UdpPort() : server_.WsPort(); }

    SegmentTransfer Transfer(int port, const std::string& segmentId, int32_t encryption = 0) {
        SegmentTransfer transfer;
        transfer.backend = GetParam();
        transfer.port = port;
        transfer.segmentId = segmentId;
        transfer.auth = AuthFor(segmentId);
        transfer.encryption = encryption;
        return transfer;
    }

    // Lays a file's segments out in sender_, one file per segment; answers their ids.
    std::vector<std::string> HoldSegments(const std::string& fileId, const SourceFile& source) {
        const std::vector<std::string> segments = SegmentIds(fileId);
        for (size_t i = 0; i < segments.size(); ++i) {
            const auto from = source.bytes.begin() + static_cast<ptrdiff_t>(i * segmentSize_);
            sender_.put(segments[i], std::vector<uint8_t>(
                                         from, std::min(source.bytes.end(), from + segmentSize_)));
        }
        return segments;
    }

    // Puts every segment of a file, as the kit does: one session, then segment by segment.
    void Upload(const std::string& fileId, const SourceFile& source) {
        const int port = SessionPort(demo_, fileId, "upload");
        for (const std::string& segment : HoldSegments(fileId, source)) {
            const int64_t size = static_cast<int64_t>(sender_.get(segment).size());
            EXPECT_EQ(RunSegment(Transfer(port, segment, source.encryption), true, &sender_, size),
                      0)
                << segment;
        }
    }

    // The server marks a resumed segment once its transfer has ended on its side, which
    // may be a moment after the client's put has returned.
    bool AllUploaded(const ApiClient& client, const std::string& fileId) {
        return PollUntil(
            [&] {
                const std::vector<int> states = UploadStates(client, fileId);
                return !states.empty() && states == std::vector<int>(states.size(), 2);
            },
            std::chrono::seconds(30));
    }

    std::vector<int> UploadStates(const ApiClient& client, const std::string& fileId) {
        ApiResult list = client.Api("GET", "files/" + fileId + "?op=upload&only_seg=1");
        std::vector<int> states;
        const cJSON* segment = nullptr;
        cJSON_ArrayForEach(segment, list.json.get()) {
            states.push_back(static_cast<int>(JsonNumber(segment, "upload_state")));
        }
        return states;
    }

    // The bytes the server stores for a file; empty when it stores none.
    std::vector<uint8_t> Stored(const std::string& fileId) {
        std::ifstream in(Storage(server_.DataDir()).FilePath(*ParseId(IdKind::kFile, fileId)),
                         std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    int64_t StoredSize(const std::string& fileId) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(
            Storage(server_.DataDir()).FilePath(*ParseId(IdKind::kFile, fileId)), ec);
        return ec ? 0 : static_cast<int64_t>(size);
    }

    bool HasResumeBitmap(const std::string& segmentId) {
        std::ifstream in(
            Storage(server_.DataDir()).ResumePath(*ParseId(IdKind::kSegment, segmentId)));
        return in.good();
    }

    void RefuseNextHandshake(int status) {
        ApiResult set = hooks_.Call("POST", "/_devserver/handshake_refusal",
                                    R"({"status":)" + std::to_string(status) + R"(,"count":1})");
        ASSERT_EQ(set.Errno(), 0) << set.body;
    }

    const int64_t segmentSize_;
    TempFolderFiles sender_;
    TempFolderFiles receiver_;
};

TEST_P(PeerTransferTest, UploadLandsByteExactAndDownloadReturnsIt) {
    // Three segments in the clear, and two enciphered as their file says.
    const std::vector<SourceFile> sources = {
        {"plain.bin", 0, SeededBytes(2 * kSegmentSize + 18928, 1)},
        {"aes.bin", 2, SeededBytes(kSegmentSize + 4464, 2)},
    };
    const std::vector<std::string> files = Send(sources);
    ASSERT_EQ(files.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        EXPECT_EQ(SessionPort(demo_, files[i], "upload"), PeerPort());
        Upload(files[i], sources[i]);
        EXPECT_TRUE(AllUploaded(demo_, files[i]));
        EXPECT_EQ(Stored(files[i]), sources[i].bytes);
    }
    EXPECT_EQ(Events(demo_).size(), 1u);  // the package is complete: "finished_all"

    for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        const int port = SessionPort(bob_, files[i], "download");
        const std::vector<std::string> segments = SegmentIds(files[i]);
        for (const std::string& segment : segments) {
            EXPECT_EQ(
                RunSegment(Transfer(port, segment, sources[i].encryption), false, &receiver_, 0), 0)
                << segment;
        }
        EXPECT_EQ(Joined(receiver_, segments), sources[i].bytes);
    }
}

TEST_P(PeerTransferTest, ASegmentIsRecordedBeforeTheClientHearsItIsComplete) {
    const SourceFile source{"now.bin", 0, SeededBytes(2 * kSegmentSize + 100, 6)};
    const std::string file = Send({source}).at(0);
    const std::vector<std::string> segments = HoldSegments(file, source);
    int port = SessionPort(demo_, file, "upload");
    // No closing packet of the client reaches the UDP peer: its side of a session would
    // end only at its receive time-out, seconds after the client's.
    std::optional<nrx_test::UdpRelay> relay;
    if (Udp()) {
        relay.emplace(static_cast<uint16_t>(port), nrx_test::UdpRelay::Impairments{});
        relay->dropMatching(
            nrx_test::UdpRelay::kToServer,
            [](const uint8_t* d, size_t n) { return n >= 32 && (d[1] & 0x0F) == 3; }, -1);
        port = relay->port();
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        const int64_t size = static_cast<int64_t>(sender_.get(segments[i]).size());
        ASSERT_EQ(RunSegment(Transfer(port, segments[i]), true, &sender_, size), 0);
        EXPECT_EQ(UploadStates(demo_, file).at(i), 2) << "asked right after segment " << i;
    }
    EXPECT_EQ(Stored(file), source.bytes);
}

// The segment that completes a file is recorded only when the stored file matches the
// digest its record carries; otherwise the file is not complete and its segments are
// taken back, to be sent again.
TEST_P(PeerTransferTest, AFileIsCompleteOnlyWhenItsBytesMatchItsDigest) {
    const std::vector<uint8_t> bytes = SeededBytes(2 * kSegmentSize + 77, 8);
    const std::string sha1 = Sha1Hex(std::string(bytes.begin(), bytes.end()));
    const std::vector<uint8_t> other = SeededBytes(bytes.size(), 9);
    for (const bool matching : {true, false}) {
        SCOPED_TRACE(matching ? "matching digest" : "another file's digest");
        const std::string digest =
            matching ? sha1 : Sha1Hex(std::string(other.begin(), other.end()));
        const SourceFile source{"d.bin", 0, bytes, digest};
        const std::string file = Send({source}).at(0);
        Events(demo_);
        Upload(file, source);
        EXPECT_EQ(Stored(file), bytes);
        if (matching) {
            EXPECT_TRUE(AllUploaded(demo_, file));
            EXPECT_EQ(Events(demo_).size(), 1u);  // "finished_all"
            continue;
        }
        // The check ends after the upload: the first segment, recorded before, is taken back.
        ASSERT_TRUE(
            PollUntil([&] { return UploadStates(demo_, file).at(0) == kSegmentNotUploaded; },
                      std::chrono::seconds(30)));
        const std::vector<int> states = UploadStates(demo_, file);
        EXPECT_NE(states, std::vector<int>(states.size(), kSegmentUploaded));
        // A UDP receiver records only when it says the segment is whole, so every segment
        // stays taken back.
        if (Udp()) {
            EXPECT_EQ(states, std::vector<int>(states.size(), kSegmentNotUploaded));
        }
        EXPECT_TRUE(Events(demo_).empty());
    }
}

TEST_P(PeerTransferTest, RefusesWhatItCannotAuthenticateOrFindAndWritesNothing) {
    const SourceFile source{"a.bin", 0, SeededBytes(kSegmentSize + 100, 3)};
    const std::string file = Send({source}).at(0);
    const std::vector<std::string> segments = HoldSegments(file, source);
    const int port = SessionPort(demo_, file, "upload");
    const std::string first = segments[0];
    const std::string resume = "." + first + ".rbm";
    sender_.put(resume, source.bytes);
    sender_.put("s999999", source.bytes);

    // What the client answers: the UDP client turns the refusal's status into its own
    // code, the WebSocket client answers the server's code.
    struct Case {
        const char* what;
        std::string name;
        std::string auth;
        bool upload;
        int32_t udp;
        int32_t ws;
    } cases[] = {
        {"another segment's value", first, AuthFor(segments[1]), true, ZELT_E_PEER_AUTH,
         ZELT_E_AUTH_DENIED},
        {"no value", first, "", true, ZELT_E_PEER_AUTH, ZELT_E_AUTH_DENIED},
        {"a value cut short", first, AuthFor(first).substr(0, 39), true, ZELT_E_PEER_AUTH,
         ZELT_E_AUTH_DENIED},
        {"a value in capitals", first, "A" + AuthFor(first).substr(1), true, ZELT_E_PEER_AUTH,
         ZELT_E_AUTH_DENIED},
        {"no such segment", "s999999", AuthFor("s999999"), true, ZELT_E_PEER_NOT_FOUND,
         ZELT_E_NOT_FOUND},
        {"a resume bitmap's name", resume, AuthFor(resume), true, ZELT_E_PEER_NOT_FOUND,
         ZELT_E_NOT_FOUND},
        {"a download of what is not uploaded", first, AuthFor(first), false, ZELT_E_PEER_NOT_FOUND,
         ZELT_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SegmentTransfer transfer = Transfer(port, c.name);
        transfer.auth = c.auth;
        EXPECT_EQ(RunSegment(transfer, c.upload, c.upload ? &sender_ : &receiver_,
                             c.upload ? kSegmentSize : 0),
                  Udp() ? c.udp : c.ws);
    }
    EXPECT_TRUE(Stored(file).empty());
    EXPECT_FALSE(HasResumeBitmap(first));
    EXPECT_EQ(UploadStates(demo_, file), (std::vector<int>{0, 0}));
}

TEST_P(PeerTransferTest, HandshakeRefusalHookAnswersTheChosenStatusOnce) {
    const SourceFile source{"a.bin", 0, SeededBytes(1000, 4)};
    const std::string file = Send({source}).at(0);
    const std::string segment = SegmentIds(file).at(0);
    const int port = SessionPort(demo_, file, "upload");
    sender_.put(segment, source.bytes);

    const struct {
        int status;
        int32_t udp;
        int32_t ws;
    } cases[] = {
        {4, ZELT_E_PEER_BUSY, ZELT_E_BUSY},           {5, ZELT_E_PEER_AUTH, ZELT_E_AUTH_DENIED},
        {1, ZELT_E_PEER_NOT_FOUND, ZELT_E_NOT_FOUND}, {2, ZELT_E_PEER_ACCESS, ZELT_E_FILE_ACCESS},
        {6, ZELT_E_PEER_REFUSED, ZELT_E_HANDSHAKE},   {200, ZELT_E_PEER_REFUSED, ZELT_E_HANDSHAKE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RefuseNextHandshake(c.status);
        EXPECT_EQ(RunSegment(Transfer(port, segment), true, &sender_, 1000), Udp() ? c.udp : c.ws);
    }
    EXPECT_TRUE(Stored(file).empty());
    EXPECT_EQ(RunSegment(Transfer(port, segment), true, &sender_, 1000), 0);
    EXPECT_EQ(Stored(file), source.bytes);
}

TEST_P(PeerTransferTest, RestartDuringAnUploadKeepsSegmentStatesAndResumes) {
    const SourceFile source{"a.bin", 0, SeededBytes(2 * kSegmentSize + 10, 5)};
    const std::string file = Send({source}).at(0);
    const std::vector<std::string> segments = HoldSegments(file, source);
    ASSERT_EQ(segments.size(), 3u);
    const int port = SessionPort(demo_, file, "upload");
    ASSERT_EQ(RunSegment(Transfer(port, segments[0]), true, &sender_, kSegmentSize), 0);
    ASSERT_TRUE(
        PollUntil([&] { return UploadStates(demo_, file)[0] == 2; }, std::chrono::seconds(30)));

    // The second segment goes slowly (over a second); the server stops once part of it
    // has arrived. The UDP peer acknowledges blocks as they arrive and writes them out
    // when the transfer ends; the WebSocket peer writes them as they come.
    SegmentTransfer slow = Transfer(port, segments[1]);
    slow.maxBitsPerSecond = 400000;
    TransferProgress progress;
    int32_t interrupted = 0;
    std::thread upload(
        [&] { interrupted = RunSegment(slow, true, &sender_, kSegmentSize, &progress); });
    EXPECT_TRUE(PollUntil(
        [&] { return Udp() ? progress.BytesDone() > 0 : StoredSize(file) >= kSegmentSize + 4096; },
        std::chrono::seconds(30)));
    EXPECT_EQ(server_.Stop(), 0);
    upload.join();
    EXPECT_NE(interrupted, 0);
    EXPECT_TRUE(HasResumeBitmap(segments[1]));

    nrx::test::DevServerConfig config = PeerConfig();
    config.dataDir = server_.DataDir();
    nrx::test::DevServerProcess restarted(config);
    ApiClient demo(restarted.BaseUrl(), "demo-token");
    EXPECT_EQ(UploadStates(demo, file), (std::vector<int>{2, 0, 0}));

    ApiResult session = OpenSession(demo, file, "upload");
    EXPECT_EQ(PrintJson(session.Get("segs")),
              R"([")" + segments[1] + R"(",")" + segments[2] + R"("])");
    const int newPort = static_cast<int>(session.Number("port"));
    // What arrived before the stop is not sent again: a client holding other bytes there
    // now leaves the stored ones as they are.
    const std::vector<uint8_t> arrived = Stored(file);
    const size_t firstBlock = 512;
    ASSERT_GE(arrived.size(), kSegmentSize + firstBlock);
    ASSERT_TRUE(std::equal(arrived.begin() + kSegmentSize,
                           arrived.begin() + kSegmentSize + firstBlock,
                           source.bytes.begin() + kSegmentSize));
    std::vector<uint8_t> changed = sender_.get(segments[1]);
    std::fill(changed.begin(), changed.begin() + firstBlock, 0);
    sender_.put(segments[1], changed);
    EXPECT_EQ(RunSegment(Transfer(newPort, segments[1]), true, &sender_, kSegmentSize), 0);
    EXPECT_EQ(RunSegment(Transfer(newPort, segments[2]), true, &sender_, 10), 0);
    EXPECT_TRUE(AllUploaded(demo, file));
    EXPECT_EQ(Stored(file), source.bytes);
    EXPECT_FALSE(HasResumeBitmap(segments[1]));
    EXPECT_EQ(restarted.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, PeerTransferTest,
                         ::testing::Values(ZELT_BACKEND_UDP, ZELT_BACKEND_WS), BackendName);

// Each whole-file digest check waits longer than a sender waits for the acknowledgement
// of its last block (5 s), as hashing a file of gigabytes does.
class SlowDigestCheckTest : public PeerTransferTest {
protected:
    SlowDigestCheckTest() : PeerTransferTest(kSegmentSize, {"--digest-check-delay-ms", "8000"}) {}
};

// The last segment's transfer ends well before the check does, and the check holds up no
// other transfer: another file is sent and recorded meanwhile, while the checked file's
// last segment reads as under check until its check has found it matching.
TEST_P(SlowDigestCheckTest, TheLastSegmentIsAcknowledgedBeforeItsFileIsChecked) {
    const std::vector<uint8_t> bytes = SeededBytes(2 * kSegmentSize + 300, 10);
    const SourceFile checked{"checked.bin", 0, bytes,
                             Sha1Hex(std::string(bytes.begin(), bytes.end()))};
    const SourceFile plain{"plain.bin", 0, SeededBytes(kSegmentSize + 5, 11)};
    const std::vector<std::string> files = Send({checked, plain});
    Events(demo_);
    Upload(files[0], checked);
    Upload(files[1], plain);
    EXPECT_TRUE(AllUploaded(demo_, files[1]));
    EXPECT_EQ(UploadStates(demo_, files[0]),
              (std::vector<int>{kSegmentUploaded, kSegmentUploaded, kSegmentChecking}))
        << "the check has not ended yet";
    EXPECT_TRUE(Events(demo_).empty());

    EXPECT_TRUE(AllUploaded(demo_, files[0]));
    EXPECT_EQ(Stored(files[0]), bytes);
    EXPECT_EQ(Events(demo_).size(), 1u);  // "finished_all"
}

INSTANTIATE_TEST_SUITE_P(Backends, SlowDigestCheckTest,
                         ::testing::Values(ZELT_BACKEND_UDP, ZELT_BACKEND_WS), BackendName);

constexpr int64_t kLargeSegment = 4 << 20;

// Segments of the size the kit moves large files in, so that an interruption lands inside
// one, over a link that loses datagrams (UDP).
class InterruptedUploadTest : public PeerTransferTest {
protected:
    InterruptedUploadTest() : PeerTransferTest(kLargeSegment) {}

    // Every segment the server records as uploaded holds the source's bytes.
    void ExpectRecordedSegmentsWhole(const std::string& file, const std::vector<uint8_t>& source) {
        const std::vector<int> states = UploadStates(demo_, file);
        const std::vector<uint8_t> stored = Stored(file);
        for (size_t i = 0; i < states.size(); ++i) {
            if (states[i] != kSegmentUploaded) continue;
            const size_t from = i * kLargeSegment;
            const size_t to = std::min(source.size(), from + kLargeSegment);
            EXPECT_TRUE(
                stored.size() >= to &&
                std::equal(source.begin() + from, source.begin() + to, stored.begin() + from))
                << "segment " << i << " is recorded uploaded but holds other bytes";
        }
    }
};

// A first session of a segment is cut at one of several points, by the kit's stop or by
// its client vanishing (killed: nothing more of it reaches the server, whose side waits
// out its keep-alive); what the server records meanwhile is whole, and new sessions, one
// per segment not recorded, finish the file byte-exact.
TEST_P(InterruptedUploadTest, WhatTheServerRecordsIsWholeAndAResumeEndsByteExact) {
    enum class Cut { kStop, kVanish };
    // Where the first session is when it is cut: its first blocks, half the segment sent,
    // or every block sent once while lost ones are still to come (its tail).
    enum class At { kFirstBlocks, kMidSegment, kTail };
    struct Case {
        Cut cut;
        At at;
        const char* what;
    };
    const Case cases[] = {{Cut::kStop, At::kFirstBlocks, "stop, first blocks"},
                          {Cut::kStop, At::kMidSegment, "stop, mid segment"},
                          {Cut::kStop, At::kTail, "stop, tail"},
                          {Cut::kVanish, At::kFirstBlocks, "vanish, first blocks"},
                          {Cut::kVanish, At::kMidSegment, "vanish, mid segment"},
                          {Cut::kVanish, At::kTail, "vanish, tail"}};
    uint64_t seed = 51;
    for (const Case& c : cases) {
        // The system closes a killed WebSocket client's connection as a stop closes it.
        if (!Udp() && c.cut == Cut::kVanish) continue;
        SCOPED_TRACE(c.what);
        const SourceFile source{"cut.bin", 0, SeededBytes(2 * kLargeSegment + 1000, seed)};
        const std::string file = Send({source}).at(0);
        const std::vector<std::string> segments = HoldSegments(file, source);
        const int port = SessionPort(demo_, file, "upload");
        std::optional<nrx_test::UdpRelay> relay;
        int firstPort = port;
        if (Udp()) {
            relay.emplace(static_cast<uint16_t>(port),
                          nrx_test::UdpRelay::Impairments{seed, 0.05, 0, 0, 0});
            firstPort = relay->port();
        }
        ++seed;
        TransferProgress progress;
        std::atomic<bool> firstEnded{false};
        std::thread first([&] {
            RunSegment(Transfer(firstPort, segments[0]), true, &sender_, kLargeSegment, &progress);
            firstEnded = true;
        });
        const int64_t point = c.at == At::kFirstBlocks  ? 64 * 1024
                              : c.at == At::kMidSegment ? kLargeSegment / 2
                                                        : kLargeSegment;
        // The first session may finish before it is reached: then nothing is cut.
        PollUntil(
            [&] {
                TransferStat stat{};
                return progress.Stat(&stat) ? stat.payloadBytes >= point : firstEnded.load();
            },
            std::chrono::seconds(30));
        if (c.cut == Cut::kVanish) {
            const auto everything = [](const uint8_t*, size_t) { return true; };
            relay->dropMatching(nrx_test::UdpRelay::kToServer, everything, -1);
            relay->dropMatching(nrx_test::UdpRelay::kToClient, everything, -1);
        }
        progress.Stop();
        first.join();
        ExpectRecordedSegmentsWhole(file, source.bytes);

        const std::vector<int> states = UploadStates(demo_, file);
        ASSERT_EQ(states.size(), segments.size());
        for (size_t i = 0; i < segments.size(); ++i) {
            if (states[i] == kSegmentUploaded) continue;
            const int64_t size = static_cast<int64_t>(sender_.get(segments[i]).size());
            EXPECT_EQ(RunSegment(Transfer(port, segments[i]), true, &sender_, size), 0)
                << "segment " << i;
        }
        EXPECT_TRUE(AllUploaded(demo_, file));
        EXPECT_TRUE(Stored(file) == source.bytes) << "the stored file differs from the source";
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, InterruptedUploadTest,
                         ::testing::Values(ZELT_BACKEND_UDP, ZELT_BACKEND_WS), BackendName);

}  // namespace
}  // namespace devserver::test
