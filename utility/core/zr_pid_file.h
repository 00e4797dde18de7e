// PID files: one process at a time claims ownership of something by holding the byte-range
// lock of a file whose first 50 bytes give its process id in decimal, padded with zero bytes.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"

#include <cstdint>

inline constexpr uint32_t ZR_PID_FILE_BYTES = 50;

// Outcomes of pid_file_lock.
inline constexpr uint32_t ZR_PID_FILE_STALE = 0;  // held, but its process no longer runs
inline constexpr uint32_t ZR_PID_FILE_HELD = 1;   // held by the running process *pid
inline constexpr uint32_t ZR_PID_FILE_OWNED = 2;  // taken: *file is the caller's
inline constexpr uint32_t ZR_PID_FILE_FAILED = 3; // with the error

zr_errstack_t *pid_file_lock(const char *name, void *context, uint32_t *outcome, uint32_t *pid,
                             zr_file_t **file);
zr_errstack_t *pid_file_read(void *context, uint32_t *pid, zr_file_t *file);
zr_errstack_t *pid_file_write(zr_file_t *file, void *context);
// Unlocks and closes; with the delete flag the file is removed first, while still locked.
zr_errstack_t *pid_file_release(zr_file_t *file, void *context, int delete_file);
zr_errstack_t *pid_file_unlock(zr_file_t *file, void *context);
