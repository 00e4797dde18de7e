// How the Parvel layer calls VFST: every call timed into the image's table, a slow one raising
// the administrator's alert, a failed one logged with its status, name and message, and the
// statuses turned into the host's STS numbers.
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnopsynth.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnvfst_int.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Finishes off VFST calls: books their time and count per image, logs failures, frees the
// library's messages and maps statuses to STS numbers. The table is indexed by call number, as is
// the image's call_timings, so its row order must match pgnvfst_call_t. pgnvfst_now gives the
// start that pgnvfst_timed_end later subtracts, and pgn_log_vfst_timings prints the sums. Small
// helpers allocate and free tags sized from the image's Parvel state.
const pgnvfst_call_row_t pgnvfst_call_table[PGNVFST_CALLS] = {
    {"vfst2_session_create", "VFST session create failed."},
    {"vfst2_session_start", "VFST session start failed."},
    {"vfst2_session_finish", "VFST session finish failed."},
    {"vfst2_session_destroy", "VFST session destroy failed."},
    {"vfst2_store_create", "VFST store create failed."},
    {"vfst2_store_start", "VFST store start failed."},
    {"vfst2_store_tag", "VFST store tag failed."},
    {"vfst2_store_finish", "VFST store finish failed."},
    {"vfst2_store_destroy", "VFST store destroy failed."},
    {"vfst2_retrieve_create", "VFST retrieve create failed."},
    {"vfst2_retrieve_start", "VFST retrieve start failed."},
    {"vfst2_retrieve_seek", "VFST retrieve seek failed."},
    {"vfst2_retrieve_finish", "VFST retrieve finish failed."},
    {"vfst2_retrieve_destroy", "VFST retrieve destroy failed."},
    {"vfst2_buffer_create", "VFST buffer create failed."},
    {"vfst2_buffer_attach_memory", "VFST buffer attach failed."},
    {"vfst2_retrieve_buffer", "VFST buffer retrieve failed."},
    {"vfst2_store_buffer", "VFST buffer store failed."},
    {"vfst2_buffer_destroy", "VFST buffer destroy failed."},
    {"vfst2_buffer_attach_tag", "VFST buffer attach failed."},
    {"vfst2_buffer_seek", "VFST buffer seek on tag failed."},
    {"vfst2_buffer_detach", "VFST buffer detach failed."},
    {"vfst2_ascii_to_tag", "VFST ascii_to_tag failed."},
    {"vfst2_tag_to_ascii", "VFST tag_to_ascii failed."},
    {"vfst2_store_get_link_statistics", "VFST get link statistics failed."},
    {"vfst2_store_get_operation_statistics", "VFST get operation statistics failed."},
};

// Several statuses share one STS number: both full statuses mean no space, both busy ones a
// connection limit. A status without a case becomes STS_ERR_SOFTWARE, so one that callers must
// tell apart needs its own case.
sts_t pgn_vfst_error_to_sts(vfst2_status_t status) {
    switch (status) {
    case VFST2_SUCCESS:
        return STS_OK;
    case PGNVFST_STATUS_DISK_FULL:
    case PGNVFST_STATUS_VFST_FULL:
        return STS_ERR_NO_SPACE;
    case VFST2_NETWORK_BUSY:
    case PGNVFST_STATUS_BUSY:
        return STS_ERR_CONN_LIMIT;
    case PGNVFST_STATUS_PROTOCOL:
        return STS_ERR_PROTOCOL;
    case PGNVFST_STATUS_PASSWORD:
        return STS_ERR_AUTH;
    case PGNVFST_STATUS_CANCELLED:
        return STS_ERR_ABORTED;
    case VFST2_API_NOT_INITIALIZED:
        return STS_ERR_NOT_INIT;
    case PGNVFST_STATUS_BLOB_NOT_FOUND:
        return STS_ERR_NOT_FOUND;
    case VFST2_OUT_OF_MEMORY:
        return STS_ERR_NOMEM;
    default:
        return STS_ERR_SOFTWARE;
    }
}

