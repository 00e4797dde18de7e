// The engine's wrappers of the utility library's file, directory, lock-file, thread, mutex,
// memory and decompression calls. Each does the one call, counts it into the pool's statistics
// (nothing is counted without a record) and turns the library's error code into the engine's:
// a full disk is 10014 on a pool file and 10015 on any other, exhausted resources 10009, any
// other failure 10007 on a pool file and 11 on any other.
#pragma once

#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_shared.h"
#include "utility/core/zr_mutex_space.h"
#include "utility/core/zr_mutex_variable.h"
#include "utility/core/zr_rope.h"
#include "utility/core/zr_shared_memory.h"
#include "utility/core/zr_thread.h"
#include "utility/core/zr_worker.h"

#include <cstdint>

// Engine codes of the re-coding rule.
inline constexpr uint32_t VD_ERROR_IO = 10007;
inline constexpr uint32_t VD_ERROR_OUT_OF_MEMORY = 10008;
inline constexpr uint32_t VD_ERROR_OUT_OF_RESOURCES = 10009;
inline constexpr uint32_t VD_ERROR_POOL_DISK_FULL = 10014;
inline constexpr uint32_t VD_ERROR_FILE_DISK_FULL = 10015;
inline constexpr uint32_t VD_ERROR_FILE_IO = 11;
inline constexpr uint32_t VD_ERROR_LOCKED = 10002;
// A lock file counts as this many bytes.
inline constexpr uint32_t VD_WRAPPER_LOCK_FILE_BYTES = 50;

// The rule: changes the code only; answers the same stack (NULL stays NULL).
zr_errstack_t *vd_wrapper_map_error(zr_errstack_t *error, bool pool_file);
// Code 10009 with "Out of memory or other system resources.", on the given stack or a new one.
zr_errstack_t *vd_wrapper_out_of_resources(zr_errstack_t *error);

// Files and directories: statistics (or NULL), log, pool-file flag, then the call's arguments.
zr_errstack_t *vd_wrapper_sync_directory(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                         const char *path);
zr_errstack_t *vd_wrapper_open_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    const char *path, uint32_t flags, zr_file_t **file);
// root not NULL: the file is opened beneath that directory (file_open_beneath).
zr_errstack_t *vd_wrapper_open_file_beneath(vd_statistics_t *stats, zr_log_t *log,
                                            bool pool_file, const char *root, const char *path,
                                            uint32_t flags, zr_file_t **file);
zr_errstack_t *vd_wrapper_read_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    zr_file_t *file, void *buffer, uint32_t length,
                                    uint32_t *bytes_read);
zr_errstack_t *vd_wrapper_read_line(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    zr_file_t *file, uint32_t line_number, zr_rope_t *line,
                                    uint32_t maximum);
zr_errstack_t *vd_wrapper_load_rope(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    const char *path, uint32_t mode, zr_rope_t *data);
// *missing (when asked) tells a missing file from another failure.
zr_errstack_t *vd_wrapper_load_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    const char *path, uint32_t maximum, uint32_t mode,
                                    bool *missing, void *buffer, uint32_t *length);
// Reads up to length bytes from the offset. A missing file succeeds with 0 bytes and a short
// one with the bytes it holds (each with a Warning): *bytes_read is always what was read, and
// a caller that needs the whole range must compare it with the length.
zr_errstack_t *vd_wrapper_read_file_range(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                          const char *path, uint64_t offset, uint32_t length,
                                          uint32_t extra_flags, void *buffer, uint32_t *bytes_read);
