// B+ tree bytes: the header in the stash's user header, nodes and elements, the size rules and
// the checks every node read back must pass.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/storage/bplustree_int.h"
#include "utility/storage/zr_storage_bytes.h"
#include "utility/storage/zr_storage_log.h"

#include <cmath>
#include <cstdarg>

namespace bpt {

// Converts tree headers and nodes to bytes and back, and sets the rules for how much a node holds.
// Elements sit packed behind the node's own fields, and the helpers that add, move and compare
// them share the same offsets. A node is written with an MD5 digest; on reading, digest, level and
// count are checked before a node is built and its contents after. The header supplies the widths
// and capacities the node code depends on, so it has to be read first.
zr_errstack_t *corrupt(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *error = zr_errstack_create_v(BPLUSTREE_CORRUPT, format, args);
    va_end(args);
    zr_errstack_add(error, "B+ tree corruption detected.");
    return error;
}

zr_errstack_t *closed() {
    return zr_errstack_create(BPLUSTREE_CLOSED, "B+ tree not repaired.");
}

// Recodes the error in place and hands the same one back; null passes through as success. A stash
// code with no case here becomes BPLUSTREE_CORRUPT, so one that means something else needs its own
// case.
zr_errstack_t *map_stash(zr_errstack_t *error) {
    if (error == nullptr)
        return nullptr;
    switch (zr_errstack_get_code(error)) {
    case ZR_DISK_STASH_WRITE_FAILED:
        zr_errstack_set_code(error, BPLUSTREE_WRITE_FAILED);
        break;
    case ZR_DISK_STASH_READ_FAILED:
        zr_errstack_set_code(error, BPLUSTREE_READ_FAILED);
        break;
    case ZR_DISK_STASH_DISK_FULL:
        zr_errstack_set_code(error, BPLUSTREE_DISK_FULL);
        break;
    case ZR_DISK_STASH_NO_RESOURCES:
        zr_errstack_set_code(error, BPLUSTREE_NO_RESOURCES);
        break;
    default:
        zr_errstack_set_code(error, BPLUSTREE_CORRUPT);
    }
    return error;
}

// An element is key, serial, value, then user data in leaves. With a 16-byte key the serial is at
// offset 16, the value at 20 and the user data at 28.
uint32_t serial_of(const bplustree_t *t, const bplustree_node_t *n, uint32_t i) {
    return zr_get_le32(element(n, i) + t->key_width);
}

uint64_t value_of(const bplustree_t *t, const bplustree_node_t *n, uint32_t i) {
    return zr_get_le64(element(n, i) + t->key_width + 4);
}

uint8_t *user_of(const bplustree_t *t, const bplustree_node_t *n, uint32_t i) {
    return element(n, i) + t->key_width + 12;
}

void set_serial(const bplustree_t *t, bplustree_node_t *n, uint32_t i, uint32_t serial) {
    zr_put_le32(element(n, i) + t->key_width, serial);
}

void set_value(const bplustree_t *t, bplustree_node_t *n, uint32_t i, uint64_t value) {
    zr_put_le64(element(n, i) + t->key_width + 4, value);
}

// The caller picks i, at most count, so that the order holds; nothing here checks it. Adding at 1
// in a node of 3 shifts elements 1 and 2 to 2 and 3. A full node is left unchanged.
void element_add(bplustree_t *t, bplustree_node_t *n, uint32_t i, const uint8_t *key,
                 uint32_t serial, const uint8_t *user, uint64_t value) {
    if (n->count >= n->capacity) {
        ZR_ASSERT_FAIL("Node overflow.");
        return;
    }
    if (n->level > 1 && user != nullptr)
        ZR_ASSERT_FAIL("Attempt to set user data for internal element.");
    memmove(element(n, i + 1), element(n, i), uint64_t{n->count - i} * n->element_size);
    memcpy(element(n, i), key, t->key_width);
    set_serial(t, n, i, serial);
    set_value(t, n, i, value);
    if (n->level == 1 && t->user_data_width != 0) {
        // The slot holds old or uninitialised bytes at this point, so absent user data is written
        // as zeros.
        if (user != nullptr)
            memcpy(user_of(t, n, i), user, t->user_data_width);
        else
            memset(user_of(t, n, i), 0, t->user_data_width);
    }
    ++n->count;
}

void element_remove(bplustree_node_t *n, uint32_t i) {
    memmove(element(n, i), element(n, i + 1), uint64_t{n->count - i - 1} * n->element_size);
    --n->count;
}

// Opens a gap in the target, copies, then closes the hole in the source. Moving 2 elements from
// index 3 of a node of 5 leaves 3 behind. The nodes must be different ones with equal element
// sizes, since the copy steps through both by the source's size. On overflow neither is changed.
void elements_move(bplustree_t *, bplustree_node_t *from, uint32_t i, uint32_t count,
                   bplustree_node_t *to, uint32_t j) {
    if (to->count + count > to->capacity || i + count > from->count) {
        ZR_ASSERT_FAIL("Node overflow.");
        return;
    }
    memmove(element(to, j + count), element(to, j), uint64_t{to->count - j} * to->element_size);
    memcpy(element(to, j), element(from, i), uint64_t{count} * from->element_size);
    to->count += count;
    memmove(element(from, i), element(from, i + count),
            uint64_t{from->count - i - count} * from->element_size);
    from->count -= count;
}

// The value in p is left alone, so a parent's element can take a new key and serial and still name
// the same child.
void copy_key_serial(bplustree_t *t, const bplustree_node_t *n, uint32_t i, bplustree_node_t *p,
                     uint32_t j) {
    memcpy(key_of(p, j), key_of(n, i), t->key_width);
    set_serial(t, p, j, serial_of(t, n, i));
}

// Keys are ordered as unsigned bytes from the first on, so an unsigned number used as a key sorts
// by value only when stored with its high byte first.
int compare_keys(const bplustree_t *t, const uint8_t *a, const uint8_t *b) {
    int c = memcmp(a, b, t->key_width);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The sign tells where element i stands against the pair given: with equal keys, serial 4 against
// 7 gives -1.
int compare(const bplustree_t *t, const bplustree_node_t *n, uint32_t i, const uint8_t *key,
            uint32_t serial) {
    int c = compare_keys(t, key_of(n, i), key);
    if (c != 0)
        return c;
    uint32_t s = serial_of(t, n, i);
    return s < serial ? -1 : (s > serial ? 1 : 0);
}

// Internal nodes have room in memory for one element beyond internal_capacity. node_deserialise
// refuses that many, so the extra one must be gone before the node is stored.
uint32_t capacity_for(const bplustree_t *t, uint32_t level) {
    return level == 1 ? t->leaf_capacity : t->internal_capacity + 1;
}

// With internal_capacity 144 and leaf_capacity 112 the minimums are 145 / 2 = 72 and 56. The root
// is held to less: one element as a leaf, two children as an internal node.
uint32_t minimum_for(const bplustree_t *t, const bplustree_node_t *n) {
    if (n->index == t->root)
        return n->level == 1 ? 1 : 2;
    return n->level == 1 ? t->leaf_capacity / 2 : (t->internal_capacity + 1) / 2;
}

// Node and elements share one allocation. Only the node's fields are zeroed; element bytes are
// undefined until written, so nothing may rely on what lies past count.
bplustree_node_t *node_new(bplustree_t *t, uint64_t index, uint32_t level) {
    const uint32_t size = t->key_width + 12 + (level == 1 ? t->user_data_width : 0);
    const uint32_t capacity = capacity_for(t, level);
    auto *n = static_cast<bplustree_node_t *>(
        zr_mem_alloc(static_cast<uint32_t>(sizeof(bplustree_node_t) + uint64_t{size} * capacity)));
    memset(static_cast<void *>(n), 0, sizeof *n);
    n->head_guard = BPLUSTREE_NODE_HEAD;
    n->index = index;
    n->level = level;
    n->capacity = capacity;
    n->element_size = size;
    n->elements = reinterpret_cast<uint8_t *>(n + 1);
    n->tail_guard = BPLUSTREE_NODE_TAIL;
    return n;
}

void node_copy_into(const bplustree_node_t *n, bplustree_node_t *to) {
    if (to->capacity != n->capacity || to->element_size != n->element_size)
        ZR_ASSERT_FAIL("Node copied into a node of another size.");
    // Only the elements held carry anything; the room behind them stays as it was.
    memcpy(static_cast<void *>(to), n,
           sizeof(bplustree_node_t) + uint64_t{n->element_size} * n->count);
    // The pointer just copied still names the source's elements; without this, changes to the copy
    // would land in the other node.
    to->elements = reinterpret_cast<uint8_t *>(to + 1);
}

bplustree_node_t *node_copy(const bplustree_node_t *n) {
    const uint32_t bytes =
        static_cast<uint32_t>(sizeof(bplustree_node_t) + uint64_t{n->element_size} * n->capacity);
    auto *copy = static_cast<bplustree_node_t *>(zr_mem_alloc(bytes));
    // node_copy_into compares these two fields, so the fresh memory needs them first. The
    // allocation covers the full capacity, so the copy can take further elements.
    copy->capacity = n->capacity;
    copy->element_size = n->element_size;
    node_copy_into(n, copy);
    return copy;
}

void node_free(bplustree_node_t *n) {
    node_check(n);
    n->head_guard = ~BPLUSTREE_NODE_HEAD;
    n->tail_guard = ~BPLUSTREE_NODE_TAIL;
    zr_mem_free(n);
}

void node_check(const bplustree_node_t *n) {
    if (n == nullptr)
        ZR_ASSERT_FAIL("Node pointer is NULL.");
    else if (n->head_guard != BPLUSTREE_NODE_HEAD)
        ZR_ASSERT_FAIL("Node MAG1.");
    else if (n->tail_guard != BPLUSTREE_NODE_TAIL)
        ZR_ASSERT_FAIL("Node MAG2.");
}

// The height a tree of 4294967295 elements could reach with its nodes half full. Capacities 144
// and 112 give halves of 72 and 56, and log(4294967295 / 56) / log(72) is about 4.2, so 5 levels.
// The smallest capacities header_read accepts, 4 and 4, give 31. The 64 covers halves for which
// the formula breaks down.
uint32_t maximum_levels_for(uint32_t internal_capacity, uint32_t leaf_capacity) {
    const double half_leaf = std::floor(leaf_capacity * 0.5);
    const double half_internal = std::ceil(internal_capacity * 0.5);
    if (half_leaf < 1 || half_internal < 2)
        return 64;
    double levels = std::ceil(std::log(4294967295.0 / half_leaf) / std::log(half_internal));
    return levels < 1 ? 1 : static_cast<uint32_t>(levels);
}

// For maximum_levels 5 the worst change is reckoned at 3 * 5 + 8 = 23 nodes. Both bplustree_create
// and open_files ask this, so a tree whose single change could outgrow the journal limit is
// neither created nor opened.
zr_errstack_t *check_journal_fits(uint32_t node_size, uint32_t maximum_levels) {
    // One change locks at most three nodes a level (a split or a merge and its neighbours) and
    // a few leaves, and may spill a few overflow lists of the stash.
    const uint64_t nodes = 3 * uint64_t{maximum_levels} + 8;
    const uint64_t header_blocks =
        zr_disk_stash_header_blocks(BPLUSTREE_HEADER_BYTES, 10, node_size);
    if (zr_disk_stash_journal_length(node_size, static_cast<uint32_t>(header_blocks), 4, nodes) >
        ZR_DISK_STASH_JOURNAL_LIMIT)
        return zr_errstack_create(BPLUSTREE_NODE_SIZE,
                                  "Nodes of %u bytes are too large: one change could need a "
                                  "journal past %llu bytes.",
                                  node_size,
                                  static_cast<unsigned long long>(ZR_DISK_STASH_JOURNAL_LIMIT));
    return nullptr;
}

// The offsets must match header_read. The state word follows the clean argument, not t->clean.
// Reserved fields go back out as header_read found them.
void header_serialise(const bplustree_t *t, uint8_t *b, bool clean) {
    memset(b, 0, BPLUSTREE_HEADER_BYTES);
    zr_put_le32(b, clean ? BPLUSTREE_STATE_CLEAN : BPLUSTREE_STATE_OPEN);
    zr_put_le32(b + 4, t->version);
    zr_put_le64(b + 8, t->root);
    zr_put_le64(b + 16, t->leaf_index);
    zr_put_le32(b + 24, t->levels);
    zr_put_le32(b + 28, t->internal_capacity);
    zr_put_le32(b + 32, t->leaf_capacity);
    b[36] = static_cast<uint8_t>(t->key_width);
    b[37] = static_cast<uint8_t>(t->key_width >> 8);
    b[38] = static_cast<uint8_t>(t->user_data_width);
    b[39] = static_cast<uint8_t>(t->user_data_width >> 8);
    b[40] = static_cast<uint8_t>(t->reserved);
    b[41] = static_cast<uint8_t>(t->reserved >> 8);
    // Byte 42 is skipped and keeps the zero from memset; header_read refuses a header where it is
    // anything else.
    zr_put_le64(b + 43, t->change_counter);
    memcpy(b + 51, t->reserved_bytes, sizeof t->reserved_bytes);
}

// Writes into t as it goes, so after an error t may be partly overwritten; open_files restores its
// saved copy. *state is 0 when the length is wrong, and otherwise the stored word even if a later
// check fails.
zr_errstack_t *header_read(bplustree_t *t, const zr_block_t *block, uint32_t journal_existed,
                           zr_log_t *log, uint32_t *state) {
    *state = 0;
    if (zr_block_get_length(block) != BPLUSTREE_HEADER_BYTES)
        return corrupt("B+ Tree header size mismatch.");
    const uint8_t *b = zr_block_get_address(block);
    const uint32_t word = zr_get_le32(b);
    *state = word;
    t->version = zr_get_le32(b + 4);
    t->root = zr_get_le64(b + 8);
    t->leaf_index = zr_get_le64(b + 16);
    t->levels = zr_get_le32(b + 24);
    t->internal_capacity = zr_get_le32(b + 28);
    t->leaf_capacity = zr_get_le32(b + 32);
    t->key_width = static_cast<uint16_t>(b[36] | b[37] << 8);
    t->user_data_width = static_cast<uint16_t>(b[38] | b[39] << 8);
    t->reserved = static_cast<uint16_t>(b[40] | b[41] << 8);
    t->change_counter = zr_get_le64(b + 43);
    memcpy(t->reserved_bytes, b + 51, sizeof t->reserved_bytes);
    if (b[42] != 0)
        return corrupt("B+ Tree header contains invalid data.");
    // Capacities are what the node size gives for the widths, or nodes could claim more
    // elements than a block holds.
    if (t->key_width < 4)
        return corrupt("B+ tree header key width of %u is below 4.", t->key_width);
    if (t->stash != nullptr) {
        const uint32_t S = zr_disk_stash_get_block_size(t->stash);
        // The overhead test comes first so that the subtractions after it cannot wrap.
        if (S < BPLUSTREE_NODE_OVERHEAD ||
            t->internal_capacity != (S - BPLUSTREE_NODE_OVERHEAD) / (t->key_width + 12u) ||
            t->leaf_capacity !=
                (S - BPLUSTREE_NODE_OVERHEAD) / (t->key_width + t->user_data_width + 12u) ||
            t->internal_capacity < 4 || t->leaf_capacity < 4)
            return corrupt("B+ tree header capacities do not match nodes of %u bytes.", S);
    } else if (t->internal_capacity < 4 || t->leaf_capacity < 4) {
        return corrupt("B+ tree header capacities below 4.");
    }
    t->maximum_levels = maximum_levels_for(t->internal_capacity, t->leaf_capacity);
    if (word == BPLUSTREE_STATE_CLEAN) {
        t->clean = 1;
        if (t->version > BPLUSTREE_VERSION)
            return zr_errstack_create(BPLUSTREE_TOO_NEW, "B+ tree version too new.");
        // A counter of 0 is what bplustree_create writes, so a missing journal is not worth a
        // warning there.
        if (journal_existed == 0 && t->change_counter != 0)
            zr_storage_log(log, ZR_LOG_WARNING,
                           "%s appears valid, however expected journal was empty or not present.",
                           zr_rope_text(&t->name));
    } else if (word == BPLUSTREE_STATE_OPEN && journal_existed != 0) {
        // Open, with the journal of its last commit.
    } else if (word == BPLUSTREE_STATE_OPEN || word == 0x5EC2A828) {
        return zr_errstack_create(BPLUSTREE_CORRUPT,
                                  "B+ tree not shut down correctly, may be corrupt.");
    } else if (word == 0x24FA26CE || word == 0xC370735E) {
        return zr_errstack_create(BPLUSTREE_TOO_OLD, "B+ tree too old.");
    } else if (word == 0x823EB98B || word == 0xDB90C506 || word == 0xC715144D ||
               word == 0xF167AA6E) {
        return zr_errstack_create(BPLUSTREE_TOO_NEW, "B+ tree too new.");
    } else {
        return zr_errstack_create(BPLUSTREE_CORRUPT, "B+ tree header magic number corrupt.");
    }
    if (t->levels != 0 && t->root == 0)
        return zr_errstack_create(BPLUSTREE_CORRUPT, "B+ tree not empty with no root node.");
    if (t->levels > t->maximum_levels)
        return zr_errstack_create(BPLUSTREE_CORRUPT, "B+ tree too many levels.");
    // The first test caught levels without a root, so what fails here is a root without levels. An
    // empty tree has both at 0.
    if ((t->root == 0) != (t->levels == 0))
        return zr_errstack_create(BPLUSTREE_CORRUPT, "B+ tree root and levels disagree.");
    return nullptr;
}

// A 4096-byte block holds 24 bytes of fields, the elements, zeros, and the digest from byte 4080.
// Ten elements of 36 bytes leave 4096 - 16 - 24 - 360 = 3696 zeros. The digest covers the zeros
// too, so it is made last. The index is not stored; the reader supplies it.
void node_serialise(const bplustree_t *t, const bplustree_node_t *n, uint8_t *b, uint32_t size) {
    if (uint64_t{n->count} * n->element_size + BPLUSTREE_NODE_OVERHEAD > size) {
        ZR_ASSERT_FAIL("Data block too small for node!");
        return;
    }
    zr_put_le64(b, n->left);
    zr_put_le64(b + 8, n->right);
    zr_put_le32(b + 16, n->level);
    zr_put_le32(b + 20, n->count);
    const uint64_t bytes = uint64_t{n->count} * n->element_size;
    memcpy(b + 24, n->elements, bytes);
    memset(b + 24 + bytes, 0, size - 16 - 24 - bytes);
    sf_md5_buffer(b, size - 16, b + size - 16);
    (void)t;
}

zr_errstack_t *node_deserialise(bplustree_t *t, uint64_t index, uint32_t level, const uint8_t *b,
                                uint32_t size, bplustree_node_t **out) {
    *out = nullptr;
    if (!sf_md5_verify(b, size - 16, b + size - 16))
        return corrupt("B+ tree node deserialize failed.");
    if (zr_get_le32(b + 16) != level)
        return corrupt("Deserializing B+ node with wrong level.");
    const uint32_t count = zr_get_le32(b + 20);
    const uint32_t most = level == 1 ? t->leaf_capacity : t->internal_capacity;
    // This bound keeps the copy below inside both the new node and the block, because header_read
    // matched the capacities to the block size.
    if (count < 1 || count > most)
        return corrupt("Deserializing B+ node with invalid element count.");
    bplustree_node_t *n = node_new(t, index, level);
    n->left = zr_get_le64(b);
    n->right = zr_get_le64(b + 8);
    n->count = count;
    memcpy(n->elements, b + 24, uint64_t{count} * n->element_size);
    // Order is verified first. That puts equal pairs side by side, so the loop finds a duplicate
    // by comparing neighbours only.
    zr_errstack_t *error = node_verify_light(t, n, true);
    // Serials start at 1, and no (key, serial) is stored twice in a node; the iterators rely on
    // both, so a node read back breaking them is corrupt.
    for (uint32_t i = 0; error == nullptr && i < count; ++i)
        if (serial_of(t, n, i) == 0 || (i > 0 && serial_of(t, n, i - 1) == serial_of(t, n, i) &&
                                        compare_keys(t, key_of(n, i - 1), key_of(n, i)) == 0))
            error =
                corrupt("B+ Tree element with serial number %u out of place.", serial_of(t, n, i));
    if (error != nullptr) {
        node_free(n);
        return error;
    }
    *out = n;
    return nullptr;
}

// Looks at this node alone and does not follow its neighbours or children. The root's rules apply
// in either mode. For other nodes the neighbour, minimum and level rules are skipped when full is
// false or a rebuild is running, so a node that is short or not yet linked can pass.
zr_errstack_t *node_verify_light(const bplustree_t *t, const bplustree_node_t *n, bool full) {
    if (n->index == 0)
        return corrupt("B+ Tree node with no index.");
    if (n->level == 1 && n->count > t->leaf_capacity)
        return corrupt("B+ leaf node with too many elements.");
    if (n->level > 1 && n->count > t->internal_capacity + 1)
        return corrupt("B+ internal node with too many elements.");
    if (n->index == t->root) {
        if (n->left != 0)
            return corrupt("B+ Tree root node with left neighbor.");
        if (n->right != 0)
            return corrupt("B+ Tree root node with right neighbor.");
        if (n->count == 0)
            return corrupt(n->level == 1 ? "B+ Tree root leaf node with no elements."
                                         : "B+ Tree root internal node with no children.");
        if (n->level != t->levels)
            return corrupt("B+ Tree root node has wrong level.");
    } else if (full && t->rebuild == 0) {
        // An internal root needs at least two children, so a level below it has at least two nodes
        // and each has a neighbour.
        if (n->left == 0 && n->right == 0)
            return corrupt("B+ Tree non-root node with no neighbors.");
        if (n->count < minimum_for(t, n))
            return corrupt("B+ Tree non-root node with insufficient elements.");
        if (n->level == t->levels)
            return corrupt("B+ Tree non-root node has root level.");
    }
    for (uint32_t i = 1; i < n->count; ++i) {
        int c = compare_keys(t, key_of(n, i - 1), key_of(n, i));
        if (c > 0)
            return corrupt("B+ Tree elements keys out of order.");
        if (c == 0 && serial_of(t, n, i - 1) > serial_of(t, n, i))
            return corrupt("B+ Tree elements serial numbers out of order.");
    }
    // A child named twice, or the node itself, would make walks loop.
    if (n->level > 1)
        for (uint32_t i = 0; i < n->count; ++i)
            if (value_of(t, n, i) == 0 || value_of(t, n, i) == n->index)
                return corrupt("B+ Tree internal element names no child.");
    return nullptr;
}

} // namespace bpt

// Finds a node size that keeps the present element counts under new widths. With R = 4056, going
// from key 16 and user data 8 to key 32 and user data 8 needs 144 * 44 + 40 = 6376 bytes for
// internal nodes and 112 * 52 + 40 = 5864 for leaves; the larger is rounded up to 8192. The stash
// must be attached.
uint32_t bplustree_node_size_for(const bplustree_t *tree, uint32_t key_width,
                                 uint32_t user_data_width) {
    bplustree_check(tree);
    const uint64_t R = zr_disk_stash_get_block_size(tree->stash) - BPLUSTREE_NODE_OVERHEAD;
    const uint64_t internal = (R / (tree->key_width + 12u)) * (key_width + 12u) + 40;
    const uint64_t leaf = (R / (tree->key_width + tree->user_data_width + 12u)) *
                              (uint64_t{key_width} + user_data_width + 12) +
                          40;
    const uint64_t g = std::max(internal, leaf);
    // The bound equals 4 * (key + user data + 12) + 40, room for the four leaf elements
    // bplustree_create insists on.
    if (g < 4 * (uint64_t{key_width} + user_data_width) + 88)
        ZR_ASSERT_FAIL("New node size is too small for supplied parameters.");
    uint64_t size = 1;
    while (size < g)
        size <<= 1;
    return static_cast<uint32_t>(size);
}
