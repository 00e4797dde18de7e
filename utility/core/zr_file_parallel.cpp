// Parallel files.
#include "utility/core/zr_file_parallel.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_file_os.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"

#include <cerrno>

namespace {

// Holds the mutex exclusively for one operation.
class exclusive {
public:
    // Waits until the mutex is free, then keeps its pointer so that the destructor unlocks the
    // same one. The file must outlive this object, as it owns the mutex.
    explicit exclusive(zr_file_parallel_t *file) : mutex_(file->mutex) {
        zr_mutex_shared_lock(mutex_, ZR_LOCK_EXCLUSIVE);
    }
    // Runs on whichever return leaves the operation, so the early error returns below need no
    // unlock of their own.
    ~exclusive() { zr_mutex_shared_unlock(mutex_, ZR_LOCK_EXCLUSIVE); }
    exclusive(const exclusive &) = delete;
    exclusive &operator=(const exclusive &) = delete;

private:
    zr_mutex_shared_t *mutex_;
};

// Turns away NULL, which lets the callers answer a neutral result. A bad guard on a non-NULL file
// is a matter for the assertions in the check and does not change the answer.
bool usable(const zr_file_parallel_t *file) {
    zr_file_parallel_check(file);
    return file != nullptr;
}

// The operations below call this after an attempted change even when it reported an error, because
// part of it may have reached the file and still needs a sync.
void written(zr_file_parallel_t *file) {
    file->state.store(ZR_FILE_PARALLEL_WRITTEN);
}

// Under the mutex: keeps the first failure of a flush or sync, answering the error itself.
zr_errstack_t *keep_failure(zr_file_parallel_t *file, zr_errstack_t *error) {
    // The caller owns and may destroy the error it gets, so the file keeps a copy. A later failure
    // leaves the first one in place.
    if (error != nullptr && file->sync_error == nullptr) {
        file->sync_error = zr_errstack_copy(error);
        // Lets flush and sync notice the failure before they take the mutex, without touching
        // sync_error, which may be read only under it.
        file->failed.store(1);
    }
    return error;
}

// Under the mutex: a copy of the kept failure, or NULL.
zr_errstack_t *kept_failure(const zr_file_parallel_t *file) {
    // Callers get their own copy, so the kept error stays valid for the next flush or sync and for
    // the close.
    return file->sync_error != nullptr ? zr_errstack_copy(file->sync_error) : nullptr;
}

} // namespace

void zr_file_parallel_check(const zr_file_parallel_t *file) {
    if (file == nullptr) {
        ZR_ASSERT_FAIL("NULL Parallel File!");
        return;
    }
    ZR_ASSERT(file->head_guard == ZR_FILE_PARALLEL_HEAD, "Corrupt magic1!");
    ZR_ASSERT(file->tail_guard == ZR_FILE_PARALLEL_TAIL, "Corrupt magic2!");
}

// Builds the object in raw memory, then the mutex, then the file. A failure undoes what was made
// before it, marks the guards dead and leaves *out NULL.
zr_errstack_t *zr_file_parallel_open(void *context, zr_file_parallel_t **out, const char *name,
                                     uint32_t flags) {
    *out = nullptr;
    auto *file = static_cast<zr_file_parallel_t *>(zr_mem_alloc(sizeof(zr_file_parallel_t)));
    file->head_guard = ZR_FILE_PARALLEL_HEAD;
    file->file = nullptr;
    zr_rope_initialise(&file->mutex_name, "");
    zr_rope_printf(&file->mutex_name, "File Parallel Mutex - File %s", name);
    file->mutex = nullptr;
    // zr_mem_alloc runs no constructors, so the atomics are constructed in place before anything
    // loads or stores them.
    new (&file->state) std::atomic<uint32_t>(ZR_FILE_PARALLEL_CLEAN);
    new (&file->failed) std::atomic<uint32_t>(0);
    file->sync_error = nullptr;
    file->tail_guard = ZR_FILE_PARALLEL_TAIL;

    zr_errstack_t *error = zr_wrapper_mutex_shared_create(
        context, context, zr_rope_text(&file->mutex_name), &file->mutex);
    if (error == nullptr) {
        error = file_open(&file->file, name, flags);
        if (error != nullptr) {
            zr_mutex_shared_destroy(file->mutex);
            file->mutex = nullptr;
        }
    }
    if (error != nullptr) {
        zr_rope_finalise(&file->mutex_name);
        file->head_guard = ZR_FILE_PARALLEL_HEAD_DEAD;
        file->tail_guard = ZR_FILE_PARALLEL_TAIL_DEAD;
        zr_mem_free(file);
    } else {
        *out = file;
    }
    // The two tests agree only when both error and object are there or both are missing, which
    // breaks the promise to the caller.
    if ((error == nullptr) == (*out == nullptr))
        ZR_ASSERT_FAIL("Either an error stack or a file_parallel object must be returned.");
    return error;
}

