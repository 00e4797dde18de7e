// sha0 and sha1: one context, update and final; the variant word decides whether the message
// schedule rotates (SHA-1) or not (SHA-0). Whole blocks are compressed from the caller's
// memory; SHA-1 uses the processor's SHA instructions where it has them.
#include "filters/signature/sf_sha.h"

#include "filters/signature/sgf_blocks_int.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>

namespace {

// Computes SHA-0 and SHA-1 with shared code, steered by the variant that the init functions store
// in the context. sf_sha_update has sgf_feed_blocks cut the input into 64-byte blocks, which go
// through compress and are then counted in bits. compress sends SHA-0 to the scalar rounds and
// SHA-1 to the routine chosen for this processor. sf_sha_final pads a copy of the context and
// writes its five chaining words in big-endian order. A context must pass through one of the init
// functions before anything else.
inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// Byte-wise, so alignment and host byte order do not matter: 01 02 03 04 gives 0x01020304. Without
// the casts a top byte of 0x80 or more would be shifted into the sign bit of an int.
inline uint32_t load_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Both variants start from these words; the message schedule is what sets them apart.
constexpr uint32_t initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// Bits of b choose: a 1 takes the bit of c, a 0 that of d.
#define SHA_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA_PARITY(b, c, d) ((b) ^ (c) ^ (d))
// The majority of the three bits at each position.
#define SHA_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// Word t of the schedule, kept in a ring of sixteen.
#define SHA_W(t)                                                                                   \
    ((t) < 16                                                                                      \
         ? w[t]                                                                                    \
         : (w[(t)&15] = next(w[((t)-3) & 15] ^ w[((t)-8) & 15] ^ w[((t)-14) & 15] ^ w[(t)&15])))
// Updates e and b in place instead of shifting five registers along. SHA_W must be expanded once
// per step and with t rising, since from t = 16 on it overwrites the ring: step 16 replaces w[0]
// with next of w[13] ^ w[8] ^ w[2] ^ w[0].
#define SHA_STEP(f, k, a, b, c, d, e, t)                                                           \
    do {                                                                                           \
        (e) += rotl((a), 5) + f((b), (c), (d)) + (k) + SHA_W(t);                                   \
        (b) = rotl((b), 30);                                                                       \
    } while (0)
// Passes the registers shifted round by one name per step. After five steps the roles are back
// where they began, so calls can follow each other directly.
#define SHA_FIVE(f, k, t)                                                                          \
    do {                                                                                           \
        SHA_STEP(f, k, a, b, c, d, e, (t));                                                        \
        SHA_STEP(f, k, e, a, b, c, d, (t) + 1);                                                    \
        SHA_STEP(f, k, d, e, a, b, c, (t) + 2);                                                    \
        SHA_STEP(f, k, c, d, e, a, b, (t) + 3);                                                    \
        SHA_STEP(f, k, b, c, d, e, a, (t) + 4);                                                    \
    } while (0)

// Compresses n consecutive blocks into h; with n = 0, h keeps its values. Rotate is a template
// parameter, so the choice of variant costs no test inside the rounds.
template <bool Rotate> void blocks(uint32_t h[5], const uint8_t *p, size_t n) {
    // The one difference between the variants: SHA-1 rotates each new schedule word left by one
    // bit, SHA-0 takes it as it is. SHA_W finds this lambda by its name.
    auto next = [](uint32_t x) { return Rotate ? rotl(x, 1) : x; };
    uint32_t a0 = h[0], b0 = h[1], c0 = h[2], d0 = h[3], e0 = h[4];
    for (; n > 0; --n, p += 64) {
        // The ring belongs to one block and is refilled from the message for the next.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        uint32_t a = a0, b = b0, c = c0, d = d0, e = e0;
        SHA_FIVE(SHA_CH, 0x5A827999u, 0);
        SHA_FIVE(SHA_CH, 0x5A827999u, 5);
        SHA_FIVE(SHA_CH, 0x5A827999u, 10);
        // Crosses the end of the message words: step 15 still reads w[15] directly, steps 16 to 19
        // compute theirs.
        SHA_FIVE(SHA_CH, 0x5A827999u, 15);
        // Steps 20 to 39 use parity, as steps 60 to 79 do again with another constant.
        SHA_FIVE(SHA_PARITY, 0x6ED9EBA1u, 20);
        SHA_FIVE(SHA_PARITY, 0x6ED9EBA1u, 25);
        SHA_FIVE(SHA_PARITY, 0x6ED9EBA1u, 30);
        SHA_FIVE(SHA_PARITY, 0x6ED9EBA1u, 35);
        SHA_FIVE(SHA_MAJ, 0x8F1BBCDCu, 40);
        SHA_FIVE(SHA_MAJ, 0x8F1BBCDCu, 45);
        SHA_FIVE(SHA_MAJ, 0x8F1BBCDCu, 50);
        SHA_FIVE(SHA_MAJ, 0x8F1BBCDCu, 55);
        SHA_FIVE(SHA_PARITY, 0xCA62C1D6u, 60);
        SHA_FIVE(SHA_PARITY, 0xCA62C1D6u, 65);
        SHA_FIVE(SHA_PARITY, 0xCA62C1D6u, 70);
        SHA_FIVE(SHA_PARITY, 0xCA62C1D6u, 75);
        // The values from before the block are added in, which chains the blocks; the sums stay in
        // locals until the loop is done.
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
        e0 += e;
    }
    h[0] = a0;
    h[1] = b0;
    h[2] = c0;
    h[3] = d0;
    h[4] = e0;
}

#undef SHA_FIVE
#undef SHA_STEP
#undef SHA_W

using blocks_t = void (*)(uint32_t h[5], const uint8_t *p, size_t n);

// Has exactly the type blocks_t, so the selection below can hold either this or blocks<true>.
void sha1_blocks_ni(uint32_t h[5], const uint8_t *p, size_t n) {
    sf_sha1_blocks_ni(h, p, n);
}

// Chosen once, from what the processor offers.
blocks_t sha1_blocks() {
    // A function-local static is initialized on the first call, and C++ makes that happen once
    // even when threads arrive together.
    static const blocks_t chosen = sf_sha1_ni_available() ? sha1_blocks_ni : blocks<true>;
    return chosen;
}

// A variant other than SF_SHA_VARIANT_SHA0 counts as SHA-1, the same rule as in
// sf_sha_blocks_scalar. SHA-0 keeps to the scalar code, because the processor's schedule
// instructions include the rotation.
void compress(sf_sha_context_t *c, const uint8_t *p, size_t n) {
    if (c->variant != SF_SHA_VARIANT_SHA0)
        sha1_blocks()(c->h, p, n);
    else
        blocks<false>(c->h, p, n);
}

// Adds to the 64-bit bit count kept in two words; a message of 2^64 bits or more asserts.
void count_bits(uint32_t &low, uint32_t &high, uint64_t bits) {
    const uint64_t before = static_cast<uint64_t>(high) << 32 | low;
    const uint64_t after = before + bits;
    // Unsigned addition wraps, so a sum below the old value means overflow: 2^64 - 512 plus 512
    // gives 0.
    if (after < before)
        ZR_ASSERT_FAIL("Message is too large.");
    low = static_cast<uint32_t>(after);
    high = static_cast<uint32_t>(after >> 32);
}

// block is not cleared, since pending = 0 marks it as empty. The variant has to be stored because
// update and final are the same functions for both hashes.
void init(void *context, uint32_t variant) {
    auto *c = static_cast<sf_sha_context_t *>(context);
    c->pending = 0;
    c->bits_low = 0;
    c->bits_high = 0;
    memcpy(c->h, initial, sizeof initial);
    c->variant = variant;
}

const sgf_standard_answer_t sha0_answers[] = {
    {0, "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
    {1, "d78d6e346be7b68fcc980f043b9aefa85396ba62"},
    {2, "ade7322c24533c72f4a96d4630d7e5583897f442"},
    {3, "4f797c608cab4a00501447df8ee8833f363ea7d3"},
    {4, "52b63a32b607c307fc3e742e9418ab35fe6ea2f6"},
    {5, "f7e507be49c187214406fd2556302ba47d535780"},
    {6, "e93a909c4a17d27ab179c1bd323a4a51241e3903"},
    {7, "92d7887befaa94b4902b5c1ce4820abc38aa3544"},
    {8, "31b9338c0956b451b8e801313458a3155c7b498c"},
    {9, "f0360779d2af6615f306bb534223cf762a92e988"},
    {10, "37f297772fae4cb1ba39b6cf9cf0381180bd62f2"},
    {11, "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
    {12, "b40ce07a430cfd3c033039b9fe9afec95dc1bdcd"},
    {13, "c1b0f222d150ebb9aa36a40cafdc8bcbed830b14"},
    {14, "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
    {15, "79e966f7a3a990df33e40e3d7f8f18d2caebadfa"},
    {16, "4aa29d14d171522ece47bee8957e35a41f3e9cff"},
    {100, "74a9b2448f5ffd6e345dfab6c7fdbf12db66180a"},
    {101, "3232affa48628a26653b5aaa44541fd90d690603"},
};

// Looked up by the first field, whose numbers have gaps after 16 and 101.
const sgf_standard_answer_t sha1_answers[] = {
    {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {1, "356a192b7913b04c54574d18c28d46e6395428ab"},
    {2, "7b52009b64fd0a2a49e6d8a939753077792b0554"},
    {3, "40bd001563085fc35165329ea1ff5c5ecbdbbeef"},
    {4, "7110eda4d09e062aa5e4a390b0a572ac0d2c0220"},
    {5, "8cb2237d0679ca88db6464eac60da96345513964"},
    {6, "7c4a8d09ca3762af61e59520943dc26494f8941b"},
    {7, "20eabe5d64b0e216796e834f52d61fd0b70332fc"},
    {8, "7c222fb2927d828af22f592134e8932480637c0d"},
    {9, "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
    {10, "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
    {11, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {12, "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
    {13, "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
    {14, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {15, "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
    {16, "50abf5706a150990a08b2c5ea40fa0e585554732"},
    {100, "6cbd1613ca7c7c3ccff63d3048487b017a95e9de"},
    {101, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {200, "1dc8bf18d9384747a190731aebe10aa1e9c45d58"},
};

} // namespace

void sf_sha0_init(void *context) {
    init(context, SF_SHA_VARIANT_SHA0);
}

void sf_sha1_init(void *context) {
    init(context, SF_SHA_VARIANT_SHA1);
}

// Runs the scalar rounds whatever the processor offers, on bare chaining words without a context.
void sf_sha_blocks_scalar(uint32_t h[5], const uint8_t *p, size_t n, uint32_t variant) {
    if (variant != SF_SHA_VARIANT_SHA0)
        blocks<true>(h, p, n);
    else
        blocks<false>(h, p, n);
}

// Changes the chaining words alone; pending and the bit count stay as they were, so the caller
// must account for the block.
void sf_sha_transform(sf_sha_context_t *context, const uint8_t *block) {
    compress(context, block, 1);
}

void sf_sha_update(void *context, const void *data, uint32_t length) {
    auto *c = static_cast<sf_sha_context_t *>(context);
    // c is captured as a pointer, so the lambda's changes land in the caller's context. The bit
    // count is widened to 64 bits because 2^29 bytes already make 2^32 bits.
    sgf_feed_blocks(c->block, c->pending, data, length, [c](const uint8_t *p, size_t n) {
        compress(c, p, n);
        count_bits(c->bits_low, c->bits_high, 512 * static_cast<uint64_t>(n));
    });
}

void sf_sha_final(const void *context, uint8_t *digest) {
    // The padding goes into a copy, so the running context can still be continued after a digest
    // is taken.
    sf_sha_context_t copy = *static_cast<const sf_sha_context_t *>(context);
    // Whole blocks were counted during update; the waiting bytes are added here, before the
    // padding, which does not belong to the length.
    count_bits(copy.bits_low, copy.bits_high, 8 * static_cast<uint64_t>(copy.pending));
    // The pad: 0x80, zeros, then the bit count high word first, so that the message ends on
    // a block boundary; 56 or more pending bytes spill into one more block.
    uint8_t tail[128] = {};
    memcpy(tail, copy.block, copy.pending);
    tail[copy.pending] = 0x80;
    // The 0x80 byte and the 8-byte count take nine bytes: 55 pending bytes fill one block exactly,
    // 56 would make 65.
    const size_t n = copy.pending < 56 ? 64 : 128;
    // A 3-byte message has 24 bits, so its last tail byte is 0x18 and the seven before it are 0.
    store_be32(tail + n - 8, copy.bits_high);
    store_be32(tail + n - 4, copy.bits_low);
    compress(&copy, tail, n / 64);
    for (int i = 0; i < 5; ++i)
        store_be32(digest + 4 * i, copy.h[i]);
}

const char *sf_sha0_answer(uint32_t test) {
    return sgf_standard_answer(sha0_answers, sizeof sha0_answers / sizeof sha0_answers[0], test);
}

const char *sf_sha1_answer(uint32_t test) {
    return sgf_standard_answer(sha1_answers, sizeof sha1_answers / sizeof sha1_answers[0], test);
}

// Maps a signature id to its descriptor. An id outside the three cases asserts and yields a null
// pointer.
const sgf_implementation_t *sf_sha_implementation(int32_t id) {
    switch (id) {
    case SGF_SHA0:
        return &sf_sha0_implementation;
    case SGF_SHA1:
        return &sf_sha1_implementation;
    case SGF_SHA256:
        return &sf_sha256_implementation;
    default:
        ZR_ASSERT_FAIL("Signature %d is not a SHA variant.", id);
        return nullptr;
    }
}

// Shares context, update and final with sha1; the init function and the answers are what make it
// sha0. The 20 matches the five words sf_sha_final writes.
const sgf_implementation_t sf_sha0_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    20,
    sizeof(sf_sha_context_t),
    "sha0",
    "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).",
    sf_sha0_init,
    nullptr,
    sf_sha_update,
    sf_sha_final,
    sf_sha0_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};

// const at namespace scope would give this internal linkage; the extern declaration seen earlier
// is what lets other sources link to it.
const sgf_implementation_t sf_sha1_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    20,
    sizeof(sf_sha_context_t),
    "sha1",
    "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).",
    sf_sha1_init,
    nullptr,
    sf_sha_update,
    sf_sha_final,
    sf_sha1_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
