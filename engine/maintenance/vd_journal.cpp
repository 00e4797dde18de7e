// Journal files: reading, packing, syncing and cutting back, and the compacted queries.
//
// A sync makes its new logs durable before it writes the header that chains over them, and a
// cut writes the fresh header before it drops the logs, so that after any crash the header's
// chain digest equals that of some prefix of the logs in the file. Reading accepts that prefix;
// blocks after it are what a crash left of a later sync, and the next sync overwrites them.
#include "engine/maintenance/vd_journal.h"

#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

namespace {

// Keeps a record on disk of which tags and clusters are open. Add calls append to the in-memory
// entries array and raise unsynced; an open is synced at once, while a close waits for a later
// sync. A sync packs the unsynced tail of the array into blocks behind the first log_count logs,
// rewrites block 0, and compacts the array if a close was added. When compaction leaves nothing,
// the file is cut to its header instead. Opening replays the file into the array, and queries
// compact a copy, so they change nothing.
constexpr int32_t MD5_FUNCTION = 9;
constexpr uint8_t FILLER = 0xF1;
constexpr uint32_t LOG_SPACE = VD_JOURNAL_TRAILER - 1; // after the entry count
constexpr uint32_t ENTRY_HEAD = 10;                    // action, type, sequence number

using entries_t = std::vector<vd_journal_entry_t>;

// The file's bytes on disk, in the pool's statistics when the journal has them.
void charge(vd_journal_t *journal, zr_log_t *log, int64_t bytes) {
    // Cuts pass a negative count, so only zero is skipped.
    if (journal->statistics != nullptr && bytes != 0)
        vd_statistics_add(journal->statistics, log, VD_STAT_DISK, bytes);
}

zr_errstack_t *corrupt(const char *reference) {
    zr_errstack_t *error = zr_errstack_create(6, "Internal reference #%s.", reference);
    zr_errstack_add(error, "The journal file is corrupt.");
    return error;
}

// The error is returned as well, for the case where the assertion does not stop the program.
zr_errstack_t *programming_error(const char *text) {
    ZR_ASSERT_FAIL("%s", text);
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", text);
}

// Packed size: 14 bytes for a cluster, tag_width + 10 for a tag. The 495 bytes of a log thus hold
// 35 clusters, or 19 tags of 16 bytes. The width comes from the settings and is not stored in the
// file, so logs with tags read back correctly only under the tag length they were written with.
uint32_t entry_size(const vd_journal_t *journal, const vd_journal_entry_t &entry) {
    return entry.type == VD_JOURNAL_TAG ? journal->tag_width + ENTRY_HEAD : ENTRY_HEAD + 4;
}

// Type, then key (tags as unsigned bytes, a prefix first; clusters by number), then sequence.
int compare_key(const vd_journal_entry_t &a, const vd_journal_entry_t &b) {
    if (a.type != b.type)
        return a.type < b.type ? -1 : 1;
    if (a.type == VD_JOURNAL_TAG)
        return zr_block_memory_compare(a.tag.data, a.tag.width, b.tag.data, b.tag.width);
    return a.cluster == b.cluster ? 0 : a.cluster < b.cluster ? -1 : 1;
}

bool sorts_before(const vd_journal_entry_t &a, const vd_journal_entry_t &b) {
    // The sequence number decides only between entries of one key, so each key's opens and closes
    // are replayed in numbered order.
    int c = compare_key(a, b);
    return c != 0 ? c < 0 : a.sequence < b.sequence;
}

entries_t entries_of(const vd_journal_t *journal) {
    uint32_t n = zr_array_count(journal->entries);
    entries_t out(n);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = *static_cast<const vd_journal_entry_t *>(zr_array_get(journal->entries, i));
    return out;
}

// Leaves unsynced alone, so the caller must see that it still fits the new contents.
void set_entries(vd_journal_t *journal, const entries_t &entries) {
    zr_array_clear(journal->entries);
    if (!entries.empty())
        zr_array_append_many(journal->entries, entries.data(),
                             static_cast<uint32_t>(entries.size()));
}

// Inside each group of one key, a close cancels the entry before it, or only itself when
// nothing precedes it: what is left are the opens that no later close cancelled.
entries_t compacted(entries_t entries) {
    std::sort(entries.begin(), entries.end(), sorts_before);
    entries_t out;
    size_t group = 0; // where the current key's entries start in out
    for (size_t i = 0; i < entries.size(); ++i) {
        // Sorting has put equal keys side by side, so comparing neighbours finds where a group
        // begins.
        if (i == 0 || compare_key(entries[i - 1], entries[i]) != 0)
            group = out.size();
        // Take open 7, open 7, close 7, close 9. The close of 7 pops the second open and leaves
        // the first; the close of 9 finds out no longer than group and is dropped, where popping
        // without that test would remove the open of 7.
        if (entries[i].action == VD_JOURNAL_CLOSE) {
            if (out.size() > group)
                out.pop_back();
        } else {
            out.push_back(entries[i]);
        }
    }
    return out;
}

// Lowest byte first, by shifts, so the file does not depend on the machine's byte order: 0x0102 is
// stored as 02 01 and six zeros.
void put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_u64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Returns the bytes written so that the caller can step to the next entry. It does not check for
// room: the layout in vd_journal_sync must have reserved entry_size bytes, and pack has to write
// exactly that many.
uint32_t pack(const vd_journal_t *journal, const vd_journal_entry_t &entry, uint8_t *out) {
    out[0] = entry.action;
    out[1] = entry.type;
    put_u64(out + 2, entry.sequence);
    if (entry.type == VD_JOURNAL_TAG) {
        memcpy(out + ENTRY_HEAD, entry.tag.data, journal->tag_width);
        return ENTRY_HEAD + journal->tag_width;
    }
    for (int i = 0; i < 4; ++i)
        out[ENTRY_HEAD + i] = static_cast<uint8_t>(entry.cluster >> (8 * i));
    return ENTRY_HEAD + 4;
}

// One log block's entries, appended to out. The block's MD5 has been checked already, so a
// failure here is a file written by something else, or damage that kept the MD5 whole.
zr_errstack_t *unpack_log(const vd_journal_t *journal, const uint8_t *block, entries_t &out) {
    uint32_t count = block[0], at = 1;
    for (uint32_t i = 0; i < count; ++i) {
        // The head must lie before the trailer before it is read. After 35 clusters at is 491, so
        // a count of 36 fails here, as 501 exceeds 496.
        if (at + ENTRY_HEAD > VD_JOURNAL_TRAILER)
            return corrupt("6A0C3E41");
        vd_journal_entry_t entry{};
        entry.action = block[at];
        entry.type = block[at + 1];
        // Checked before entry_size, which would take any type other than a tag for a cluster.
        if (entry.action > VD_JOURNAL_CLOSE || entry.type > VD_JOURNAL_CLUSTER)
            return corrupt("6A0C3E40");
        entry.sequence = get_u64(block + at + 2);
        uint32_t size = entry_size(journal, entry);
        if (at + size > VD_JOURNAL_TRAILER)
            return corrupt("6A0C3E41");
        if (entry.type == VD_JOURNAL_TAG) {
            vd_blob_tag_initialise(&entry.tag, block + at + ENTRY_HEAD, journal->tag_width);
        } else {
            vd_blob_tag_initialise(&entry.tag, nullptr, 0);
            const uint8_t *p = block + at + ENTRY_HEAD;
            // The top byte is widened to unsigned first, because shifting an int by 24 could run
            // into its sign bit.
            entry.cluster = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
        }
        out.push_back(entry);
        at += size;
    }
    return nullptr;
}

// Whole blocks, aligned to the block size and freed on every return path. Copying is forbidden
// because two owners would free the same memory twice.
struct aligned_buffer {
    uint8_t *p;
    explicit aligned_buffer(uint32_t blocks)
        : p(static_cast<uint8_t *>(
              zr_mem_aligned_alloc(blocks * VD_JOURNAL_BLOCK, VD_JOURNAL_BLOCK))) {}
    ~aligned_buffer() { zr_mem_aligned_free(p); }
    aligned_buffer(const aligned_buffer &) = delete;
    aligned_buffer &operator=(const aligned_buffer &) = delete;
};

// Block 0 holds the magic in bytes 0 to 3, the version in 4 and 5, the chain digest in 6 to 21,
// filler up to 495, and then its own MD5. It is synced before returning, which truncate_file and
// vd_journal_sync rely on for their ordering. It does not touch log_count or the chain; those are
// the caller's to update.
zr_errstack_t *write_header(vd_journal_t *journal, zr_log_t *log, const uint8_t *chain_digest) {
    aligned_buffer block(1);
    memset(block.p, FILLER, VD_JOURNAL_BLOCK);
    for (int i = 0; i < 4; ++i)
        block.p[i] = static_cast<uint8_t>(VD_JOURNAL_MAGIC >> (8 * i));
    block.p[4] = static_cast<uint8_t>(VD_JOURNAL_VERSION);
    block.p[5] = static_cast<uint8_t>(VD_JOURNAL_VERSION >> 8);
    memcpy(block.p + 6, chain_digest, 16);
    // Must come last, since it covers every byte set above, filler included.
    sf_md5_buffer(block.p, VD_JOURNAL_TRAILER, block.p + VD_JOURNAL_TRAILER);
    int64_t grown = 0;
    zr_errstack_t *error = vd_timed_disk_array_write_grow(journal->statistics, log, journal->file,
                                                          0, 1, block.p, &grown);
    charge(journal, log, grown);
    if (error == nullptr)
        error = vd_disk_array_sync_files(log, journal->file);
    return error;
}

// The digest of zero bytes, which is what a chain with no logs added answers. read_file therefore
// matches such a header before it reads a single log.
void empty_digest(uint8_t *digest) {
    static const uint8_t nothing = 0;
    sf_md5_buffer(&nothing, 0, digest);
}

// The fresh header first, then the cut: a crash between the two leaves a header of no logs
// before stale blocks, which reads as an empty journal.
zr_errstack_t *truncate_file(vd_journal_t *journal, zr_log_t *log) {
    uint8_t digest[16];
    empty_digest(digest);
    zr_errstack_t *error = write_header(journal, log, digest);
    if (error != nullptr)
        return error;
    // From here on the header on disk names no logs, so the in-memory state follows it even if the
    // cut below fails; the next sync then writes from block 1 again.
    sgf_reset(journal->chain);
    journal->log_count = 0;
    journal->next_sequence = 0;
    uint64_t released = 0;
    // Keeps one block, the header.
    error = vd_timed_disk_array_truncate(journal->statistics, log, journal->file, 1, &released);
    charge(journal, log, -static_cast<int64_t>(released));
    return error;
}

zr_errstack_t *read_block(vd_journal_t *journal, zr_log_t *log, uint64_t block, uint8_t *out) {
    uint64_t bytes = 0;
    uint32_t short_reads = 0; // not tolerated: a block the file does not hold whole is an error
    return vd_timed_disk_array_read(journal->statistics, log, journal->file, block, 1, &short_reads,
                                    out, &bytes);
}

bool block_md5_ok(const uint8_t *block) {
    uint8_t digest[16];
    sf_md5_buffer(block, VD_JOURNAL_TRAILER, digest);
    return memcmp(digest, block + VD_JOURNAL_TRAILER, 16) == 0;
}

// Replays the file into the entries array, closes included, and leaves the chain and log_count
// describing the accepted logs. It expects a chain to which nothing has been added. Any failure
// returns before log_count and the entries are set.
zr_errstack_t *read_file(vd_journal_t *journal, zr_log_t *log) {
    uint64_t blocks = vd_disk_array_block_count(journal->file);
    aligned_buffer block(1);
    if (blocks == 0) {
        return corrupt("59FDD5CA");
    }
    if (zr_errstack_t *error = read_block(journal, log, 0, block.p)) {
        zr_errstack_destroy(error);
        return corrupt("59FDD5CA");
    }
    if (!block_md5_ok(block.p))
        return corrupt("F7447DB1");
    uint32_t magic = block.p[0] | block.p[1] << 8 | block.p[2] << 16 | uint32_t{block.p[3]} << 24;
    // The old magic has no version field, so it stands for version 1; with the current magic the
    // version is read from bytes 4 and 5.
    uint32_t version = 1;
    if (magic == VD_JOURNAL_MAGIC)
        version = block.p[4] | block.p[5] << 8;
    else if (magic != VD_JOURNAL_MAGIC_OLD)
        return zr_errstack_create(6, "Internal reference #EB3CEDAB.");
    if (version > VD_JOURNAL_VERSION) {
        zr_errstack_t *error = zr_errstack_create(10004, "Unknown journal file format.");
        zr_errstack_add(error, "You need a newer version of this program to read this Vollerand.");
        return error;
    }
    uint8_t header_digest[16];
    memcpy(header_digest, block.p + 6, 16);
    uint64_t count = blocks - 1;
    if (count > UINT32_MAX)
        return corrupt("1A1A1430");

    // Version 2: the logs up to the first prefix whose chain equals the header's. Version 1
    // headers carry no chain: every log must read.
    entries_t entries;
    uint64_t accepted = count;
    bool matched = false;
    // The digest is compared before the next block is read, so a damaged block behind the accepted
    // prefix does no harm. With 5 log blocks and a header chained over 2, k = 0 and k = 1 miss, k
    // = 2 matches with block 3 unread, and 3 blocks are ignored.
    for (uint64_t k = 0;; ++k) {
        if (version == 2 && memcmp(sgf_answer(journal->chain), header_digest, 16) == 0) {
            accepted = k;
            matched = true;
            break;
        }
        if (k == count)
            break;
        if (zr_errstack_t *error = read_block(journal, log, k + 1, block.p)) {
            zr_errstack_destroy(error);
            return corrupt("E9193E1D");
        }
        if (!block_md5_ok(block.p))
            return corrupt("DB5BB5A5");
        // The chain runs over the trailers alone, as each one already stands for its block. It is
        // built for version 1 files too, so the next header written, which is version 2, covers
        // their logs.
        sgf_add(journal->chain, block.p + VD_JOURNAL_TRAILER, 16);
        if (zr_errstack_t *error = unpack_log(journal, block.p, entries))
            return error;
    }
    if (version == 2 && !matched)
        return corrupt("1A1B1430");
    if (accepted < count)
        VD_LOG(log, ZR_LOG_WARNING,
               "The journal file holds %" PRIu64 " log blocks that were never committed; they "
               "are ignored and will be overwritten.",
               count - accepted);
    // The next sync writes at log_count + 1, directly behind the accepted logs.
    journal->log_count = accepted;
    set_entries(journal, entries);
    return nullptr;
}

// Reduces the replayed entries to those still open, in memory only; the file keeps its logs. New
// entries are numbered above the survivors, so they sort behind them: with 3 and 8 left, the next
// number is 9.
void prepare(vd_journal_t *journal) {
    entries_t entries = compacted(entries_of(journal));
    uint64_t highest = 0;
    for (const auto &e : entries)
        highest = std::max(highest, e.sequence);
    journal->next_sequence = entries.empty() ? 0 : highest + 1;
    set_entries(journal, entries);
}

// Puts one entry at the end of the array, where the unsynced ones must stay together. A tag is
// taken at the journal's tag_width, whatever width it carries itself, because that is the width
// pack writes.
void add_entry(vd_journal_t *journal, uint8_t action, uint8_t type, uint32_t cluster,
               const vd_blob_tag_t *tag) {
    vd_journal_entry_t entry{};
    entry.action = action;
    entry.type = type;
    entry.cluster = cluster;
    if (tag != nullptr)
        vd_blob_tag_initialise(&entry.tag, tag->data, journal->tag_width);
    else
        vd_blob_tag_initialise(&entry.tag, nullptr, 0);
    entry.sequence = journal->next_sequence++;
    zr_array_append(journal->entries, &entry);
    ++journal->unsynced;
    // Only a close can cancel something, so opens alone do not ask for compaction.
    if (action == VD_JOURNAL_CLOSE)
        journal->compaction_needed = true;
}

// An open that did not reach the disk is taken back, so that the journal stays as it was.
void drop_last(vd_journal_t *journal, uint32_t n) {
    uint32_t count = zr_array_count(journal->entries);
    zr_array_set_count(journal->entries, count - n);
    journal->unsynced -= n;
    journal->next_sequence -= n;
}

bool cluster_array_ok(const zr_array_t *clusters) {
    if (clusters != nullptr && zr_array_element_size(clusters) == 4)
        return true;
    ZR_ASSERT_FAIL("Array is wrong type.");
    return false;
}

} // namespace