// Takes no mutex, since it destroys it: the caller must make sure that no other thread is using
// the file or will use it afterwards.
zr_errstack_t *zr_file_parallel_close(zr_file_parallel_t *file) {
    if (!usable(file))
        return nullptr;
    // A sync that failed earlier left data that never became durable: the close says so.
    zr_errstack_t *error = file->sync_error;
    // Ownership of the kept error passes to the caller here, so it is not copied as flush and sync
    // do.
    file->sync_error = nullptr;
    error = zr_errstack_keep_first(error, file_close(file->file));
    zr_mutex_shared_destroy(file->mutex);
    zr_rope_finalise(&file->mutex_name);
    file->file = nullptr;
    file->mutex = nullptr;
    file->head_guard = ZR_FILE_PARALLEL_HEAD_DEAD;
    file->tail_guard = ZR_FILE_PARALLEL_TAIL_DEAD;
    zr_mem_free(file);
    return error;
}

const char *zr_file_parallel_name(const zr_file_parallel_t *file) {
    return usable(file) ? file_get_name(file->file) : "";
}

// Takes no mutex, so the answer may be out of date as soon as another thread extends or reduces
// the file.
zr_errstack_t *zr_file_parallel_get_length(zr_file_parallel_t *file, uint64_t *length) {
    if (!usable(file))
        return nullptr;
    return file_get_length(file->file, length);
}

// A count below n with no error means the end of the file was reached. On a read error the count
// stays 0, even if earlier rounds had delivered bytes.
zr_errstack_t *zr_file_parallel_read_at(zr_file_parallel_t *file, void *buffer, uint64_t offset,
                                        uint32_t n, uint32_t *count) {
    *count = 0;
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    // One positioned read: the file position is no one's to keep here.
    file_check(file->file);
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t got = 0;
    while (got < n) {
        // A read may return less than asked. With n = 100 and a first result of 60, the next round
        // asks for 40 bytes at offset + 60.
        ssize_t rc = zr_file_os().pread(file->file->handle, bytes + got, n - got,
                                        static_cast<off_t>(offset + got));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return zr_errstack_create_last_error("Error reading from file \"%s\".",
                                                 file->file->name);
        if (rc == 0)
            break;
        got += static_cast<uint32_t>(rc);
    }
    *count = got;
    return nullptr;
}

// Length, seek and writes share one hold of the mutex, because they depend on the file position
// and on an end that no other operation moves meanwhile. With length 100, offset 150 and n = 20,
// it writes 50 zeros and then 20 bytes, and reports 70.
zr_errstack_t *zr_file_parallel_write_at(zr_file_parallel_t *file, const void *data, uint32_t n,
                                         uint64_t offset, uint64_t *written_out) {
    *written_out = 0;
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    uint64_t length = 0;
    zr_errstack_t *error = file_get_length(file->file, &length);
    if (error != nullptr)
        return error;
    uint64_t total = 0;
    // An offset equal to the length is a plain append with no gap to fill.
    if (offset <= length) {
        error = file_seek(file->file, offset, 0);
    } else {
        error = file_seek(file->file, 0, 2);
        int64_t zeros = 0;
        if (error == nullptr) {
            error = file_write_zeros(file->file, offset - length, &zeros);
            written(file);
        }
        if (zeros > 0)
            total += static_cast<uint64_t>(zeros);
    }
    if (error == nullptr) {
        int64_t count = 0;
        // No second seek after the zeros: the data go where filling the gap left the position.
        error = file_write(file->file, data, n, &count);
        if (count > 0)
            total += static_cast<uint64_t>(count);
        written(file);
    }
    *written_out = total;
    return error;
}

