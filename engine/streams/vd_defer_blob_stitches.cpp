// Deferred BLOB stitches: a table of sources, each with a first-in first-out list of stitch
// nodes carved from one slab reserved at creation.
#include "engine/streams/vd_defer_blob_stitches.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>

namespace {

// The hash table's keys are at least four bytes; narrower tags are zero-padded.
constexpr uint32_t MINIMUM_KEY = 4;

// Sized for the widest tag; the table is created with key_size as its key length, which may be
// less.
struct source_key {
    uint8_t bytes[VD_BLOB_TAG_MAX_WIDTH];
};

// A tag width of 2 gives a 4-byte key, and a width of 20 stays at 20.
uint32_t key_size(const vd_defer_blob_stitches_t *stitches) {
    return std::max(stitches->tag_width, MINIMUM_KEY);
}

// The key of a source tag, or false (after the assertion) when its width is not the table's.
bool make_key(const vd_defer_blob_stitches_t *stitches, const vd_blob_tag_t *tag, source_key *key) {
    // The width must equal the table's, which creation held to the maximum, so the copy below fits
    // the key.
    uint32_t width = vd_blob_tag_get_width(tag);
    if (width != stitches->tag_width) {
        ZR_ASSERT_FAIL("Invalid BLOB tag width.");
        return false;
    }
    // Without the zeroing, a tag narrower than four bytes would carry leftover stack bytes into
    // its key, and equal tags could miss each other.
    memset(key->bytes, 0, sizeof key->bytes);
    memcpy(key->bytes, vd_blob_tag_get_data(tag), width);
    return true;
}

// A node that has been taken carries other guard words, so it fails here until the cache hands it
// out again and add rewrites them.
bool node_valid(const vd_defer_blob_stitch_t *node) {
    if (node == nullptr) {
        ZR_ASSERT_FAIL("Stitch object is NULL.");
        return false;
    }
    if (node->head_guard != VD_DEFER_BLOB_STITCH_HEAD) {
        ZR_ASSERT_FAIL("Stitch object Mag1.");
        return false;
    }
    if (node->tail_guard != VD_DEFER_BLOB_STITCH_TAIL) {
        ZR_ASSERT_FAIL("Stitch object Mag2.");
        return false;
    }
    return true;
}

// Callers return without touching the object when this is false, so a handler that returns does
// not lead them into bad pointers.
bool valid(const vd_defer_blob_stitches_t *stitches) {
    if (stitches == nullptr) {
        ZR_ASSERT_FAIL("Defer BLOB stitches object is NULL.");
        return false;
    }
    if (stitches->head_guard != VD_DEFER_BLOB_STITCHES_HEAD) {
        ZR_ASSERT_FAIL("Defer BLOB stitches object Mag1.");
        return false;
    }
    if (stitches->tail_guard != VD_DEFER_BLOB_STITCHES_TAIL) {
        ZR_ASSERT_FAIL("Defer BLOB stitches object Mag2.");
        return false;
    }
    if (stitches->sources == nullptr) {
        ZR_ASSERT_FAIL("Stitches hash table is NULL.");
        return false;
    }
    if (stitches->node_cache == nullptr) {
        ZR_ASSERT_FAIL("Cached allocator is NULL.");
        return false;
    }
    return true;
}

// The table keeps values right after keys of any width, so a list is copied in and out of its
// slot rather than addressed in place. The slot, or NULL when the source has none.
void *find_list(const vd_defer_blob_stitches_t *stitches, const source_key &key,
                vd_defer_blob_stitch_list_t *list) {
    void *slot = zr_hash_table_find(stitches->sources, &key);
    if (slot == nullptr)
        return nullptr;
    // The caller works on a copy; changes to its first and last pointers reach the table only
    // through store_list.
    memcpy(static_cast<void *>(list), slot, sizeof *list);
    // Take removes a source together with its last stitch, so a list found here must have a first
    // node.
    if (list->first == nullptr) {
        ZR_ASSERT_FAIL("The stitch list must not be NULL.");
        return nullptr;
    }
    return slot;
}

void store_list(void *slot, const vd_defer_blob_stitch_list_t &list) {
    memcpy(slot, static_cast<const void *>(&list), sizeof list);
}

} // namespace

void vd_defer_blob_stitches_check(const vd_defer_blob_stitches_t *stitches) {
    valid(stitches);
}

