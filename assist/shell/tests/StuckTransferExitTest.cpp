// NorixAssist with an upload whose transfer thread is stuck in a system call: the test's
// LD_PRELOAD library (nrx_stall_open) makes the open of the upload's source wait for a writer
// of a FIFO that never comes. The local API answers every poll within 2 s, stop-task answers
// "stop pending" within a few seconds and the other routes find places, and SIGTERM still
// ends the program within 5 s with 0, its task database whole.
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "FileBytes.h"
#include "HttpsCall.h"
#include "Poll.h"
#include "ProgramRun.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

using std::chrono::milliseconds;

constexpr int kStopPending = 28;
constexpr auto kPoll = std::chrono::seconds(2);
// Well above the kit's 2 s bound on a stop: only a call without end fails it.
constexpr auto kFewSeconds = std::chrono::seconds(10);

struct Answer {
    QJsonObject body;  // empty when no answer came
    milliseconds took{};
    int error() const { return body.value("error").toInt(-1); }
};

// The program's local API as a program of the same user calls it.
class LocalApi {
public:
    explicit LocalApi(const ProgramRun& run) : run_(run) {}

    Answer Call(const std::string& method, const std::string& path,
                const QJsonObject& body = QJsonObject(), const std::string& origin = "") {
        HttpsRequest request;
        request.method = method;
        request.url = run_.LocalApiBase() + path;
        request.caFile = (ProgramRun::DataFolder() + "/localapi-ca.crt").toStdString();
        request.headers = {"active-key: " + key, "Content-Type: application/json"};
        if (!origin.empty()) request.headers.push_back("Origin: " + origin);
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        request.sendBody = method != "GET";
        request.timeoutMs = 20000;
        const auto start = std::chrono::steady_clock::now();
        const HttpsAnswer answer = CallHttps(request);
        Answer result;
        result.took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        if (answer.curlCode == 0)
            result.body = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
        return result;
    }

    // The page's polls of one task, each answered within 2 s; their errors.
    std::vector<int> Polls(const QString& taskId) {
        std::vector<int> errors;
        const std::string id = taskId.toStdString();
        for (const std::string& path :
             {std::string("task-list?taskType=upload"), "task?taskType=upload&taskId=" + id,
              "file-list?taskType=upload&taskId=" + id}) {
            const Answer poll = Call("GET", path);
            EXPECT_LT(poll.took, kPoll) << path;
            errors.push_back(poll.error());
        }
        return errors;
    }

    std::string key;

private:
    const ProgramRun& run_;
};

// Lets a stuck open go on, if the program still waits in it.
void Release(const std::string& fifo) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
}

bool TaskDatabaseIsWhole() {
    const QString path = ProgramRun::TaskRecordDb();
    if (path.isEmpty()) return false;
    bool whole = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "stuck-exit-check");
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery check(db);
            whole = check.exec("PRAGMA integrity_check") && check.next() &&
                    check.value(0).toString() == "ok";
        }
    }
    QSqlDatabase::removeDatabase("stuck-exit-check");
    return whole;
}

TEST(StuckTransferExitTest, TheApiAnswersAndSigtermEndsTheProgramWhileAnUploadThreadIsStuck) {
    TempDir place;
    const std::string fifo = place.path() + "/release";
    const std::string source = place.path() + "/stall-on-open.bin";
    ASSERT_TRUE(WriteFileBytes(source, std::string(40000, 's')));
    qputenv("LD_PRELOAD", NRX_STALL_OPEN_LIBRARY);
    qputenv("NRX_STALL_OPEN_MARK", "stall-on-open");
    qputenv("NRX_STALL_OPEN_FIFO", QByteArray::fromStdString(fifo));
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's run-time would otherwise refuse a library loaded before it.
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":verify_asan_link_order=0");
#endif
    ProgramRun run;
    qunsetenv("LD_PRELOAD");
    LocalApi api(run);

    const Answer active = api.Call("POST", "active",
                                   {{"protocol", "http"},
                                    {"domain", "127.0.0.1"},
                                    {"port", run.server().RestPort()},
                                    {"token", "demo-token"}},
                                   run.server().BaseUrl());
    ASSERT_EQ(active.error(), 0);
    api.key = active.body.value("activeKey").toString().toStdString();
    const Answer package = api.Call("POST", "package",
                                    {{"projectId", "project-1"},
                                     {"title", "stuck"},
                                     {"fileNames", QJsonArray{QString::fromStdString(source)}},
                                     {"new-task", 1}});
    ASSERT_EQ(package.error(), 0);
    const QString taskId = package.body.value("taskId").toString();
    const QJsonObject stop{{"taskType", "upload"}, {"taskId", taskId}};

    // From here the source's open waits in the system.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(api.Call("POST", "start-task", stop).error(), 0);
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo + ".waiting")); },
                  std::chrono::minutes(1)));
    EXPECT_EQ(api.Polls(taskId), (std::vector<int>{0, 0, 0}));

    const Answer stopped = api.Call("POST", "stop-task", stop);
    EXPECT_EQ(stopped.error(), kStopPending);
    EXPECT_LT(stopped.took, kFewSeconds);
    for (const char* path : {"options", "app"}) {
        const Answer answer = api.Call("GET", path);
        EXPECT_EQ(answer.error(), 0) << path;
        EXPECT_LT(answer.took, kPoll) << path;
    }
    EXPECT_EQ(api.Polls(taskId), (std::vector<int>{0, 0, 0}));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(20)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    Release(fifo);
    EXPECT_TRUE(TaskDatabaseIsWhole());
}

}  // namespace
}  // namespace nrx::test