// The guards sit at both ends of the structure and catch a wrong pointer, an overwrite, or a
// journal already destroyed.
void vd_journal_check(const vd_journal_t *journal, uint32_t) {
    if (journal == nullptr)
        ZR_ASSERT_FAIL("Journal is NULL.");
    else if (journal->head_guard != VD_JOURNAL_HEAD)
        ZR_ASSERT_FAIL("Journal mag1.");
    else if (journal->tail_guard != VD_JOURNAL_TAIL)
        ZR_ASSERT_FAIL("Journal mag2.");
}

zr_errstack_t *vd_journal_create(const char *path, zr_log_t *log, const vd_settings_t *settings,
                                 vd_statistics_t *statistics, bool create_only,
                                 vd_journal_t **out) {
    *out = nullptr;
    auto *journal = static_cast<vd_journal_t *>(zr_mem_alloc(sizeof(vd_journal_t)));
    // Zeroing leaves the file NULL and all counters at 0, so the failure path below can destroy a
    // journal that was only partly set up.
    memset(static_cast<void *>(journal), 0, sizeof *journal);
    journal->head_guard = VD_JOURNAL_HEAD;
    journal->tail_guard = VD_JOURNAL_TAIL;
    journal->statistics = statistics;
    journal->tag_width = vd_settings_get_blob_tag_length(settings);
    // Rounded up to whole blocks: a setting of 1000 bytes gives 2.
    journal->max_blocks = misc_divide_round_up64(
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_JOURNAL_FILE_SIZE)),
        VD_JOURNAL_BLOCK);
    journal->entries = zr_array_create(sizeof(vd_journal_entry_t));
    journal->chain = sgf_create(MD5_FUNCTION);

    uint32_t exists = 0, created = 0, incomplete = 0;
    bool made = false;
    zr_errstack_t *error = vd_timed_disk_array_exists(statistics, log, path, "", 1, &exists);
    if (error == nullptr && exists == 0) {
        error = vd_timed_disk_array_create(statistics, log, path, "", 1, 1, VD_JOURNAL_BLOCK,
                                           journal->max_blocks, &created);
        if (error == nullptr)
            made = true;
    }
    if (error == nullptr)
        error = vd_timed_disk_array_open(statistics, log, &journal->file, path, "", 1, 0, 1,
                                         VD_JOURNAL_BLOCK, 0, 0, &incomplete);
    // The new file is charged with what it holds once the open has settled it: the open cuts
    // the blocks of zeros the creation sized it with, so charging the creation's size would
    // count bytes the pool never keeps.
    if (error == nullptr && made)
        charge(journal, log,
               static_cast<int64_t>(vd_disk_array_block_count(journal->file) * VD_JOURNAL_BLOCK));
    // A file without a block is a creation that a stop cut short before its header was
    // durable: it never held an entry, so it starts again as a new file.
    bool restart = error == nullptr && !made && vd_disk_array_block_count(journal->file) == 0;
    if (restart)
        VD_LOG(log, ZR_LOG_WARNING, "The journal file %s is empty, starting it again.", path);
    // A new or restarted file gets a header of no logs, so a later open finds a valid empty
    // journal.
    if (error == nullptr && (made || restart)) {
        uint8_t digest[16];
        empty_digest(digest);
        error = write_header(journal, log, digest);
        if (error != nullptr) {
            error = zr_errstack_keep_first(
                error, vd_timed_disk_array_close(statistics, log, journal->file));
            // The file is already closed here; clearing the pointer keeps vd_journal_destroy from
            // closing it a second time.
            journal->file = nullptr;
        }
    }
    // Only a file this call created is deleted; one that existed before stays, even when it cannot
    // be read.
    if (error != nullptr && made)
        error =
            zr_errstack_keep_first(error, vd_timed_disk_array_delete(statistics, log, path, "", 1));
    // With create_only the contents are not looked at, which lets vd_journal_reset_file work on a
    // file that would fail to read.
    if (error == nullptr && !create_only) {
        if (incomplete != 0)
            VD_LOG(log, ZR_LOG_WARNING, "The journal file is incomplete, using partial journal.");
        if (!made && !restart)
            error = read_file(journal, log);
    }
    if (error != nullptr) {
        // Passing no_sync keeps a half-built journal from writing to the file. An error from
        // closing is discarded in favour of the first one, and the caller's pointer stays NULL.
        zr_errstack_t *closing = vd_journal_destroy(journal, log, true);
        if (closing != nullptr)
            zr_errstack_destroy(closing);
        return error;
    }
    *out = journal;
    return nullptr;
}

