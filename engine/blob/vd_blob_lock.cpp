// BLOB tag lock types and their names.
#include "engine/blob/vd_blob_lock.h"

#include "utility/core/zr_assert.h"

namespace {

// Turns lock type values into names and a locked test, each going through known(), so a value
// outside 0 to 3 raises an assertion and then counts as "Unknown" and not locked.
bool known(vd_blob_lock_type_t type) {
    if (type < VD_BLOB_LOCK_UNLOCKED || type > VD_BLOB_LOCK_DELETE) {
        ZR_ASSERT_FAIL("Unknown BLOB lock type %d.", static_cast<int>(type));
        return false;
    }
    return true;
}

} // namespace

void vd_blob_lock_type_check(vd_blob_lock_type_t type) {
    known(type);
}

const char *vd_blob_lock_type_name(vd_blob_lock_type_t type) {
    // Indexed by the enum value, so both orders must match.
    static const char *const names[] = {"Unlocked", "Read", "Write", "Delete"};
    return known(type) ? names[type] : "Unknown";
}

bool vd_blob_lock_type_is_locked(vd_blob_lock_type_t type) {
    return known(type) && type != VD_BLOB_LOCK_UNLOCKED;
}
