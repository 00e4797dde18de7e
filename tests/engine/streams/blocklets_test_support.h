// Shared by the blocklets tests: seeded data, the cuts a parser makes when called directly with
// the MD5 of each range (computed by OpenSSL), what a blocklets object hands its consumer, and a
// parser whose cuts a test chooses.
#pragma once

#include "engine/streams/blocklets.h"
#include "filters/parser/blocklet_parser.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <vector>

namespace blocklets_test {

struct cut {
    uint32_t length;
    std::array<uint8_t, 16> hash;
    bool operator==(const cut &) const = default;
};

inline std::vector<uint8_t> seeded_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w = rng();
        for (size_t k = 0; k < 4 && i + k < n; ++k)
            v[i + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    return v;
}

inline std::array<uint8_t, 16> md5(const uint8_t *data, size_t n) {
    std::array<uint8_t, 16> out{};
    unsigned int len = 0;
    EVP_Digest(data, n, out.data(), &len, EVP_md5(), nullptr);
    return out;
}

inline blocklet_parser_t *flex5(uint32_t min, uint32_t mean, uint32_t max) {
    blocklet_parser_t *p = blocklet_parser_create(pf_flex5_02);
    blocklet_parser_set_minimum(p, min);
    blocklet_parser_set_mean(p, mean);
    blocklet_parser_set_maximum(p, max);
    return p;
}

// The parser called directly over the block, each range hashed by OpenSSL.
inline std::vector<cut> reference(blocklet_parser_t *parser, const std::vector<uint8_t> &block) {
    std::vector<cut> cuts;
    for (size_t at = 0; at < block.size();) {
        uint32_t n = blocklet_parser_parse(parser, block.data() + at,
                                           static_cast<uint32_t>(block.size() - at));
        cuts.push_back({n, md5(block.data() + at, n)});
        at += n;
    }
    return cuts;
}

// What the consumer takes from the current block, in order.
inline std::vector<cut> taken(blocklets_t *b) {
    std::vector<cut> cuts;
    for (uint32_t n = 0; blocklets_has_blocklet(b, n); ++n) {
        cut c{};
        blocklets_get_blocklet(b, n, &c.length, c.hash.data());
        cuts.push_back(c);
    }
    return cuts;
}

// A parser whose cuts the test sets: each parse answers the next length of its list (the last
// one repeats), never more than what is left; an optional observer sees every call.
struct chosen_context {
    uint32_t minimum, mean, maximum;
    const std::vector<uint32_t> *lengths;
    size_t next;
    const std::function<void()> *observer;
};

inline uintptr_t chosen_parser(uint32_t operation, void *context, const void *, uint32_t value) {
    auto *c = static_cast<chosen_context *>(context);
    switch (operation) {
    case BLOCKLET_PARSER_OP_MAGIC:
        return BLOCKLET_PARSER_MAGIC;
    case BLOCKLET_PARSER_OP_NAME:
    case BLOCKLET_PARSER_OP_VERSIONED_NAME:
    case BLOCKLET_PARSER_OP_DESCRIPTION:
        return blocklet_parser_text("chosen");
    case BLOCKLET_PARSER_OP_AVAILABLE:
        return 1;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE:
        return sizeof(chosen_context);
    case BLOCKLET_PARSER_OP_SET_DEFAULTS:
        *c = {8192, 16384, 32768, nullptr, 0, nullptr};
        return 0;
    case BLOCKLET_PARSER_OP_GET_MINIMUM:
        return c->minimum;
    case BLOCKLET_PARSER_OP_GET_MEAN:
        return c->mean;
    case BLOCKLET_PARSER_OP_GET_MAXIMUM:
        return c->maximum;
    case BLOCKLET_PARSER_OP_SET_MINIMUM:
        c->minimum = value;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MEAN:
        c->mean = value;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MAXIMUM:
        c->maximum = value;
        return 0;
    case BLOCKLET_PARSER_OP_PARSE: {
        if (c->observer != nullptr && *c->observer)
            (*c->observer)();
        const std::vector<uint32_t> &l = *c->lengths;
        uint32_t n = l[std::min(c->next, l.size() - 1)];
        c->next += 1;
        return std::min(n, value);
    }
    default:
        return 0;
    }
}

inline chosen_context *chosen_of(blocklet_parser_t *parser) {
    return static_cast<chosen_context *>(parser->context);
}

} // namespace blocklets_test
