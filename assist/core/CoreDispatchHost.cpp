#include "core/CoreDispatchHost.h"

#include "core/NorixCore.h"

bool CoreDispatchHost::IsOutNetwork() {
    return NorixCore::IsOutNetwork();
}

QString CoreDispatchHost::GetCurrentUserName() {
    return m_Core.GetCurrentUserName();
}

bool CoreDispatchHost::GetSubDirAccount() {
    return m_Core.GetSubDirAccount();
}

bool CoreDispatchHost::GetSubDirWorkspace() {
    return m_Core.GetSubDirWorkspace();
}

bool CoreDispatchHost::GetSubDirSender() {
    return m_Core.GetSubDirSender();
}

int CoreDispatchHost::GetFileAbnormalNum(const QString& fileId) {
    return m_Core.GetFileAbnormalNum(fileId);
}

void CoreDispatchHost::NewAbnormalFile(const QString& fileId) {
    m_Core.NewAbnormalFile(fileId);
}

void CoreDispatchHost::RemoveAbnormalFile(const QString& fileId) {
    m_Core.RemoveAbnormalFile(fileId);
}

void CoreDispatchHost::AddTaskBitRate(const QString& taskId, qint32 bitRate) {
    m_Core.AddTaskBitRate(taskId, bitRate);
}
