// Strand maintenance: data recovery into a new heap swapped in by renames only, the index
// repairer that walks the data file for strands and fills a new index, and the widening of the
// index's user data.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"
#include "utility/storage/zr_latch.h"
#include "utility/storage/zr_storage_log.h"
#include "utility/storage/zr_strand_int.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <vector>

using namespace zr_strand_int;

// About 250,000 strands of the BLOB store's shapes.
size_t zr_strand_int::repairer_pending_limit = size_t{32} << 20;

// Both ends of a live repairer carry these values, and repairer_check compares them before a call
// uses any other field, so an overwritten record stops with an assertion instead of steering the
// scan.
inline constexpr uint32_t ZR_STRAND_REPAIRER_HEAD = 0x882BCFC2;
inline constexpr uint32_t ZR_STRAND_REPAIRER_TAIL = 0xA0C67F59;

// One pass over a data file. Creation leaves it at the first strand found; the caller reads that
// strand's data lists, may hand insert a key for it, then advances, until at_end is set. Destroy
// with commit puts the new index in place; without commit it throws the new index away.
struct zr_strand_repairer_t {
    uint32_t head_guard;
    std::string temp_index, index;
    uint32_t blocks_per_region, block_size;
    bplustree_t *tree;
    bool at_end;
    // First addresses found in the region scanned last. next_candidate is the entry the repairer
    // stands on, not the one after it; NULL makes advance scan the next region.
    zr_array_t *candidates; // uint64_t, or NULL
    uint32_t next_candidate;
    // Start of the next region to scan. It grows by whole regions, so it can end beyond length.
    uint64_t scan_position;
    zr_file_parallel_t *file;
    // File size taken once at creation and used as the fixed bound of the scan and of each read;
    // what is appended later is not visited.
    uint64_t length;
    uint64_t current;       // the data list to read next
    uint64_t first, second; // of the current strand
    zr_strand_system_t *system;
    bool tolerant;
    iostat_t *iostat;
    zr_counter_set_t *counters;
    // Second segments of the strands inserted, each with its strand's first address: during a
    // move's crash window two first lists link to the same later ones.
    std::unordered_map<uint64_t, uint64_t> seconds;
    // Strands found and not yet in the index, each key, user data and first address: the
    // index is built from them in key order, whole while they fit in the bound below.
    uint32_t key_width, user_data_width;
    std::vector<uint8_t> pending;
    bool filled; // an earlier batch is in the index already
    uint32_t tail_guard;
};

