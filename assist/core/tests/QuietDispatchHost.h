// A dispatch host that answers as a signed-in user "demo" with nothing to count: for tests
// that run real dispatchers without a core.
#pragma once

#include "dispatch/DispatchHost.h"

class QuietDispatchHost final : public DispatchHost {
public:
    bool IsOutNetwork() override { return false; }
    QString GetCurrentUserName() override { return "demo"; }
    bool GetSubDirAccount() override { return false; }
    bool GetSubDirWorkspace() override { return false; }
    bool GetSubDirSender() override { return false; }
    int GetFileAbnormalNum(const QString&) override { return 0; }
    void NewAbnormalFile(const QString&) override {}
    void RemoveAbnormalFile(const QString&) override {}
    void AddTaskBitRate(const QString&, qint32) override {}
};