// With no_prepare the entries stay exactly as replayed, closes included.
zr_errstack_t *vd_journal_open(const char *path, zr_log_t *log, const vd_settings_t *settings,
                               vd_statistics_t *statistics, bool no_prepare,
                               vd_journal_t **journal) {
    zr_errstack_t *error = vd_journal_create(path, log, settings, statistics, false, journal);
    if (error == nullptr && !no_prepare)
        prepare(*journal);
    return error;
}

// Frees the journal even when the last sync or the close fails, so the caller must not use it
// again whatever is returned. NULL is accepted.
zr_errstack_t *vd_journal_destroy(vd_journal_t *journal, zr_log_t *log, bool no_sync) {
    if (journal == nullptr)
        return nullptr;
    vd_journal_check(journal, 0);
    zr_errstack_t *error = nullptr;
    if (!no_sync && journal->file != nullptr) {
        // Buffered closes are written out here. With none pending, logs whose entries cancel each
        // other out are cut away, as can happen with a file that was just opened.
        if (journal->unsynced != 0)
            error = vd_journal_sync(journal, log, false);
        else if (journal->log_count != 0 && vd_journal_is_empty(journal))
            error = truncate_file(journal, log);
    }
    error = zr_errstack_keep_first(
        error, vd_timed_disk_array_close(journal->statistics, log, journal->file));
    zr_array_destroy(journal->entries);
    sgf_destroy(journal->chain);
    // Changed before the memory is freed, so that vd_journal_check can tell a destroyed journal
    // from a live one.
    journal->head_guard = VD_JOURNAL_HEAD_DEAD;
    journal->tail_guard = VD_JOURNAL_TAIL_DEAD;
    zr_mem_free(journal);
    return error;
}

