// The local API while an upload's transfer thread is stuck in a system call (its source's open
// waits in a read of a pipe only the test writes): polls answer within 2 s throughout,
// stop-task answers "stop pending" (28) within a few seconds and gives its place back, the
// other routes find places, and the session still closes.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "HttpsCall.h"
#include "LiveCoreFixture.h"
#include "StuckLimits.h"
#include "StuckOpen.h"
#include "core/SessionUse.h"

namespace {

using nrx::test::kStuckLimit;
using std::chrono::milliseconds;

constexpr int kBusy = 8;
constexpr int kNotActive = 1;

struct Timed {
    int error = -1;  // -1: no answer came
    milliseconds took{};
};

class StuckTransferApi : public LiveCoreFixture {
protected:
    void TearDown() override {
        // Whatever failed, the thread comes back and nothing waits for ever.
        io.Release();
        LiveCoreFixture::TearDown();
    }

    std::future<Timed> Start(const std::string& method, const std::string& path,
                             const QJsonObject& body = QJsonObject()) {
        nrx::test::HttpsRequest request = nrx::test::LocalApiRequest(
            httpd->Port(), activeKey.toStdString(), method, path,
            QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
        request.timeoutMs = 20000;
        return std::async(std::launch::async, [request] {
            const auto start = std::chrono::steady_clock::now();
            const nrx::test::HttpsAnswer answer = nrx::test::CallHttps(request);
            Timed timed;
            timed.took =
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
            if (answer.curlCode == 0) {
                timed.error = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body))
                                  .object()
                                  .value("error")
                                  .toInt(-1);
            }
            return timed;
        });
    }

    // The answer, the test's thread serving the program's events meanwhile.
    static Timed Await(std::future<Timed>& answer) {
        while (answer.wait_for(milliseconds(0)) != std::future_status::ready) ServeEvents(5);
        return answer.get();
    }

    Timed Request(const std::string& method, const std::string& path,
                  const QJsonObject& body = QJsonObject()) {
        std::future<Timed> answer = Start(method, path, body);
        return Await(answer);
    }

    // Each poll of the page answers within 2 s; their errors.
    std::vector<int> Polls(const QString& taskId) {
        std::vector<int> errors;
        for (const std::string& path :
             {std::string("/norix/local/v1/task-list?taskType=upload"),
              "/norix/local/v1/task?taskType=upload&taskId=" + taskId.toStdString(),
              "/norix/local/v1/file-list?taskType=upload&taskId=" + taskId.toStdString()}) {
            const Timed poll = Request("GET", path);
            EXPECT_LT(poll.took, kStuckLimit) << path;
            errors.push_back(poll.error);
        }
        return errors;
    }

    nrx::test::StuckOpen io;
};

TEST_F(StuckTransferApi, EveryCallAnswersWhileAnUploadThreadIsStuckAndTheSessionStillCloses) {
    NRXHandle_t* kit;
    {
        SessionUse use = core->UseSession();
        kit = use.parts.kit;
    }
    IOHandler_t table = io.Table();
    ASSERT_EQ(NRXC_SetIOCallbacks(kit, NRX_UPLOAD, &table), 0);
    const QJsonObject package =
        Call("POST", "/norix/local/v1/package",
             {{"projectId", "project-1"},
              {"title", "stuck"},
              {"fileNames", QJsonArray::fromStringList(MakeFiles("stuck", {40000}))}});
    ASSERT_EQ(package.value("error"), 0);
    const QString taskId = package.value("taskId").toString();
    ASSERT_TRUE(WaitFor([&] { return io.entered.load(); }, 60));
    EXPECT_EQ(Polls(taskId), (std::vector<int>{0, 0, 0}));

    // Eleven stops at once: ten are admitted and answer "stop pending" once the kit has
    // waited its bound for the thread, the eleventh answers busy; the page's polls answer
    // meanwhile.
    const QJsonObject stop{{"taskType", "upload"}, {"taskId", taskId}};
    std::vector<std::future<Timed>> stops;
    for (int i = 0; i < 11; ++i) stops.push_back(Start("POST", "/norix/local/v1/stop-task", stop));
    // The polls start once the stops are in (the one turned away answers at once): a poll that
    // came before the last of them would take its place.
    while (std::none_of(stops.begin(), stops.end(), [](std::future<Timed>& answer) {
        return answer.wait_for(milliseconds(0)) == std::future_status::ready;
    }))
        ServeEvents(5);
    for (int error : Polls(taskId)) EXPECT_TRUE(error == 0 || error == kBusy) << error;
    int pending = 0;
    for (std::future<Timed>& answer : stops) {
        const Timed stopped = Await(answer);
        EXPECT_LT(stopped.took, kStuckLimit);
        EXPECT_TRUE(stopped.error == NRX_E_STOP_PENDING || stopped.error == kBusy) << stopped.error;
        pending += stopped.error == NRX_E_STOP_PENDING;
    }
    EXPECT_GE(pending, 10);

    // Every place is free again; a further stop does not wait for the thread again.
    for (const char* path : {"/norix/local/v1/options", "/norix/local/v1/app"}) {
        const Timed answer = Request("GET", path);
        EXPECT_EQ(answer.error, 0) << path;
        EXPECT_LT(answer.took, kStuckLimit) << path;
    }
    const Timed again = Request("POST", "/norix/local/v1/stop-task", stop);
    EXPECT_EQ(again.error, NRX_E_STOP_PENDING);
    EXPECT_LT(again.took, kStuckLimit);
    EXPECT_EQ(Polls(taskId), (std::vector<int>{0, 0, 0}));

    // The session closes, leaving the thread behind; it comes back later and finds no
    // session to touch.
    const Timed closed = Request("POST", "/norix/local/v1/close-active");
    EXPECT_EQ(closed.error, NRX_E_STOP_PENDING);
    EXPECT_LT(closed.took, kStuckLimit);
    EXPECT_EQ(Request("GET", "/norix/local/v1/task-list?taskType=upload").error, kNotActive);
    io.Release();
}

}  // namespace
