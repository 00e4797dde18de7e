// The BLOB budget: which costly operations of a store (cluster header reads and writes, index
// bucket reads) are capped in proportion to the BLOB's size. Every window of stored bytes earns
// the BLOB a number of reads and writes; an operation the budget denies is skipped by its caller.
// A NULL budget allows everything. Also the operation table and the text form of the operation
// mask, which the settings verify, print and parse.
#pragma once

#include "engine/settings/vd_settings.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t VD_BLOB_BUDGET_OPERATIONS = 3;
inline constexpr uint64_t VD_BLOB_BUDGET_MASK_ALL = 7;
inline constexpr uint32_t VD_BLOB_BUDGET_HEAD = 0x868B1DC5;
inline constexpr uint32_t VD_BLOB_BUDGET_TAIL = 0xD8240786;
inline constexpr uint32_t VD_BLOB_BUDGET_HEAD_DEAD = 0x7974E23A;
inline constexpr uint32_t VD_BLOB_BUDGET_TAIL_DEAD = 0x27DBF879;
// Beyond this many clusters further header writes are neither recorded nor charged.
inline constexpr uint32_t VD_BLOB_BUDGET_MAX_CLUSTERS = 0x3FFFF;

enum vd_blob_budget_operation_t : uint32_t {
    VD_BLOB_BUDGET_CLUSTER_HEADER_READS = 0,
    VD_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 1,
    VD_BLOB_BUDGET_INDEX_BUCKET_READS = 2,
};

struct vd_blob_budget_t {
    uint32_t head_guard;
    uint64_t window;
    int64_t read_count; // per window, -1 unlimited
    int64_t write_count;
    uint64_t bytes_seen;
    uint64_t windows_granted;
    int64_t read_allowance;
    int64_t write_allowance;
    zr_hash_table_t *written_clusters; // u32 cluster numbers whose headers this BLOB wrote
    uint64_t mask;
    uint32_t tail_guard;
};

vd_blob_budget_t *vd_blob_budget_create(uint64_t window, int64_t read_count, int64_t write_count,
                                        uint64_t mask);
// BLOBBudgetWindow, BLOBBudgetReadCount, BLOBBudgetWriteCount and BLOBBudgetOperations.
vd_blob_budget_t *vd_blob_budget_create_from_settings(const vd_settings_t *settings);
vd_blob_budget_t *vd_blob_budget_create_unlimited();
void vd_blob_budget_destroy(vd_blob_budget_t *budget);
void vd_blob_budget_check(const vd_blob_budget_t *budget, uint32_t strength);

// After b bytes the BLOB has earned count x max(1, ceil(b / window)) of each kind, saturating.
void vd_blob_budget_add_bytes(vd_blob_budget_t *budget, uint64_t n);
inline void vd_blob_budget_credit_bytes(vd_blob_budget_t *budget, uint64_t n) {
    vd_blob_budget_add_bytes(budget, n);
}
// Operations 0 and 2 (1 asserts: header writes have their own pair below).
bool vd_blob_budget_allows(const vd_blob_budget_t *budget, uint32_t operation);
void vd_blob_budget_consume(vd_blob_budget_t *budget, uint32_t operation);
// Rewriting a header this BLOB already wrote is always allowed and costs nothing more.
bool vd_blob_budget_allows_header_write(const vd_blob_budget_t *budget, uint32_t cluster);
void vd_blob_budget_note_header_write(vd_blob_budget_t *budget, uint32_t cluster);
uint32_t vd_blob_budget_header_write_count(const vd_blob_budget_t *budget);
inline uint32_t vd_blob_budget_get_cluster_count(const vd_blob_budget_t *budget) {
    return vd_blob_budget_header_write_count(budget);
}

// "ClusterHeaderReads", "ClusterHeaderWrites", "IndexBucketReads"; asserts above 2.
const char *vd_blob_budget_operation_name(uint32_t operation);
bool vd_blob_budget_mask_is_valid(uint64_t mask);
inline bool vd_blob_budget_mask_valid(uint64_t mask) {
    return vd_blob_budget_mask_is_valid(mask);
}
// Code 9 "The BLOB budget mask has invalid bits set." for an invalid mask.
zr_errstack_t *vd_blob_budget_verify_mask(uint64_t mask);
// "Disabled" for 0, else the names of the set operations joined by ","; asserts for an invalid
// mask.
zr_rope_t *vd_blob_budget_mask_to_text(uint64_t mask);
inline zr_rope_t *vd_blob_budget_to_text(uint64_t mask) {
    return vd_blob_budget_mask_to_text(mask);
}
// "Disabled" (any case) gives 0, else a comma-separated list of names (any case, blanks not
// trimmed); an unknown piece is code 9. The mask is written only on success.
zr_errstack_t *vd_blob_budget_mask_from_text(const char *text, uint64_t *mask);
inline zr_errstack_t *vd_blob_budget_from_text(const char *text, uint64_t *mask) {
    return vd_blob_budget_mask_from_text(text, mask);
}
