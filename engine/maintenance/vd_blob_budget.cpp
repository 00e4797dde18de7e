// The BLOB budget's operations and the text form of their mask.
#include "engine/maintenance/vd_blob_budget.h"

#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"

namespace {

constexpr const char *operation_names[VD_BLOB_BUDGET_OPERATIONS] = {
    "ClusterHeaderReads", "ClusterHeaderWrites", "IndexBucketReads"};

} // namespace

const char *vd_blob_budget_operation_name(uint32_t operation) {
    if (operation >= VD_BLOB_BUDGET_OPERATIONS) {
        ZR_ASSERT_FAIL("Not a valid BLOB budget operation: %d.", static_cast<int>(operation));
        return "";
    }
    return operation_names[operation];
}

bool vd_blob_budget_mask_is_valid(uint64_t mask) {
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
        mask &= VD_BLOB_BUDGET_MASK_ALL;
    }
    if (mask == 0)
        return zr_rope_create("Disabled");
    zr_rope_t *text = zr_rope_create(nullptr);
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
                found |= uint64_t{1} << op;
                known = true;
            }
        if (!known && error == nullptr)
            error = zr_errstack_create(
                9, "\"%s\" is not the name of an operation which can be budgeted.", piece);
    }
    for (uint32_t i = 0; i < zr_array_count(pieces); ++i)
        zr_mem_free(*static_cast<char **>(zr_array_get(pieces, i)));
    zr_array_destroy(pieces);
    if (error == nullptr)
        *mask = found;
    return error;
}
