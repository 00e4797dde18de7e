// The BLOB budget: which costly operations of a store (cluster header reads and writes, index
// bucket reads) are capped in proportion to the BLOB's size. This build holds the operation
// table and the text form of the operation mask; the budget itself comes with engine
// maintenance.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t VD_BLOB_BUDGET_OPERATIONS = 3;
inline constexpr uint64_t VD_BLOB_BUDGET_MASK_ALL = 7;

// "ClusterHeaderReads", "ClusterHeaderWrites", "IndexBucketReads"; asserts above 2.
const char *vd_blob_budget_operation_name(uint32_t operation);
bool vd_blob_budget_mask_is_valid(uint64_t mask);
// Code 9 "The BLOB budget mask has invalid bits set." for an invalid mask.
zr_errstack_t *vd_blob_budget_verify_mask(uint64_t mask);
// "Disabled" for 0, else the names of the set operations joined by ","; asserts for an invalid
// mask.
zr_rope_t *vd_blob_budget_mask_to_text(uint64_t mask);
// "Disabled" (any case) gives 0, else a comma-separated list of names (any case, blanks not
// trimmed); an unknown piece is code 9. The mask is written only on success.
zr_errstack_t *vd_blob_budget_mask_from_text(const char *text, uint64_t *mask);
