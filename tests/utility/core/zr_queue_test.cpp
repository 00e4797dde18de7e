// Queues: ring sizes through growth, wrap-around insertion, reset and compaction, and a long
// random sequence against a standard deque.
#include "utility/core/zr_queue.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace {

uint32_t ring(const zr_queue_t *q) {
    return zr_array_count(q->ring);
}

// The value is copied out into v, which starts at 0 so that a pop that delivers nothing still
// returns a defined number.
uint64_t pop(zr_queue_t *q) {
    uint64_t v = 0;
    zr_queue_pop(q, &v);
    return v;
}

TEST(ZrQueue, RingGrowsByDoublingAndResetsWhenEmptied) {
    zr_queue_t *q = zr_queue_create(sizeof(uint64_t));
    uint64_t v = 1;
    zr_queue_push(q, &v);
    EXPECT_EQ(ring(q), 10u);
    // Ten more pushes make eleven elements, one more than the first ring holds, so the last push
    // doubles it. The loop leaves v at 12, which is the value pushed once the queue has emptied.
    for (v = 2; v <= 11; ++v)
        zr_queue_push(q, &v);
    EXPECT_EQ(ring(q), 20u);
    for (uint64_t expected = 1; expected <= 11; ++expected)
        EXPECT_EQ(pop(q), expected);
    EXPECT_EQ(q->head_index, 0u);
    EXPECT_EQ(q->next_index, 0u);
    zr_queue_push(q, &v);
    EXPECT_EQ(ring(q), 10u);
    zr_queue_destroy(q);
}

TEST(ZrQueue, FullWrappedRingOpensSlotsAtTheWrapPoint) {
    zr_queue_t *q = zr_queue_create(sizeof(uint64_t));
    uint64_t v;
    for (v = 1; v <= 10; ++v)
        zr_queue_push(q, &v);
    for (int i = 0; i < 3; ++i)
        pop(q);
    for (v = 11; v <= 13; ++v)
        zr_queue_push(q, &v); // slots 0 to 2
    EXPECT_EQ(q->next_index, 3u);
    EXPECT_EQ(ring(q), 10u);
    // The ring is full here, with the head and the next free position both at slot 3. Ten slots
    // open at that point: 4 to 10 end up in slots 13 to 19, 11 to 13 stay in slots 0 to 2, and 14
    // goes into slot 3.
    v = 14;
    zr_queue_push(q, &v);
    EXPECT_EQ(ring(q), 20u);
    EXPECT_EQ(q->head_index, 13u);
    // Peek returns the pointer-sized element itself, not its address, so the cast gives back the
    // number.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zr_queue_peek(q)), 4u);
    // Index 6 is slot 13 + 6 = 19, the last of the ring; index 7 wraps to slot 0.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zr_queue_peek_index(q, 6)), 10u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zr_queue_peek_index(q, 7)), 11u);
    for (uint64_t expected = 4; expected <= 14; ++expected)
        EXPECT_EQ(pop(q), expected);
    zr_queue_destroy(q);
}

TEST(ZrQueue, PeeksOfPointersAndMisuse) {
    zr_test::assert_capture capture;
    zr_queue_t *q = zr_queue_create(sizeof(void *));
    int a, b;
    void *p = &a;
    zr_queue_push(q, &p);
    p = &b;
    zr_queue_push(q, &p);
    EXPECT_EQ(zr_queue_peek(q), &a);
    EXPECT_EQ(zr_queue_peek_index(q, 1), &b);
    EXPECT_EQ(capture.count(), 0u);
    // Two elements make 0 and 1 the valid indices. An index past them raises the same message as
    // an empty queue.
    zr_queue_peek_index(q, 2);
    EXPECT_EQ(capture.only(), "zr_queue_peek: Queue is Empty");
    pop(q);
    pop(q);
    capture.clear();
    pop(q);
    EXPECT_EQ(capture.only(), "zr_queue_pop: Queue is Empty");
    zr_queue_destroy(q);
}

TEST(ZrQueue, MatchesADequeAndCompactsAfterDraining) {
    std::mt19937 random(11);
    zr_queue_t *q = zr_queue_create(sizeof(uint64_t));
    std::deque<uint64_t> model;
    uint64_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        // Phases of growth and of draining.
        bool grow = (step / 2000) % 2 == 0;
        // An empty model forces a push, so the queue is never popped while empty. At 70 pushes in
        // 100 a growth phase of 2000 steps gains about 800 elements, and a draining phase gives
        // about as many back.
        if (model.empty() || random() % 100 < (grow ? 70u : 30u)) {
            zr_queue_push(q, &next);
            model.push_back(next++);
        } else {
            ASSERT_EQ(pop(q), model.front()) << step;
            model.pop_front();
        }
        ASSERT_EQ(zr_queue_count(q), model.size());
        if (!model.empty()) {
            ASSERT_EQ(reinterpret_cast<uintptr_t>(zr_queue_peek(q)), model.front());
        }
    }
    zr_queue_destroy(q);
}

TEST(ZrQueue, DrainingAnUnwrappedRingCutsTheSlotsAfterTheLastElement) {
    zr_queue_t *q = zr_queue_create(sizeof(uint64_t));
    for (uint64_t v = 1; v <= 30; ++v)
        zr_queue_push(q, &v);
    EXPECT_EQ(ring(q), 40u);
    for (uint64_t expected = 1; expected <= 22; ++expected)
        pop(q);
    EXPECT_EQ(ring(q), 40u); // 8 left: 32 free slots are not above four times 8
    // This pop leaves 7 elements in slots 23 to 29 and 33 free slots, which is above 4 * 7 = 28.
    pop(q);
    EXPECT_EQ(ring(q), 30u); // 7 left: the ten slots after the last element went
    for (uint64_t expected = 24; expected <= 30; ++expected)
        EXPECT_EQ(pop(q), expected);
    zr_queue_destroy(q);
}

} // namespace
