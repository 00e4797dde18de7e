// One strand: a chain of data lists named by an index element. The object learns where each
// segment starts lazily, one data list at a time. Changes order their writes so that a crash
// leaves the strand old or new: data lists reach the disk (a heap flush) before the index
// element that names them, and an element goes before the chain it named is deleted.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_locked.h"
#include "utility/core/zr_mem.h"
#include "utility/storage/zr_strand_int.h"

#include <cstring>

// Creates, reads, writes, moves and deletes strands through a list of (offset, address) pairs kept
// in each open object. The last pair is the frontier: its offset is where the known data ends and
// its address names the next list to read, or is 0 when the whole strand is known. Positioning
// looks an offset up in the pairs and walks the chain from the frontier when they don't reach far
// enough; reading, writing and moving build on it. Calls that use the heap or the index first
// reject an object whose generation is no longer the system's. Heap errors are recoded to strand
// codes, while index errors are returned as they come.
inline constexpr uint32_t ZR_STRAND_HEAD = 0x9AA852CA;
inline constexpr uint32_t ZR_STRAND_TAIL = 0xF5F681CD;

struct zr_strand_t {
    uint32_t head_guard;
    zr_strand_system_t *system;
    // The system's generation when the object was made; a later raise makes the two differ.
    uint32_t generation;
    // Segments of 100 and 50 bytes, fully known, give {0,A}, {100,B}, {150,0}; with only the first
    // list read they give {0,A}, {100,B}. Segment i ends where pair i + 1 starts, so the
    // frontier's own length is unknown.
    std::vector<zr_strand_map_t> maps;
    zr_block_t *key;
    uint32_t serial; // 0: no index element
    zr_block_t *user_data;
    uint32_t tail_guard;
};

using namespace zr_strand_int;

namespace zr_strand_int {

// Copies the key and user data, so the caller keeps its own blocks, and takes over the map.
// zr_strand_close releases the copies and takes the strand off the open count again.
zr_strand_t *strand_new(zr_strand_system_t *system, const zr_block_t *key, uint32_t serial,
                        const zr_block_t *user_data, uint32_t generation,
                        std::vector<zr_strand_map_t> maps) {
    // Read as signed, the new count must be at least 1; a result of 0 means it stood at -1.
    if (static_cast<int32_t>(zr_atomic_add_fetch(&system->open_strands, 1)) <= 0)
        ZR_ASSERT_FAIL("Open strand count was negative.");
    auto *s = new zr_strand_t{};
    s->head_guard = ZR_STRAND_HEAD;
    s->system = system;
    s->generation = generation;
    s->maps = std::move(maps);
    s->key = zr_block_duplicate(key);
    s->serial = serial;
    // An empty block stands in for missing user data, so that later length tests and the
    // destruction in zr_strand_close have a block to work on.
    s->user_data =
        user_data == nullptr ? zr_block_create(nullptr, 0) : zr_block_duplicate(user_data);
    s->tail_guard = ZR_STRAND_TAIL;
    return s;
}

} // namespace zr_strand_int

