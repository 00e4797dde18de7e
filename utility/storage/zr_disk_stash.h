// Disk stashes: numbered fixed-size blocks in one block file ("<name>.dat") whose header region
// holds the user's header and the main free list, with a journal ("<name>_journal.dat") that
// makes each commit of changed blocks atomic: the whole commit is written to the journal and
// synced, then in place. Free blocks live in the main free list and a chain of overflow lists
// kept in free blocks; only the front of the chain is held in memory. The B+ tree keeps one node
// per block.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_link.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_array_file.h"
#include "utility/storage/zr_free_list.h"

#include <cstdint>

inline constexpr uint32_t ZR_DISK_STASH_HEAD = 0xD703662D;
inline constexpr uint32_t ZR_DISK_STASH_TAIL = 0xE023C190;
inline constexpr uint32_t ZR_DISK_STASH_HEAD_DEAD = 0x28FC99D2;
inline constexpr uint32_t ZR_DISK_STASH_TAIL_DEAD = 0x1FDC3E6F;
inline constexpr uint32_t ZR_DISK_STASH_OVERFLOW_HEAD = 0x4FC4ED9C;
inline constexpr uint32_t ZR_DISK_STASH_OVERFLOW_TAIL = 0x9AD2E9A4;

// Error codes.
inline constexpr uint32_t ZR_DISK_STASH_CORRUPT = 601;
inline constexpr uint32_t ZR_DISK_STASH_WRITE_FAILED = 602;
inline constexpr uint32_t ZR_DISK_STASH_READ_FAILED = 603;
inline constexpr uint32_t ZR_DISK_STASH_DISK_FULL = 604;
inline constexpr uint32_t ZR_DISK_STASH_NO_RESOURCES = 605;

inline constexpr uint32_t ZR_DISK_STASH_PRIMARY_BYTES = 108;
inline constexpr uint32_t ZR_DISK_STASH_MIN_BLOCK = 72;
// The longest journal a stash reads back; a commit that would write a longer one fails first.
inline constexpr uint64_t ZR_DISK_STASH_JOURNAL_LIMIT = 104857600;

struct zr_disk_stash_overflow_t {
    uint32_t head_guard;
    zr_link_t link;
    uint64_t block;       // holds this list; never 0
    uint32_t modified;    // changed since the last commit
    zr_free_list_t *list; // NULL while the record only names the block
    uint32_t tail_guard;
};

struct zr_disk_stash_t {
    uint32_t head_guard;
    zr_block_t journal_cache; // 512-byte aligned, whole journal images
    uint32_t version;
    uint32_t journal_cache_peak;
    zr_array_t *user_blocks; // uint64_t, the user blocks of the pending commit
    zr_free_list_t *free_list;
    uint32_t free_target;
    zr_link_t overflows; // zr_disk_stash_overflow_t, in chain order
    uint64_t committed_block_count;
    uint64_t block_count;
    uint64_t journal_block_count;
    zr_array_file_t *journal;
    uint64_t sequence;
    zr_array_file_t *file;
    uint32_t growth;
    uint32_t header_blocks;
    uint32_t user_header_length;
    uint32_t journal_overflows; // k of the prepared commit
    zr_rope_t display_name;
    // Set when a commit failed once its journal was durable: the block file may hold part of it,
    // so every call but close answers this until the stash is reopened.
    zr_errstack_t *failed;
    // Why a journal present at open could not be read (NULL when it was read or absent).
    zr_errstack_t *journal_error;
    uint32_t tail_guard;
};

void zr_disk_stash_check(const zr_disk_stash_t *stash, uint32_t strength);

// The header blocks a stash of these sizes needs.
uint32_t zr_disk_stash_header_blocks(uint32_t user_header_length, uint32_t free_list_size,
                                     uint32_t block_size);
zr_errstack_t *zr_disk_stash_create(const char *name, const zr_block_t *user_header,
                                    uint32_t block_size, uint32_t free_list_size,
                                    uint64_t initial_blocks, iostat_t *iostat, uint64_t *size);
