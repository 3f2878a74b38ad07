// The user session as its dispatchers see it: a thin forwarder to the session (network,
// user, retry counters, bit-rate history) and to the settings it reads through its host.
#pragma once

#include "dispatch/DispatchHost.h"

class SessionHost;
class UserSession;

class CoreDispatchHost final : public DispatchHost {
public:
    CoreDispatchHost(UserSession& session, SessionHost& host) : m_Session(session), m_Host(host) {}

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
    UserSession& m_Session;
    SessionHost& m_Host;
};