namespace {

// The tests are chained so that no field is read through a null pointer.
void strand_check(const zr_strand_t *s) {
    if (s == nullptr)
        ZR_ASSERT_FAIL("NULL strand pointer.");
    else if (s->head_guard != ZR_STRAND_HEAD)
        ZR_ASSERT_FAIL("Strand Mag1.");
    else if (s->tail_guard != ZR_STRAND_TAIL)
        ZR_ASSERT_FAIL("Strand Mag2.");
    else if (s->system == nullptr)
        ZR_ASSERT_FAIL("NULL strand system pointer.");
}

zr_errstack_t *stale(const zr_strand_t *s, const char *reference) {
    if (s->generation == s->system->generation)
        return nullptr;
    return reference_error(ZR_STRAND_STALE, "Strand is stale.", reference);
}

// The heap is looked up through the system on each call, so a strand notices when the data is
// closed or opened again under it.
zr_errstack_t *heap_open(const zr_strand_t *s, const char *reference) {
    if (s->system->heap != nullptr)
        return nullptr;
    return reference_error(ZR_STRAND_DATA_NOT_OPEN, "Strand system data not open.", reference);
}

zr_errstack_t *index_open(const zr_strand_t *s, const char *reference) {
    if (s->system->index != nullptr)
        return nullptr;
    return reference_error(ZR_STRAND_INDEX_NOT_OPEN, "Strand system index not open.", reference);
}

// Callers here rely on recode giving NULL for a NULL error.
zr_errstack_t *flush_heap(zr_strand_system_t *system, zr_log_t *log) {
    return recode(zr_disk_heap1_flush(system->heap, log), ZR_STRAND_DATA_FAILED);
}

// A segment found by positioning: its map entry and (when asked) its data.
struct found_t {
    size_t entry = 0;
    uint8_t *data = nullptr; // zr_mem_alloc
    uint32_t length = 0;
    // Frees the segment on early returns; whoever takes the buffer over must clear data first.
    ~found_t() {
        if (data != nullptr)
            zr_mem_free(data);
    }
};

// Reads the data lists after the last known one until offset x is inside a known segment (or,
// without data, at a known start). A chain longer than the heap holds data lists loops.
zr_errstack_t *walk(zr_strand_t *s, zr_log_t *log, uint64_t x, bool want_data, found_t &out) {
    // Walking only extends the map past the frontier; earlier offsets are answered from the pairs
    // already known.
    if (x < s->maps.back().offset)
        ZR_ASSERT_FAIL("No need to seek to address.");
    // With a single pair the address came from the index, so a failure to read it is blamed on the
    // index. Later addresses come from links in the heap and are blamed on the data.
    uint32_t code = s->maps.size() == 1 ? ZR_STRAND_CORRUPT_INDEX : ZR_STRAND_DATA_FAILED;
    // A chain of n lists ends with n + 1 pairs. In a heap of 3 lists the bound is 4, so a fifth
    // pair that still has an address proves that a link leads back.
    const uint64_t bound = s->system->heap->primary_count + s->system->heap->linked_count + 1;
    for (;;) {
        // A copy, not a reference: push_back may move the pairs, and the offset is needed again
        // after it.
        const zr_strand_map_t last = s->maps.back();
        // Reached when x lies past the end, or at the end with data wanted: offset 150 of a
        // 150-byte strand has no segment to return.
        if (last.address == 0)
            return zr_errstack_create(code, "Attempt to read past end of strand.");
        if (s->maps.size() > bound)
            return zr_errstack_create(code, "Strand chain longer than its heap.");
        uint8_t *data = nullptr;
        uint32_t length = 0;
        uint64_t linked = 0;
        if (zr_errstack_t *error = recode(
                zr_disk_heap1_read(s->system->heap, log, last.address, &data, &length, &linked),
                code))
            return error;
        // The old frontier becomes this segment's start and the link the new frontier: after
        // {0,A}, a 100-byte list A linked to B adds {100,B}. Pairs learned stay in the map even if
        // a later step of the walk fails.
        s->maps.push_back({last.offset + length, linked});
        const uint64_t end = last.offset + length;
        // The new frontier itself is the answer, so the next list isn't read. This is how a write
        // finds the end of the strand to append there.
        if (!want_data && x == end) {
            if (data != nullptr)
                zr_mem_free(data);
            out.entry = s->maps.size() - 1;
            return nullptr;
        }
        // The segment just read is the pair before the new frontier, hence size - 2.
        if (x < end) {
            out.entry = s->maps.size() - 2;
            if (want_data) {
                out.data = data;
                out.length = length;
            } else if (data != nullptr) {
                zr_mem_free(data);
            }
            return nullptr;
        }
        if (data != nullptr)
            zr_mem_free(data);
        code = ZR_STRAND_DATA_FAILED;
    }
}

// Finds the segment holding x, from the map if it can and otherwise by walking. The map may grow
// here, so no reference into it may be kept across a call.
zr_errstack_t *position(zr_strand_t *s, zr_log_t *log, uint64_t x, bool want_data, found_t &out) {
    if (zr_errstack_t *error = stale(s, "268067BE"))
        return error;
    if (s->maps.empty())
        return zr_errstack_create(ZR_STRAND_EMPTY, "Attempt to read empty strand.");
    const uint64_t last = s->maps.back().offset;
    // With {0,A}, {100,B}, offset 100 without data is already a known start and needs no read;
    // with data, or for offset 101, list B must be read.
    if (x > last || (x == last && want_data))
        return walk(s, log, x, want_data, out);
    if (s->maps[0].offset != 0)
        ZR_ASSERT_FAIL("First segment not at offset 0.");
    size_t i = 0;
    // Stops at the last pair starting at or before x: 99 gives the first pair above, 100 the
    // second. Among pairs with equal offsets, left by empty lists, the last one wins.
    while (i + 1 < s->maps.size() && s->maps[i + 1].offset <= x)
        ++i;
    out.entry = i;
    if (want_data) {
        uint64_t linked = 0;
        return recode(zr_disk_heap1_read(s->system->heap, log, s->maps[i].address, &out.data,
                                         &out.length, &linked),
                      i == 0 ? ZR_STRAND_CORRUPT_INDEX : ZR_STRAND_DATA_FAILED);
    }
    return nullptr;
}

// The first address the index holds for the strand's (key, serial); 0 when it holds none.
zr_errstack_t *element_value(zr_strand_t *s, zr_log_t *log, uint64_t *value) {
    *value = 0;
    // Stays NULL if creation yields no iterator, which the cleanup below tests for.
    bplustree_iterator_t *it = nullptr;
    zr_errstack_t *error =
        bplustree_iterator_create(s->system->index, BPLUSTREE_ITERATE_ONE_KEY, 0, s->key, log, &it);
    // Elements may share a key, so the serial picks out the one belonging to this strand. A failed
    // step ends the loop with value still 0.
    while (error == nullptr && !bplustree_iterator_at_end(it)) {
        if (bplustree_iterator_get_serial(it) == s->serial) {
            *value = bplustree_iterator_get_value(it);
            break;
        }
        error = bplustree_iterator_step(it, log);
    }
    if (it != nullptr)
        bplustree_iterator_destroy(it);
    return error;
}

} // namespace

