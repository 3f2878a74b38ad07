/*
 * Writes the snapshot records of tasks and files as the JSON the web page reads. TaskObject and
 * FileObject copy the fields one by one and nest the shared figures from TransferObject; the make_
 * functions add the error code, gather lists into arrays and print the result through Compact.
 * QJsonObject keeps its keys sorted, so the order of the fields in the code does not show in the
 * text.
 */
#include "httpd/TaskJson.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// JSON numbers are doubles here: whole values are written plainly up to 2^53.
QJsonValue Number(uint64_t value) {
    // QJsonValue has no unsigned 64-bit constructor, so the cast picks one. Above 2^53 it rounds:
    // 9007199254740993 becomes 9007199254740992.
    return QJsonValue(static_cast<double>(value));
}
QJsonValue Number(int64_t value) {
    // Where int64_t is long and qint64 is long long, the call without the cast would be ambiguous.
    return QJsonValue(static_cast<qint64>(value));
}
QJsonValue Number(int value) {
    return QJsonValue(value);
}

// The nine transfer figures, the same for a task and for a file.
template <typename Record>
QJsonObject TransferObject(const Record& record) {
    return QJsonObject{
        {"startTime", Number(record.startTime)},
        {"finishTime", Number(record.finishTime)},
        {"lastTime", Number(record.lastTime)},
        {"totalPauseTime", Number(record.totalPauseTime)},
        {"durationTime", Number(record.durationTime)},
        {"remainTime", Number(record.remainTime)},
        {"finishSize", Number(record.finishSize)},
        {"bitrate", Number(record.bitrate)},
        {"percent", static_cast<double>(record.percent)},
    };
}

QByteArray Compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

QJsonObject TaskObject(const RealTimeTask& task, bool withTransferFlag) {
    QJsonObject object{
        {"taskId", task.taskId},
        {"taskName", task.taskName},
        {"taskType", Number(task.taskType)},
        {"taskSize", Number(task.taskSize)},
        {"taskBuildTime", Number(task.taskBuildTime)},
        {"taskFinishTime", Number(task.taskFinishTime)},
        {"packageId", task.packageId},
        {"title", task.title},
        {"projectId", task.projectId},
        {"projectName", task.projectName},
        {"fileNum", Number(task.fileNum)},
        {"fileNumFile", Number(task.fileNumFile)},
        {"taskState", Number(task.taskState)},
    };
    if (!task.tgPath.isEmpty()) object.insert("tgPath", task.tgPath);
    if (withTransferFlag) object.insert("transferFlag", Number(task.transferFlag));
    object.insert("transfer", TransferObject(task));
    return object;
}

QJsonObject FileObject(const RealTimeFile& file) {
    // "task_id" is spelled unlike the task object's "taskId"; the page sees both as written, so
    // neither can be renamed here alone.
    return QJsonObject{
        {"fileId", file.fileId},
        {"fileComposition", Number(file.fileComposition)},
        {"fileName", file.fileName},
        {"fileType", Number(file.fileType)},
        {"fileSize", Number(file.fileSize)},
        {"filePath", file.filePath},
        {"filePathAbs", file.filePathAbs},
        {"packageId", file.packageId},
        {"title", file.title},
        {"projectId", file.projectId},
        {"projectName", file.projectName},
        {"fileState", Number(file.fileState)},
        {"task_id", file.task_id},
        {"transfer", TransferObject(file)},
    };
}

QByteArray make_task_list_json(int error, int totalNum, const QList<RealTimeTask>& tasks) {
    QJsonArray array;
    for (const RealTimeTask& task : tasks) array.append(TaskObject(task, true));
    // totalNum is the caller's figure, not the array's length: a page of 20 out of 57 tasks
    // carries 57. An empty list still gives an empty "tasks" array.
    return Compact(QJsonObject{{"error", error}, {"totalNum", totalNum}, {"tasks", array}});
}

QByteArray make_task_json(int error, const RealTimeTask& task) {
    QJsonObject object = TaskObject(task, false);
    // Goes in beside the task's own members, none of which is called "error", so nothing is
    // overwritten.
    object.insert("error", error);
    return Compact(object);
}

QByteArray make_file_list_json(int error, const QList<RealTimeFile>& files) {
    QJsonArray array;
    for (const RealTimeFile& file : files) array.append(FileObject(file));
    return Compact(QJsonObject{{"error", error}, {"files", array}});
}
