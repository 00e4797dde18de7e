// I/O statistics of the engine's storage code, and one wrapper per file operation that does the
// operation, counts it into the statistics (or nothing for NULL) and adds context to some
// failures. The two context arguments are passed along by the engine and not used.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_file_parallel.h"

#include <cstdint>

// Keeps running totals of file work in one flat record with a guard word at each end, and declares
// the functions that change and read them. A wrapper takes the record first, passes results back
// through out pointers and reports a failure as the returned error stack. Wrappers for ordinary
// files take a zr_file_t or a name, while those for parallel files work on a zr_file_parallel_t
// and get an explicit offset with each transfer. The add and get functions let other code feed and
// read the same totals without touching the fields.
inline constexpr uint32_t IOSTAT_HEAD = 0xEED9C232;
// Differs from the head word, so the two ends of a record cannot be taken for each other.
inline constexpr uint32_t IOSTAT_TAIL = 0xEA67E99A;

// With 8-byte alignment of 64-bit integers, 4 bytes of padding follow each guard: 8 + 14 * 8 + 8 =
// 128 bytes. The fields are not laid out in strict pairs of count and bytes, as
// size_change_operations stands between write_operations and write_bytes, so an initialiser by
// position must follow the declared order exactly.
struct iostat_t {
    uint32_t head_guard;
    uint64_t opens;
    uint64_t read_operations;
    uint64_t read_bytes;
    uint64_t seeks;
    uint64_t write_operations;
    uint64_t size_change_operations;
    uint64_t write_bytes;
    // Signed because a file can shrink as well as grow: a growth of 4096 and a cut of 1024 leave
    // 3072.
    int64_t size_change_bytes;
    // One byte total serves both kinds of allocation; only the two counts below keep new and
    // existing apart.
    uint64_t alloc_bytes;
    uint64_t alloc_new_count;
    uint64_t alloc_existing_count;
    uint64_t unalloc_bytes;
    uint64_t unalloc_count;
    int64_t unused_alloc_bytes;
    uint32_t tail_guard;
};

iostat_t *iostat_create();
// Takes storage the caller already has, such as a member or a local, where iostat_create returns a
// pointer to a record.
void iostat_initialise(iostat_t *stats);
void iostat_destroy(iostat_t *stats);
void iostat_reset(iostat_t *stats);
void iostat_check(const iostat_t *stats);
// Only into can change; from is const and keeps its own totals after the merge.
void iostat_merge(iostat_t *into, const iostat_t *from);
void iostat_add_open(iostat_t *stats, uint64_t n);
void iostat_add_seek(iostat_t *stats, uint64_t n);
// Both amounts are uint64_t, so swapping them compiles without complaint: the operation count
// comes first here and in the other functions that take both.
void iostat_add_read(iostat_t *stats, uint64_t operations, uint64_t bytes);
void iostat_add_write(iostat_t *stats, uint64_t operations, uint64_t bytes);
// These three add the operations only with a non-zero byte amount.
void iostat_add_size_change(iostat_t *stats, uint64_t operations, int64_t bytes);
void iostat_add_alloc_new(iostat_t *stats, uint64_t operations, uint64_t bytes);
void iostat_add_alloc_existing(iostat_t *stats, uint64_t operations, uint64_t bytes);
void iostat_add_unalloc(iostat_t *stats, uint64_t operations, uint64_t bytes);
// Takes no operation count, as the record has none for unused allocation; the signed amount lets a
// change lower the total.
void iostat_add_unused_alloc(iostat_t *stats, int64_t bytes);
uint64_t iostat_get_open_count(const iostat_t *stats);
uint64_t iostat_get_read_count(const iostat_t *stats);
uint64_t iostat_get_read_bytes(const iostat_t *stats);
uint64_t iostat_get_seek_count(const iostat_t *stats);
uint64_t iostat_get_write_count(const iostat_t *stats);
uint64_t iostat_get_write_bytes(const iostat_t *stats);
// Signed like size_change_bytes, so it must not be stored in an unsigned type: a net loss of 512
// bytes would turn into a huge positive number.
int64_t iostat_get_size_change(const iostat_t *stats);
uint64_t iostat_get_alloc_bytes(const iostat_t *stats);
uint64_t iostat_get_alloc_new_count(const iostat_t *stats);
uint64_t iostat_get_alloc_existing_count(const iostat_t *stats);
uint64_t iostat_get_unalloc_bytes(const iostat_t *stats);
uint64_t iostat_get_unalloc_count(const iostat_t *stats);
int64_t iostat_get_unused_alloc_bytes(const iostat_t *stats);

