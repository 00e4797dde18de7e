// NetWorker streams: a leading header (after a run of spaces, "NETWORKER") opens a block of
// records; a record's payload may hold inner records that begin with one of three tags; the
// block's unused slack after its last record is filler.
#include "filters/stream/vfst_filter.h"

#include "utility/core/zr_block.h"
#include "utility/core/zr_scanner.h"

#include <cstdlib>
#include <cstring>

namespace {

// Carries a walk through nested records across calls. magic_offset finds where a block begins and
// stores the place of its magic; process_header then runs record or inner according to the saved
// step and picks the next offset: an inner record, the following record or, after the last one,
// the block behind the slack. create has to come first because it allocates the state and the
// scanner, and advance keeps the stored positions in line with pos.
constexpr uint32_t leading = 164;
constexpr uint64_t largest = 0x80000;
// Limits how far the magic may lie from the header's start. At 120 or less, its nine bytes stay
// inside the 164 leading bytes that record checks for.
constexpr uint32_t window = 120;
constexpr uint8_t tags[3][4] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 0x1C, 0}};
constexpr uint32_t step_start = 0, step_inner = 1, step_record = 2;

struct state_t {
    // Zero means that a leading header is due next.
    uint64_t records_left;
    // The two sizes shrink by the length of each record; slack is their difference, taken before
    // that, and is cleared after the block's last record.
    uint64_t block_size, used_size, slack;
    uint32_t magic_place;
    uint32_t tag;          // index of the current inner records' tag
    uint64_t aligned;      // the first inner record's aligned length
    uint32_t inner_header; // 8, or 0 when no inner records were found
    uint32_t extra;        // 4 for the tag 00 00 01 00
    int64_t inner_next;    // the next inner record
    // The end of the record being walked, moved past the slack after the block's last record.
    int64_t block_end;
    uint32_t step = step_start;
    zr_scanner_t *scanner; // over the three tags
};

// The scanner has to survive the wipe: losing the pointer would leak it and leave find_inner
// without one.
void reset(state_t *s) {
    zr_scanner_t *scanner = s->scanner;
    *s = state_t{};
    s->scanner = scanner;
}

uint32_t create(zr_log_t *, const vd_filter_option_text_t *, uint32_t *, void **state) {
    auto *s = static_cast<state_t *>(calloc(1, sizeof(state_t)));
    if (s == nullptr)
        return VD_FILTER_ERROR;
    zr_block_t needles[3];
    // A match's index is used to pick the entry in tags, so the needles keep the table's order.
    for (int i = 0; i < 3; ++i)
        zr_block_set(&needles[i], const_cast<uint8_t *>(tags[i]), 4);
    s->scanner = zr_scanner_create_default(needles, 3);
    *state = s;
    return 0;
}

void destroy(void *state, zr_log_t *, uint32_t *) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr)
        return;
    // Must go before the state, which holds the pointer to it.
    zr_scanner_destroy(s->scanner);
    free(s);
}

// A length of 50 becomes 52, and 52 stays 52.
uint64_t round4(uint64_t v) {
    return (v + 3) / 4 * 4;
}

