// A copy of a list that shares no storage with it. Lists that the gates change in place under a
// lock are handed to other threads this way: Qt decides whether to copy a shared list before a
// change with a relaxed read of its reference count, which orders nothing between threads.
#pragma once

#include <QList>

template <typename T>
QList<T> DetachedCopy(const QList<T>& list) {
    QList<T> copy;
    copy.reserve(list.size());
    for (const T& item : list) {
        copy.append(item);
    }
    return copy;
}
