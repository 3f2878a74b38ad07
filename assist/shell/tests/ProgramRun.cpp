/*
 * Brings up a development server and the program as a pair and takes them down again. The
 * constructor works in dependency order: NSS database, server, server list, the caller's
 * preparation, environment, program. One port number chosen at the start goes to both sides, so
 * the server's pages and the program agree on it. StartProgram blocks until the chosen sign of
 * readiness and serves the first start and StartAgain alike. The static functions find what the
 * program left under the home folder.
 */
#include "ProgramRun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "FixedLocalPort.h"
#include "HttpsCall.h"
#include "Poll.h"

namespace nrx::test {
namespace {

void MakeUserNssDatabase() {
    const QString database = QDir::homePath() + "/.pki/nssdb";
    QDir().mkpath(database);
    const QString certutil = QStandardPaths::findExecutable("certutil");
    // QProcess::execute returns a negative number when the tool can't be started or crashes, so
    // comparing with 0 catches those cases as well as the tool's own errors.
    if (certutil.isEmpty() ||
        QProcess::execute(certutil, {"-N", "-d", "sql:" + database, "--empty-password"}) != 0) {
        throw std::runtime_error("certutil could not make the user's NSS database");
    }
}

void WriteServerList(const std::string& url) {
    QFile file(ProgramRun::DataFolder() + "/ServerConfig.xml");
    if (!QDir().mkpath(ProgramRun::DataFolder()) || !file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write the program's server list");
    }
    // The file is closed when this function returns, so the list is complete on disk before the
    // preparation step or the program reads it.
    file.write(("<ServerList><Server><Default>true</Default><Name>dev</Name><URL>" + url +
                "</URL></Server></ServerList>")
                   .c_str());
}

ProgramStart WithDebuggingPort(int remoteDebuggingPort) {
    ProgramStart start;
    start.remoteDebuggingPort = remoteDebuggingPort;
    return start;
}

}  // namespace

ProgramRun::ProgramRun(int remoteDebuggingPort)
    : ProgramRun(WithDebuggingPort(remoteDebuggingPort)) {}

std::string ProgramRun::ServerUrl() const {
    return "http://" + start_.serverHost + ":" + std::to_string(server_->RestPort());
}

ProgramRun::ProgramRun(const ProgramStart& start) : start_(start), localApiPort_(FixedLocalPort()) {
    MakeUserNssDatabase();
    DevServerConfig config;
    config.extraArgs = {"--local-api-port", std::to_string(localApiPort_)};
    config.extraArgs.insert(config.extraArgs.end(), start_.serverArgs.begin(),
                            start_.serverArgs.end());
    // The server must exist before the list is written, because the address in the list contains
    // its REST port.
    server_ = std::make_unique<DevServerProcess>(config);
    WriteServerList(ServerUrl());
    if (start_.prepare) start_.prepare();

    // The variables are set before the child starts, since a process receives its environment at
    // launch and later changes here would not reach it.
    qputenv("NORIX_LOCAL_API_PORT", QByteArray::number(localApiPort_));
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (start_.remoteDebuggingPort != 0) {
        qputenv("NORIX_REMOTE_DEBUGGING_PORT", QByteArray::number(start_.remoteDebuggingPort));
    }
    StartProgram();
}

void ProgramRun::StartProgram() {
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{NRX_ASSIST_PROGRAM});
    if (!start_.waitForPage) {
        // The local API's first answer: the start is over.
        const std::string ca = (DataFolder() + "/localapi-ca.crt").toStdString();
        const bool answered = PollUntil(
            [&] {
                // Each attempt may take 2 s and is followed by a 50 ms pause, so refused
                // connections during start-up don't turn into a busy loop.
                HttpsRequest request;
                request.url = LocalApiBase() + "app";
                request.caFile = ca;
                request.timeoutMs = 2000;
                if (CallHttps(request).status == 200) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            },
            std::chrono::seconds(60));
        if (!answered) throw std::runtime_error("the program's local API did not answer");
        return;
    }
    std::string line;
    // Skips other output until the load is reported. The prefix ends the loop for either result,
    // and the exact comparison below accepts only "Slot_LoadUrlFinish 1"; a line ending in 0, or
    // output that ends early, throws.
    while (program_->ReadLine(&line) && line.rfind("Slot_LoadUrlFinish", 0) != 0) {
    }
    if (line != "Slot_LoadUrlFinish 1")
        throw std::runtime_error("the program did not load its page");
}

void ProgramRun::StartAgain() {
    // The old instance has to be stopped first, as it holds the user's lock and a second one would
    // end at once.
    program_->Stop(SIGTERM);
    StartProgram();
}

bool ProgramRun::ReadUpTo(const std::string& start) {
    std::string line;
    // Lines read here are consumed, so a later call continues after the matching line and can't
    // find an earlier one again.
    while (program_->ReadLine(&line)) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

ProgramRun::~ProgramRun() {
    // Stopping here, before the members are destroyed, lets the program end while its server is
    // still running.
    program_->Stop(SIGTERM);
}

std::string ProgramRun::LocalApiBase() const {
    // The base ends in a slash, so callers append "app" or "task", not "/app".
    return "https://127.0.0.1:" + std::to_string(localApiPort_) + "/norix/local/v1/";
}

QString ProgramRun::DataFolder() {
    return QDir::homePath() + "/.local/share/NorixAssist";
}

QString ProgramRun::DownloadedFolder(const QString& name) {
    QDirIterator found(QDir::homePath() + "/Downloads", {name}, QDir::Dirs,
                       QDirIterator::Subdirectories);
    // Returns the first match found; when several subfolders hold the same name, the order of the
    // search decides.
    return found.hasNext() ? found.next() : QString();
}

QString ProgramRun::TaskRecordDb() {
    QDirIterator found(DataFolder(), {"task_record.db"}, QDir::Files, QDirIterator::Subdirectories);
    return found.hasNext() ? found.next() : QString();
}

QString ProgramRun::SignedInUserId() {
    // For <user>/data/4/task_record.db, dir() is "4", and two steps up lead through "data" to
    // <user>, whose name is the id. Call it only once a session has made the database.
    QDir records = QFileInfo(TaskRecordDb()).dir();  // <user>/data/4
    records.cdUp();
    records.cdUp();
    return records.dirName();
}

}  // namespace nrx::test
