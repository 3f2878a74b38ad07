// What the dispatcher tests share: a fake core, a recorder of task events, a notifier that
// turns kit events into the dispatcher calls the core's event callback makes, and tasks
// made the way task creation makes them.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "NorixKit.h"
#include "dispatch/DispatchHost.h"
#include "dispatch/DispatchRecords.h"

class NorixDispatch;

class FakeHost : public DispatchHost {
public:
    bool IsOutNetwork() override { return outNetwork.load(); }
    QString GetCurrentUserName() override;
    bool GetSubDirAccount() override { return subDirAccount.load(); }
    bool GetSubDirWorkspace() override { return subDirWorkspace.load(); }
    bool GetSubDirSender() override { return subDirSender.load(); }
    int GetFileAbnormalNum(const QString& fileId) override;
    void NewAbnormalFile(const QString& fileId) override;
    void RemoveAbnormalFile(const QString& fileId) override;
    void AddTaskBitRate(const QString& taskId, qint32 bitRate) override;

    void SetUserName(const QString& name);
    std::map<QString, std::vector<qint32>> BitRates();

    std::atomic<bool> outNetwork{false};
    std::atomic<bool> subDirAccount{false};
    std::atomic<bool> subDirWorkspace{false};
    std::atomic<bool> subDirSender{false};

private:
    std::mutex mutex_;
    QString userName_;
    std::map<QString, int> failures_;
    std::map<QString, std::vector<qint32>> bitRates_;
};

struct TaskEventRecord {
    QString taskId;
    int paramint;
    int event;
    int error;
};

// Every event_task of a dispatcher, recorded on the emitting thread.
class EventRecorder {
public:
    explicit EventRecorder(NorixDispatch* dispatch);
    std::vector<TaskEventRecord> Events();
    // Blocks until done(events) holds, at most seconds; false on time-out.
    bool WaitUntil(const std::function<bool(const std::vector<TaskEventRecord>&)>& done,
                   int seconds = 20);
    // The last event of a task, or -1.
    int LastEvent(const QString& taskId);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<TaskEventRecord> events_;
};

// The kit's file events turned into dispatcher calls as the core's event callback makes
// them: starts, data complete, verified, and stops retried (16, 18 and counted codes) or
// final (0, 19 and the codes no retry mends). Register Notify with the kit.
class EventBridge {
public:
    EventBridge(FakeHost* host, NorixDispatch* upload, NorixDispatch* download)
        : host_(host), upload_(upload), download_(download) {}
    static int Notify(void* handle, int event, void* info, void* user);

private:
    void Stop(NorixDispatch* dispatch, const QString& fileId, int code);

    FakeHost* host_;
    NorixDispatch* upload_;
    NorixDispatch* download_;
};

// A task as task creation makes it: every file Stopped and marked changed. File ids are
// the task id followed by "-f" and the file's index.
DispatchTask* NewTestTask(const QString& taskId, int type, int files, uint64_t fileSize = 1000);

// Blocks until pred holds, checking every millisecond, at most seconds; false on time-out.
bool WaitFor(const std::function<bool()>& pred, int seconds = 20);
