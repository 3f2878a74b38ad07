#include "zsys/ulist.h"

#include <new>

namespace {

// Links a new node between prev and next (either may be null at an end).
int32_t link_between(ulist* list, ulist_node* prev, ulist_node* next, void* element, int32_t tag) {
    auto* node = new (std::nothrow) ulist_node{element, tag, prev, next};
    if (!node) return 0;
    (prev ? prev->next : list->first) = node;
    (next ? next->prev : list->last) = node;
    list->count++;
    return 1;
}

void* unlink(ulist* list, ulist_node* node, int32_t* tag) {
    (node->prev ? node->prev->next : list->first) = node->next;
    (node->next ? node->next->prev : list->last) = node->prev;
    list->count--;
    void* element = node->data;
    if (tag) *tag = node->tag;
    delete node;
    return element;
}

}  // namespace

ulist* list_new() {
    return new (std::nothrow) ulist{nullptr, nullptr, 0};
}

void list_free(ulist* list, void (*destroy)(void*)) {
    if (!list) return;
    list_clear(list, destroy);
    delete list;
}

void list_clear(ulist* list, void (*destroy)(void*)) {
    while (list->first) {
        void* element = unlink(list, list->first, nullptr);
        if (destroy) destroy(element);
    }
}

uint32_t ulist_size(const ulist* list) {
    return list ? list->count : 0;
}

int32_t list_push_back(ulist* list, void* element, int32_t tag) {
    return link_between(list, list->last, nullptr, element, tag);
}

int32_t list_push_front(ulist* list, void* element, int32_t tag) {
    return link_between(list, nullptr, list->first, element, tag);
}

int32_t list_prepend(ulist* list, ulist_node* link, void* element, int32_t tag) {
    if (!link) return list_push_back(list, element, tag);
    return link_between(list, link->prev, link, element, tag);
}

int32_t list_append(ulist* list, ulist_node* link, void* element, int32_t tag) {
    if (!link) return list_push_front(list, element, tag);
    return link_between(list, link, link->next, element, tag);
}

void* list_pop_front(ulist* list, int32_t* tag) {
    return list->first ? unlink(list, list->first, tag) : nullptr;
}

void* list_pop_back(ulist* list, int32_t* tag) {
    return list->last ? unlink(list, list->last, tag) : nullptr;
}

void* list_front(const ulist* list) {
    return list->first ? list->first->data : nullptr;
}
void* list_back(const ulist* list) {
    return list->last ? list->last->data : nullptr;
}

ulist_node* list_find(const ulist* list, const void* element) {
    for (ulist_node* node = list->first; node; node = node->next)
        if (node->data == element) return node;
    return nullptr;
}

int32_t list_remove(ulist* list, const void* element) {
    ulist_node* node = list_find(list, element);
    if (!node) return 0;
    unlink(list, node, nullptr);
    return 1;
}