// Makes all unsynced entries durable, or cuts the file if nothing is left open. The flag is
// ignored: the files are synced either way. On failure the entries and unsynced stay, so the same
// entries can be tried again.
zr_errstack_t *vd_journal_sync(vd_journal_t *journal, zr_log_t *log, bool) {
    vd_journal_check(journal, 0);
    if (journal->unsynced == 0)
        return programming_error("Nothing to sync!");
    entries_t all = entries_of(journal);
    const size_t first = all.size() - journal->unsynced;

    // Lay the unsynced entries out in logs; an entry never spans two.
    std::vector<std::vector<size_t>> logs(1);
    uint32_t free_bytes = LOG_SPACE;
    for (size_t i = first; i < all.size(); ++i) {
        uint32_t size = entry_size(journal, all[i]);
        // The count is stored in one byte, hence 255. Space runs out sooner, since entries of at
        // least 10 bytes fit 49 times at most. For 40 clusters, 35 go into the first log and 5
        // into the second.
        if (size > free_bytes || logs.back().size() == 255) {
            logs.emplace_back();
            free_bytes = LOG_SPACE;
        }
        logs.back().push_back(i);
        free_bytes -= size;
    }
    const auto n = static_cast<uint32_t>(logs.size());
    aligned_buffer buffer(n);
    // The new trailers are added to a clone, so that after a failed write the journal's own chain
    // still describes the logs it counts.
    sgf_t *chain = sgf_clone(journal->chain);
    for (uint32_t l = 0; l < n; ++l) {
        uint8_t *block = buffer.p + size_t{l} * VD_JOURNAL_BLOCK;
        memset(block, FILLER, VD_JOURNAL_BLOCK);
        block[0] = static_cast<uint8_t>(logs[l].size());
        uint32_t at = 1;
        for (size_t i : logs[l])
            at += pack(journal, all[i], block + at);
        sf_md5_buffer(block, VD_JOURNAL_TRAILER, block + VD_JOURNAL_TRAILER);
        sgf_add(chain, block + VD_JOURNAL_TRAILER, 16);
    }
    entries_t kept = journal->compaction_needed ? compacted(all) : all;

    zr_errstack_t *error = nullptr;
    // Nothing is open any more, so the packed logs are not written at all; cutting the file
    // records the same state.
    if (kept.empty()) {
        error = truncate_file(journal, log);
    } else {
        int64_t grown = 0;
        // Block 0 is the header, so with 3 logs in the file 2 new ones go to blocks 4 and 5.
        error = vd_timed_disk_array_write_grow(journal->statistics, log, journal->file,
                                               journal->log_count + 1, n, buffer.p, &grown);
        charge(journal, log, grown);
        // The logs are durable before the header that chains over them is written.
        if (error == nullptr)
            error = vd_disk_array_sync_files(log, journal->file);
        if (error == nullptr)
            error = write_header(journal, log, sgf_answer(chain));
        if (error == nullptr) {
            // After the swap, chain holds the old state and is destroyed below; on failure it is
            // the unused clone.
            std::swap(journal->chain, chain);
            journal->log_count += n;
        }
    }
    sgf_destroy(chain);
    if (error != nullptr)
        return error;
    // Memory now holds the compacted entries, while the file still has every log since the last
    // cut.
    set_entries(journal, kept);
    journal->unsynced = 0;
    journal->compaction_needed = false;
    return nullptr;
}

