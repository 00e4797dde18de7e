// sum1, sum2, sum4, chkmb1, partial_collision and Playback_MD5.
#include "filters/signature/sf_sum.h"

#include "filters/compress/cf_playback.h"
#include "utility/core/zr_assert.h"

#include <cstring>

namespace {

// Provides small checksums and two MD5-based signatures behind the common descriptor layout. The
// byte sums and chkmb1 keep their whole state in one uint32_t, start it at zero here, and write
// its low bytes big-endian at the end. The partial-collision signature runs plain MD5 and then
// flattens half of the digest. The playback signature runs an inner MD5 as well, but answers the
// hash stored in the data when the latest block is a playback record.
void zero_u32(void *context) {
    *static_cast<uint32_t *>(context) = 0;
}

// Writes from the last byte backwards and drops whatever does not fit, which is how the narrower
// sums get their modulus. The value 0x16f8 gives f8 with one byte and 16 f8 with two.
void store_be(uint8_t *out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
}

void sum4_final(const void *context, uint8_t *digest) {
    store_be(digest, *static_cast<const uint32_t *>(context), 4);
}

// This wrapper and the next exist because the descriptor takes functions on void pointers, while
// the MD5 functions take their own context type.
void md5_init(void *context) {
    sf_md5_init(static_cast<sf_md5_context_t *>(context));
}
void md5_block(void *context, const void *data, uint32_t length) {
    sf_md5_update(static_cast<sf_md5_context_t *>(context), data, length);
}

// Size of the stored hash, equal to the 16-byte width of the playback descriptor, since either
// hash fills the same digest.
constexpr uint32_t PLAYBACK_HASH = 16;

// The standard answers, computed with this file's own functions.
const sgf_standard_answer_t sum1_answers[] = {
    {0, "00"},  {1, "31"},  {2, "63"},  {3, "96"},   {4, "ca"},   {5, "ff"},  {6, "35"},
    {7, "6c"},  {8, "a4"},  {9, "dd"},  {10, "61"},  {11, "26"},  {12, "1f"}, {13, "85"},
    {14, "f8"}, {15, "0b"}, {16, "68"}, {100, "a0"}, {101, "40"},
};
const sgf_standard_answer_t sum2_answers[] = {
    {0, "0000"},  {1, "0031"},  {2, "0063"},   {3, "0096"},   {4, "00ca"},
    {5, "00ff"},  {6, "0135"},  {7, "016c"},   {8, "01a4"},   {9, "01dd"},
    {10, "0061"}, {11, "0126"}, {12, "0b1f"},  {13, "0585"},  {14, "16f8"},
    {15, "150b"}, {16, "1068"}, {100, "e4a0"}, {101, "1a40"},
};
// The three sum tables show one total cut to different widths: test 100 is 07f7e4a0 here, e4a0 in
// sum2 and a0 in sum1.
const sgf_standard_answer_t sum4_answers[] = {
    {0, "00000000"},  {1, "00000031"},  {2, "00000063"},   {3, "00000096"},   {4, "000000ca"},
    {5, "000000ff"},  {6, "00000135"},  {7, "0000016c"},   {8, "000001a4"},   {9, "000001dd"},
    {10, "00000061"}, {11, "00000126"}, {12, "00000b1f"},  {13, "00000585"},  {14, "000016f8"},
    {15, "0000150b"}, {16, "00001068"}, {100, "07f7e4a0"}, {101, "05c81a40"},
};
const sgf_standard_answer_t mb1_answers[] = {
    {0, "0000"},  {1, "0032"},  {2, "00c9"},   {3, "028f"},   {4, "07e2"},
    {5, "17dc"},  {6, "47cb"},  {7, "d799"},   {8, "8704"},   {9, "9546"},
    {10, "0062"}, {11, "04ff"}, {12, "1b55"},  {13, "6871"},  {14, "7e74"},
    {15, "fdbb"}, {16, "5d38"}, {100, "de96"}, {101, "9500"},
};
// In each row the first nine bytes are equal, since bytes 0 to 7 repeat byte 8. Row 0 comes from
// MD5's empty-input digest, whose second half starts with e9.
const sgf_standard_answer_t partial_collision_answers[] = {
    {0, "e9e9e9e9e9e9e9e9e9800998ecf8427e"},   {1, "0d0d0d0d0d0d0d0d0dcc509a6f75849b"},
    {2, "aaaaaaaaaaaaaaaaaa27a0c99bff6710"},   {3, "9696969696969696964b07152d234b70"},
    {4, "00000000000000000036dbd8313ed055"},   {5, "4c4c4c4c4c4c4c4c4c34a16891f84e7b"},
    {6, "bebebebebebebebebe56e057f20f883e"},   {7, "7b7b7b7b7b7b7b7b7be0cf42b8c93759"},
    {8, "f4f4f4f4f4f4f4f4f464c76d713c07ad"},   {9, "858585858585858585f5181f1b624d0b"},
    {10, "313131313131313131c399e269772661"},  {11, "d6d6d6d6d6d6d6d6d6963f7d28e17f72"},
    {12, "7d7d7d7d7d7d7d7d7dfb496cca67e13b"},  {13, "5252525252525252525a2f31aaf161d0"},
    {14, "aaaaaaaaaaaaaaaaaae116d3876c664a"},  {15, "a5a5a5a5a5a5a5a5a5611c2c9f419d9f"},
    {16, "acacacacacacacacac49da2e2107b67a"},  {100, "8383838383838383832dda9353d7ba04"},
    {101, "eeeeeeeeeeeeeeeeeea2a935c2296f21"}, {200, "5757575757575757577ac2cc5d67132e"},
};

} // namespace

