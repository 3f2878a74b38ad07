#include "core/CoreDispatchHost.h"

#include "core/SessionHost.h"
#include "core/UserSession.h"

bool CoreDispatchHost::IsOutNetwork() {
    return UserSession::IsOutNetwork();
}

QString CoreDispatchHost::GetCurrentUserName() {
    return m_Session.GetCurrentUserName();
}

bool CoreDispatchHost::GetSubDirAccount() {
    return m_Host.SessionSettings().subDirAccount;
}

bool CoreDispatchHost::GetSubDirWorkspace() {
    return m_Host.SessionSettings().subDirWorkspace;
}

bool CoreDispatchHost::GetSubDirSender() {
    return m_Host.SessionSettings().subDirSender;
}

int CoreDispatchHost::GetFileAbnormalNum(const QString& fileId) {
    return m_Session.GetFileAbnormalNum(fileId);
}

void CoreDispatchHost::NewAbnormalFile(const QString& fileId) {
    m_Session.NewAbnormalFile(fileId);
}

void CoreDispatchHost::RemoveAbnormalFile(const QString& fileId) {
    m_Session.RemoveAbnormalFile(fileId);
}

void CoreDispatchHost::AddTaskBitRate(const QString& taskId, qint32 bitRate) {
    m_Session.AddTaskBitRate(taskId, bitRate);
}
