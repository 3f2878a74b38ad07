// What a dispatcher asks of the core that made it: the network state, the user and the
// download sub-folder settings, the per-file retry counters and the per-task bit-rate
// history. The core implements it; tests give a fake.
#pragma once

#include <QString>
#include <QtGlobal>

class DispatchHost {
public:
    virtual ~DispatchHost() = default;

    // True while the kit reports the server unreachable.
    virtual bool IsOutNetwork() = 0;
    // The signed-in user's name; may be empty.
    virtual QString GetCurrentUserName() = 0;
    // Whether downloads go into account, workspace and sender sub-folders.
    virtual bool GetSubDirAccount() = 0;
    virtual bool GetSubDirWorkspace() = 0;
    virtual bool GetSubDirSender() = 0;
    // The counted failures of a file; counting one more; forgetting them.
    virtual int GetFileAbnormalNum(const QString& fileId) = 0;
    virtual void NewAbnormalFile(const QString& fileId) = 0;
    virtual void RemoveAbnormalFile(const QString& fileId) = 0;
    // One rate sample (bits per second) of a transferring task.
    virtual void AddTaskBitRate(const QString& taskId, qint32 bitRate) = 0;
};
