#include "compat/sem.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "zelt/random.h"

int sem_node_init(SemNode* node, int, unsigned int value) {
    if (!node) return -1;
    std::memset(node->name, 0, sizeof node->name);
    if (pthread_mutex_init(&node->lock, nullptr) != 0) return -1;
    if (pthread_cond_init(&node->posted, nullptr) != 0) {
        pthread_mutex_destroy(&node->lock);
        return -1;
    }
    node->count = value;
    std::snprintf(node->name, sizeof node->name, "%u", random_uint());
    return 0;
}

int sem_node_destroy(SemNode* node) {
    if (!node) return -1;
    if (pthread_mutex_destroy(&node->lock) != 0) return -1;
    pthread_cond_destroy(&node->posted);
    return 0;
}

int sem_node_wait(SemNode* node) {
    if (!node) return -1;
    pthread_mutex_lock(&node->lock);
    while (node->count == 0) pthread_cond_wait(&node->posted, &node->lock);
    --node->count;
    pthread_mutex_unlock(&node->lock);
    return 0;
}

int sem_node_post(SemNode* node) {
    if (!node) return -1;
    pthread_mutex_lock(&node->lock);
    bool full = node->count == UINT_MAX;
    if (!full) {
        ++node->count;
        // Signalled under the lock: a woken waiter may destroy the node at once.
        pthread_cond_signal(&node->posted);
    }
    pthread_mutex_unlock(&node->lock);
    return full ? -1 : 0;
}
