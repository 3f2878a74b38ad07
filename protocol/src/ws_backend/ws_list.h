// Intrusive singly linked list with head and tail (constant-time append) over any record
// with a `next` link. Takes no lock: its owner guards it.
#pragma once

template <class T>
struct ws_list {
    T* head = nullptr;
    T* tail = nullptr;

    bool empty() const { return head == nullptr; }

    void push_back(T* item) {
        item->next = nullptr;
        if (tail)
            tail->next = item;
        else
            head = item;
        tail = item;
    }

    T* pop_front() {
        T* item = head;
        if (!item) return nullptr;
        head = item->next;
        if (!head) tail = nullptr;
        item->next = nullptr;
        return item;
    }

    // Unlinks `item`, keeping the tail right; false when it is not in the list.
    bool remove(T* item) {
        T* prev = nullptr;
        for (T* it = head; it; prev = it, it = it->next) {
            if (it != item) continue;
            (prev ? prev->next : head) = it->next;
            if (tail == it) tail = prev;
            it->next = nullptr;
            return true;
        }
        return false;
    }

    template <class Pred>
    T* find(Pred pred) const {
        for (T* it = head; it; it = it->next)
            if (pred(it)) return it;
        return nullptr;
    }

    // Takes every item, leaving the list empty.
    ws_list take() {
        ws_list all = *this;
        head = tail = nullptr;
        return all;
    }
};
