// What the Parvel layer's own files share: the timed call of the VFST interface and the tags
// they allocate.
#pragma once

#include "lib/stspiKorvane/pgnvfst.h"

#include <cstdint>

// Ends a timed call: its time and count go to its row, a failure writes the row's line and frees
// the message, a call of ADMIN_ALERT_TIME seconds or more raises the slow-call alert naming the
// routine and the line. Answers status.
vfst2_status_t pgnvfst_timed_end(pgn_image_handle_t *image, pgnvfst_call_t call, const char *file,
                                 const char *routine, int line, double start, vfst2_status_t status,
                                 char *message);
// Seconds of the monotonic clock.
double pgnvfst_now();

// Makes the VFST call (given the message pointer to fill) as a timed call of row `call`.
template <class F>
vfst2_status_t pgnvfst_timed(pgn_image_handle_t *image, pgnvfst_call_t call, const char *file,
                             const char *routine, int line, F &&fn) {
    const double start = pgnvfst_now();
    char *message = nullptr;
    const vfst2_status_t status = fn(&message);
    return pgnvfst_timed_end(image, call, file, routine, line, start, status, message);
}
#define PGNVFST_TIMED(image, call, ...)                                                            \
    pgnvfst_timed(image, call, __FILE__, __func__, __LINE__, __VA_ARGS__)

// A tag of the state's tag length, its first byte set; null when out of memory.
vfst2_tag_t *pgnvfst_tag_new(const pgnvfst_state_t *state);
// Frees a tag of pgnvfst_tag_new.
void pgnvfst_tag_free(vfst2_tag_t *tag);
// Frees the cached tag and clears the offsets inside its BLOB.
void pgnvfst_cache_clear(pgnvfst_state_t *state);
// Writes the failure line of a call outside the timing table and frees its message.
void pgnvfst_call_failed(const stspi_host_context_t *ctx, vfst2_status_t status, char *message,
                         const char *what);
// set_extent that tells whether the appliance answered (a refusal) or the request went
// unanswered, after which what the appliance holds is unknown.
sts_t pgnvfst_set_extent(pgn_image_handle_t *image, uint64_t offset, const vfst2_tag_t *tag,
                         uint64_t length, bool *answered);
// The chunk a BLOB has room for, after the checks every writer of a BLOB makes: false (after an
// ERROR line) when the open BLOB is already past the maximum size.
bool pgnvfst_blob_room(pgn_image_handle_t *image, uint64_t wanted, uint64_t *chunk);
// What writes and includes share of a BLOB: the position check of a new run (below the image's
// position: seek_back with an ERROR line; beyond it: the open BLOB closed first, gap_line an INFO
// format of the two offsets), the session and store opened for a BLOB's first bytes, and the
// position moved past n stored bytes, a full BLOB closed and recorded.
sts_t pgnvfst_run_position(pgn_image_handle_t *image, uint64_t offset, sts_t seek_back,
                           const char *gap_line);
vfst2_status_t pgnvfst_open_blob(pgn_image_handle_t *image);
sts_t pgnvfst_blob_grew(pgn_image_handle_t *image, uint64_t n);