zr_errstack_t *zr_file_parallel_zero_range(zr_file_parallel_t *file, uint64_t offset, uint64_t n,
                                           int extend, int64_t *written_out, uint64_t *length_out) {
    *written_out = 0;
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    uint64_t known = 0;
    if (extend == 0) {
        zr_errstack_t *error = file_get_length(file->file, &known);
        if (error != nullptr)
            return error;
        // Also keeps the subtraction below from wrapping, since offset is less than known from
        // here on.
        if (offset >= known) {
            *length_out = known;
            return nullptr;
        }
        // Compared as a remainder rather than as offset + n, which could overflow. With known =
        // 100, offset = 80 and n = 50, n becomes 20.
        if (n > known - offset)
            n = known - offset;
    }
    zr_errstack_t *error = file_seek(file->file, offset, 0);
    if (error != nullptr)
        return error;
    // The whole 64-bit count: ranges of 2 GiB and more are reported as they are.
    int64_t zeros = 0;
    error = file_write_zeros(file->file, n, &zeros);
    written(file);
    *written_out = zeros;
    uint64_t end = offset + n;
    *length_out = end > known ? end : known;
    return error;
}

zr_errstack_t *zr_file_parallel_extend(zr_file_parallel_t *file, uint64_t n, int64_t *written_out) {
    *written_out = 0;
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    zr_errstack_t *error = file_extend(file->file, n, written_out);
    written(file);
    return error;
}

zr_errstack_t *zr_file_parallel_extend_allocated(zr_file_parallel_t *file, uint64_t n,
                                                 int64_t *written_out) {
    *written_out = 0;
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    zr_errstack_t *error = file_allocate(file->file, n, written_out);
    written(file);
    return error;
}

// Cutting the file is recorded like a write, so the next flush or sync does not skip it.
zr_errstack_t *zr_file_parallel_reduce(zr_file_parallel_t *file, uint64_t n) {
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    zr_errstack_t *error = file_reduce(file->file, n);
    written(file);
    return error;
}

// Goes through the file's name rather than its open handle; the mutex still keeps it apart from
// the other locked operations on this object.
zr_errstack_t *zr_file_parallel_allocate(zr_file_parallel_t *file, uint64_t n) {
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    return file_extend_allocation(file_get_name(file->file), n);
}

zr_errstack_t *zr_file_parallel_unallocate(zr_file_parallel_t *file, uint64_t n) {
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    return file_release_allocation(file_get_name(file->file), n);
}

zr_errstack_t *zr_file_parallel_flush(zr_file_parallel_t *file) {
    // A cheap test without the mutex for the common case of nothing to do. A failure has to get
    // past it, or a kept error would go unreported.
    if (!usable(file) ||
        (file->failed.load() == 0 && file->state.load() != ZR_FILE_PARALLEL_WRITTEN))
        return nullptr;
    exclusive hold(file);
    if (file->sync_error != nullptr)
        return kept_failure(file);
    // Looked at again under the mutex: another thread may have flushed while this one waited for
    // it.
    if (file->state.load() != ZR_FILE_PARALLEL_WRITTEN)
        return nullptr;
    zr_errstack_t *error = keep_failure(file, file_flush(file->file));
    if (error == nullptr)
        file->state.store(ZR_FILE_PARALLEL_FLUSHED);
    return error;
}

zr_errstack_t *zr_file_parallel_sync(zr_file_parallel_t *file) {
    // Only CLEAN lets sync leave early, while flush also leaves on FLUSHED.
    if (!usable(file) || (file->failed.load() == 0 && file->state.load() == ZR_FILE_PARALLEL_CLEAN))
        return nullptr;
    exclusive hold(file);
    if (file->sync_error != nullptr)
        return kept_failure(file);
    if (file->state.load() == ZR_FILE_PARALLEL_CLEAN)
        return nullptr;
    // A flush is the same data sync: nothing was written since, so it is durable already.
    if (file->state.load() == ZR_FILE_PARALLEL_FLUSHED) {
        file->state.store(ZR_FILE_PARALLEL_CLEAN);
        return nullptr;
    }
    return keep_failure(file, file_sync(file->file));
}

zr_errstack_t *zr_file_parallel_reconstruct(zr_file_parallel_t *file, uint32_t *done) {
    *done = 0;
    if (!usable(file))
        return nullptr;
    exclusive hold(file);
    zr_errstack_t *error = file_reconstruct(file->file, done);
    // Any other answer leaves the record of unsynced writes as it was. A kept failure survives
    // either way, so flush and sync go on answering it.
    if (*done == 1)
        file->state.store(ZR_FILE_PARALLEL_CLEAN);
    return error;
}
