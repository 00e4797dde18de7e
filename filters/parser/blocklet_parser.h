// Blocklet parsers: one entry function per parser answering numbered operations, the ordered
// parser table, selection by name or type, the parser object the engine holds, and the divisor
// solver that turns minimum, mean and maximum lengths into a cut probability.
#pragma once

#include <cstdint>

inline constexpr uint32_t BLOCKLET_PARSER_MAGIC = 0xF59C711D;
inline constexpr uint32_t BLOCKLET_PARSER_MAG1 = 0xB2471FC2;
inline constexpr uint32_t BLOCKLET_PARSER_MAG2 = 0xC8542932;
inline constexpr uint32_t BLOCKLET_PARSER_DEAD1 = 0x4DB8E03D;
inline constexpr uint32_t BLOCKLET_PARSER_DEAD2 = 0x37ABD6CD;

enum blocklet_parser_op : uint32_t {
    BLOCKLET_PARSER_OP_MAGIC = 691,
    BLOCKLET_PARSER_OP_NAME = 1166,
    BLOCKLET_PARSER_OP_VERSIONED_NAME = 1503,
    BLOCKLET_PARSER_OP_DESCRIPTION = 2188,
    BLOCKLET_PARSER_OP_AVAILABLE = 2436,
    BLOCKLET_PARSER_OP_CONTEXT_SIZE = 2695,
    BLOCKLET_PARSER_OP_SET_DEFAULTS = 3019,
    BLOCKLET_PARSER_OP_DESTROY = 3554,
    BLOCKLET_PARSER_OP_GET_MINIMUM = 4017,
    BLOCKLET_PARSER_OP_GET_MEAN = 4437,
    BLOCKLET_PARSER_OP_GET_MAXIMUM = 5362,
    BLOCKLET_PARSER_OP_PARSE = 5691,
    BLOCKLET_PARSER_OP_SET_MINIMUM = 7489,
    BLOCKLET_PARSER_OP_SET_MEAN = 8718,
    BLOCKLET_PARSER_OP_SET_MAXIMUM = 9328,
};

enum blocklet_parser_type_t : uint32_t {
    BLOCKLET_PARSER_TYPE_FIXED = 0,
    BLOCKLET_PARSER_TYPE_FLEX5 = 5,
    BLOCKLET_PARSER_TYPE_MD5 = 6,
    BLOCKLET_PARSER_TYPE_PLAYBACK = 7,
    BLOCKLET_PARSER_TYPE_UNKNOWN = 8,
};

using blocklet_parser_function_t = uintptr_t (*)(uint32_t operation, void *context,
                                                 const void *data, uint32_t value);

struct blocklet_parser_t {
    uint32_t mag1;
    blocklet_parser_function_t function;
    void *context;
    uint32_t mag2;
};

// The type of the first table row whose parser has the name (any case), or 8.
uint32_t blocklet_parser_type_from_name(const char *name);
// The first available parser of the type, or NULL.
blocklet_parser_function_t blocklet_parser_function_by_type(uint32_t type);
blocklet_parser_t *blocklet_parser_create(blocklet_parser_function_t function);
void blocklet_parser_check(const blocklet_parser_t *parser);
const char *blocklet_parser_get_name(const blocklet_parser_t *parser);
uint32_t blocklet_parser_get_minimum(const blocklet_parser_t *parser);
uint32_t blocklet_parser_get_mean(const blocklet_parser_t *parser);
uint32_t blocklet_parser_get_maximum(const blocklet_parser_t *parser);
void blocklet_parser_set_minimum(blocklet_parser_t *parser, uint32_t value);
void blocklet_parser_set_mean(blocklet_parser_t *parser, uint32_t value);
void blocklet_parser_set_maximum(blocklet_parser_t *parser, uint32_t value);
// The length of the next blocklet, 1 to the bytes available.
uint32_t blocklet_parser_parse(blocklet_parser_t *parser, const void *data, uint32_t available);
void blocklet_parser_destroy(blocklet_parser_t *parser);

// A text answer of an operation (names, descriptions) as the entry functions return it.
inline uintptr_t blocklet_parser_text(const char *text) {
    return reinterpret_cast<uintptr_t>(text);
}

// A prime D for which a residue test (value mod D = 1) at every position after the minimum,
// with a cut at the maximum at the latest, gives blocklets of the mean length on average.
uint32_t blocklet_parser_solve_divisor(uint32_t minimum, uint32_t mean, uint32_t maximum);

// The parsers of the table (pf_fixed.cpp, pf_flex5.cpp, pf_md5.cpp, pf_playback.cpp).
uintptr_t pf_fixed(uint32_t operation, void *context, const void *data, uint32_t value);
uintptr_t pf_flex5_03(uint32_t operation, void *context, const void *data, uint32_t value);
uintptr_t pf_flex5_02(uint32_t operation, void *context, const void *data, uint32_t value);
uintptr_t pf_flex5_01(uint32_t operation, void *context, const void *data, uint32_t value);
uintptr_t pf_flex5_ck(uint32_t operation, void *context, const void *data, uint32_t value);
uintptr_t pf_md5(uint32_t operation, void *context, const void *data, uint32_t value);
uintptr_t pf_playback_flex5(uint32_t operation, void *context, const void *data, uint32_t value);
