// Stream buffers over memory or a named shared memory segment, attached at first use.
#include "engine/streams/vd_stream_buffer.h"

#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {

// Each public function runs this before it reads a field. A failure is reported through the assert
// and also returned, so the caller can still leave with an error or a neutral value. The null test
// has to come first because the guards are read through the pointer.
bool valid(const vd_stream_buffer_t *buffer) {
    if (buffer == nullptr) {
        ZR_ASSERT_FAIL("p_stream_buffer is NULL.");
        return false;
    }
    if (buffer->head_guard != VD_STREAM_BUFFER_HEAD) {
        ZR_ASSERT_FAIL("Magic 1.");
        return false;
    }
    if (buffer->tail_guard != VD_STREAM_BUFFER_TAIL) {
        ZR_ASSERT_FAIL("Magic 2.");
        return false;
    }
    return true;
}

// Reads the type without testing the pointer or the guards, so valid() has to have passed first.
bool shared(const vd_stream_buffer_t *buffer) {
    if (buffer->type != VD_STREAM_BUFFER_SHARED) {
        ZR_ASSERT_FAIL("Buffer type must be shared.");
        return false;
    }
    return true;
}

// Sets every field, so nothing depends on what the allocation held. The values are those of an
// unattached, unowned buffer; the create functions then overwrite only what differs for their
// kind.
vd_stream_buffer_t *new_buffer(uint32_t type, uint8_t *data, uint32_t length) {
    auto *buffer = static_cast<vd_stream_buffer_t *>(zr_mem_alloc(sizeof(vd_stream_buffer_t)));
    buffer->head_guard = VD_STREAM_BUFFER_HEAD;
    buffer->type = type;
    buffer->data = data;
    buffer->length = length;
    buffer->segment_name = nullptr;
    buffer->segment_kind = 0;
    buffer->segment = nullptr;
    buffer->server_access = nullptr;
    buffer->start_offset = 0;
    buffer->owned = 0;
    buffer->tail_guard = VD_STREAM_BUFFER_TAIL;
    return buffer;
}

// The segment's name and kind come from a client: only the kind this platform maps is
// attached, and the segment must hold the whole buffer.
zr_errstack_t *attach(vd_stream_buffer_t *buffer) {
    // A memory buffer created over a null pointer gets here too, because vd_stream_buffer_get_data
    // looks only at data. It ends as an error instead of going on with a segment name it does not
    // have.
    if (!shared(buffer))
        return zr_errstack_create(8, "Buffer type must be shared.");
    // The segment and data are set together and cleared together, so a segment without data means
    // the pair is out of step. Attaching again would overwrite the only pointer to the existing
    // segment.
    if (buffer->segment != nullptr) {
        ZR_ASSERT_FAIL("Shared memory object exists without mapping.");
        return zr_errstack_create(8, "Shared memory object exists without mapping.");
    }
    const char *name = zr_rope_text(buffer->segment_name);
    if (buffer->server_access != nullptr) {
        // Segments a colocated server maps for its clients are shared through its registry.
        zr_errstack_t *error = vd_error_operation_not_supported(
            "62C0E1A4", "Shared memory buffers of a colocated server are not available.");
        zr_errstack_add(error, "Error attaching shared memory segment \"%s\".", name);
        return error;
    }
    // Creation stores the kind untested, so a buffer of another kind can exist and report it; the
    // refusal comes only here, before anything is mapped.
    if (buffer->segment_kind != ZR_SHARED_MEMORY_WINDOWS) {
        zr_errstack_t *error = zr_errstack_create(8, "Internal reference #62C0E1A5.");
        zr_errstack_add(error, "Shared memory segment kind %u cannot be mapped on this platform.",
                        buffer->segment_kind);
        zr_errstack_add(error, "Error attaching shared memory segment \"%s\".", name);
        return error;
    }
    zr_shared_memory_t *segment = nullptr;
    zr_errstack_t *error = zr_shared_memory_attach(buffer->segment_name, buffer->segment_kind,
                                                   ZR_FILE_MAP_ALL_ACCESS, &segment);
    if (error != nullptr)
        return error;
    uint32_t size = zr_shared_memory_size(segment);
    // Users of the buffer rely on its own length, so a smaller segment would let them run past the
    // mapping. A length of 65536 over a segment of 4096 bytes is refused, while one of exactly
    // 65536 is accepted.
    if (size < buffer->length) {
        // The size mismatch is the error the caller gets, so a failed detach is dropped here. The
        // buffer's fields are still untouched, which is what lets a later call try again.
        if (zr_errstack_t *ignored = zr_shared_memory_detach(segment))
            zr_errstack_destroy(ignored);
        zr_shared_memory_destroy(segment);
        error = zr_errstack_create(8, "Internal reference #62C0E1A6.");
        zr_errstack_add(error,
                        "Shared memory segment \"%s\" holds %u bytes, fewer than the buffer's %u.",
                        name, size, buffer->length);
        return error;
    }
    // Stored only after the last check has passed, so a failed attach never leaves a half-attached
    // buffer.
    buffer->segment = segment;
    buffer->data = static_cast<uint8_t *>(zr_shared_memory_address(segment));
    return nullptr;
}