// Stores the segments as one chain, flushes it and then inserts the element holding the first
// address. At least one block is needed, because that address is read from the first array slot as
// soon as the store succeeds.
zr_errstack_t *zr_strand_create(zr_strand_system_t *system, const zr_block_t *key,
                                const zr_block_t *user_data, const zr_array_t *blocks,
                                zr_log_t *log, zr_strand_t **out) {
    zr_strand_system_check(system, ZR_CHECK_NORMAL);
    *out = nullptr;
    if (system->heap == nullptr)
        return reference_error(ZR_STRAND_DATA_NOT_OPEN, "Strand system data not open.", "9C0A1E11");
    if (system->index == nullptr)
        return reference_error(ZR_STRAND_INDEX_NOT_OPEN, "Strand system index not open.",
                               "9C0A1E12");
    const uint32_t n = zr_array_count(blocks);
    zr_array_t *addresses = zr_array_create_with_count(sizeof(uint64_t), n);
    zr_errstack_t *error = recode(zr_disk_heap1_store_array(system->heap, log, blocks, addresses),
                                  ZR_STRAND_WRITE_FAILED);
    // Stays 0 after a failed store, which tells the cleanup below that there is no chain to
    // delete.
    const uint64_t first =
        error == nullptr ? *static_cast<uint64_t *>(zr_array_get(addresses, 0)) : 0;
    // The chain on disk before the element that names it.
    if (error == nullptr)
        error = flush_heap(system, log);
    uint32_t inserted = 0, serial = 0;
    if (error == nullptr)
        error = bplustree_insert(system->index, key, user_data, first, log, &inserted, &serial);
    if (error != nullptr) {
        // Nothing names the chain: give it back. When the index closed its files the insert's
        // commit may be on disk, naming the chain: it stays.
        if (first != 0 && system->heap != nullptr && bplustree_files_open(system->index)) {
            // An error from this cleanup is dropped, so the caller gets the one that caused it.
            bool deleted = false;
            if (zr_errstack_t *e = zr_disk_heap1_delete_chain(system->heap, log, first, &deleted))
                zr_errstack_destroy(e);
        }
        zr_array_destroy(addresses);
        return error;
    }
    // All segments are known here, so the map is built complete and later positioning needs no
    // walk: blocks of 100 and 50 bytes give offsets 0 and 100 and the closing pair {150,0}.
    std::vector<zr_strand_map_t> maps;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        maps.push_back({offset, *static_cast<uint64_t *>(zr_array_get(addresses, i))});
        offset += zr_block_get_length(static_cast<const zr_block_t *>(zr_array_get(blocks, i)));
    }
    maps.push_back({offset, 0});
    zr_array_destroy(addresses);
    *out = strand_new(system, key, serial, user_data, system->generation, std::move(maps));
    return nullptr;
}

