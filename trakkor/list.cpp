// The singly linked list of untyped data pointers.
#include "trakkor/list.h"

#include <new>

// Keeps chains of nodes that carry untyped pointers. The list owns its nodes but not their data,
// so callers release the data themselves before list_free. Functions that may change the head take
// its address, the others take the head by value. An empty list is a null head, and the insert and
// append functions do nothing on it, so a list starts from a node made here.
ListNode *list_node(void *data)
{
    return new (std::nothrow) ListNode{data, nullptr};
}

void list_free(ListNode **list)
{
    if (!list)
        return;
    for (ListNode *n = *list; n;) {
        // Read before the node is deleted.
        ListNode *next = n->next;
        delete n;
        n = next;
    }
    *list = nullptr;
}

ListNode *list_tail(ListNode *list)
{
    if (!list)
        return nullptr;
    while (list->next)
        list = list->next;
    return list;
}

ListNode *list_previous(ListNode *node, ListNode *list)
{
    // The test of node matters: a null would otherwise match the tail's next pointer. The head has
    // no predecessor and gives null.
    for (ListNode *n = list; n && node; n = n->next)
        if (n->next == node)
            return n;
    return nullptr;
}

void list_append(ListNode *node, ListNode *list)
{
    if (!node || !list)
        return;
    list_tail(list)->next = node;
}

void list_insert(ListNode *node, ListNode **list)
{
    if (!node || !list || !*list)
        return;
    // Overwrites the node's own link, so a chain passed here would lose its rest.
    node->next = *list;
    *list = node;
}

int list_find(ListNode *node, ListNode *list)
{
    for (ListNode *n = list; n && node; n = n->next)
        if (n == node)
            return 1;
    return 0;
}

int list_remove_one(ListNode *node, ListNode **list)
{
    if (!node || !list || !*list)
        return 0;
    // The head has no predecessor to relink, so the caller's pointer moves instead. A removed node
    // is detached, not deleted.
    if (*list == node) {
        *list = node->next;
        node->next = nullptr;
        return 1;
    }
    ListNode *prev = list_previous(node, *list);
    if (!prev)
        return 0;
    prev->next = node->next;
    node->next = nullptr;
    return 1;
}

size_t list_size(ListNode *list)
{
    size_t n = 0;
    for (; list; list = list->next)
        ++n;
    return n;
}

ListNode *list_element_at_index(size_t index, ListNode *list)
{
    // An index at or past the end yields null.
    for (; list && index > 0; --index)
        list = list->next;
    return list;
}

ListNode *list_remove_at_index(size_t index, ListNode **list)
{
    if (!list)
        return nullptr;
    ListNode *node = list_element_at_index(index, *list);
    if (node)
        list_remove_one(node, list);
    return node;
}

void list_insert_at_index(size_t index, ListNode *node, ListNode **list)
{
    // Index 0 does nothing here; list_insert serves the head. In a list of three, index 3 appends
    // and index 4 changes nothing.
    if (!node || !list || !*list || index == 0)
        return;
    ListNode *prev = list_element_at_index(index - 1, *list);
    if (!prev)
        return;
    node->next = prev->next;
    prev->next = node;
}

void *list_popleft(ListNode **list)
{
    if (!list || !*list)
        return nullptr;
    ListNode *first = *list;
    // Saved before the node goes; the caller takes over the data.
    void *data = first->data;
    *list = first->next;
    delete first;
    return data;
}