// Reverses attach(). It has no way to return a failure, so the error stack goes to the log if
// there is one and is destroyed here in either case.
void detach(vd_stream_buffer_t *buffer, zr_log_t *log) {
    if (buffer->segment == nullptr) {
        ZR_ASSERT_FAIL("NULL shared memory object.");
        return;
    }
    zr_errstack_t *error = zr_shared_memory_detach(buffer->segment);
    if (error != nullptr) {
        if (log != nullptr)
            zr_log_errstack(log, ZR_LOG_WARNING, __FILE__, "", __LINE__, error);
        zr_errstack_destroy(error);
    }
    // Done even when the detach failed. Clearing both pointers afterwards puts the buffer back in
    // its unattached state.
    zr_shared_memory_destroy(buffer->segment);
    buffer->segment = nullptr;
    buffer->data = nullptr;
}

} // namespace

// The strength is ignored: each level runs the same guard tests, and the result shows only through
// the assert.
void vd_stream_buffer_check(const vd_stream_buffer_t *buffer, uint32_t) {
    valid(buffer);
}

// The owned flag stays 0, so destroying the buffer leaves the data alone.
vd_stream_buffer_t *vd_stream_buffer_create(void *data, uint32_t length) {
    vd_stream_buffer_t *buffer =
        new_buffer(VD_STREAM_BUFFER_MEMORY, static_cast<uint8_t *>(data), length);
    vd_stream_buffer_check(buffer, ZR_CHECK_NORMAL);
    return buffer;
}

zr_errstack_t *vd_stream_buffer_create_owned(uint32_t length, vd_stream_buffer_t **out) {
    *out = nullptr;
    if (length == 0) {
        ZR_ASSERT_FAIL("Zero buffer length.");
        return zr_errstack_create(8, "Zero buffer length.");
    }
    auto *data = static_cast<uint8_t *>(zr_mem_try_alloc(length));
    if (data == nullptr) {
        zr_errstack_t *error = vd_error_out_of_memory("62C0E1A7", false, length);
        zr_errstack_add(error, "Error allocating a stream buffer of %u bytes.", length);
        return error;
    }
    // new_buffer() leaves owned at 0; setting it to 1 is what makes vd_stream_buffer_destroy free
    // the data.
    vd_stream_buffer_t *buffer = new_buffer(VD_STREAM_BUFFER_MEMORY, data, length);
    buffer->owned = 1;
    *out = buffer;
    return nullptr;
}

