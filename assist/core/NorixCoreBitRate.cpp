// The bit-rate history of the session's tasks: samples in memory while a task transfers,
// one file per finished task in the folder of the session's server domain. A file is read
// only for a task id the task database knows.
#include "core/NorixCore.h"

#include "core/TaskService.h"

void NorixCore::AddTaskBitRate(const QString& taskId, qint32 bitRate) {
    m_TaskBitRates.AddSample(taskId, bitRate);
}

QString NorixCore::SessionDomain() {
    QMutexLocker lock(&m_mutex_state);
    return m_Domain;
}

void NorixCore::SaveBitRate(const QString& taskID) {
    m_TaskBitRates.SaveBitRate(SessionDomain(), taskID);
}

int NorixCore::ReadBitRate(const QString& taskID, int start, int& cycle,
                           QVector<qint32>& samples) {
    return m_TaskBitRates.ReadBitRate(SessionDomain(), taskID, start, cycle, samples,
                                      [this](const QString& id) { return m_Tasks->IsKnownTask(id); });
}
