// MD4 (RFC 1320): whole blocks compressed from the caller's memory, head and tail through the
// block buffer.
#include "filters/signature/sf_md2_md4.h"

#include "filters/signature/sgf_blocks_int.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>

namespace {

// Computes MD4 over a message that arrives in pieces. sf_md4_update lets sgf_feed_blocks cut the
// input into 64-byte blocks, runs sf_md4_transform on them and counts their bits; a partial block
// waits in the context. sf_md4_final adds the waiting bits to a copy, pads it, compresses the last
// one or two blocks and writes the four chaining words in little-endian order. The steps rotate by
// 3 to 19, within the 1 to 31 for which both shifts here are defined.
inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 03
// 04 gives 0x04030201. The casts come before the shifts because a promoted byte is a signed int.
inline uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Picks bits: where x has a 1 the result takes y, where it has a 0 it takes z.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The majority of the three bits at each position.
#define MD4_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// Reads the message words from an array named x in the calling scope. a is expanded twice, so pass
// a plain variable.
#define MD4_STEP(f, a, b, c, d, k, t, s) (a) = rotl((a) + f((b), (c), (d)) + x[k] + (t), (s))

// Joins the two words for the addition so that the carry crosses over: a low word of 0xFFFFFE00
// plus 512 becomes 0, and bits_high goes up by one.
void add_bits(sf_md4_context_t *c, uint64_t bits) {
    const uint64_t total = (static_cast<uint64_t>(c->bits_high) << 32 | c->bits_low) + bits;
    c->bits_low = static_cast<uint32_t>(total);
    c->bits_high = static_cast<uint32_t>(total >> 32);
}

// The standard answers, computed with this file's own functions.
const sgf_standard_answer_t md4_answers[] = {
    {0, "31d6cfe0d16ae931b73c59d7e0c089c0"},   {1, "8be1ec697b14ad3a53b371436120641d"},
    {2, "114c5a33b8d4127fbe492bd6583aeb4d"},   {3, "c58cda49f00748a3bc0fcfa511d516cb"},
    {4, "f375f401ddc698af533f16f8ac1e91c1"},   {5, "23580e2a459f7ea40f9efa148b63cafb"},
    {6, "585028aa0f794af812ee3be8804eb14a"},   {7, "bf75555ca19051f694224f2f5e0b219d"},
    {8, "012d73e0fab8d26e0f4d65e36077511e"},   {9, "2ae523785d0caf4d2fb557c12016185c"},
    {10, "bde52cb31de33e46245e05fbdbd6fb24"},  {11, "a448017aaf21d8525fc10ae87aa6729d"},
    {12, "d79e1c308aa5bbcdeea8ed63df412da9"},  {13, "d9130a8164549fe818874806e1c7014b"},
    {14, "4691a9ec81b1a6bd1ab8557240b245c5"},  {15, "043f8582f241db351ce627e153e7f0e4"},
    {16, "e33b4ddc9c38f2199c3e7b164fcc0536"},  {100, "de945dda6e1e0d88414a87764f895928"},
    {101, "bbce80cc6bb65e5c6745e30d4eeca9a4"},
};

} // namespace

void sf_md4_transform(const uint8_t *block, uint32_t abcd[4]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
#pragma GCC unroll 4
    // Four steps bring a, b, c and d back to their starting roles, so no values are moved between
    // passes. This round takes the words in order.
    for (int i = 0; i < 16; i += 4) {
        MD4_STEP(MD4_F, a, b, c, d, i, 0u, 3);
        MD4_STEP(MD4_F, d, a, b, c, i + 1, 0u, 7);
        MD4_STEP(MD4_F, c, d, a, b, i + 2, 0u, 11);
        MD4_STEP(MD4_F, b, c, d, a, i + 3, 0u, 19);
    }
#pragma GCC unroll 4
    // The second round takes the words in strides of four: 0, 4, 8, 12, then 1, 5, 9, 13 and so
    // on.
    for (int i = 0; i < 4; ++i) {
        MD4_STEP(MD4_G, a, b, c, d, i, 0x5A827999u, 3);
        MD4_STEP(MD4_G, d, a, b, c, i + 4, 0x5A827999u, 5);
        MD4_STEP(MD4_G, c, d, a, b, i + 8, 0x5A827999u, 9);
        MD4_STEP(MD4_G, b, c, d, a, i + 12, 0x5A827999u, 13);
    }
    // With the offsets 0, 8, 4 and 12 below, this gives the third round's word order: 0, 8, 4, 12,
    // 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15.
    static constexpr int order[4] = {0, 2, 1, 3};
#pragma GCC unroll 4
    for (int i : order) {
        MD4_STEP(MD4_H, a, b, c, d, i, 0x6ED9EBA1u, 3);
        MD4_STEP(MD4_H, d, a, b, c, i + 8, 0x6ED9EBA1u, 9);
        MD4_STEP(MD4_H, c, d, a, b, i + 4, 0x6ED9EBA1u, 11);
        MD4_STEP(MD4_H, b, c, d, a, i + 12, 0x6ED9EBA1u, 15);
    }
    // The words from before the block are added back in, which chains one block to the next.
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

void sf_md4_init(void *context) {
    auto *c = static_cast<sf_md4_context_t *>(context);
    c->pending = 0;
    c->bits_low = 0;
    c->bits_high = 0;
    c->abcd[0] = 0x67452301;
    c->abcd[1] = 0xEFCDAB89;
    c->abcd[2] = 0x98BADCFE;
    c->abcd[3] = 0x10325476;
}

void sf_md4_update(void *context, const void *data, uint32_t length) {
    auto *c = static_cast<sf_md4_context_t *>(context);
    sgf_feed_blocks(c->block, c->pending, data, length, [c](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            sf_md4_transform(p + 64 * i, c->abcd);
        // Only whole blocks are counted here; sf_md4_final counts the rest.
        add_bits(c, 512 * static_cast<uint64_t>(n));
    });
}

void sf_md4_final(const void *context, uint8_t *digest) {
    sf_md4_context_t copy = *static_cast<const sf_md4_context_t *>(context);
    // Must come before the padding, which is not part of the message length.
    add_bits(&copy, 8 * static_cast<uint64_t>(copy.pending));
    uint8_t tail[128] = {};
    memcpy(tail, copy.block, copy.pending);
    tail[copy.pending] = 0x80;
    // The 0x80 byte and the 8-byte count need nine bytes: 55 pending bytes make exactly 64, while
    // 56 make 65 and need a second block.
    const size_t n = copy.pending < 56 ? 64 : 128;
    // The low word goes first, so a 3-byte message stores 24 as 0x18 in byte 56 of the tail.
    store_le32(tail + n - 8, copy.bits_low);
    store_le32(tail + n - 4, copy.bits_high);
    for (size_t at = 0; at < n; at += 64)
        sf_md4_transform(tail + at, copy.abcd);
    for (int i = 0; i < 4; ++i)
        store_le32(digest + 4 * i, copy.abcd[i]);
}

const char *sf_md4_answer(uint32_t test) {
    return sgf_standard_answer(md4_answers, sizeof md4_answers / sizeof md4_answers[0], test);
}

const sgf_implementation_t *sf_md4_implementation() {
    return &sf_md4_descriptor;
}

const sgf_implementation_t sf_md4_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    16,
    sizeof(sf_md4_context_t),
    "md4",
    "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm",
    sf_md4_init,
    nullptr,
    sf_md4_update,
    sf_md4_final,
    sf_md4_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
