// The Playback parser: cuts the synthetic streams of playback runs at their playback records,
// and everything else as the selected Flex5 parser does, whose context it uses as its own.
#include "filters/parser/blocklet_parser.h"

#include "filters/compress/cf_playback.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_scanner.h"

namespace {

// The one needle, the record magic; made once and only read afterwards.
const zr_scanner_t *magic_scanner() {
    static const zr_scanner_t *const scanner = [] {
        zr_block_t needle;
        zr_block_set(&needle, const_cast<uint8_t *>(PLAYBACK_RECORD_MAGIC),
                     sizeof PLAYBACK_RECORD_MAGIC);
        return zr_scanner_create_default(&needle, 1);
    }();
    return scanner;
}

uint32_t parse(blocklet_parser_function_t flex5, void *context, const uint8_t *data,
               uint32_t available) {
    const auto f = static_cast<uint32_t>(flex5(BLOCKLET_PARSER_OP_PARSE, context, data, available));
    const auto minimum =
        static_cast<uint32_t>(flex5(BLOCKLET_PARSER_OP_GET_MINIMUM, context, nullptr, 0));
    const auto maximum =
        static_cast<uint32_t>(flex5(BLOCKLET_PARSER_OP_GET_MAXIMUM, context, nullptr, 0));
    bool starts_with_record = false;
    const uint32_t r = playback_record_length(data, available, &starts_with_record);
    if (starts_with_record && (r >= minimum || r >= available)) {
        // A record's region is one blocklet; a region longer than the maximum (a length field
        // says anything) goes on into the next blocklet instead of overrunning this one.
        return r < maximum ? r : maximum;
    }
    if (available <= minimum)
        return f;
    const uint32_t end = available < maximum ? available : maximum;
    zr_scanner_match_t match;
    if (end > minimum && zr_scanner_find_one(magic_scanner(), data, end, minimum, &match) == 1)
        return match.position;
    return f;
}

} // namespace

uintptr_t pf_playback_flex5(uint32_t operation, void *context, const void *data, uint32_t value) {
    const blocklet_parser_function_t flex5 =
        blocklet_parser_function_by_type(BLOCKLET_PARSER_TYPE_FLEX5);
    switch (operation) {
    case BLOCKLET_PARSER_OP_MAGIC:
    case BLOCKLET_PARSER_OP_AVAILABLE:
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE:
    case BLOCKLET_PARSER_OP_SET_DEFAULTS:
    case BLOCKLET_PARSER_OP_DESTROY:
    case BLOCKLET_PARSER_OP_GET_MINIMUM:
    case BLOCKLET_PARSER_OP_GET_MEAN:
    case BLOCKLET_PARSER_OP_GET_MAXIMUM:
    case BLOCKLET_PARSER_OP_SET_MINIMUM:
    case BLOCKLET_PARSER_OP_SET_MEAN:
    case BLOCKLET_PARSER_OP_SET_MAXIMUM:
        return flex5(operation, context, data, value);
    case BLOCKLET_PARSER_OP_NAME:
        return blocklet_parser_text("Playback_Flex5");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME:
        return blocklet_parser_text("Playback_Flex5-01");
    case BLOCKLET_PARSER_OP_DESCRIPTION:
        return blocklet_parser_text("Playback parser simulating flex5 performance.");
    case BLOCKLET_PARSER_OP_PARSE:
        return parse(flex5, context, static_cast<const uint8_t *>(data), value);
    default:
        ZR_ASSERT_FAIL("Unknown operation argument.");
        return 0;
    }
}
