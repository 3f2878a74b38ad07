// The rate samples of each task while it transfers, and one small JSON file per task once
// it finished: <app data>/bitrate/<server domain>/<task id>, {"bitrate":[...],"cycle":2000}.
// Every access to the samples holds the history's own lock, apart from any lock of the
// core or the dispatchers that the callers hold.
#pragma once

#include <QMap>
#include <QString>
#include <QVector>

#include <functional>
#include <mutex>

class BitRateHistory {
public:
    // Whether the task database knows a task id; files are read or deleted only then.
    using KnownTask = std::function<bool(const QString& taskId)>;

    // The sampling cycle of the snapshot refresh, in milliseconds.
    static constexpr int kCycleMs = 2000;

    void Clear();
    void AddSample(const QString& taskId, qint32 bitRate);
    // Writes the task's samples to its file (a new file that takes the place of the old one
    // whole) and forgets them; nothing without samples. Samples stay in memory when the file
    // cannot be written or something other than a file stands in its place, which is
    // reported in the way (StoredFile.h).
    void SaveBitRate(const QString& domain, const QString& taskId);
    // The samples from index start on (all for a negative start): from memory, else from
    // the task's file, never opened unless it is one. 0, or 3 when neither holds the task's
    // history.
    int ReadBitRate(const QString& domain, const QString& taskId, int start, int& cycle,
                    QVector<qint32>& samples, const KnownTask& known);
    // Forgets the task's samples and deletes its file.
    void RemoveBitRate(const QString& domain, const QString& taskId, const KnownTask& known);

    // The task's file; empty when the domain or the task id cannot name one safely.
    static QString FilePath(const QString& domain, const QString& taskId);

private:
    std::mutex m_mutex;
    QMap<QString, QVector<qint32>> m_TaskBitRates;
};