namespace {

// Holds a directory and a name so that data_path and index_path work without an open system. Its
// guards stay zero, so it is meant for the path functions alone, which check none.
struct paths_t {
    zr_strand_system_t s{};
    paths_t(const char *directory, const char *name) {
        s.directory = directory;
        s.name = name;
    }
    // Directory "db" or "db/" with file "x_rec_data.dat" gives "db/x_rec_data.dat" both times; an
    // empty directory gives the bare file name rather than "/x_rec_data.dat", which would point at
    // the root.
    std::string in(const std::string &file) const {
        const std::string &d = s.directory;
        if (d.empty())
            return file;
        return d.back() == '/' ? d + file : d + "/" + file;
    }
};

// For errors of the file layer. Disk full and lack of resources keep codes of their own whatever
// the caller was doing; anything else becomes `code`. NULL passes through, so a call's result can
// be wrapped directly.
zr_errstack_t *coded(zr_errstack_t *error, uint32_t code) {
    if (error != nullptr) {
        const uint32_t c = zr_errstack_get_code(error);
        zr_errstack_set_code(error, c == 50007   ? ZR_STRAND_DISK_FULL
                                    : c == 50010 ? ZR_STRAND_NO_RESOURCES
                                                 : code);
    }
    return error;
}

// Frees an error that nobody will see, either because an earlier one is being returned or because
// it comes from cleaning up. NULL is accepted, so a call's result can be passed straight in.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// The tests are chained so that the guards are read only through a pointer that is not NULL.
void repairer_check(const zr_strand_repairer_t *r) {
    if (r == nullptr)
        ZR_ASSERT_FAIL("NULL pointer.");
    else if (r->head_guard != ZR_STRAND_REPAIRER_HEAD)
        ZR_ASSERT_FAIL("Repairer Mag1.");
    else if (r->tail_guard != ZR_STRAND_REPAIRER_TAIL)
        ZR_ASSERT_FAIL("Repairer Mag2.");
}

// The open system's heap writes the links of its appends first, so that what is read from the
// file holds them; a heap that cannot is repaired from what its file holds.
void settle_heap(zr_strand_system_t *system, zr_log_t *log) {
    if (system == nullptr || system->heap == nullptr)
        return;
    if (zr_errstack_t *error = zr_disk_heap1_flush(system->heap, log)) {
        zr_storage_log_error(log, ZR_LOG_WARNING, error,
                             "Unable to flush %s heap before its repair.",
                             system->description.c_str());
        zr_errstack_destroy(error);
    }
}

// In tolerant mode a failed read is reported as failed data, the code that damaged data gets too,
// so the caller can treat both alike. Otherwise recode keeps read failures apart as
// ZR_STRAND_READ_FAILED.
zr_errstack_t *tolerant_code(const zr_strand_repairer_t *r, zr_errstack_t *error) {
    if (error != nullptr && r->tolerant &&
        zr_errstack_get_code(error) == ZR_DISK_HEAP1_READ_FAILED) {
        zr_errstack_set_code(error, ZR_STRAND_DATA_FAILED);
        return error;
    }
    return recode(error, ZR_STRAND_DATA_FAILED);
}

// The pending strands into the index in key order (the file's order among equal keys, so that
// serials follow it). The first batch into the empty index builds it bottom-up with full nodes;
// later batches are inserted.
zr_errstack_t *drain(zr_strand_repairer_t *r, zr_log_t *log) {
    // Pending records have a fixed width and no separators: key, user data, then the 8-byte first
    // address. With K = 16 and U = 4 a record is 28 bytes, its user data starts at 16 and its
    // address at 20, and 280 pending bytes make 10 records.
    const size_t K = r->key_width, U = r->user_data_width, size = K + U + 8;
    const size_t count = r->pending.size() / size;
    if (count == 0)
        return nullptr;
    const uint8_t *base = r->pending.data();
    // Indices are sorted instead of the records, so no record bytes move. The sort must be stable:
    // it compares keys alone, and equal keys have to stay in the order in which the scan met them.
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return memcmp(base + a * size, base + b * size, K) < 0;
    });
    // Only the first batch meets an empty tree, so only it may use the bottom-up build. The flag
    // is set before any work, so a batch that fails also rules out a second build.
    const bool build = !r->filled;
    r->filled = true;
    if (build)
        bplustree_rebuild_begin_packed(r->tree);
    zr_errstack_t *error = nullptr;
    // Serials restart at 1 for each new key. Keys found as A, B, A sort to A, A, B and get serials
    // 1, 2, 1. The build has to be told them; insert in later batches is not given one.
    uint32_t serial = 0;
    for (size_t i = 0; i < count && error == nullptr; ++i) {
        const uint8_t *e = base + size_t{order[i]} * size;
        // Both blocks borrow bytes inside `pending`, so the vector must not change until the loop
        // is done.
        zr_block_t key{const_cast<uint8_t *>(e), static_cast<uint32_t>(K)};
        zr_block_t user{const_cast<uint8_t *>(e + K), static_cast<uint32_t>(U)};
        // Copied with memcpy because a packed record can start at any byte, which may not be
        // aligned for a uint64_t.
        uint64_t first = 0;
        memcpy(&first, e + K + U, sizeof first);
        if (build) {
            const bool same = i > 0 && memcmp(base + size_t{order[i - 1]} * size, e, K) == 0;
            serial = same ? serial + 1 : 1;
            error =
                bplustree_rebuild_add(r->tree, &key, U == 0 ? nullptr : &user, serial, first, log);
        } else {
            uint32_t inserted = 0, given = 0;
            error = bplustree_insert(r->tree, &key, U == 0 ? nullptr : &user, first, log, &inserted,
                                     &given);
        }
    }
    // A build that was begun is ended even after a failed add. The first error is the one
    // returned; an error of the ending counts only when there was none before.
    if (build) {
        zr_errstack_t *ended = bplustree_rebuild_end(r->tree);
        if (error == nullptr)
            error = ended;
        else
            drop(ended);
    }
    // Emptied on failure as well, so a later drain does not offer the same records again. The
    // vector keeps its capacity for the next batch.
    r->pending.clear();
    return error;
}

} // namespace

