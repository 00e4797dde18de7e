// The BLOB budget, its operations and the text form of their mask.
#include "engine/maintenance/vd_blob_budget.h"

#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_string.h"

#include <cstdint>
#include <limits>

namespace {

// Meters costly operations against allowances that grow with the bytes of the BLOB. A caller
// reports bytes with add_bytes, asks one of the allows functions, and after doing the operation
// reports it with consume or note_header_write. Asking changes nothing, so an operation that is
// not reported is not charged. The operation number is at once the index into the name and cost
// tables and the bit in the mask, and operations whose bit is clear are neither limited nor
// charged.
constexpr const char *operation_names[VD_BLOB_BUDGET_OPERATIONS] = {
    "ClusterHeaderReads", "ClusterHeaderWrites", "IndexBucketReads"};

// What one operation takes from each allowance; value repeats the row's own index so that cost_of
// can detect a table out of order.
struct operation_cost {
    uint32_t value;
    int64_t read;
    int64_t write;
};
// Header reads and index bucket reads both cost one read, so they compete for the same allowance;
// only header writes cost a write.
constexpr operation_cost operation_costs[VD_BLOB_BUDGET_OPERATIONS] = {
    {0, 1, 0}, {1, 0, 1}, {2, 1, 0}};

constexpr int64_t most = std::numeric_limits<int64_t>::max();
constexpr int64_t least = std::numeric_limits<int64_t>::min();

const operation_cost *cost_of(uint32_t operation) {
    if (operation >= VD_BLOB_BUDGET_OPERATIONS) {
        ZR_ASSERT_FAIL("Not a valid BLOB budget operation: %d.", static_cast<int>(operation));
        return nullptr;
    }
    const operation_cost *row = &operation_costs[operation];
    if (row->value != operation) {
        ZR_ASSERT_FAIL("budget data not found.");
        return nullptr;
    }
    return row;
}

// allowance + count x windows, held at the largest value.
int64_t grant(int64_t allowance, int64_t count, uint64_t windows) {
    // 128 bits hold the product of any int64 and any uint64 plus the allowance, so the sum cannot
    // overflow before it is clamped.
    __int128 sum = static_cast<__int128>(allowance) + static_cast<__int128>(count) * windows;
    if (sum >= most)
        return most;
    if (sum <= least)
        return least;
    return static_cast<int64_t>(sum);
}

// The allowance may go below zero; later windows then pay off the debt first. Comparing with least
// + cost avoids the overflow the subtraction could cause at the bottom of the range.
int64_t charge(int64_t allowance, int64_t cost) {
    return allowance < least + cost ? least : allowance - cost;
}

// A count of -1 switches off the test of its kind, whatever the allowance has become. Both kinds
// are tested for every operation, so a read allowance below zero also stops a header write, whose
// read cost is 0.
bool common_test(const vd_blob_budget_t *budget, const operation_cost *row) {
    if ((budget->mask & (uint64_t{1} << row->value)) == 0)
        return true;
    if (budget->read_count != -1 && budget->read_allowance < row->read)
        return false;
    if (budget->write_count == -1)
        return true;
    return budget->write_allowance >= row->write;
}

} // namespace

vd_blob_budget_t *vd_blob_budget_create(uint64_t window, int64_t read_count, int64_t write_count,
                                        uint64_t mask) {
    auto *b = static_cast<vd_blob_budget_t *>(zr_mem_alloc(sizeof(vd_blob_budget_t)));
    b->head_guard = VD_BLOB_BUDGET_HEAD;
    b->window = window;
    b->read_count = read_count;
    b->write_count = write_count;
    b->bytes_seen = 0;
    // The first window's counts are granted at once, so that a BLOB can work before any bytes are
    // reported; add_bytes therefore starts counting from 1.
    b->windows_granted = 1;
    b->read_allowance = read_count;
    b->write_allowance = write_count;
    // A value size of 0 makes the table a plain set of cluster numbers.
    b->written_clusters = zr_hash_table_create(16, sizeof(uint32_t), 0);
    b->mask = mask;
    b->tail_guard = VD_BLOB_BUDGET_TAIL;
    return b;
}

vd_blob_budget_t *vd_blob_budget_create_from_settings(const vd_settings_t *settings) {
    return vd_blob_budget_create(
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_BLOB_BUDGET_WINDOW)),
        vd_settings_get(settings, VD_SETTING_BLOB_BUDGET_READ_COUNT),
        vd_settings_get(settings, VD_SETTING_BLOB_BUDGET_WRITE_COUNT),
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_BLOB_BUDGET_OPERATIONS)));
}

