#include "gates/DaoThread.h"

#include "gates/ConnectionPool.h"

#include <QFile>

DaoThread::DaoThread(const QString& dbPath,
                     const std::function<void(QSqlDatabase&, bool)>& onOpened)
    : m_thread(&DaoThread::loop, this) {
    run([&](QSqlDatabase& db) {
        const bool existed = QFile::exists(dbPath);
        db = ConnectionPool::openConnection(dbPath);
        onOpened(db, existed);
        return 0;
    });
}

DaoThread::~DaoThread() {
    run([](QSqlDatabase& db) {
        const QString name = db.connectionName();
        db.close();
        db = QSqlDatabase();
        if (!name.isEmpty()) {
            ConnectionPool::closeConnection(name);
        }
        return 0;
    });
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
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
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}