// Maps nothing and tests nothing: the null data is the mark that later sends
// vd_stream_buffer_get_data to attach(). The duplicated name belongs to the buffer, while
// server_access is only stored and is not released on destroy.
vd_stream_buffer_t *vd_stream_buffer_create_shared(vd_server_access_t *server_access,
                                                   const zr_rope_t *segment_name,
                                                   uint32_t segment_kind, uint32_t length) {
    vd_stream_buffer_t *buffer = new_buffer(VD_STREAM_BUFFER_SHARED, nullptr, length);
    buffer->server_access = server_access;
    buffer->segment_name = zr_rope_duplicate(segment_name);
    buffer->segment_kind = segment_kind;
    return buffer;
}

uint32_t vd_stream_buffer_get_type(const vd_stream_buffer_t *buffer) {
    return valid(buffer) ? buffer->type : 0;
}

const zr_rope_t *vd_stream_buffer_get_name(const vd_stream_buffer_t *buffer) {
    if (!valid(buffer) || !shared(buffer))
        return nullptr;
    return buffer->segment_name;
}

uint32_t vd_stream_buffer_get_segment_kind(const vd_stream_buffer_t *buffer) {
    if (!valid(buffer) || !shared(buffer))
        return 0;
    return buffer->segment_kind;
}

zr_errstack_t *vd_stream_buffer_get_data(vd_stream_buffer_t *buffer, void **out) {
    if (!valid(buffer))
        return zr_errstack_create(8, "p_stream_buffer is NULL.");
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Null output buffer.");
        return zr_errstack_create(8, "Null output buffer.");
    }
    // A caller that reuses its pointer variable must reset it to null before each call, even for
    // the same buffer.
    if (*out != nullptr) {
        ZR_ASSERT_FAIL("Buffer container is in use.");
        return zr_errstack_create(8, "Buffer container is in use.");
    }
    // After one successful attach data is set, so later calls skip this and return the same
    // mapping.
    if (buffer->data == nullptr) {
        zr_errstack_t *error = attach(buffer);
        if (error != nullptr)
            return error;
    }
    *out = buffer->data + buffer->start_offset;
    return nullptr;
}

uint32_t vd_stream_buffer_get_usable_length(const vd_stream_buffer_t *buffer) {
    // With a length of 4096 and an offset of 512 this gives 3584. The subtraction cannot wrap,
    // because the offset starts at 0 and vd_stream_buffer_set_offset keeps it below the length.
    return valid(buffer) ? buffer->length - buffer->start_offset : 0;
}

uint32_t vd_stream_buffer_get_offset(const vd_stream_buffer_t *buffer) {
    return valid(buffer) ? buffer->start_offset : 0;
}

void vd_stream_buffer_set_offset(vd_stream_buffer_t *buffer, uint32_t offset) {
    if (!valid(buffer))
        return;
    // The offset counts from the start of the data and replaces the previous one. For a length of
    // 100, 99 is accepted and 100 is refused with the old offset kept; a buffer of length 0
    // refuses even 0.
    if (offset >= buffer->length) {
        ZR_ASSERT_FAIL("Offset exceeds length.");
        return;
    }
    buffer->start_offset = offset;
}

void vd_stream_buffer_destroy(vd_stream_buffer_t *buffer, zr_log_t *log) {
    if (!valid(buffer))
        return;
    // Marked dead before anything is released, so valid() refuses the buffer from this point on.
    buffer->head_guard = VD_STREAM_BUFFER_HEAD_DEAD;
    if (buffer->type == VD_STREAM_BUFFER_SHARED) {
        // A shared buffer that was never attached has no segment, and detach() would assert on it.
        if (buffer->data != nullptr)
            detach(buffer, log);
        zr_rope_destroy(buffer->segment_name);
    } else if (buffer->owned != 0) {
        // Frees the address that was allocated: the start offset is kept apart and never added
        // into data itself.
        zr_mem_free(buffer->data);
    }
    buffer->tail_guard = VD_STREAM_BUFFER_TAIL_DEAD;
    zr_mem_free(buffer);
}
