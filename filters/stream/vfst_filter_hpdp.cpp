// HP Data Protector streams: blocks that begin "nNBSABCD" and are walked by the 120-byte headers
// of their sections until the block's bytes are used up.
#include "filters/stream/vfst_filter.h"

#include <cstring>

namespace {

// Walks a block section by section and separates meta-data from payload. kind_of classifies the
// bytes at the current position, and process_header turns the kind into a meta-data length and a
// next offset while it counts down the block's remaining bytes in the state. A block start has to
// come first, since it sets the count that later sections are checked against; a failed format
// check clears the state.
constexpr uint32_t header = 120;

struct state_t {
    uint32_t remaining; // bytes of the current block not yet walked
    // Consulted only for bytes without a known marker, and then it must equal remaining. With 1000
    // at 108 and 400 at 112 the block start stores 600.
    uint32_t pending;   // length of a section announced by the block start
    uint32_t pending_set;
};

// Returns 0 for unknown bytes. Kinds 11 and 12 have no marker of their own, so process_header
// assigns them from the context.
uint32_t kind_of(const uint8_t *p) {
    const uint32_t w0 = vfst_filter_be32(p), w1 = vfst_filter_be32(p + 4);
    if (w1 == 0x41424344 && w0 == 0x6E4E4253) // "nNBS" "ABCD"
        return 1;
    if (w1 == 0x41424344 && w0 == 0xBBBBBBBB)
        return 2;
    if (w0 != 0xAAAAAAAA)
        return 0;
    switch (w1) {
    case 0:
    case 1:
    case 2:
    case 3:
        return w1 + 3;
    case 5:
    case 6:
        return w1 + 2;
    case 8:
    case 9:
        return w1 + 1;
    default:
        return 0;
    }
}

uint32_t create(zr_log_t *, const vd_filter_option_text_t *, uint32_t *, void **state) {
    return vfst_filter_state_create(sizeof(state_t), state);
}

uint32_t no_header(state_t *s, vd_filter_context_t *c) {
    *s = state_t{};
    vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
    return 0;
}

uint32_t process_header(void *state, zr_log_t *, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr || c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    if (vfst_filter_partial(c, count, header))
        return 0;
    uint32_t kind = kind_of(bytes);
    // Without a marker this is either the announced section, if it fills the rest of the block
    // exactly, or 80 bytes in front of a block start.
    if (kind == 0) {
        if (s->pending_set != 0 && s->pending == s->remaining)
            kind = 12;
        else if (kind_of(bytes + 80) == 1)
            kind = 11;
        else
            return no_header(s, c);
    }
    // Kind 2 counts only at offset 80 of a block start, so it is refused as a header of its own.
    if ((kind == 1 && vfst_filter_be32(bytes + 32) != 1000) ||
        (kind >= 3 && kind <= 10 && vfst_filter_be32(bytes + 12) != 1002) || kind == 2)
        return no_header(s, c);
    switch (kind) {
    case 1: { // a block start
        *s = state_t{};
        const uint32_t size = vfst_filter_be32(bytes + 40);
        // The lower limit also keeps the subtractions of 80 and 144 below from wrapping.
        if (size < 8192 || size > 0x100000)
            return no_header(s, c);
        s->remaining = size - 80;
        // Without a kind 2 marker at 80, a size of 65536 reports 65456 bytes of meta-data and
        // leaves nothing to walk. With the marker, 144 bytes are reported and 65312 remain.
        uint32_t length = size - 80;
        if (kind_of(bytes + 80) == 2) {
            const uint32_t g = vfst_filter_be32(bytes + 108), h = vfst_filter_be32(bytes + 112);
            if (g > s->remaining || h > g)
                return no_header(s, c);
            if (g > h) {
                s->pending = g - h;
                s->pending_set = 1;
            }
            length = 144;
        }
        s->remaining -= length;
        vfst_filter_header(c, length, pos + length);
        return 0;
    }
    case 8: {
        // Has to be read before the state is cleared.
        const uint32_t length = s->remaining;
        *s = state_t{};
        vfst_filter_header(c, length, pos + length);
        return 0;
    }
    case 11:
        vfst_filter_header(c, 80, pos + 80);
        return 0;
    case 12: {
        const uint32_t length = s->pending;
        *s = state_t{};
        vfst_filter_header(c, length, pos + length);
        return 0;
    }
    default: { // kinds 3 to 7, 9 and 10: a section of K bytes padded to 8
        const uint32_t k = vfst_filter_be32(bytes + 20);
        // Above this limit k + 7 would wrap and a huge section would look small.
        if (k > UINT32_MAX - 7)
            return no_header(s, c);
        const uint32_t d = (k + 7) / 8 * 8;
        if (d > s->remaining || ((kind == 5 || kind == 6) && d < 88))
            return no_header(s, c);
        if (d != k)
            vfst_filter_marker(c, VD_FILTER_MARKER_FILLER, pos + k, d - k);
        // Kinds 5 and 6 carry payload behind their first 88 bytes, hence the check on d above. For
        // the others k = 100 reports 100 bytes, with 4 filler bytes at pos + 100 and the next
        // header at pos + 104.
        vfst_filter_header(c, kind == 5 || kind == 6 ? 88 : k, pos + d);
        // The cut falls in front of this section, not behind it.
        if (kind == 7)
            vfst_filter_boundary(c, pos);
        s->remaining -= d;
        return 0;
    }
    }
}

int64_t magic_offset(void *state, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes,
                     uint32_t) {
    return state != nullptr && bytes != nullptr ? 0 : -1;
}

} // namespace

void vfst_filter_hpdp_describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "hpdp", 14, "V6.0", 1, "nNBSABCD", 8, header);
    r->create = create;
    r->process_header = process_header;
    r->advance_offsets = vfst_filter_state_advance;
    r->get_magic_offset = magic_offset;
    r->destroy = vfst_filter_state_destroy;
}
