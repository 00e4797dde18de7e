// B+ tree nodes in memory: the two caches, reads and new nodes, the record of what a change
// touched, the flush that commits the modified nodes with the header, and the end of a change:
// flushed when it succeeded, undone (and only it) when it failed.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/storage/bplustree_int.h"
#include "utility/storage/zr_storage_log.h"

#include <algorithm>
#include <vector>

namespace bpt {

namespace {

uint32_t soft_limit(const bplustree_t *t, uint32_t level) {
    return level == 1 ? t->leaf_entries : t->internal_entries;
}

uint32_t used_entries(zr_cache_lib_t *cache) {
    return zr_cache_lib_get_max_entries(cache) - zr_cache_lib_get_available_count(cache);
}

zr_errstack_t *node_cache_insert(bplustree_t *t, bplustree_node_t *n, held_t &out) {
    zr_cache_lib_t *cache = cache_for(t, n->level);
    zr_cache_lib_reference_t *existing = nullptr;
    zr_cache_lib_get_reference(cache, n->index, &existing);
    if (existing != nullptr) {
        if (zr_cache_lib_reference_get_item(existing) != n)
            ZR_ASSERT_FAIL("Duplicate node in memory.");
        out.release();
        out.reference = existing;
        out.node = n;
        return nullptr;
    }
    while (used_entries(cache) >= soft_limit(t, n->level) || zr_cache_lib_is_full(cache)) {
        zr_cache_lib_reference_t *lowest = nullptr;
        zr_cache_lib_get_lowest(cache, 0, &lowest);
        if (lowest == nullptr) {
            if (!zr_cache_lib_is_full(cache))
                break; // the change's slack
            node_free(n);
            return zr_errstack_create(BPLUSTREE_NO_RESOURCES,
                                      "B+ tree %s: every cached node is in use.",
                                      zr_rope_text(&t->name));
        }
        auto *victim = static_cast<bplustree_node_t *>(zr_cache_lib_reference_get_item(lowest));
        if (victim->modified != 0)
            ZR_ASSERT_FAIL("Attempt to drop modified node.");
        void *item = nullptr;
        zr_cache_lib_drop_release(lowest, &item);
        node_free(victim);
        ++(n->level == 1 ? t->leaf_evictions : t->internal_evictions);
    }
    out.release();
    zr_cache_lib_insert(cache, n->index, n, &out.reference);
    out.node = n;
    return nullptr;
}

void reinsert(bplustree_t *t, bplustree_node_t *n) {
    held_t h;
    zr_cache_lib_t *cache = cache_for(t, n->level);
    zr_cache_lib_insert(cache, n->index, n, &h.reference);
    h.node = n;
    if (n->modified != 0)
        zr_cache_lib_lock(h.reference);
}

void forget_cached(bplustree_t *t, uint64_t index) {
    for (zr_cache_lib_t *cache : {t->leaf_cache, t->internal_cache}) {
        void *item = nullptr;
        zr_cache_lib_drop_release_key(cache, index, &item);
        if (item != nullptr)
            node_free(static_cast<bplustree_node_t *>(item));
    }
}

// The journal's limit in nodes: one commit holds every locked node.
uint64_t nodes_per_commit(const bplustree_t *t) {
    const uint32_t S = zr_disk_stash_get_block_size(t->stash);
    const uint32_t H = zr_disk_stash_get_header_block_count(t->stash);
    // Asked at every change, of the same stash shape as the last time.
    thread_local uint32_t last_S = 0, last_H = 0;
    thread_local uint64_t last = 0;
    if (S == last_S && H == last_H)
        return last;
    uint64_t low = 0, high = ZR_DISK_STASH_JOURNAL_LIMIT / S + 1;
    while (low + 1 < high) {
        uint64_t mid = (low + high) / 2;
        if (zr_disk_stash_journal_length(S, H, 4, mid) <= ZR_DISK_STASH_JOURNAL_LIMIT)
            low = mid;
        else
            high = mid;
    }
    last_S = S;
    last_H = H;
    last = low;
    return low;
}

} // namespace

change_t::~change_t() {
    for (std::vector<bplustree_node_t *> &spares : this->spares)
        for (bplustree_node_t *n : spares)
            node_free(n);
}

void held_t::release() {
    if (reference != nullptr)
        zr_cache_lib_release_reference(reference);
    reference = nullptr;
    node = nullptr;
}

zr_cache_lib_t *cache_for(bplustree_t *t, uint32_t level) {
    return level == 1 ? t->leaf_cache : t->internal_cache;
}

uint64_t walk_limit(const bplustree_t *t) {
    return t->stash == nullptr ? 0 : zr_disk_stash_get_block_count(t->stash);
}

zr_errstack_t *node_get(bplustree_t *t, uint32_t level, uint64_t index, zr_log_t *log,
                        held_t &out) {
    out.release();
    if (index == 0)
        return nullptr;
    if (t->stash == nullptr)
        return closed();
    if (level == 0 || level > t->maximum_levels)
        return corrupt("B+ Tree node %llu asked at level %u.",
                       static_cast<unsigned long long>(index), level);
    zr_cache_lib_t *cache = cache_for(t, level);
    zr_cache_lib_get_reference(cache, index, &out.reference);
    if (out.reference != nullptr) {
        out.node = static_cast<bplustree_node_t *>(zr_cache_lib_reference_get_item(out.reference));
        if (out.node->level != level) {
            out.release();
            return corrupt("Deserializing B+ node with wrong level.");
        }
        ++(level == 1 ? t->leaf_hits : t->internal_hits);
        return nullptr;
    }
    ++(level == 1 ? t->leaf_reads : t->internal_reads);
    const uint32_t S = zr_disk_stash_get_block_size(t->stash);
    std::vector<uint8_t> bytes(S, 0);
    zr_block_t block{bytes.data(), S};
    if (zr_errstack_t *error =
            map_stash(zr_disk_stash_read_block(t->stash, t->iostat, index, &block)))
        return error;
    bplustree_node_t *n = nullptr;
    if (zr_errstack_t *error = node_deserialise(t, index, level, bytes.data(), S, &n))
        return error;
    n->on_disk = 1;
    (void)log;
    return node_cache_insert(t, n, out);
}

zr_errstack_t *node_create_new(bplustree_t *t, uint32_t level, held_t &out) {
    out.release();
    if (t->stash == nullptr)
        return closed();
    uint64_t index = 0;
    if (zr_errstack_t *error = map_stash(zr_disk_stash_allocate_block(t->stash, &index)))
        return error;
    // A free list damaged on disk can name a node in use: caught here while that node is in
    // memory, as the new one would take its place.
    for (zr_cache_lib_t *cache : {t->leaf_cache, t->internal_cache}) {
        zr_cache_lib_reference_t *existing = nullptr;
        zr_cache_lib_get_reference(cache, index, &existing);
        if (existing != nullptr) {
            zr_cache_lib_release_reference(existing);
            return corrupt("B+ tree free block %llu is a node in use.",
                           static_cast<unsigned long long>(index));
        }
    }
    if (t->change != nullptr && t->change->active)
        t->change->created.insert(index);
    bplustree_node_t *n = node_new(t, index, level);
    if (zr_errstack_t *error = node_cache_insert(t, n, out))
        return error;
    n->modified = 1;
    zr_cache_lib_lock(out.reference);
    return nullptr;
}

namespace {

constexpr size_t SPARES_KEPT = 8;

bplustree_node_t *image_of(change_t *c, const bplustree_node_t *n) {
    std::vector<bplustree_node_t *> &spares = c->spares[n->level == 1 ? 0 : 1];
    if (spares.empty())
        return node_copy(n);
    bplustree_node_t *image = spares.back();
    spares.pop_back();
    node_copy_into(n, image);
    return image;
}

void keep_image(bplustree_t *t, const bplustree_node_t *n) {
    change_t *c = t->change;
    if (c == nullptr || !c->active || c->created.count(n->index) != 0 ||
        c->images.count(n->index) != 0)
        return;
    bplustree_node_t *image = nullptr;
    if (auto added = c->insertions.find(n->index); added != c->insertions.end()) {
        // Changed again: the image is the leaf without the element this change added.
        image = image_of(c, n);
        element_remove(image, added->second);
        c->insertions.erase(added);
    } else if (n->modified != 0) {
        image = image_of(c, n);
    }
    c->images[n->index] = image;
}

// An image no longer needed: kept for a later change, or freed.
void drop_image(change_t *c, bplustree_node_t *image) {
    node_check(image);
    std::vector<bplustree_node_t *> &spares = c->spares[image->level == 1 ? 0 : 1];
    if (spares.size() < SPARES_KEPT)
        spares.push_back(image);
    else
        node_free(image);
}

} // namespace

void mark_modified(bplustree_t *t, held_t &h) {
    keep_image(t, h.node);
    h.node->modified = 1;
    zr_cache_lib_lock(h.reference);
}

bool mark_inserting(bplustree_t *t, held_t &h, uint32_t position) {
    change_t *c = t->change;
    const bplustree_node_t *n = h.node;
    if (c == nullptr || !c->active || n->level != 1 || n->modified == 0 || position > n->count ||
        c->created.count(n->index) != 0 || c->images.count(n->index) != 0 ||
        c->insertions.count(n->index) != 0)
        return false;
    c->insertions[n->index] = position;
    zr_cache_lib_lock(h.reference);
    return true;
}

void node_discard(bplustree_t *t, held_t &h) {
    keep_image(t, h.node);
    const uint64_t index = h.node->index;
    bplustree_node_t *n = h.node;
    void *item = nullptr;
    zr_cache_lib_drop_release(h.reference, &item);
    h.reference = nullptr;
    h.node = nullptr;
    if (item != n)
        ZR_ASSERT_FAIL("Node dropped does not equal node provided.");
    node_free(n);
    if (t->change != nullptr && t->change->active)
        t->change->frees.push_back(index);
    else if (zr_errstack_t *e = zr_disk_stash_free_block(t->stash, index))
        zr_errstack_destroy(e);
}

void drop_all_nodes(bplustree_t *t) {
    for (zr_cache_lib_t *cache : {t->leaf_cache, t->internal_cache}) {
        if (cache == nullptr)
            continue;
        zr_cache_lib_unlock_all(cache);
        for (;;) {
            zr_cache_lib_reference_t *lowest = nullptr;
            zr_cache_lib_get_lowest(cache, 1, &lowest);
            if (lowest == nullptr)
                break;
            void *item = nullptr;
            zr_cache_lib_drop_release(lowest, &item);
            node_free(static_cast<bplustree_node_t *>(item));
        }
        if (!zr_cache_lib_is_empty(cache))
            ZR_ASSERT_FAIL("Cache not empty.");
    }
}

void set_root(bplustree_t *t, const bplustree_node_t *n) {
    if (t->clean != 0)
        ZR_ASSERT_FAIL("Attempt to update the root when tree is clean.");
    if (n == nullptr) {
        t->root = t->leaf_index = 0;
        t->levels = 0;
        return;
    }
    t->root = n->index;
    t->levels = n->level;
    if (t->leaf_index == 0)
        t->leaf_index = n->index;
}

void change_begin(bplustree_t *t) {
    if (t->change == nullptr)
        t->change = new change_t;
    change_t *c = t->change;
    c->active = true;
    c->images.clear();
    c->insertions.clear();
    c->created.clear();
    c->frees.clear();
    c->root = t->root;
    c->leaf_index = t->leaf_index;
    c->levels = t->levels;
    ++t->change_counter;
    t->clean = 0;
}

zr_errstack_t *update_finish(bplustree_t *t, zr_errstack_t *result, uint32_t defer, zr_log_t *log) {
    change_t *c = t->change;
    if (result == nullptr)
        result = flush(t, false, defer != 0, log);
    if (result == nullptr) {
        // The frees reach the stash once nothing the restored tree uses can be among them.
        for (uint64_t index : c->frees)
            if (t->stash != nullptr)
                if (zr_errstack_t *e = zr_disk_stash_free_block(t->stash, index))
                    zr_errstack_destroy(e);
        for (auto &[index, image] : c->images)
            if (image != nullptr)
                drop_image(c, image);
        c->images.clear();
        c->insertions.clear();
        c->active = false;
        return nullptr;
    }
    // Undo this change alone: what it made goes back to the stash, what it touched goes back
    // to its image (or to the disk's copy when it was clean before).
    c->active = false;
    for (uint64_t index : c->created) {
        forget_cached(t, index);
        if (t->stash != nullptr)
            if (zr_errstack_t *e = zr_disk_stash_free_block(t->stash, index))
                zr_errstack_destroy(e);
    }
    for (auto &[index, image] : c->images) {
        forget_cached(t, index);
        if (image != nullptr)
            reinsert(t, image);
    }
    c->images.clear();
    // A leaf no longer cached went with the tree's files, which a reopen reads again.
    for (const auto &[index, position] : c->insertions) {
        zr_cache_lib_reference_t *reference = nullptr;
        zr_cache_lib_get_reference(t->leaf_cache, index, &reference);
        if (reference == nullptr)
            continue;
        auto *n = static_cast<bplustree_node_t *>(zr_cache_lib_reference_get_item(reference));
        if (position < n->count)
            element_remove(n, position);
        zr_cache_lib_release_reference(reference);
    }
    c->insertions.clear();
    c->created.clear();
    c->frees.clear();
    t->root = c->root;
    t->leaf_index = c->leaf_index;
    t->levels = c->levels;
    return result;
}

zr_errstack_t *flush(bplustree_t *t, bool clean, bool defer, zr_log_t *log) {
    if (t->stash == nullptr)
        return zr_errstack_create(BPLUSTREE_WRITE_FAILED, "B+ tree can't flush, no open file.");
    const uint32_t leaf_locked = zr_cache_lib_get_locked_count(t->leaf_cache);
    const uint32_t internal_locked = zr_cache_lib_get_locked_count(t->internal_cache);
    const uint32_t T = t->levels == 0 ? 0 : (t->levels == 1 ? 1 : 3 * t->levels - 3);
    const uint64_t locked = uint64_t{leaf_locked} + internal_locked;
    bool write = clean || t->leaf_entries < leaf_locked + 3;
    // A change may leave no node modified and still change the header or free nodes: the
    // delete of the last element, which empties the tree.
    const change_t *c = t->change;
    const bool header_moved = c != nullptr && c->active &&
                              (c->root != t->root || c->levels != t->levels ||
                               c->leaf_index != t->leaf_index || !c->frees.empty());
    if (t->flush_mode == BPLUSTREE_FLUSH_EVERY_CHANGE)
        write = write || ((locked != 0 || header_moved) && !defer) || internal_locked != 0;
    else if (t->flush_mode == BPLUSTREE_FLUSH_DEFERRED)
        // Room left for the next change's internal nodes. The cache makes its entries as they
        // are first needed, so its allocated count is the capacity only once it has filled; a
        // tree with few internal nodes would otherwise write at every change.
        write = write || t->internal_entries < internal_locked + T;
    // Before the next change could carry the journal past what the stash reads back.
    write = write ||
            (locked != 0 && locked + 3 * uint64_t{t->maximum_levels} + 8 > nodes_per_commit(t));
    if (!write)
        return nullptr;
    // Every node to be written is checked before the journal is prepared: a tree whose stored
    // nodes disagree with one another (each sound on its own) can make a change produce a node
    // out of order, which is refused here as corruption, and the change undone, before any of
    // it reaches the disk.
    for (zr_cache_lib_t *cache : {t->leaf_cache, t->internal_cache}) {
        zr_cache_lib_iterator_t *it = zr_cache_lib_get_first_reference(
            cache, ZR_CACHE_LIB_LOCKED_UNREFERENCED, ZR_CACHE_LIB_LOCKED_REFERENCED);
        zr_errstack_t *bad = nullptr;
        for (; bad == nullptr && zr_cache_lib_iterator_get_item(it) != nullptr;
             zr_cache_lib_iterator_next(it)) {
            auto *node = static_cast<bplustree_node_t *>(zr_cache_lib_iterator_get_item(it));
            node_check(node);
            bad = node_verify_light(t, node, true);
        }
        zr_cache_lib_iterator_destroy(it);
        if (bad != nullptr)
            return bad;
    }
    const uint32_t n = static_cast<uint32_t>(locked);
    if (zr_errstack_t *error = map_stash(zr_disk_stash_prepare_journal(t->stash, n)))
        return error;
    zr_block_t header{};
    zr_disk_stash_get_user_header(t->stash, &header);
    header_serialise(t, zr_block_get_address(&header), clean);
    uint32_t slot = 0;
    for (zr_cache_lib_t *cache : {t->leaf_cache, t->internal_cache}) {
        zr_cache_lib_iterator_t *it = zr_cache_lib_get_first_reference(
            cache, ZR_CACHE_LIB_LOCKED_UNREFERENCED, ZR_CACHE_LIB_LOCKED_REFERENCED);
        for (; zr_cache_lib_iterator_get_item(it) != nullptr; zr_cache_lib_iterator_next(it)) {
            auto *node = static_cast<bplustree_node_t *>(zr_cache_lib_iterator_get_item(it));
            zr_block_t block{};
            zr_disk_stash_set_user_block(t->stash, slot++, node->index, &block);
            node_serialise(t, node, zr_block_get_address(&block), zr_block_get_length(&block));
        }
        zr_cache_lib_iterator_destroy(it);
    }
    if (slot != n)
        ZR_ASSERT_FAIL("Flush error, node count mismatch.");
    if (zr_errstack_t *error = map_stash(zr_disk_stash_commit(t->stash, t->iostat, log))) {
        // Once the journal was durable the block file may hold part of this commit: the file
        // is closed, and changes answer 203 until the tree is reopened.
        if (t->stash->failed != nullptr)
            bplustree_close_file(t, log);
        return error;
    }
    for (zr_cache_lib_t *cache : {t->leaf_cache, t->internal_cache}) {
        zr_cache_lib_iterator_t *it = zr_cache_lib_get_first_reference(
            cache, ZR_CACHE_LIB_LOCKED_UNREFERENCED, ZR_CACHE_LIB_LOCKED_REFERENCED);
        while (zr_cache_lib_iterator_get_item(it) != nullptr) {
            auto *node = static_cast<bplustree_node_t *>(zr_cache_lib_iterator_get_item(it));
            if (node->modified == 0)
                ZR_ASSERT_FAIL("Node not modified.");
            node->modified = 0;
            node->on_disk = 1;
            zr_cache_lib_unlock_key(cache, node->index);
            zr_cache_lib_iterator_rewind(it);
        }
        zr_cache_lib_iterator_destroy(it);
    }
    return nullptr;
}

} // namespace bpt
