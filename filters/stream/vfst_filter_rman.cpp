// Oracle RMAN backup pieces: blocks of one size whose first word names the block type and size
// and whose last bytes repeat them. The header region and the tail of each type-6 block are
// meta-data, its filler a filler marker; other blocks pass whole. One parser serves the five
// block sizes.
#include "filters/stream/vfst_filter.h"

#include <cstring>

namespace {

constexpr uint32_t none = 0, block_start = 1, block_tail = 2, other_start = 3;

struct state_t {
    // The two kinds are history that confirm relies on: a tail is accepted only directly after a
    // type-6 block start, so process_header shifts current into previous before it classifies each
    // new header.
    uint32_t previous_kind, current_kind;
    uint32_t in_piece;
    // block_size follows the format byte of the latest block start, and reset puts it back to
    // configured_size. The largest block, 32768, still fits 16 bits.
    uint16_t configured_size, block_size;
    uint8_t confirmed;
    uint32_t first_word;
};

void reset(state_t *s) {
    s->previous_kind = s->current_kind = none;
    s->in_piece = 0;
    s->confirmed = 0;
    s->first_word = 0;
    s->block_size = s->configured_size;
}

bool format_byte(uint8_t b) {
    return b == 0x62 || b == 0x82 || b == 0xA2 || b == 0xC2 || b == 0xE2;
}

// Besides returning the kind, this stores the first word that consistent compares later blocks
// against, and for a block start sets block_size. A tail carries no format byte, so it leaves
// block_size as it was. Byte 1 of a tail is the repeated byte 0 of its block, hence the test for
// 6.
uint32_t classify(state_t *s, const uint8_t *b) {
    s->first_word = vfst_filter_be32(b);
    uint32_t kind = none;
    if (b[0] == 0x06 && format_byte(b[1]) && b[2] == 0 && b[3] == 0)
        kind = block_start;
    else if (b[1] == 6)
        kind = block_tail;
    else if (format_byte(b[1]) && b[2] == 0 && b[3] == 0)
        kind = other_start;
    // The format bytes lie 32 apart, so their distance from 0x62 gives the shift: 0xA2 gives (0xA2
    // - 0x62) / 32 = 2 and 2048 << 2 = 8192.
    if (kind == block_start || kind == other_start)
        s->block_size = static_cast<uint16_t>(2048u << ((b[1] - 0x62) / 32));
    return kind;
}

// The tail repeats byte 0 and bytes 8 and 9; the first word names the block.
bool consistent(const state_t *s, const uint8_t *block, uint32_t n) {
    if (block[8] != block[n - 2] || block[9] != block[n - 1] || block[0] != block[n - 3])
        return false;
    if (block[0] == 6)
        return vfst_filter_be32(block) == s->first_word;
    // The mask drops the type byte, since neighbouring blocks of other types may differ in it
    // while the three bytes below must stay the same.
    return (vfst_filter_be32(block) & 0xFFFFFF) == (s->first_word & 0xFFFFFF);
}

// A tail is judged by the history alone. A block start needs at least n bytes here, which
// process_header ensures. Until the stream is confirmed it takes four consistent blocks in a row,
// or one with a good checksum; afterwards the block itself suffices. A refusal resets the state,
// so confirmation starts again from zero.
uint32_t confirm(state_t *s, const uint8_t *bytes, uint32_t count, uint32_t n) {
    if (s->current_kind == block_tail) {
        if (s->previous_kind == block_start && s->in_piece != 0)
            return VD_FILTER_HEADER;
        reset(s);
        return VD_FILTER_NO_HEADER;
    }
    bool ok = true;
    if (s->confirmed >= 4) {
        ok = consistent(s, bytes, n);
    } else {
        for (uint64_t at = 0;; at += n) {
            const uint8_t *block = bytes + at;
            if (!consistent(s, block, n)) {
                ok = false;
                break;
            }
            ++s->confirmed;
            if (s->confirmed < 4) {
                if (block[15] > 15) {
                    ok = false;
                    break;
                }
                // With this bit set, the XOR of all 16-bit words of the block must come to 0 for
                // the checksum to count. A nonzero result is no refusal; the block then counts as
                // just one of the four.
                if ((block[15] & 4) != 0) {
                    uint16_t x = 0;
                    for (uint32_t i = 0; i < n; i += 2)
                        x ^= static_cast<uint16_t>(block[i] << 8 | block[i + 1]);
                    if (x == 0)
                        s->confirmed = 4; // a block with a good checksum confirms at once
                }
            }
            // Stop when no further whole block fits. For n = 8192 and count = 32768 the fourth
            // block at 24576 is still read; with only 24576 bytes the loop ends at three, and
            // without a good checksum the header is refused.
            if (s->confirmed >= 4 || at + 2 * uint64_t{n} > count)
                break;
        }
        ok = ok && s->confirmed > 3;
    }
    if (!ok) {
        reset(s);
        return VD_FILTER_NO_HEADER;
    }
    s->confirmed = 4;
    return bytes[0] == 6 ? VD_FILTER_HEADER : VD_FILTER_PASS;
}

struct version_t {
    uint32_t word, base;
};

constexpr version_t versions[] = {
    {0x00010100, 112}, {0x00010200, 114}, {0x00010300, 116}, {0x00010400, 118}, {0x00010500, 120},
    {0x00010600, 122}, {0x00030200, 122}, {0x00010700, 124}, {0x00011000, 144}, {0x00011200, 148},
    {0x00011400, 150}, {0x00011600, 154}, {0x00011800, 190}, {0x00011900, 160}, {0x00012000, 174},
    {0x00012300, 180}, {0x00012C00, 198}, {0x00020700, 128}, {0x00020800, 130},
};

// The header region's length and its filler, from the version word before the first FF FF.
void region(const uint8_t *block, uint32_t n, uint32_t *h, uint32_t *f) {
    *h = 224;
    *f = 0;
    for (uint32_t o = 96; o <= 120; o += 8) {
        if (block[o] != 0xFF || block[o + 1] != 0xFF)
            continue;
        // If FF FF first appears at offset 104 and the word at 100 is 0x00012000, the header
        // length is 174 + 8 = 182 and the filler length comes from bytes 109 and 110. An unlisted
        // word keeps 224 and no filler.
        const uint32_t word = vfst_filter_be32(block + o - 4);
        for (const version_t &v : versions) {
            if (v.word == word) {
                *h = v.base + (o - 96);
                *f = static_cast<uint32_t>(block[o + 5] << 8 | block[o + 6]);
            }
        }
        break;
    }
    // Header, filler and the 4-byte tail must fit in the block together. With n = 2048 and a
    // header of 112, a filler of up to 1932 bytes is accepted; a larger one discards both values.
    // The subtraction is signed so that it cannot wrap.
    if (int64_t{n} - *h - 4 < *f) {
        *f = 0;
        *h = 224;
    }
}

uint32_t process_header(void *state, zr_log_t *, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    auto *s = static_cast<state_t *>(state);
    if (s == nullptr || c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    if (vfst_filter_partial(c, count, 4))
        return 0;
    const uint32_t previous = s->previous_kind, current = s->current_kind;
    s->previous_kind = s->current_kind;
    s->current_kind = classify(s, bytes);
    if (s->current_kind == none) {
        reset(s);
        vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
        return 0;
    }
    const uint32_t n = s->block_size;
    const bool starts = s->current_kind == block_start || s->current_kind == other_start;
    // A start is checked against the end of its block, so the whole block must be present. A tail
    // inside a piece needs only its 4 bytes.
    if ((s->in_piece == 0 || starts) && count < n) {
        // Undo the shift of the kinds, so that judging the same header again with more bytes sees
        // the same history.
        s->previous_kind = previous;
        s->current_kind = current;
        vfst_filter_verdict(c, VD_FILTER_PARTIAL_HEADER);
        return 0;
    }
    const uint32_t verdict = confirm(s, bytes, count, n);
    if (verdict == VD_FILTER_NO_HEADER) {
        vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
        return 0;
    }
    if (verdict == VD_FILTER_PASS) {
        c->code = VD_FILTER_PASS;
        c->next_offset = pos + n;
        return 0;
    }
    if (s->current_kind == block_start) {
        uint32_t h = 0, f = 0;
        region(bytes, n, &h, &f);
        // The next header is this block's own tail: a block of 8192 bytes at 0 sends the parser to
        // 8188, and the tail then leads to 8192.
        vfst_filter_header(c, h, pos + n - 4);
        if (f != 0)
            vfst_filter_marker(c, VD_FILTER_MARKER_FILLER, pos + h, f);
        s->in_piece = 1;
        return 0;
    }
    if (s->current_kind == block_tail) {
        vfst_filter_header(c, 4, pos + 4);
        s->in_piece = 0;
        return 0;
    }
    reset(s);
    vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
    return 0;
}

template <uint16_t size>
uint32_t create(zr_log_t *, const vd_filter_option_text_t *, uint32_t *, void **state) {
    if (vfst_filter_state_create(sizeof(state_t), state) != 0)
        return VD_FILTER_ERROR;
    auto *s = static_cast<state_t *>(*state);
    s->configured_size = size;
    // configured_size must be set before this call, because reset copies it into block_size.
    reset(s);
    return 0;
}

int64_t magic_offset(void *state, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes,
                     uint32_t) {
    return state != nullptr && bytes != nullptr ? 0 : -1;
}

void describe(vd_filter_registration_t *r, const char *name, uint8_t type, uint8_t format,
              vd_filter_create_t create) {
    // These four bytes are what classify takes for a type-6 block start, so parsing begins at such
    // a block, and magic_offset is 0 because they open the header.
    const uint8_t magic[] = {0x06, format, 0x00, 0x00};
    vfst_filter_describe(r, name, type, "10.2.0.1.0", 1, magic, sizeof magic, 32768);
    r->create = create;
    r->process_header = process_header;
    r->advance_offsets = vfst_filter_state_advance;
    r->get_magic_offset = magic_offset;
    r->destroy = vfst_filter_state_destroy;
}

} // namespace

void vfst_filter_rman2k_describe(vd_filter_registration_t *r) {
    describe(r, "rman2K", 15, 0x62, create<2048>);
}
void vfst_filter_rman4k_describe(vd_filter_registration_t *r) {
    describe(r, "rman4K", 16, 0x82, create<4096>);
}
void vfst_filter_rman8k_describe(vd_filter_registration_t *r) {
    describe(r, "rman8K", 17, 0xA2, create<8192>);
}
void vfst_filter_rman16k_describe(vd_filter_registration_t *r) {
    describe(r, "rman16K", 18, 0xC2, create<16384>);
}
void vfst_filter_rman32k_describe(vd_filter_registration_t *r) {
    describe(r, "rman32K", 19, 0xE2, create<32768>);
}
