// The task and file objects against golden texts (Qt writes members in name order).
#include <gtest/gtest.h>

#include "httpd/TaskJson.h"

namespace {

// Nearly all numbers differ from one another, so two members swapped by the writer would show up
// in the text. The finish times are left unset and must come out as 0.
RealTimeTask ATransferringDownload() {
    RealTimeTask task;
    task.taskId = "1700000000abc";
    task.taskName = "a.bin";
    task.taskType = 1;
    task.taskSize = 5000000000ULL;  // beyond 32 bits
    task.taskBuildTime = 1700000000;
    task.packageId = "p1";
    task.title = "T";
    task.projectId = "pr";
    task.projectName = "Proj";
    task.fileNum = 2;
    task.fileNumFile = 3;
    task.taskState = 1;
    task.transferFlag = 17;
    task.startTime = 1700000001;
    task.lastTime = 1700000005;
    task.totalPauseTime = 2;
    task.durationTime = 4;
    task.remainTime = 6;
    task.finishSize = 1666666666;
    task.bitrate = 8000000;
    // The float nearest to 33.33… is written after widening to double, which is why the golden
    // text reads 33.33333206176758.
    task.percent = static_cast<float>(100.0 / 3.0);
    return task;
}

// Ends before "title" because tgPath, when present, sorts between taskType and title. The tests
// add the rest themselves.
const char kTaskMembers[] =
    "\"fileNum\":2,\"fileNumFile\":3,\"packageId\":\"p1\",\"projectId\":\"pr\","
    "\"projectName\":\"Proj\",\"taskBuildTime\":1700000000,\"taskFinishTime\":0,"
    "\"taskId\":\"1700000000abc\",\"taskName\":\"a.bin\",\"taskSize\":5000000000,"
    "\"taskState\":1,\"taskType\":1,";
const char kTaskTransfer[] =
    "\"transfer\":{\"bitrate\":8000000,\"durationTime\":4,\"finishSize\":1666666666,"
    "\"finishTime\":0,\"lastTime\":1700000005,\"percent\":33.33333206176758,\"remainTime\":6,"
    "\"startTime\":1700000001,\"totalPauseTime\":2}";

TEST(TaskJson, TaskListCarriesTheTransferFlagAndKeepsTheOrder) {
    RealTimeTask second = ATransferringDownload();
    second.taskId = "second";
    // The total is passed in separately and is not the length of the list: 7 is written beside two
    // tasks.
    const QByteArray text = make_task_list_json(0, 7, {ATransferringDownload(), second});
    const std::string first = std::string("{") + kTaskMembers + "\"title\":\"T\"," + kTaskTransfer +
                              ",\"transferFlag\":17}";
    // Only the id differs between the two tasks, so the second text is the first with its
    // 13-character id replaced. Swapped tasks would then fail the comparison.
    std::string other = first;
    other.replace(other.find("1700000000abc"), 13, "second");
    EXPECT_EQ(text.toStdString(),
              "{\"error\":0,\"tasks\":[" + first + "," + other + "],\"totalNum\":7}");
    // On an error the array is still written, empty, and the total is kept.
    EXPECT_EQ(make_task_list_json(1, 5, {}), "{\"error\":1,\"tasks\":[],\"totalNum\":5}");
}

TEST(TaskJson, SingleTaskHasNoTransferFlagAndAGatePathOnlyWhenSet) {
    // The task has transferFlag 17 and an empty tgPath; the exact match proves that neither is
    // written.
    EXPECT_EQ(
        make_task_json(0, ATransferringDownload()).toStdString(),
        std::string("{\"error\":0,") + kTaskMembers + "\"title\":\"T\"," + kTaskTransfer + "}");
    RealTimeTask gate = ATransferringDownload();
    gate.tgPath = "/gates/in";
    gate.percent = 100.0f;
    const std::string text = make_task_json(0, gate).toStdString();
    // Checks the neighbours too, which pins the place of tgPath in name order.
    EXPECT_NE(text.find("\"taskType\":1,\"tgPath\":\"/gates/in\",\"title\":\"T\""),
              std::string::npos);
    // A whole percentage is written without a fraction; the comma keeps longer numbers such as
    // 100.5 from matching.
    EXPECT_NE(text.find("\"percent\":100,"), std::string::npos);
}

// Readers of the reply can rely on the members being there whatever the error: numbers are 0,
// texts are empty and the transfer object is complete. Just tgPath is left out, as for any task
// without one.
TEST(TaskJson, AFailedSingleTaskStillCarriesEveryMemberEmpty) {
    EXPECT_EQ(
        make_task_json(3, RealTimeTask()).toStdString(),
        "{\"error\":3,\"fileNum\":0,\"fileNumFile\":0,\"packageId\":\"\",\"projectId\":\"\","
        "\"projectName\":\"\",\"taskBuildTime\":0,\"taskFinishTime\":0,\"taskId\":\"\","
        "\"taskName\":\"\",\"taskSize\":0,\"taskState\":0,\"taskType\":0,\"title\":\"\","
        "\"transfer\":{\"bitrate\":0,\"durationTime\":0,\"finishSize\":0,\"finishTime\":0,"
        "\"lastTime\":0,\"percent\":0,\"remainTime\":0,\"startTime\":0,\"totalPauseTime\":0}}");
}

// The id is written as task_id here, unlike the taskId of the task objects. finishTime and percent
// are set on the file itself but belong inside "transfer", and the unset fileSize still appears as
// 0.
TEST(TaskJson, FileListWritesEachFileWithItsTaskId) {
    RealTimeFile file;
    file.fileId = "f1";
    file.fileComposition = 4;
    file.fileName = "m.dat";
    file.fileType = 1;
    file.filePath = "d/m.dat";
    file.filePathAbs = "/home/u/d/m.dat";
    file.packageId = "p1";
    file.title = "T";
    file.projectId = "pr";
    file.projectName = "Proj";
    file.fileState = 2;
    file.task_id = "1700000000abc";
    file.finishTime = 1700000009;
    file.percent = 100.0f;
    EXPECT_EQ(
        make_file_list_json(0, {file}).toStdString(),
        "{\"error\":0,\"files\":[{\"fileComposition\":4,\"fileId\":\"f1\",\"fileName\":\"m.dat\","
        "\"filePath\":\"d/m.dat\",\"filePathAbs\":\"/home/u/d/m.dat\",\"fileSize\":0,"
        "\"fileState\":2,\"fileType\":1,\"packageId\":\"p1\",\"projectId\":\"pr\","
        "\"projectName\":\"Proj\",\"task_id\":\"1700000000abc\",\"title\":\"T\","
        "\"transfer\":{\"bitrate\":0,\"durationTime\":0,\"finishSize\":0,"
        "\"finishTime\":1700000009,\"lastTime\":0,\"percent\":100,\"remainTime\":0,"
        "\"startTime\":0,\"totalPauseTime\":0}}]}");
    // An error with no files gives an empty array, not a missing member.
    EXPECT_EQ(make_file_list_json(6, {}), "{\"error\":6,\"files\":[]}");
}

}  // namespace
