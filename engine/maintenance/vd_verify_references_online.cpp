// Online reference verification: refused.
#include "engine/maintenance/vd_verify_references_online.h"

#include "utility/core/zr_assert.h"

namespace {

// Refuses online reference verification: starting the pass returns an error with code
// VD_VERIFY_UNSUPPORTED, and the callbacks of its work entry type assert with the same text. What
// a callback returns after its assert only gives a caller that continues a defined value.
constexpr const char *UNSUPPORTED = "Verify references online is not supported by this build.";

uint32_t execute(void *, zr_log_t *) {
    ZR_ASSERT_FAIL("%s", UNSUPPORTED);
    return VD_WORK_COMPLETED;
}
int compare(const void *, const void *) {
    ZR_ASSERT_FAIL("%s", UNSUPPORTED);
    return 1;
}
void merge(void *, void *) {
    ZR_ASSERT_FAIL("%s", UNSUPPORTED);
}
void work_units(const void *, uint64_t *done, uint64_t *remaining) {
    // Both outputs are still set, so a caller that gets past the assert reads 0 and not
    // uninitialised memory.
    ZR_ASSERT_FAIL("%s", UNSUPPORTED);
    *done = 0;
    *remaining = 0;
}
void destroy(void *, zr_log_t *) {
    ZR_ASSERT_FAIL("%s", UNSUPPORTED);
}

} // namespace

const char *vd_verify_references_online_status_text() {
    return "Unsupported";
}

zr_errstack_t *vd_verify_references_online() {
    return zr_errstack_create(VD_VERIFY_UNSUPPORTED, "%s", UNSUPPORTED);
}

const vd_work_entry_type_t vd_verify_references_online_type = {
    "RCVOL", VD_WORK_TYPE_RCVOL, execute, compare, merge, work_units, destroy,
};
