// A counting semaphore private to this process, for threads of the kit that wait for
// one another's work. Two processes never share one. The name is only for log lines.
#pragma once

#include <pthread.h>

constexpr unsigned int kSemNodeNameSize = 32;

struct SemNode {
    pthread_mutex_t lock;
    pthread_cond_t posted;
    unsigned int count;
    char name[kSemNodeNameSize];
};

extern "C" {

// Makes the semaphore with count value and a fresh name; shared is not used. 0, or -1.
// The caller owns node and calls sem_node_destroy once no thread uses it any more.
int sem_node_init(SemNode* node, int shared, unsigned int value);
// 0, or -1 when node is null or still in use.
int sem_node_destroy(SemNode* node);
// Blocks until the count is above 0 and takes one. 0, or -1 when node is null.
// Any thread.
int sem_node_wait(SemNode* node);
// Adds one to the count and wakes one waiter. 0, or -1 when node is null or the count is
// at its maximum. Any thread.
int sem_node_post(SemNode* node);
}
