// Luminex virtual tape headers: 24 bytes ("1XENIMUL", the previous payload length, the magic
// "LUMINEX1" at 12, this payload's length) chained from one to the next.
#include "filters/stream/vfst_filter.h"

#include "utility/core/zr_log.h"

#include <cstring>

namespace {

// Follows a chain in which a header carries its own payload length and repeats that of the header
// before it. The state is a single number, the payload length last accepted; process_header
// compares it with the next header before replacing it. Only the 24 header bytes are reported as
// meta-data, and the payload is stepped over.
constexpr uint32_t header = 24;
constexpr uint32_t largest_payload = 0x40000;
// Cannot equal an accepted payload length, which is at most 0x40000. Zero could, because an empty
// payload is allowed.
constexpr uint32_t unchained = 0xFFFFFFFF;

uint32_t create(zr_log_t *, const vd_filter_option_text_t *, uint32_t *, void **state) {
    if (vfst_filter_state_create(sizeof(uint32_t), state) != 0)
        return VD_FILTER_ERROR;
    *static_cast<uint32_t *>(*state) = unchained; // the length the next header must repeat
    return 0;
}

uint32_t process_header(void *state, zr_log_t *log, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    auto *expected = static_cast<uint32_t *>(state);
    if (expected == nullptr || c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    if (vfst_filter_partial(c, count, header))
        return 0;
    vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
    if (memcmp(bytes, "1XENIMUL", 8) != 0) {
        vfst_filter_note(log, "Encountered unexpected Luminex header format. No data loss "
                              "occurred. Dedupe performance may be impacted.");
        return 0;
    }
    const uint32_t previous = vfst_filter_be32(bytes + 8), payload = vfst_filter_be32(bytes + 20);
    // The first header has nothing to match, but its previous length must still be within the
    // limit. After a payload of 4096 the next header is due at pos + 4120 and must hold 4096 at
    // offset 8.
    if ((*expected != unchained && *expected != previous) || payload > largest_payload ||
        previous > largest_payload) {
        vfst_filter_note(log, "Filter encountered unexpected Luminex header format. No data loss "
                              "occurred. Dedupe performance may be impacted.");
        return 0;
    }
    *expected = payload;
    vfst_filter_header(c, header, pos + header + payload);
    return 0;
}

// The registered magic lies 12 bytes into the header, so the header begins that far in front of
// it.
int64_t magic_offset(void *state, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes,
                     uint32_t) {
    return state != nullptr && bytes != nullptr ? 12 : -1;
}

} // namespace

void vfst_filter_luminex_describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "luminex", 26, "v1.0.1.6", 1, "LUMINEX1", 8, header);
    r->create = create;
    r->process_header = process_header;
    r->advance_offsets = vfst_filter_state_advance;
    r->get_magic_offset = magic_offset;
    r->destroy = vfst_filter_state_destroy;
}
