#include "httpd/OriginAllowList.h"

#include <QHash>
#include <QUrl>
#include <condition_variable>
#include <mutex>

#include "httpd/ServerApproval.h"

// Shared with the answer callbacks, which may come after the list is gone.
struct OriginAllowList::State {
    std::mutex mutex;
    std::condition_variable answered;
    QSet<QString> saved;
    QString session;
    QSet<QString> allowedByUser;
    QSet<QString> declined;
    QSet<QString> pending;
    ServerApproval* approval = nullptr;
    bool released = false;

    bool IsAllowedLocked(const QString& origin) const {
        return !origin.isEmpty() &&
               (saved.contains(origin) || origin == session || allowedByUser.contains(origin));
    }
    void Answer(const QString& origin, bool allowed) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!pending.remove(origin)) return;
            (allowed ? allowedByUser : declined).insert(origin);
        }
        answered.notify_all();
    }
};

OriginAllowList::OriginAllowList() : state_(std::make_shared<State>()) {}

OriginAllowList::~OriginAllowList() {
    ReleaseWaits();
}

QString OriginAllowList::OriginOf(const QString& url) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != "http" && scheme != "https")) {
        return QString();
    }
    const int defaultPort = scheme == "https" ? 443 : 80;
    QString origin = scheme + "://" + parsed.host(QUrl::FullyEncoded).toLower();
    const int port = parsed.port(defaultPort);
    if (port != defaultPort) origin += ":" + QString::number(port);
    return origin;
}

void OriginAllowList::SetSavedServers(const QStringList& urls) {
    QSet<QString> origins;
    for (const QString& url : urls) {
        const QString origin = OriginOf(url);
        if (!origin.isEmpty()) origins.insert(origin);
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->saved = origins;
}

void OriginAllowList::SetSessionServer(const QString& url) {
    const QString origin = OriginOf(url);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->session = origin;
}

bool OriginAllowList::IsAllowed(const QString& origin) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->IsAllowedLocked(origin);
}

void OriginAllowList::SetApproval(ServerApproval* approval) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->approval = approval;
}

bool OriginAllowList::CanAsk(const QString& origin) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !origin.isEmpty() && state_->approval && !state_->released &&
           !state_->declined.contains(origin);
}

bool OriginAllowList::AskOnce(const QString& origin) {
    std::shared_ptr<State> state = state_;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->IsAllowedLocked(origin)) return true;
    if (origin.isEmpty() || !state->approval || state->released ||
        state->declined.contains(origin)) {
        return false;
    }
    if (!state->pending.contains(origin)) {
        state->pending.insert(origin);
        ServerApproval* approval = state->approval;
        lock.unlock();
        std::weak_ptr<State> weak = state;
        approval->AskAllowServer(origin, [weak, origin](bool allowed) {
            if (auto alive = weak.lock()) alive->Answer(origin, allowed);
        });
        lock.lock();
    }
    state->answered.wait(lock, [&] { return !state->pending.contains(origin) || state->released; });
    return state->IsAllowedLocked(origin);
}

void OriginAllowList::ReleaseWaits() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->pending.clear();
    }
    state_->answered.notify_all();
}

void OriginAllowList::ResumeQuestions() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = false;
}
