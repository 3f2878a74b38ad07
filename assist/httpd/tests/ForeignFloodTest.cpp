// Another OS user flooding the local API's port with connections: the user's own polls still
// answer, none of them waiting for the flood's end, and none of the flood's connections gets in.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>

#include "ActiveCoreFixture.h"
#include "OtherUser.h"
#include "StuckLimits.h"

namespace {

using Clock = std::chrono::steady_clock;

class ForeignFloodTest : public ActiveCoreFixture {};

std::string LoadAverage() {
    QFile file("/proc/loadavg");
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed().toStdString() : "?";
}

TEST_F(ForeignFloodTest, OwnPollsAnswerWhileAnotherUserFloodsConnections) {
    if (!nrx::test::CanSwitchUsers()) GTEST_SKIP() << "switching users needs root";
    const int port = RunningHttpd().Port();
    constexpr int kPerSecond = 1000;
    // The polls run for the first seconds of a flood that would go on for far longer than
    // kStuckLimit: a poll that waited for its end fails the limit, a busy machine does not.
    constexpr int kPollSeconds = 5;
    constexpr int kSeconds = 60;
    nrx::test::ConnectFloodAs flood(nrx::test::kOtherUser, port, kPerSecond, kSeconds);
    const auto start = Clock::now();
    Clock::duration slowest{};
    int polls = 0;
    while (Clock::now() - start < std::chrono::seconds(kPollSeconds)) {
        const auto sent = Clock::now();
        const nrx::test::HttpsAnswer answer = Call("POST", "/norix/local/v1/keepalive");
        const auto took = Clock::now() - sent;
        slowest = std::max(slowest, took);
        ++polls;
        EXPECT_EQ(answer.curlCode, 0) << polls;
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(answer.body))
                      .object()
                      .value("error")
                      .toInt(-1),
                  0)
            << polls;
        EXPECT_LT(took, nrx::test::kStuckLimit) << polls;
    }
    const long opened = flood.Stop();
    EXPECT_GT(opened, kPerSecond) << "the flood did not run";
    // The figure for whoever looks at the run.
    std::printf("%d polls, slowest %lld ms, under %ld connections from another user; load %s\n",
                polls,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                opened, LoadAverage().c_str());
}

}  // namespace
