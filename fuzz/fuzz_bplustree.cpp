// A B+ tree over arbitrary block-file and journal bytes: the open (header checks and the journal
// decision), verification, the count, the greatest key, walks of every style (one key both ways),
// and a few inserts and deletes with their flushes. Whatever the bytes, every outcome is an error
// stack: no assertion (the default handler aborts), no over-read, no allocation sized by an
// unchecked field, no hang.
//
// Input: a 4-byte little-endian word whose low 31 bits are a length n, then n bytes of block
// file, then the journal. With the word's top bit set the block file's digests (the header
// region's and every node's) are made to match first, so that mutations reach the checks that
// stand behind them.
#include "fuzz/file_fuzz.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_md5.h"
#include "utility/storage/bplustree.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace file_fuzz;

uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}

// The stash's primary header keeps its own digest (at 92); the region after it (the tree's
// header, the free list) is digested up to the end of the header blocks, and each block after
// them in its last 16 bytes.
void reseal(std::vector<uint8_t> &file) {
    if (file.size() < 128)
        return;
    sf_md5_buffer(&file[0], 92, &file[92]);
    const uint64_t B = le32(&file[4]), H = le32(&file[8]);
    if (B < 32 || H == 0 || H * B < 128 || H * B > file.size())
        return;
    sf_md5_buffer(&file[108], static_cast<uint32_t>(H * B - 16 - 108), &file[H * B - 16]);
    for (uint64_t at = H * B; at + B <= file.size(); at += B)
        sf_md5_buffer(&file[at], static_cast<uint32_t>(B - 16), &file[at + B - 16]);
}

// Walks the tree with one iterator, at most `limit` steps (a walk that never ends is a hang the
// tree must refuse itself; the bound only keeps a fault from stalling the fuzzer).
void walk(bplustree_t *tree, uint32_t style, uint32_t direction, const zr_block_t *key,
          zr_log_t *log) {
    bplustree_iterator_t *it = nullptr;
    zr_errstack_t *error = bplustree_iterator_create(tree, style, direction, key, log, &it);
    for (int steps = 0; error == nullptr && !bplustree_iterator_at_end(it); ++steps) {
        if (steps > 100000)
            abort();
        (void)bplustree_iterator_get_key(it);
        (void)bplustree_iterator_get_user_data(it);
        error = bplustree_iterator_step(it, log);
    }
    drop(error);
    if (it != nullptr)
        bplustree_iterator_destroy(it);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    const uint32_t word = le32(data);
    uint32_t n = word & 0x7FFFFFFF;
    data += 4;
    size -= 4;
    if (n > size)
        n = static_cast<uint32_t>(size);
    static const std::string name = scratch("fuzz_bplustree");
    std::vector<uint8_t> file(data, data + n);
    if ((word & 0x80000000) != 0)
        reseal(file);
    write_all(name + ".dat", file.data(), file.size());
    write_all(name + "_journal.dat", data + n, size - n);

    static zr_log_t *log = zr_log_create(nullptr, "fuzz", nullptr);
    bplustree_t *tree = nullptr;
    zr_errstack_t *error = bplustree_open(&tree, nullptr, name.c_str(), 0, 3, 5, "fuzz", log);
    if (error != nullptr) {
        if (tree != nullptr)
            abort();
        drop(error);
        return 0;
    }
    uint64_t count = 0;
    drop(bplustree_verify(tree, log, &count));
    drop(bplustree_count(tree, log, &count));
    zr_block_t *last = nullptr;
    drop(bplustree_get_last_key(tree, log, &last));
    walk(tree, BPLUSTREE_ITERATE_ALL, 0, nullptr, log);
    walk(tree, BPLUSTREE_ITERATE_DISTINCT_KEYS, 0, nullptr, log);
    if (last != nullptr) {
        walk(tree, BPLUSTREE_ITERATE_ONE_KEY, 0, last, log);
        walk(tree, BPLUSTREE_ITERATE_ONE_KEY, 1, last, log);
        zr_block_destroy(last);
    }

    const uint32_t K = bplustree_get_key_width(tree), U = bplustree_get_user_data_width(tree);
    std::string key(K, '\0'), user(U, '\x5A');
    zr_block_t kb{reinterpret_cast<uint8_t *>(key.data()), K};
    zr_block_t ub{reinterpret_cast<uint8_t *>(user.data()), U};
    for (uint32_t i = 0; i < 6; ++i) {
        key[0] = static_cast<char>(i * 37);
        uint32_t inserted = 0, serial = 0;
        drop(bplustree_insert(tree, &kb, U == 0 ? nullptr : &ub, i, log, &inserted, &serial));
    }
    for (uint32_t i = 0; i < 3; ++i) {
        key[0] = static_cast<char>(i * 74);
        uint64_t value = 0;
        drop(bplustree_delete(tree, &kb, 0, log, &value));
    }
    drop(bplustree_verify(tree, log, &count));
    drop(bplustree_close(tree, log, nullptr));
    return 0;
}