// The sum wraps modulo 2^32 and ignores byte order within the data. All sum widths share this
// update, since cutting the total down at the end gives the same result as reducing it at each
// step.
void sf_sum_update(void *context, const void *data, uint32_t length) {
    auto *sum = static_cast<uint32_t *>(context);
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t s = *sum;
    for (uint32_t i = 0; i < length; ++i)
        s += p[i];
    *sum = s;
}

void sf_sum1_final(const void *context, uint8_t *digest) {
    store_be(digest, *static_cast<const uint32_t *>(context), 1);
}

void sf_sum2_final(const void *context, uint8_t *digest) {
    store_be(digest, *static_cast<const uint32_t *>(context), 2);
}

// Multiplying by 3 makes the result depend on the order of the bytes, and adding 1 makes zero
// bytes count: from 0, two zero bytes give 1 and then 4. The bytes 0x31 and 0x32 give 0x32 and
// then 3 x 50 + 50 + 1 = 201, or 0x00c9. The mask holds the state to 16 bits, so the product
// cannot overflow.
void sf_mb1_update(void *context, const void *data, uint32_t length) {
    auto *v = static_cast<uint32_t *>(context);
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t x = *v;
    for (uint32_t i = 0; i < length; ++i)
        x = (3 * x + p[i] + 1) & 0xFFFF;
    *v = x;
}

void sf_mb1_final(const void *context, uint8_t *digest) {
    store_be(digest, *static_cast<const uint32_t *>(context), 2);
}

void sf_partial_collision_final(const void *context, uint8_t *digest) {
    sf_md5_final(static_cast<const sf_md5_context_t *>(context), digest);
    // Only bytes 8 to 15 still depend freely on the data, so different inputs collide far more
    // easily than under MD5. Byte 8 is read before the fill and lies outside it.
    memset(digest, digest[8], 8);
}

// The inner implementation must be set first, as every later step calls through it. The stored
// hash stays unset, because final reads it only when from_record is 1.
void sf_playback_md5_init(void *context) {
    auto *c = static_cast<sf_playback_md5_context_t *>(context);
    c->inner_implementation = sgf_implementation_of(SGF_MD5);
    c->inner_implementation->initializer(&c->inner_context);
    c->from_record = 0;
}

void sf_playback_md5_update(void *context, const void *data, uint32_t length) {
    auto *c = static_cast<sf_playback_md5_context_t *>(context);
    // A block that is exactly one record carrying a 16-byte hash answers that hash.
    const bool record = playback_record_hash(static_cast<const uint8_t *>(data), length,
                                             c->stored_hash, PLAYBACK_HASH);
    // Each call overwrites the flag, so it describes the latest block alone. A record followed by
    // an ordinary block falls back to the MD5 of everything.
    c->from_record = record ? 1 : 0;
    // The inner MD5 is fed even for a record, so its state covers all data if a later call clears
    // the flag.
    c->inner_implementation->block(&c->inner_context, data, length);
}

void sf_playback_md5_final(const void *context, uint8_t *digest) {
    const auto *c = static_cast<const sf_playback_md5_context_t *>(context);
    if (c->from_record != 0)
        memcpy(digest, c->stored_hash, PLAYBACK_HASH);
    else
        c->inner_implementation->retrieval(&c->inner_context, digest);
}