// Leaves message with the caller, unlike pgnvfst_call_failed, and accepts null. The formatted
// description is cut at 1023 characters.
void pgn_vfst_log_failure(const stspi_host_context_t *ctx, vfst2_status_t status,
                          const char *message, const char *format, ...) {
    char description[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(description, sizeof description, format, ap);
    va_end(ap);
    pgn_log_error(ctx, "%s: 0x%X [%s]: %s\n", description, status, vfst2_status_name(status),
                  message ? message : "(null)");
}

// Takes message over and frees it, so the caller must not touch the pointer afterwards. The text
// in what is passed as an argument, not as the format, so a percent sign in it prints as it is.
void pgnvfst_call_failed(const stspi_host_context_t *ctx, vfst2_status_t status, char *message,
                         const char *what) {
    pgn_vfst_log_failure(ctx, status, message, "%s", what);
    if (message)
        vfst2_free(message);
}

double pgnvfst_now() {
    return pgn_tick_seconds();
}

// start must come from pgnvfst_now, as the difference is taken on that clock. Failed calls count
// in the timings too.
vfst2_status_t pgnvfst_timed_end(pgn_image_handle_t *image, pgnvfst_call_t call, const char *file,
                                 const char *routine, int line, double start, vfst2_status_t status,
                                 char *message) {
    const double elapsed = pgnvfst_now() - start;
    pgnvfst_call_timing_t &t = image->vfst->call_timings[call];
    t.seconds += elapsed;
    t.calls++;
    const pgnvfst_call_row_t &row = pgnvfst_call_table[call];
    if (status != VFST2_SUCCESS)
        pgn_vfst_log_failure(image->host_context, status, message, "%s", row.failed);
    // A message is freed whatever the status, and after the log line above has used it.
    if (message)
        vfst2_free(message);
    // Reaching the limit exactly is enough. The alert gets whole seconds, so 12.9 is passed on as
    // 12.
    if (elapsed >= double(ost_settings.admin_alert_time.load())) {
        char text[1024] = {};
        snprintf(text, sizeof text,
                 call == PGNVFST_RETRIEVE_CREATE ? "%s:%d, %s():%s" : "%s:%d, %s(): %s", file, line,
                 routine, row.name);
        process_admin_alert(image, static_cast<uint32_t>(elapsed), text, PGN_ALERT_SLOW);
    }
    return status;
}

// One length byte followed by tag_length zero bytes: a length of 20 takes 21 bytes.
// pgnvfst_open_session must have set the length first; it refuses values above 255, which the
// first byte could not hold. Answers null when memory runs out.
vfst2_tag_t *pgnvfst_tag_new(const pgnvfst_state_t *state) {
    auto *tag = static_cast<vfst2_tag_t *>(std::calloc(1, size_t(state->tag_length) + 1));
    if (tag)
        tag[0] = static_cast<vfst2_tag_t>(state->tag_length);
    return tag;
}

void pgnvfst_tag_free(vfst2_tag_t *tag) {
    std::free(tag);
}

// The pointer is nulled after the free, so clearing twice is harmless.
void pgnvfst_cache_clear(pgnvfst_state_t *state) {
    pgnvfst_tag_free(state->cached_tag);
    state->cached_tag = nullptr;
    state->current_blob_offset = 0;
    state->blob_end_offset = 0;
}

// Prints a row for calls that were not made as well, with a count of 0. An image without Parvel
// state logs nothing.
void pgn_log_vfst_timings(pgn_image_handle_t *image) {
    const pgnvfst_state_t *state = image->vfst;
    if (!state)
        return;
    const stspi_host_context_t *ctx = image->host_context;
    pgn_log_info(ctx, "Image Name: %s\n", image->image_name);
    double total = 0;
    for (uint32_t i = 0; i < PGNVFST_CALLS; i++) {
        const pgnvfst_call_timing_t &t = state->call_timings[i];
        pgn_log_info(ctx, "%s_time = %.6f, calls count = %u\n", pgnvfst_call_table[i].name,
                     t.seconds, t.calls);
        total += t.seconds;
    }
    pgn_log_info(ctx, "total_time of vfst2 APIs = %.6f\n", total);
}
