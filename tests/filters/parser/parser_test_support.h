// Helpers of the parser tests: a parser object freed at scope end, seeded data, and the cuts a
// parser makes over a whole buffer.
#pragma once

#include "filters/parser/blocklet_parser.h"

#include <cstdint>
#include <random>
#include <vector>

namespace parser_test {

class parser {
public:
    explicit parser(blocklet_parser_function_t f) : p_(blocklet_parser_create(f)) {}
    parser(blocklet_parser_function_t f, uint32_t minimum, uint32_t mean, uint32_t maximum)
        : p_(blocklet_parser_create(f)) {
        blocklet_parser_set_minimum(p_, minimum);
        blocklet_parser_set_mean(p_, mean);
        blocklet_parser_set_maximum(p_, maximum);
    }
    ~parser() {
        if (p_ != nullptr)
            blocklet_parser_destroy(p_);
    }
    parser(const parser &) = delete;
    parser &operator=(const parser &) = delete;
    blocklet_parser_t *get() const { return p_; }
    template <typename T> T *context() const { return static_cast<T *>(p_->context); }

private:
    blocklet_parser_t *p_;
};

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t w = rng();
        for (int k = 0; k < 4; ++k)
            v[i + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    for (; i < n; ++i)
        v[i] = static_cast<uint8_t>(rng());
    return v;
}

// Words of a small vocabulary with spaces and line ends: text-like, with repeats.
inline std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
    static const char *const words[] = {"the",    "backup", "stream", "of",      "blocklets",
                                        "server", "a",      "store",  "index",   "cluster",
                                        "and",    "tag",    "pool",   "retrieve"};
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const char *w = words[rng() % (sizeof words / sizeof words[0])];
        while (*w != 0 && v.size() < n)
            v.push_back(static_cast<uint8_t>(*w++));
        if (v.size() < n)
            v.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    return v;
}

// The end offsets of the blocklets the parser cuts the whole buffer into.
inline std::vector<size_t> cuts(blocklet_parser_t *p, const uint8_t *data, size_t n) {
    std::vector<size_t> ends;
    size_t at = 0;
    while (at < n) {
        uint32_t left = static_cast<uint32_t>(n - at);
        uint32_t length = blocklet_parser_parse(p, data + at, left);
        if (length == 0 || length > left)
            break;
        at += length;
        ends.push_back(at);
    }
    return ends;
}

} // namespace parser_test
