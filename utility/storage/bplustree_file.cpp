// A B+ tree's life: creating its stash, opening it (with the decision what to do with a journal
// an unclean shutdown left), flushing, closing, closing the file only, reopening, the files by
// path, and what the handle reports.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/storage/bplustree_int.h"
#include "utility/storage/zr_storage_log.h"

#include <algorithm>

using namespace bpt;

namespace {

// Takes a tree handle from allocation to release and keeps it matched to its files. Opening
// attaches the stash to a zeroed handle, reads the header, settles the journal by comparing change
// counters, and only then creates the node caches. Closing flushes, reconstructs the stash, then
// frees nodes, caches, stash and handle. Between closing the file and reopening it a handle lives
// without a stash, so methods that report stash sizes test the pointer first.
bplustree_t *handle_new(const char *name, iostat_t *iostat) {
    auto *t = static_cast<bplustree_t *>(zr_mem_alloc(sizeof(bplustree_t)));
    memset(static_cast<void *>(t), 0, sizeof *t);
    t->head_guard = BPLUSTREE_HEAD;
    zr_rope_initialise(&t->name, name);
    t->version = BPLUSTREE_VERSION;
    t->flush_mode = BPLUSTREE_FLUSH_EVERY_CHANGE;
    t->iostat = iostat;
    t->clean = 1;
    t->tail_guard = BPLUSTREE_TAIL;
    return t;
}

// Also serves handles that never got caches or a stash, such as the temporary one in
// bplustree_create. The guards are overwritten before the memory is returned, so a stale pointer
// fails bplustree_check while those bytes survive.
void handle_free(bplustree_t *t) {
    drop_all_nodes(t);
    for (zr_cache_lib_t *cache : {t->leaf_cache, t->internal_cache})
        if (cache != nullptr)
            zr_cache_lib_destroy(cache);
    if (t->stash != nullptr)
        zr_disk_stash_close(t->stash, t->iostat, nullptr);
    delete t->change;
    zr_rope_finalise(&t->name);
    t->head_guard = BPLUSTREE_HEAD_DEAD;
    t->tail_guard = BPLUSTREE_TAIL_DEAD;
    zr_mem_free(t);
}

// Opens the tree's stash and settles its journal; on success the stash is attached.
zr_errstack_t *open_files(bplustree_t *t, const char *path, zr_log_t *log) {
    const char *name = zr_rope_text(&t->name);
    zr_disk_stash_t *stash = nullptr;
    zr_block_t *header = nullptr, *journal_header = nullptr;
    uint32_t existed = 0, used = 0;
    // With a torn header region the stash opens from the journal's copy and applies it.
    zr_errstack_t *error = zr_disk_stash_open(path, 1, t->maximum_levels, 0, name, t->iostat, log,
                                              &stash, &header, &existed, &used, &journal_header);
    if (error != nullptr)
        return map_stash(error);
    if (stash == nullptr || header == nullptr)
        ZR_ASSERT_FAIL("Function zr_disk_stash_open returned inconsistently.");
    // A bitwise copy taken while t has no stash. Putting it back after a failure undoes the fields
    // header_read overwrote and clears t->stash, so a later handle_free does not close the stash a
    // second time. After a failed reopen the handle thus keeps its old widths and capacities.
    bplustree_t saved = *t;
    t->stash = stash; // the header's capacities are checked against its node size
    uint32_t main_word = 0;
    error = header_read(t, header, existed, log, &main_word);
    if (error == nullptr && existed != 0 && used == 0 && journal_header == nullptr) {
        // A journal that did not reach the disk whole: the block file is as its last commit
        // left it.
        zr_storage_log(log, ZR_LOG_WARNING,
                       "%s journal could not be read (%s); opening from the block file.", name,
                       stash->journal_error != nullptr
                           ? zr_errstack_get_text(stash->journal_error, 3)
                           : "no error given");
    }
    // Two headers are at hand and the stash has not applied the journal itself, so the change
    // counters decide. With M = 7 in the block file, J = 7 means both hold the same commit, J = 8
    // means the file is behind and the journal is applied, and J = 6 is refused as corrupt.
    if (error == nullptr && journal_header != nullptr && used == 0) {
        bplustree_t *j = handle_new("", nullptr);
        zr_rope_set(&j->name, (std::string(name) + " journal").c_str());
        j->stash = stash;
        uint32_t journal_word = 0;
        error = header_read(j, journal_header, existed, log, &journal_word);
        const uint64_t M = t->change_counter, J = j->change_counter;
        // The journal's handle only borrowed the stash so that header_read could check capacities
        // against the block size. It must let go before handle_free, which would otherwise close
        // the stash t still uses.
        j->stash = nullptr;
        handle_free(j);
        if (error == nullptr && M == J) {
            if (main_word == BPLUSTREE_STATE_OPEN)
                zr_storage_log(log, ZR_LOG_WARNING,
                               "%s was closed uncleanly. Verified with journal.", name);
        } else if (error == nullptr && M < J) {
            // The journal holds a later commit, whatever the words say (a clean close after
            // deferred changes only leaves a clean header behind a clean journal).
            zr_storage_log(log, ZR_LOG_WARNING, "%s was closed uncleanly. Applying journal.", name);
            error = map_stash(zr_disk_stash_apply_journal(stash, t->iostat, log));
            // The first header was read before the journal was applied, so t still holds the older
            // root, levels and counter; the journal's header describes the file as it now is.
            if (error == nullptr)
                error = header_read(t, journal_header, existed, log, &main_word);
        } else if (error == nullptr) {
            error = zr_errstack_create(BPLUSTREE_CORRUPT,
                                       "%s was closed cleanly, but journal does not match.", name);
        }
    }
    // On a first open the stash was opened with maximum_levels 0, because the handle was still
    // zeroed. header_read has since derived the value, so the target is set from it here.
    if (error == nullptr)
        error = map_stash(zr_disk_stash_set_free_target(stash, t->maximum_levels, t->iostat, log));
    if (error == nullptr)
        error = check_journal_fits(zr_disk_stash_get_block_size(stash), t->maximum_levels);
    if (error != nullptr) {
        *t = saved;
        zr_disk_stash_close(stash, t->iostat, log);
    }
    zr_block_destroy(header);
    if (journal_header != nullptr)
        zr_block_destroy(journal_header);
    return error;
}

} // namespace