// Builds the recovered heap under its own name, closes it, and only then touches the live file
// name by renaming. A failure before the renames leaves the data file as it was, and the new file
// is deleted.
zr_errstack_t *zr_strand_system_recover_data(const char *directory, const char *name,
                                             const char *description, bool tolerant,
                                             uint32_t block_size,
                                             const zr_disk_heap1_config_t *config, iostat_t *iostat,
                                             zr_strand_system_t *system, zr_log_t *log) {
    paths_t p(directory, name);
    const std::string data = data_path(&p.s), fresh = p.in(p.s.name + "_rec_data.dat"),
                      saved = p.in(p.s.name + "_saved_data.dat");
    zr_disk_heap1_config_t c{};
    if (config != nullptr)
        c = *config;
    // An open system's own configuration wins over the `config` argument. Raising the generation
    // makes its existing iterators stale before its data file is replaced.
    if (system != nullptr) {
        zr_strand_system_raise_generation(system);
        c = system->config;
        settle_heap(system, log);
    }
    uint64_t size = 0;
    zr_errstack_t *error = zr_disk_heap1_create(fresh.c_str(), iostat, block_size, &c, log, &size);
    zr_disk_heap1_t *heap = nullptr;
    if (error == nullptr)
        error = zr_disk_heap1_open(&heap, (std::string(description) + " heap").c_str(), &c, iostat,
                                   fresh.c_str(), log);
    if (error == nullptr) {
        error = zr_disk_heap1_repair(data.c_str(), heap, block_size, tolerant, log);
        // The close syncs the new file before any rename can name it.
        zr_errstack_t *closed = zr_disk_heap1_close(heap, log);
        if (error == nullptr)
            error = closed;
        else
            drop(closed);
    }
    // The new file is removed whichever step failed. It may not exist if creation failed, so the
    // result of the deletion is dropped and the first error is returned.
    if (error != nullptr) {
        drop(zr_wrapper_file_delete(iostat, nullptr, log, fresh.c_str(),
                                    static_cast<uint32_t>(fresh.size()), ZR_FT_FILE));
        return recode(error, ZR_STRAND_DATA_FAILED);
    }
    // Renames only, each followed by a directory sync (the file package's): the data file is
    // never missing but between the two renames of a first recovery, beside both copies.
    uint32_t exists = 0;
    bool data_saved = false;
    // A saved copy from an earlier recovery is kept, because the current data file may itself be a
    // recovered one. Then the first rename is left out and the second puts the new heap over the
    // data file.
    error = coded(file_exists(saved.c_str(), &exists), ZR_STRAND_DATA_EXISTS_FAILED);
    if (error == nullptr && exists == 0) {
        error = coded(
            zr_wrapper_file_rename(iostat, nullptr, log, data.c_str(), saved.c_str(), ZR_FT_FILE),
            ZR_STRAND_WRITE_FAILED);
        data_saved = error == nullptr;
    }
    if (error == nullptr) {
        error =
            zr_wrapper_file_rename(iostat, nullptr, log, fresh.c_str(), data.c_str(), ZR_FT_FILE);
        if (error != nullptr) {
            zr_errstack_add(error, "Unable to rename recovered data heap.");
            coded(error, ZR_STRAND_WRITE_FAILED);
        }
    }
    if (error == nullptr)
        return nullptr;
    // A data file renamed away goes back; when even that fails, the recovered heap stays beside
    // the saved copy, as a crash between the two renames leaves them.
    if (data_saved) {
        // Reached only if this call moved the data file away. With no saved copy before, the file
        // goes data to saved, the second rename fails, and this one brings it back. With an older
        // saved copy nothing was moved and nothing needs undoing.
        zr_errstack_t *back =
            zr_wrapper_file_rename(iostat, nullptr, log, saved.c_str(), data.c_str(), ZR_FT_FILE);
        if (back != nullptr) {
            drop(back);
            return error;
        }
    }
    // Here the data file is under its own name again, so the recovered heap is no longer needed.
    drop(zr_wrapper_file_delete(iostat, nullptr, log, fresh.c_str(),
                                static_cast<uint32_t>(fresh.size()), ZR_FT_FILE));
    return error;
}

