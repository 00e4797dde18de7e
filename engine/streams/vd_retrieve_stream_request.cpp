// Retrieve stream requests: plain guarded records that own their error.
#include "engine/streams/vd_retrieve_stream_request.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {

// Gate of the accessors, the check and destroy: none of them touches a field before this passes.
// NULL is tested first because the guards are read through the pointer. A failure is reported by
// the assertion and as false, upon which setters write nothing, getters return 0 or NULL, and
// destroy leaves the memory alone.
bool valid(const vd_retrieve_stream_request_t *request) {
    if (request == nullptr) {
        ZR_ASSERT_FAIL("Retrieve stream request is NULL.");
        return false;
    }
    if (request->head_guard != VD_RETRIEVE_STREAM_REQUEST_HEAD) {
        ZR_ASSERT_FAIL("Retrieve stream request magic 1.");
        return false;
    }
    if (request->tail_guard != VD_RETRIEVE_STREAM_REQUEST_TAIL) {
        ZR_ASSERT_FAIL("Retrieve stream request magic 2.");
        return false;
    }
    return true;
}

} // namespace

// The result is dropped on purpose of the signature: a bad request shows only through the
// assertion, so a caller cannot branch on this check.
void vd_retrieve_stream_request_check(const vd_retrieve_stream_request_t *request) {
    valid(request);
}

vd_retrieve_stream_request_t *vd_retrieve_stream_request_create() {
    auto *request = static_cast<vd_retrieve_stream_request_t *>(
        zr_mem_alloc(sizeof(vd_retrieve_stream_request_t)));
    *request = {};
    // The guards go in after the whole record has been zeroed, which would otherwise wipe them.
    // From here on valid() accepts the request, with no buffer, no error and all numbers 0.
    request->head_guard = VD_RETRIEVE_STREAM_REQUEST_HEAD;
    request->tail_guard = VD_RETRIEVE_STREAM_REQUEST_TAIL;
    return request;
}

void vd_retrieve_stream_request_set_buffer(vd_retrieve_stream_request_t *request,
                                           vd_stream_buffer_t *buffer) {
    if (valid(request))
        request->buffer = buffer;
}

vd_stream_buffer_t *
vd_retrieve_stream_request_get_buffer(const vd_retrieve_stream_request_t *request) {
    return valid(request) ? request->buffer : nullptr;
}

void vd_retrieve_stream_request_set_offset(vd_retrieve_stream_request_t *request, uint64_t offset) {
    if (valid(request))
        request->offset = offset;
}

// A refused request also gives 0, so the result alone does not tell it from a request that starts
// at offset 0.
uint64_t vd_retrieve_stream_request_get_offset(const vd_retrieve_stream_request_t *request) {
    return valid(request) ? request->offset : 0;
}

void vd_retrieve_stream_request_set_length(vd_retrieve_stream_request_t *request, uint32_t length) {
    if (valid(request))
        request->length = length;
}

uint32_t vd_retrieve_stream_request_get_length(const vd_retrieve_stream_request_t *request) {
    return valid(request) ? request->length : 0;
}

void vd_retrieve_stream_request_set_number(vd_retrieve_stream_request_t *request, uint64_t number) {
    if (valid(request))
        request->number = number;
}

uint64_t vd_retrieve_stream_request_get_number(const vd_retrieve_stream_request_t *request) {
    return valid(request) ? request->number : 0;
}

void vd_retrieve_stream_request_set_error(vd_retrieve_stream_request_t *request,
                                          zr_errstack_t *error) {
    if (!valid(request))
        return;
    // Setting the error that is already held must not destroy it, or the request would keep a
    // dangling pointer. Passing NULL destroys the held error and clears the field.
    if (request->error != nullptr && request->error != error)
        zr_errstack_destroy(request->error);
    request->error = error;
}

zr_errstack_t *vd_retrieve_stream_request_get_error(const vd_retrieve_stream_request_t *request) {
    if (!valid(request) || request->error == nullptr)
        return nullptr;
    // The copy stays usable after a later set_error or destroy has released the request's own
    // error.
    return zr_errstack_copy(request->error);
}

void vd_retrieve_stream_request_set_bytes_read(vd_retrieve_stream_request_t *request,
                                               uint32_t bytes) {
    if (valid(request))
        request->bytes_read = bytes;
}

uint32_t vd_retrieve_stream_request_get_bytes_read(const vd_retrieve_stream_request_t *request) {
    return valid(request) ? request->bytes_read : 0;
}

void vd_retrieve_stream_request_set_user_data(vd_retrieve_stream_request_t *request,
                                              uint32_t value) {
    if (valid(request))
        request->user_data = value;
}

uint32_t vd_retrieve_stream_request_get_user_data(const vd_retrieve_stream_request_t *request) {
    return valid(request) ? request->user_data : 0;
}

void vd_retrieve_stream_request_destroy(vd_retrieve_stream_request_t *request) {
    if (!valid(request))
        return;
    // The dead guard is the bitwise complement of the live one, 0xBBD6FB06 becoming 0x442904F9, so
    // the two cannot be mistaken for each other. It is written first: while the error is being
    // destroyed the request no longer passes valid().
    request->head_guard = VD_RETRIEVE_STREAM_REQUEST_HEAD_DEAD;
    if (request->error != nullptr)
        zr_errstack_destroy(request->error);
    request->error = nullptr;
    request->tail_guard = VD_RETRIEVE_STREAM_REQUEST_TAIL_DEAD;
    zr_mem_free(request);
}
