// VFST buffers: attach, seek, detach and the getters. Refusals change nothing; only the file
// attach may leave a new block size and direct flag behind a refusal.
#include "vfst/vfst2_buffer.h"

#include "engine/settings/vd_param.h"
#include "engine/settings/vd_wrapper.h"
#include "vfst/vfst2_frame.h"

#include <cstdlib>
#include <cstring>

namespace {

// vfst2_check_buffer calls a buffer corrupted when its type is not in this list, so a new buffer
// type has to be added here before any call will accept it.
bool known_type(uint32_t type) {
    return type == VFST2_BUFFER_DETACHED || type == VFST2_BUFFER_MEMORY ||
           type == VFST2_BUFFER_SHARED_MEMORY || type == VFST2_BUFFER_FILE ||
           type == VFST2_BUFFER_TAG;
}

// Returns the status it was given, so a caller can report and leave in one expression. The text
// comes out as, for example, "vfst2_buffer_seek() failed: Seek exceeds buffer length."
vfst2_status_t refuse(char **message, vfst2_status_t status, const char *name, const char *what) {
    vfst2_report_error(message, "%s() failed: %s", name, what);
    return status;
}

// Succeeds when the buffer is detached and refuses an attached one with VFST2_IN_USE. The attach
// calls use it so that a second attach cannot overwrite a file, key or address still held.
vfst2_status_t not_detached(const vfst2_buffer_t *b, const char *name, char **message) {
    return b->type != VFST2_BUFFER_DETACHED
               ? refuse(message, VFST2_IN_USE, name, "Buffer is still attached.")
               : VFST2_SUCCESS;
}

// The counterpart of not_detached: it refuses a detached buffer and succeeds for an attached one.
// The name states the condition that is refused, not the one that is required.
vfst2_status_t detached(const vfst2_buffer_t *b, const char *name, char **message) {
    return b->type == VFST2_BUFFER_DETACHED
               ? refuse(message, VFST2_INVALID_ARGUMENT, name, "Buffer is detached.")
               : VFST2_SUCCESS;
}

// Copies the text with its closing NUL, so "abc" takes 4 bytes. The text must not be NULL. The
// copy comes from malloc and is freed in vfst2_buffer_release; NULL means no memory, which the
// callers turn into VFST2_OUT_OF_MEMORY.
char *copy_text(const char *text) {
    size_t n = std::strlen(text);
    auto *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy != nullptr)
        std::memcpy(copy, text, n + 1);
    return copy;
}

// The buffer check and the flag check of a call that takes no flag.
vfst2_status_t checks(const vfst2_buffer_t *b, const char *name, uint32_t low, uint32_t high,
                      char **message) {
    // The buffer is judged before the flags, so a call with both wrong reports the buffer.
    if (vfst2_status_t s = vfst2_check_buffer(b, name, message))
        return s;
    return vfst2_check_flags(name, low, high, 0, message);
}

} // namespace

vfst2_status_t vfst2_check_buffer(const vfst2_buffer_t *b, const char *name, char **message) {
    // This test has to come first, since the guard test below reads through the pointer.
    if (b == nullptr) {
        vfst2_report_error(message, "%s() failed: NULL buffer passed.", name);
        return VFST2_INVALID_ARGUMENT;
    }
    // Both guards must hold the live values that vfst2_buffer_create wrote. vfst2_buffer_destroy
    // replaces them with the dead ones.
    if (b->head_guard != VFST2_BUFFER_HEAD || b->tail_guard != VFST2_BUFFER_TAIL ||
        !known_type(b->type)) {
        vfst2_report_error(message, "%s() failed: Corrupted buffer passed.", name);
        return VFST2_INVALID_ARGUMENT;
    }
    return VFST2_SUCCESS;
}