// The compiled-out check and trace points of the wrappers and of many record types.
void zr_empty_check(...);

zr_errstack_t *zr_wrapper_file_open(iostat_t *stats, void *file_context, void *report_context,
                                    zr_file_t **file, const char *name, uint32_t flags);
zr_errstack_t *zr_wrapper_file_close(iostat_t *stats, void *file_context, void *report_context,
                                     zr_file_t *file);
// Length and count are 32-bit, so one call moves at most 4294967295 bytes and a longer read has to
// be split.
zr_errstack_t *zr_wrapper_file_read(iostat_t *stats, void *file_context, void *report_context,
                                    zr_file_t *file, void *buffer, uint32_t n, uint32_t *count);
// *written is a signed 64-bit value although n is 32-bit; the parallel write uses uint64_t for it,
// so the two need different variables.
zr_errstack_t *zr_wrapper_file_write(iostat_t *stats, void *file_context, void *report_context,
                                     zr_file_t *file, const void *data, uint32_t n,
                                     int64_t *written);
// The offset is unsigned: a negative distance such as -1 would arrive as 18446744073709551615.
zr_errstack_t *zr_wrapper_file_seek(iostat_t *stats, void *file_context, void *report_context,
                                    zr_file_t *file, uint64_t offset, uint32_t whence);
zr_errstack_t *zr_wrapper_file_get_length(iostat_t *stats, void *file_context, void *report_context,
                                          zr_file_t *file, uint64_t *length);
// Asks by name, so no open handle is needed; zr_wrapper_file_get_length is the one for an open
// file.
zr_errstack_t *zr_wrapper_file_get_size(iostat_t *stats, void *file_context, void *report_context,
                                        const char *name, uint64_t *size);
zr_errstack_t *zr_wrapper_file_exists(iostat_t *stats, void *file_context, void *report_context,
                                      const char *name, uint32_t *exists);
zr_errstack_t *zr_wrapper_directory_exists(iostat_t *stats, void *file_context,
                                           void *report_context, const char *name,
                                           uint32_t *exists);
zr_errstack_t *zr_wrapper_file_flush(iostat_t *stats, void *file_context, void *report_context,
                                     zr_file_t *file);
zr_errstack_t *zr_wrapper_file_sync(iostat_t *stats, void *file_context, void *report_context,
                                    zr_file_t *file);
zr_errstack_t *zr_wrapper_file_lock(iostat_t *stats, void *file_context, void *report_context,
                                    zr_file_t *file, uint32_t *state);
zr_errstack_t *zr_wrapper_file_unlock(iostat_t *stats, void *file_context, void *report_context,
                                      zr_file_t *file);
zr_errstack_t *zr_wrapper_file_truncate(iostat_t *stats, void *file_context, void *report_context,
                                        zr_file_t *file, uint64_t length);
zr_errstack_t *zr_wrapper_file_create_allocated(iostat_t *stats, void *file_context,
                                                void *report_context, const char *name,
                                                uint64_t size, uint32_t kind, int expand, int zero);
zr_errstack_t *zr_wrapper_file_save(iostat_t *stats, void *file_context, void *report_context,
                                    const char *name, uint32_t flags, const void *data, uint32_t n,
                                    int64_t *written);
