// Shared memory segments: open an existing named mapping, map all of it with the asked access,
// and read its size from the mapping object.
#include "utility/core/zr_shared_memory.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Attaches to an existing shared memory object by filling a guarded heap record, opening the
// object, reading its size and mapping it whole. The record then passes through attach, detach and
// destroy in that order: detach unmaps the view, and destroy closes the handle and frees the
// record. The accessors check the guards and the mapping first, so they assert on a detached
// segment. Failures come back as error stacks, with NULL meaning success.
const char *kind_text(uint32_t kind) {
    switch (kind) {
    case ZR_SHARED_MEMORY_POSIX:
        return "Posix Realtime shared memory";
    case ZR_SHARED_MEMORY_WINDOWS:
        return "Windows shared memory";
    case ZR_SHARED_MEMORY_XSI:
        return "XSI shared memory";
    default:
        // The text is still returned because attach puts it into its error message if execution
        // goes on after the assertion.
        ZR_ASSERT_FAIL("Unknown shared memory type");
        return "Unknown shared memory type";
    }
}

// Gate for detach and the accessors: a detached segment asserts, and the false answer lets them
// fall back to NULL or 0.
bool mapped(const zr_shared_memory_t *segment) {
    zr_shared_memory_check(segment);
    if (segment->address == nullptr) {
        ZR_ASSERT_FAIL("Shared memory segment is not mapped.");
        return false;
    }
    return true;
}

// Shared by destroy and by the failure path of attach, so it must cope with a record that never
// got a handle.
void free_record(zr_shared_memory_t *segment) {
    if (segment->handle >= 0)
        close(segment->handle);
    segment->handle = -1;
    zr_rope_finalise(&segment->name);
    // The dead values are the bitwise complements of the live guards, so a later check on a stale
    // pointer fails as long as the memory has not been reused.
    segment->head_guard = ZR_SHARED_MEMORY_HEAD_DEAD;
    segment->tail_guard = ZR_SHARED_MEMORY_TAIL_DEAD;
    zr_mem_free(segment);
}

} // namespace

void zr_shared_memory_check(const zr_shared_memory_t *segment) {
    if (segment == nullptr) {
        ZR_ASSERT_FAIL("Is NULL.");
        return;
    }
    ZR_ASSERT(segment->head_guard == ZR_SHARED_MEMORY_HEAD, "MAG1.");
    ZR_ASSERT(segment->tail_guard == ZR_SHARED_MEMORY_TAIL, "MAG2.");
}

const char *zr_shared_memory_kind_name(const zr_shared_memory_t *segment) {
    zr_shared_memory_check(segment);
    return kind_text(segment->kind);
}

// Asks the open handle, not the view, so it works before mapping and after detach. On failure size
// is left unwritten. The largest size accepted is 4294967295 bytes; an object of exactly 4 GiB is
// refused.
zr_errstack_t *zr_shared_memory_query_size(zr_shared_memory_t *segment, uint32_t *size) {
    zr_shared_memory_check(segment);
    struct stat st;
    if (fstat(segment->handle, &st) != 0)
        return zr_errstack_create_os(errno, "Error getting %s size.", zr_rope_text(&segment->name));
    // A view is addressed with 32-bit sizes.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Error getting %s size.",
                                  zr_rope_text(&segment->name));
    *size = static_cast<uint32_t>(st.st_size);
    return nullptr;
}

