// A cycle's record in the index disk cache.
#include "engine/index/vd_disk_cache_cycle.h"

#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Carries the pending inserts and deletes of one cycle between the write cache, a disk record and
// a loaded cycle. vd_disk_cache_cycle_build turns a write cache into a record: a header with cycle
// number, counts and MD5 digest, then the inserts, then the deletes. vd_disk_cache_cycle_parse
// validates such a record and copies its entries into two owned arrays, which one of the apply
// functions then consumes. The version1 flag set at initialisation decides whether inserts are
// applied before or after deletes.
vd_index_entry_t *read_entries(const uint8_t *p, uint32_t n, bool *zero_cluster) {
    if (n == 0)
        return nullptr;
    auto *e = static_cast<vd_index_entry_t *>(zr_mem_alloc(n * VD_INDEX_ENTRY_SIZE));
    memcpy(e, p, uint64_t{n} * VD_INDEX_ENTRY_SIZE);
    for (uint32_t i = 0; i < n; ++i)
        if (vd_index_entry_cluster(&e[i]) == 0)
            *zero_cluster = true;
    return e;
}

void put_entries(uint8_t *p, const vd_index_write_cache_entry_t *e, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        vd_index_entry_t out =
            vd_index_entry_make(vd_index_write_cache_entry_key(&e[i]), e[i].cluster);
        // Each entry is built in a local and copied bytewise, so the destination in the record
        // needs no particular alignment.
        memcpy(p + uint64_t{i} * VD_INDEX_ENTRY_SIZE, &out, VD_INDEX_ENTRY_SIZE);
    }
}

} // namespace

void vd_disk_cache_cycle_init(vd_disk_cache_cycle_t *c, uint32_t version1) {
    // Parsing frees whatever the array pointers hold, so they must be null before the first parse.
    memset(c, 0, sizeof *c);
    c->head_guard = VD_DISK_CACHE_CYCLE_HEAD;
    c->tail_guard = VD_DISK_CACHE_CYCLE_TAIL;
    c->version1 = version1;
}

void vd_disk_cache_cycle_finalise(vd_disk_cache_cycle_t *c) {
    vd_disk_cache_cycle_check(c);
    zr_mem_free(c->added);
    zr_mem_free(c->deleted);
    c->added = c->deleted = nullptr;
    c->added_count = c->deleted_count = 0;
    c->head_guard = VD_DISK_CACHE_CYCLE_HEAD_DEAD;
    c->tail_guard = VD_DISK_CACHE_CYCLE_TAIL_DEAD;
}

void vd_disk_cache_cycle_check(const vd_disk_cache_cycle_t *c) {
    if (c == nullptr) {
        ZR_ASSERT_FAIL("Index disk cache cycle is NULL.");
        return;
    }
    if (c->head_guard != VD_DISK_CACHE_CYCLE_HEAD)
        ZR_ASSERT_FAIL("Index disk cache cycle mag1.");
    // The reverse case is allowed: the apply functions zero the counts but leave the arrays
    // allocated until the next parse or finalise.
    if (c->added_count != 0 && c->added == nullptr)
        ZR_ASSERT_FAIL("Index disk cache cycle new entry array is inconsistent.");
    if (c->deleted_count != 0 && c->deleted == nullptr)
        ZR_ASSERT_FAIL("Index disk cache cycle deleted entry array is inconsistent.");
    if (c->tail_guard != VD_DISK_CACHE_CYCLE_TAIL)
        ZR_ASSERT_FAIL("Index disk cache cycle mag2.");
}

uint32_t vd_disk_cache_cycle_count(const vd_disk_cache_cycle_t *c) {
    return c->added_count + c->deleted_count;
}

int vd_disk_cache_cycle_parse(vd_disk_cache_cycle_t *c, zr_log_t *log, const uint8_t *record,
                              uint64_t size, uint32_t entries, uint32_t cycle) {
    // The struct can be parsed into repeatedly; results of an earlier record are released first.
    zr_mem_free(c->added);
    zr_mem_free(c->deleted);
    c->added = c->deleted = nullptr;
    c->added_count = c->deleted_count = 0;
    // The size test comes first so that a short record is not read at all. The digest covers the
    // 28 header bytes with the cycle number and both counts, and is verified before those are
    // used.
    bool corrupt = size < VD_DISK_CACHE_RECORD_HEADER || !sf_md5_verify(record, 28, record + 28);
    uint32_t a = 0, d = 0;
    if (!corrupt) {
        a = vd_get_le32(record + 4);
        d = vd_get_le32(record + 8);
        // Added in 64 bits, so counts of 4294967295 and 2 give 4294967297 and fail the limit
        // instead of wrapping to 1.
        uint64_t n = uint64_t{a} + d;
        // The record must belong to the requested cycle, stay within the caller's entry limit, and
        // fit in size bytes with its header.
        corrupt = vd_get_le32(record) != cycle || n > entries ||
                  VD_DISK_CACHE_RECORD_HEADER + n * VD_INDEX_ENTRY_SIZE > size;
    }
    if (!corrupt) {
        bool zero = false;
        c->added = read_entries(record + VD_DISK_CACHE_RECORD_HEADER, a, &zero);
        c->deleted = read_entries(
            record + VD_DISK_CACHE_RECORD_HEADER + uint64_t{a} * VD_INDEX_ENTRY_SIZE, d, &zero);
        c->added_count = a;
        c->deleted_count = d;
        // An entry with cluster 0 is an empty slot and has no place in a record. This is known
        // only after both arrays are filled, so the rejection path below has to free them.
        corrupt = zero;
    }
    if (!corrupt)
        return 1;
    zr_mem_free(c->added);
    zr_mem_free(c->deleted);
    c->added = c->deleted = nullptr;
    c->added_count = c->deleted_count = 0;
    // An empty record also returns 0 but is not reported as corrupt.
    if (size != 0)
        VD_LOG(log, ZR_LOG_WARNING, "Index disk cache cycle %u is corrupt.", cycle);
    return 0;
}