uint64_t less(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// Inner records in the payload: a tag, its length, and behind it the block's end or the same tag.
void find_inner(state_t *s, int64_t pos, const uint8_t *bytes, uint64_t from, uint64_t to,
                uint64_t n) {
    zr_scanner_match_t m{};
    while (from < to && zr_scanner_find_one(s->scanner, bytes, static_cast<uint32_t>(to),
                                            static_cast<uint32_t>(from), &m) != 0) {
        const uint64_t t = m.position;
        // Set before the checks, so a rejected match resumes the search one byte further on.
        from = t + 1;
        if (t + 8 > to)
            break;
        const uint64_t r = round4(vfst_filter_be32(bytes + t + 4));
        if (r < 1 || r > largest)
            continue;
        // A tag at 100 with length 50 rounds to 52, so whatever follows is due at 160.
        const uint64_t following = t + r + 8;
        // Compared with n, the record's real end, because to may stop earlier, where the available
        // bytes end.
        const bool ends_block = following == n;
        const bool same_tag =
            following + 4 <= to && memcmp(bytes + following, tags[m.index], 4) == 0;
        if (!ends_block && !same_tag)
            continue;
        s->tag = m.index;
        s->aligned = r;
        s->inner_header = 8;
        s->extra = m.index == 1 ? 4 : 0;
        s->inner_next = pos + static_cast<int64_t>(t);
        s->step = step_inner;
        return;
    }
}

uint32_t no_header(state_t *s, vd_filter_context_t *c) {
    reset(s);
    vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
    return 0;
}

uint32_t record(state_t *s, vd_filter_context_t *c, int64_t pos, const uint8_t *bytes,
                uint32_t count) {
    // The record's start within the bytes: 164 behind a leading header, otherwise 0.
    uint64_t h = 0;
    if (s->records_left == 0) {
        if (vfst_filter_partial(c, count, leading))
            return 0;
        if (memcmp(bytes + s->magic_place, "NETWORKER", 9) != 0 ||
            vfst_filter_be32(bytes + 120) != 6)
            return no_header(s, c);
        const uint64_t a = vfst_filter_be32(bytes + 124), b = vfst_filter_be32(bytes + 156);
        // The used size may not exceed the block size, or the slack below would wrap. 32768 and
        // 30000 leave 2768.
        if (a > largest || b > largest || b > a)
            return no_header(s, c);
        s->block_size = a;
        s->used_size = b;
        s->slack = a - b;
        s->records_left = vfst_filter_be32(bytes + 160);
        h = leading;
    }
    if (vfst_filter_partial(c, count, h + 36))
        return 0;
    // 32 header bytes plus the length at 28: with h = 164 and a length of 1000, the record ends at
    // 1196.
    const uint64_t n = h + 32 + vfst_filter_be32(bytes + h + 28);
    if (n > largest)
        return no_header(s, c);
    // A record that opens with this word has its block taken as 32768 bytes, whatever the leading
    // header said, and the slack is worked out again to suit.
    if (vfst_filter_be32(bytes + h + 32) == 0x00070460 && s->used_size < 0x8000) {
        s->block_size = 0x8000;
        s->slack = s->block_size - s->used_size;
    }
    const uint32_t type = vfst_filter_be32(bytes + h);
    uint64_t meta = 0;
    // The payload of type 6 is data, so meta-data stops at its start; the other accepted types are
    // meta-data up to the record's end.
    if (type == 6)
        meta = h + 32;
    else if (type == 9 || type == 0 || type == 0xFFFFFFFF)
        meta = n;
    else
        return no_header(s, c);
    if (type == 9)
        vfst_filter_boundary(c, pos + static_cast<int64_t>(n));
    s->records_left = less(s->records_left, 1);
    // The sizes stop at 0: a record longer than its block claims no more slack.
    s->block_size = less(s->block_size, n);
    s->used_size = less(s->used_size, n);
    s->block_end = pos + static_cast<int64_t>(n);
    if (s->inner_header != 0)
        s->inner_next += static_cast<int64_t>(meta);
    else
        find_inner(s, pos, bytes, h + 32, n < count ? n : count, n);
    // The next offset given here is provisional: process_header replaces it with the inner
    // record's or the record end.
    vfst_filter_header(c, static_cast<uint32_t>(meta), pos + static_cast<int64_t>(meta));
    return 0;
}

uint32_t inner(state_t *s, vd_filter_context_t *c, const uint8_t *bytes, uint32_t count) {
    if (vfst_filter_partial(c, count, 8))
        return 0;
    if (memcmp(bytes, tags[s->tag], 4) != 0) {
        vfst_filter_verdict(c, VD_FILTER_PASS);
        return 0;
    }
    const uint64_t r = round4(vfst_filter_be32(bytes + 4));
    s->inner_next += static_cast<int64_t>(r + 8);
    // An inner record may be longer than the first one only if it reaches the end of the record.
    // Otherwise the pass verdict makes process_header give up the inner walk and go on at
    // block_end.
    if (s->inner_next >= s->block_end || r <= s->aligned) {
        c->code = VD_FILTER_HEADER;
        c->length = 8 + s->extra;
    } else {
        vfst_filter_verdict(c, VD_FILTER_PASS);
    }
    return 0;
}

uint32_t process_header(void *state, zr_log_t *, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr || c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    // Copied because the call below may change s->step, while the later test needs to know which
    // branch ran.
    const uint32_t step = s->step;
    if (step == step_inner)
        inner(s, c, bytes, count);
    else
        record(s, c, pos, bytes, count);
    // After a partial header the step is unchanged, so the next call takes the same branch again.
    if (c->code == VD_FILTER_NO_HEADER || c->code == VD_FILTER_PARTIAL_HEADER)
        return 0;
    if (step == step_inner && c->code == VD_FILTER_PASS)
        s->inner_header = 0; // the inner records are forgotten
    if (s->inner_header != 0 && s->inner_next < s->block_end) {
        c->next_offset = s->inner_next;
        s->step = step_inner;
        return 0;
    }
    s->inner_header = 0;
    // The block's last record is done. With a block of 32768, 30000 used and one record of 30000
    // bytes, both values are 2768: the filler starts at 30000 and the next block is due at 32768.
    if (s->records_left == 0 && s->slack != 0) {
        // The filler never reaches past the slack into the next block.
        const uint64_t filler = s->block_size < s->slack ? s->block_size : s->slack;
        if (filler != 0)
            vfst_filter_marker(c, VD_FILTER_MARKER_FILLER, s->block_end,
                               static_cast<uint32_t>(filler));
        s->block_end += static_cast<int64_t>(s->slack);
        s->slack = 0;
    }
    c->next_offset = s->block_end;
    s->step = step_record;
    return 0;
}

uint32_t advance(void *state, zr_log_t *, uint32_t *, uint32_t length) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr)
        return VD_FILTER_ERROR;
    // Both positions are on the same scale as pos, so they move back by length with it: 5000
    // becomes 904 after 4096 bytes. Sizes and counts are not positions and stay.
    s->block_end -= length;
    s->inner_next -= length;
    return 0;
}

// The header begins ten bytes before the run of spaces in front of the magic.
int64_t magic_offset(void *state, zr_log_t *, uint32_t *, uint64_t position, const uint8_t *bytes,
                     uint32_t) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr || bytes == nullptr)
        return -1;
    // The search back stops at the window's limit or at the first byte. With the magic at 200 the
    // floor is 80; 30 spaces then give 40, a header that begins at 160.
    const uint64_t floor = position > window ? position - window : 0;
    uint64_t spaces = 0;
    while (position - spaces > floor && bytes[position - spaces - 1] == ' ')
        ++spaces;
    // The ten bytes in front of the spaces must also lie above the floor.
    if (position - spaces < floor + 10)
        return -1;
    // record compares the magic at this place, so the state has to remember it.
    s->magic_place = static_cast<uint32_t>(spaces + 10);
    return static_cast<int64_t>(spaces + 10);
}

} // namespace

void vfst_filter_networker_describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "networker", 12, "V7.3", 1, "NETWORKER", 9, 512);
    r->create = create;
    r->process_header = process_header;
    r->advance_offsets = advance;
    r->get_magic_offset = magic_offset;
    r->destroy = destroy;
}
