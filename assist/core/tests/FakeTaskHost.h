// A task host for tests of the task service: the session's parts and state as the test sets
// them, settings at their defaults until changed, the REST session of a given server, and
// the task events and bit-rate removals the service asked for.
#pragma once

#include "core/CoreResult.h"
#include "core/RestClient.h"
#include "core/SettingOptions.h"
#include "core/TaskHost.h"

#include <QMutex>
#include <QReadWriteLock>

#include <utility>
#include <vector>

class FakeTaskHost final : public TaskHost {
public:
    struct Event {
        QString taskId;
        int event;
    };

    FakeTaskHost() { settings.options.subDirAccount = false; }

    // The session guard's order: network out, no session, a part missing.
    SessionUse UseSession() override {
        SessionUse use(sessionLock);
        QMutexLocker lock(&mutex);
        use.parts = parts;
        if (networkOut) {
            use.guard = CORE_NETWORK_OUT;
        } else if (!active) {
            use.guard = CORE_NOT_ACTIVE;
        } else if (!parts.dao || !parts.upload || !parts.download || !parts.cache) {
            use.guard = CORE_PART_MISSING;
        }
        return use;
    }
    bool NetworkOut() override {
        QMutexLocker lock(&mutex);
        return networkOut;
    }
    TaskSettings CopyTaskSettings() override {
        QMutexLocker lock(&mutex);
        return settings;
    }
    AppSession MakeAppSession(RestServer& restServer) override {
        QMutexLocker lock(&mutex);
        restServer = server;
        AppSession session;
        session.token = token;
        return session;
    }
    QString GetCurrentUserName() override {
        QMutexLocker lock(&mutex);
        return userName;
    }
    QString KitLogFile() override {
        QMutexLocker lock(&mutex);
        return kitLogFile;
    }
    void AnnounceTask(const QString& taskId, int event) override {
        QMutexLocker lock(&mutex);
        events.push_back({taskId, event});
    }
    void RemoveTaskBitRate(const QString& taskId, bool known) override {
        QMutexLocker lock(&mutex);
        bitRatesRemoved.emplace_back(taskId, known);
    }

    std::vector<Event> Events() {
        QMutexLocker lock(&mutex);
        return events;
    }

    // Set by the test before the service runs, or between its calls.
    SessionParts parts;
    bool active = true;
    bool networkOut = false;
    TaskSettings settings;
    RestServer server;
    std::string token;
    QString userName;
    QString kitLogFile;
    std::vector<std::pair<QString, bool>> bitRatesRemoved;

private:
    QReadWriteLock sessionLock{QReadWriteLock::Recursive};
    QMutex mutex;
    std::vector<Event> events;
};
