// BLOB tag lock types: none, shared reading, exclusive writing, and deleting, which is
// exclusive and granted only once every other open object of the tag is gone.
#pragma once

#include <cstdint>

enum vd_blob_lock_type_t : int32_t {
    VD_BLOB_LOCK_UNLOCKED = 0,
    VD_BLOB_LOCK_READ = 1,
    VD_BLOB_LOCK_WRITE = 2,
    VD_BLOB_LOCK_DELETE = 3,
};

// A value outside 0 to 3 is a program error.
void vd_blob_lock_type_check(vd_blob_lock_type_t type);
// "Unlocked", "Read", "Write", "Delete".
const char *vd_blob_lock_type_name(vd_blob_lock_type_t type);
bool vd_blob_lock_type_is_locked(vd_blob_lock_type_t type);