// For callers that may have nothing pending, which vd_journal_sync itself treats as a programming
// error.
zr_errstack_t *vd_journal_sync_if_needed(vd_journal_t *journal, zr_log_t *log,
                                         bool with_file_sync) {
    vd_journal_check(journal, 0);
    return journal->unsynced == 0 ? nullptr : vd_journal_sync(journal, log, with_file_sync);
}

// The sync also carries any closes buffered earlier. They become durable together with this open,
// in the order they were added.
zr_errstack_t *vd_journal_add_open_blob(vd_journal_t *journal, zr_log_t *log,
                                        const vd_blob_tag_t *tag) {
    vd_journal_check(journal, 0);
    add_entry(journal, VD_JOURNAL_OPEN, VD_JOURNAL_TAG, 0, tag);
    zr_errstack_t *error = vd_journal_sync(journal, log, true);
    if (error != nullptr)
        drop_last(journal, 1);
    return error;
}

zr_errstack_t *vd_journal_add_open_clusters(vd_journal_t *journal, zr_log_t *log,
                                            const zr_array_t *clusters) {
    vd_journal_check(journal, 0);
    if (!cluster_array_ok(clusters))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Array is wrong type.");
    uint32_t n = zr_array_count(clusters);
    // Returning here leaves buffered closes alone and avoids a sync that might have nothing to
    // write.
    if (n == 0)
        return nullptr;
    for (uint32_t i = 0; i < n; ++i)
        add_entry(journal, VD_JOURNAL_OPEN, VD_JOURNAL_CLUSTER,
                  *static_cast<const uint32_t *>(zr_array_get(clusters, i)), nullptr);
    // One sync for the whole batch, so its entries share log blocks and a single header write; if
    // it fails, all n are taken back.
    zr_errstack_t *error = vd_journal_sync(journal, log, true);
    if (error != nullptr)
        drop_last(journal, n);
    return error;
}

