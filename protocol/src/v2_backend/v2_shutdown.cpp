#include "v2_backend/v2_shutdown.h"

#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

#include "front/zelt_log.h"
#include "v2_backend/v2_control.h"

namespace {

void JoinIfRunning(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

// Takes a child out of its listener's lists; the list's reference goes with it. The
// caller holds a reference of its own, so the child stays allocated.
void DetachFromParent(ZeltSession* child) {
    ZeltSession* parent = child->parent;
    if (!parent) return;
    bool listed = false;
    {
        std::lock_guard<std::mutex> guard(parent->listLock);
        auto it = parent->accepted.find(child->id);
        if (it != parent->accepted.end() && it->second == child) {
            parent->accepted.erase(it);
            listed = true;
        }
        for (auto b = parent->backlog.begin(); b != parent->backlog.end(); ++b) {
            if (*b == child) {
                parent->backlog.erase(b);
                listed = true;
                break;
            }
        }
    }
    if (listed) child->references.fetch_sub(1);
    child->parent = nullptr;
}

// A listener stops listening, then closes every child it still holds: waiting ones are
// freed, accepted ones are stopped and detached and freed by their own handle's close.
void ShutdownListener(ZeltSession* listener) {
    SetSessionState(listener, ZELT_STATE_CLOSED);
    JoinIfRunning(listener->listenThread);
    std::deque<ZeltSession*> children;
    {
        std::lock_guard<std::mutex> guard(listener->listLock);
        children.swap(listener->backlog);
        for (auto& entry : listener->accepted) children.push_back(entry.second);
        listener->accepted.clear();
    }
    for (ZeltSession* child : children) {
        SessionShutdown(child);
        SessionRelease(child);
    }
    if (listener->socket >= 0) {
        close(listener->socket);
        listener->socket = -1;
    }
}

}  // namespace

void SessionShutdown(ZeltSession* session) {
    std::lock_guard<std::mutex> guard(session->closeLock);
    if (session->shutDown) return;
    session->shutDown = true;
    ZLOG_DEBUG("Enter zelt_close for [%s]\n", session->name);
    if (session->role == ZELT_ROLE_SERVER && !session->child) {
        ShutdownListener(session);
        return;
    }
    SetSessionState(session, ZELT_STATE_CLOSED);
    JoinIfRunning(session->routineThread);
    ZLOG_DEBUG("Session processing routine exited.\n");
    zelt_fin(session);
    JoinIfRunning(session->ackThread);
    DetachFromParent(session);
    for (int i = 0; i < session->channelCount; ++i) {
        if (session->channels[i].socket >= 0) close(session->channels[i].socket);
        session->channels[i].socket = -1;
    }
}
