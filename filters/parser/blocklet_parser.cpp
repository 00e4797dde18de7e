// The parser table, selection, the parser object and the Fixed parser.
#include "filters/parser/blocklet_parser.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"

#include <cstring>

namespace {

struct table_row {
    blocklet_parser_function_t function;
    uint32_t type;
};

constexpr table_row parser_table[] = {
    {pf_fixed, BLOCKLET_PARSER_TYPE_FIXED},
    {pf_flex5_03, BLOCKLET_PARSER_TYPE_FLEX5},
    {pf_flex5_02, BLOCKLET_PARSER_TYPE_FLEX5},
    {pf_flex5_01, BLOCKLET_PARSER_TYPE_FLEX5},
    {pf_flex5_ck, BLOCKLET_PARSER_TYPE_FLEX5},
    {pf_md5, BLOCKLET_PARSER_TYPE_MD5},
    {pf_playback_flex5, BLOCKLET_PARSER_TYPE_PLAYBACK},
    {nullptr, BLOCKLET_PARSER_TYPE_UNKNOWN},
};

constexpr uint32_t CONTEXT_ALIGNMENT = 512;
constexpr uint32_t OBJECT_ALIGNMENT = 64;

struct lengths_t {
    uint32_t minimum;
    uint32_t mean;
    uint32_t maximum;
};

uintptr_t text(const char *t) {
    return reinterpret_cast<uintptr_t>(t);
}

// The content-defined parsers of this build: their names, availability and lengths.
struct content_parser {
    const char *name;
    const char *versioned;
    const char *description;
    bool available;
    lengths_t defaults;
};

uintptr_t content_operation(const content_parser &p, uint32_t operation, void *context,
                            uint32_t value) {
    auto *lengths = static_cast<lengths_t *>(context);
    switch (operation) {
    case BLOCKLET_PARSER_OP_MAGIC:
        return BLOCKLET_PARSER_MAGIC;
    case BLOCKLET_PARSER_OP_NAME:
        return text(p.name);
    case BLOCKLET_PARSER_OP_VERSIONED_NAME:
        return text(p.versioned);
    case BLOCKLET_PARSER_OP_DESCRIPTION:
        return text(p.description);
    case BLOCKLET_PARSER_OP_AVAILABLE:
        return p.available ? 1 : 0;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE:
        return sizeof(lengths_t);
    case BLOCKLET_PARSER_OP_SET_DEFAULTS:
        *lengths = p.defaults;
        return 0;
    case BLOCKLET_PARSER_OP_DESTROY:
        return 0;
    case BLOCKLET_PARSER_OP_GET_MINIMUM:
        return lengths->minimum;
    case BLOCKLET_PARSER_OP_GET_MEAN:
        return lengths->mean;
    case BLOCKLET_PARSER_OP_GET_MAXIMUM:
        return lengths->maximum;
    case BLOCKLET_PARSER_OP_SET_MINIMUM:
        lengths->minimum = value;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MEAN:
        lengths->mean = value;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MAXIMUM:
        lengths->maximum = value;
        return 0;
    case BLOCKLET_PARSER_OP_PARSE:
        ZR_ASSERT_FAIL("%s: parsing is not available in this build.", p.versioned);
        return 0;
    default:
        ZR_ASSERT_FAIL("%s: Unknown operation argument.", p.versioned);
        return 0;
    }
}

constexpr lengths_t FLEX5_DEFAULTS = {512, 2048, 8192};
constexpr lengths_t MD5_DEFAULTS = {128, 2048, 8192};

const content_parser flex5_03 = {"Flex5", "Flex5-03", "Flex5 parser", false, FLEX5_DEFAULTS};
const content_parser flex5_02 = {"Flex5", "Flex5-02", "Flex5 parser", true, FLEX5_DEFAULTS};
const content_parser flex5_01 = {"Flex5", "Flex5-01", "Flex5 parser", true, FLEX5_DEFAULTS};
const content_parser flex5_ck = {"Flex5", "Flex5-CK", "Flex5 parser", true, FLEX5_DEFAULTS};
const content_parser md5 = {"MD5", "MD5-01", "MD5 based parser with settable blocklet lengths",
                            true, MD5_DEFAULTS};
const content_parser playback = {"Playback_Flex5", "Playback_Flex5-01",
                                 "Playback parser simulating flex5 performance.", true,
                                 FLEX5_DEFAULTS};

uintptr_t ask(const blocklet_parser_t *parser, uint32_t operation, uint32_t value = 0) {
    return parser->function(operation, parser->context, nullptr, value);
}

} // namespace