// A rebuild_leaf is allowed only while rebuild is 1, and may be null even then. The null test
// leads the chain, so a null handle is not dereferenced even if the assertion returns.
void bplustree_check(const bplustree_t *tree) {
    if (tree == nullptr)
        ZR_ASSERT_FAIL("B+ tree is NULL.");
    else if (tree->head_guard != BPLUSTREE_HEAD)
        ZR_ASSERT_FAIL("B+ tree MAG1.");
    else if (tree->tail_guard != BPLUSTREE_TAIL)
        ZR_ASSERT_FAIL("B+ tree MAG2.");
    else if (!((tree->rebuild == 0 && tree->rebuild_leaf == nullptr) || tree->rebuild == 1))
        ZR_ASSERT_FAIL("Leaf rebuild mode is inconsistent with internal node pointer.");
}

zr_errstack_t *bplustree_create(const char *path, uint32_t node_size, uint32_t key_width,
                                uint32_t user_data_width, iostat_t *iostat, zr_log_t *,
                                uint64_t *size) {
    if (size == nullptr) {
        ZR_ASSERT_FAIL("Size is NULL.");
        return zr_errstack_create(BPLUSTREE_NODE_SIZE, "Size is NULL.");
    }
    const uint32_t S =
        node_size < BPLUSTREE_NODE_OVERHEAD ? 0 : node_size - BPLUSTREE_NODE_OVERHEAD;
    const uint32_t I = S / (key_width + 12u);
    const uint32_t L = static_cast<uint32_t>(S / (uint64_t{key_width} + user_data_width + 12));
    if (I < 4)
        return zr_errstack_create(
            BPLUSTREE_NODE_SIZE,
            "Unable to create BPLUS tree, node size too small for data in internal nodes.");
    if (L < 4)
        return zr_errstack_create(
            BPLUSTREE_NODE_SIZE,
            "Unable to create BPLUS tree, node size too small for data in leaves.");
    if (key_width < 4)
        return zr_errstack_create(BPLUSTREE_NODE_SIZE, "Key size of %u is too small.", key_width);
    // Each width has two bytes in the header and a 16-bit field in the handle.
    if (key_width > 65535 || user_data_width > 65535)
        return zr_errstack_create(BPLUSTREE_NODE_SIZE, "Key or user data wider than 65535.");
    if (zr_errstack_t *error = check_journal_fits(node_size, maximum_levels_for(I, L)))
        return error;
    *size = 0;
    // A throwaway handle to serialise from. Root, levels and change counter stay 0, which is an
    // empty tree, and with no stash attached handle_free closes nothing.
    bplustree_t *t = handle_new("", iostat);
    t->internal_capacity = I;
    t->leaf_capacity = L;
    t->key_width = static_cast<uint16_t>(key_width);
    t->user_data_width = static_cast<uint16_t>(user_data_width);
    uint8_t bytes[BPLUSTREE_HEADER_BYTES];
    header_serialise(t, bytes, true);
    handle_free(t);
    zr_block_t header{bytes, BPLUSTREE_HEADER_BYTES};
    return map_stash(zr_disk_stash_create(path, &header, node_size, 10, 10, iostat, size));
}

