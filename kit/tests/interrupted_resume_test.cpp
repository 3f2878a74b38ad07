// Transfers whose client is killed (SIGKILL) at chosen points and resumed by a fresh
// client over the same store, over a UDP link that loses datagrams (a relay the server
// names as its UDP port) or over WebSocket: after every kill of an upload, each segment
// the server records as uploaded holds the source's bytes in the server's stored file,
// and in the end the file arrives byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "DevServerProcess.h"
#include "FileBytes.h"
#include "NorixKit.h"
#include "ServerUploads.h"
#include "TempDir.h"
#include "TransferChildClient.h"
#include "udp_relay.h"

namespace {

using kittest::Next;
using kittest::RunToEnd;
using kittest::Said;
using nrx::test::ReadFileBytes;
using nrx::test::SameBytes;

// Segments of the size the kit moves large files in; a few of them and a short tail.
constexpr uint64_t kSegment = 4 * 1024 * 1024;
constexpr uint64_t kFileSize = 3 * kSegment + 777;
constexpr int kUdp = 0;
constexpr int kWebSocket = 1;
const std::string kName = "data.bin";

struct Case {
    const char* name;
    int backend;
    int direction;  // the one whose client is killed; a download's file is uploaded first
    double loss;    // share of datagrams a relay drops each way (UDP only; 0: no relay)
    // Where the client is killed, as shares of the file's bytes it reports done, ascending;
    // 0: at its first report of progress.
    std::vector<double> cuts;
};

// Its first blocks, many segments in flight, and the segments' tails near the file's end.
const std::vector<double> kUploadCuts = {0, 0.25, 0.45, 0.7, 0.9, 0.99};

const Case kCases[] = {
    {"UdpUpload", kUdp, NRX_UPLOAD, 0.03, kUploadCuts},
    {"WebSocketUpload", kWebSocket, NRX_UPLOAD, 0, kUploadCuts},
    {"UdpDownload", kUdp, NRX_DOWNLOAD, 0.03, {0.5}},
    {"WebSocketDownload", kWebSocket, NRX_DOWNLOAD, 0, {0.5}},
};

// Failures name the case.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class InterruptedResumeTest : public ::testing::TestWithParam<Case> {
protected:
    InterruptedResumeTest()
        : source_(folder_.path() + "/" + kName), downloads_(folder_.path() + "/dl") {
        const Case& c = GetParam();
        nrx::test::DevServerConfig config;
        config.dataDir = folder_.path() + "/server";
        config.extraArgs = {"--segment-size", std::to_string(kSegment)};
        if (c.loss > 0) {
            const uint16_t port = nrx_test::FreeUdpPort();
            relay_.emplace(port, nrx_test::UdpRelay::Impairments{44, c.loss, 0, 0, 0});
            config.extraArgs.insert(config.extraArgs.end(),
                                    {"--udp-port", std::to_string(port), "--udp-announce-port",
                                     std::to_string(relay_->port())});
        }
        server_ = std::make_unique<nrx::test::DevServerProcess>(config);

        std::mt19937 random(44);
        data_.resize(kFileSize);
        for (char& byte : data_) byte = static_cast<char>(random());
        EXPECT_TRUE(nrx::test::WriteFileBytes(source_, data_));
        mkdir(downloads_.c_str(), 0755);
        fileId_ = kittest::MakePackage(server_->RestPort(), Store("up"), c.backend, source_);
    }

    std::string Store(const std::string& role) const { return folder_.path() + "/" + role + ".db"; }
    std::string Final() const { return downloads_ + "/" + kName; }
    std::string ServerFile() const { return kittest::ServerFile(server_->DataDir(), fileId_); }

    std::unique_ptr<nrx::test::ChildProcess> Client(int direction) {
        return direction == NRX_UPLOAD
                   ? kittest::StartClient(server_->RestPort(), Store("up"), GetParam().backend,
                                          {"upload", fileId_})
                   : kittest::StartClient(server_->RestPort(), Store("down"), GetParam().backend,
                                          {"download", fileId_, downloads_});
    }

    // Every segment the server records as uploaded holds the source's bytes.
    void ExpectRecordedSegmentsWhole() {
        kittest::ExpectRecordedSegmentsHold(server_->DataDir(), fileId_, data_);
    }

    // Kills a client of the direction at each cut and starts a fresh one; the last one
    // runs to the end.
    void KillAtCuts(int direction) {
        const Case& c = GetParam();
        for (double cut : c.cuts) {
            const uint64_t point = std::max<uint64_t>(1, static_cast<uint64_t>(cut * kFileSize));
            SCOPED_TRACE("killed at " + std::to_string(point));
            auto child = Client(direction);
            Said said = Next(*child);
            ASSERT_EQ(said.word, "resume");
            while (static_cast<uint64_t>(said.value) < point) {
                said = Next(*child);
                if (said.word == "done") return;
                ASSERT_EQ(said.word, "progress") << said.value;
            }
            kittest::KillClient(*child);
            if (direction == NRX_UPLOAD) ExpectRecordedSegmentsWhole();
        }
        RunToEnd(Client(direction));
    }

    nrx::test::TempDir folder_;
    const std::string source_;
    const std::string downloads_;
    std::optional<nrx_test::UdpRelay> relay_;
    std::unique_ptr<nrx::test::DevServerProcess> server_;
    std::string data_;
    std::string fileId_;
};

TEST_P(InterruptedResumeTest, ResumedTransferEndsByteForByte) {
    if (GetParam().direction == NRX_UPLOAD) {
        KillAtCuts(NRX_UPLOAD);
        ExpectRecordedSegmentsWhole();
        EXPECT_TRUE(SameBytes(ReadFileBytes(ServerFile()), data_));
    } else {
        RunToEnd(Client(NRX_UPLOAD));
        KillAtCuts(NRX_DOWNLOAD);
        EXPECT_TRUE(SameBytes(ReadFileBytes(Final()), data_));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedResumeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