// The -1 counts and the empty mask would each be enough alone to allow everything.
vd_blob_budget_t *vd_blob_budget_create_unlimited() {
    return vd_blob_budget_create(0x7FFFFFFF, -1, -1, 0);
}

// The strength is ignored: each call tests both guards.
void vd_blob_budget_check(const vd_blob_budget_t *budget, uint32_t) {
    if (budget == nullptr) {
        ZR_ASSERT_FAIL("BLOB Budget is NULL.");
        return;
    }
    if (budget->head_guard != VD_BLOB_BUDGET_HEAD)
        ZR_ASSERT_FAIL("BLOB Budget MAG1.");
    if (budget->tail_guard != VD_BLOB_BUDGET_TAIL)
        ZR_ASSERT_FAIL("BLOB Budget MAG2.");
}

void vd_blob_budget_destroy(vd_blob_budget_t *budget) {
    if (budget == nullptr)
        return;
    vd_blob_budget_check(budget, ZR_CHECK_NORMAL);
    zr_hash_table_destroy(budget->written_clusters);
    budget->head_guard = VD_BLOB_BUDGET_HEAD_DEAD;
    budget->tail_guard = VD_BLOB_BUDGET_TAIL_DEAD;
    zr_mem_free(budget);
}

void vd_blob_budget_add_bytes(vd_blob_budget_t *budget, uint64_t n) {
    if (budget == nullptr)
        return;
    vd_blob_budget_check(budget, ZR_CHECK_GUARDS);
    // The byte count sticks at the largest value instead of wrapping, which would make the window
    // count fall.
    budget->bytes_seen = n > UINT64_MAX - budget->bytes_seen ? UINT64_MAX : budget->bytes_seen + n;
    // A window of 0 bytes cannot come from the settings; take it as one byte.
    uint64_t window = budget->window != 0 ? budget->window : 1;
    // With a window of 1000 and a read count of 2 the allowance starts at 2. After 2500 bytes w is
    // 3, so k is 2 and 4 reads are added, 6 in all less what was consumed.
    uint64_t w = misc_divide_round_up64(budget->bytes_seen, window);
    if (w <= budget->windows_granted)
        return;
    uint64_t k = w - budget->windows_granted;
    budget->write_allowance = grant(budget->write_allowance, budget->write_count, k);
    budget->read_allowance = grant(budget->read_allowance, budget->read_count, k);
    // Remembered so that the next call grants only the windows begun since.
    budget->windows_granted = w;
}

bool vd_blob_budget_allows(const vd_blob_budget_t *budget, uint32_t operation) {
    // Header writes depend on the cluster number, which is not passed here. After the assertion
    // the answer is true, so the operation goes ahead.
    if (operation == VD_BLOB_BUDGET_CLUSTER_HEADER_WRITES) {
        ZR_ASSERT_FAIL("This function is not for cluster header writes.");
        return true;
    }
    // Looked up before the NULL test, so an invalid operation asserts even without a budget.
    const operation_cost *row = cost_of(operation);
    if (budget == nullptr || row == nullptr)
        return true;
    vd_blob_budget_check(budget, ZR_CHECK_GUARDS);
    return common_test(budget, row);
}

namespace {

// Unlimited kinds are charged too, without effect, since common_test does not read their
// allowance.
void charge_operation(vd_blob_budget_t *budget, const operation_cost *row) {
    if ((budget->mask & (uint64_t{1} << row->value)) == 0)
        return;
    budget->write_allowance = charge(budget->write_allowance, row->write);
    budget->read_allowance = charge(budget->read_allowance, row->read);
}

} // namespace

void vd_blob_budget_consume(vd_blob_budget_t *budget, uint32_t operation) {
    if (operation == VD_BLOB_BUDGET_CLUSTER_HEADER_WRITES) {
        ZR_ASSERT_FAIL("This function is not for cluster header writes.");
        return;
    }
    const operation_cost *row = cost_of(operation);
    if (budget == nullptr || row == nullptr)
        return;
    vd_blob_budget_check(budget, ZR_CHECK_GUARDS);
    charge_operation(budget, row);
}

bool vd_blob_budget_allows_header_write(const vd_blob_budget_t *budget, uint32_t cluster) {
    if (budget == nullptr)
        return true;
    vd_blob_budget_check(budget, ZR_CHECK_GUARDS);
    // A cluster already in the set passes even when the write allowance is used up.
    return common_test(budget, &operation_costs[VD_BLOB_BUDGET_CLUSTER_HEADER_WRITES]) ||
           zr_hash_table_find(budget->written_clusters, &cluster) != nullptr;
}

