// Free blocks of a disk stash: allocation and freeing on the main free list, balanced against
// the first overflow list of the chain, growth when nothing is free, and the chain read ahead to
// the free target. Nothing here writes: the next commit does.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_md5.h"
#include "utility/storage/zr_disk_stash.h"
#include "utility/storage/zr_disk_stash_int.h"

#include <cinttypes>
#include <unordered_set>
#include <vector>

using namespace zr_disk_stash_int;

namespace {

uint32_t block_size_of(const zr_disk_stash_t *stash) {
    return zr_array_file_get_block_size(stash->file);
}

// Blocks n ... n + G - 1 become free, n first.
void grow(zr_disk_stash_t *stash) {
    zr_free_list_t *list = stash->free_list;
    const uint64_t n = zr_free_list_get_max(list) + 1;
    if (stash->block_count != n)
        ZR_ASSERT_FAIL("Block count shrunk.");
    stash->block_count += stash->growth;
    zr_free_list_raise_max(list, stash->growth);
    zr_free_list_push_range(list, n, stash->growth);
    if (zr_free_list_get_max(list) + 1 != stash->block_count)
        ZR_ASSERT_FAIL("Free list has wrong max index.");
}

bool loaded_first(const zr_disk_stash_t *stash) {
    const zr_disk_stash_overflow_t *first = overflow_first(stash);
    return first != nullptr && first->list != nullptr;
}

// Before a spill: drops the last record when the lists before it hold the free target.
void trim(zr_disk_stash_t *stash) {
    zr_disk_stash_overflow_t *first = overflow_first(stash);
    if (first == nullptr)
        return;
    if (first->list == nullptr) {
        overflow_drop_all(stash);
        return;
    }
    zr_disk_stash_overflow_t *last = overflow_last(stash);
    if (last->modified != 0)
        return;
    uint64_t sum = zr_free_list_get_count(stash->free_list);
    for (zr_disk_stash_overflow_t *r = first; r != last; r = overflow_next(stash, r)) {
        if (sum >= stash->free_target)
            break;
        sum += zr_free_list_get_count(r->list);
    }
    if (sum >= stash->free_target && last != first)
        overflow_drop(last);
}

} // namespace

zr_errstack_t *zr_disk_stash_allocate_block(zr_disk_stash_t *stash, uint64_t *index) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    *index = 0;
    if (zr_errstack_t *error = failed_state(stash))
        return error;
    zr_free_list_t *list = stash->free_list;
    if (zr_free_list_is_empty(list)) {
        if (zr_free_list_is_completely_empty(list) || !loaded_first(stash)) {
            // With the chain's first list not in memory the stash grows rather than read: a
            // batch larger than the free target goes on, and the chain waits for the next
            // read-ahead.
            if (!loaded_first(stash))
                overflow_drop_all(stash);
            grow(stash);
        } else {
            zr_disk_stash_overflow_t *first = overflow_first(stash);
            uint32_t in_use = 1;
            zr_free_list_balance(list, first->list, &in_use);
            if (in_use != 0)
                first->modified = 1;
            else
                overflow_drop(first);
        }
    }
    zr_free_list_pop(list, index);
    if (*index < stash->header_blocks)
        ZR_ASSERT_FAIL("Disk stash corrupt, header block reported free.");
    return nullptr;
}

zr_errstack_t *zr_disk_stash_free_block(zr_disk_stash_t *stash, uint64_t index) {
    zr_disk_stash_check(stash, ZR_CHECK_GUARDS);
    if (zr_errstack_t *error = failed_state(stash))
        return error;
    if (index < stash->header_blocks) {
        ZR_ASSERT_FAIL("Disk stash, attempt to make header block free.");
        return zr_errstack_create(ZR_DISK_STASH_CORRUPT,
                                  "Disk stash, attempt to make header block free.");
    }
    zr_free_list_t *list = stash->free_list;
    if (zr_free_list_is_full(list)) {
        if (zr_free_list_is_completely_full(list) || !loaded_first(stash)) {
            // A new overflow list in front of the chain, which needs nothing read.
            trim(stash);
            zr_free_list_t *spilled = nullptr;
            zr_free_list_spill(list, block_size_of(stash) - DIGEST, &spilled);
            overflow_prepend(stash, zr_free_list_get_overflow_index(list), spilled, 1);
        } else {
            zr_disk_stash_overflow_t *first = overflow_first(stash);
            first->modified = 1;
            uint32_t in_use = 1;
            zr_free_list_balance(list, first->list, &in_use);
            if (in_use == 0)
                ZR_ASSERT_FAIL("Overflowing free list deleted overflow.");
        }
    }
    zr_free_list_push(list, index);
    return nullptr;
}

