// Viridiz compression and decompression.
#include "filters/compress/zr_viridiz.h"

#include "utility/core/zr_assert.h"

#include <cstring>

namespace {

// Codes each byte as a hit or a miss against a table of predictions indexed by the bytes before
// it. The flags fill the front of the buffer, one bit per byte, and missed bytes follow as
// literals, so the total count must be known at init to place the first literal. Compression and
// decompression update table and context identically; a change to one side alone would break the
// format. Both keep their position in the state, so data may be passed in several calls.
uint64_t flag_bytes(uint64_t count) {
    return (count + 7) / 8;
}

// After each byte: the next flag bit, and the context of the byte that follows.
inline uint32_t step(zr_viridiz_t *s, uint32_t context, uint8_t b) {
    if (++s->bit == 8) {
        s->bit = 0;
        ++s->flag;
    }
    // Fifteen bits index the 32768 entries. After 0xC1 0x42 the context is 0x4142, the same as
    // after 0x41 0x42, because the top bit is dropped.
    context = ((context << 8) | b) & 0x7FFF;
    s->context = static_cast<uint16_t>(context);
    --s->remaining;
    return context;
}

} // namespace

void zr_viridiz_init(zr_viridiz_t *state, uint8_t *buffer, uint64_t length, uint64_t count) {
    if (state == nullptr) {
        ZR_ASSERT_FAIL("NULL context.");
        return;
    }
    state->context = 0;
    state->bit = 0;
    state->flag = buffer;
    state->literal = buffer + flag_bytes(count);
    state->remaining = count;
    state->start = buffer;
    state->end = buffer + length;
    // Both sides must start from the same predictions. With zeros, a run of leading zero bytes
    // costs no literals.
    memset(state->table, 0, sizeof state->table);
}

int zr_viridiz_compress(zr_viridiz_t *s, const uint8_t *source, uint64_t length) {
    // Bytes beyond the count given to init are ignored, since they have no flag bits reserved.
    uint64_t n = length < s->remaining ? length : s->remaining;
    uint32_t context = s->context;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t b = source[i];
        // Each flag byte is cleared on reaching its first bit, because the buffer's old contents
        // would otherwise show as misses.
        if (s->bit == 0)
            *s->flag = 0;
        if (s->table[context] != b) {
            if (s->literal >= s->end)
                return 0;
            *s->flag |= static_cast<uint8_t>(1u << s->bit);
            s->table[context] = b;
            *s->literal++ = b;
        }
        context = step(s, context, b);
    }
    return 1;
}

// A return of 0 leaves the destination partly written.
int zr_viridiz_decompress(zr_viridiz_t *s, uint8_t *destination, uint64_t length) {
    uint64_t n = length < s->remaining ? length : s->remaining;
    uint32_t context = s->context;
    for (uint64_t i = 0; i < n; ++i) {
        if (*s->flag & (1u << s->bit)) {
            if (s->literal >= s->end)
                return 0;
            // The table learns the literal before the byte is taken from it, so hit and miss share
            // the code below.
            s->table[context] = *s->literal++;
        }
        uint8_t b = s->table[context];
        destination[i] = b;
        context = step(s, context, b);
    }
    return 1;
}

// Counts the flag bytes as well as the literals, because literal started after the flags.
int64_t zr_viridiz_output_length(const zr_viridiz_t *state) {
    return state->literal - state->start;
}

// Sixteen zero bytes give a body of 2 flag bytes and no literals. False means that the body did
// not fit.
bool cf_viridiz_compress(const uint8_t *source, uint32_t n, uint8_t *destination, uint32_t capacity,
                         uint32_t *body_length) {
    *body_length = 0;
    // Without room for the flags there is no body.
    if (flag_bytes(n) > capacity)
        return false;
    zr_viridiz_t state; // the table stays on the stack: nothing is allocated per call
    zr_viridiz_init(&state, destination, capacity, n);
    if (!zr_viridiz_compress(&state, source, n))
        return false;
    int64_t length = zr_viridiz_output_length(&state);
    if (length > static_cast<int64_t>(capacity)) {
        ZR_ASSERT_FAIL("Overflowed output buffer.");
        return false;
    }
    *body_length = static_cast<uint32_t>(length);
    return true;
}

bool cf_viridiz_decompress(const uint8_t *body, uint32_t m, uint8_t *destination, uint32_t d) {
    // The flags of d bytes must lie inside the body before any is read.
    if (flag_bytes(d) > m)
        return false;
    zr_viridiz_t state;
    // The cast only satisfies the shared state type; decompression reads through these pointers
    // and never writes.
    zr_viridiz_init(&state, const_cast<uint8_t *>(body), m, d);
    // The length test rejects a body with bytes left over after the last literal.
    return zr_viridiz_decompress(&state, destination, d) != 0 &&
           zr_viridiz_output_length(&state) == m;
}