uintptr_t pf_fixed(uint32_t operation, void *context, const void *, uint32_t value) {
    auto *length = static_cast<uint32_t *>(context);
    switch (operation) {
    case BLOCKLET_PARSER_OP_MAGIC:
        return BLOCKLET_PARSER_MAGIC;
    case BLOCKLET_PARSER_OP_NAME:
        return text("Fixed");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME:
        return text("Fixed-01");
    case BLOCKLET_PARSER_OP_DESCRIPTION:
        return text("Fixed-length parser with settable blocklet lengths");
    case BLOCKLET_PARSER_OP_AVAILABLE:
        return 1;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE:
        return sizeof(uint32_t);
    case BLOCKLET_PARSER_OP_SET_DEFAULTS:
        *length = 2048;
        return 0;
    case BLOCKLET_PARSER_OP_DESTROY:
        return 0;
    case BLOCKLET_PARSER_OP_GET_MINIMUM:
    case BLOCKLET_PARSER_OP_GET_MEAN:
    case BLOCKLET_PARSER_OP_GET_MAXIMUM:
        return *length;
    case BLOCKLET_PARSER_OP_PARSE:
        return value < *length ? value : *length;
    case BLOCKLET_PARSER_OP_SET_MINIMUM:
        ZR_ASSERT_FAIL("pf_fixed: Cannot set minimum length.");
        return 0;
    case BLOCKLET_PARSER_OP_SET_MEAN:
        if (value < 64)
            ZR_ASSERT_FAIL("pf_fixed: Blocklet size too small.");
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

uintptr_t pf_flex5_03(uint32_t operation, void *context, const void *, uint32_t value) {
    return content_operation(flex5_03, operation, context, value);
}
uintptr_t pf_flex5_02(uint32_t operation, void *context, const void *, uint32_t value) {
    return content_operation(flex5_02, operation, context, value);
}
uintptr_t pf_flex5_01(uint32_t operation, void *context, const void *, uint32_t value) {
    return content_operation(flex5_01, operation, context, value);
}
uintptr_t pf_flex5_ck(uint32_t operation, void *context, const void *, uint32_t value) {
    return content_operation(flex5_ck, operation, context, value);
}
uintptr_t pf_md5(uint32_t operation, void *context, const void *, uint32_t value) {
    return content_operation(md5, operation, context, value);
}
uintptr_t pf_playback_flex5(uint32_t operation, void *context, const void *, uint32_t value) {
    return content_operation(playback, operation, context, value);
}

uint32_t blocklet_parser_type_from_name(const char *name) {
    for (const table_row *row = parser_table; row->function != nullptr; ++row) {
        auto *own = reinterpret_cast<const char *>(
            row->function(BLOCKLET_PARSER_OP_NAME, nullptr, nullptr, 0));
        if (zr_string_equal(own, name, ZR_CASE_INSENSITIVE))
            return row->type;
    }
    return BLOCKLET_PARSER_TYPE_UNKNOWN;
}

blocklet_parser_function_t blocklet_parser_function_by_type(uint32_t type) {
    for (const table_row *row = parser_table; row->function != nullptr; ++row)
        if (row->type == type && row->function(BLOCKLET_PARSER_OP_AVAILABLE, nullptr, nullptr, 0))
            return row->function;
    return nullptr;
}

blocklet_parser_t *blocklet_parser_create(blocklet_parser_function_t function) {
    if (function(BLOCKLET_PARSER_OP_MAGIC, nullptr, nullptr, 0) != BLOCKLET_PARSER_MAGIC)
        ZR_ASSERT_FAIL("Not a blocklet parser function.");
    auto size =
        static_cast<uint32_t>(function(BLOCKLET_PARSER_OP_CONTEXT_SIZE, nullptr, nullptr, 0));
    auto *parser = static_cast<blocklet_parser_t *>(
        zr_mem_aligned_alloc(sizeof(blocklet_parser_t), OBJECT_ALIGNMENT));
    parser->context = zr_mem_aligned_alloc(size, CONTEXT_ALIGNMENT);
    memset(parser->context, 0, size);
    parser->function = function;
    parser->mag1 = BLOCKLET_PARSER_MAG1;
    parser->mag2 = BLOCKLET_PARSER_MAG2;
    function(BLOCKLET_PARSER_OP_SET_DEFAULTS, parser->context, nullptr, 0);
    blocklet_parser_check(parser);
    return parser;
}

void blocklet_parser_check(const blocklet_parser_t *parser) {
    if (parser == nullptr) {
        ZR_ASSERT_FAIL("Parser is NULL.");
        return;
    }
    if (parser->mag1 != BLOCKLET_PARSER_MAG1)
        ZR_ASSERT_FAIL("Mag1.");
    if (parser->function(BLOCKLET_PARSER_OP_MAGIC, nullptr, nullptr, 0) != BLOCKLET_PARSER_MAGIC)
        ZR_ASSERT_FAIL("Function.");
    if (parser->mag2 != BLOCKLET_PARSER_MAG2)
        ZR_ASSERT_FAIL("Mag2.");
}

const char *blocklet_parser_get_name(const blocklet_parser_t *parser) {
    blocklet_parser_check(parser);
    return reinterpret_cast<const char *>(ask(parser, BLOCKLET_PARSER_OP_NAME));
}

uint32_t blocklet_parser_get_minimum(const blocklet_parser_t *parser) {
    blocklet_parser_check(parser);
    return static_cast<uint32_t>(ask(parser, BLOCKLET_PARSER_OP_GET_MINIMUM));
}

uint32_t blocklet_parser_get_mean(const blocklet_parser_t *parser) {
    blocklet_parser_check(parser);
    return static_cast<uint32_t>(ask(parser, BLOCKLET_PARSER_OP_GET_MEAN));
}

uint32_t blocklet_parser_get_maximum(const blocklet_parser_t *parser) {
    blocklet_parser_check(parser);
    return static_cast<uint32_t>(ask(parser, BLOCKLET_PARSER_OP_GET_MAXIMUM));
}

void blocklet_parser_set_minimum(blocklet_parser_t *parser, uint32_t value) {
    blocklet_parser_check(parser);
    ask(parser, BLOCKLET_PARSER_OP_SET_MINIMUM, value);
}

void blocklet_parser_set_mean(blocklet_parser_t *parser, uint32_t value) {
    blocklet_parser_check(parser);
    ask(parser, BLOCKLET_PARSER_OP_SET_MEAN, value);
}

void blocklet_parser_set_maximum(blocklet_parser_t *parser, uint32_t value) {
    blocklet_parser_check(parser);
    ask(parser, BLOCKLET_PARSER_OP_SET_MAXIMUM, value);
}

uint32_t blocklet_parser_parse(blocklet_parser_t *parser, const void *data, uint32_t available) {
    return static_cast<uint32_t>(
        parser->function(BLOCKLET_PARSER_OP_PARSE, parser->context, data, available));
}

void blocklet_parser_destroy(blocklet_parser_t *parser) {
    blocklet_parser_check(parser);
    parser->mag1 = BLOCKLET_PARSER_DEAD1;
    parser->function(BLOCKLET_PARSER_OP_DESTROY, parser->context, nullptr, 0);
    zr_mem_aligned_free(parser->context);
    parser->mag2 = BLOCKLET_PARSER_DEAD2;
    zr_mem_aligned_free(parser);
}