vd_defer_blob_stitches_t *
vd_defer_blob_stitches_create(uint32_t source_limit, uint32_t stitch_capacity, uint32_t tag_width) {
    // Holding the width to the maximum keeps each key within source_key.
    if (tag_width > VD_BLOB_TAG_MAX_WIDTH) {
        ZR_ASSERT_FAIL("Invalid BLOB tag width.");
        tag_width = VD_BLOB_TAG_MAX_WIDTH;
    }
    auto *stitches =
        static_cast<vd_defer_blob_stitches_t *>(zr_mem_alloc(sizeof(vd_defer_blob_stitches_t)));
    stitches->head_guard = VD_DEFER_BLOB_STITCHES_HEAD;
    stitches->source_limit = source_limit;
    stitches->tag_width = tag_width;
    stitches->sources =
        zr_hash_table_create(source_limit, key_size(stitches), sizeof(vd_defer_blob_stitch_list_t));
    stitches->node_cache = zr_mem_cache_create(sizeof(vd_defer_blob_stitch_t));
    stitches->tail_guard = VD_DEFER_BLOB_STITCHES_TAIL;
    if (stitch_capacity != 0) {
        // The product is formed in 64 bits because the slab size is a 32-bit number. At 48 bytes a
        // node, 100,000,000 stitches come to 4,800,000,000 bytes, which is more than 32 bits hold.
        uint64_t bytes = static_cast<uint64_t>(stitch_capacity) * sizeof(vd_defer_blob_stitch_t);
        if (bytes > UINT32_MAX) {
            ZR_ASSERT_FAIL("Too many deferred BLOB stitches.");
            // Dividing and multiplying back rounds down to whole nodes, so the slab does not end
            // in part of one.
            bytes = UINT32_MAX / sizeof(vd_defer_blob_stitch_t) * sizeof(vd_defer_blob_stitch_t);
        }
        auto size = static_cast<uint32_t>(bytes);
        // The slab is a plain allocation handed to the cache; destroy takes it back out and frees
        // it. With a capacity of 0 there is no slab, and add finds no node to use.
        zr_mem_cache_add_slab(stitches->node_cache, zr_mem_alloc(size), size);
    }
    return stitches;
}

int vd_defer_blob_stitches_add(vd_defer_blob_stitches_t *stitches, const vd_blob_tag_t *source,
                               uint64_t source_offset, uint64_t destination_offset, uint64_t length,
                               uint32_t allow_corrupt) {
    if (!valid(stitches))
        return 0;
    source_key key;
    if (!make_key(stitches, source, &key))
        return 0;
    if (length == 0) {
        ZR_ASSERT_FAIL("Invalid length.");
        return 0;
    }
    // The node is taken before the table is touched, so running out of nodes leaves no new source
    // behind. Each failure further down must give the node back.
    auto *node = static_cast<vd_defer_blob_stitch_t *>(zr_mem_cache_allocate(stitches->node_cache));
    if (node == nullptr)
        return 0;
    vd_defer_blob_stitch_list_t list = {nullptr, nullptr};
    void *slot = find_list(stitches, key, &list);
    if (slot == nullptr) {
        // The limit binds new sources only: a source already in the table can still gain stitches
        // when the table is full.
        if (stitches->sources->entry_count >= stitches->source_limit) {
            zr_mem_cache_free(stitches->node_cache, node);
            return 0;
        }
        int existed = 0;
        // The list goes in empty and is filled by store_list below. The slot is then fetched with
        // a plain find, because find_list would assert on a list without a first node.
        if (zr_hash_table_insert_no_grow(stitches->sources, &key, &list, &existed) == 0) {
            ZR_ASSERT_FAIL("Should be able to add a new source BLOB.");
            zr_mem_cache_free(stitches->node_cache, node);
            return 0;
        }
        slot = zr_hash_table_find(stitches->sources, &key);
        if (slot == nullptr) {
            ZR_ASSERT_FAIL("Stitch list must not be NULL.");
            zr_mem_cache_free(stitches->node_cache, node);
            return 0;
        }
    }
    node->head_guard = VD_DEFER_BLOB_STITCH_HEAD;
    node->next = nullptr;
    node->source_offset = source_offset;
    node->destination_offset = destination_offset;
    node->length = length;
    node->allow_corrupt = allow_corrupt;
    node->tail_guard = VD_DEFER_BLOB_STITCH_TAIL;
    // Appending at the tail keeps a source's stitches in the order they were added, which is the
    // order take returns them.
    if (list.last == nullptr)
        list.first = node;
    else
        list.last->next = node;
    list.last = node;
    // The write-back is needed on both paths: a new source's slot still holds the empty list, and
    // an old one's still names the former last node.
    store_list(slot, list);
    return 1;
}

// Each call starts the iteration afresh, so a caller can empty the source it got, which removes it
// from the table, and call again without keeping a position across the removal.
int vd_defer_blob_stitches_first_source(vd_defer_blob_stitches_t *stitches, vd_blob_tag_t *tag) {
    if (!valid(stitches))
        return 0;
    uint32_t position = 0;
    zr_hash_table_iterator_start(stitches->sources, &position);
    void *value = nullptr;
    const void *key = zr_hash_table_iterator_next(stitches->sources, &position, &value);
    if (key == nullptr)
        return 0;
    // The key may be padded, so the table's tag width restores the true one: a 2-byte tag is read
    // from the front of its 4-byte key.
    vd_blob_tag_initialise(tag, key, stitches->tag_width);
    return 1;
}

int vd_defer_blob_stitches_has_source(vd_defer_blob_stitches_t *stitches,
                                      const vd_blob_tag_t *source) {
    source_key key;
    if (!valid(stitches) || !make_key(stitches, source, &key))
        return 0;
    vd_defer_blob_stitch_list_t list;
    return find_list(stitches, key, &list) != nullptr ? 1 : 0;
}