void vd_disk_cache_cycle_build(uint8_t *record, uint32_t size, uint32_t cycle,
                               const vd_index_write_cache_t *cache) {
    // Gives the header bytes after the counts, which the digest covers, a fixed value. It also
    // leaves an all-zero record if the entries do not fit.
    memset(record, 0, size);
    uint32_t a = vd_index_write_cache_insert_count(cache);
    uint32_t d = vd_index_write_cache_delete_count(cache);
    if (VD_DISK_CACHE_RECORD_HEADER + (uint64_t{a} + d) * VD_INDEX_ENTRY_SIZE > size) {
        ZR_ASSERT_FAIL("Bad cycle size.");
        return;
    }
    vd_put_le32(record, cycle);
    vd_put_le32(record + 4, a);
    vd_put_le32(record + 8, d);
    // Must follow the three header fields, as the digest is taken over bytes 0 to 27 and stored
    // right behind them.
    sf_md5_buffer(record, 28, record + 28);
    if (a != 0)
        put_entries(record + VD_DISK_CACHE_RECORD_HEADER, vd_index_write_cache_get_inserts(cache),
                    a);
    // Deletes start where the inserts end: with 3 inserts, three entry sizes after the header.
    // Parsing computes the same position from the insert count.
    if (d != 0)
        put_entries(record + VD_DISK_CACHE_RECORD_HEADER + uint64_t{a} * VD_INDEX_ENTRY_SIZE,
                    vd_index_write_cache_get_deletes(cache), d);
}

namespace {

void insert_new(vd_disk_cache_cycle_t *c, zr_log_t *log, vd_cycle_t *cycle) {
    for (uint32_t i = 0; i < c->added_count; ++i) {
        uint32_t cluster = vd_index_entry_cluster(&c->added[i]);
        uint64_t key = vd_index_entry_key(&c->added[i]);
        // An entry the cycle already has is left alone, so applying a record does not duplicate
        // it.
        if (vd_cycle_find_entry(cycle, cluster, key) < 0)
            vd_cycle_insert_entry(cycle, log, cluster, key);
    }
}

void pend_new(vd_disk_cache_cycle_t *c, vd_cycle_t *cycle, vd_index_write_cache_t *cache) {
    for (uint32_t i = 0; i < c->added_count; ++i) {
        uint32_t cluster = vd_index_entry_cluster(&c->added[i]);
        uint64_t key = vd_index_entry_key(&c->added[i]);
        // An entry already in the cycle normally needs no insert, but if the cache holds a delete
        // for it, that delete would take it away, so the insert is queued as well. Once the cache
        // is full, the remaining entries are passed over.
        if ((vd_cycle_find_entry(cycle, cluster, key) < 0 ||
             vd_index_write_cache_has_delete(cache, cluster, key)) &&
            !vd_index_write_cache_is_full(cache))
            vd_index_write_cache_add_insert(cache, cluster, key);
    }
}

void pend_deleted(vd_disk_cache_cycle_t *c, vd_index_write_cache_t *cache) {
    for (uint32_t i = 0; i < c->deleted_count; ++i)
        if (!vd_index_write_cache_is_full(cache))
            vd_index_write_cache_add_delete(cache, vd_index_entry_cluster(&c->deleted[i]),
                                            vd_index_entry_key(&c->deleted[i]));
}

} // namespace

void vd_disk_cache_cycle_apply_to_cycle(vd_disk_cache_cycle_t *c, zr_log_t *log,
                                        vd_cycle_t *cycle) {
    vd_disk_cache_cycle_check(c);
    // The order matters for an entry found in both lists. With version1 it is inserted and then
    // deleted, so it ends up absent; otherwise it is deleted and then inserted, so it ends up
    // present.
    if (c->version1)
        insert_new(c, log, cycle);
    vd_cycle_delete_entries(cycle, log, c->deleted, c->deleted_count, 0);
    if (!c->version1)
        insert_new(c, log, cycle);
    // Zero counts make a second apply do nothing.
    c->added_count = c->deleted_count = 0;
}

void vd_disk_cache_cycle_apply_to_write_cache(vd_disk_cache_cycle_t *c, vd_cycle_t *cycle,
                                              vd_index_write_cache_t *cache) {
    vd_disk_cache_cycle_check(c);
    // Follows the same order as applying to a cycle. Without version1 the deletes are queued
    // first, so pend_new sees them in the cache and queues an insert even for an entry the cycle
    // still holds.
    if (c->version1)
        pend_new(c, cycle, cache);
    pend_deleted(c, cache);
    if (!c->version1)
        pend_new(c, cycle, cache);
    c->added_count = c->deleted_count = 0;
}
