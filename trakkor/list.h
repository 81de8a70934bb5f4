// A singly linked list of untyped data pointers. Releasing nodes never
// releases the data they hold.
#pragma once

#include <cstddef>

struct ListNode {
    void *data;
    ListNode *next;
};

// A new node holding `data`, with no next node; none when out of memory.
ListNode *list_node(void *data);
// Releases every node and sets the list variable to none.
void list_free(ListNode **list);
ListNode *list_tail(ListNode *list);
// The node before `node`; none when it is the first node or not in the list.
ListNode *list_previous(ListNode *node, ListNode *list);
// Links `node` after the last node; nothing when the list is empty.
void list_append(ListNode *node, ListNode *list);
// Puts `node` in front; nothing when the node or the list is missing or empty.
void list_insert(ListNode *node, ListNode **list);
int list_find(ListNode *node, ListNode *list);
// Unlinks `node` (its next becomes none); 1 when it was in the list.
int list_remove_one(ListNode *node, ListNode **list);
size_t list_size(ListNode *list);
ListNode *list_element_at_index(size_t index, ListNode *list);
// Unlinks the node at `index` and gives it; none when the list is shorter.
ListNode *list_remove_at_index(size_t index, ListNode **list);
// Links `node` so that it stands at `index` (1 or more); index 0, an index
// past the end, an empty list or a missing node leave the list unchanged.
void list_insert_at_index(size_t index, ListNode *node, ListNode **list);
// Unlinks and releases the first node and gives its data; none when empty.
void *list_popleft(ListNode **list);
