// Cluster contexts.
#include "engine/cluster/vd_cluster_context.h"

#include "engine/settings/vd_settings.h"
#include "filters/compress/compress.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {
// Builds, guards and tears down the decompressor, signature object and buffer that the getters
// hand out. Creation writes a marker at each end of the struct, each getter checks both before
// reading its field, and destruction checks them once more before it frees the parts. Pointers
// from the getters stay owned by the context and end with it.
constexpr uint32_t HEAD = 0xD1BCF3DE;
constexpr uint32_t TAIL = 0xE7C1970F;
constexpr uint32_t HEAD_DEAD = 0x2E430C21;
constexpr uint32_t TAIL_DEAD = 0x183E68F0;
} // namespace

vd_cluster_context_t *vd_cluster_context_create(const vd_settings_t *settings,
                                                vd_states_t *states) {
    auto *c = static_cast<vd_cluster_context_t *>(zr_mem_alloc(sizeof(vd_cluster_context_t)));
    c->head_guard = HEAD;
    // Borrowed: destroy does not release it.
    c->states = states;
    c->decompressor = compress_create_decompressor();
    c->signature = sgf_create(static_cast<int32_t>(vd_settings_get_signature_function(settings)));
    // A maximum blocklet length of 4096 gives a buffer of 4100 bytes.
    c->buffer_size =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH)) + 4;
    c->buffer = static_cast<uint8_t *>(zr_mem_alloc(c->buffer_size));
    c->pool_type_flag = vd_settings_get(settings, VD_SETTING_POOL_TYPE) == 1 ? 1 : 0;
    c->tail_guard = TAIL;
    return c;
}

void vd_cluster_context_check(const vd_cluster_context_t *context) {
    ZR_ASSERT(context != nullptr, "Cluster context is NULL.");
    // Keeps the marker reads off a null pointer where the assertion lets execution go on.
    if (context == nullptr)
        return;
    ZR_ASSERT(context->head_guard == HEAD, "Cluster context MAG1.");
    ZR_ASSERT(context->tail_guard == TAIL, "Cluster context MAG2.");
}

compress_t *vd_cluster_context_get_compressor(const vd_cluster_context_t *context) {
    vd_cluster_context_check(context);
    return context->decompressor;
}

sgf_t *vd_cluster_context_get_signature(const vd_cluster_context_t *context) {
    vd_cluster_context_check(context);
    return context->signature;
}

uint8_t *vd_cluster_context_get_buffer(const vd_cluster_context_t *context) {
    vd_cluster_context_check(context);
    return context->buffer;
}

uint32_t vd_cluster_context_get_buffer_size(const vd_cluster_context_t *context) {
    vd_cluster_context_check(context);
    return context->buffer_size;
}

bool vd_cluster_context_get_pool_type_flag(const vd_cluster_context_t *context) {
    vd_cluster_context_check(context);
    return context->pool_type_flag != 0;
}

void vd_cluster_context_destroy(vd_cluster_context_t *context) {
    vd_cluster_context_check(context);
    zr_mem_free(context->buffer);
    sgf_destroy(context->signature);
    compress_destroy(context->decompressor);
    // The markers change only after the parts are released, since the check above needs them
    // intact; a context with these values fails vd_cluster_context_check.
    context->head_guard = HEAD_DEAD;
    context->tail_guard = TAIL_DEAD;
    zr_mem_free(context);
}