zr_errstack_t *zr_disk_stash_set_free_target(zr_disk_stash_t *stash, uint32_t free_target,
                                             iostat_t *iostat, zr_log_t *) {
    zr_disk_stash_check(stash, ZR_CHECK_NORMAL);
    if (zr_errstack_t *error = failed_state(stash))
        return error;
    stash->free_target = free_target;
    return read_ahead(stash, iostat);
}

namespace zr_disk_stash_int {

zr_errstack_t *read_ahead(zr_disk_stash_t *stash, iostat_t *iostat) {
    zr_free_list_t *list = stash->free_list;
    if (zr_free_list_get_max(list) != stash->block_count - 1)
        ZR_ASSERT_FAIL("Free list out of sync with file size.");
    if (zr_free_list_get_min(list) != stash->header_blocks)
        ZR_ASSERT_FAIL("Free list out of sync with header size.");
    if (!loaded_first(stash))
        overflow_drop_all(stash);
    uint64_t next = zr_free_list_get_overflow_index(list);
    if (next == 0)
        return nullptr;
    // Every block of the chain and every free entry held, so that lists read from disk can be
    // refused when they cycle, repeat an entry or free a block of the chain.
    std::unordered_set<uint64_t> chain, free_entries;
    auto add_entries = [&](const zr_free_list_t *l) {
        for (uint32_t i = 0; i < l->count; ++i)
            if (!free_entries.insert(l->entries[i]).second)
                return false;
        return true;
    };
    add_entries(list);
    for (zr_disk_stash_overflow_t *r = overflow_first(stash); r != nullptr;
         r = overflow_next(stash, r))
        add_entries(r->list);
    const uint32_t B = block_size_of(stash);
    uint64_t sum = zr_free_list_get_count(list);
    zr_disk_stash_overflow_t *record = overflow_first(stash);
    std::vector<uint8_t> bytes(B);
    // What the list before each one records of it; a list read back must agree, or balancing
    // against it could leave a full list full or an empty one empty.
    const zr_free_list_t *before = list;
    do {
        if (next >= stash->committed_block_count || next < stash->header_blocks)
            return corrupt("Disk stash free list corrupt, read reference out of range.");
        if (!chain.insert(next).second)
            return corrupt(
                "Disk stash free list corrupt, overflow chain repeats block %" PRIu64 ".", next);
        if (free_entries.count(next) != 0)
            return corrupt(
                "Disk stash free list corrupt, overflow block %" PRIu64 " is listed free.", next);
        if (record != nullptr) {
            if (record->block != next)
                ZR_ASSERT_FAIL("Overflow list inconsistent.");
            sum += zr_free_list_get_count(record->list);
            before = record->list;
            next = zr_free_list_get_overflow_index(record->list);
            record = overflow_next(stash, record);
            continue;
        }
        std::fill(bytes.begin(), bytes.end(), 0);
        uint32_t flag = 0;
        if (zr_errstack_t *error =
                zr_array_file_read(stash->file, iostat, next, 1, &flag, bytes.data()))
            return recode(error, ZR_DISK_STASH_READ_FAILED);
        if (!sf_md5_verify(bytes.data(), B - DIGEST, bytes.data() + B - DIGEST))
            return corrupt("Disk stash free list overflow corrupt.");
        zr_free_list_t *read = nullptr;
        if (zr_errstack_t *error = zr_free_list_deserialise(
                &read, bytes.data(), B - DIGEST, stash->header_blocks, stash->block_count - 1)) {
            zr_errstack_set_code(error, ZR_DISK_STASH_CORRUPT);
            return error;
        }
        if (read->capacity < 4 || read->capacity != before->overflow_capacity ||
            read->count != before->overflow_count) {
            zr_errstack_t *error =
                corrupt("Disk stash free list corrupt, overflow list in block %" PRIu64
                        " holds %u of %u entries where %u of %u are recorded.",
                        next, read->count, read->capacity, before->overflow_count,
                        before->overflow_capacity);
            zr_free_list_destroy(read);
            return error;
        }
        for (uint32_t i = 0; i < read->count; ++i)
            if (chain.count(read->entries[i]) != 0 || free_entries.count(read->entries[i]) != 0) {
                zr_free_list_destroy(read);
                return corrupt("Disk stash free list corrupt, overflow list in block %" PRIu64
                               " frees a block held elsewhere.",
                               next);
            }
        add_entries(read);
        overflow_append(stash, next, read, 0);
        before = read;
        sum += zr_free_list_get_count(read);
        next = zr_free_list_get_overflow_index(read);
    } while (sum < stash->free_target && next != 0);
    return nullptr;
}

} // namespace zr_disk_stash_int
