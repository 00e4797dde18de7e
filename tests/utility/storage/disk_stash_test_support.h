// Test helpers for the disk stash: a stash in a temporary directory with a counter in its user
// header, commits of whole blocks, and a reader of the block file's free blocks as they stand on
// disk (the main list, every overflow list of the chain and the chain's own blocks).
#pragma once

#include "tests/utility/core/zr_test_support.h"
#include "tests/utility/storage/disk_heap_test_support.h"
#include "utility/core/zr_md5.h"
#include "utility/storage/zr_disk_stash.h"
#include "utility/storage/zr_storage_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ds_test {

using dh_test::captured_log;

inline void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

inline std::string text_of(zr_errstack_t *error) {
    std::string text;
    for (uint32_t i = 0; i < zr_errstack_get_depth(error); ++i)
        text += std::string(i == 0 ? "" : "\n") + zr_errstack_get_line(error, i);
    return text;
}

inline std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A user header of U bytes whose first 8 hold a commit counter.
inline std::vector<uint8_t> user_header(uint32_t U, uint64_t counter) {
    std::vector<uint8_t> h(U);
    for (uint32_t i = 0; i < U; ++i)
        h[i] = static_cast<uint8_t>(0x40 + i);
    if (U >= 8)
        zr_put_le64(h.data(), counter);
    return h;
}

inline uint64_t counter_of(const zr_block_t *header) {
    return header == nullptr || zr_block_get_length(header) < 8
               ? UINT64_MAX
               : zr_get_le64(zr_block_get_address(header));
}

inline std::vector<uint8_t> block_content(uint32_t B, uint64_t index, uint64_t version) {
    std::vector<uint8_t> b(B);
    for (uint32_t i = 0; i < B; ++i)
        b[i] = static_cast<uint8_t>(index * 31 + version * 7 + i);
    return b;
}

struct opened_t {
    zr_disk_stash_t *stash = nullptr;
    zr_block_t *header = nullptr, *journal_header = nullptr;
    uint32_t existed = 0, used = 0;
};

inline zr_errstack_t *open_stash(const std::string &name, opened_t &o, zr_log_t *log,
                                 uint32_t allow = 1, uint32_t free_target = 0,
                                 uint32_t growth = 0) {
    return zr_disk_stash_open(name.c_str(), allow, free_target, growth, "test stash", nullptr, log,
                              &o.stash, &o.header, &o.existed, &o.used, &o.journal_header);
}

inline void close_stash(opened_t &o) {
    if (o.stash != nullptr)
        zr_disk_stash_close(o.stash, nullptr, nullptr);
    for (zr_block_t *b : {o.header, o.journal_header})
        if (b != nullptr)
            zr_block_destroy(b);
    o = opened_t{};
}

// Opens by the user's rule: the journal is applied when its counter is newer.
inline zr_errstack_t *open_by_rule(const std::string &name, opened_t &o, zr_log_t *log,
                                   uint32_t free_target = 0) {
    if (zr_errstack_t *error = open_stash(name, o, log, 1, free_target))
        return error;
    if (o.journal_header != nullptr && counter_of(o.journal_header) != UINT64_MAX &&
        counter_of(o.journal_header) > counter_of(o.header)) {
        if (zr_errstack_t *error = zr_disk_stash_apply_journal(o.stash, nullptr, log))
            return error;
        zr_block_destroy(o.header);
        o.header = zr_block_duplicate(o.journal_header);
    }
    return nullptr;
}

// One commit: the counter in the user header and each block with its content.
inline zr_errstack_t *commit(zr_disk_stash_t *stash, uint64_t counter,
                             const std::map<uint64_t, std::vector<uint8_t>> &blocks) {
    if (zr_errstack_t *error =
            zr_disk_stash_prepare_journal(stash, static_cast<uint32_t>(blocks.size())))
        return error;
    zr_block_t header{};
    zr_disk_stash_get_user_header(stash, &header);
    std::vector<uint8_t> h = user_header(zr_block_get_length(&header), counter);
    if (!h.empty())
        memcpy(zr_block_get_address(&header), h.data(), h.size());
    uint32_t i = 0;
    for (const auto &[index, bytes] : blocks) {
        zr_block_t slot{};
        zr_disk_stash_set_user_block(stash, i++, index, &slot);
        memcpy(zr_block_get_address(&slot), bytes.data(), bytes.size());
    }
    return zr_disk_stash_commit(stash, nullptr, nullptr);
}

inline std::vector<uint8_t> read_block(zr_disk_stash_t *stash, uint64_t index,
                                       zr_errstack_t **error = nullptr) {
    std::vector<uint8_t> b(zr_disk_stash_get_block_size(stash));
    zr_block_t block{b.data(), static_cast<uint32_t>(b.size())};
    zr_errstack_t *e = zr_disk_stash_read_block(stash, nullptr, index, &block);
    if (error != nullptr)
        *error = e;
    else
        EXPECT_ZR_OK(e);
    return b;
}

// The first overflow record held in memory, or NULL.
inline zr_disk_stash_overflow_t *first_overflow(zr_disk_stash_t *stash) {
    if (zr_link_is_empty(&stash->overflows))
        return nullptr;
    return reinterpret_cast<zr_disk_stash_overflow_t *>(
        reinterpret_cast<uint8_t *>(stash->overflows.next) -
        offsetof(zr_disk_stash_overflow_t, link));
}

// The free blocks of the block file as they stand on disk.
struct on_disk_t {
    bool ok = false;
    uint32_t B = 0, H = 0, U = 0;
    uint64_t block_count = 0;
    std::vector<uint64_t> free;  // main list, then each overflow list
    std::vector<uint64_t> chain; // blocks holding the overflow lists
    std::string user;
};

inline void read_list(const uint8_t *at, std::vector<uint64_t> &out, uint64_t *next) {
    uint32_t count = zr_get_le32(at + 4);
    *next = zr_get_le64(at + 8);
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(zr_get_le64(at + 24 + 8 * i));
}

inline on_disk_t read_on_disk(const std::string &name) {
    on_disk_t d;
    std::string f = read_bytes(name + ".dat");
    if (f.size() < 108)
        return d;
    auto *p = reinterpret_cast<const uint8_t *>(f.data());
    d.B = zr_get_le32(p + 4);
    d.H = zr_get_le32(p + 8);
    d.U = zr_get_le32(p + 16);
    d.block_count = zr_get_le64(p + 20);
    d.user = f.substr(108, d.U);
    uint64_t next = 0;
    read_list(p + 108 + d.U, d.free, &next);
    while (next != 0 && d.chain.size() < 100000) {
        d.chain.push_back(next);
        if ((next + 1) * d.B > f.size())
            return d;
        read_list(p + next * d.B, d.free, &next);
    }
    d.ok = true;
    return d;
}

} // namespace ds_test
