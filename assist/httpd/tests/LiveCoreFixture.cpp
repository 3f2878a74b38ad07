#include "LiveCoreFixture.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "HttpsCall.h"
#include "KitServerSession.h"

namespace {

QString AppData() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

}  // namespace

QStringList Strings(const QJsonValue& array) {
    QStringList strings;
    for (const QJsonValue& value : array.toArray()) strings << value.toString();
    return strings;
}

void LiveCoreFixture::SetUp() {
    NorixCore::SetOutNetwork(false);
    ASSERT_TRUE(work.isValid());
    downloads = work.path() + "/downloads";
    ASSERT_TRUE(QDir().mkpath(downloads));
    nrx::test::DevServerConfig config;
    config.extraArgs = serverArgs;
    server = std::make_unique<nrx::test::DevServerProcess>(config);
    core = std::make_unique<NorixCore>("KEY", 1);
    ASSERT_EQ(core->SetDownloadDir(downloads), 0);
    ASSERT_EQ(core->SetIsSubDirAccount(false), 0);
    ASSERT_EQ(core->SetIsSubDirWorkspace(false), 0);
    ASSERT_EQ(core->SetIsSubDirSender(false), 0);
    ASSERT_EQ(core->SetTreatSmallFileType(0), 0);  // every chosen file is a file of its own
    core->RegisterFileChooser(&chooser);
    QString version;
    int taskNumber = 0;
    ASSERT_EQ(core->ActiveApp(0, "127.0.0.1", server->RestPort(), "demo-token", 0, 0, version,
                              activeKey, taskNumber),
              0);
    httpd = std::make_unique<NorixHttpd>(core.get(), nullptr);
    ASSERT_EQ(httpd->StartHttpdServer(-8887), 0);
}

void LiveCoreFixture::TearDown() {
    if (httpd) httpd->StopHttpdServer();
    httpd.reset();
    if (core) core->CloseActiveApp(0);
    core.reset();
    server.reset();
    NorixCore::SetOutNetwork(false);
}

QJsonObject LiveCoreFixture::Call(const std::string& method, const std::string& pathAndQuery,
                                  const QJsonObject& body) {
    const std::string reply = CallText(
        method, pathAndQuery, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object();
}

std::string LiveCoreFixture::CallText(const std::string& method, const std::string& pathAndQuery,
                                      const std::string& body) {
    nrx::test::HttpsRequest request = nrx::test::LocalApiRequest(
        httpd->Port(), activeKey.toStdString(), method, pathAndQuery, body);
    request.timeoutMs = 120000;
    // The dialogs and the queued task events need this thread while the request waits.
    std::atomic<bool> done{false};
    nrx::test::HttpsAnswer answer;
    std::thread client([&] {
        answer = nrx::test::CallHttps(request);
        done = true;
    });
    while (!done) ServeEvents(5);
    client.join();
    EXPECT_EQ(answer.curlCode, 0) << pathAndQuery;
    EXPECT_EQ(answer.status, 200) << pathAndQuery;
    return answer.body;
}

bool LiveCoreFixture::WaitFor(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ServeEvents(20);
    }
    return true;
}

// The thread's event loop runs, as the program's GUI thread's does.
void LiveCoreFixture::ServeEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QStringList LiveCoreFixture::MakeFiles(const QString& prefix, const QList<int>& sizes) {
    QStringList paths;
    for (int i = 0; i < sizes.size(); ++i) {
        const QString path = QString("%1/%2-%3.bin").arg(work.path(), prefix).arg(i);
        EXPECT_TRUE(WriteSeededFile(path.toStdString(), static_cast<size_t>(sizes[i]),
                                    static_cast<unsigned>(i + 1)));
        paths << path;
    }
    return paths;
}

QJsonObject LiveCoreFixture::StoppedPackage(const QStringList& files) {
    return Call("POST", "/norix/local/v1/package",
                {{"projectId", "project-1"},
                 {"title", "controls"},
                 {"fileNames", QJsonArray::fromStringList(files)},
                 {"new-task", 1}});
}

QStringList LiveCoreFixture::FileIds(const char* taskType, const QString& taskId) {
    const QJsonObject list = Call("GET", std::string("/norix/local/v1/file-list?taskType=") +
                                             taskType + "&taskId=" + taskId.toStdString());
    QStringList ids;
    for (const QJsonValue& file : list.value("files").toArray())
        ids << file.toObject().value("fileId").toString();
    return ids;
}

QStringList LiveCoreFixture::QueuedTaskIds(const char* taskType) {
    const QJsonObject list =
        Call("GET", std::string("/norix/local/v1/task-list?taskType=") + taskType);
    QStringList ids;
    for (const QJsonValue& task : list.value("tasks").toArray())
        ids << task.toObject().value("taskId").toString();
    return ids;
}

QString LiveCoreFixture::TaskDbPath() const {
    return AppData() + "/" + core->Session().UserId() + "/data/4/task_record.db";
}
