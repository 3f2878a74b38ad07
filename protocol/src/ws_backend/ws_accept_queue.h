// Where a server keeps the passive clients it made: pending until the application accepts
// them, then accepted until they close. A passive client holds the queue of its server, and
// leaves it when it closes. Generic over the client type, so that the client can name the
// queue it lives in.
//
// Locks: `lock` guards both lists (and whatever its owner puts under it); it is taken before
// a client's session-list lock. `cond` wakes the application's accept.
#pragma once

#include <condition_variable>
#include <mutex>

#include "ws_backend/ws_list.h"

template <class Client>
struct ws_accept_queue {
    std::mutex lock;
    std::condition_variable cond;
    ws_list<Client> pending;
    ws_list<Client> accepted;
};

// Any thread not holding the lock: unlinks a client from either list.
template <class Client>
void accept_queue_remove(ws_accept_queue<Client>* queue, Client* c) {
    std::lock_guard<std::mutex> guard(queue->lock);
    if (!queue->accepted.remove(c)) queue->pending.remove(c);
}
