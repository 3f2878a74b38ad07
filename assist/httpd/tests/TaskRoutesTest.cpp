// The task query and control routes against an active core on the fake kit with empty
// queues: the replies' shapes, the direction rule and the core's refusals.
#include <gtest/gtest.h>

#include <limits>

#include "ActiveCoreFixture.h"
#include "dispatch/DispatchRecords.h"
#include "httpd/JsonBody.h"
#include "httpd/TaskControlRoutes.h"
#include "httpd/TaskJson.h"
#include "httpd/TaskQueryRoutes.h"

namespace {

using TaskRoutesTest = ActiveCoreFixture;

connection_info_struct WithQuery(std::initializer_list<std::pair<const char*, const char*>> args) {
    connection_info_struct request;
    for (const auto& arg : args) request.query.insert(arg.first, arg.second);
    return request;
}

TEST(TaskQueryInt, ReadsDecimalsHeldToTheIntRange) {
    const std::pair<const char*, int> cases[] = {
        {"", 0},
        {"abc", 0},
        {"7", 7},
        {"-3", -3},
        {"2.5", 0},
        {"99999999999", std::numeric_limits<int>::max()},
        {"-99999999999", std::numeric_limits<int>::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueryInt(WithQuery({{"pageNum", c.first}}), "pageNum"), c.second) << c.first;
    }
}

TEST_F(TaskRoutesTest, QueriesAnswerTheirShapeForEveryDirection) {
    const QByteArray emptyList = make_task_list_json(0, 0, {});
    EXPECT_EQ(
        HandleGetTaskList(context(),
                          WithQuery({{"taskType", "upload"}, {"pageNum", "2"}, {"pageSize", "7"}}))
            .body,
        emptyList);
    EXPECT_EQ(
        HandleGetTaskList(context(), WithQuery({{"taskType", "upload"}, {"taskFinish", "1"}})).body,
        emptyList);
    EXPECT_EQ(
        HandleGetTaskList(context(), WithQuery({{"taskFinish", "1"}, {"pageSize", "100"}})).body,
        emptyList);
    EXPECT_EQ(
        HandleGetPkgTasks(context(), WithQuery({{"taskType", "download"}, {"pkgId", "P1"}})).body,
        emptyList);
    EXPECT_EQ(
        HandleGetTask(context(), WithQuery({{"taskType", "upload"}, {"taskId", "nope"}})).body,
        make_task_json(3, RealTimeTask()));
    EXPECT_EQ(
        HandleGetTask(context(), WithQuery({{"taskType", "Upload"}, {"taskId", "nope"}})).body,
        make_task_json(0, RealTimeTask()));
    EXPECT_EQ(HandleGetFileList(context(), WithQuery({{"taskId", "nope"}})).body,
              R"({"error":0,"files":[]})");

    ASSERT_EQ(core_->CloseActiveApp(0), 0);
    EXPECT_EQ(HandleGetTaskList(context(), WithQuery({{"taskType", "download"}})).body,
              make_task_list_json(1, 0, {}));
}

TEST_F(TaskRoutesTest, ControlsAnswerTheCoresCodeIgnoreOtherTypesAndRefuseOtherBodies) {
    struct Case {
        RouteHandler handler;
        const char* body;
        int error;
    };
    const Case cases[] = {
        {&HandleStartTask, R"({"taskType":"Download","taskId":"T"})", 0},
        {&HandleStartTask, R"({"taskType":"upload","taskId":"T"})", 3},
        {&HandleStartTask, R"({"taskType":"download","taskId":"T"})", 3},
        {&HandleStopTask, R"({"taskType":"upload","taskId":"T"})", 6},
        {&HandleMoveTask, R"({"taskType":"upload","taskId":"T","operation":"sideways"})", 6},
        {&HandleSetTaskIndex, R"({"taskType":"download","taskId":"T","index":3})", 6},
        {&HandleDeleteTasks, R"({"taskType":"upload","taskIds":[]})", 0},
        {&HandleDeleteFiles, R"({"taskType":"other","taskId":"T","fileIds":["F"]})", 0},
        // A body that is no JSON object is refused before the core is asked.
        {&HandleStartTask, R"([{"taskType":"upload","taskId":"T"}])", 2},
        {&HandleStopTask, "not json", 2},
        {&HandleMoveTask, "null", 2},
        {&HandleSetTaskIndex, R"("download")", 2},
        {&HandleDeleteTasks, R"({"taskType":"upload","taskIds":[])", 2},
        {&HandleDeleteFiles, "", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.handler(context(), Request(c.body)).body, make_error_json(c.error)) << c.body;
    }
}

}  // namespace
