// Cluster bodies.
#include "engine/cluster/vd_cluster_body.h"

#include "engine/settings/vd_settings.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <atomic>
#include <cstring>

namespace {

// The dead guards are the bitwise complements of the live ones, so a destroyed body can't pass
// vd_cluster_body_check while its memory still holds them.
constexpr uint32_t HEAD = 0xB7E85E98;
constexpr uint32_t TAIL = 0x61C3E933;
constexpr uint32_t HEAD_DEAD = 0x4817A167;
constexpr uint32_t TAIL_DEAD = 0x9E3C16CC;
// Below this a buffer is sized exactly; above it grows by halves so that filling is linear.
constexpr uint32_t SMALL = 65536;

// Picks the capacity for a wanted size. With a capacity of 100000, a size of 30000 keeps the
// buffer, while 20000 is under a quarter of it and shrinks to exactly 20000 unless keep_room is
// set. Growing to 100001 gives 150000, but growing to 200000 gives exactly that, as one half more
// would not be enough.
uint32_t room_for(const vd_cluster_body_t *body, uint32_t size) {
    if (size <= body->capacity && (size >= body->capacity / 4 || body->keep_room != 0))
        return body->capacity;
    if (size <= SMALL || size < body->capacity)
        return size;
    // Computed in 64 bits because one and a half times a large capacity can pass 32 bits; the
    // limit also leaves space to add the alignment.
    uint64_t grown = static_cast<uint64_t>(body->capacity) + body->capacity / 2;
    return grown > size && grown <= UINT32_MAX - VD_CLUSTER_BODY_ALIGNMENT
               ? static_cast<uint32_t>(grown)
               : size;
}

// The acquire load pairs with the release in destroy: whoever reads 1 here also sees everything
// the departed holders did with the bytes. The cast is there because atomic_ref is taken on a
// non-const object.
uint32_t holders_of(const vd_cluster_body_t *body) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(body->holders))
        .load(std::memory_order_acquire);
}

// Allocation of the buffer for size bytes; false when memory was refused (body unchanged).
bool place(vd_cluster_body_t *body, uint32_t size, bool fatal) {
    ZR_ASSERT(holders_of(body) == 1, "A shared cluster body is being resized.");
    uint32_t room = room_for(body, size);
    // A body without a buffer has capacity 0, so a first size of 0 matches the room and only the
    // null test sends it to the allocator.
    if (room != body->capacity || body->buffer == nullptr) {
        void *block = body->buffer;
        if (block == nullptr) {
            block = fatal ? zr_mem_aligned_alloc_marked(room, VD_CLUSTER_BODY_ALIGNMENT)
                          : zr_mem_aligned_try_alloc_marked(room, VD_CLUSTER_BODY_ALIGNMENT);
            if (block == nullptr)
                return false;
        } else if (fatal) {
            // The block may move, so pointers got earlier from vd_cluster_body_get_buffer don't
            // outlive a size change.
            zr_mem_aligned_realloc(&block, room);
        } else if (zr_mem_aligned_try_realloc(&block, room) == 0) {
            return false;
        }
        // The fields change only after the allocation succeeded, which is what leaves the body as
        // it was on a refusal.
        body->buffer = static_cast<uint8_t *>(block);
        body->capacity = room;
    }
    body->size = size;
    return true;
}

zr_errstack_t *refused(const char *reference, uint32_t size) {
    // The sum is made in 64 bits and capped, so a size within 4096 of the 32-bit limit is reported
    // as UINT32_MAX instead of wrapping to a small number.
    uint64_t asked = static_cast<uint64_t>(size) + VD_CLUSTER_BODY_ALIGNMENT;
    return vd_error_out_of_memory(reference, false,
                                  asked > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(asked));
}

} // namespace

vd_cluster_body_t *vd_cluster_body_create() {
    auto *body = static_cast<vd_cluster_body_t *>(zr_mem_alloc(sizeof(vd_cluster_body_t)));
    body->head_guard = HEAD;
    body->size = 0;
    body->buffer = nullptr;
    body->capacity = 0;
    body->holders = 1;
    body->keep_room = 0;
    body->tail_guard = TAIL;
    return body;
}

zr_errstack_t *vd_cluster_body_create_sized(zr_log_t *log, const char *reference, uint32_t size,
                                            vd_cluster_body_t **out) {
    vd_cluster_body_t *body = vd_cluster_body_create();
    if (zr_errstack_t *error = vd_cluster_body_resize(body, log, reference, size)) {
        vd_cluster_body_destroy(body);
        *out = nullptr;
        return error;
    }
    *out = body;
    return nullptr;
}