void vd_blob_budget_note_header_write(vd_blob_budget_t *budget, uint32_t cluster) {
    if (budget == nullptr)
        return;
    vd_blob_budget_check(budget, ZR_CHECK_GUARDS);
    // The test is made before inserting, so the set can grow to one more than the limit, 0x40000
    // clusters. From then on notes do nothing, and writes to new clusters are judged by the
    // allowance left.
    if (budget->written_clusters->entry_count > VD_BLOB_BUDGET_MAX_CLUSTERS)
        return;
    // Only a cluster new to the set is charged: noting clusters 5, 5 and 7 costs two writes.
    if (zr_hash_table_insert_new(budget->written_clusters, &cluster, nullptr) == 1)
        charge_operation(budget, &operation_costs[VD_BLOB_BUDGET_CLUSTER_HEADER_WRITES]);
}

uint32_t vd_blob_budget_header_write_count(const vd_blob_budget_t *budget) {
    if (budget == nullptr)
        return 0;
    vd_blob_budget_check(budget, ZR_CHECK_GUARDS);
    return budget->written_clusters->entry_count;
}

const char *vd_blob_budget_operation_name(uint32_t operation) {
    if (operation >= VD_BLOB_BUDGET_OPERATIONS) {
        ZR_ASSERT_FAIL("Not a valid BLOB budget operation: %d.", static_cast<int>(operation));
        return "";
    }
    return operation_names[operation];
}

bool vd_blob_budget_mask_is_valid(uint64_t mask) {
    // The valid bits are the lowest three without gaps, so a comparison finds any stray bit: 8
    // sets bit 3 and is above 7.
    return mask <= VD_BLOB_BUDGET_MASK_ALL;
}

zr_errstack_t *vd_blob_budget_verify_mask(uint64_t mask) {
    if (vd_blob_budget_mask_is_valid(mask))
        return nullptr;
    return zr_errstack_create(9, "The BLOB budget mask has invalid bits set.");
}

zr_rope_t *vd_blob_budget_mask_to_text(uint64_t mask) {
    if (!vd_blob_budget_mask_is_valid(mask)) {
        ZR_ASSERT_FAIL("Invalid BLOB budget mask.");
        // Drops the stray bits so that the text names known operations only; a mask of 8 becomes 0
        // and prints as "Disabled".
        mask &= VD_BLOB_BUDGET_MASK_ALL;
    }
    if (mask == 0)
        return zr_rope_create("Disabled");
    zr_rope_t *text = zr_rope_create(nullptr);
    // Names come out in bit order: mask 5 gives "ClusterHeaderReads,IndexBucketReads".
    for (uint32_t op = 0; op < VD_BLOB_BUDGET_OPERATIONS; ++op) {
        if ((mask & (uint64_t{1} << op)) == 0)
            continue;
        if (!zr_rope_is_empty(text))
            zr_rope_append(text, ",");
        zr_rope_append(text, operation_names[op]);
    }
    return text;
}

zr_errstack_t *vd_blob_budget_mask_from_text(const char *text, uint64_t *mask) {
    // "Disabled" counts only as the whole text; as one piece of a list it is an unknown name.
    if (zr_string_equal(text, "Disabled", ZR_CASE_INSENSITIVE)) {
        *mask = 0;
        return nullptr;
    }
    zr_array_t *pieces = zr_string_split(text, ',');
    uint64_t found = 0;
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; i < zr_array_count(pieces); ++i) {
        const char *piece = *static_cast<char **>(zr_array_get(pieces, i));
        bool known = false;
        for (uint32_t op = 0; op < VD_BLOB_BUDGET_OPERATIONS && !known; ++op)
            if (zr_string_equal(piece, operation_names[op], ZR_CASE_INSENSITIVE)) {
                // Or-ing makes a repeated name harmless and the order of the names irrelevant.
                found |= uint64_t{1} << op;
                known = true;
            }
        // The first unknown piece supplies the error; later ones must not replace it, or the
        // earlier error would leak.
        if (!known && error == nullptr)
            error = zr_errstack_create(
                9, "\"%s\" is not the name of an operation which can be budgeted.", piece);
    }
    // The array holds pointers to separately allocated strings, so each is freed before the array,
    // on success and on error alike.
    for (uint32_t i = 0; i < zr_array_count(pieces); ++i)
        zr_mem_free(*static_cast<char **>(zr_array_get(pieces, i)));
    zr_array_destroy(pieces);
    if (error == nullptr)
        *mask = found;
    return error;
}
