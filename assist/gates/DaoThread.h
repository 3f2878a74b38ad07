// The one thread of a gate database connection. Qt's SQL connections may only be used on the
// thread that opened them, while the gate store is called from the controller, the local API,
// the synchroniser and the sender: every statement of a DAO is handed to this thread, which
// opens the connection, runs the statements one at a time, and closes it again.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

class DaoThread {
public:
    // Starts the thread and opens the file through the pool; `onOpened` runs on the thread
    // with the connection and whether the file existed before.
    DaoThread(const QString& dbPath, const std::function<void(QSqlDatabase&, bool)>& onOpened);
    // Closes the connection, unregisters it, gives its name back and ends the thread.
    ~DaoThread();
    DaoThread(const DaoThread&) = delete;
    DaoThread& operator=(const DaoThread&) = delete;

    // Runs `statement` on the thread with the connection and answers its result; statements
    // of one connection never overlap.
    template <typename Statement>
    auto run(Statement statement) -> decltype(statement(std::declval<QSqlDatabase&>())) {
        using Result = decltype(statement(std::declval<QSqlDatabase&>()));
        std::packaged_task<Result()> task([this, &statement] { return statement(m_db); });
        std::future<Result> result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void post(std::function<void()> job);
    void loop();

    QSqlDatabase m_db;  // touched on m_thread only
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};