// Prepares an empty temporary index, opens the data file for reading and moves to the first
// strand. A data file without strands is no error: the repairer is returned with at_end already
// set.
zr_errstack_t *zr_strand_repairer_create(
    zr_strand_repairer_t **out, const char *directory, const char *name, const char *description,
    uint32_t key_width, uint32_t user_data_width, uint32_t node_size, uint32_t leaf_cache_entries,
    uint32_t internal_cache_entries, uint32_t blocks_per_region, uint32_t block_size, bool tolerant,
    zr_strand_system_t *system, iostat_t *iostat, zr_log_t *log) {
    *out = nullptr;
    paths_t p(directory, name);
    auto *r = new zr_strand_repairer_t{};
    // Guards come first because the failure path below calls destroy, which checks them.
    r->head_guard = ZR_STRAND_REPAIRER_HEAD;
    r->tail_guard = ZR_STRAND_REPAIRER_TAIL;
    r->temp_index = p.in(p.s.name + "_temp_index");
    r->index = index_path(&p.s);
    // A region of zero blocks would leave scan_position where it is, and advance would never
    // finish.
    r->blocks_per_region = blocks_per_region == 0 ? 1 : blocks_per_region;
    r->block_size = block_size;
    r->key_width = key_width;
    r->user_data_width = user_data_width;
    // The scan starts behind the heap's file header, which holds no data lists.
    r->scan_position = ZR_DISK_HEAP1_HEADER_SIZE;
    r->system = system;
    r->tolerant = tolerant;
    r->iostat = iostat;
    r->counters = zr_counter_set_create();
    if (system != nullptr)
        zr_strand_system_raise_generation(system);
    // Has to come before the file size is read, or links and data written by the flush could lie
    // beyond the scan's bound.
    settle_heap(system, log);
    // Clears a temporary index that an interrupted run may have left under this name before a new
    // one is created.
    bplustree_delete_files(r->temp_index.c_str());
    uint64_t size = 0;
    zr_errstack_t *error = bplustree_create(r->temp_index.c_str(), node_size, key_width,
                                            user_data_width, iostat, log, &size);
    if (error == nullptr)
        error = bplustree_open(&r->tree, iostat, r->temp_index.c_str(), key_width,
                               leaf_cache_entries, internal_cache_entries,
                               (std::string(description) + " index").c_str(), log);
    if (error == nullptr)
        bplustree_set_flush_mode(r->tree, BPLUSTREE_FLUSH_DEFERRED);
    const std::string data = data_path(&p.s);
    if (error == nullptr)
        error = coded(zr_wrapper_file_get_size(iostat, nullptr, log, data.c_str(), &r->length),
                      ZR_STRAND_READ_FAILED);
    if (error == nullptr)
        error =
            coded(zr_wrapper_file_parallel_open(iostat, nullptr, log, &r->file, data.c_str(),
                                                FILE_READ_ONLY | FILE_BINARY | FILE_HINT_RANDOM),
                  ZR_STRAND_READ_FAILED);
    // The first advance has no candidates to step over, so it goes straight to scanning.
    if (error == nullptr)
        error = zr_strand_repairer_advance(r, log);
    if (error != nullptr) {
        drop(zr_strand_repairer_destroy(r, false, log));
        zr_errstack_add(error, "Unable to retrieve strand system data file size.");
        return error;
    }
    *out = r;
    return nullptr;
}

// Steps to the next candidate of the current region, or scans on, region by region, until one
// yields candidates or the file ends. Strands the caller did not read or insert are simply passed
// over.
zr_errstack_t *zr_strand_repairer_advance(zr_strand_repairer_t *r, zr_log_t *log) {
    repairer_check(r);
    if (r->at_end)
        ZR_ASSERT_FAIL("Repairer already at end.");
    // The increment happens only while there are candidates. With three, index 2 is the last valid
    // one; reaching 3 frees the array and makes the loop below scan.
    if (r->candidates != nullptr && ++r->next_candidate >= zr_array_count(r->candidates)) {
        zr_array_destroy(r->candidates);
        r->candidates = nullptr;
    }
    // Widened to 64 bits before multiplying, so large settings do not overflow: 16 blocks of 4096
    // bytes give regions of 65536 bytes.
    const uint64_t region = uint64_t{r->blocks_per_region} * r->block_size;
    while (r->candidates == nullptr && r->scan_position < r->length) {
        zr_array_t *found = nullptr;
        zr_errstack_t *error =
            zr_disk_heap1_scan(r->file, log, r->length, r->scan_position, r->blocks_per_region,
                               r->block_size, false, r->iostat, &found);
        if (error != nullptr) {
            zr_storage_log_error(log, ZR_LOG_WARNING, error,
                                 "Failed to read heap data list header at offset %llu to %llu.",
                                 static_cast<unsigned long long>(r->scan_position),
                                 static_cast<unsigned long long>(r->scan_position + region - 1));
            // scan_position has not moved yet, so another advance tries the same region again
            // instead of leaving it out.
            return tolerant_code(r, error);
        }
        // An empty array is turned into NULL, the one sign for "nothing here" that the loop tests.
        if (found != nullptr && zr_array_count(found) == 0) {
            zr_array_destroy(found);
            found = nullptr;
        }
        r->candidates = found;
        r->next_candidate = 0;
        r->scan_position += region;
    }
    if (r->candidates == nullptr) {
        // Address 0 is the end mark that read tests, so a read after the end returns an error.
        r->current = r->first = 0;
        r->at_end = true;
        return nullptr;
    }
    r->current = r->first =
        *static_cast<uint64_t *>(zr_array_get(r->candidates, r->next_candidate));
    // The link is not known until the first data list has been read. Insert can notice shared
    // later segments only for a strand whose first list was read before.
    r->second = 0;
    return nullptr;
}