// Puts the buffer in its detached state without freeing or closing anything: the pointers are
// simply overwritten. Whatever the buffer owns must be released beforehand. The guards are left
// alone, so creation sets them separately.
void vfst2_buffer_reset(vfst2_buffer_t *b) {
    b->type = VFST2_BUFFER_DETACHED;
    b->tag = nullptr;
    b->file_name = nullptr;
    b->file = nullptr;
    b->file_flags = 0;
    b->block_size = VFST2_BUFFER_BLOCK_SIZE;
    b->direct = 0;
    b->position = 0;
    b->memory = nullptr;
    b->length = 0;
    b->key = nullptr;
    b->segment_kind = 0;
    b->file_error_class = 1;
    b->expected_mtime = VFST2_NO_FILE_TIME;
}

// Gives up what the buffer owns and leaves it detached. An open file is closed and the copied file
// name or key is freed; attached memory and tags belong to the caller and are only forgotten. A
// failed close does not stop the rest: the buffer is reset all the same, and the error stack goes
// to the caller, who has to deal with it. NULL means nothing went wrong.
zr_errstack_t *vfst2_buffer_release(vfst2_buffer_t *b) {
    zr_errstack_t *e = nullptr;
    if (b->type == VFST2_BUFFER_FILE) {
        // A file attached with VFST2_FLAG_DEFER_OPEN may have no open file yet, though its name
        // still has to be freed.
        if (b->file != nullptr)
            e = vd_wrapper_close_file(nullptr, nullptr, true, b->file);
        std::free(b->file_name);
    } else if (b->type == VFST2_BUFFER_SHARED_MEMORY) {
        std::free(b->key);
    }
    // Must follow the frees above, because it clears the pointers and the type that they depend
    // on.
    vfst2_buffer_reset(b);
    return e;
}

// The bytes left between position and length: length 100 and position 30 give 70. The comparison
// keeps the unsigned subtraction from wrapping, so a position at or past the end gives 0. File and
// tag attaches set no length, so for them the answer is 0 as well.
uint64_t vfst2_buffer_room(const vfst2_buffer_t *b) {
    return b->position < b->length ? b->length - b->position : 0;
}

vfst2_status_t vfst2_buffer_create(uint32_t low, uint32_t high, vfst2_buffer_t **out,
                                   char **message) {
    const char *name = "vfst2_buffer_create";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_flags(name, low, high, 0, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, out, "p_vfst_buffer", message))
            return s;
        auto *b = static_cast<vfst2_buffer_t *>(std::malloc(sizeof(vfst2_buffer_t)));
        if (b == nullptr)
            return VFST2_OUT_OF_MEMORY;
        // malloc leaves the contents undefined, so the guards and the detached state are both
        // written before the caller gets the pointer.
        b->head_guard = VFST2_BUFFER_HEAD;
        b->tail_guard = VFST2_BUFFER_TAIL;
        vfst2_buffer_reset(b);
        *out = b;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_buffer_attach_memory(vfst2_buffer_t *b, void *address, uint64_t length,
                                          uint32_t low, uint32_t high, char **message) {
    const char *name = "vfst2_buffer_attach_memory";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        // A NULL address is refused even when the length is 0, while a length of 0 at a real
        // address is accepted.
        if (vfst2_status_t s = vfst2_check_not_null(name, address, "blk_addr", message))
            return s;
        if (vfst2_status_t s = not_detached(b, name, message))
            return s;
        // The address is borrowed, not copied, so the memory must outlive the attachment.
        // Detaching does not free it.
        b->type = VFST2_BUFFER_MEMORY;
        b->memory = address;
        b->length = length;
        b->position = 0;
        return VFST2_SUCCESS;
    });
}

// Records the key and length of a shared memory segment; the segment itself is not opened here, so
// a key that names nothing is not noticed at this point.
vfst2_status_t vfst2_buffer_attach_shared_memory_type(vfst2_buffer_t *b, const char *key,
                                                      uint32_t type, uint64_t length, uint32_t low,
                                                      uint32_t high, char **message) {
    const char *name = "vfst2_buffer_attach_shared_memory_type";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, key, "key", message))
            return s;
        if (vfst2_status_t s = not_detached(b, name, message))
            return s;
        if (type != VFST2_SHM_WINDOWS)
            return refuse(message, VFST2_INVALID_ARGUMENT, name, "Invalid type specified.");
        // The key is copied before any field changes, so running out of memory leaves the buffer
        // detached. The caller may free its own key after the call.
        char *copy = copy_text(key);
        if (copy == nullptr)
            return VFST2_OUT_OF_MEMORY;
        b->type = VFST2_BUFFER_SHARED_MEMORY;
        b->key = copy;
        b->segment_kind = 2;
        b->length = length;
        b->position = 0;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_buffer_attach_shared_memory(vfst2_buffer_t *b, const char *key,
                                                 uint64_t length, uint32_t low, uint32_t high,
                                                 char **message) {
    // The checks and messages are those of the called function, so a refusal names
    // vfst2_buffer_attach_shared_memory_type.
    return vfst2_buffer_attach_shared_memory_type(b, key, VFST2_SHM_DEFAULT, length, low, high,
                                                  message);
}

