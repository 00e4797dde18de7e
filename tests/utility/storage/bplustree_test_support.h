// Test helpers for B+ trees: a tree in a temporary directory, keys made from numbers (big-endian,
// so that byte order is number order), and a model of (key, serial) -> (value, user data).
#pragma once

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "tests/utility/storage/disk_heap_test_support.h"
#include "utility/storage/bplustree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bpt_test {

using dh_test::captured_log;

inline void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// Fills from the last byte backwards: 258 with K = 16 gives fourteen zero bytes, then 1 and 2.
// With K below 8 the high bytes of n are cut off, so with K = 4 the numbers 1 and 2^32 + 1 give
// the same key.
inline std::string key_of(uint64_t n, uint32_t K) {
    std::string k(K, '\0');
    for (uint32_t i = 0; i < 8 && i < K; ++i)
        k[K - 1 - i] = static_cast<char>(n >> (8 * i));
    return k;
}

// The block borrows the string's memory, so the string must outlive it and stay unchanged. An
// empty string becomes a null block of length 0.
inline zr_block_t block_of(const std::string &s) {
    if (s.empty())
        return zr_block_t{nullptr, 0};
    return zr_block_t{reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())),
                      static_cast<uint32_t>(s.size())};
}

inline std::string text_of(const zr_block_t *b) {
    if (zr_block_get_length(b) == 0)
        return "";
    return std::string(reinterpret_cast<const char *>(zr_block_get_address(b)),
                       zr_block_get_length(b));
}

struct element_t {
    uint64_t value;
    std::string user;
    bool operator==(const element_t &o) const { return value == o.value && user == o.user; }
};
using model_t = std::map<std::pair<std::string, uint32_t>, element_t>;

// Looks just past the key's serials and steps back one. With (A, 1), (A, 2) and (B, 1), a search
// for A lands on (B, 1), steps back to (A, 2) and answers 3. A key not in the model gets 1.
inline uint32_t next_serial(const model_t &m, const std::string &key) {
    auto it = m.lower_bound({key, UINT32_MAX});
    if (it == m.begin())
        return 1;
    --it;
    return it->first.first == key ? it->first.second + 1 : 1;
}

struct tree_files {
    // Must stay above path, whose initialiser uses it.
    korvane_test::TempDir dir;
    std::string path = dir.file("t");
    uint32_t S, K, U;
    tree_files(uint32_t s, uint32_t k, uint32_t u) : S(s), K(k), U(u) {
        uint64_t size = 0;
        EXPECT_ZR_OK(bplustree_create(path.c_str(), S, K, U, nullptr, nullptr, &size));
    }
    // The caller owns the returned error and has to close the tree.
    zr_errstack_t *open(bplustree_t **tree, zr_log_t *log, uint32_t leaves = 3,
                        uint32_t internals = 5) {
        return bplustree_open(tree, nullptr, path.c_str(), K, leaves, internals, "test tree", log);
    }
};

// Every element of the tree by a full forward walk.
inline model_t walk(bplustree_t *tree, zr_log_t *log) {
    model_t out;
    bplustree_iterator_t *it = nullptr;
    EXPECT_ZR_OK(bplustree_iterator_create(tree, BPLUSTREE_ITERATE_ALL, 0, nullptr, log, &it));
    if (it == nullptr)
        return out;
    while (!bplustree_iterator_at_end(it)) {
        out[{text_of(bplustree_iterator_get_key(it)), bplustree_iterator_get_serial(it)}] = {
            bplustree_iterator_get_value(it), text_of(bplustree_iterator_get_user_data(it))};
        // A failed step ends the walk with a test failure, and the elements read so far are still
        // returned.
        zr_errstack_t *error = bplustree_iterator_step(it, log);
        if (error != nullptr) {
            ADD_FAILURE() << zr_errstack_get_text(error, 3);
            zr_errstack_destroy(error);
            break;
        }
    }
    bplustree_iterator_destroy(it);
    return out;
}

} // namespace bpt_test