zr_errstack_t *vd_cluster_body_copy(const vd_cluster_body_t *body, zr_log_t *log,
                                    const char *reference, vd_cluster_body_t **out) {
    vd_cluster_body_check(body);
    if (zr_errstack_t *error = vd_cluster_body_create_sized(log, reference, body->size, out))
        return error;
    // A source whose size was never set has no buffer to copy from. The copy is sized by the bytes
    // in use and takes over neither spare capacity nor keep_room.
    if (body->size != 0)
        memcpy((*out)->buffer, body->buffer, body->size);
    return nullptr;
}

uint8_t *vd_cluster_body_get_buffer(const vd_cluster_body_t *body) {
    vd_cluster_body_check(body);
    return body->buffer;
}

uint32_t vd_cluster_body_get_size(const vd_cluster_body_t *body) {
    vd_cluster_body_check(body);
    return body->size;
}

void vd_cluster_body_set_size(vd_cluster_body_t *body, uint32_t size) {
    vd_cluster_body_check(body);
    place(body, size, true);
}

zr_errstack_t *vd_cluster_body_resize(vd_cluster_body_t *body, zr_log_t *, const char *reference,
                                      uint32_t size) {
    vd_cluster_body_check(body);
    return place(body, size, false) ? nullptr : refused(reference, size);
}

// Replaces the whole content. The bytes must not lie in this body's own buffer, since the resize
// may move it before they are copied.
zr_errstack_t *vd_cluster_body_set(vd_cluster_body_t *body, zr_log_t *log, const char *reference,
                                   const void *bytes, uint32_t size) {
    if (zr_errstack_t *error = vd_cluster_body_resize(body, log, reference, size))
        return error;
    if (size != 0)
        memcpy(body->buffer, bytes, size);
    return nullptr;
}

vd_cluster_body_t *vd_cluster_body_share(vd_cluster_body_t *body) {
    vd_cluster_body_check(body);
    // Relaxed order is enough, as the caller already holds the body and the count cannot fall to
    // zero meanwhile.
    std::atomic_ref<uint32_t>(body->holders).fetch_add(1, std::memory_order_relaxed);
    return body;
}

bool vd_cluster_body_is_shared(const vd_cluster_body_t *body) {
    vd_cluster_body_check(body);
    return holders_of(body) > 1;
}

void vd_cluster_body_destroy(vd_cluster_body_t *body) {
    vd_cluster_body_check(body);
    // What this holder did with the bytes is done before another holder may change them.
    if (std::atomic_ref<uint32_t>(body->holders).fetch_sub(1, std::memory_order_acq_rel) > 1)
        return;
    if (body->buffer != nullptr)
        zr_mem_aligned_free(body->buffer);
    body->head_guard = HEAD_DEAD;
    body->tail_guard = TAIL_DEAD;
    zr_mem_free(body);
}

void vd_cluster_body_empty_keeping_room(vd_cluster_body_t *body) {
    vd_cluster_body_check(body);
    ZR_ASSERT(holders_of(body) == 1, "A shared cluster body is being emptied.");
    body->size = 0;
    // Stays set through later resizes, so room_for skips its quarter test and a small next fill
    // does not shrink the buffer.
    body->keep_room = 1;
}

uint32_t vd_cluster_body_get_capacity(const vd_cluster_body_t *body) {
    vd_cluster_body_check(body);
    return body->buffer != nullptr ? body->capacity : 0;
}

void vd_cluster_body_check(const vd_cluster_body_t *body) {
    ZR_ASSERT(body != nullptr, "Cluster body is NULL.");
    if (body == nullptr)
        return;
    ZR_ASSERT(body->head_guard == HEAD, "Cluster body MAG1.");
    ZR_ASSERT(body->tail_guard == TAIL, "Cluster body MAG2.");
}

uint32_t vd_cluster_body_max_size(const vd_settings_t *settings) {
    auto body = static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_BODY_SIZE));
    auto unit =
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
    if (unit == 0)
        return static_cast<uint32_t>(body);
    // Integer division rounds down: a body size of 1000000 with a unit of 65536 gives 15 units,
    // 983040. A body size below one unit gives 0, replaced by one whole unit.
    uint64_t size = body / unit * unit;
    return static_cast<uint32_t>(size == 0 ? unit : size);
}
