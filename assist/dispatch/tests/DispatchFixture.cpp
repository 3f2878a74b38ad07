/*
 * Builds one dispatcher on the scripted kit and takes it down again. The constructor clears the
 * kit's shared state, then opens the handle and the dao. Make has to run before the helpers that
 * go through the dispatcher. From then on kit events reach it through the bridge registered on the
 * handle, and its task events end up in the recorder.
 */
#include "DispatchFixture.h"

#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

using nrx::fakekit::FakeKit;

DispatchFixture::DispatchFixture() {
    FakeKit::reset();
    handle = NRXC_Open(0, "127.0.0.1", 1);
    dao =
        std::make_unique<NorixDao>(dir.path() + "/task_record.db", dir.path() + "/file_record.db");
}

DispatchFixture::~DispatchFixture() {
    // The dispatcher goes first because its thread uses the handle and the dao.
    dispatch.reset();
    NRXC_Close(handle);
    FakeKit::reset();
}

void DispatchFixture::Make(int direction, int limit, const QString& downloadDir) {
    if (direction == NRX_UPLOAD) {
        dispatch = std::make_unique<NorixUploadDispatch>(&host, handle, dao.get(), limit);
        bridge = std::make_unique<EventBridge>(&host, dispatch.get(), nullptr);
    } else {
        dispatch =
            std::make_unique<NorixDownloadDispatch>(&host, handle, dao.get(), limit, downloadDir);
        bridge = std::make_unique<EventBridge>(&host, nullptr, dispatch.get());
    }
    recorder = std::make_unique<EventRecorder>(dispatch.get());
    NRXC_RegistNotifier(handle, &EventBridge::Notify, bridge.get());
}

void DispatchFixture::AddStarted(DispatchTask* task) {
    // Copied before the append, because from then on the dispatcher's thread works on the task
    // too.
    const QString id = task->task_id;
    dao->InsertDispatchTask(task);
    dispatch->AppendDispatchTask(task);
    dispatch->StartDispatchTask(id);
}

QStringList DispatchFixture::CalledWith(const std::string& function) {
    QStringList first;
    for (const nrx::fakekit::KitCall& call : FakeKit::callsTo(function))
        first << QString::fromStdString(call.args.empty() ? std::string() : call.args[0]);
    return first;
}

QList<int> DispatchFixture::FileStates(const QString& taskId) {
    QList<RealTimeFile> files;
    dispatch->GetRealTimeFileList(taskId, files);
    QList<int> states;
    for (const RealTimeFile& file : files) states << file.fileState;
    return states;
}

int DispatchFixture::TaskState(const QString& taskId) {
    QList<RealTimeTask> tasks;
    dispatch->GetRealTimeTaskList(tasks);
    for (const RealTimeTask& task : tasks) {
        if (task.taskId == taskId) return task.taskState;
    }
    // Reached when the task is not in the queue, for instance once it has finished.
    return -1;
}