// Every out pointer and the log are required. The two user header blocks are new records the
// caller owns (the journal's NULL when there is no readable journal); *used_journal 1 when the
// header was corrupt and the journal's state was applied.
zr_errstack_t *zr_disk_stash_open(const char *name, uint32_t allow_journal_header,
                                  uint32_t free_target, uint32_t growth_increment,
                                  const char *display_name, iostat_t *iostat, zr_log_t *log,
                                  zr_disk_stash_t **out, zr_block_t **user_header,
                                  uint32_t *journal_existed, uint32_t *used_journal,
                                  zr_block_t **journal_user_header);
// Writes nothing: changes since the last commit are lost.
void zr_disk_stash_close(zr_disk_stash_t *stash, iostat_t *iostat, zr_log_t *log);
// An index outside [header blocks, block count) is 601.
zr_errstack_t *zr_disk_stash_read_block(zr_disk_stash_t *stash, iostat_t *iostat, uint64_t index,
                                        zr_block_t *buffer);
uint32_t zr_disk_stash_get_block_size(const zr_disk_stash_t *stash);
uint32_t zr_disk_stash_get_header_block_count(const zr_disk_stash_t *stash);
uint64_t zr_disk_stash_get_block_count(const zr_disk_stash_t *stash);
uint64_t zr_disk_stash_get_size(const zr_disk_stash_t *stash);
zr_errstack_t *zr_disk_stash_reconstruct(zr_disk_stash_t *stash, iostat_t *iostat);

// By name.
uint32_t zr_disk_stash_name_free(const char *name);
zr_errstack_t *zr_disk_stash_exists(const char *name, iostat_t *iostat, zr_log_t *log,
                                    uint32_t *exists);
zr_errstack_t *zr_disk_stash_get_size_by_name(const char *name, uint64_t *size);
void zr_disk_stash_delete(const char *name);
// Removes the new name's journal, then renames the block file and then the journal, the
// directory synced after each step, so that no crash leaves one stash's journal beside
// another's block file.
zr_errstack_t *zr_disk_stash_rename(const char *old_name, const char *new_name);

// A commit: prepare for m user blocks, write the user header and each user block into the
// journal cache, commit. No block is allocated or freed between the first and the last step.
zr_errstack_t *zr_disk_stash_prepare_journal(zr_disk_stash_t *stash, uint32_t user_blocks);
void zr_disk_stash_get_user_header(zr_disk_stash_t *stash, zr_block_t *header);
void zr_disk_stash_set_user_block(zr_disk_stash_t *stash, uint32_t i, uint64_t index,
                                  zr_block_t *block);
zr_errstack_t *zr_disk_stash_commit(zr_disk_stash_t *stash, iostat_t *iostat, zr_log_t *log);
// Brings the block file to the journal's commit; the stash then goes on from that state.
zr_errstack_t *zr_disk_stash_apply_journal(zr_disk_stash_t *stash, iostat_t *iostat, zr_log_t *log);
uint32_t zr_disk_stash_get_journal_cache_size(const zr_disk_stash_t *stash);
uint32_t zr_disk_stash_get_journal_cache_peak(const zr_disk_stash_t *stash);
// The journal length of a commit of k overflow lists and m user blocks.
uint64_t zr_disk_stash_journal_length(uint32_t block_size, uint32_t header_blocks, uint64_t k,
                                      uint64_t m);

// Free blocks; nothing is written before the next commit.
zr_errstack_t *zr_disk_stash_allocate_block(zr_disk_stash_t *stash, uint64_t *index);
zr_errstack_t *zr_disk_stash_free_block(zr_disk_stash_t *stash, uint64_t index);
zr_errstack_t *zr_disk_stash_set_free_target(zr_disk_stash_t *stash, uint32_t free_target,
                                             iostat_t *iostat, zr_log_t *log);
