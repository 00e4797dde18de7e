/*
 * Manages the record that follows one BLOB through replication, from creation with its source tag
 * and transfer options to destruction. Creation leaves the target tag, state and error at their
 * starting values, and the other functions here only read them until destroy releases what the
 * request holds. Each accessor checks the guards first, and the lookup does the same for each
 * request it visits.
 */
#include "engine/vnp/vd_replicate_request.h"

#include "utility/core/zr_assert.h"

vd_replicate_request_t *vd_replicate_request_create(const void *source_tag, uint32_t width,
                                                    uint32_t compress_high, uint32_t compress_low,
                                                    uint32_t skip_compression,
                                                    uint32_t update_references,
                                                    uint32_t retrieve_option) {
    auto *r = new vd_replicate_request_t{};
    r->head_guard = VD_REPLICATE_REQUEST_HEAD;
    vd_blob_tag_initialise(&r->source_tag, source_tag, width);
    // Starts as an empty tag, so destroy can finalise both tags alike, however far the replication
    // got.
    vd_blob_tag_initialise(&r->target_tag, nullptr, 0);
    // The high half is widened before the shift, which would otherwise lose it. Halves of 1 and 2
    // give 0x100000002, and two halves of 0xFFFFFFFF give VD_REPLICATE_NO_COMPRESSION.
    r->compress_parameters = uint64_t(compress_high) << 32 | compress_low;
    r->skip_compression = skip_compression;
    r->update_references = update_references;
    r->retrieve_option = retrieve_option;
    r->state = VNP4_REPLICATE_NOT_STARTED;
    r->error = nullptr;
    r->tail_guard = VD_REPLICATE_REQUEST_TAIL;
    return r;
}

void vd_replicate_request_check(const vd_replicate_request_t *request) {
    ZR_ASSERT(request != nullptr, "NULL replicate request.");
    if (request == nullptr)
        return;
    ZR_ASSERT(request->head_guard == VD_REPLICATE_REQUEST_HEAD, "MAG1 replicate request.");
    ZR_ASSERT(request->tail_guard == VD_REPLICATE_REQUEST_TAIL, "MAG2 replicate request.");
}

void vd_replicate_request_destroy(vd_replicate_request_t *request) {
    if (request == nullptr)
        return;
    // Has to run before the guards are overwritten with their dead values, which it would report
    // as damage.
    vd_replicate_request_check(request);
    request->head_guard = VD_REPLICATE_REQUEST_HEAD_DEAD;
    request->tail_guard = VD_REPLICATE_REQUEST_TAIL_DEAD;
    if (request->error != nullptr)
        zr_errstack_destroy(request->error);
    vd_blob_tag_finalise(&request->source_tag);
    vd_blob_tag_finalise(&request->target_tag);
    delete request;
}

bool vd_replicate_request_is_started(const vd_replicate_request_t *request) {
    vd_replicate_request_check(request);
    // True for finished and failed requests as well, not just for those under way.
    return request->state != VNP4_REPLICATE_NOT_STARTED;
}

const vd_blob_tag_t *vd_replicate_request_get_source_tag(const vd_replicate_request_t *request) {
    vd_replicate_request_check(request);
    // Points into the request, so it must not be used after the request is destroyed.
    return &request->source_tag;
}

const vd_blob_tag_t *vd_replicate_request_get_target_tag(const vd_replicate_request_t *request) {
    vd_replicate_request_check(request);
    return &request->target_tag;
}

zr_errstack_t *vd_replicate_request_get_error(const vd_replicate_request_t *request) {
    vd_replicate_request_check(request);
    // The caller destroys the copy; the request keeps its own stack until it is destroyed.
    return request->error != nullptr ? zr_errstack_copy(request->error) : nullptr;
}

uint32_t vd_replicate_request_get_retrieve_option(const vd_replicate_request_t *request) {
    vd_replicate_request_check(request);
    return request->retrieve_option;
}

vd_replicate_request_t *vd_replicate_request_find(const zr_array_t *requests,
                                                  const vd_blob_tag_t *tag) {
    for (uint32_t i = 0; i < zr_array_count(requests); i++) {
        // The array holds pointers, so zr_array_get yields the address of a pointer. The request
        // returned is the array's own, not a copy.
        auto *r = *static_cast<vd_replicate_request_t **>(zr_array_get(requests, i));
        vd_replicate_request_check(r);
        if (vd_blob_tag_is_equal(&r->source_tag, tag))
            return r;
    }
    return nullptr;
}