// Sets *out only on success. A key_width of 0 accepts whatever width the file has; the caller can
// then ask bplustree_get_key_width.
zr_errstack_t *bplustree_open(bplustree_t **out, iostat_t *iostat, const char *path,
                              uint32_t key_width, uint32_t leaf_cache_entries,
                              uint32_t internal_cache_entries, const char *display_name,
                              zr_log_t *log) {
    if (leaf_cache_entries < 3)
        ZR_ASSERT_FAIL("Leaf cache too small.");
    if (internal_cache_entries < 5)
        ZR_ASSERT_FAIL("Internal cache too small.");
    bplustree_t *t = handle_new(display_name, iostat);
    t->key_width = static_cast<uint16_t>(key_width);
    zr_errstack_t *error = open_files(t, path, log);
    if (error == nullptr && key_width != 0 && t->key_width != key_width)
        error = zr_errstack_create(BPLUSTREE_KEY_WIDTH, "Key width in %s mismatch.", display_name);
    // After a failed open_files the handle has no stash again; after a width mismatch it still has
    // one, and handle_free closes it.
    if (error != nullptr) {
        handle_free(t);
        return error;
    }
    // With maximum_levels 5 the floor is 3 * 5 - 2 = 13, so a request for 10 is raised and one for
    // 20 stands. maximum_levels is at least 1 by now, so the subtraction cannot wrap.
    const uint32_t internal_max = std::max(internal_cache_entries, 3 * t->maximum_levels - 2);
    if (internal_max > internal_cache_entries)
        zr_storage_log(log, ZR_LOG_DEBUG,
                       "B+ tree internal element cache maximum size raised from %u to %u.",
                       internal_cache_entries, internal_max);
    // Eviction keeps to the sizes asked for; the slack beyond them is for one change whose
    // nodes are all in use.
    t->leaf_entries = leaf_cache_entries;
    t->internal_entries = internal_max;
    t->leaf_cache = zr_cache_lib_create(1, 0, 0, leaf_cache_entries + 8);
    t->internal_cache = zr_cache_lib_create(1, 0, 0, internal_max + 8);
    *out = t;
    return nullptr;
}

