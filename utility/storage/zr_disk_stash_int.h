// What the disk stash's files share: codes, the header region's layout and the overflow records.
#pragma once

#include "utility/storage/zr_disk_stash.h"

#include <string>

namespace zr_disk_stash_int {

inline constexpr uint32_t DIGEST = 16;
inline constexpr uint32_t PRIMARY_DIGEST_AT = 92;
inline constexpr uint32_t PREAMBLE = 108; // fixed part of the journal preamble

std::string block_path(const char *name);
std::string journal_path(const char *name);

// The stash's codes for a file failure: 604 full device, 605 no resources, else the fallback.
zr_errstack_t *recode(zr_errstack_t *error, uint32_t fallback);
zr_errstack_t *corrupt(const char *format, ...) ZR_PRINTF(1, 2);

// Writes the primary header (version, B, H, U, block count, its MD5) at the start of region.
void put_primary(uint8_t *region, uint32_t version, uint32_t block_size, uint32_t header_blocks,
                 uint32_t user_header_length, uint64_t block_count);
// The free list and the extended-header MD5 into a header region of H x B bytes whose primary
// header and user header are in place.
void seal_header(uint8_t *region, uint32_t region_length, uint32_t user_header_length,
                 const zr_free_list_t *list);
// A free list in the first B - 16 bytes of a block and their MD5 in the last 16.
void put_overflow_block(uint8_t *block, uint32_t block_size, const zr_free_list_t *list);

// The header's view of a stash: what "opening from a header" reads and checks.
struct header_t {
    uint32_t version, block_size, header_blocks, user_header_length;
    uint64_t block_count;
};
// Checks the 108 primary bytes (MD5, magic, sizes): 601 with the text.
zr_errstack_t *read_primary(const uint8_t *bytes, header_t *header);

// The largest block count a stash with `on_disk` blocks in its file can have. Blocks past the
// file's end were never written, so each is free and listed: in the header's list or in an
// overflow list, which lives in a block of the file. A count beyond that is damage, and writing
// the blocks it names would fill the disk with zeros up to them.
uint64_t block_count_reach(uint32_t block_size, uint32_t header_blocks,
                           uint32_t user_header_length, uint64_t on_disk);

// Overflow records.
zr_disk_stash_overflow_t *overflow_first(const zr_disk_stash_t *stash);
zr_disk_stash_overflow_t *overflow_next(const zr_disk_stash_t *stash,
                                        const zr_disk_stash_overflow_t *record);
zr_disk_stash_overflow_t *overflow_last(const zr_disk_stash_t *stash);
zr_disk_stash_overflow_t *overflow_append(zr_disk_stash_t *stash, uint64_t block,
                                          zr_free_list_t *list, uint32_t modified);
zr_disk_stash_overflow_t *overflow_prepend(zr_disk_stash_t *stash, uint64_t block,
                                           zr_free_list_t *list, uint32_t modified);
void overflow_drop(zr_disk_stash_overflow_t *record);
void overflow_drop_all(zr_disk_stash_t *stash);
void overflow_check(const zr_disk_stash_overflow_t *record);
// The leading modified records: the k of a commit.
uint32_t overflow_modified_count(const zr_disk_stash_t *stash);

// Reads the chain ahead to the free target (after open, commit, apply, a new free target).
zr_errstack_t *read_ahead(zr_disk_stash_t *stash, iostat_t *iostat);

// The error a stash that must be reopened answers, or NULL.
zr_errstack_t *failed_state(const zr_disk_stash_t *stash);

// The journal cache: sized (contents kept) to n bytes, 512-byte aligned.
void size_journal_cache(zr_disk_stash_t *stash, uint32_t n);
void free_journal_cache(zr_disk_stash_t *stash);
// Reads and validates the journal into the cache (records of its overflow slots, its user
// blocks, the journal block count, the sequence); its user header copied when asked.
zr_errstack_t *read_journal(zr_disk_stash_t *stash, iostat_t *iostat, zr_block_t **user_header);

} // namespace zr_disk_stash_int
