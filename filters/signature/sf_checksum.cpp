// adler, fle, ipc, len, collision and random.
#include "filters/signature/sf_checksum.h"

#include "filters/signature/sf_md5.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_random.h"

#include <zlib.h>

#include <atomic>
#include <cstring>

namespace {

// Writes the lowest `bytes` bytes of value, most significant first, by filling the buffer from its
// end. The value 0x012d0097 with 4 bytes becomes 01 2d 00 97; higher bytes of value are dropped.
void store_be(uint8_t *out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
}

// State of the Internet checksum between block calls. The sum stays within 16 bits after each
// byte, and position may wrap from 255 to 0 because that keeps its parity.
struct ipc_context_t {
    uint8_t position; // only its parity matters: even positions are high bytes
    uint32_t sum;
};

// The one generator of the random member and the mutex that serialises it.
zr_random_t random_generator;
zr_mutex_t random_mutex;
// Set only once the mutex exists, so code that reads true may lock it.
std::atomic<bool> random_ready{false};

// This and the next function fill the init and block slots of the random member, which keeps no
// state and ignores its input.
void nothing(void *) {}
void nothing_fed(void *, const void *, uint32_t) {}
// Adapts the typed MD5 calls to the void pointer signature of the implementation table, for the
// collision member.
void md5_init(void *context) {
    sf_md5_init(static_cast<sf_md5_context_t *>(context));
}
void md5_block(void *context, const void *data, uint32_t length) {
    sf_md5_update(static_cast<sf_md5_context_t *>(context), data, length);
}

// The standard answers, computed with this file's own functions.
const sgf_standard_answer_t adler_answers[] = {
    {0, "00000001"},  {1, "00320032"},  {2, "00960064"},   {3, "012d0097"},   {4, "01f800cb"},
    {5, "02f80100"},  {6, "042e0136"},  {7, "059b016d"},   {8, "074001a5"},   {9, "091e01de"},
    {10, "00620062"}, {11, "024d0127"}, {12, "90860b20"},  {13, "29750586"},  {14, "807416f9"},
    {15, "8adb150c"}, {16, "97b61069"}, {100, "0b875c29"}, {101, "15d870f9"},
};
// Each answer is the first two bytes of the input's MD5 followed by 14 zero bytes, as
// sf_collision_retrieve leaves them.
const sgf_standard_answer_t collision_answers[] = {
    {0, "d41d0000000000000000000000000000"},   {1, "c4ca0000000000000000000000000000"},
    {2, "c20a0000000000000000000000000000"},   {3, "202c0000000000000000000000000000"},
    {4, "81dc0000000000000000000000000000"},   {5, "827c0000000000000000000000000000"},
    {6, "e10a0000000000000000000000000000"},   {7, "fcea0000000000000000000000000000"},
    {8, "25d50000000000000000000000000000"},   {9, "25f90000000000000000000000000000"},
    {10, "0cc10000000000000000000000000000"},  {11, "90010000000000000000000000000000"},
    {12, "c3fc0000000000000000000000000000"},  {13, "f96b0000000000000000000000000000"},
    {14, "82150000000000000000000000000000"},  {15, "d1740000000000000000000000000000"},
    {16, "57ed0000000000000000000000000000"},  {100, "8ab10000000000000000000000000000"},
    {101, "77070000000000000000000000000000"}, {200, "08910000000000000000000000000000"},
};
const sgf_standard_answer_t fletcher_answers[] = {
    {0, "ffff"},  {1, "319d"},  {2, "9408"},   {3, "2b3e"},   {4, "f53f"},
    {5, "f50a"},  {6, "2c9d"},  {7, "99f8"},   {8, "3f1b"},   {9, "1e03"},
    {10, "613d"}, {11, "4c8c"}, {12, "fcd8"},  {13, "90e4"},  {14, "a050"},
    {15, "0cd3"}, {16, "e1a5"}, {100, "e694"}, {101, "7364"},
};
const sgf_standard_answer_t ipc_answers[] = {
    {0, "ffff"},  {1, "ceff"},  {2, "cecd"},   {3, "9bcd"},   {4, "9b99"},
    {5, "6699"},  {6, "6663"},  {7, "2f63"},   {8, "2f2b"},   {9, "f62a"},
    {10, "9eff"}, {11, "3b9d"}, {12, "7164"},  {13, "195c"},  {14, "866a"},
    {15, "7f60"}, {16, "afd7"}, {100, "0477"}, {101, "ebeb"},
};
// These answers also tell how long each test input is: test 12 has 0x1a = 26 bytes, test 100 has
// 1,048,576 and test 101 has 1,000,000.
const sgf_standard_answer_t length_answers[] = {
    {0, "0000000000000000"},   {1, "0000000000000001"},  {2, "0000000000000002"},
    {3, "0000000000000003"},   {4, "0000000000000004"},  {5, "0000000000000005"},
    {6, "0000000000000006"},   {7, "0000000000000007"},  {8, "0000000000000008"},
    {9, "0000000000000009"},   {10, "0000000000000001"}, {11, "0000000000000003"},
    {12, "000000000000001a"},  {13, "000000000000000e"}, {14, "0000000000000038"},
    {15, "000000000000003e"},  {16, "0000000000000050"}, {100, "0000000000100000"},
    {101, "00000000000f4240"},
};

} // namespace

