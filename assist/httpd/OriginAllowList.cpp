/*
 * Decides which page origins may use the API and puts one question at a time to the user about an
 * unknown one. SetSavedServers, SetSessionServer and a user's yes feed three sources that
 * IsAllowed checks together. AskOnce opens a numbered question, hands it to the window and waits
 * on a condition variable until Answer, the time limit, a lost client or ReleaseWaits ends it. The
 * data lives in one shared State under one mutex, which is not held while the window or the client
 * check is called.
 */
#include "httpd/OriginAllowList.h"

#include <QHash>
#include <QUrl>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/Clock.h"
#include "httpd/ServerApproval.h"

namespace {

// How often a waiting question looks whether its client is still there.
constexpr std::chrono::milliseconds kClientCheckInterval(200);

}  // namespace

// Shared with the answer callbacks, which may come after the list is gone.
struct OriginAllowList::State {
    // Guards the fields below; methods ending in Locked expect the caller to hold it.
    std::mutex mutex;
    std::condition_variable answered;
    QSet<QString> saved;
    QString session;
    QSet<QString> allowedByUser;
    QSet<QString> declined;
    // Origins whose last question ended unanswered, with the time (the clock's monotonic
    // milliseconds) from which they may ask again.
    QHash<QString, qint64> askAgainFrom;
    // The one open question: its origin (empty when none) and its number, so that an answer
    // to a question that has already ended changes nothing.
    QString asking;
    quint64 question = 0;
    // The number of the last question the user answered in time.
    quint64 lastAnswered = 0;
    std::chrono::milliseconds timeLimit = kDefaultQuestionTimeLimit;
    ServerApproval* approval = nullptr;
    bool released = false;

    // The empty test matters: before any activation `session` is empty too and would equal an
    // empty origin.
    bool IsAllowedLocked(const QString& origin) const {
        return !origin.isEmpty() &&
               (saved.contains(origin) || origin == session || allowedByUser.contains(origin));
    }
    // Drops a wait that has run out. A question ending unanswered at 5000 ms sets 65000: at 64999
    // the origin is refused, at 65000 it may ask.
    bool MayAskLocked(const QString& origin) {
        if (origin.isEmpty() || !approval || released || declined.contains(origin)) return false;
        const auto waiting = askAgainFrom.constFind(origin);
        if (waiting == askAgainFrom.constEnd()) return true;
        if (nrx::currentClock().monotonicMs() < waiting.value()) return false;
        askAgainFrom.erase(waiting);
        return true;
    }
    bool Answer(quint64 number, const QString& origin, bool allowed) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A question that timed out keeps the current number until the next one opens, so the
            // number alone would let a late answer through; the cleared `asking` stops it.
            if (number != question || asking.isEmpty()) return false;
            (allowed ? allowedByUser : declined).insert(origin);
            lastAnswered = number;
            asking.clear();
        }
        answered.notify_all();
        return true;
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
    // Origins are compared as text, so https with port 443 must read the same as https with none;
    // port 8443 stays as a suffix.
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

void OriginAllowList::SetQuestionTimeLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->timeLimit = limit;
}

bool OriginAllowList::CanAsk(const QString& origin) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->MayAskLocked(origin);
}

bool OriginAllowList::AskOnce(const QString& origin, const std::function<bool()>& clientGone) {
    std::shared_ptr<State> state = state_;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->IsAllowedLocked(origin)) return true;
    if (!state->asking.isEmpty() || !state->MayAskLocked(origin)) return false;
    state->asking = origin;
    const quint64 number = ++state->question;
    const auto deadline = std::chrono::steady_clock::now() + state->timeLimit;
    ServerApproval* approval = state->approval;
    // The window may answer from within AskAllowServer, and Answer takes this same mutex; the loop
    // then finds the question ended before its first wait.
    lock.unlock();
    std::weak_ptr<State> weak = state;
    approval->AskAllowServer(number, origin, [weak, number, origin](bool allowed) {
        auto alive = weak.lock();
        return alive && alive->Answer(number, origin, allowed);
    });
    lock.lock();

    // A higher number also means ended: a new question may open before this thread has the mutex
    // back.
    const auto ended = [&] { return state->question != number || state->asking.isEmpty(); };
    while (!ended()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto slice =
            std::min<std::chrono::steady_clock::duration>(kClientCheckInterval, deadline - now);
        if (state->answered.wait_for(lock, slice, ended)) break;
        if (clientGone) {
            lock.unlock();
            const bool gone = clientGone();
            lock.lock();
            if (gone) break;
        }
    }
    // Looks at the answer, not at why the loop stopped: one may have arrived while the client
    // check ran unlocked.
    if (state->lastAnswered != number) {
        // Out of time, client gone or server stopping: the question ends unanswered, a later
        // answer does not count and the window takes the question back.
        if (state->question == number) state->asking.clear();
        // A server stop is not held against the origin, so it may ask at once after a restart.
        if (!state->released) {
            state->askAgainFrom.insert(origin,
                                       nrx::currentClock().monotonicMs() + kAskAgainAfterMs);
        }
        lock.unlock();
        approval->WithdrawQuestion(number);
        return false;
    }
    // A no gives false here unless the origin has meanwhile become a saved or session server.
    return state->IsAllowedLocked(origin);
}

void OriginAllowList::ReleaseWaits() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->asking.clear();
    }
    state_->answered.notify_all();
}

void OriginAllowList::ResumeQuestions() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = false;
}
