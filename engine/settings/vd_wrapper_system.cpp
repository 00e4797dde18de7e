// Wrappers of threads, mutexes, shared memory and memory, and the small checks.
#include "engine/settings/vd_wrapper.h"

#include "utility/core/vd_error.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mem_slab.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_wrapper.h"

#include <cstdarg>

namespace {

// Creates threads, workers, mutexes, shared memory segments and memory blocks through the utility
// library, and gives a failure the engine's code. Library calls that answer an error stack keep
// its lines and get a new code, while calls that answer a pointer have a stack built for them when
// the pointer is NULL. The two worker waits also count the finished read or write into the
// statistics, and only after it succeeded. Apart from the digest comparison, a NULL result means
// success, or for the hard-cancel check that the caller may go on.
zr_errstack_t *resources(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_set_code(error, VD_ERROR_OUT_OF_RESOURCES);
    return error;
}

// For creators that report failure only by a NULL pointer: starts a new stack with the
// out-of-resources code and adds the line that tells which kind of object could not be made.
zr_errstack_t *not_made(const char *line) {
    zr_errstack_t *error = vd_wrapper_out_of_resources(nullptr);
    zr_errstack_add(error, "%s", line);
    return error;
}

// Adds in 64 bits and stops at UINT32_MAX, so a reported size never wraps to a small number:
// 4294967290 + 16 gives 4294967295, not 10.
uint32_t sum_size(uint32_t size, uint32_t extra) {
    uint64_t total = static_cast<uint64_t>(size) + extra;
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

} // namespace

zr_errstack_t *vd_wrapper_create_thread(zr_log_t *, zr_thread_body_t body, void *argument,
                                        const char *name, zr_thread_t **thread) {
    return resources(zr_wrapper_thread_create(nullptr, nullptr, body, argument, name, thread));
}

zr_errstack_t *vd_wrapper_create_hash_thread(zr_log_t *log, uint32_t function,
                                             hash_thread_t **worker) {
    return resources(hash_thread_create(worker, log, function));
}

zr_errstack_t *vd_wrapper_create_read_thread(zr_log_t *log, zr_file_t *file,
                                             read_thread_t **worker) {
    return resources(read_thread_create(worker, log, file));
}

zr_errstack_t *vd_wrapper_create_write_thread(zr_log_t *log, zr_file_t *file,
                                              write_thread_t **worker) {
    return resources(write_thread_create(worker, log, file));
}

zr_errstack_t *vd_wrapper_create_condition(zr_log_t *, zr_mutex_t *mutex,
                                           windows_condition_t **condition) {
    return resources(zr_wrapper_condition_create(nullptr, nullptr, mutex, condition));
}

zr_errstack_t *vd_wrapper_read_thread_wait(vd_statistics_t *stats, read_thread_t *reader,
                                           zr_log_t *log, uint32_t *bytes_read, uint32_t *end) {
    // Collects the result of a read running on the worker. bytes_read must point to a variable
    // when statistics are given, because the count is taken from it below.
    zr_errstack_t *error = read_thread_wait(reader, bytes_read, end);
    if (error != nullptr) {
        // The code is set directly instead of through vd_wrapper_map_error, so a full disk or a
        // pool file makes no difference here.
        zr_errstack_set_code(error, VD_ERROR_FILE_IO);
        return error;
    }
    if (stats != nullptr)
        vd_statistics_add2(stats, log, VD_STAT_READ_COUNT, 1, VD_STAT_READ_BYTES, *bytes_read);
    return nullptr;
}

zr_errstack_t *vd_wrapper_write_thread_wait(vd_statistics_t *stats, write_thread_t *writer,
                                            zr_log_t *log, bool pool_file) {
    zr_errstack_t *error = write_thread_wait(writer);
    if (error != nullptr)
        return vd_wrapper_map_error(error, pool_file);
    // The wait hands back no length, so the byte count is asked of the writer itself. A failed
    // write has returned above and is not counted.
    if (stats != nullptr)
        vd_statistics_add2(stats, log, VD_STAT_WRITE_COUNT, 1, VD_STAT_WRITE_BYTES,
                           write_thread_last_length(writer));
    return nullptr;
}

zr_errstack_t *vd_wrapper_create_mutex(zr_log_t *, zr_mutex_t **mutex, int32_t rank,
                                       const char *format, ...) {
    va_list args;
    // The argument list is closed before the result is tested, so both outcomes pass va_end. On
    // failure the caller's pointer is left NULL.
    va_start(args, format);
    *mutex = zr_mutex_create_vformat(rank, format, args);
    va_end(args);
    return *mutex != nullptr ? nullptr : not_made("Error creating mutex.");
}

zr_errstack_t *vd_wrapper_create_mutex_pool(zr_log_t *, uint32_t n, int32_t rank,
                                            const char *base_name, zr_mutex_pool_t **pool) {
    *pool = zr_mutex_pool_create(n, rank, base_name);
    return *pool != nullptr ? nullptr : not_made("Error creating mutex pool.");
}

zr_errstack_t *vd_wrapper_create_shared_mutex(zr_log_t *, const char *name, int32_t rank,
                                              zr_mutex_shared_t **mutex) {
    *mutex = zr_mutex_shared_create(name, rank);
    return *mutex != nullptr ? nullptr : not_made("Error creating shared mutex.");
}

zr_errstack_t *vd_wrapper_create_mutex_space(zr_log_t *, const char *name, uint32_t key_size,
                                             uint32_t expected, int32_t rank, uint32_t kind,
                                             zr_mutex_space_t **space) {
    *space = zr_mutex_space_create(name, key_size, expected, rank, kind);
    return *space != nullptr ? nullptr : not_made("Error creating mutex space.");
}

zr_errstack_t *vd_wrapper_create_mutex_variable(zr_log_t *, uint32_t initial, const char *name,
                                                zr_mutex_variable_t **variable) {
    *variable = mutex_variable_create(initial, name);
    return *variable != nullptr ? nullptr : not_made("Error creating mutex variable.");
}

zr_errstack_t *vd_wrapper_shared_memory_attach(uint32_t code, const zr_rope_t *name, uint32_t kind,
                                               uint32_t access, zr_shared_memory_t **segment) {
    // Only the code is replaced by the caller's; the lines the library put on the stack stay, so
    // the cause can still be read from them.
    zr_errstack_t *error = zr_shared_memory_attach(name, kind, access, segment);
    if (error != nullptr)
        zr_errstack_set_code(error, code);
    return error;
}

zr_errstack_t *vd_wrapper_shared_memory_detach(uint32_t code, zr_shared_memory_t *segment) {
    zr_errstack_t *error = zr_shared_memory_detach(segment);
    if (error != nullptr)
        zr_errstack_set_code(error, code);
    return error;
}

zr_errstack_t *vd_wrapper_malloc(const char *reference, uint32_t size, void **block) {
    *block = zr_mem_try_alloc(size);
    // A refusal leaves *block NULL and reports the size asked for, with the reference identifying
    // the call site.
    return *block != nullptr ? nullptr : vd_error_out_of_memory(reference, false, size);
}

zr_errstack_t *vd_wrapper_aligned_alloc(const char *reference, uint32_t size, uint32_t alignment,
                                        void **block) {
    *block = zr_mem_aligned_try_alloc(size, alignment);
    // The reported size includes the alignment, so 1000 bytes aligned to 64 are reported as 1064.
    return *block != nullptr ? nullptr
                             : vd_error_out_of_memory(reference, false, sum_size(size, alignment));
}

zr_errstack_t *vd_wrapper_malloc_aligned(const char *reference, uint32_t size, uint32_t alignment,
                                         void **block) {
    *block = zr_mem_aligned_try_alloc_marked(size, alignment);
    return *block != nullptr ? nullptr
                             : vd_error_out_of_memory(reference, false, sum_size(size, alignment));
}

zr_errstack_t *vd_wrapper_aligned_realloc(const char *reference, void **block, uint32_t size) {
    // Unlike the allocators above, success is told by a nonzero result and not by the pointer,
    // since *block is both input and output.
    return zr_mem_aligned_try_realloc(block, size) != 0
               ? nullptr
               : vd_error_out_of_memory(reference, false, size);
}

zr_errstack_t *vd_wrapper_huge_page_alloc(const char *reference, uint32_t size, void **block) {
    *block = zr_huge_pool_try_allocate_buffer(size);
    return *block != nullptr ? nullptr : vd_error_out_of_memory(reference, false, size);
}

zr_errstack_t *vd_wrapper_array_create(const char *reference, uint32_t element_size, uint32_t count,
                                       zr_array_t **array) {
    // The product is formed in 64 bits because it can exceed 32: 65536 elements of 65536 bytes are
    // 4294967296 bytes. Such a request is refused without calling the allocator and is reported as
    // UINT32_MAX.
    uint64_t bytes = static_cast<uint64_t>(element_size) * count;
    *array = bytes > UINT32_MAX ? nullptr : zr_array_try_create_with_count(element_size, count);
    return *array != nullptr ? nullptr
                             : vd_error_out_of_memory(
                                   reference, false,
                                   bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes));
}

bool vd_wrapper_md5_equals(const void *data, uint32_t length, const uint8_t digest[16]) {
    return sf_md5_verify(data, length, digest);
}

zr_errstack_t *vd_wrapper_check_hard_cancel(uint32_t code, zr_log_t *, const char *reference) {
    // Polls first, so that the test below sees a request which has arrived since the last poll.
    // Long operations can call this between steps and must stop when the result is not NULL.
    zr_miscsys_poll_cancel();
    if (!zr_miscsys_hard_cancel_requested())
        return nullptr;
    zr_errstack_t *error = zr_errstack_create(code, "Internal reference #%s.", reference);
    zr_errstack_add(error, "Hard terminating, operation cancelled.");
    return error;
}