// Makes the mutex on the first successful call only; a later call just seeds the generator again
// from the current time.
bool sf_random_initialise() {
    zr_dt_tv_t now;
    zr_dt_tv_now(&now);
    if (!random_ready.load()) {
        // Zero means failure here. The flag then stays false, and sf_random_retrieve refuses to
        // touch the mutex.
        if (zr_mutex_initialise(&random_mutex, "sf_random", ZR_MUTEX_RANK_DEFAULT) == 0)
            return false;
        random_ready.store(true);
    }
    // Seeding takes the lock because another thread may be drawing from the generator once the
    // flag is set.
    zr_mutex_lock(&random_mutex);
    zr_random_initialise(&random_generator, now.dt + now.microseconds, 0);
    zr_mutex_unlock(&random_mutex);
    return true;
}

// With a null buffer zlib returns the start value 1, which is also the digest of empty input,
// 00000001.
void sf_adler_init(void *context) {
    *static_cast<uint32_t *>(context) = static_cast<uint32_t>(adler32(0, nullptr, 0));
}

void sf_adler_block(void *context, const void *data, uint32_t length) {
    // An empty block may come with a null pointer, for which adler32 returns the start value and
    // would discard the sum so far.
    if (length == 0)
        return;
    auto *state = static_cast<uint32_t *>(context);
    *state = static_cast<uint32_t>(adler32(*state, static_cast<const Bytef *>(data), length));
}

void sf_adler_retrieve(const void *context, uint8_t *digest) {
    store_be(digest, *static_cast<const uint32_t *>(context), 4);
}

// The digest buffer must hold 16 bytes, since the whole MD5 is written before bytes 2 to 15 are
// cleared. Empty input gives d41d and then zeros.
void sf_collision_retrieve(const void *context, uint8_t *digest) {
    sf_md5_final(static_cast<const sf_md5_context_t *>(context), digest);
    memset(digest + 2, 0, 14);
}

// Both running sums share one 16-bit word, s1 in the low byte and s2 in the high byte, and start
// at 0.
void sf_fletcher_init(void *context) {
    *static_cast<uint16_t *>(context) = 0;
}

void sf_fletcher_block(void *context, const void *data, uint32_t length) {
    auto *state = static_cast<uint16_t *>(context);
    uint32_t s1 = *state & 0xFF, s2 = *state >> 8;
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < length; ++i) {
        s1 += p[i];
        s2 += s1;
        // Reducing every 256 bytes keeps the sums far from overflow: from at most 254 each, s1
        // reaches at most 65,534 and s2 about 8.5 million. Counting anew in each call is fine,
        // because every call ends with reduced sums.
        if ((i & 255) == 255) {
            s1 %= 255;
            s2 %= 255;
        }
    }
    // Brings both sums below 255, so that each fits its byte of the state.
    s1 %= 255;
    s2 %= 255;
    *state = static_cast<uint16_t>(s2 << 8 | s1);
}

void sf_fletcher_retrieve(const void *context, uint8_t *digest) {
    const uint16_t state = *static_cast<const uint16_t *>(context);
    const uint32_t s1 = state & 0xFF, s2 = state >> 8;
    // Derives check bytes from the sums: feeding low and then high would bring both sums to 0
    // modulo 255. Both lie in 1 to 255, never 0. For the single byte 0x31 both sums are 49, so low
    // = 255 - 98 = 157 and high = 255 - 206 = 49, the digest 319d. Empty input gives ffff.
    const uint32_t low = 255 - (s1 + s2) % 255;
    const uint32_t high = 255 - (s1 + low) % 255;
    digest[0] = static_cast<uint8_t>(high);
    digest[1] = static_cast<uint8_t>(low);
}

void sf_ipc_init(void *context) {
    *static_cast<ipc_context_t *>(context) = {0, 0};
}

