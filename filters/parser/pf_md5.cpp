// The MD5 parser: a content-defined parser that cuts before a 16-byte window whose MD5 digest,
// read as a number, leaves 1 modulo the divisor. Far slower than Flex5; an alternative type.
#include "filters/parser/blocklet_parser.h"

#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"

namespace {

constexpr uint32_t WINDOW = 16;
constexpr uint32_t MAXIMUM_LIMIT = 102400;

// Parsing writes to both the divisor and the hash object, so one context can serve only one parse
// at a time.
struct pf_md5_context_t {
    uint32_t minimum;
    uint32_t mean;
    uint32_t maximum;
    uint32_t divisor; // from the lengths of the last parse
    uint32_t unused;
    sgf_t *md5;
};

uint32_t parse(pf_md5_context_t *c, const uint8_t *data, uint32_t available) {
    // The order of the tests matters: once the minimum is at least 64 and below a bounded maximum,
    // neither the addition nor the subtraction of 64 can wrap.
    if (c->minimum < 64 || c->maximum > MAXIMUM_LIMIT || c->minimum >= c->maximum ||
        c->mean < c->minimum + 64 || c->mean > c->maximum - 64) {
        ZR_ASSERT_FAIL("pf_md5: illegal blocklet length parameters.");
        return available < c->maximum ? available : c->maximum;
    }
    // Solved afresh on each parse, so a changed length needs no invalidation step.
    c->divisor = blocklet_parser_solve_divisor(c->minimum, c->mean, c->maximum);
    const uint32_t capped = available < c->maximum ? available : c->maximum;
    // Too short for even one full window at the minimum, so everything available, up to the
    // maximum, becomes the blocklet.
    if (available < c->minimum + WINDOW)
        return capped;
    // Exclusive bound that keeps the window inside the data: with 200 bytes available and a
    // minimum of 128, last is 185, and the window at 184 ends on byte 199. The maximum itself goes
    // untested, as it is the fallback answer anyway.
    const uint32_t last =
        available - (WINDOW - 1) < c->maximum ? available - (WINDOW - 1) : c->maximum;
    uint32_t answer = capped;
    for (uint32_t i = c->minimum; i < last; ++i) {
        uint8_t digest[16];
        sgf_reset(c->md5);
        sgf_add(c->md5, data + i, WINDOW);
        sgf_answer_into(c->md5, digest);
        // Only the first eight digest bytes count, most significant first; changing the order or
        // the number would move the cuts.
        uint64_t value = 0;
        for (int k = 0; k < 8; ++k)
            value = value << 8 | digest[k];
        // The matching window starts the next blocklet, so its offset is this one's length.
        if (value % c->divisor == 1) {
            answer = i;
            break;
        }
    }
    // A final piece shorter than the minimum is legal, so the lower bound drops to what is
    // available.
    const uint32_t floor = available < c->minimum ? available : c->minimum;
    if (answer < floor)
        ZR_ASSERT_FAIL("pf_md5.md5_large_blocklets: Min.");
    if (answer > capped)
        ZR_ASSERT_FAIL("pf_md5.md5_large_blocklets: Max.");
    return answer;
}

} // namespace

uintptr_t pf_md5(uint32_t operation, void *context, const void *data, uint32_t value) {
    auto *c = static_cast<pf_md5_context_t *>(context);
    switch (operation) {
    case BLOCKLET_PARSER_OP_MAGIC:
        return BLOCKLET_PARSER_MAGIC;
    case BLOCKLET_PARSER_OP_NAME:
        return blocklet_parser_text("MD5");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME:
        return blocklet_parser_text("MD5-01");
    case BLOCKLET_PARSER_OP_DESCRIPTION:
        return blocklet_parser_text("MD5 based parser with settable blocklet lengths");
    case BLOCKLET_PARSER_OP_AVAILABLE:
        return 1;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE:
        return sizeof(pf_md5_context_t);
    case BLOCKLET_PARSER_OP_SET_DEFAULTS:
        c->minimum = 128;
        c->mean = 2048;
        c->maximum = 8192;
        c->divisor = 0;
        c->unused = 0;
        // The pointer is read before it is ever set here, so a new context must arrive zeroed;
        // repeated calls keep the existing hash object.
        if (c->md5 == nullptr)
            c->md5 = sgf_create(SGF_MD5);
        return 0;
    case BLOCKLET_PARSER_OP_DESTROY:
        if (c->md5 != nullptr)
            sgf_destroy(c->md5);
        // Cleared so that a second destroy does nothing and setting defaults can create a new
        // object.
        c->md5 = nullptr;
        return 0;
    case BLOCKLET_PARSER_OP_GET_MINIMUM:
        return c->minimum;
    case BLOCKLET_PARSER_OP_GET_MEAN:
        return c->mean;
    case BLOCKLET_PARSER_OP_GET_MAXIMUM:
        return c->maximum;
    // The setters store unchecked, which lets lengths change one by one through inconsistent
    // states; parse checks the combination.
    case BLOCKLET_PARSER_OP_SET_MINIMUM:
        c->minimum = value;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MEAN:
        c->mean = value;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MAXIMUM:
        c->maximum = value;
        return 0;
    case BLOCKLET_PARSER_OP_PARSE:
        return parse(c, static_cast<const uint8_t *>(data), value);
    default:
        ZR_ASSERT_FAIL("pf_md5: Unknown operation argument.");
        return 0;
    }
}
