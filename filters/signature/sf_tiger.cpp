// Tiger: three passes of eight steps over the block's eight 64-bit words, the key schedule
// between them, unrolled with the chaining value in locals.
#include "filters/signature/sf_tiger.h"

#include "filters/signature/sgf_blocks_int.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>

namespace {

// Assembles the value from single bytes, highest index first, so host byte order and alignment do
// not matter. sgf_feed_blocks may pass pointers straight into the caller's memory, which can start
// at any address. Bytes 01 02 followed by six zeros load as 0x0201.
inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Inverse of load_le64, used for the length field and the digest. The low byte goes out first, so
// 0x0123456789ABCDEF is stored as EF CD AB 89 67 45 23 01.
inline void store_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The macros below name the tables from T1 to T4 and read x0 to x7 from the scope they expand in,
// so they work only inside a function that declares those eight locals.
#define T1 sf_tiger_sboxes[0]
#define T2 sf_tiger_sboxes[1]
#define T3 sf_tiger_sboxes[2]
#define T4 sf_tiger_sboxes[3]
// One step. The message word is mixed into c first, because c's new bytes choose the table
// entries: the even bytes pick what is subtracted from a, the odd bytes, with the tables in
// reverse order, what is added to b. c >> 56 needs no mask, as just eight bits remain. The
// arguments are expanded several times and assigned to, so they must be plain variables.
#define TIGER_ROUND(a, b, c, x, mul)                                                               \
    do {                                                                                           \
        c ^= x;                                                                                    \
        a -= T1[c & 0xFF] ^ T2[(c >> 16) & 0xFF] ^ T3[(c >> 32) & 0xFF] ^ T4[(c >> 48) & 0xFF];    \
        b += T4[(c >> 8) & 0xFF] ^ T3[(c >> 24) & 0xFF] ^ T2[(c >> 40) & 0xFF] ^ T1[c >> 56];      \
        b *= mul;                                                                                  \
    } while (0)
// Eight steps, one for each message word. The roles of a, b and c rotate instead of their values
// being moved: what one step multiplies is the register the next subtracts from. After eight steps
// the rotation is not back at its start, which is why the caller names the registers in another
// order for the following pass.
#define TIGER_PASS(a, b, c, mul)                                                                   \
    do {                                                                                           \
        TIGER_ROUND(a, b, c, x0, mul);                                                             \
        TIGER_ROUND(b, c, a, x1, mul);                                                             \
        TIGER_ROUND(c, a, b, x2, mul);                                                             \
        TIGER_ROUND(a, b, c, x3, mul);                                                             \
        TIGER_ROUND(b, c, a, x4, mul);                                                             \
        TIGER_ROUND(c, a, b, x5, mul);                                                             \
        TIGER_ROUND(a, b, c, x6, mul);                                                             \
        TIGER_ROUND(b, c, a, x7, mul);                                                             \
    } while (0)
// Rewrites x0 to x7 in place, so the order of the lines is part of the algorithm: x1 uses the x0
// just changed, and the second half starts from the x7 the first half left. The shifts act on the
// complement of an unsigned word, so >> brings in zeros. The arithmetic wraps modulo 2^64 by
// design.
#define TIGER_KEY_SCHEDULE()                                                                       \
    do {                                                                                           \
        x0 -= x7 ^ 0xA5A5A5A5A5A5A5A5ULL;                                                          \
        x1 ^= x0;                                                                                  \
        x2 += x1;                                                                                  \
        x3 -= x2 ^ (~x1 << 19);                                                                    \
        x4 ^= x3;                                                                                  \
        x5 += x4;                                                                                  \
        x6 -= x5 ^ (~x4 >> 23);                                                                    \
        x7 ^= x6;                                                                                  \
        x0 += x7;                                                                                  \
        x1 -= x0 ^ (~x7 << 19);                                                                    \
        x2 ^= x1;                                                                                  \
        x3 += x2;                                                                                  \
        x4 -= x3 ^ (~x2 >> 23);                                                                    \
        x5 ^= x4;                                                                                  \
        x6 += x5;                                                                                  \
        x7 -= x6 ^ 0x0123456789ABCDEFULL;                                                          \
    } while (0)

// The standard answers, computed with this file's own functions.
const sgf_standard_answer_t tiger_answers[] = {
    {0, "3293AC630C13F0245F92BBB1766E16167A4E58492DDE73F3"},
    {1, "1D573194A056EB3200F9D302900C843C3D41AB4ED06C03DF"},
    {2, "DC5215E41490E4774986E9BD6220D4C30FB10634C9DC71C6"},
    {3, "A86807BB96A714FE9B22425893E698334CD71E36B0EEF2BE"},
    {4, "D5C61794D4564A62B76553DD0E09F59CF1F9C8B5291E9B10"},
    {5, "61D26192CF832C07612C541552D80027BBB3F520064F48EC"},
    {6, "5B2715F7CB7488CE2DEB8544F0AA91B6F0EEC76FB3B74265"},
    {7, "50633CF5DC0377B327F581FA14C1F503B84C9A17E9B20E8E"},
    {8, "C603366663E8BEF9E32A17B54FFB4A872858536165509DD5"},
    {9, "0672665140A491BB35040AA9943D769A47BE83FEF2126E50"},
    {10, "77BEFBEF2E7EF8AB2EC8F93BF587A7FC613E247F5F247809"},
    {11, "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
    {12, "1714A472EEE57D30040412BFCC55032A0B11602FF37BEEE9"},
    {13, "D981F8CB78201A950DCF3048751E441C517FCA1AA55A29F6"},
    {14, "0F7BF9A19B9C58F2B7610DF7E84F0AC3A71C631E7B53F78E"},
    {15, "8DCEA680A17583EE502BA38A3C368651890FFBCCDC49A8CC"},
    {16, "1C14795529FD9F207A958F84C52F11E887FA0CABDFD91BFD"},
    {100, "C0F69B88EE1DB70F06BF6F9959A30E8DDAA325C2DFCAA14D"},
    {101, "6DB0E2729CBEAD93D715C6A7D36302E9B3CEE0D2BC314B41"},
};
// Each digest is the first 40 hex digits of the entry for the same test in tiger_answers, so a
// change to one table has to be made in both.
const sgf_standard_answer_t tiger_160_answers[] = {
    {0, "3293AC630C13F0245F92BBB1766E16167A4E5849"},
    {1, "1D573194A056EB3200F9D302900C843C3D41AB4E"},
    {2, "DC5215E41490E4774986E9BD6220D4C30FB10634"},
    {3, "A86807BB96A714FE9B22425893E698334CD71E36"},
    {4, "D5C61794D4564A62B76553DD0E09F59CF1F9C8B5"},
    {5, "61D26192CF832C07612C541552D80027BBB3F520"},
    {6, "5B2715F7CB7488CE2DEB8544F0AA91B6F0EEC76F"},
    {7, "50633CF5DC0377B327F581FA14C1F503B84C9A17"},
    {8, "C603366663E8BEF9E32A17B54FFB4A8728585361"},
    {9, "0672665140A491BB35040AA9943D769A47BE83FE"},
    {10, "77BEFBEF2E7EF8AB2EC8F93BF587A7FC613E247F"},
    {11, "2AAB1484E8C158F2BFB8C5FF41B57A525129131C"},
    {12, "1714A472EEE57D30040412BFCC55032A0B11602F"},
    {13, "D981F8CB78201A950DCF3048751E441C517FCA1A"},
    {14, "0F7BF9A19B9C58F2B7610DF7E84F0AC3A71C631E"},
    {15, "8DCEA680A17583EE502BA38A3C368651890FFBCC"},
    {16, "1C14795529FD9F207A958F84C52F11E887FA0CAB"},
    {100, "C0F69B88EE1DB70F06BF6F9959A30E8DDAA325C2"},
    {101, "6DB0E2729CBEAD93D715C6A7D36302E9B3CEE0D2"},
};

} // namespace

// Updates a, b and c from one 64-byte block and leaves pending and byte_count alone; the callers
// keep those. The block is only read, since the key schedule works on local copies of its words.
void sf_tiger_compress(sf_tiger_context_t *context, const uint8_t *block) {
    uint64_t x0 = load_le64(block), x1 = load_le64(block + 8), x2 = load_le64(block + 16),
             x3 = load_le64(block + 24), x4 = load_le64(block + 32), x5 = load_le64(block + 40),
             x6 = load_le64(block + 48), x7 = load_le64(block + 56);
    uint64_t a = context->a, b = context->b, c = context->c;
    // The chaining value before the block, needed again after the passes.
    const uint64_t aa = a, bb = b, cc = c;
    // Registers rotate between passes as (a, b, c), (c, a, b), (b, c, a), and the multipliers are
    // 5, 7 and 9. The schedule runs between passes, twice in all; a third run would change words
    // that nothing reads.
    TIGER_PASS(a, b, c, 5);
    TIGER_KEY_SCHEDULE();
    TIGER_PASS(c, a, b, 7);
    TIGER_KEY_SCHEDULE();
    TIGER_PASS(b, c, a, 9);
    // Feeds the old chaining value forward with a different operation per register: xor, subtract,
    // add. Without this the passes could be run backwards from the result, and swapping the
    // operations would change every digest.
    context->a = a ^ aa;
    context->b = b - bb;
    context->c = c + cc;
}

// Also serves as the reset. The bytes in block keep their old content, which is never read because
// pending is 0.
void sf_tiger_init(void *context) {
    auto *c = static_cast<sf_tiger_context_t *>(context);
    c->a = 0x0123456789ABCDEFULL;
    c->b = 0xFEDCBA9876543210ULL;
    c->c = 0xF096A5B4C3B2E187ULL;
    c->pending = 0;
    c->byte_count = 0;
}

void sf_tiger_update(void *context, const void *data, uint32_t length) {
    auto *c = static_cast<sf_tiger_context_t *>(context);
    // The lambda may run twice in one call, once for a completed pending block and once for the
    // whole blocks after it. With 36 bytes pending, 30 more complete one block with 28 of them and
    // leave 2 pending.
    sgf_feed_blocks(c->block, c->pending, data, length, [c](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            sf_tiger_compress(c, p + 64 * i);
        // Counts compressed bytes only; the pending ones are added in sf_tiger_final. In the
        // example above a first call of 100 bytes makes this 64 with 36 pending, and the second
        // makes it 128 with 2 pending, 130 in total.
        c->byte_count += static_cast<uint32_t>(64 * n);
    });
}

void sf_tiger_final(const void *context, uint8_t *digest) {
    // Padding is done on a copy, so the context stays as it was: the digest can be asked for
    // again, or more data added afterwards.
    sf_tiger_context_t copy = *static_cast<const sf_tiger_context_t *>(context);
    const uint32_t total = copy.byte_count + copy.pending; // 32 bits, as the count is kept
    uint8_t tail[64] = {};
    memcpy(tail, copy.block, copy.pending);
    uint32_t fill = copy.pending;
    // pending is at most 63, so the pad byte always fits in the tail.
    tail[fill++] = 0x01;
    // Rounds up to a whole 64-bit word; the bytes skipped are already zero. The last eight bytes
    // of a block hold the length, so the padding may reach 56 at most. With 55 bytes pending fill
    // becomes 56 and one block is enough; with 56 it becomes 57, then 64, and a second block is
    // needed.
    fill = (fill + 7) & ~7u;
    if (fill > 56) {
        sf_tiger_compress(&copy, tail);
        // The second block holds zeros and the length, so the data just compressed must be cleared
        // out.
        memset(tail, 0, sizeof tail);
    }
    // The length is in bits. Widening before the multiplication keeps the high bits: 2^29 bytes
    // give 2^32 bits, which 32-bit arithmetic would turn into 0.
    store_le64(tail + 56, static_cast<uint64_t>(total) * 8);
    sf_tiger_compress(&copy, tail);
    store_le64(digest, copy.a);
    store_le64(digest + 8, copy.b);
    store_le64(digest + 16, copy.c);
}

void sf_tiger_160_final(const void *context, uint8_t *digest) {
    // sf_tiger_final writes 24 bytes, while the caller's buffer needs to hold just 20, so the full
    // digest goes to a local first.
    uint8_t full[24];
    sf_tiger_final(context, full);
    memcpy(digest, full, 20);
}

const char *sf_tiger_answer(uint32_t test) {
    return sgf_standard_answer(tiger_answers, sizeof tiger_answers / sizeof tiger_answers[0], test);
}

const char *sf_tiger_160_answer(uint32_t test) {
    return sgf_standard_answer(tiger_160_answers,
                               sizeof tiger_160_answers / sizeof tiger_160_answers[0], test);
}

const sgf_implementation_t *sf_tiger192_implementation() {
    return &sf_tiger192_descriptor;
}

const sgf_implementation_t *sf_tiger160_implementation() {
    return &sf_tiger160_descriptor;
}

// The extern declaration in the header gives this const object external linkage, which the
// registry relies on. With no copier, release or vector_hash set, sgf_clone copies the context
// byte for byte, sgf_destroy just frees it, and sgf_hash_many runs the requests one by one.
const sgf_implementation_t sf_tiger192_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    24,
    sizeof(sf_tiger_context_t),
    "tiger192",
    "Tiger192 hashing algorithm",
    sf_tiger_init,
    nullptr,
    sf_tiger_update,
    sf_tiger_final,
    sf_tiger_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};

// Shares the context, initializer and update with tiger192. The width must match what
// sf_tiger_160_final writes, since the digest buffers are allocated from it.
const sgf_implementation_t sf_tiger160_descriptor = {
    SGF_IMPLEMENTATION_MAG1,
    20,
    sizeof(sf_tiger_context_t),
    "tiger160",
    "Tiger160 hashing algorithm",
    sf_tiger_init,
    nullptr,
    sf_tiger_update,
    sf_tiger_160_final,
    sf_tiger_160_answer,
    nullptr,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
