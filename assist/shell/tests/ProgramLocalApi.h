// The running program's local API as a program of the same user (the server's page) calls
// it, and the checks of what the program left in its data folder.
#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <string>
#include <vector>

#include "ProgramRun.h"

namespace nrx::test {

// A task's state once it has finished.
constexpr int kTaskFinished = 2;

struct Answer {
    QJsonObject body;  // empty when no answer came
    std::chrono::milliseconds took{};
    int curlCode = 0;  // how the call ended: 0 when an answer came
    long status = 0;   // the HTTP status, 0 when none came
    int error() const { return body.value("error").toInt(-1); }
    // How the call went, for a failure's message.
    std::string Describe() const;
};

class LocalApi {
public:
    explicit LocalApi(const ProgramRun& run) : run_(run) {}

    // `origin`, when given, goes out as the request's Origin (the activation needs the
    // server's). Gives up after `timeout` without an answer.
    Answer Call(const std::string& method, const std::string& path,
                const QJsonObject& body = QJsonObject(), const std::string& origin = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Signs in with the development server's demo token, as the server's login page does,
    // to the server by the name the program knows it by; the activation's answer. The active key is
    // kept for the calls that follow.
    Answer SignIn(int isForce = 0, const QString& token = "demo-token");
    // The page's polls of one task, each answered within 2 s; their errors.
    std::vector<int> Polls(const QString& taskType, const QString& taskId) const;
    // Downloads go into `folder` itself (no folders per account, sender or workspace);
    // files below `smallFileUnit` bytes travel merged.
    Answer SetDownloadOptions(const std::string& folder, int smallFileUnit) const;
    // The task's record as the page reads it.
    QJsonObject Task(const QString& taskType, const QString& taskId) const;
    // True once the task reaches `state` within `limit`: by default far longer than the tests'
    // transfers take beside other tests on two busy cores (one upload of 12 MiB took over 60 s).
    bool WaitTaskState(const QString& taskType, const QString& taskId, int state,
                       std::chrono::seconds limit = std::chrono::seconds(120)) const;
    // Uploads the folder as a new package and waits until the upload has finished; the
    // upload task's id, empty when it did not finish.
    QString SendFolder(const std::string& folder, const QString& title) const;
    // Starts a download of the upload's package; the download task's id, empty when refused.
    QString StartDownload(const QString& uploadId) const;

    std::string key;

private:
    const ProgramRun& run_;
};

// The user's task_record.db passes SQLite's integrity check; true also when no session
// made one yet.
bool TaskDatabaseIsWhole();

}  // namespace nrx::test
