// Cluster-store test helpers: a pool's settings and states made for one test, and blocklets
// with distinct hashes.
#pragma once

#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vd_cluster_test {

// Settings with the given changes, and states whose initial compression function follows the
// CompressionFunction setting (0: plain clusters, half the blocklet capacity).
struct pool_setup {
    vd_settings_t *settings = nullptr;
    vd_states_t *states = nullptr;
    explicit pool_setup(std::initializer_list<std::pair<uint32_t, int64_t>> changes = {}) {
        settings = vd_settings_create();
        for (auto [id, value] : changes)
            vd_settings_set(settings, id, value);
        EXPECT_ZR_OK(vd_states_create(nullptr, &states));
        vd_states_get_initial_compression_function(states, settings);
    }
    ~pool_setup() {
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    pool_setup(const pool_setup &) = delete;
    pool_setup &operator=(const pool_setup &) = delete;
};

// A hash of the pool's width whose first eight bytes (the key) are k and the rest tail.
inline std::vector<uint8_t> hash_of(uint64_t k, uint32_t width = 16, uint8_t tail = 0x5A) {
    std::vector<uint8_t> h(width, tail);
    for (uint32_t b = 0; b < 8 && b < width; ++b)
        h[b] = static_cast<uint8_t>(k >> (8 * b));
    return h;
}

inline std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Bytes that compress well: a short cycle.
inline std::vector<uint8_t> compressible(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i % 13) * seed);
    return out;
}

// An error of damaged data: code 6 with the line among its lines. Destroys the error.
inline void expect_damage(zr_errstack_t *error, const char *line) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 6u);
    const std::string text = zr_test::stack_lines(error);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    zr_errstack_destroy(error);
}

} // namespace vd_cluster_test