// Does not check that the tag is open; a close without a matching open disappears in compaction.
// Until a sync, a crash brings the tag back as open.
zr_errstack_t *vd_journal_add_close_blob(vd_journal_t *journal, const vd_blob_tag_t *tag) {
    vd_journal_check(journal, 0);
    add_entry(journal, VD_JOURNAL_CLOSE, VD_JOURNAL_TAG, 0, tag);
    return nullptr;
}

zr_errstack_t *vd_journal_add_close_cluster(vd_journal_t *journal, uint32_t cluster) {
    vd_journal_check(journal, 0);
    add_entry(journal, VD_JOURNAL_CLOSE, VD_JOURNAL_CLUSTER, cluster, nullptr);
    return nullptr;
}

zr_errstack_t *vd_journal_add_close_clusters(vd_journal_t *journal, const zr_array_t *clusters) {
    vd_journal_check(journal, 0);
    if (!cluster_array_ok(clusters))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Array is wrong type.");
    for (uint32_t i = 0; i < zr_array_count(clusters); ++i)
        add_entry(journal, VD_JOURNAL_CLOSE, VD_JOURNAL_CLUSTER,
                  *static_cast<const uint32_t *>(zr_array_get(clusters, i)), nullptr);
    return nullptr;
}

// Forgets buffered closes along with everything else. The entries are gone from memory even if the
// cut returns an error.
zr_errstack_t *vd_journal_clear(vd_journal_t *journal, zr_log_t *log) {
    vd_journal_check(journal, 0);
    zr_array_clear(journal->entries);
    journal->unsynced = 0;
    journal->compaction_needed = false;
    return truncate_file(journal, log);
}

