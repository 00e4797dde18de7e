// MD2 (RFC 1319): a 16-byte block at a time through the 48-byte work area, with its checksum
// block at the end. Slow by design; no engine setting selects it.
#include "filters/signature/sf_md2_md4.h"

#include "utility/core/zr_assert.h"

#include <cstring>

// Hashes a byte stream one 16-byte block at a time. sf_md2_init clears the context, sf_md2_update
// collects bytes in block and hands a full one to sf_md2_transform, which mixes it into state and
// moves the running checksum on, both through the substitution table below. sf_md2_final pads a
// copy of the context, feeds the checksum in as one more block and gives out the state. The
// descriptor at the end ties these functions to the stored answers and the self-test.
const uint8_t pi_perm[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20,
};

namespace {

// Pad string n: n bytes of value n, then a NUL.
constexpr struct pad_strings_t {
    // Both dimensions are 17: n runs from 0 to 16, and the row for 16 still needs room for its
    // NUL. Row 3 starts 3, 3, 3, 0.
    uint8_t s[17][17];
    // s() zeroes the whole array first, so the loops write the pad bytes alone and the NULs are
    // already in place.
    constexpr pad_strings_t() : s() {
        for (int n = 0; n <= 16; ++n)
            for (int i = 0; i < n; ++i)
                s[n][i] = static_cast<uint8_t>(n);
    }
} pads;

// The standard answers, computed with this file's own functions.
const sgf_standard_answer_t md2_answers[] = {
    {0, "8350e5a3e24c153df2275c9f80692773"},   {1, "c92c0babdc764d8674bcea14a55d867d"},
    {2, "d818fdda9b607de69729f9e602ed56ef"},   {3, "ef1fedf5d32ead6b7aaf687de4ed1b71"},
    {4, "45337ab528ab456381fd0fe311633a6b"},   {5, "2fe3cb9e21922819e79a2781af74e36d"},
    {6, "d4541250b586296fcce5dea4463ae17f"},   {7, "a9f6ddd4144344edfdd5a50efb814119"},
    {8, "db5d888a0480461f4fb978746d1baf34"},   {9, "12bd4efdd922b5c8c7b773f26ef4e35f"},
    {10, "32ec01ec4a6dac72c0ab96fb34c0b5d1"},  {11, "da853b0d3f88d99b30283a69e6ded6bb"},
    {12, "4e8ddff3650292ab5a4108c3aa47940b"},  {13, "ab4f496bfb2a530b219ff33031fe06b0"},
    {14, "0dff6b398ad5a62ac8d97566b80c3a7f"},  {15, "da33def2a42df13975352846c30338cd"},
    {16, "d5976f79d83d3a0dc9806c3c66f3efd8"},  {100, "805723f44f186e95c713a0d55b96fc15"},
    {101, "8c0a09ff1216ecaf95c8130953c62efd"},
};

} // namespace

// block keeps its old bytes: with pending at 0 none of them count until sf_md2_update has
// overwritten them.
void sf_md2_init(void *context) {
    auto *c = static_cast<sf_md2_context_t *>(context);
    c->pending = 0;
    memset(c->state, 0, sizeof c->state);
    memset(c->checksum, 0, sizeof c->checksum);
}

// Needs pending at exactly 16 and leaves it there; resetting it is up to the caller.
void sf_md2_transform(sf_md2_context_t *c) {
    if (c->pending != 16) {
        ZR_ASSERT_FAIL("Buffer is not full.");
        return;
    }
    uint8_t x[48];
    for (int i = 0; i < 16; ++i) {
        x[i] = c->state[i];
        x[16 + i] = c->block[i];
        x[32 + i] = static_cast<uint8_t>(c->state[i] ^ c->block[i]);
    }
    uint32_t t = 0;
    // t carries over from byte to byte and from round to round, which makes a change early in the
    // work area reach the bytes after it.
    for (uint32_t j = 0; j < 18; ++j) {
        for (uint8_t &b : x)
            t = b ^= pi_perm[t];
        // The mask keeps t a valid index into the 256 entries: t = 250 in round 17 gives 267,
        // which becomes 11.
        t = (t + j) & 0xFF;
    }
    memcpy(c->state, x, 16);
    // Chaining starts from the last checksum byte left by the block before, so the checksum
    // depends on the order of the blocks.
    uint8_t l = c->checksum[15];
    for (int j = 0; j < 16; ++j)
        l = c->checksum[j] ^= pi_perm[c->block[j] ^ l];
}

void sf_md2_update(void *context, const void *data, uint32_t length) {
    auto *c = static_cast<sf_md2_context_t *>(context);
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < length; ++i) {
        c->block[c->pending++] = p[i];
        if (c->pending == 16) {
            sf_md2_transform(c);
            c->pending = 0;
        }
    }
}

void sf_md2_final(const void *context, uint8_t *digest) {
    // Padding works on a copy, so the caller's context stays unchanged and can take more data
    // afterwards.
    sf_md2_context_t copy = *static_cast<const sf_md2_context_t *>(context);
    // Runs from 1 to 16, never 0: 5 pending bytes take eleven bytes of value 11, and an empty
    // block takes a full sixteen of value 16.
    const uint32_t n = 16 - copy.pending;
    sf_md2_update(&copy, pads.s[n], n);
    uint8_t checksum[16];
    // Taken only after the padding has gone through, because that block still changes the
    // checksum.
    memcpy(checksum, copy.checksum, 16);
    sf_md2_update(&copy, checksum, 16);
    memcpy(digest, copy.state, 16);
}

const char *sf_md2_answer(uint32_t test) {
    return sgf_standard_answer(md2_answers, sizeof md2_answers / sizeof md2_answers[0], test);
}

void sf_md2_self_test() {
    for (int n = 0; n <= 16; ++n) {
        // i goes one past the pad bytes so that the closing NUL is checked as well.
        for (int i = 0; i <= n; ++i) {
            if (pads.s[n][i] != (i < n ? n : 0)) {
                ZR_ASSERT_FAIL("Padding string array is bogus.");
                return;
            }
        }
    }
    sgf_table_checksum(pi_perm, 1, 256, 56100, "pi_perm has been corrupted.");
}

const sgf_implementation_t *sf_md2_implementation() {
    return &sf_md2_descriptor;
}

// The entries are positional and must keep the order of sgf_implementation_t. The 16 matches the
// bytes sf_md2_final writes.
const sgf_implementation_t sf_md2_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    16,
    sizeof(sf_md2_context_t),
    "md2",
    "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm",
    sf_md2_init,
    nullptr,
    sf_md2_update,
    sf_md2_final,
    sf_md2_answer,
    sf_md2_self_test,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