// The size is reported even when the flush fails, as long as a stash is attached afterwards;
// otherwise it stays 0.
zr_errstack_t *bplustree_flush(bplustree_t *tree, zr_log_t *log, uint64_t *size) {
    bplustree_check(tree);
    if (size != nullptr)
        *size = 0;
    zr_errstack_t *error = flush(tree, false, false, log);
    if (size != nullptr && tree->stash != nullptr)
        *size = zr_disk_stash_get_size(tree->stash);
    return error;
}

void bplustree_set_flush_mode(bplustree_t *tree, uint32_t mode) {
    bplustree_check(tree);
    if (mode != BPLUSTREE_FLUSH_EVERY_CHANGE && mode != BPLUSTREE_FLUSH_DEFERRED) {
        ZR_ASSERT_FAIL("Invalid B+ tree flush mode");
        return;
    }
    tree->flush_mode = mode;
}

// Frees the handle whatever happens, so the caller must not touch it again even when an error
// comes back. The stash is reconstructed only after a successful flush, and the size is taken
// before handle_free closes the stash.
zr_errstack_t *bplustree_close(bplustree_t *tree, zr_log_t *log, uint64_t *size) {
    bplustree_check(tree);
    if (size != nullptr)
        *size = 0;
    tree->flush_mode = BPLUSTREE_FLUSH_EVERY_CHANGE;
    zr_errstack_t *error = nullptr;
    if (tree->stash != nullptr) {
        error = flush(tree, true, false, log);
        if (error == nullptr && tree->stash != nullptr)
            error = map_stash(zr_disk_stash_reconstruct(tree->stash, tree->iostat));
        if (error == nullptr && size != nullptr && tree->stash != nullptr)
            *size = zr_disk_stash_get_size(tree->stash);
    }
    // The reference belongs to a cache entry, so it is given back while the caches still exist;
    // handle_free destroys them.
    if (tree->rebuild_reference != nullptr)
        zr_cache_lib_release_reference(tree->rebuild_reference);
    tree->rebuild_reference = nullptr;
    tree->rebuild_leaf = nullptr;
    tree->rebuild = 0;
    handle_free(tree);
    return error;
}

// Does not flush. The header fields and the change counter stay in the handle, and a second call
// finds no stash to close.
void bplustree_close_file(bplustree_t *tree, zr_log_t *log) {
    bplustree_check(tree);
    if (tree->stash != nullptr)
        zr_disk_stash_close(tree->stash, tree->iostat, log);
    tree->stash = nullptr;
}

// Cached nodes are dropped first, since the file at path may hold other contents. If opening
// fails, the handle stays allocated without a stash and the caller still has to close it.
zr_errstack_t *bplustree_reopen(bplustree_t *tree, const char *path, zr_log_t *log) {
    bplustree_check(tree);
    drop_all_nodes(tree);
    bplustree_close_file(tree, log);
    const uint64_t before = tree->change_counter;
    if (zr_errstack_t *error = open_files(tree, path, log))
        return error;
    // The counter moves past both the handle's old value and the file's: 12 before and 9 in the
    // file give 13, 3 and 9 give 10. It then differs from the stored header, so the handle is not
    // clean.
    tree->change_counter = std::max(before, tree->change_counter) + 1;
    tree->clean = 0;
    return nullptr;
}

bool bplustree_files_absent(const char *path) {
    return zr_disk_stash_name_free(path) != 0;
}

void bplustree_delete_files(const char *path) {
    zr_disk_stash_delete(path);
}

zr_errstack_t *bplustree_rename_files(const char *old_path, const char *new_path) {
    return map_stash(zr_disk_stash_rename(old_path, new_path));
}

zr_errstack_t *bplustree_files_size(const char *path, uint64_t *size) {
    return map_stash(zr_disk_stash_get_size_by_name(path, size));
}

zr_errstack_t *bplustree_file_exists(const char *path, iostat_t *iostat, zr_log_t *log,
                                     uint32_t *exists) {
    return map_stash(zr_disk_stash_exists(path, iostat, log, exists));
}

uint32_t bplustree_get_key_width(const bplustree_t *tree) {
    bplustree_check(tree);
    return tree->key_width;
}