// Any offset inside a segment will do: with segments of 100 and 50 bytes, 120 comes back as 100
// with the 50-byte block. Without data only the offset is adjusted, and the end of the strand is
// then accepted too.
zr_errstack_t *zr_strand_read(zr_strand_t *s, zr_log_t *log, uint64_t *offset, zr_block_t **data) {
    strand_check(s);
    if (data != nullptr)
        *data = nullptr;
    if (zr_errstack_t *error = stale(s, "75F0A57B"))
        return error;
    if (zr_errstack_t *error = heap_open(s, "75F0A57C"))
        return error;
    found_t f;
    if (zr_errstack_t *error = position(s, log, *offset, data != nullptr, f))
        return error;
    *offset = s->maps[f.entry].offset;
    // The block takes over the buffer; clearing the field keeps the destructor from freeing it as
    // well.
    if (data != nullptr) {
        *data = block_taking(f.data, f.length);
        f.data = nullptr;
    }
    return nullptr;
}

// The pair found at x decides the action: one with an address is overwritten in place, one without
// is the end of the strand and gets a new list. The index isn't touched; a strand with serial 0
// gets its element from zr_strand_move.
zr_errstack_t *zr_strand_write(zr_strand_t *s, zr_log_t *log, uint64_t x, const zr_block_t *d) {
    strand_check(s);
    if (s->maps.empty())
        ZR_ASSERT_FAIL("No strand mapping data.");
    if (zr_errstack_t *error = heap_open(s, "DB78B3F6"))
        return error;
    found_t f;
    if (zr_errstack_t *error = position(s, log, x, false, f))
        return error;
    if (s->maps[f.entry].offset != x)
        return zr_errstack_create(ZR_STRAND_INCONSISTENT,
                                  "Attempt to write strand data unaligned.");
    // The frontier has an address but no successor, so there is nothing to compare the new length
    // with. Asking for x + 1 forces a walk over the list, even one of a single byte, whose end is
    // then x + 1.
    if (f.entry + 1 == s->maps.size() && s->maps[f.entry].address != 0) {
        // The segment's end is not known yet: learn it.
        found_t g;
        if (zr_errstack_t *error = position(s, log, x + 1, false, g))
            return error;
        // Looked up again because empty lists at x add pairs with the same offset: {100,B} with B
        // empty is followed by {100,C}, and the entry to write is then C's.
        found_t h;
        if (zr_errstack_t *error = position(s, log, x, false, h))
            return error;
        if (s->maps[h.entry].offset != x)
            return zr_errstack_create(ZR_STRAND_INCONSISTENT,
                                      "Attempt to write strand data oddly unaligned.");
        f.entry = h.entry;
    }
    // Taken only after the last positioning call, since those can move the pairs.
    zr_strand_map_t &m = s->maps[f.entry];
    const uint32_t length = zr_block_get_length(d);
    if (m.address != 0) {
        if (f.entry + 1 >= s->maps.size())
            ZR_ASSERT_FAIL("Operation should have failed map update.");
        // A different length would shift the offsets of the segments behind: between pairs at 0
        // and 100 only a 100-byte block fits.
        if (s->maps[f.entry + 1].offset - x != length)
            return zr_errstack_create(ZR_STRAND_INCONSISTENT,
                                      "Attempt to write strand data with different alignment.");
        return recode(zr_disk_heap1_overwrite(s->system->heap, log, m.address,
                                              zr_block_get_address(d), length, true),
                      ZR_STRAND_DATA_FAILED);
    }
    // Address 0 belongs to the frontier alone; elsewhere the map would be broken.
    if (f.entry + 1 != s->maps.size())
        ZR_ASSERT_FAIL("Failed to determine end address.");
    uint64_t added = 0;
    zr_errstack_t *error = nullptr;
    // A strand without any list starts its chain with an unlinked one.
    if (f.entry == 0) {
        error =
            zr_disk_heap1_store(s->system->heap, log, zr_block_get_address(d), length, 0, &added);
    } else {
        // Goes in as the address of the last list, to link from, and comes back as the address of
        // the new one.
        added = s->maps[f.entry - 1].address;
        error = zr_disk_heap1_store_linked(s->system->heap, log, &added, zr_block_get_address(d),
                                           length);
    }
    if ((error = recode(error, ZR_STRAND_DATA_FAILED)) != nullptr)
        return error;
    // The map changes only after the store succeeded. Appending 50 bytes to {0,A}, {100,0} gives
    // {0,A}, {100,B}, {150,0}.
    s->maps[f.entry].address = added;
    s->maps.push_back({x + length, 0});
    return nullptr;
}