// Adds the input as big-endian 16-bit words. As the parity lives in the context, a word may be
// split between two calls: 31 and 32 add up to 0x3132 either way.
void sf_ipc_block(void *context, const void *data, uint32_t length) {
    auto *c = static_cast<ipc_context_t *>(context);
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < length; ++i) {
        c->sum += (c->position & 1) == 0 ? p[i] * 256u : p[i];
        c->position = static_cast<uint8_t>(c->position + 1);
        // Folds the carry back into the low end. The sum was at most 0xFFFF and grew by at most
        // 0xFF00, so bit 16 is the only carry possible: 0xFFFF + 0x0100 = 0x100FF becomes 0x0100.
        if ((c->sum & 0x10000) != 0)
            c->sum = (c->sum + 1) & 0xFFFF;
    }
}

// The digest is the complement cut to 16 bits: 0x3100 gives ceff, and empty input ffff.
void sf_ipc_retrieve(const void *context, uint8_t *digest) {
    store_be(digest, ~static_cast<const ipc_context_t *>(context)->sum & 0xFFFF, 2);
}

void sf_length_init(void *context) {
    *static_cast<uint64_t *>(context) = 0;
}

void sf_length_block(void *context, const void *, uint32_t length) {
    auto *count = static_cast<uint64_t *>(context);
    const uint64_t sum = *count + length;
    // Unsigned addition wraps, and as length is below 2^32, a wrapped sum is always smaller than
    // the old count.
    if (sum < *count)
        ZR_ASSERT_FAIL("Data stream is too long.");
    *count = sum;
}

void sf_length_retrieve(const void *context, uint8_t *digest) {
    store_be(digest, *static_cast<const uint64_t *>(context), 8);
}

void sf_random_retrieve(const void *, uint8_t *digest) {
    // Tested before the lock, because the mutex does not exist until initialisation. The zeroed
    // digest leaves the caller with defined bytes.
    if (!random_ready.load()) {
        ZR_ASSERT_FAIL("The random signature function was not initialised.");
        memset(digest, 0, 16);
        return;
    }
    // Concurrent callers share one generator, so each draws its 16 bytes under the lock.
    zr_mutex_lock(&random_mutex);
    zr_random_fill(&random_generator, digest, 16);
    zr_mutex_unlock(&random_mutex);
}

// Defines an answer function over one table. The argument must be the array itself, since sizeof
// on a pointer would give a wrong entry count.
#define SF_ANSWER(function, table)                                                                 \
    const char *function(uint32_t test) {                                                          \
        return sgf_standard_answer(table, sizeof table / sizeof table[0], test);                   \
    }
SF_ANSWER(sf_adler_answer, adler_answers)
SF_ANSWER(sf_collision_answer, collision_answers)
SF_ANSWER(sf_fletcher_answer, fletcher_answers)
SF_ANSWER(sf_ipc_answer, ipc_answers)
SF_ANSWER(sf_length_answer, length_answers)
#undef SF_ANSWER

const char *sf_random_answer(uint32_t) {
    // Each call draws new bytes, so no test number has a fixed digest to return.
    return "NOTHING";
}

// The entries are positional and must keep the order of sgf_implementation_t's members. The first
// number is the count of bytes the retrieve function writes, the second the size of the context
// that the functions cast to; both must change along with them.
const sgf_implementation_t sf_adler_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    4,
    sizeof(uint32_t),
    "adler",
    "adler: Adler checksum (32-bits)",
    sf_adler_init,
    nullptr,
    sf_adler_block,
    sf_adler_retrieve,
    sf_adler_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};

// The digest size is the full 16 although only two bytes carry information, because retrieve
// writes all 16.
const sgf_implementation_t sf_collision_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    16,
    sizeof(sf_md5_context_t),
    "collision",
    "collision: Collision Prone Test Hash.",
    md5_init,
    nullptr,
    md5_block,
    sf_collision_retrieve,
    sf_collision_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};

const sgf_implementation_t sf_fletcher_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    2,
    sizeof(uint16_t),
    "fle",
    "fle: Fletcher checksum (16-bits)",
    sf_fletcher_init,
    nullptr,
    sf_fletcher_block,
    sf_fletcher_retrieve,
    sf_fletcher_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};

// ipc_context_t is local to this file, so users of the member learn its size from this entry.
const sgf_implementation_t sf_ipc_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    2,
    sizeof(ipc_context_t),
    "ipc",
    "ipc: Internet Protocol Checksum algorithm.",
    sf_ipc_init,
    nullptr,
    sf_ipc_block,
    sf_ipc_retrieve,
    sf_ipc_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};

const sgf_implementation_t sf_length_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    8,
    sizeof(uint64_t),
    "len",
    "len: Length signature (number of bytes).",
    sf_length_init,
    nullptr,
    sf_length_block,
    sf_length_retrieve,
    sf_length_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};

// None of these functions reads or writes the context, whatever its size.
const sgf_implementation_t sf_random_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    16,
    1,
    "random",
    "random: Random signature.",
    nothing,
    nullptr,
    nothing_fed,
    sf_random_retrieve,
    sf_random_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