// Reads one data list and follows its link, so repeated calls walk the strand in order. On failure
// `data` is NULL, is_last is true and the position stays, so the same list would be read again.
zr_errstack_t *zr_strand_repairer_read(zr_strand_repairer_t *r, zr_log_t *log, zr_block_t **data,
                                       bool *is_last) {
    repairer_check(r);
    *data = nullptr;
    *is_last = true;
    if (r->current == 0)
        return zr_errstack_create(ZR_STRAND_DATA_FAILED, "Attempt to read past end of strand.");
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    uint64_t linked = 0;
    zr_errstack_t *error =
        zr_disk_heap1_read_file(r->file, r->counters, r->length, r->block_size, r->iostat, log,
                                r->current, &bytes, &length, &linked);
    if (error != nullptr)
        return tolerant_code(r, error);
    // Only the first list's link is remembered; it identifies the rest of the chain for insert.
    if (r->current == r->first)
        r->second = linked;
    r->current = linked;
    *data = block_taking(bytes, length);
    *is_last = linked == 0;
    return nullptr;
}

// Queues the current strand under `key`; the address comes from the repairer, not the caller. An
// error returned here can concern strands queued earlier, since a full batch is written in the
// same call.
zr_errstack_t *zr_strand_repairer_insert(zr_strand_repairer_t *r, const zr_block_t *key,
                                         const zr_block_t *user_data, zr_log_t *log) {
    repairer_check(r);
    // Strands with a single data list have nothing to share and skip the test. If the strands at
    // 4096 and 12288 both link to 8192, the first to come registers 8192 and the second is skipped
    // without an error.
    if (r->second != 0) {
        auto [it, added] = r->seconds.emplace(r->second, r->first);
        if (!added) {
            // Two first lists over one chain (a move cut short): inserting both would let the
            // deletion of either delete the other's later segments.
            zr_storage_log(log, ZR_LOG_WARNING,
                           "Strand at %llu shares its later segments with the strand at %llu; "
                           "skipped.",
                           static_cast<unsigned long long>(r->first),
                           static_cast<unsigned long long>(it->second));
            return nullptr;
        }
    }
    // Records are found by multiplying a fixed size, so one key or user data of another length
    // would shift all records behind it.
    if (zr_block_get_length(key) != r->key_width ||
        (r->user_data_width != 0 &&
         (user_data == nullptr || zr_block_get_length(user_data) != r->user_data_width)))
        ZR_ASSERT_FAIL("Key or user data length not the same as the temporary index's.");
    const uint8_t *k = zr_block_get_address(key);
    r->pending.insert(r->pending.end(), k, k + r->key_width);
    if (r->user_data_width != 0) {
        const uint8_t *u = zr_block_get_address(user_data);
        r->pending.insert(r->pending.end(), u, u + r->user_data_width);
    }
    uint8_t first[8];
    memcpy(first, &r->first, sizeof first);
    r->pending.insert(r->pending.end(), first, first + sizeof first);
    if (r->pending.size() < repairer_pending_limit)
        return nullptr;
    return drain(r, log);
}

bool zr_strand_repairer_at_end(const zr_strand_repairer_t *r) {
    repairer_check(r);
    return r->at_end;
}

// Suited to progress against the file size: it grows with the strand addresses and equals the size
// at the end.
uint64_t zr_strand_repairer_position(const zr_strand_repairer_t *r) {
    repairer_check(r);
    return r->at_end ? r->length : r->first;
}

uint64_t zr_strand_repairer_file_size(const zr_strand_repairer_t *r) {
    repairer_check(r);
    return r->length;
}