int vd_defer_blob_stitches_take(vd_defer_blob_stitches_t *stitches, const vd_blob_tag_t *source,
                                uint64_t *source_offset, uint64_t *destination_offset,
                                uint64_t *length, uint32_t *allow_corrupt) {
    source_key key;
    if (!valid(stitches) || !make_key(stitches, source, &key))
        return 0;
    vd_defer_blob_stitch_list_t list;
    void *slot = find_list(stitches, key, &list);
    if (slot == nullptr)
        return 0;
    // The head of the list is the oldest stitch.
    vd_defer_blob_stitch_t *node = list.first;
    if (node == nullptr) {
        ZR_ASSERT_FAIL("Never remove from an empty stitch list.");
        return 0;
    }
    // The node is checked before its next pointer is followed, so a damaged one leaves the list as
    // it was.
    if (!node_valid(node))
        return 0;
    list.first = node->next;
    if (list.first == nullptr)
        list.last = nullptr;
    store_list(slot, list);
    *source_offset = node->source_offset;
    *destination_offset = node->destination_offset;
    *length = node->length;
    *allow_corrupt = node->allow_corrupt;
    // The values have been copied out by now, as the node may be reused once it is back in the
    // cache. The changed guard words mark it as taken.
    node->head_guard = VD_DEFER_BLOB_STITCH_HEAD_TAKEN;
    node->tail_guard = VD_DEFER_BLOB_STITCH_TAIL_TAKEN;
    zr_mem_cache_free(stitches->node_cache, node);
    // Removing the emptied source keeps entry_count equal to the number of sources with stitches,
    // on which the source limit and first_source depend.
    if (list.first == nullptr && zr_hash_table_remove(stitches->sources, &key) != 1)
        ZR_ASSERT_FAIL("The stitch list should have been removed from the hash table.");
    return 1;
}

void vd_defer_blob_stitches_clear(vd_defer_blob_stitches_t *stitches) {
    if (!valid(stitches))
        return;
    vd_blob_tag_t tag;
    uint64_t source_offset, destination_offset, length;
    uint32_t allow_corrupt;
    // Each round picks a source and takes stitches until its list is gone. A round that takes none
    // must stop the loop, or the same source would come up again without end.
    while (vd_defer_blob_stitches_first_source(stitches, &tag) != 0) {
        int taken = 0;
        while (vd_defer_blob_stitches_take(stitches, &tag, &source_offset, &destination_offset,
                                           &length, &allow_corrupt) != 0)
            ++taken;
        vd_blob_tag_finalise(&tag);
        if (taken == 0)
            break; // the table is inconsistent: the assertions above have reported it
    }
    if (stitches->sources->entry_count != 0)
        ZR_ASSERT_FAIL("Clearing vd_defer_blob_stitches_t left %u BLOB(s) that have deferred "
                       "stitches.",
                       stitches->sources->entry_count);
    // Nodes are counted apart from sources, because a node that dropped out of its list would
    // still be allocated while the table is empty.
    uint64_t left = zr_mem_cache_allocated_count(stitches->node_cache);
    if (left != 0)
        ZR_ASSERT_FAIL("Clearing vd_defer_blob_stitches_t left %llu deferred stitches.",
                       static_cast<unsigned long long>(left));
}

void vd_defer_blob_stitches_destroy(vd_defer_blob_stitches_t *stitches) {
    if (!valid(stitches))
        return;
    if (stitches->sources->entry_count != 0)
        ZR_ASSERT_FAIL("Destroying vd_defer_blob_stitches_t with %u BLOB(s) that have deferred "
                       "stitches.",
                       stitches->sources->entry_count);
    uint64_t left = zr_mem_cache_allocated_count(stitches->node_cache);
    if (left != 0)
        ZR_ASSERT_FAIL("Destroying vd_defer_blob_stitches_t with %llu deferred stitches.",
                       static_cast<unsigned long long>(left));
    // Past a handler that returns, what is left is discarded so that its slab can go.
    if (stitches->sources->entry_count != 0 || left != 0)
        vd_defer_blob_stitches_clear(stitches);
    // The head is marked dead before the members go, so a check made during the teardown fails on
    // its first guard word.
    stitches->head_guard = VD_DEFER_BLOB_STITCHES_HEAD_DEAD;
    zr_hash_table_destroy(stitches->sources);
    stitches->sources = nullptr;
    // The slabs must come out before the cache is destroyed, since this object keeps no other
    // pointer to their memory. A slab comes out only when it is empty, which is why leftover
    // stitches are cleared first.
    while (zr_mem_cache_slab_count(stitches->node_cache) != 0) {
        void *memory = zr_mem_cache_remove_empty_slab(stitches->node_cache);
        if (memory == nullptr) {
            ZR_ASSERT_FAIL("Failed to retrieve the memory slab from the cached allocator.");
            break;
        }
        zr_mem_free(memory);
    }
    zr_mem_cache_destroy(stitches->node_cache);
    stitches->node_cache = nullptr;
    stitches->tail_guard = VD_DEFER_BLOB_STITCHES_TAIL_DEAD;
    zr_mem_free(stitches);
}
