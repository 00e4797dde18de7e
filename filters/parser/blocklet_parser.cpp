// The parser table, selection by name and by type, the parser object, and the divisor solver
// of the content-defined parsers.
#include "filters/parser/blocklet_parser.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_string.h"

#include <cmath>
#include <cstring>

namespace {

// Chooses a parser function from an ordered table and wraps it in an object that forwards numbered
// operations to it. A name leads to a type and a type to the first available function, from which
// the object is created with default lengths. The getters and setters check the object and then
// ask the function, which keeps its lengths in the context. The divisor solver stands apart from
// the objects: it turns three lengths into a prime for parsers that cut by content.
struct table_row {
    blocklet_parser_function_t function;
    uint32_t type;
};

// Order is preference. Flex5-03 comes first but answers that it is not available, so type 5 gives
// Flex5-02. The row with the null function ends both searches and must stay last.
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

uintptr_t ask(const blocklet_parser_t *parser, uint32_t operation, uint32_t value = 0) {
    return parser->function(operation, parser->context, nullptr, value);
}

} // namespace

// The Flex5 rows share one name, so a name settles the type but not the implementation.
// Availability is not asked here.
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
    if (function(BLOCKLET_PARSER_OP_MAGIC, nullptr, nullptr, 0) != BLOCKLET_PARSER_MAGIC) {
        ZR_ASSERT_FAIL("Not a blocklet parser function.");
        return nullptr;
    }
    auto size =
        static_cast<uint32_t>(function(BLOCKLET_PARSER_OP_CONTEXT_SIZE, nullptr, nullptr, 0));
    auto *parser = static_cast<blocklet_parser_t *>(
        zr_mem_aligned_alloc(sizeof(blocklet_parser_t), OBJECT_ALIGNMENT));
    parser->context = zr_mem_aligned_alloc(size, CONTEXT_ALIGNMENT);
    // Flex5 allocates its hit table while setting defaults only if the pointer is null, so the
    // context must be zeroed first.
    memset(parser->context, 0, size);
    parser->function = function;
    parser->mag1 = BLOCKLET_PARSER_MAG1;
    parser->mag2 = BLOCKLET_PARSER_MAG2;
    function(BLOCKLET_PARSER_OP_SET_DEFAULTS, parser->context, nullptr, 0);
    blocklet_parser_check(parser);
    return parser;
}

// The marks are the first and last fields, so an overwrite running in from either side changes one
// of them.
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

// The parser decides what a new length means: Fixed asserts on a minimum or maximum, while Flex5
// stores it and prepares its tables again at the next parse.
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

// Goes straight to the function without the object check that the getters make.
uint32_t blocklet_parser_parse(blocklet_parser_t *parser, const void *data, uint32_t available) {
    return static_cast<uint32_t>(
        parser->function(BLOCKLET_PARSER_OP_PARSE, parser->context, data, available));
}

void blocklet_parser_destroy(blocklet_parser_t *parser) {
    blocklet_parser_check(parser);
    parser->mag1 = BLOCKLET_PARSER_DEAD1;
    // Must run before the context is freed: Flex5 releases its hit table through a pointer kept
    // there.
    parser->function(BLOCKLET_PARSER_OP_DESTROY, parser->context, nullptr, 0);
    zr_mem_aligned_free(parser->context);
    parser->mag2 = BLOCKLET_PARSER_DEAD2;
    zr_mem_aligned_free(parser);
}

// With n = maximum - minimum + 1, the mean length past the minimum is x + x^2 + ... + x^(n-1).
// Setting that to mean - minimum and multiplying by 1 - x gives f(x) = 0. Newton's method finds x,
// and 1 / (1 - x) is the divisor. For 512, 2048 and 8192 it is about 1547.8, so 1548 goes to the
// prime step.
uint32_t blocklet_parser_solve_divisor(uint32_t minimum, uint32_t mean, uint32_t maximum) {
    const double m = minimum, a = mean, big_m = maximum;
    const double n = big_m - m + 1;
    // x: the chance that a position after the minimum is not a cut, for a mean of a when the
    // maximum cuts at the latest; the root of F below 1 (x = 1 is always one).
    auto f = [&](double x) { return std::pow(x, n) + (m - a - 1) * x + (a - m); };
    auto df = [&](double x) { return n * std::pow(x, big_m - m) + (m - a - 1); };
    // The root if there were no maximum: for 512 and 2048, 1 - 1/1536. That lies just below the
    // wanted root, so the steps climb to it and not to 1.
    double x = 1 - 1 / (a - m);
    if (x < 0.9)
        x += 1;
    // Ends once a step no longer changes x; the limit stops a search that rounding or NaN would
    // keep going.
    for (int step = 0; step < 1000; ++step) {
        const double next = x - f(x) / df(x);
        if (next == x)
            break;
        x = next;
    }
    const double r = 1 / (1 - x);
    double rounded = r - std::floor(r) < 0.5 ? std::floor(r) : std::ceil(r);
    uint32_t d = 0;
    // A mean equal to the minimum divides by zero above and ends as NaN, which must not be cast to
    // an integer. d then stays 0 and the mean takes over below.
    if (std::isfinite(rounded)) {
        // The low 32 bits of the rounded value, whatever its size or sign.
        double low = std::fmod(rounded, 4294967296.0);
        if (low < 0)
            low += 4294967296.0;
        d = static_cast<uint32_t>(low);
    }
    if (d == 0 || d > maximum)
        d = mean;
    return misc_find_nearest_prime(d);
}