zr_errstack_t *vd_wrapper_seek_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    zr_file_t *file, uint64_t offset, uint32_t origin);
zr_errstack_t *vd_wrapper_truncate_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                        const char *path, uint64_t length);
// An open file cut to length bytes, its position unchanged.
zr_errstack_t *vd_wrapper_set_file_length(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                          zr_file_t *file, uint64_t length);
zr_errstack_t *vd_wrapper_write_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                     zr_file_t *file, const void *data, uint32_t length);
zr_errstack_t *vd_wrapper_write_line(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                     zr_file_t *file, const char *text);
zr_errstack_t *vd_wrapper_file_exists(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                      const char *path, uint32_t *exists);
zr_errstack_t *vd_wrapper_close_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                     zr_file_t *file);
zr_errstack_t *vd_wrapper_close_named_file(zr_log_t *log, bool pool_file, zr_file_t *file);
// Kind 1 directory, 2 a file that can be opened; the library's error as it is.
zr_errstack_t *vd_wrapper_get_path_type(vd_statistics_t *stats, zr_log_t *log, const char *path,
                                        uint32_t length, uint32_t *kind);
// An object that exists already answers code 2.
zr_errstack_t *vd_wrapper_create_directory(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                           const char *path, uint32_t length, uint32_t kind);
// Files only: a directory tree is not deleted through here.
zr_errstack_t *vd_wrapper_delete_path(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                      const char *path, uint32_t length, uint32_t kind);
zr_errstack_t *vd_wrapper_replace_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                       const char *source, const char *destination);
zr_errstack_t *vd_wrapper_directory_exists(vd_statistics_t *stats, zr_log_t *log, const char *path,
                                           uint32_t *exists);
zr_errstack_t *vd_wrapper_save_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                    const char *path, uint32_t flags, const void *data,
                                    uint32_t length, int64_t *bytes_written);
// The whole file replaced through a synced new file renamed over it, counted as a save.
zr_errstack_t *vd_wrapper_replace_contents(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                           const char *path, const void *data, uint32_t length);
zr_errstack_t *vd_wrapper_open_directory(zr_log_t *log, bool pool_file, zr_dirread_t *reader,
                                         const char *path, uint32_t length);
zr_errstack_t *vd_wrapper_read_directory(zr_log_t *log, bool pool_file, zr_dirread_t *reader,
                                         zr_rope_t *name, uint32_t *end, uint32_t *kind);
zr_errstack_t *vd_wrapper_close_directory(zr_log_t *log, bool pool_file, zr_dirread_t *reader);
zr_errstack_t *vd_wrapper_rename_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                      const char *from, const char *to);
zr_errstack_t *vd_wrapper_get_file_size(zr_log_t *log, bool pool_file, const char *path,
                                        uint64_t *size, uint64_t *allocated, bool *exists);
// 1 standard input, 2 standard error, anything else standard output.
zr_file_t *vd_wrapper_open_console(uint32_t kind);

// The lock file of an open pool: taken with our process id written, or code 10002 naming the
// process that holds it.
zr_errstack_t *vd_wrapper_lock_pool(vd_statistics_t *stats, bool pool_file, const char *path,
                                    zr_log_t *log, zr_file_t **file);
zr_errstack_t *vd_wrapper_unlock_pool(vd_statistics_t *stats, bool pool_file, zr_file_t *file,
                                      zr_log_t *log);

// File space.
zr_errstack_t *vd_wrapper_allocate_file(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                        const char *path, uint64_t size, bool expand);
zr_errstack_t *vd_wrapper_allocate_files(vd_statistics_t *stats, zr_log_t *log, bool pool_file,
                                         const zr_file_bulk_entry_t *files, uint32_t count,
                                         bool expand);
zr_errstack_t *vd_wrapper_release_unused_allocation(vd_statistics_t *stats, zr_log_t *log,
                                                    bool pool_file, const char *path,
                                                    uint64_t *released, bool *exists);

// Threads, conditions and workers: code 10009 when they cannot be made.
zr_errstack_t *vd_wrapper_create_thread(zr_log_t *log, zr_thread_body_t body, void *argument,
                                        const char *name, zr_thread_t **thread);
zr_errstack_t *vd_wrapper_create_hash_thread(zr_log_t *log, uint32_t function,
                                             hash_thread_t **worker);
zr_errstack_t *vd_wrapper_create_read_thread(zr_log_t *log, zr_file_t *file,
                                             read_thread_t **worker);
