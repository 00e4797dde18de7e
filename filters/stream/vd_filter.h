// Filter objects run the registered stream filters over one stream that arrives in pieces: they
// search a piece for a filter's magic, follow the format from header to header, hold a header
// that runs past the piece until the next one completes it, and report runs of meta-data and cut
// positions. Also the text form of the DisabledFilters setting, and the package's start and stop.
#pragma once

#include "filters/stream/vd_filter_package.h"
#include "filters/stream/vd_filter_registrar.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct zr_array_t;
struct zr_log_t;

inline constexpr uint32_t VD_FILTER_HEAD = 0xC977C1AE;
inline constexpr uint32_t VD_FILTER_TAIL = 0x9CFBCB28;
inline constexpr uint32_t VD_FILTER_HEAD_DEAD = 0x36883E51;
inline constexpr uint32_t VD_FILTER_TAIL_DEAD = 0x630434D7;

inline constexpr uint32_t VD_FILTER_UNLIMITED_WINDOW = 0xFFFFFFFF;
// Pieces are shorter than this.
inline constexpr uint32_t VD_FILTER_MAXIMUM_PIECE = 0x7FFFFFFF;

// Location kinds.
inline constexpr uint32_t VD_FILTER_LOCATION_BOUNDARY = 0;  // a zero-length cut position
inline constexpr uint32_t VD_FILTER_LOCATION_META_DATA = 1; // a run of meta-data
inline constexpr uint32_t VD_FILTER_LOCATION_PARTIAL = 2;   // a header continued in the next piece
inline constexpr uint32_t VD_FILTER_LOCATION_UNKNOWN = 3;   // a marker of an unknown type

// One element of the caller's locations array.
struct vd_filter_location_t {
    uint32_t kind;
    uint8_t type;   // filter type of the registration that produced it
    int32_t offset; // relative to the piece; negative when the run began in an earlier piece
    uint32_t length;
    uint8_t flag; // the registration's flag byte
};

struct vd_filter_t {
    uint32_t head_guard;
    uint32_t scan_window; // 0 turns the object off; VD_FILTER_UNLIMITED_WINDOW has no limit
    uint32_t window_used; // bytes searched since the last header step
    uint32_t skip_length;
    uint32_t skipped; // bytes passed over so far in the current skip
    const vd_filter_registration_t *persistent;
    uint32_t persistent_index;
    const vd_filter_registration_t *bound;
    const zr_scanner_t *bound_scanner;
    void *state;
    vd_filter_context_t context;
    uint8_t *partial; // the held bytes of a header begun in an earlier piece
    uint32_t partial_size;
    uint32_t header_verdicts;
    bool in_stream;
    zr_log_t *log;
    vd_filter_option_text_t options;
    uint32_t user;
    uint64_t enable_mask; // bit n set: type n may be used by automatic detection
    uint32_t magic_offset;
    uint32_t tail_guard;
};

// The type may be a registered type (used persistently), 1 (none) or 3 (automatic detection);
// any other type detects automatically. The option text stays the caller's.
vd_filter_t *vd_filter_create(const zr_rope_t *options, uint8_t type, uint32_t scan_window,
                              uint32_t skip_length, zr_log_t *log);
// Scans one piece and appends vd_filter_location_t records: 0 nothing done, 1 searching with
// window left, 2 the piece ended in stream, 3 the window is used up or 0.
uint32_t vd_filter_find_next(vd_filter_t *filter, const uint8_t *data, uint32_t length,
                             zr_array_t *locations);
// Leaves stream mode: 0 when it was in stream, 1 when not.
uint32_t vd_filter_reset(vd_filter_t *filter);
void vd_filter_destroy(vd_filter_t *filter);
void vd_filter_check(const vd_filter_t *filter, uint32_t strength);
void vd_filter_reset_context(vd_filter_context_t *context);

// The enable mask of a DisabledFilters text: starts from all bits set; "None" keeps it, "All"
// clears the bit of every registered filter, a comma-separated list clears the bits of the
// registered filters it names (any case). Errors (code 0xFFFFFFFF, one line) leave the mask as
// far as the text got.
zr_errstack_t *vd_filter_options_parse(uint64_t *mask, const char *text);
// The names of the registered filters whose bit is clear, in registration order, joined by
// ", "; "None" when none is, "All" when every one is.
zr_rope_t *vd_filter_options_text(uint64_t mask);
