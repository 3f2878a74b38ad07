// The user's token and what the page sends stay out of standard output and the trace log.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "ActiveCoreFixture.h"
#include "base/TraceDebug.h"

namespace {

class SecretsOutOfLogsTest : public ActiveCoreFixture {
protected:
    static QByteArray TraceLog() {
        // The log is closed before its files are read and joined into one text, so a single search
        // covers them all.
        CloseTraceLog();
        QByteArray all;
        const QDir folder(appData() + "/msg");
        for (const QString& name : folder.entryList(QDir::Files)) {
            QFile file(folder.filePath(name));
            if (file.open(QIODevice::ReadOnly)) all += file.readAll();
        }
        return all;
    }
};

TEST_F(SecretsOutOfLogsTest, TheTokenAndRequestBodiesAreNeverWritten) {
    // The fixture's session is ended first, so that the activation below starts a new one with
    // this test's token.
    ASSERT_EQ(core_->CloseActiveApp(0), 0);
    // The searches look for the middle part only, so a shortened token would be found too.
    const char token[] = "tok-5EC4E7-user-token";
    QString version;
    int taskNumber = 0;
    testing::internal::CaptureStdout();
    const int activated =
        core_->ActiveApp(1, "127.0.0.1", 8443, token, 0, 0, version, activeKey_, taskNumber);
    // Fetched before the ASSERT below, which could otherwise leave the test with the capture still
    // running.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(activated, 0);
    // Shows that the activation did print its line; without it, the next check would also pass on
    // empty output.
    EXPECT_NE(printed.find("NorixCore::ActiveApp"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("5EC4E7"), std::string::npos) << printed;

    struct Row {
        const char* method;
        const char* path;
        std::string body;
        const char* logged;  // what the trace log says instead of the body
    };
    // The logged sizes are the exact lengths of the bodies, 60 and 66 bytes, so changing a body
    // means changing its number.
    const Row rows[] = {
        {"POST", "/norix/local/v1/task",
         R"({"taskType":"upload","start":0,"fileIds":["B0DY-task-file"]})",
         "HandleNewTask body 60 bytes"},
        {"PUT", "/norix/local/v1/drag-files",
         R"([{"fileName":"B0DY-dropped.txt","lastModifiedTime":1700000000000}])",
         "PUT drag-files body 66 bytes"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Call(row.method, row.path, row.body).status, 200) << row.path;
    }
    const QByteArray log = TraceLog();
    // Proves that the requests reached the log before their content is looked for in it.
    for (const Row& row : rows) EXPECT_TRUE(log.contains(row.logged)) << row.path;
    EXPECT_FALSE(log.contains("B0DY")) << log.toStdString();
    EXPECT_FALSE(log.contains("5EC4E7"));
}

}  // namespace