// Gives the strand a new key, user data and first segment. The other segments stay where they are,
// because the new first list links to the old second one.
zr_errstack_t *zr_strand_move(zr_strand_t *s, const zr_block_t *new_key,
                              const zr_block_t *new_user_data, const zr_block_t *first,
                              zr_log_t *log, bool allow_other_size) {
    strand_check(s);
    if (zr_errstack_t *error = stale(s, "75078468"))
        return error;
    if (zr_errstack_t *error = heap_open(s, "D8717D7E"))
        return error;
    if (zr_errstack_t *error = index_open(s, "D8717D7F"))
        return error;
    if (s->maps.empty())
        return zr_errstack_create(ZR_STRAND_EMPTY, "Can't move strand with no data stored.");
    // Only the first address is known so far; positioning at 1 reads that list and so supplies the
    // second pair, used below for its length and link.
    if (s->maps.size() == 1) {
        found_t f;
        if (zr_errstack_t *error = position(s, log, 1, false, f))
            return error;
    }
    if (s->maps.size() < 2)
        return zr_errstack_create(ZR_STRAND_EMPTY, "Old data not long enough.");
    // A1 is 0 when the strand has a single segment, and the new list then ends the chain as the
    // old one did.
    const uint64_t L0 = s->maps[1].offset, A1 = s->maps[1].address, old = s->maps[0].address;
    const uint32_t length = zr_block_get_length(first);
    if (!allow_other_size && length != L0)
        return zr_errstack_create(ZR_STRAND_OTHER_SIZE, "Old first data is a different size.");
    zr_strand_system_t *system = s->system;
    // The new first list on disk, then the index re-pointed in one commit, then the old first
    // list deleted: a crash leaves the old element with its old list or the new with the new.
    uint64_t added = 0;
    zr_errstack_t *error = recode(
        zr_disk_heap1_store(system->heap, log, zr_block_get_address(first), length, A1, &added),
        ZR_STRAND_DATA_FAILED);
    if (error != nullptr)
        return error; // the heap gives back what a failed store took
    if (error == nullptr)
        error = flush_heap(system, log);
    uint32_t serial = 0;
    // Serial 0 means that no element exists to replace, so the strand gets its first one here.
    if (error == nullptr && s->serial != 0) {
        error = bplustree_replace(system->index, s->key, s->serial, new_key, new_user_data, added,
                                  log, &serial);
    } else if (error == nullptr) {
        uint32_t inserted = 0;
        error =
            bplustree_insert(system->index, new_key, new_user_data, added, log, &inserted, &serial);
    }
    // Only the single new list is deleted, not its chain: its link leads to segments the strand
    // still uses under its old element.
    if (error != nullptr) {
        // The new list goes back unless the index closed its files: then the commit that
        // names it may be on disk.
        if (added != 0 && bplustree_files_open(system->index))
            if (zr_errstack_t *e = zr_disk_heap1_delete(system->heap, log, added))
                zr_errstack_destroy(e);
        return error;
    }
    // Again one list, not the chain, since the new first list now links to the rest.
    if (old != 0)
        error = recode(zr_disk_heap1_delete(system->heap, log, old), ZR_STRAND_WRITE_FAILED);
    if (error == nullptr)
        error = flush_heap(system, log);
    // The index names the new list whatever the deletion did; the object follows it.
    const int64_t shift = static_cast<int64_t>(length) - static_cast<int64_t>(L0);
    s->maps[0].address = added;
    // Segments after the first move by the change in its length: 100 bytes replaced by 120 turn
    // offsets 100 and 150 into 120 and 170. The first stays at 0.
    for (size_t i = 1; i < s->maps.size(); ++i)
        s->maps[i].offset = static_cast<uint64_t>(static_cast<int64_t>(s->maps[i].offset) + shift);
    s->serial = serial;
    zr_block_destroy(s->key);
    s->key = zr_block_duplicate(new_key);
    zr_block_destroy(s->user_data);
    s->user_data =
        new_user_data == nullptr ? zr_block_create(nullptr, 0) : zr_block_duplicate(new_user_data);
    // An error here comes from deleting the old list or flushing; the move itself has taken effect
    // in both the index and the object.
    return error;
}