// Works in three stages: the arguments are checked, the file flags are built and the file opened
// unless that is deferred, and then the name is copied and the buffer filled in. The type is set
// in the last stage, so a refusal on the way leaves a detached buffer detached.
vfst2_status_t vfst2_buffer_attach_file(vfst2_buffer_t *b, const char *file_name, uint32_t mode,
                                        uint32_t block_size, uint32_t low, uint32_t high,
                                        char **message) {
    const char *name = "vfst2_buffer_attach_file";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s =
                vfst2_check_flags(name, low, high, VFST2_MASK_BUFFER_ATTACH_FILE, message))
            return s;
        // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Low
        // word 0x2008 and high word 0 give VFST2_FLAG_DIRECT_IO together with
        // VFST2_FLAG_DEFER_OPEN.
        const uint64_t flags = uint64_t(high) << 32 | low;
        if (vfst2_status_t s = vfst2_check_not_null(name, file_name, "file_name", message))
            return s;
        if (vfst2_status_t s = vfst2_check_buffer(b, name, message))
            return s;
        // A plain attach expects no particular time; vfst2_buffer_attach_file_mtime puts its own
        // value in after this function returns.
        b->expected_mtime = VFST2_NO_FILE_TIME;
        // The block size is checked for direct I/O alone, and there a 0 goes through the check
        // too. Without the flag any value is taken.
        if ((flags & VFST2_FLAG_DIRECT_IO) != 0) {
            if (zr_errstack_t *e = vd_check_block_size(block_size)) {
                zr_errstack_add(e, "The block_size argument is not valid.");
                return vfst2_errstack_to_status(e, name, message);
            }
        }
        // The test applies in either mode and also when the open is deferred, in which case it
        // reflects the moment of the attach. An error from the query is dropped and does not
        // itself refuse the attach; the value of exists decides.
        if ((flags & VFST2_FLAG_NO_OVERWRITE) != 0) {
            uint32_t exists = 0;
            if (zr_errstack_t *e = file_exists(file_name, &exists))
                zr_errstack_destroy(e);
            if (exists != 0) {
                vfst2_report_error(message,
                                   "%s() failed: A file called \"%s\" as specified in the "
                                   "'file_name' argument already exists.",
                                   name, file_name);
                return VFST2_LOCATION_EXISTS;
            }
        }
        if (vfst2_status_t s = not_detached(b, name, message))
            return s;
        uint32_t file_flags = FILE_BINARY;
        // An invalid mode is noted here but not answered until after the direct flag and block
        // size are stored, which is how those two can outlast a refusal.
        zr_errstack_t *e = nullptr;
        if (mode == VFST2_BUFFER_MODE_READ)
            file_flags |= FILE_READ_ONLY;
        else if (mode == VFST2_BUFFER_MODE_WRITE)
            file_flags |= FILE_WRITE_ONLY | FILE_CREATE;
        else
            e = zr_errstack_create(8, "Invalid buffer mode specified.");
        if ((flags & VFST2_FLAG_DIRECT_IO) != 0) {
            file_flags |= FILE_DIRECT;
            b->direct = 1;
        }
        if ((flags & VFST2_FLAG_FILE_OPTION) != 0)
            file_flags |= VFST2_BUFFER_FILE_OPTION;
        // A block size of 0 keeps the one the buffer already has, which is VFST2_BUFFER_BLOCK_SIZE
        // after a reset.
        if (block_size != 0)
            b->block_size = block_size;
        zr_file_t *file = nullptr;
        // Skipped after an invalid mode, so that its error is the one reported, and skipped for a
        // deferred open. In the deferred case file stays NULL, and the stored name and file flags
        // describe the file to open.
        if (e == nullptr && (flags & VFST2_FLAG_DEFER_OPEN) == 0)
            e = vd_wrapper_open_file(nullptr, nullptr, true, file_name, file_flags, &file);
        if (e != nullptr)
            return vfst2_errstack_to_status(e, name, message);
        char *copy = copy_text(file_name);
        // The file may already be open and the buffer does not own it yet, so it has to be closed
        // here or its handle would leak. An error from that close is dropped in favour of the
        // memory failure.
        if (copy == nullptr) {
            if (file != nullptr)
                if (zr_errstack_t *c = vd_wrapper_close_file(nullptr, nullptr, true, file))
                    zr_errstack_destroy(c);
            return VFST2_OUT_OF_MEMORY;
        }
        b->type = VFST2_BUFFER_FILE;
        b->file_name = copy;
        b->file = file;
        b->file_flags = file_flags;
        b->position = 0;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_buffer_attach_file_mtime(vfst2_buffer_t *b, const char *file_name,
                                              int64_t file_mtime, uint32_t mode,
                                              uint32_t block_size, uint32_t low, uint32_t high,
                                              char **message) {
    // VFST2_NO_FILE_TIME is the mark for "no time", so it cannot serve as an expected time. This
    // is tested before the buffer is looked at.
    if (file_mtime == VFST2_NO_FILE_TIME) {
        vfst2_report_error(message, "Invalid file_mtime supplied.");
        return VFST2_INVALID_ARGUMENT;
    }
    vfst2_status_t status =
        vfst2_buffer_attach_file(b, file_name, mode, block_size, low, high, message);
    // The time is stored after the attach because the attach clears the field. The buffer is
    // checked again since the attach may have failed on a NULL or corrupted one, and no message
    // pointer is passed so that the attach's own message stays in place.
    if (vfst2_check_buffer(b, "vfst2_buffer_attach_file_mtime", nullptr) == VFST2_SUCCESS)
        b->expected_mtime = file_mtime;
    return status;
}