zr_errstack_t *zr_wrapper_file_load(iostat_t *stats, void *file_context, void *report_context,
                                    const char *name, void *buffer, uint32_t n, uint32_t *count);
zr_errstack_t *zr_wrapper_file_delete(iostat_t *stats, void *file_context, void *report_context,
                                      const char *name, uint32_t length, uint32_t kind);
zr_errstack_t *zr_wrapper_file_rename(iostat_t *stats, void *file_context, void *report_context,
                                      const char *old_name, const char *new_name, uint32_t kind);
zr_errstack_t *zr_wrapper_filemisc_create(iostat_t *stats, void *file_context, void *report_context,
                                          const char *name, uint32_t kind);
zr_errstack_t *zr_wrapper_create_directory_path(iostat_t *stats, void *file_context,
                                                void *report_context, const zr_rope_t *path);
// The one wrapper with no error stack to return, so its caller gets no word of a failure.
void zr_wrapper_free(iostat_t *stats, void *file_context, void *report_context, void *buffer);

// Parallel files (the file context is the one the parallel file is opened with).
zr_errstack_t *zr_wrapper_file_parallel_open(iostat_t *stats, void *file_context,
                                             void *report_context, zr_file_parallel_t **file,
                                             const char *name, uint32_t flags);
zr_errstack_t *zr_wrapper_file_parallel_close(iostat_t *stats, void *file_context,
                                              void *report_context, zr_file_parallel_t *file);
// The offset travels with the call instead of being set by a seek, and it stands before n here but
// after n in the parallel write. Both are integers, so a swapped pair compiles.
zr_errstack_t *zr_wrapper_file_parallel_read(iostat_t *stats, void *file_context,
                                             void *report_context, zr_file_parallel_t *file,
                                             void *buffer, uint64_t offset, uint32_t n,
                                             uint32_t *count);
zr_errstack_t *zr_wrapper_file_parallel_write(iostat_t *stats, void *file_context,
                                              void *report_context, zr_file_parallel_t *file,
                                              const void *data, uint32_t n, uint64_t offset,
                                              uint64_t *written);
// n is 64-bit here, unlike in the parallel read and write, so a range of 4 GiB or more fits in one
// call. Two results come back, a signed *written and an unsigned *length.
zr_errstack_t *zr_wrapper_file_parallel_zero_range(iostat_t *stats, void *file_context,
                                                   void *report_context, zr_file_parallel_t *file,
                                                   uint64_t offset, uint64_t n, int extend,
                                                   int64_t *written, uint64_t *length);
zr_errstack_t *zr_wrapper_file_parallel_get_length(iostat_t *stats, void *file_context,
                                                   void *report_context, zr_file_parallel_t *file,
                                                   uint64_t *length);
zr_errstack_t *zr_wrapper_file_parallel_flush(iostat_t *stats, void *file_context,
                                              void *report_context, zr_file_parallel_t *file);
zr_errstack_t *zr_wrapper_file_parallel_sync(iostat_t *stats, void *file_context,
                                             void *report_context, zr_file_parallel_t *file);
zr_errstack_t *zr_wrapper_file_parallel_reduce(iostat_t *stats, void *file_context,
                                               void *report_context, zr_file_parallel_t *file,
                                               uint64_t n);
// From an old to a new allocation size; counted also when this platform refuses.
zr_errstack_t *zr_wrapper_file_parallel_allocate(iostat_t *stats, void *file_context,
                                                 void *report_context, zr_file_parallel_t *file,
                                                 uint64_t new_size, uint64_t old_size);
// The sizes come old first, the reverse of zr_wrapper_file_parallel_allocate, and both are
// uint64_t, so the compiler does not notice a swap.
zr_errstack_t *zr_wrapper_file_parallel_unallocate(iostat_t *stats, void *file_context,
                                                   void *report_context, zr_file_parallel_t *file,
                                                   uint64_t old_size, uint64_t new_size);
