// The core as its dispatchers see it: a thin forwarder, so that the core's own interface
// (its static network flag) stays as it is.
#pragma once

#include "dispatch/DispatchHost.h"

class NorixCore;

class CoreDispatchHost final : public DispatchHost {
public:
    explicit CoreDispatchHost(NorixCore& core) : m_Core(core) {}

    bool IsOutNetwork() override;
    QString GetCurrentUserName() override;
    bool GetSubDirAccount() override;
    bool GetSubDirWorkspace() override;
    bool GetSubDirSender() override;
    int GetFileAbnormalNum(const QString& fileId) override;
    void NewAbnormalFile(const QString& fileId) override;
    void RemoveAbnormalFile(const QString& fileId) override;
    void AddTaskBitRate(const QString& taskId, qint32 bitRate) override;

private:
    NorixCore& m_Core;
};