// Finishes or abandons the new index and frees the repairer in either case, so `r` is invalid
// afterwards even when an error is returned.
zr_errstack_t *zr_strand_repairer_destroy(zr_strand_repairer_t *r, bool commit, zr_log_t *log) {
    repairer_check(r);
    zr_errstack_t *error = nullptr;
    if (r->tree != nullptr) {
        // Strands still pending reach the index only here; without commit the tree is about to be
        // deleted, so writing them would be wasted.
        if (commit)
            error = drain(r, log);
        bplustree_set_flush_mode(r->tree, BPLUSTREE_FLUSH_EVERY_CHANGE);
        zr_errstack_t *closed = bplustree_close(r->tree, log, nullptr);
        if (error == nullptr)
            error = closed;
        else
            drop(closed);
        r->tree = nullptr;
        // The live index is replaced only after both the last batch and the close succeeded. After
        // any failure it stays as it was and the temporary files go.
        if (error != nullptr || !commit)
            bplustree_delete_files(r->temp_index.c_str());
        else
            error = bplustree_rename_files(r->temp_index.c_str(), r->index.c_str());
    }
    if (r->file != nullptr)
        drop(zr_wrapper_file_parallel_close(r->iostat, nullptr, log, r->file));
    if (r->candidates != nullptr)
        zr_array_destroy(r->candidates);
    zr_counter_set_destroy(r->counters);
    // Raised a second time, so iterators made while the repair was running become stale as well.
    if (r->system != nullptr)
        zr_strand_system_raise_generation(r->system);
    r->head_guard = 0x77D4303D;
    r->tail_guard = 0x5F3980A6;
    delete r;
    return error;
}

// Copies the index into a wider one beside it, then swaps the files and opens the result in the
// same system record. Until the copy has been closed without error, the old index stays open and
// unchanged.
zr_errstack_t *zr_strand_system_upgrade_user_data(zr_strand_system_t *s, uint32_t *node_size,
                                                  uint32_t user_data_width,
                                                  uint32_t leaf_cache_entries,
                                                  uint32_t internal_cache_entries, zr_log_t *log,
                                                  const char *description,
                                                  bplustree_convert_t convert) {
    zr_strand_system_check(s, ZR_CHECK_NORMAL);
    if (s->index == nullptr)
        return reference_error(ZR_STRAND_INDEX_NOT_OPEN, "Strand system index not open.",
                               "3C1D07A2");
    const std::string index = index_path(s), temp = index + "_user_data_upgrade";
    uint32_t exists = 0;
    if (zr_errstack_t *error = bplustree_file_exists(temp.c_str(), s->iostat, log, &exists))
        return error;
    // Left by an upgrade that did not finish; its content is not reused.
    if (exists != 0)
        bplustree_delete_files(temp.c_str());
    const uint32_t K = bplustree_get_key_width(s->index);
    if (user_data_width <= bplustree_get_user_data_width(s->index))
        ZR_ASSERT_FAIL("User data length must grow.");
    *node_size = bplustree_node_size_for(s->index, K, user_data_width);
    uint64_t size = 0;
    zr_errstack_t *error =
        bplustree_create(temp.c_str(), *node_size, K, user_data_width, s->iostat, log, &size);
    bplustree_t *wide = nullptr;
    // The copy gets caches 32 times the requested size, so 100 leaf entries become 3200 while it
    // is filled. The final open uses the requested sizes.
    if (error == nullptr)
        error = bplustree_open(&wide, s->iostat, temp.c_str(), K, 32 * leaf_cache_entries,
                               32 * internal_cache_entries, "user data upgrade", log);
    if (error == nullptr) {
        bplustree_set_flush_mode(wide, BPLUSTREE_FLUSH_DEFERRED);
        error = bplustree_copy(s->index, wide, log, "Upgrading user data", convert);
        zr_errstack_t *closed = bplustree_close(wide, log, nullptr);
        if (error == nullptr)
            error = closed;
        else
            drop(closed);
    }
    if (error != nullptr) {
        bplustree_delete_files(temp.c_str());
        return error;
    }
    // The old tree is closed before its files are replaced. The pointer is cleared at once, so if
    // a later step fails the system counts as having no open index.
    error = bplustree_close(s->index, log, nullptr);
    s->index = nullptr;
    if (error == nullptr)
        error = bplustree_rename_files(temp.c_str(), index.c_str());
    if (error == nullptr)
        error = bplustree_open(
            &s->index, s->iostat, index.c_str(), K, leaf_cache_entries, internal_cache_entries,
            (std::string(description == nullptr ? "" : description) + " index").c_str(), log);
    return error;
}
