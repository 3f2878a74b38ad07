// The program's local API in front of a core on the real kit, signed in to a development
// server started for the test: requests go through real HTTPS while the test's thread
// serves the GUI thread's events, and the file dialogs answer with the files the test
// chose. Downloads land straight in the download folder.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DevServerProcess.h"
#include "FixedChooser.h"
#include "core/NorixCore.h"
#include "httpd/NorixHttpd.h"

class LiveCoreFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // One request with the session's key; the JSON object it answered (empty when none).
    QJsonObject Call(const std::string& method, const std::string& pathAndQuery,
                     const QJsonObject& body = QJsonObject());
    // The same with the body as text; the reply's body.
    std::string CallText(const std::string& method, const std::string& pathAndQuery,
                         const std::string& body);
    // Serves events until done() holds or `seconds` pass; whether it holds.
    static bool WaitFor(const std::function<bool()>& done, int seconds = 90);
    // Runs this thread's event loop for about ms milliseconds.
    static void ServeEvents(int ms);
    // Local files of the given sizes under the work folder, their bytes drawn from seeds.
    QStringList MakeFiles(const QString& prefix, const QList<int>& sizes);
    // A package of the files whose upload task stays stopped; its task reply.
    QJsonObject StoppedPackage(const QStringList& files);
    // The file ids of a task, in the task's order.
    QStringList FileIds(const char* taskType, const QString& taskId);
    // The ids of the queued unfinished tasks of a direction, in queue order.
    QStringList QueuedTaskIds(const char* taskType);
    QString TaskDbPath() const;

    std::vector<std::string> serverArgs;  // more arguments of the development server
    QTemporaryDir work;
    QString downloads;
    std::unique_ptr<nrx::test::DevServerProcess> server;
    std::unique_ptr<NorixCore> core;
    std::unique_ptr<NorixHttpd> httpd;
    FixedChooser chooser;
    QString activeKey;
};

// The members of a JSON array of strings, in order.
QStringList Strings(const QJsonValue& array);