// Fills every field of the destination, so it need not be initialised first. The inner context
// goes through its own copy function where there is one; otherwise context_size bytes are copied.
void sf_playback_md5_copy(const void *source, void *destination) {
    const auto *from = static_cast<const sf_playback_md5_context_t *>(source);
    auto *to = static_cast<sf_playback_md5_context_t *>(destination);
    memcpy(to->stored_hash, from->stored_hash, sizeof to->stored_hash);
    to->from_record = from->from_record;
    to->inner_implementation = from->inner_implementation;
    if (from->inner_implementation->copier != nullptr)
        from->inner_implementation->copier(&from->inner_context, &to->inner_context);
    else
        memcpy(&to->inner_context, &from->inner_context, from->inner_implementation->context_size);
}

void sf_playback_md5_hash_many(sgf_hash_request_t *requests, uint32_t count) {
    // MD5 must fill all digests first. The loop then replaces those of requests that are playback
    // records; in the other order MD5 would overwrite the stored hashes.
    sgf_hash_many(SGF_MD5, requests, count);
    for (uint32_t i = 0; i < count; ++i)
        playback_record_hash(static_cast<const uint8_t *>(requests[i].data), requests[i].length,
                             requests[i].digest, PLAYBACK_HASH);
}

#define SF_ANSWER(function, table)                                                                 \
    const char *function(uint32_t test) {                                                          \
        return sgf_standard_answer(table, sizeof table / sizeof table[0], test);                   \
    }
SF_ANSWER(sf_sum1_answer, sum1_answers)
SF_ANSWER(sf_sum2_answer, sum2_answers)
SF_ANSWER(sf_sum4_answer, sum4_answers)
SF_ANSWER(sf_mb1_answer, mb1_answers)
SF_ANSWER(sf_partial_collision_answer, partial_collision_answers)
#undef SF_ANSWER

const sgf_implementation_t *sf_sum_implementation(int32_t id) {
    switch (id) {
    case SGF_SUM1:
        return &sf_sum1_descriptor;
    case SGF_SUM2:
        return &sf_sum2_descriptor;
    case SGF_SUM4:
        return &sf_sum4_descriptor;
    default:
        ZR_ASSERT_FAIL("Invalid case %d.", id);
        return nullptr;
    }
}

const sgf_implementation_t *sf_mb1_implementation() {
    return &sf_mb1_descriptor;
}
const sgf_implementation_t *sf_partial_collision_implementation() {
    return &sf_partial_collision_descriptor;
}
const sgf_implementation_t *sf_playback_md5_implementation() {
    return &sf_playback_md5_descriptor;
}

// The width of 1 must match the byte count that the final function passes to store_be, and the
// same holds for the 2 and 4 of the next two descriptors.
const sgf_implementation_t sf_sum1_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    1,
    sizeof(uint32_t),
    "sum1",
    "sum1: Sum of bytes mod 2^8.",
    zero_u32,
    nullptr,
    sf_sum_update,
    sf_sum1_final,
    sf_sum1_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
const sgf_implementation_t sf_sum2_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    2,
    sizeof(uint32_t),
    "sum2",
    "sum2: Sum of bytes mod 2^16.",
    zero_u32,
    nullptr,
    sf_sum_update,
    sf_sum2_final,
    sf_sum2_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
const sgf_implementation_t sf_sum4_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    4,
    sizeof(uint32_t),
    "sum4",
    "sum4: Sum of bytes mod 2^32.",
    zero_u32,
    nullptr,
    sf_sum_update,
    sum4_final,
    sf_sum4_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
// Shares the zero start with the sums but needs its own update, the only place where the two
// algorithms differ in their state.
const sgf_implementation_t sf_mb1_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    2,
    sizeof(uint32_t),
    "chkmb1",
    "chkmb1: checksum algorithm one.",
    zero_u32,
    nullptr,
    sf_mb1_update,
    sf_mb1_final,
    sf_mb1_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
const sgf_implementation_t sf_partial_collision_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    16,
    sizeof(sf_md5_context_t),
    "partial_collision",
    "partial_collision: Partial Hash Collision Prone Test.",
    md5_init,
    nullptr,
    md5_block,
    sf_partial_collision_final,
    sf_partial_collision_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
// The answers are those of plain MD5, which is what this signature yields for data that is not a
// record. The batch function is supplied so that many requests can use the MD5 batch path.
const sgf_implementation_t sf_playback_md5_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    16,
    sizeof(sf_playback_md5_context_t),
    "Playback_MD5",
    "Playback_MD5",
    sf_playback_md5_init,
    sf_playback_md5_copy,
    sf_playback_md5_update,
    sf_playback_md5_final,
    sf_md5_answer,
    nullptr,
    sf_playback_md5_hash_many,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
