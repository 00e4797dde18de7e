// The pool's work queue: typed entries of deferred work (repairs, verifications) that threads of
// the queue execute until each reports itself completed. This build holds the entries and runs
// them when asked; engine maintenance gives it its threads.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_work_queue_t;

// What an execution answers.
inline constexpr uint32_t VD_WORK_CONTINUE = 0;    // more to do: execute again later
inline constexpr uint32_t VD_WORK_WOULD_BLOCK = 1; // not now: execute again later
inline constexpr uint32_t VD_WORK_COMPLETED = 2;   // done: the entry is destroyed

inline constexpr uint32_t VD_WORK_PRIORITY_LOW = 0;
inline constexpr uint32_t VD_WORK_PRIORITY_NORMAL = 1;
inline constexpr uint32_t VD_WORK_PRIORITY_HIGH = 2;

// The callbacks of one type of entry, in the order of the entry's callback slots.
struct vd_work_entry_type_t {
    const char *name; // four characters at most, as "BTR"
    uint32_t number;
    uint32_t (*execute)(void *entry, zr_log_t *log);
    int (*compare)(const void *a, const void *b);
    void (*merge)(void *existing, void *incoming);
    void (*work_units)(const void *entry, uint64_t *done, uint64_t *remaining);
    void (*destroy)(void *entry, zr_log_t *log);
};

zr_errstack_t *vd_work_queue_create(zr_log_t *log, vd_work_queue_t **out);
// Destroys every entry still queued.
void vd_work_queue_destroy(vd_work_queue_t *queue);
// An entry that compares equal to a queued one of its type is merged into it and destroyed;
// *number is the queued entry's number.
zr_errstack_t *vd_work_queue_add(vd_work_queue_t *queue, const vd_work_entry_type_t *type,
                                 uint32_t priority, void *entry, zr_log_t *log, uint64_t *number);
// Executes each queued entry once, highest priority first; completed entries are destroyed.
// Answers how many entries remain.
uint64_t vd_work_queue_run_once(vd_work_queue_t *queue, zr_log_t *log);
uint64_t vd_work_queue_count(vd_work_queue_t *queue);