// Checks the element against the map before removing anything. On each path that sets *deleted the
// object is closed here, so the caller must look at the flag even when an error comes back.
zr_errstack_t *zr_strand_delete(zr_strand_t *s, zr_log_t *log, bool *deleted) {
    strand_check(s);
    *deleted = false;
    if (zr_errstack_t *error = stale(s, "75078469"))
        return error;
    if (zr_errstack_t *error = heap_open(s, "4514804A"))
        return error;
    if (zr_errstack_t *error = index_open(s, "4514804B"))
        return error;
    if (s->maps.empty())
        ZR_ASSERT_FAIL("Strand does not contain any offset mappings.");
    zr_strand_system_t *system = s->system;
    const uint64_t first = s->maps[0].address;
    // The chain goes first (and reaches the disk), then the element: a crash in between leaves
    // an element naming a deleted list, which reads as corrupt and is repaired away, where the
    // other order would leave a whole chain that a rebuild of the index brings back.
    uint64_t value = 0;
    zr_errstack_t *error = element_value(s, log, &value);
    if (error != nullptr)
        return error;
    // The index names another chain, or has no element while the map has a chain. Neither heap nor
    // index is changed, but the object is given up.
    if (value != first) {
        *deleted = true;
        zr_strand_close(s);
        return zr_errstack_create(ZR_STRAND_INCONSISTENT, "Inconsistent strand.");
    }
    // Both addresses are 0 otherwise, and there is no chain to delete.
    if (value != 0) {
        bool gone = false;
        error = recode(zr_disk_heap1_delete_chain(system->heap, log, value, &gone),
                       ZR_STRAND_CORRUPT_INDEX);
        if (error == nullptr)
            error = flush_heap(system, log);
        if (error != nullptr) {
            // Once the chain is gone the map's addresses are useless, so the object is closed
            // despite the error. If it isn't gone, the strand stays open and in the caller's
            // hands.
            if (gone) {
                *deleted = true;
                zr_strand_close(s);
            }
            return error;
        }
    }
    // Closing waits for this call, which still needs the key and serial, and follows whether or
    // not it succeeds.
    error = bplustree_delete(system->index, s->key, s->serial, log, &value);
    *deleted = true;
    zr_strand_close(s);
    return error;
}

// Needs only the index, so it works while the data is closed.
zr_errstack_t *zr_strand_set_user_data(zr_strand_t *s, const zr_block_t *user_data, uint32_t defer,
                                       zr_log_t *log) {
    strand_check(s);
    if (zr_block_get_length(user_data) != zr_block_get_length(s->user_data))
        ZR_ASSERT_FAIL("User data length mismatch.");
    if (zr_errstack_t *error = stale(s, "53CECB02"))
        return error;
    if (zr_errstack_t *error = index_open(s, "53CECB03"))
        return error;
    // The object's copy is replaced only once the index has accepted the update, so a failure
    // leaves the two in agreement.
    if (zr_errstack_t *error =
            bplustree_update(s->system->index, s->key, s->serial, user_data, defer, log))
        return error;
    zr_block_destroy(s->user_data);
    s->user_data = zr_block_duplicate(user_data);
    return nullptr;
}

// Reads the frontier without any I/O: {0,A}, {100,B} gives 100 and not whole, {0,A}, {100,B},
// {150,0} gives 150 and whole. The map must not be empty.
void zr_strand_get_known_length(const zr_strand_t *s, uint64_t *known, bool *whole) {
    strand_check(s);
    *known = s->maps.back().offset;
    *whole = s->maps.back().address == 0;
}

// The block still belongs to the strand and lasts until a move or the close.
const zr_block_t *zr_strand_key(const zr_strand_t *s) {
    strand_check(s);
    return s->key;
}

// A move can change this, as the index hands out the serial anew.
uint32_t zr_strand_serial(const zr_strand_t *s) {
    strand_check(s);
    return s->serial;
}

// Borrowed like the key, but replacing the user data ends its life too.
const zr_block_t *zr_strand_user_data(const zr_strand_t *s) {
    strand_check(s);
    return s->user_data;
}

// Does no staleness test, so strands outdated by a raised generation can still be closed. The
// system must still exist, as its open count is lowered here.
void zr_strand_close(zr_strand_t *s) {
    strand_check(s);
    // A negative result means more closes than opens.
    if (static_cast<int32_t>(zr_atomic_decrement(&s->system->open_strands)) < 0)
        ZR_ASSERT_FAIL("Open strand count became negative.");
    // The complements of the live guards, written before the memory is freed so that strand_check
    // can catch a use after closing.
    s->head_guard = 0x6557AD35;
    s->tail_guard = 0x0A097E32;
    zr_block_destroy(s->key);
    zr_block_destroy(s->user_data);
    delete s;
}
