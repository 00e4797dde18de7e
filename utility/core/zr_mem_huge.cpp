// Huge pages: a table of blocks (pointer-sized keys and values: address to length) under the
// mutex "mem_huge_page".
#include "utility/core/zr_mem_huge.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mutex.h"

#include <cinttypes>
#include <cstring>
#include <new>

namespace {

// Holds the huge-page module's shared state, a single heap record reached through one pointer, and
// the calls that limit, release and report its blocks. Initialise has to run first: while the
// pointer is null, started() asserts and makes the limit, reserve, release, dump and finalise
// calls return early. Reserve returns null for every size, so callers need their own fallback
// memory. The mutex covers the limit, the byte total and the table while a limit is set or a block
// is released.
struct module_state {
    zr_mutex_t *mutex = nullptr;
    zr_hash_table_t *blocks = nullptr; // uintptr_t address -> uint64_t length
    uint32_t limit = 0xFFFFFFFF;
    uint64_t in_use = 0;
};

module_state *module = nullptr;

bool started() {
    if (module == nullptr)
        ZR_ASSERT_FAIL("Not initialised.");
    return module != nullptr;
}

} // namespace

bool zr_mem_huge_page_initialise() {
    if (module != nullptr)
        return true;
    // Placement new gives the allocated bytes their field defaults; without it limit would not
    // start at 0xFFFFFFFF.
    auto *state = new (zr_mem_alloc(sizeof(module_state))) module_state{};
    state->mutex = zr_mutex_create("mem_huge_page", 0, ZR_MUTEX_RANK_DEFAULT);
    if (state->mutex == nullptr) {
        zr_mem_free(state);
        return false;
    }
    state->blocks = zr_hash_table_create(128, sizeof(uintptr_t), sizeof(uint64_t));
    // Set last, so a failed mutex creation leaves the module unstarted and a later call can try
    // again.
    module = state;
    return true;
}

void zr_mem_huge_page_finalise() {
    if (!started())
        return;
    // Reads the table, so it has to come before the table is destroyed.
    mb_hp_leak_dump();
    zr_hash_table_destroy(module->blocks);
    zr_mutex_destroy(module->mutex);
    zr_mem_free(module);
    module = nullptr;
}

zr_errstack_t *zr_mem_huge_page_set_limit(uint32_t bytes) {
    if (!started())
        return nullptr;
    zr_mutex_lock(module->mutex);
    zr_errstack_t *failure = nullptr;
    // A limit equal to the bytes in use is accepted; on a lower one the old limit stays.
    if (bytes < module->in_use)
        failure = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Huge page memory limit too low.");
    else
        module->limit = bytes;
    zr_mutex_unlock(module->mutex);
    return failure;
}

uint32_t zr_mem_huge_page_request_size(uint32_t n) {
    return n;
}

void *zr_mem_huge_page_reserve(uint32_t n) {
    if (!started())
        return nullptr;
    if (n == 0) {
        ZR_ASSERT_FAIL("Can't allocate 0 bytes.");
        return nullptr;
    }
    return nullptr;
}

void zr_mem_huge_page_release(void *block) {
    if (!started() || block == nullptr)
        return;
    zr_mutex_lock(module->mutex);
    auto address = reinterpret_cast<uintptr_t>(block);
    // Only a listed block changes the total and the table; the block itself is freed below in
    // either case.
    if (zr_hash_table_find(module->blocks, &address) != nullptr) {
        module->in_use -= zr_mem_aligned_size(block);
        zr_hash_table_remove(module->blocks, &address);
    }
    zr_mutex_unlock(module->mutex);
    zr_mem_aligned_free(block);
}

bool mb_hp_leak_dump() {
    if (!started())
        return false;
    bool found = false;
    uint32_t position;
    zr_hash_table_iterator_start(module->blocks, &position);
    void *value = nullptr;
    while (const void *key = zr_hash_table_iterator_next(module->blocks, &position, &value)) {
        uintptr_t address;
        uint64_t length;
        memcpy(&address, key, sizeof address);
        memcpy(&length, value, sizeof length);
        zr_hooks_event_log(ZR_EVENT_LEVEL_WARNING, zr_hooks_program_text(ZR_PROGRAM_SHORT_NAME),
                           "A HUGE PAGE LEAK HAS OCCURRED\n=============================\n"
                           "mb_hp_leak_dump: %p length %" PRIu64 "\n",
                           reinterpret_cast<void *>(address), length);
        found = true;
    }
    return found;
}
