// Intrusive list links.
#include "utility/core/zr_link.h"

#include "utility/core/zr_assert.h"

// Keeps circular lists by rewiring the pointers of neighbours, with no allocation and no locking.
// A head that points to itself stands for the empty list, so inserting and removing need no test
// for null or for the ends. Links must be initialised or inserted before they are followed.
zr_link_t *zr_link_initialise(zr_link_t *link) {
    link->next = link;
    link->previous = link;
    return link;
}

namespace {

// Links the link in between two neighbours.
void link_between(zr_link_t *previous, zr_link_t *next, zr_link_t *link) {
    link->previous = previous;
    link->next = next;
    previous->next = link;
    next->previous = link;
}

} // namespace

zr_link_t *zr_link_insert_before(zr_link_t *anchor, zr_link_t *link) {
    link_between(anchor->previous, anchor, link);
    return anchor;
}

zr_link_t *zr_link_insert_after(zr_link_t *anchor, zr_link_t *link) {
    // Read before link_between changes it, since it is also the answer.
    zr_link_t *next = anchor->next;
    link_between(anchor, next, link);
    return next;
}

zr_link_t *zr_link_remove(zr_link_t *link) {
    link->previous->next = link->next;
    link->next->previous = link->previous;
    return link;
}

zr_link_t *zr_link_move_before(zr_link_t *anchor, zr_link_t *link) {
    // Taken out first, so the anchor's neighbours are read from the closed circle; the anchor must
    // be another link.
    zr_link_remove(link);
    zr_link_insert_before(anchor, link);
    return link;
}

bool zr_link_is_empty(const zr_link_t *head) {
    return head->next == head;
}

uint32_t zr_link_count(const zr_link_t *link) {
    uint32_t count = 1;
    for (const zr_link_t *l = link->next; l != link; l = l->next)
        ++count;
    return count;
}

zr_link_t *zr_link_next(const zr_link_t *head, const zr_link_t *link) {
    // Passing the head as the link gives the first record, which is how a walk starts.
    return link->next == head ? nullptr : link->next;
}

zr_link_t *zr_link_check(zr_link_t *link) {
    bool forwards = link->next->previous == link;
    bool backwards = link->previous->next == link;
    if (!forwards && !backwards)
        ZR_ASSERT_FAIL("Bad backwards and forwards pointers.");
    else if (!forwards)
        ZR_ASSERT_FAIL("Bad forwards pointer (backwards is OK).");
    else if (!backwards)
        ZR_ASSERT_FAIL("Bad backwards pointer (forwards is OK).");
    return link;
}