// Closes not yet synced count too, so a tag can be reported closed while the file still has it
// open. Each call sorts a copy of all entries, which matters when asking about many tags.
bool vd_journal_is_blob_open(const vd_journal_t *journal, const vd_blob_tag_t *tag) {
    vd_journal_check(journal, 0);
    for (const auto &e : compacted(entries_of(journal)))
        if (e.type == VD_JOURNAL_TAG &&
            zr_block_memory_compare(e.tag.data, e.tag.width, tag->data, journal->tag_width) == 0)
            return true;
    return false;
}

bool vd_journal_is_cluster_open(const vd_journal_t *journal, uint32_t cluster) {
    vd_journal_check(journal, 0);
    for (const auto &e : compacted(entries_of(journal)))
        if (e.type == VD_JOURNAL_CLUSTER && e.cluster == cluster)
            return true;
    return false;
}

namespace {

// One element per distinct key of the given type that has an open entry, in key order.
zr_array_t *distinct_open(const vd_journal_t *journal, uint8_t type, uint32_t element_size,
                          const void *(*element)(const vd_journal_entry_t &)) {
    vd_journal_check(journal, 0);
    zr_array_t *out = zr_array_create(element_size);
    entries_t open = compacted(entries_of(journal));
    // Compaction keeps several opens of one key, but side by side, so comparing with the previous
    // entry removes repeats: 7, 7, 9 gives 7, 9.
    for (size_t i = 0; i < open.size(); ++i)
        if (open[i].type == type && (i == 0 || compare_key(open[i - 1], open[i]) != 0))
            zr_array_append(out, element(open[i]));
    return out;
}

} // namespace

