// Intrusive circular doubly linked lists: a record embeds a zr_link_t and chains itself; a list
// is a head link of its own, pointing to itself both ways while empty.
#pragma once

#include <cstdint>

struct zr_link_t {
    zr_link_t *next;
    zr_link_t *previous;
};

zr_link_t *zr_link_initialise(zr_link_t *link);
// Before a head: at the tail. Answers the anchor.
zr_link_t *zr_link_insert_before(zr_link_t *anchor, zr_link_t *link);
// After a head: at the front. Answers the anchor's former next.
zr_link_t *zr_link_insert_after(zr_link_t *anchor, zr_link_t *link);
// The link's own pointers are left as they were.
zr_link_t *zr_link_remove(zr_link_t *link);
zr_link_t *zr_link_move_before(zr_link_t *anchor, zr_link_t *link);
bool zr_link_is_empty(const zr_link_t *head);
// Links on the circle, the starting one included (an empty head gives 1).
uint32_t zr_link_count(const zr_link_t *link);
// NULL when the next is the head.
zr_link_t *zr_link_next(const zr_link_t *head, const zr_link_t *link);
zr_link_t *zr_link_check(zr_link_t *link);
