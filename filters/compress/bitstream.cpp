// Bit streams.
#include "filters/compress/bitstream.h"

#include "utility/core/zr_assert.h"

namespace {

// Moves a cursor bit by bit through memory, fetching the storage afresh from the rope, or from the
// caller's buffer, on each access. The position is kept split into a byte index and a bit within
// that byte; bitstream_position joins the two and place alone sets them. Single-bit reads and
// writes test the position against bit_length, and the multi-bit and counting calls are loops over
// them. An init call must come first, and its caller must keep bit_length within the memory given,
// as byte_length is only recorded here.
uint8_t *bytes(const bitstream_t *s) {
    return s->rope != nullptr ? reinterpret_cast<uint8_t *>(zr_rope_text(s->rope)) : s->buffer;
}

// Makes no range check: the end of the stream is a valid place to stand, and inside refuses the
// read or write there. Position 13 gives index 1 and bit 5.
void place(bitstream_t *s, uint64_t position) {
    s->index = position / 8;
    s->bit = static_cast<uint32_t>(position % 8);
    s->buffer = bytes(s);
    s->current = s->buffer + s->index;
}

uint32_t get(const uint8_t *b, uint64_t position) {
    return b[position / 8] >> (7 - position % 8) & 1;
}

void put(uint8_t *b, uint64_t position, uint32_t value) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (position % 8));
    if (value)
        b[position / 8] |= mask;
    else
        b[position / 8] &= static_cast<uint8_t>(~mask);
}

bool inside(const bitstream_t *s) {
    if (bitstream_position(s) < s->bit_length)
        return true;
    ZR_ASSERT_FAIL("bitstream: Read or write past the end of the stream.");
    return false;
}

} // namespace

void bitstream_init_buffer(bitstream_t *s, void *data, uint32_t byte_length, uint64_t bit_length) {
    s->rope = nullptr;
    s->buffer = static_cast<uint8_t *>(data);
    s->byte_length = byte_length;
    s->bit_length = bit_length;
    place(s, 0);
}

void bitstream_init_rope(bitstream_t *s, zr_rope_t *rope, uint64_t bit_length) {
    s->rope = rope;
    s->byte_length = zr_rope_length(rope);
    s->bit_length = bit_length;
    place(s, 0);
}

bool bitstream_at_end(const bitstream_t *s) {
    return bitstream_position(s) >= s->bit_length;
}

uint64_t bitstream_bits_left(const bitstream_t *s) {
    uint64_t p = bitstream_position(s);
    return p < s->bit_length ? s->bit_length - p : 0;
}

uint64_t bitstream_position(const bitstream_t *s) {
    return s->index * 8 + s->bit;
}

uint32_t bitstream_read_bit(bitstream_t *s) {
    if (!inside(s))
        return 0;
    uint64_t p = bitstream_position(s);
    uint32_t v = get(bytes(s), p);
    place(s, p + 1);
    return v;
}

void bitstream_write_bit(bitstream_t *s, uint32_t value) {
    if (!inside(s))
        return;
    uint64_t p = bitstream_position(s);
    put(bytes(s), p, value);
    place(s, p + 1);
}

void bitstream_read_bits(bitstream_t *s, uint32_t count, void *out) {
    auto *o = static_cast<uint8_t *>(out);
    for (uint32_t k = 0; k < count; ++k) {
        // Each output byte is cleared as its first bit arrives, so out need not be zeroed
        // beforehand and unused high bits of the last byte end as 0: the bits 1, 1, 0 give 3.
        if (k % 8 == 0)
            o[k / 8] = 0;
        o[k / 8] |= static_cast<uint8_t>(bitstream_read_bit(s) << (k % 8));
    }
}

void bitstream_write_bits(bitstream_t *s, uint32_t count, const void *data) {
    const auto *d = static_cast<const uint8_t *>(data);
    for (uint32_t k = 0; k < count; ++k)
        bitstream_write_bit(s, d[k / 8] >> (k % 8) & 1);
}

uint64_t bitstream_count_zeros(bitstream_t *s) {
    uint64_t zeros = 0;
    // The end is tested first because a read there asserts.
    while (!bitstream_at_end(s) && bitstream_read_bit(s) == 0)
        ++zeros;
    return zeros;
}

uint64_t bitstream_count_ones(bitstream_t *s) {
    uint64_t ones = 0;
    while (!bitstream_at_end(s))
        ones += bitstream_read_bit(s);
    return ones;
}

void bitstream_seek(bitstream_t *s, uint64_t position) {
    place(s, position);
}

void bitstream_skip(bitstream_t *s, uint64_t n) {
    place(s, bitstream_position(s) + n);
}

void bitstream_back(bitstream_t *s, uint64_t n) {
    uint64_t p = bitstream_position(s);
    // Stops at 0, since the unsigned subtraction would wrap.
    place(s, p >= n ? p - n : 0);
}

void bitstream_insert_bits(bitstream_t *s, uint64_t n) {
    if (s->rope == nullptr) {
        ZR_ASSERT_FAIL("bitstream_insert_bits: Insert only works for ropes.");
        return;
    }
    uint64_t at = bitstream_position(s), old_end = s->bit_length;
    s->bit_length += n;
    uint64_t need = (s->bit_length + 7) / 8;
    // Spare bits in the last byte are used up first: growing from 13 to 16 bits still needs 2
    // bytes.
    if (zr_rope_length(s->rope) < need) {
        // The rope's new bytes come zeroed.
        zr_rope_set_length(s->rope, static_cast<uint32_t>(need));
        if (zr_rope_length(s->rope) != need)
            ZR_ASSERT_FAIL("bitstream_insert_bits: Rope unexpected length.");
    }
    s->byte_length = zr_rope_length(s->rope);
    // Taken only after the rope has its new length, since growing may move the text.
    uint8_t *b = bytes(s);
    // Runs from the last bit down, because source and target overlap and a forward pass would
    // overwrite bits not yet moved. With the cursor at 1 and n = 2, 1011 becomes 100011.
    for (uint64_t from = old_end; from > at; --from)
        put(b, from - 1 + n, get(b, from - 1));
    for (uint64_t i = 0; i < n; ++i)
        put(b, at + i, 0);
    place(s, at);
}
