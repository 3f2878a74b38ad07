// Doubly linked list of element pointers, each with a 32-bit tag. The list owns its links,
// never its elements. It takes no lock: its user guards it with a mutex of its own.
#pragma once

#include <cstdint>

struct ulist_node {
    void* data;
    int32_t tag;
    ulist_node* prev;
    ulist_node* next;
};

struct ulist {
    ulist_node* first;
    ulist_node* last;
    uint32_t count;
};

// An empty list, or null when memory is short. Free it with list_free.
ulist* list_new();
// list_clear, then frees the list. destroy (may be null) gets every element still held.
void list_free(ulist* list, void (*destroy)(void* element));
// Pops every element from the front, handing each to destroy when one is given.
void list_clear(ulist* list, void (*destroy)(void* element));
// The element count; 0 for a null list.
uint32_t ulist_size(const ulist* list);

// Insertions answer 1, or 0 when the link cannot be allocated.
int32_t list_push_back(ulist* list, void* element, int32_t tag);
int32_t list_push_front(ulist* list, void* element, int32_t tag);
// Inserts before link; with no link, at the back.
int32_t list_prepend(ulist* list, ulist_node* link, void* element, int32_t tag);
// Inserts after link; with no link, at the front.
int32_t list_append(ulist* list, ulist_node* link, void* element, int32_t tag);

// Remove the first or last link and answer its element (storing its tag when tag is
// not null); null for an empty list.
void* list_pop_front(ulist* list, int32_t* tag);
void* list_pop_back(ulist* list, int32_t* tag);
// The first or last element without removing it; null for an empty list.
void* list_front(const ulist* list);
void* list_back(const ulist* list);
// The first link holding that element pointer, or null.
ulist_node* list_find(const ulist* list, const void* element);
// Removes the first link holding that element pointer (not the element): 1, or 0.
int32_t list_remove(ulist* list, const void* element);