zr_errstack_t *vd_wrapper_create_write_thread(zr_log_t *log, zr_file_t *file,
                                              write_thread_t **worker);
zr_errstack_t *vd_wrapper_create_condition(zr_log_t *log, zr_mutex_t *mutex,
                                           windows_condition_t **condition);
// A pending error of the reader is code 11.
zr_errstack_t *vd_wrapper_read_thread_wait(vd_statistics_t *stats, read_thread_t *reader,
                                           zr_log_t *log, uint32_t *bytes_read, uint32_t *end);
zr_errstack_t *vd_wrapper_write_thread_wait(vd_statistics_t *stats, write_thread_t *writer,
                                            zr_log_t *log, bool pool_file);

// Mutexes: the out-of-resources error when one cannot be made.
zr_errstack_t *vd_wrapper_create_mutex(zr_log_t *log, zr_mutex_t **mutex, int32_t rank,
                                       const char *format, ...) ZR_PRINTF(4, 5);
zr_errstack_t *vd_wrapper_create_mutex_pool(zr_log_t *log, uint32_t n, int32_t rank,
                                            const char *base_name, zr_mutex_pool_t **pool);
zr_errstack_t *vd_wrapper_create_shared_mutex(zr_log_t *log, const char *name, int32_t rank,
                                              zr_mutex_shared_t **mutex);
zr_errstack_t *vd_wrapper_create_mutex_space(zr_log_t *log, const char *name, uint32_t key_size,
                                             uint32_t expected, int32_t rank, uint32_t kind,
                                             zr_mutex_space_t **space);
zr_errstack_t *vd_wrapper_create_mutex_variable(zr_log_t *log, uint32_t initial, const char *name,
                                                zr_mutex_variable_t **variable);

// Shared memory: a failure gets the caller's code.
zr_errstack_t *vd_wrapper_shared_memory_attach(uint32_t code, const zr_rope_t *name, uint32_t kind,
                                               uint32_t access, zr_shared_memory_t **segment);
zr_errstack_t *vd_wrapper_shared_memory_detach(uint32_t code, zr_shared_memory_t *segment);

// Memory that a peer, a file or the host sizes: a refusal is code 10008 naming the call site
// (a reference of eight hexadecimal digits).
zr_errstack_t *vd_wrapper_malloc(const char *reference, uint32_t size, void **block);
zr_errstack_t *vd_wrapper_aligned_alloc(const char *reference, uint32_t size, uint32_t alignment,
                                        void **block);
zr_errstack_t *vd_wrapper_malloc_aligned(const char *reference, uint32_t size, uint32_t alignment,
                                         void **block);
zr_errstack_t *vd_wrapper_aligned_realloc(const char *reference, void **block, uint32_t size);
zr_errstack_t *vd_wrapper_huge_page_alloc(const char *reference, uint32_t size, void **block);
zr_errstack_t *vd_wrapper_array_create(const char *reference, uint32_t element_size, uint32_t count,
                                       zr_array_t **array);

// Checks and data.
struct compress_t;
// Runs a decompressor once over a compress-header block (a compressor asserts).
zr_errstack_t *vd_wrapper_decompress_buffer(zr_log_t *log, compress_t *decompressor,
                                            const void *input, uint32_t input_length, void *output,
                                            uint32_t output_capacity, uint32_t *output_length);
// Verifies a compress-header block without expanding it: the header and its CRC, the block's
// length against header and body, the uncompressed length against the expected one, the body
// CRC.
zr_errstack_t *vd_wrapper_decompress(zr_log_t *log, const zr_block_t *block,
                                     uint32_t compressed_length,
                                     uint32_t expected_uncompressed_length);
bool vd_wrapper_md5_equals(const void *data, uint32_t length, const uint8_t digest[16]);
// The caller's code with the lines "Internal reference #%s." and "Hard terminating, operation
// cancelled." once the process has been told to terminate hard.
zr_errstack_t *vd_wrapper_check_hard_cancel(uint32_t code, zr_log_t *log, const char *reference);
