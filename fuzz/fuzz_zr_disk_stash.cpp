// The disk stash over arbitrary block-file and journal bytes: an open (with the journal's header
// allowed), the journal applied, block reads, allocations and frees, and a commit. Whatever the
// bytes, every outcome is an error stack: no assertion (the default handler aborts), no
// over-read, no allocation sized by an unchecked field, no hang.
//
// Input: a 4-byte little-endian length n, then n bytes of block file, then the journal.
#include "fuzz/file_fuzz.h"
#include "utility/core/zr_log.h"
#include "utility/storage/zr_disk_stash.h"

#include <algorithm>
#include <cstdint>
#include <string>

using namespace file_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t n = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
    data += 4;
    size -= 4;
    if (n > size)
        n = static_cast<uint32_t>(size);
    static const std::string name = scratch("fuzz_zr_disk_stash");
    write_all(name + ".dat", data, n);
    write_all(name + "_journal.dat", data + n, size - n);

    static zr_log_t *log = zr_log_create(nullptr, "fuzz", nullptr);
    zr_disk_stash_t *stash = nullptr;
    zr_block_t *header = nullptr, *journal_header = nullptr;
    uint32_t existed = 0, used = 0;
    zr_errstack_t *error = zr_disk_stash_open(name.c_str(), 1, 64, 8, "fuzz", nullptr, log, &stash,
                                              &header, &existed, &used, &journal_header);
    if (error != nullptr) {
        if (stash != nullptr || header != nullptr)
            abort();
        drop(error);
        return 0;
    }
    drop(zr_disk_stash_apply_journal(stash, nullptr, log));
    const uint32_t B = zr_disk_stash_get_block_size(stash);
    std::string block(B, '\0');
    zr_block_t buffer{reinterpret_cast<uint8_t *>(block.data()), B};
    const uint64_t count = zr_disk_stash_get_block_count(stash);
    for (uint64_t i : {uint64_t{0}, uint64_t{1}, count / 2, count - 1, count})
        drop(zr_disk_stash_read_block(stash, nullptr, i, &buffer));
    uint64_t blocks[20] = {};
    for (uint64_t &b : blocks)
        drop(zr_disk_stash_allocate_block(stash, &b));
    for (int i = 0; i < 10; ++i)
        if (blocks[i] != 0)
            drop(zr_disk_stash_free_block(stash, blocks[i]));
    error = zr_disk_stash_prepare_journal(stash, 1);
    if (error == nullptr && blocks[15] != 0) {
        zr_block_t slot{};
        zr_disk_stash_set_user_block(stash, 0, blocks[15], &slot);
        std::fill(slot.address, slot.address + slot.length, 0x5A);
        error = zr_disk_stash_commit(stash, nullptr, log);
    }
    drop(error);
    zr_disk_stash_close(stash, nullptr, log);
    for (zr_block_t *b : {header, journal_header})
        if (b != nullptr)
            zr_block_destroy(b);
    return 0;
}