zr_errstack_t *zr_shared_memory_attach(const zr_rope_t *name, uint32_t kind, uint32_t access,
                                       zr_shared_memory_t **out) {
    auto *segment = static_cast<zr_shared_memory_t *>(zr_mem_alloc(sizeof(zr_shared_memory_t)));
    // The record is made complete before anything can fail, with handle -1, so that each later
    // failure can go through free_record.
    segment->head_guard = ZR_SHARED_MEMORY_HEAD;
    segment->handle = -1;
    segment->size = 0;
    zr_rope_initialise(&segment->name, zr_rope_text(name));
    segment->address = nullptr;
    segment->access = access;
    segment->kind = kind;
    segment->tail_guard = ZR_SHARED_MEMORY_TAIL;
    *out = nullptr;

    zr_errstack_t *error = nullptr;
    // The access word must equal one of the two modes; other combinations of rights bits are
    // refused.
    if (access != ZR_FILE_MAP_READ && access != ZR_FILE_MAP_ALL_ACCESS) {
        ZR_ASSERT_FAIL("Invalid attach mode flags.");
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid attach mode flags.");
    } else if (kind != ZR_SHARED_MEMORY_WINDOWS) {
        const char *text = kind_text(kind);
        ZR_ASSERT_FAIL("Invalid shared memory type %s.", text);
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid shared memory type %s.", text);
    }
    // Decides both the open mode and the page protection, which must agree: a writable shared
    // mapping needs a descriptor opened for reading and writing.
    const bool writable = access == ZR_FILE_MAP_ALL_ACCESS;
    if (error == nullptr) {
        // POSIX object names start with a slash, so "abc" opens "/abc" while "/abc" is used as it
        // is. The record keeps the name as the caller gave it.
        std::string object = zr_rope_text(name);
        if (object.empty() || object[0] != '/')
            object.insert(0, "/");
        // Never inherited by programs this process starts.
        segment->handle = shm_open(object.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
        if (segment->handle < 0)
            error = zr_errstack_create_os(errno, "Error opening shared memory segment.");
    }
    if (error == nullptr)
        error = zr_shared_memory_query_size(segment, &segment->size);
    if (error == nullptr) {
        // mmap rejects a zero length, so an empty object skips the call and is reported as EINVAL
        // below; errno would be stale in that case.
        void *view = segment->size == 0 ? MAP_FAILED
                                        : mmap(nullptr, segment->size,
                                               writable ? PROT_READ | PROT_WRITE : PROT_READ,
                                               MAP_SHARED, segment->handle, 0);
        if (view == MAP_FAILED) {
            error = zr_errstack_create_os(segment->size == 0 ? EINVAL : errno,
                                          "Error mapping shared memory segment \"%s\".",
                                          kind_text(kind));
        } else {
            segment->address = view;
        }
    }
    // Mapping is the last step that can fail, so there is no view to undo here, only the handle,
    // the name and the record.
    if (error != nullptr) {
        free_record(segment);
        return error;
    }
    *out = segment;
    return nullptr;
}

// Ends the view but keeps the record, its name and the open handle, so destroy is still needed.
// Detaching a second time asserts and returns NULL, which looks like success to the caller.
zr_errstack_t *zr_shared_memory_detach(zr_shared_memory_t *segment) {
    if (!mapped(segment))
        return nullptr;
    zr_errstack_t *error = nullptr;
    if (munmap(segment->address, segment->size) != 0)
        error =
            zr_errstack_create_os(errno, "Error unmapping %s segment.", kind_text(segment->kind));
    // Cleared even when munmap failed, so the segment counts as detached either way. The size must
    // stay intact until munmap has used it.
    segment->address = nullptr;
    segment->size = 0;
    return error;
}

void zr_shared_memory_destroy(zr_shared_memory_t *segment) {
    zr_shared_memory_check(segment);
    // The check above only asserts on NULL and returns; this test keeps free_record from
    // dereferencing it.
    if (segment == nullptr)
        return;
    free_record(segment);
}

void *zr_shared_memory_address(const zr_shared_memory_t *segment) {
    return mapped(segment) ? segment->address : nullptr;
}

uint32_t zr_shared_memory_size(const zr_shared_memory_t *segment) {
    return mapped(segment) ? segment->size : 0;
}

uint32_t zr_shared_memory_kind(const zr_shared_memory_t *segment) {
    return mapped(segment) ? segment->kind : 0;
}

const zr_rope_t *zr_shared_memory_name(const zr_shared_memory_t *segment) {
    // The result is ignored: a detached segment asserts, yet its name is still returned, since the
    // name lives in the record until destroy.
    mapped(segment);
    return &segment->name;
}