uint32_t bplustree_get_user_data_width(const bplustree_t *tree) {
    bplustree_check(tree);
    return tree->user_data_width;
}

iostat_t *bplustree_get_iostat(const bplustree_t *tree) {
    bplustree_check(tree);
    return tree->iostat;
}

bool bplustree_files_open(const bplustree_t *tree) {
    bplustree_check(tree);
    return tree->stash != nullptr;
}

uint64_t bplustree_get_size(const bplustree_t *tree) {
    bplustree_check(tree);
    return tree->stash == nullptr ? 0 : zr_disk_stash_get_size(tree->stash);
}

// Nodes are costed at full capacity, which is how node_new allocates them; the + 1 matches
// capacity_for. The caches' own maximum includes 8 spare entries that cache_limit leaves out, so
// cache_used can exceed cache_limit. Journal figures stay 0 without a stash.
void bplustree_get_info(bplustree_t *tree, bplustree_info_t *info) {
    bplustree_check(tree);
    memset(info, 0, sizeof *info);
    const uint64_t internal_node =
        sizeof(bplustree_node_t) + uint64_t{tree->internal_capacity + 1} * (tree->key_width + 12u);
    const uint64_t leaf_node =
        sizeof(bplustree_node_t) +
        uint64_t{tree->leaf_capacity} * (uint64_t{tree->key_width} + tree->user_data_width + 12);
    auto used = [](zr_cache_lib_t *c) {
        return uint64_t{zr_cache_lib_get_max_entries(c) - zr_cache_lib_get_available_count(c)};
    };
    info->levels = tree->levels;
    info->cache_limit = static_cast<uint32_t>(std::min<uint64_t>(
        UINT32_MAX, tree->internal_entries * internal_node + tree->leaf_entries * leaf_node));
    info->cache_used = static_cast<uint32_t>(
        std::min<uint64_t>(UINT32_MAX, used(tree->internal_cache) * internal_node +
                                           used(tree->leaf_cache) * leaf_node));
    if (tree->stash != nullptr) {
        info->journal_cache_peak = zr_disk_stash_get_journal_cache_peak(tree->stash);
        info->journal_cache_size = zr_disk_stash_get_journal_cache_size(tree->stash);
    }
    info->leaf_hits = tree->leaf_hits;
    info->leaf_reads = tree->leaf_reads;
    info->leaf_evictions = tree->leaf_evictions;
    info->internal_hits = tree->internal_hits;
    info->internal_reads = tree->internal_reads;
    info->internal_evictions = tree->internal_evictions;
}

// Only unreferenced nodes are removed. Each pass asks for the first such entry afresh, because the
// previous one has left the cache, and the loop ends when no item comes back. A node that fails
// verification raises an assertion and is still freed if that returns.
void bplustree_empty_caches(bplustree_t *tree, zr_log_t *log) {
    bplustree_check(tree);
    zr_storage_log(log, ZR_LOG_INFORMATION, "Emptying %s node caches.", zr_rope_text(&tree->name));
    for (zr_cache_lib_t *cache : {tree->leaf_cache, tree->internal_cache}) {
        for (;;) {
            zr_cache_lib_iterator_t *it = zr_cache_lib_get_first_reference(
                cache, ZR_CACHE_LIB_UNREFERENCED, ZR_CACHE_LIB_UNREFERENCED);
            auto *node = static_cast<bplustree_node_t *>(zr_cache_lib_iterator_get_item(it));
            zr_cache_lib_iterator_destroy(it);
            if (node == nullptr)
                break;
            if (zr_errstack_t *bad = node_verify_light(tree, node, true)) {
                ZR_ASSERT_FAIL("Failed node_verify_light(): %s", zr_errstack_get_text(bad, 3));
                zr_errstack_destroy(bad);
            }
            void *item = nullptr;
            zr_cache_lib_drop_release_key(cache, node->index, &item);
            if (item != node)
                ZR_ASSERT_FAIL("Inconsistent cache entry item.");
            node_free(node);
        }
    }
}
