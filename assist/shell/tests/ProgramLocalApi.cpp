/*
 * Drives the program's HTTPS interface for tests, turning each exchange into an Answer that holds
 * timing, transport result, status and JSON body. The other methods of LocalApi go through Call,
 * which puts the current key into the headers, so SignIn comes first wherever a call needs an
 * active key. A transfer then runs as a chain: SendFolder creates a package, starts its task and
 * polls the record, and StartDownload looks up the package id in that finished upload. The
 * database check at the end stands apart and reads the file on disk.
 */
#include "ProgramLocalApi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include "HttpsCall.h"
#include "Poll.h"
#include "StuckLimits.h"

namespace nrx::test {

std::string Answer::Describe() const {
    return "answered in " + std::to_string(took.count()) + " ms, curl code " +
           std::to_string(curlCode) + ", status " + std::to_string(status) + ", body " +
           QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

Answer LocalApi::Call(const std::string& method, const std::string& path, const QJsonObject& body,
                      const std::string& origin, std::chrono::milliseconds timeout) const {
    HttpsRequest request;
    request.method = method;
    request.url = run_.LocalApiBase() + path;
    request.caFile = (ProgramRun::DataFolder() + "/localapi-ca.crt").toStdString();
    request.headers = {"active-key: " + key, "Content-Type: application/json"};
    // An empty origin leaves the header out altogether rather than sending it blank.
    if (!origin.empty()) request.headers.push_back("Origin: " + origin);
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    // A GET goes out without a body; any other method sends at least "{}", since an empty object
    // still serialises to that.
    request.sendBody = method != "GET";
    request.timeoutMs = static_cast<long>(timeout.count());
    // The clock spans only the HTTPS call, so building the request and parsing the JSON don't
    // count towards the time compared with a limit.
    const auto start = std::chrono::steady_clock::now();
    const HttpsAnswer answer = CallHttps(request);
    Answer result;
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    result.curlCode = answer.curlCode;
    result.status = answer.status;
    // After a transport failure the body stays empty, and so it does when the reply is not a JSON
    // object. In both cases error() falls back to -1, which keeps them apart from the 0 of
    // success.
    if (answer.curlCode == 0)
        result.body = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
    return result;
}

Answer LocalApi::SignIn(int isForce, const QString& token) {
    const Answer active = Call("POST", "active",
                               {{"protocol", "http"},
                                {"domain", QString::fromStdString(run_.serverHost())},
                                {"port", run_.server().RestPort()},
                                {"token", token},
                                {"isForce", isForce}},
                               run_.ServerUrl());
    // A refused activation leaves the earlier key in place, so a test can go on calling with it.
    if (active.error() == 0) key = active.body.value("activeKey").toString().toStdString();
    return active;
}

std::vector<int> LocalApi::Polls(const QString& taskType, const QString& taskId) const {
    std::vector<int> errors;
    const std::string type = taskType.toStdString();
    const std::string id = taskId.toStdString();
    for (const std::string& path :
         {"task-list?taskType=" + type, "task?taskType=" + type + "&taskId=" + id,
          "file-list?taskType=" + type + "&taskId=" + id}) {
        const Answer poll = Call("GET", path);
        // A slow poll is recorded as a test failure without ending the loop, so the result still
        // has one error per path, in the order listed.
        EXPECT_LT(poll.took, kStuckLimit) << path;
        errors.push_back(poll.error());
    }
    return errors;
}

Answer LocalApi::SetDownloadOptions(const std::string& folder, int smallFileUnit) const {
    return Call("POST", "options",
                {{"downloadDir", QString::fromStdString(folder)},
                 {"subDirAccount", false},
                 {"subDirSender", false},
                 {"subDirWorkspace", false},
                 {"smallFileUnit", smallFileUnit}});
}

QJsonObject LocalApi::Task(const QString& taskType, const QString& taskId) const {
    return Call("GET",
                "task?taskType=" + taskType.toStdString() + "&taskId=" + taskId.toStdString())
        .body;
}

bool LocalApi::WaitTaskState(const QString& taskType, const QString& taskId, int state,
                             std::chrono::seconds limit) const {
    // A failed call has no taskState and reads as 0, which differs from kTaskFinished (2), so
    // polling goes on through it until the limit.
    return PollUntil([&] { return Task(taskType, taskId).value("taskState").toInt() == state; },
                     limit);
}

QString LocalApi::SendFolder(const std::string& folder, const QString& title) const {
    const Answer package = Call("POST", "package",
                                {{"projectId", "project-1"},
                                 {"title", title},
                                 {"folderNames", QJsonArray{QString::fromStdString(folder)}},
                                 {"new-task", 1}});
    const QString id = package.body.value("taskId").toString();
    // The order matters: the task is started only if the package was accepted, and waited for only
    // if the start succeeded. A refusal therefore returns at once instead of using up the wait's
    // limit.
    if (package.error() != 0 ||
        Call("POST", "start-task", {{"taskType", "upload"}, {"taskId", id}}).error() != 0 ||
        !WaitTaskState("upload", id, kTaskFinished))
        return QString();
    return id;
}

QString LocalApi::StartDownload(const QString& uploadId) const {
    const Answer download = Call("POST", "task",
                                 {{"taskType", "download"},
                                  {"pkgId", Task("upload", uploadId).value("packageId")},
                                  {"start", 1}});
    return download.error() == 0 ? download.body.value("taskId").toString() : QString();
}

bool TaskDatabaseIsWhole() {
    const QString path = ProgramRun::TaskRecordDb();
    if (path.isEmpty()) return true;
    bool whole = false;
    {
        // The inner block makes the query and the connection handle go out of scope before
        // removeDatabase, because Qt requires that no handle or query still uses a connection when
        // it is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "task-record-check");
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery check(db);
            // SQLite answers a sound database with a single row "ok" and a damaged one with rows
            // describing the problems, so the first row decides. A file that can't be opened
            // leaves the result false.
            whole = check.exec("PRAGMA integrity_check") && check.next() &&
                    check.value(0).toString() == "ok";
        }
    }
    QSqlDatabase::removeDatabase("task-record-check");
    return whole;
}

}  // namespace nrx::test