vfst2_status_t vfst2_buffer_attach_tag(vfst2_buffer_t *b, const vfst2_tag_t *tag, uint32_t low,
                                       uint32_t high, char **message) {
    const char *name = "vfst2_buffer_attach_tag";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, tag, "p_tag", message))
            return s;
        if (vfst2_status_t s = not_detached(b, name, message))
            return s;
        b->type = VFST2_BUFFER_TAG;
        // The tag is borrowed like attached memory: it must stay valid until the buffer is
        // detached, and detaching does not free it.
        b->tag = tag;
        b->position = 0;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_buffer_seek(vfst2_buffer_t *b, uint64_t offset, uint32_t low, uint32_t high,
                                 char **message) {
    const char *name = "vfst2_buffer_seek";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        if (vfst2_status_t s = detached(b, name, message))
            return s;
        // An open file is moved through the wrapper, and no length limit is applied here. A file
        // whose open was deferred falls through and has the offset recorded in position.
        if (b->type == VFST2_BUFFER_FILE && b->file != nullptr)
            return vfst2_errstack_to_status(
                vd_wrapper_seek_file(nullptr, nullptr, true, b->file, offset, 0), name, message);
        // Seeking exactly to the end is allowed: with length 100, offset 100 is accepted and
        // leaves no room, while 101 is refused. Tags and unopened files have no length set, so
        // they are exempt.
        if ((b->type == VFST2_BUFFER_MEMORY || b->type == VFST2_BUFFER_SHARED_MEMORY) &&
            offset > b->length)
            return refuse(message, VFST2_INVALID_ARGUMENT, name, "Seek exceeds buffer length.");
        b->position = offset;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_buffer_sync(vfst2_buffer_t *b, uint32_t low, uint32_t high, char **message) {
    const char *name = "vfst2_buffer_sync";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        // With no open file there is nothing to flush, so memory, tag, unopened and even detached
        // buffers answer success.
        if (b->type != VFST2_BUFFER_FILE || b->file == nullptr)
            return VFST2_SUCCESS;
        return vfst2_errstack_to_status(vd_wrapper_map_error(file_sync(b->file), true), name,
                                        message);
    });
}

