// Parallel files: one file shared by several threads of a process, every operation that
// touches the file position under one shared/exclusive mutex held exclusively, with a record of
// whether writes are unflushed or unsynced. A failed flush or sync is kept: the system may have
// dropped the unsynced pages already, so no later sync can make them durable.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_mutex_shared.h"
#include "utility/core/zr_rope.h"

#include <atomic>
#include <cstdint>

inline constexpr uint32_t ZR_FILE_PARALLEL_HEAD = 0xC6A15084;
inline constexpr uint32_t ZR_FILE_PARALLEL_TAIL = 0xD634FA10;
inline constexpr uint32_t ZR_FILE_PARALLEL_HEAD_DEAD = 0x395EAF7B;
inline constexpr uint32_t ZR_FILE_PARALLEL_TAIL_DEAD = 0x29CB05EF;

// States.
inline constexpr uint32_t ZR_FILE_PARALLEL_CLEAN = 0;
inline constexpr uint32_t ZR_FILE_PARALLEL_FLUSHED = 1; // flushed since the last write
inline constexpr uint32_t ZR_FILE_PARALLEL_WRITTEN = 2; // written since the last flush

struct zr_file_parallel_t {
    uint32_t head_guard;
    zr_file_t *file;
    zr_rope_t mutex_name; // "File Parallel Mutex - File %s"
    zr_mutex_shared_t *mutex;
    std::atomic<uint32_t> state;  // read without the mutex by flush and sync
    std::atomic<uint32_t> failed; // a flush or sync has failed: sync_error holds it
    zr_errstack_t *sync_error;    // under the mutex
    uint32_t tail_guard;
};

// Answers exactly one of the object and an error.
zr_errstack_t *zr_file_parallel_open(void *context, zr_file_parallel_t **out, const char *name,
                                     uint32_t flags);
// Answers a kept sync failure first, then the close's own.
zr_errstack_t *zr_file_parallel_close(zr_file_parallel_t *file);
void zr_file_parallel_check(const zr_file_parallel_t *file);
const char *zr_file_parallel_name(const zr_file_parallel_t *file);
zr_errstack_t *zr_file_parallel_get_length(zr_file_parallel_t *file, uint64_t *length);
zr_errstack_t *zr_file_parallel_read_at(zr_file_parallel_t *file, void *buffer, uint64_t offset,
                                        uint32_t n, uint32_t *count);
// Beyond the end, zeros fill the gap first; written counts the zeros and the data.
zr_errstack_t *zr_file_parallel_write_at(zr_file_parallel_t *file, const void *data, uint32_t n,
                                         uint64_t offset, uint64_t *written);
// Without extend, nothing is written at or beyond the end and a range is clipped to the end.
// length: the larger of the known length (0 with extend) and offset + the zeros written.
zr_errstack_t *zr_file_parallel_zero_range(zr_file_parallel_t *file, uint64_t offset, uint64_t n,
                                           int extend, int64_t *written, uint64_t *length);
zr_errstack_t *zr_file_parallel_extend(zr_file_parallel_t *file, uint64_t n, int64_t *written);
// The same extension by file_allocate: space reserved without writing zeros where it can be.
zr_errstack_t *zr_file_parallel_extend_allocated(zr_file_parallel_t *file, uint64_t n,
                                                 int64_t *written);
zr_errstack_t *zr_file_parallel_reduce(zr_file_parallel_t *file, uint64_t n);
zr_errstack_t *zr_file_parallel_allocate(zr_file_parallel_t *file, uint64_t n);
zr_errstack_t *zr_file_parallel_unallocate(zr_file_parallel_t *file, uint64_t n);
// After a failed flush or sync, both answer a copy of that failure from then on.
zr_errstack_t *zr_file_parallel_flush(zr_file_parallel_t *file);
zr_errstack_t *zr_file_parallel_sync(zr_file_parallel_t *file);
zr_errstack_t *zr_file_parallel_reconstruct(zr_file_parallel_t *file, uint32_t *done);
