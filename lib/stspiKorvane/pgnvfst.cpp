// The VFST library's start and stop for the process, and the lifetime of an image's Parvel
// state: made at the image's first VFST use with the security method its flags ask for, ended at
// its close.
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnvfst_cache.h"
#include "lib/stspiKorvane/pgnvfst_int.h"
#include "lib/stspiKorvane/util.h"

#include <cstdlib>
#include <new>

// Starts and stops the VFST library and manages the life of each image's Parvel state. Start
// registers the assertion handler before it initializes the library, and both start and stop turn
// a failing VFST status into an STS number after logging it. An image gets its state from
// pgnvfst_initialize; pgnvfst_close flushes, disconnects, logs the timings and only then frees
// that state through pgnvfst_finalize.
sts_t pgn_vfst_api_initialize() {
    vfst2_status_t status = vfst2_register_assertion_handler(pgnvfst_assert_handler, 0, 0, 0);
    // A second start in the process (after a stop) finds its handler still registered.
    if (status != VFST2_SUCCESS && status != VFST2_ALREADY_CALLED) {
        pgn_vfst_log_failure(nullptr, status, "", "VFST API failed to register assertion handler.");
        return pgn_vfst_error_to_sts(status);
    }
    char *message = nullptr;
    status = vfst2_initialize("VFST_OST", &message);
    if (status != VFST2_SUCCESS) {
        pgnvfst_call_failed(nullptr, status, message, "VFST API initialization failed.");
        return pgn_vfst_error_to_sts(status);
    }
    return STS_OK;
}

sts_t pgn_vfst_api_finalize() {
    char *message = nullptr;
    const vfst2_status_t status = vfst2_finalize(&message);
    if (status != VFST2_SUCCESS) {
        pgnvfst_call_failed(nullptr, status, message, "VFST API finalization failed.");
        return pgn_vfst_error_to_sts(status);
    }
    return STS_OK;
}

// Declared noreturn, so it relies on pgn_assert_report not coming back. The three values VFST
// passes are ignored.
void pgnvfst_assert_handler(uint32_t, uint32_t, uint32_t) {
    pgn_assert_report(__FILE__, __func__, __LINE__, "VFST has thrown an assertion.");
}

namespace {

// The first match wins: without the encryption flag the cipher flags are ignored, and with both
// AES flags set the 128-bit method is chosen. Encryption asked for without a known cipher falls
// back to SHA256-AES256, not to plain data.
uint32_t security_method_of(uint32_t flags, const stspi_host_context_t *ctx) {
    if (!(flags & OST_IMG_FLAG_ENCRYPTION))
        return VFST2_SECURITY_SHA_NONE;
    if (flags & OST_IMG_FLAG_ENCRYPTION_AES_128_BIT)
        return VFST2_SECURITY_SHA_AES;
    if (flags & OST_IMG_FLAG_ENCRYPTION_AES_256_BIT)
        return VFST2_SECURITY_SHA256_AES256;
    if (flags & OST_IMG_FLAG_ENCRYPTION_TLS_AES_256_BIT)
        return VFST2_SECURITY_TLS_SHA256_AES256;
    pgn_log_warn(ctx, "Invalid encryption type, setting it to default SHA256-AES256\n");
    return VFST2_SECURITY_SHA256_AES256;
}

} // namespace

sts_t pgnvfst_initialize(pgn_image_handle_t *image, uint64_t max_blob_size) {
    if (image->vfst)
        pgn_assert_report(__FILE__, __func__, __LINE__, "image %s already has a Parvel state",
                          image->image_name);
    // An appliance that reports no BLOB size (below server version 3) cannot take Parvel
    // images: every BLOB would have room for nothing.
    if (max_blob_size == 0) {
        pgn_log_error(image->host_context,
                      "The storage server reports no maximum BLOB size: image %s cannot use the "
                      "VFST transport.\n",
                      image->image_name);
        return STS_ERR_SOFTWARE;
    }
    // Zeroed memory matters: the null store and session pointers are what pgnvfst_finalize takes
    // as proof that nothing is open.
    auto *state = static_cast<pgnvfst_state_t *>(std::calloc(1, sizeof(pgnvfst_state_t)));
    if (!state) {
        pgn_log_error(image->host_context, "malloc failed in %s\n", "pgnvfst_initialize");
        return STS_ERR_NOMEM;
    }
    state->max_blob_size = max_blob_size;
    state->security_method = security_method_of(image->reply_flags, image->host_context);
    image->vfst = state;
    return STS_OK;
}

void pgnvfst_finalize(pgn_image_handle_t *image) {
    pgnvfst_state_t *state = image->vfst;
    if (!state || state->store || state->session)
        pgn_assert_report(__FILE__, __func__, __LINE__,
                          "Parvel state of image %s freed while in use", image->image_name);
    pgnvfst_tag_free(state->cached_tag);
    std::free(state);
    image->vfst = nullptr;
}

sts_t pgnvfst_close(pgn_image_handle_t *image) {
    // Covers an image that never used VFST and also a second close, since pgnvfst_finalize clears
    // the pointer.
    if (!image->vfst)
        return STS_OK;
    sts_t flushed = STS_OK;
    if (image->write_behind) {
        // Flushed while the connection is still up, because the buffered bytes have yet to be
        // stored. A failure is kept and not returned here, so that the caches, connection and
        // state are still released.
        flushed = write_behind_cache_flush(image->write_behind);
        write_behind_cache_destroy(image->write_behind);
        image->write_behind = nullptr;
    }
    if (image->read_ahead) {
        read_ahead_cache_destroy(image->read_ahead);
        image->read_ahead = nullptr;
    }
    // Must come before pgnvfst_finalize, which asserts when a store or session is left. The
    // timings are logged in between: late enough to count the calls of the disconnect, early
    // enough that the state holding them still exists.
    const sts_t disconnected = pgnvfst_disconnect(image, image->host_context);
    pgn_log_vfst_timings(image);
    pgnvfst_finalize(image);
    // The flush's failure wins because it came first; the disconnect's result shows only after a
    // good flush or when there was no write-behind buffer.
    return flushed != STS_OK ? flushed : disconnected;
}
