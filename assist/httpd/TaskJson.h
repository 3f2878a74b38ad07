// The web page sees tasks and their files only as these JSON objects, written field by field
// from the dispatchers' snapshot records. Texts become strings ("" when empty), whole numbers
// plain integers, and "percent" the double its 32-bit float widens to.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>

#include "dispatch/DispatchRecords.h"

// A task object; "tgPath" only for a task a gate made; "transferFlag" only when asked for
// (the task list has it, the single-task reply and the keep-alive poll do not).
QJsonObject TaskObject(const RealTimeTask& task, bool withTransferFlag);
QJsonObject FileObject(const RealTimeFile& file);

// {"error", "totalNum", "tasks": [task objects with "transferFlag"]}, in list order.
QByteArray make_task_list_json(int error, int totalNum, const QList<RealTimeTask>& tasks);
// "error" and every member of the task object but "transferFlag", whatever `error` says.
QByteArray make_task_json(int error, const RealTimeTask& task);
// {"error", "files": [file objects]}, in list order.
QByteArray make_file_list_json(int error, const QList<RealTimeFile>& files);
