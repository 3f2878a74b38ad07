// The task bit-rate route over the core's history: live samples, the file a finished task
// leaves, and files read only for tasks the session's task database knows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "ActiveCoreFixture.h"
#include "dispatch/DispatchRecords.h"
#include "dispatch/NorixDao.h"
#include "httpd/JsonBody.h"
#include "httpd/LocationRoutes.h"

namespace {

class BitRateRouteTest : public ActiveCoreFixture {
protected:
    QByteArray List(const char* taskId, const char* start) {
        connection_info_struct request;
        request.query.insert("taskId", taskId);
        request.query.insert("taskType", "upload");
        if (start) request.query.insert("start", start);
        return HandleGetTaskbitrateList(context(), request).body;
    }
    static QString Folder() { return appData() + "/bitrate/127.0.0.1"; }
    // A row in the session's task database, as task creation leaves it.
    static void Store(const QString& taskId) {
        NorixDao dao(appData() + "/u42/data/4/task_record.db",
                     appData() + "/u42/data/4/file_record.db");
        DispatchTask task;
        task.task_id = taskId;
        ASSERT_TRUE(dao.InsertDispatchTask(&task));
    }
    static void Write(const QString& taskId, const QByteArray& content) {
        QDir().mkpath(Folder());
        QFile file(Folder() + "/" + taskId);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
};

TEST_F(BitRateRouteTest, LiveSamplesThenTheFileTheFinishedTaskLeaves) {
    EXPECT_EQ(List("T1", "0"), make_error_json(3)) << "never transferred, no file";
    core_->AddTaskBitRate("T1", 1200);
    core_->AddTaskBitRate("T1", 800);
    const QByteArray all =
        R"({"bitrate":[1200,800],"cycle":2000,"error":0,"taskId":"T1","taskType":"upload"})";
    EXPECT_EQ(List("T1", "0"), all);
    EXPECT_EQ(List("T1", "abc"), all);
    EXPECT_EQ(List("T1", nullptr), all);
    EXPECT_EQ(List("T1", "-5"), all);
    EXPECT_EQ(List("T1", "1"),
              R"({"bitrate":[800],"cycle":2000,"error":0,"taskId":"T1","taskType":"upload"})");
    EXPECT_EQ(List("T1", "2"),
              R"({"bitrate":[],"cycle":2000,"error":0,"taskId":"T1","taskType":"upload"})");

    Store("T1");
    emit core_->event_task("T1", 0, UploadTaskFinished, 0);  // reaches the core queued
    const QString path = Folder() + "/T1";
    while (!QFile::exists(path)) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(R"({"bitrate":[1200,800],"cycle":2000})"));
    EXPECT_EQ(List("T1", "0"), all) << "read back from the file";

    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(List("T1", "0"), make_error_json(3));
}

TEST_F(BitRateRouteTest, StoredFilesAnswerForKnownTasksOnly) {
    Write("T2", R"({"bitrate":[5,4294967297],"cycle":500})");
    EXPECT_EQ(List("T2", "0"), make_error_json(3)) << "no task T2 in the database";
    Store("T2");
    EXPECT_EQ(List("T2", "0"),
              R"({"bitrate":[5,1],"cycle":500,"error":0,"taskId":"T2","taskType":"upload"})");

    Store("T3");
    Write("T3", R"({"bitrate":[7]})");
    EXPECT_EQ(List("T3", "0"),
              R"({"bitrate":[7],"cycle":2000,"error":0,"taskId":"T3","taskType":"upload"})");
    Write("T3", "[1,2]");
    EXPECT_EQ(List("T3", "0"),
              R"({"bitrate":[],"cycle":2000,"error":0,"taskId":"T3","taskType":"upload"})");
    Write("T3", "not json");
    EXPECT_EQ(List("T3", "0"), make_error_json(3));

    // Deleting the upload task takes its file along.
    Write("T3", R"({"bitrate":[7],"cycle":2000})");
    EXPECT_EQ(core_->DeleteUploadTasks({"T3"}), 0);
    EXPECT_FALSE(QFile::exists(Folder() + "/T3"));
    EXPECT_TRUE(QFile::exists(Folder() + "/T2"));
}

}  // namespace
