// The work queue's entries under one mutex, executed in turn by the caller of run_once.
#include "engine/maintenance/vd_work_queue.h"

#include "utility/core/zr_mutex.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

struct vd_work_queue_t {
    struct entry {
        const vd_work_entry_type_t *type;
        uint32_t priority;
        void *object;
        uint64_t number;
    };
    std::mutex mutex;
    std::vector<entry> entries;
    uint64_t next_number = 1;
};

zr_errstack_t *vd_work_queue_create(zr_log_t *, vd_work_queue_t **out) {
    *out = new (std::nothrow) vd_work_queue_t;
    if (*out == nullptr)
        return zr_errstack_create(10009, "Unable to make the work queue.");
    return nullptr;
}

void vd_work_queue_destroy(vd_work_queue_t *queue) {
    if (queue == nullptr)
        return;
    for (const vd_work_queue_t::entry &e : queue->entries)
        e.type->destroy(e.object, nullptr);
    delete queue;
}

zr_errstack_t *vd_work_queue_add(vd_work_queue_t *queue, const vd_work_entry_type_t *type,
                                 uint32_t priority, void *object, zr_log_t *log, uint64_t *number) {
    std::unique_lock<std::mutex> hold(queue->mutex);
    for (vd_work_queue_t::entry &e : queue->entries) {
        if (e.type == type && type->compare(e.object, object) == 0) {
            type->merge(e.object, object);
            *number = e.number;
            hold.unlock();
            type->destroy(object, log);
            return nullptr;
        }
    }
    queue->entries.push_back({type, priority, object, queue->next_number});
    *number = queue->next_number++;
    std::stable_sort(queue->entries.begin(), queue->entries.end(),
                     [](const auto &a, const auto &b) { return a.priority > b.priority; });
    return nullptr;
}

uint64_t vd_work_queue_run_once(vd_work_queue_t *queue, zr_log_t *log) {
    std::vector<vd_work_queue_t::entry> taken;
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        taken.swap(queue->entries);
    }
    std::vector<vd_work_queue_t::entry> kept;
    for (const vd_work_queue_t::entry &e : taken) {
        if (e.type->execute(e.object, log) == VD_WORK_COMPLETED)
            e.type->destroy(e.object, log);
        else
            kept.push_back(e);
    }
    std::lock_guard<std::mutex> hold(queue->mutex);
    // Entries added meanwhile stay behind those that were queued before.
    kept.insert(kept.end(), queue->entries.begin(), queue->entries.end());
    queue->entries.swap(kept);
    return queue->entries.size();
}

uint64_t vd_work_queue_count(vd_work_queue_t *queue) {
    std::lock_guard<std::mutex> hold(queue->mutex);
    return queue->entries.size();
}
