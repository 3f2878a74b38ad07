/*
 * Runs jobs one after another on a worker thread, so that a database connection is opened, used
 * and closed there and nowhere else. Callers append under m_mutex and wake the loop, which takes
 * the oldest job and runs it with the mutex released. Stopping queues a closing job behind the
 * others, and the loop ends once nothing is left.
 */
#include "gates/DaoThread.h"

#include "gates/ConnectionPool.h"

#include <QFile>

DaoThread::DaoThread(const QString& dbPath,
                     const std::function<void(QSqlDatabase&, bool)>& onOpened)
    : m_thread(&DaoThread::loop, this) {
    // run() blocks until this job is done, so the constructor's arguments can be captured by
    // reference.
    run([&](QSqlDatabase& db) {
        const bool existed = QFile::exists(dbPath);
        db = ConnectionPool::openConnection(dbPath);
        onOpened(db, existed);
        return 0;
    });
}

DaoThread::~DaoThread() {
    StopWithin(QDeadlineTimer(QDeadlineTimer::Forever));
}

bool DaoThread::StopWithin(QDeadlineTimer deadline) {
    if (!m_thread.joinable()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            // The last job: statements queued before it still run.
            m_jobs.push_back([this] {
                const QString name = m_db.connectionName();
                m_db.close();
                // m_db lets go of the connection before its name is closed, as Qt wants no
                // QSqlDatabase left using a connection that is removed.
                m_db = QSqlDatabase();
                if (!name.isEmpty()) {
                    ConnectionPool::closeConnection(name);
                }
            });
            m_stopping = true;
        }
    }
    m_wake.notify_one();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto ended = [this] { return m_ended; };
        if (deadline.isForever()) {
            m_done.wait(lock, ended);
        } else if (!m_done.wait_for(lock, std::chrono::milliseconds(deadline.remainingTime()),
                                    ended)) {
            // The closing job stays queued; a later call finds m_stopping set and only waits
            // again.
            return false;
        }
    }
    m_thread.join();
    return true;
}

void DaoThread::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void DaoThread::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) {
                m_ended = true;
                m_done.notify_all();
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}