zr_array_t *vd_journal_get_open_blobs(const vd_journal_t *journal) {
    return distinct_open(journal, VD_JOURNAL_TAG, sizeof(vd_blob_tag_t),
                         [](const vd_journal_entry_t &e) -> const void * { return &e.tag; });
}

zr_array_t *vd_journal_get_open_clusters(const vd_journal_t *journal) {
    return distinct_open(journal, VD_JOURNAL_CLUSTER, sizeof(uint32_t),
                         [](const vd_journal_entry_t &e) -> const void * { return &e.cluster; });
}

// True when nothing is left open, even if the file still holds logs.
bool vd_journal_is_empty(const vd_journal_t *journal) {
    vd_journal_check(journal, 0);
    return compacted(entries_of(journal)).empty();
}

// Counts the header as a block: with max_blocks at 8, 7 logs still fit and 8 make it full. The add
// and sync calls do not test this, so keeping to the limit is up to the caller.
bool vd_journal_is_full(const vd_journal_t *journal) {
    vd_journal_check(journal, 0);
    return journal->log_count + 1 > journal->max_blocks;
}

// The size of the file itself, so blocks ignored by read_file count as well.
uint64_t vd_journal_size(const vd_journal_t *journal) {
    vd_journal_check(journal, 0);
    return journal->file == nullptr ? 0 : vd_disk_array_size_bytes(journal->file);
}

// Leaves an empty journal at the path, creating the file if there is none. The old contents are
// dropped unread, and the journal is closed without a sync because the cut has already written
// everything.
zr_errstack_t *vd_journal_reset_file(const char *path, zr_log_t *log, const vd_settings_t *settings,
                                     vd_statistics_t *statistics) {
    vd_journal_t *journal = nullptr;
    zr_errstack_t *error = vd_journal_create(path, log, settings, statistics, true, &journal);
    if (error != nullptr)
        return error;
    error = truncate_file(journal, log);
    return zr_errstack_keep_first(error, vd_journal_destroy(journal, log, true));
}
