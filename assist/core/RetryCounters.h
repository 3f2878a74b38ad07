// The per-file retry counters of a session: how often each file's transfer failed in a way
// that counts, by exact file id. Every access holds the counters' own lock, apart from any
// lock of the session or the dispatchers that the callers hold.
#pragma once

#include <QList>
#include <QMutex>
#include <QString>

class RetryCounters {
public:
    // The counted failures of a file; 0 for a file never counted.
    int Count(const QString& fileId);
    // One more failure of the file.
    void Add(const QString& fileId);
    // Forgets the file's failures; the whole session's with Clear.
    void Remove(const QString& fileId);
    void Clear();

private:
    struct Counter {
        QString fileId;
        int count = 0;
    };
    QMutex m_mutex;
    QList<Counter> m_Counters;
};