vfst2_status_t vfst2_buffer_detach(vfst2_buffer_t *b, uint32_t low, uint32_t high, char **message) {
    const char *name = "vfst2_buffer_detach";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        if (vfst2_status_t s = detached(b, name, message))
            return s;
        // The buffer is detached even when closing the file fails and an error status comes back.
        // A second attempt would be refused with "Buffer is detached."
        return vfst2_errstack_to_status(vfst2_buffer_release(b), name, message);
    });
}

vfst2_status_t vfst2_buffer_get_memory_buffer(vfst2_buffer_t *b, uint32_t low, uint32_t high,
                                              void **out, char **message) {
    const char *name = "vfst2_buffer_get_memory_buffer";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, out, "p_buffer", message))
            return s;
        // Shared memory is refused as well, since the buffer holds a key for it and not an
        // address. The address handed out is the one given at attach, not advanced by the
        // position.
        if (b->type != VFST2_BUFFER_MEMORY)
            return refuse(message, VFST2_INVALID_ARGUMENT, name,
                          "Buffer is not attached to memory.");
        *out = b->memory;
        return VFST2_SUCCESS;
    });
}

// Detached is a valid answer here, so unlike vfst2_buffer_tell this call does not refuse a
// detached buffer.
vfst2_status_t vfst2_buffer_get_type(vfst2_buffer_t *b, uint32_t low, uint32_t high, uint32_t *out,
                                     char **message) {
    const char *name = "vfst2_buffer_get_type";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, out, "p_type", message))
            return s;
        *out = b->type;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_buffer_tell(vfst2_buffer_t *b, uint32_t low, uint32_t high, uint64_t *out,
                                 char **message) {
    const char *name = "vfst2_buffer_tell";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, out, "p_offset", message))
            return s;
        if (vfst2_status_t s = detached(b, name, message))
            return s;
        *out = b->position;
        return VFST2_SUCCESS;
    });
}

vfst2_status_t vfst2_buffer_get_length(vfst2_buffer_t *b, uint32_t low, uint32_t high,
                                       uint64_t *out, char **message) {
    const char *name = "vfst2_buffer_get_length";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, out, "p_length", message))
            return s;
        // Files and tags are turned away with their own messages, and detached buffers below,
        // which leaves the two memory types. Their answer is the full length given at attach;
        // vfst2_buffer_room gives what remains after the position.
        if (b->type == VFST2_BUFFER_FILE)
            return refuse(message, VFST2_INVALID_ARGUMENT, name, "Buffer is attached to a file.");
        if (b->type == VFST2_BUFFER_TAG)
            return refuse(message, VFST2_INVALID_ARGUMENT, name,
                          "Buffer is attached to a BLOB tag.");
        if (vfst2_status_t s = detached(b, name, message))
            return s;
        *out = b->length;
        return VFST2_SUCCESS;
    });
}

// Detaches first if needed, so the caller need not call vfst2_buffer_detach. Once the checks have
// passed the buffer is freed whatever the status, so after a failed close the pointer must not be
// used again.
vfst2_status_t vfst2_buffer_destroy(vfst2_buffer_t *b, uint32_t low, uint32_t high,
                                    char **message) {
    const char *name = "vfst2_buffer_destroy";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = checks(b, name, low, high, message))
            return s;
        zr_errstack_t *e = b->type != VFST2_BUFFER_DETACHED ? vfst2_buffer_release(b) : nullptr;
        // The guards are changed before the free so that the memory is not handed back still
        // carrying the marks of a live buffer.
        b->head_guard = VFST2_BUFFER_HEAD_DEAD;
        b->tail_guard = VFST2_BUFFER_TAIL_DEAD;
        std::free(b);
        // The error stack is separate from the buffer, so the close error can still be reported
        // after the free.
        return vfst2_errstack_to_status(e, name, message);
    });
}
