// The one thread of a gate database connection. Qt's SQL connections may only be used on the
// thread that opened them, while the gate store is called from the controller, the local API,
// the synchroniser and the sender: every statement of a DAO is handed to this thread, which
// opens the connection, runs the statements one at a time, and closes it again.
#pragma once

#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class DaoThread {
public:
    // Starts the thread and opens the file through the pool; `onOpened` runs on the thread
    // with the connection and whether the file existed before.
    DaoThread(const QString& dbPath, const std::function<void(QSqlDatabase&, bool)>& onOpened);
    // Closes the connection, unregisters it, gives its name back and ends the thread, waiting
    // for that until `deadline`. False when the thread has not ended then (a statement waits
    // on a disk that does not answer): the object must then be kept, never destroyed.
    bool StopWithin(QDeadlineTimer deadline);
    // StopWithin without a limit.
    ~DaoThread();
    DaoThread(const DaoThread&) = delete;
    DaoThread& operator=(const DaoThread&) = delete;

    // Runs `statement` on the thread with the connection and answers its result; statements
    // of one connection never overlap.
    template <typename Statement>
    auto run(Statement statement) -> decltype(statement(std::declval<QSqlDatabase&>())) {
        using Result = decltype(statement(std::declval<QSqlDatabase&>()));
        Result result{};
        bool done = false;
        post([&] {
            Result value = statement(m_db);
            // Told under the lock: once the caller sees `done`, nothing here touches its stack.
            std::lock_guard<std::mutex> lock(m_mutex);
            result = value;
            done = true;
            m_done.notify_all();
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [&done] { return done; });
        return result;
    }

private:
    void post(std::function<void()> job);
    void loop();

    QSqlDatabase m_db;  // touched on m_thread only
    std::mutex m_mutex;
    std::condition_variable m_wake;  // a job is queued, or the thread is to end
    std::condition_variable m_done;  // a job has finished, or the thread has
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    bool m_ended = false;
    std::thread m_thread;
};
