// The Fixed parser: every blocklet has the one length (the last blocklet of a stream may be
// shorter).
#include "filters/parser/blocklet_parser.h"

#include "utility/core/zr_assert.h"

// Cuts a stream into blocklets of one length, which is the whole context: setting defaults makes
// it 2048, setting the mean changes it, and parsing returns it or whatever smaller amount is left.
uintptr_t pf_fixed(uint32_t operation, void *context, const void *, uint32_t value) {
    auto *length = static_cast<uint32_t *>(context);
    switch (operation) {
    case BLOCKLET_PARSER_OP_MAGIC:
        return BLOCKLET_PARSER_MAGIC;
    case BLOCKLET_PARSER_OP_NAME:
        return blocklet_parser_text("Fixed");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME:
        return blocklet_parser_text("Fixed-01");
    case BLOCKLET_PARSER_OP_DESCRIPTION:
        return blocklet_parser_text("Fixed-length parser with settable blocklet lengths");
    case BLOCKLET_PARSER_OP_AVAILABLE:
        return 1;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE:
        return sizeof(uint32_t);
    case BLOCKLET_PARSER_OP_SET_DEFAULTS:
        *length = 2048;
        return 0;
    case BLOCKLET_PARSER_OP_DESTROY:
        return 0;
    // One length serves as minimum, mean and maximum.
    case BLOCKLET_PARSER_OP_GET_MINIMUM:
    case BLOCKLET_PARSER_OP_GET_MEAN:
    case BLOCKLET_PARSER_OP_GET_MAXIMUM:
        return *length;
    case BLOCKLET_PARSER_OP_PARSE:
        // Here value is the number of bytes available: 5000 bytes at length 2048 give 2048, 2048
        // and 904.
        return value < *length ? value : *length;
    case BLOCKLET_PARSER_OP_SET_MINIMUM:
        ZR_ASSERT_FAIL("pf_fixed: Cannot set minimum length.");
        return 0;
    case BLOCKLET_PARSER_OP_SET_MEAN:
        // Here value is the new length. 64 is accepted; 63 asserts and keeps the old length.
        if (value < 64) {
            ZR_ASSERT_FAIL("pf_fixed: Blocklet size too small.");
            return 0;
        }
        *length = value;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MAXIMUM:
        ZR_ASSERT_FAIL("pf_fixed: Cannot set maximum length.");
        return 0;
    default:
        ZR_ASSERT_FAIL("pf_fixed: Unknown operation argument.");
        return 0;
    }
}
