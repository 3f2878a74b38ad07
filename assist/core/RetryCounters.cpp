/*
 * Keeps failure counts in a list searched from the front under one mutex. Add appends only when
 * the search finds no entry, so an id has at most one and Remove can stop at its first match.
 */
#include "core/RetryCounters.h"

int RetryCounters::Count(const QString& fileId) {
    QMutexLocker lock(&m_mutex);
    for (const Counter& counter : qAsConst(m_Counters)) {
        if (counter.fileId == fileId) return counter.count;
    }
    return 0;
}

void RetryCounters::Add(const QString& fileId) {
    QMutexLocker lock(&m_mutex);
    for (Counter& counter : m_Counters) {
        if (counter.fileId == fileId) {
            ++counter.count;
            return;
        }
    }
    // The first failure starts at 1; the next Add makes it 2.
    m_Counters.append({fileId, 1});
}

void RetryCounters::Remove(const QString& fileId) {
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < m_Counters.size(); ++i) {
        if (m_Counters[i].fileId == fileId) {
            m_Counters.removeAt(i);
            return;
        }
    }
}

void RetryCounters::Clear() {
    QMutexLocker lock(&m_mutex);
    m_Counters.clear();
}
