// NetApp dump images: 1024-byte records with the dump magic at 24, each followed by the data
// records it counts. A file's records are walked until its size is covered; the last data record
// ends in filler.
#include "filters/stream/vfst_filter.h"

#include <cstring>

namespace {

// Validates one record header and works out the span of the data records behind it, so the next
// header is located without reading the data. For types 2 and 4 the state adds up the bytes
// covered so far; once they reach the file's size, the file's end becomes a boundary and the rest
// of the span filler. A failed format check clears that count.
constexpr uint32_t record = 1024;
constexpr uint32_t magic_at = 24;
constexpr uint8_t magic[] = {0x00, 0x00, 0xEA, 0x6C};
constexpr uint32_t checksum = 84446;

struct state_t {
    uint32_t last_type;
    uint64_t covered; // bytes of the current file already covered by data records
};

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
    if (vfst_filter_partial(c, count, record))
        return 0;
    const uint32_t type = vfst_filter_be32(bytes);
    if (type < 1 || type > 7 || memcmp(bytes + magic_at, magic, sizeof magic) != 0)
        return no_header(s, c);
    // For types 1 and 5 the count field is ignored and the next header follows directly.
    const uint32_t records = type == 1 || type == 5 ? 0 : vfst_filter_be32(bytes + 160);
    // The limit keeps the span below 2 to the power of 41 bytes.
    if (records > INT32_MAX)
        return no_header(s, c);
    uint32_t sum = 0;
    // All 256 big-endian words of the record are added, with 32-bit wraparound.
    for (uint32_t i = 0; i < record; i += 4)
        sum += vfst_filter_be32(bytes + i);
    if (sum != checksum)
        return no_header(s, c);
    // Type 2 starts a file, so a count left by an unfinished one must go; type 4 adds to the
    // running count.
    if (type == 2)
        s->covered = 0;
    const int64_t data = pos + record;
    const uint64_t span = uint64_t{records} * record;
    if (type == 2 || type == 4) {
        const uint64_t size = vfst_filter_be64(bytes + 40);
        // Guards both the addition and size - before below, which would wrap if more were covered
        // than the file holds.
        if (s->covered > UINT64_MAX - span || size < s->covered)
            return no_header(s, c);
        const uint64_t before = s->covered;
        s->covered += span;
        if (s->covered >= size) {
            // Size 1500 with two data records covers 2048 bytes: the boundary is at data + 1500,
            // 548 filler bytes start there and the next header is due at data + 2048.
            const uint64_t over = s->covered - size;
            if (over > UINT32_MAX)
                return no_header(s, c);
            const int64_t end = data + static_cast<int64_t>(size - before);
            vfst_filter_boundary(c, end);
            s->covered = 0;
            if (over != 0)
                vfst_filter_marker(c, VD_FILTER_MARKER_FILLER, end, static_cast<uint32_t>(over));
        }
    } else if (span != 0) {
        vfst_filter_boundary(c, data + static_cast<int64_t>(span));
    }
    s->last_type = type;
    vfst_filter_header(c, record, data + static_cast<int64_t>(span));
    return 0;
}

// The magic lies 24 bytes into the record, so the record begins that far in front of it.
int64_t magic_offset(void *state, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes,
                     uint32_t) {
    return state != nullptr && bytes != nullptr ? int64_t{magic_at} : -1;
}

} // namespace

void vfst_filter_netappdump_describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "netappdump", 21, "7.2.4", 1, magic, sizeof magic, record);
    r->create = create;
    r->process_header = process_header;
    r->advance_offsets = vfst_filter_state_advance;
    r->get_magic_offset = magic_offset;
    r->destroy = vfst_filter_state_destroy;
}
