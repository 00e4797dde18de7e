// What the pool object's open, create and close share: the names a pool's root holds and the
// release of the components with or without the lock file.
#pragma once

#include "engine/pool/vd_vollerand.h"

#include <string>

// The entries of a pool's root directory; a root holding only these (and no settings file) is
// what an interrupted create left behind.
inline constexpr const char *VD_VOLLERAND_ROOT_ENTRIES[] = {
    "admin", "backup", "blobs", "clusters", "index", "journal", "quarantine"};

// The components released in the close's order. With delete_lock_file clear, or after any
// failure of the release, the lock file stays on disk (unlocked), so that the next open sees an
// unclean shutdown: a failed open leaves the lock file it found.
zr_errstack_t *vd_vollerand_release(vd_vollerand_t *pool, bool write, bool delete_lock_file,
                                    zr_log_t *log);

// The root must be a valid absolute directory path (code 4) of a directory that exists (10003).
zr_errstack_t *vd_vollerand_check_directory(const char *root);
// The root as a directory text ending in "/".
std::string vd_vollerand_directory_of(const char *root);
