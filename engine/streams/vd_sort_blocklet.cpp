// Sort records of blocklets and their three orders.
#include "engine/streams/vd_sort_blocklet.h"

#include "utility/core/zr_assert.h"

namespace {

// Compares instead of subtracting: a 64-bit difference would not fit the int result. order(3, 5)
// is -1.
template <typename T> int order(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

const vd_sort_blocklet_t *as_record(const void *p) {
    return static_cast<const vd_sort_blocklet_t *>(p);
}

// Records without a header position carry 0xFFFFFFFF and therefore come after all others, ordered
// among themselves by cluster and hash prefix.
int by_cluster(const void *pa, const void *pb) {
    const vd_sort_blocklet_t *a = as_record(pa);
    const vd_sort_blocklet_t *b = as_record(pb);
    if (int c = order(a->header_position, b->header_position))
        return c;
    if (int c = order(a->cluster, b->cluster))
        return c;
    return order(a->hash_prefix, b->hash_prefix);
}

int by_number(const void *pa, const void *pb) {
    return order(as_record(pa)->blocklet_number, as_record(pb)->blocklet_number);
}

// The arguments are swapped to turn the order round: groups 2 and 7 sort as 7, 2.
int by_group(const void *pa, const void *pb) {
    return order(as_record(pb)->group, as_record(pa)->group);
}

// With another element size the comparisons would read past or across elements, so the array is
// left unsorted.
void sort(zr_array_t *records, zr_array_compare_t compare) {
    if (zr_array_element_size(records) != sizeof(vd_sort_blocklet_t)) {
        ZR_ASSERT_FAIL("Invalid array size.");
        return;
    }
    zr_array_sort(records, compare);
}

} // namespace

void vd_sort_blocklet_initialise(vd_sort_blocklet_t *record, uint32_t cluster, uint64_t hash_prefix,
                                 uint32_t header_position, uint64_t blocklet_number) {
    record->hash_prefix = hash_prefix;
    record->cluster = cluster;
    record->header_position = header_position;
    record->group = 0;
    record->blocklet_number = blocklet_number;
}

void vd_sort_blocklet_sort_by_cluster(zr_array_t *records) {
    sort(records, by_cluster);
}

void vd_sort_blocklet_sort_by_number(zr_array_t *records) {
    sort(records, by_number);
}

void vd_sort_blocklet_sort_by_group(zr_array_t *records) {
    sort(records, by_group);
}

// With 32-byte records a buffer of 100 bytes gives 3, or 2 under a limit of 2. A buffer of 10
// bytes still gives 1, so a walk can advance; a limit of 0 gives 0.
uint32_t vd_sort_blocklet_batch_count(uint32_t limit, uint64_t buffer_size) {
    uint64_t fit = buffer_size / sizeof(vd_sort_blocklet_t);
    if (fit == 0)
        fit = 1;
    return fit < limit ? static_cast<uint32_t>(fit) : limit;
}

uint32_t vd_sort_blocklet_get_cluster(const vd_sort_blocklet_t *record) {
    return record->cluster;
}

void vd_sort_blocklet_trace_value(uint64_t) {}
