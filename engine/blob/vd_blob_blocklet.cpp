// BLOB blocklet lists and records over fixed-size elements, and their stored records.
#include "engine/blob/vd_blob_blocklet.h"

#include "engine/settings/vd_bytes.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_merge_sort.h"

#include <algorithm>
#include <cstring>

namespace {

// Holds a BLOB's blocklets as fixed-size byte elements in a zr_array and converts them to and from
// packed little-endian records. A list and a single-blocklet record share one element layout, so
// moving a blocklet between them is a byte copy that needs equal hash widths. Public functions
// check the guards first and, when a check fails, raise an assertion and answer with 0, false,
// NULL or no action. Elements enter through add, append, the range copies or deserialise, are
// sorted or compared as raw bytes, and leave through get or serialise. Hash widths stay within 8
// to 32 bytes, which the hash split into prefix and rest relies on.
constexpr uint32_t AT_OFFSET = 0;
constexpr uint32_t AT_CLUSTER = 8;
constexpr uint32_t AT_STORED = 12;
constexpr uint32_t AT_SPAN = 16;
constexpr uint32_t AT_FLAGS = 20;
// Bytes 21 to 23, between the flags and the prefix, belong to no field. They must stay zero,
// because list equality compares whole elements.
constexpr uint32_t AT_PREFIX = 24;
constexpr uint32_t AT_REST = 32;

// The rest of the hash starts at 32 and is w - 8 bytes long, so an element ends at w + 24: 56
// bytes for a 32-byte hash, 32 bytes for the minimum of 8.
uint32_t element_size(uint32_t hash_width) {
    return hash_width + VD_BLOB_BLOCKLET_ELEMENT_EXTRA;
}

// Elements lie at any alignment in their array: fields are copied, never addressed.
template <typename T> T field(const uint8_t *element, uint32_t at) {
    T value;
    memcpy(&value, element + at, sizeof value);
    return value;
}

template <typename T> void set_field(uint8_t *element, uint32_t at, T value) {
    memcpy(element + at, &value, sizeof value);
}

bool is_pattern(const uint8_t *element) {
    return (element[AT_FLAGS] & VD_BLOB_BLOCKLET_PATTERN) != 0;
}

// The slot at 8 holds a pattern when the pattern flag is set. Answering 0 then keeps a pattern
// value from being taken for a cluster number.
uint32_t element_cluster(const uint8_t *element) {
    return is_pattern(element) ? 0 : field<uint32_t>(element, AT_CLUSTER);
}

// The hash bytes of an element: its prefix as 8 little-endian bytes, then the rest.
void element_get_hash(const uint8_t *element, uint32_t hash_width, uint8_t *out) {
    // The prefix is kept as an integer so that comparisons need no byte handling. A width below 8
    // would wrap the subtraction in the copy after it, hence the minimum width.
    vd_put_le64(out, field<uint64_t>(element, AT_PREFIX));
    memcpy(out + 8, element + AT_REST, hash_width - 8);
}

// The inverse of element_get_hash: it reads hash_width bytes, the first 8 into the integer prefix.
void element_set_hash(uint8_t *element, uint32_t hash_width, const uint8_t *hash) {
    set_field<uint64_t>(element, AT_PREFIX, vd_get_le64(hash));
    memcpy(element + AT_REST, hash + 8, hash_width - 8);
}

// NULL is tested before the guards, since reading them needs a list. Callers must return on false
// and not touch the list.
bool valid(const vd_blob_blocklet_list_t *list) {
    if (list == nullptr) {
        ZR_ASSERT_FAIL("BLOB blocklet list is NULL.");
        return false;
    }
    if (list->head_guard != VD_BLOB_BLOCKLET_LIST_HEAD) {
        ZR_ASSERT_FAIL("Leading magic.");
        return false;
    }
    if (list->tail_guard != VD_BLOB_BLOCKLET_LIST_TAIL) {
        ZR_ASSERT_FAIL("Trailing magic.");
        return false;
    }
    return true;
}

// With require_full the record must also hold a blocklet. Functions that fill, clear, destroy or
// only ask about a record pass false, because an empty one is valid there.
bool valid_blocklet(const vd_blob_blocklet_t *blocklet, bool require_full) {
    if (blocklet == nullptr) {
        ZR_ASSERT_FAIL("BLOB blocklet is NULL.");
        return false;
    }
    if (blocklet->guard != VD_BLOB_BLOCKLET_GUARD) {
        ZR_ASSERT_FAIL("Leading magic.");
        return false;
    }
    if (require_full && blocklet->empty != 0) {
        ZR_ASSERT_FAIL("Blocklet empty.");
        return false;
    }
    return true;
}

// Only judges the width; the caller decides whether to refuse it or clamp it. The text for a
// narrow width is a parameter because lists and records word it differently.
bool width_in_range(uint32_t hash_width, const char *too_small) {
    if (hash_width < VD_BLOB_BLOCKLET_MIN_HASH) {
        ZR_ASSERT_FAIL("%s", too_small);
        return false;
    }
    if (hash_width > VD_BLOB_BLOCKLET_MAX_HASH) {
        ZR_ASSERT_FAIL("Hash width too large.");
        return false;
    }
    return true;
}

// The pointer is good only until the array grows or shifts, so it is fetched again after each such
// change. Functions that take an index from their caller test the answer for NULL.
uint8_t *element_at(const vd_blob_blocklet_list_t *list, uint32_t i) {
    return static_cast<uint8_t *>(zr_array_get(list->elements, i));
}

// The new list owns the array from here on, and destroying the list destroys it. The width is not
// checked here, so callers must have matched it to the array's element size.
vd_blob_blocklet_list_t *new_list(uint32_t hash_width, bool non_linear, zr_array_t *elements) {
    auto *list =
        static_cast<vd_blob_blocklet_list_t *>(zr_mem_alloc(sizeof(vd_blob_blocklet_list_t)));
    list->head_guard = VD_BLOB_BLOCKLET_LIST_HEAD;
    list->elements = elements;
    list->hash_width = hash_width;
    list->non_linear = non_linear ? 1 : 0;
    list->tail_guard = VD_BLOB_BLOCKLET_LIST_TAIL;
    return list;
}

// The source elements of a range copy, checked; a copy of them when the source is the
// destination, whose storage moves as it grows. NULL when the copy is refused.
const uint8_t *range_source(const vd_blob_blocklet_list_t *destination,
                            const vd_blob_blocklet_list_t *source, uint32_t first, uint32_t *n,
                            uint8_t **staged) {
    *staged = nullptr;
    if (!valid(destination) || !valid(source))
        return nullptr;
    if (destination->hash_width != source->hash_width) {
        ZR_ASSERT_FAIL("Hash width mismatch.");
        return nullptr;
    }
    uint32_t count = zr_array_count(source->elements);
    // The sum is taken in 64 bits so that a large first and n cannot wrap. A count of 0 still
    // needs one element at first: in a list of 5, first 3 with n 0 needs 4, passes and becomes n =
    // 2, while first 5 with n 0 needs 6 and is refused.
    uint64_t needed = static_cast<uint64_t>(first) + std::max<uint32_t>(*n, 1);
    if (needed > count) {
        ZR_ASSERT_FAIL("Too few elements in array to copy.");
        return nullptr;
    }
    if (*n == 0)
        *n = count - first;
    const uint8_t *from = element_at(source, first);
    if (destination == source) {
        uint64_t bytes = static_cast<uint64_t>(*n) * element_size(source->hash_width);
        *staged = static_cast<uint8_t *>(zr_mem_alloc(static_cast<uint32_t>(bytes)));
        memcpy(*staged, from, bytes);
        return *staged;
    }
    return from;
}

} // namespace

// The verdict is dropped; the only effect is the assertion raised for a bad list.
void vd_blob_blocklet_list_check(const vd_blob_blocklet_list_t *list) {
    valid(list);
}

// A width out of range is raised and then clamped, so the caller still gets a usable list: asking
// for 4 gives a list of width 8. Later calls must then pass the clamped width, not the one asked
// for.
vd_blob_blocklet_list_t *vd_blob_blocklet_list_create(uint32_t hash_width, bool non_linear) {
    if (hash_width < VD_BLOB_BLOCKLET_MIN_HASH) {
        ZR_ASSERT_FAIL("Hash length too short.");
        hash_width = VD_BLOB_BLOCKLET_MIN_HASH;
    } else if (hash_width > VD_BLOB_BLOCKLET_MAX_HASH) {
        ZR_ASSERT_FAIL("Hash width too large.");
        hash_width = VD_BLOB_BLOCKLET_MAX_HASH;
    }
    return new_list(hash_width, non_linear, zr_array_create(element_size(hash_width)));
}

// The width cannot be clamped here, since the array's element size is already fixed, so a mismatch
// answers NULL. The array is then not taken and stays with the caller.
vd_blob_blocklet_list_t *vd_blob_blocklet_list_create_from_array(uint32_t hash_width,
                                                                 bool non_linear,
                                                                 zr_array_t *elements) {
    if (!width_in_range(hash_width, "Hash length too short."))
        return nullptr;
    if (zr_array_element_size(elements) != element_size(hash_width)) {
        ZR_ASSERT_FAIL("Array inconsistent with hash width.");
        return nullptr;
    }
    return new_list(hash_width, non_linear, elements);
}

// The duplicate has its own array, so changing or destroying one list leaves the other as it was.
vd_blob_blocklet_list_t *vd_blob_blocklet_list_duplicate(const vd_blob_blocklet_list_t *list) {
    if (!valid(list))
        return nullptr;
    return new_list(list->hash_width, list->non_linear != 0, zr_array_duplicate(list->elements));
}

void vd_blob_blocklet_list_destroy(vd_blob_blocklet_list_t *list) {
    if (!valid(list))
        return;
    zr_array_destroy(list->elements);
    // The dead values are the bitwise complements of the live guards, so a list that has been
    // destroyed no longer matches what valid expects.
    list->head_guard = VD_BLOB_BLOCKLET_LIST_HEAD_DEAD;
    list->tail_guard = VD_BLOB_BLOCKLET_LIST_TAIL_DEAD;
    zr_mem_free(list);
}

uint32_t vd_blob_blocklet_list_get_count(const vd_blob_blocklet_list_t *list) {
    return valid(list) ? zr_array_count(list->elements) : 0;
}

void vd_blob_blocklet_list_set_count(vd_blob_blocklet_list_t *list, uint32_t count) {
    if (valid(list))
        zr_array_set_count(list->elements, count);
}

void vd_blob_blocklet_list_set_capacity(vd_blob_blocklet_list_t *list, uint32_t capacity) {
    if (valid(list))
        zr_array_set_minimum(list->elements, capacity);
}

uint32_t vd_blob_blocklet_list_get_capacity(const vd_blob_blocklet_list_t *list) {
    return valid(list) ? zr_array_get_minimum(list->elements) : 0;
}

uint32_t vd_blob_blocklet_list_get_hash_width(const vd_blob_blocklet_list_t *list) {
    return valid(list) ? list->hash_width : 0;
}

bool vd_blob_blocklet_list_is_non_linear(const vd_blob_blocklet_list_t *list) {
    return valid(list) && list->non_linear != 0;
}

// Every check comes before the append, so a refused blocklet leaves the list unchanged. Offsets
// are not compared with those already present: order and duplicates are up to the caller.
void vd_blob_blocklet_list_add(vd_blob_blocklet_list_t *list, uint64_t offset, const void *hash,
                               uint32_t hash_width, uint32_t cluster, uint32_t pattern,
                               uint32_t stored_length, uint32_t span, uint8_t flags) {
    if (!valid(list))
        return;
    if (hash_width != list->hash_width) {
        ZR_ASSERT_FAIL("Hash width mismatch.");
        return;
    }
    if (hash_width < VD_BLOB_BLOCKLET_MIN_HASH) {
        ZR_ASSERT_FAIL("Hash too narrow.");
        return;
    }
    // Cluster and pattern share one slot, and the pattern flag alone tells which it holds.
    // Requiring the unused one to be 0 catches a caller whose flag and values disagree. A pattern
    // of 0 is accepted, a cluster of 0 is not.
    uint32_t cluster_or_pattern = cluster;
    if ((flags & VD_BLOB_BLOCKLET_PATTERN) == 0) {
        if (cluster == 0) {
            ZR_ASSERT_FAIL("Expecting cluster number.");
            return;
        }
        if (pattern != 0) {
            ZR_ASSERT_FAIL("Expecting no pattern.");
            return;
        }
    } else {
        if (cluster != 0) {
            ZR_ASSERT_FAIL("Expecting no cluster number.");
            return;
        }
        cluster_or_pattern = pattern;
    }
    // Sized for the widest hash and zeroed, so that the bytes no field covers are equal in equal
    // elements.
    uint8_t element[VD_BLOB_BLOCKLET_MAX_HASH + VD_BLOB_BLOCKLET_ELEMENT_EXTRA] = {};
    set_field<uint64_t>(element, AT_OFFSET, offset);
    set_field<uint32_t>(element, AT_CLUSTER, cluster_or_pattern);
    set_field<uint32_t>(element, AT_STORED, stored_length);
    set_field<uint32_t>(element, AT_SPAN, span);
    element[AT_FLAGS] = flags;
    element_set_hash(element, hash_width, static_cast<const uint8_t *>(hash));
    zr_array_append(list->elements, element);
}

// Copies the element as it stands, flags and span included, without repeating the cluster and
// pattern checks of add.
void vd_blob_blocklet_list_append(vd_blob_blocklet_list_t *list,
                                  const vd_blob_blocklet_t *blocklet) {
    if (!valid(list) || !valid_blocklet(blocklet, true))
        return;
    if (blocklet->hash_width != list->hash_width) {
        ZR_ASSERT_FAIL("Hash width mismatch.");
        return;
    }
    zr_array_append(list->elements, blocklet->element);
}

// The record must have been created with the list's width; vd_blob_blocklet_list_create_blocklet
// gives one that fits.
void vd_blob_blocklet_list_get(const vd_blob_blocklet_list_t *list, uint32_t i,
                               vd_blob_blocklet_t *blocklet) {
    if (!valid(list) || !valid_blocklet(blocklet, false))
        return;
    if (blocklet->hash_width != list->hash_width) {
        ZR_ASSERT_FAIL("Hash width mismatch.");
        return;
    }
    const uint8_t *element = element_at(list, i);
    // With no element at the index the record keeps its former contents and empty mark, so a
    // reused record may still show the previous blocklet.
    if (element == nullptr)
        return;
    memcpy(blocklet->element, element, element_size(list->hash_width));
    blocklet->empty = 0;
}

// A missing element answers 0, which is also a valid offset; check the index against the count
// where the difference matters.
uint64_t vd_blob_blocklet_list_get_offset(const vd_blob_blocklet_list_t *list, uint32_t i) {
    const uint8_t *element = valid(list) ? element_at(list, i) : nullptr;
    return element != nullptr ? field<uint64_t>(element, AT_OFFSET) : 0;
}

uint32_t vd_blob_blocklet_list_get_stored_length(const vd_blob_blocklet_list_t *list, uint32_t i) {
    const uint8_t *element = valid(list) ? element_at(list, i) : nullptr;
    return element != nullptr ? field<uint32_t>(element, AT_STORED) : 0;
}

// Spans are 0 in a list read from linear records, which do not store them, until something fills
// them in.
uint32_t vd_blob_blocklet_list_get_span_length(const vd_blob_blocklet_list_t *list, uint32_t i) {
    const uint8_t *element = valid(list) ? element_at(list, i) : nullptr;
    return element != nullptr ? field<uint32_t>(element, AT_SPAN) : 0;
}

// The caller's buffer must hold hash_width bytes, and that width must be the list's own; nothing
// is written when a check fails.
void vd_blob_blocklet_list_get_hash(const vd_blob_blocklet_list_t *list, uint32_t i, void *out,
                                    uint32_t hash_width) {
    if (!valid(list))
        return;
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Hash pointer is NULL.");
        return;
    }
    if (hash_width != list->hash_width) {
        ZR_ASSERT_FAIL("Hash length mismatch.");
        return;
    }
    const uint8_t *element = element_at(list, i);
    if (element != nullptr)
        element_get_hash(element, hash_width, static_cast<uint8_t *>(out));
}

void vd_blob_blocklet_list_append_range(vd_blob_blocklet_list_t *destination,
                                        const vd_blob_blocklet_list_t *source, uint32_t first,
                                        uint32_t n) {
    uint8_t *staged = nullptr;
    const uint8_t *from = range_source(destination, source, first, &n, &staged);
    if (from != nullptr && n != 0) {
        // One block copy for the whole run.
        uint32_t count = zr_array_count(destination->elements);
        // Growing may move the storage, so the target address is taken only afterwards. This is
        // also why a list appended to itself is read from the staged copy.
        zr_array_set_count(destination->elements, count + n);
        memcpy(element_at(destination, count), from,
               static_cast<uint64_t>(n) * element_size(destination->hash_width));
    }
    zr_mem_free(staged);
}

// Works like the append, but opens a gap at index first. Inserting element 1 of the list A B C
// into itself at 0 gives B A B C: B is staged before the shift moves it.
void vd_blob_blocklet_list_insert_range(vd_blob_blocklet_list_t *destination, uint32_t index,
                                        const vd_blob_blocklet_list_t *source, uint32_t first,
                                        uint32_t n) {
    uint8_t *staged = nullptr;
    const uint8_t *from = range_source(destination, source, first, &n, &staged);
    if (from != nullptr) {
        // An index equal to the count is allowed and amounts to an append: with 4 elements, 4 is
        // accepted and 5 refused.
        if (index > zr_array_count(destination->elements)) {
            ZR_ASSERT_FAIL("Insertion point out of bounds.");
        } else if (n != 0) {
            // The source may lie in the destination before the gap opens: staged above.
            zr_array_insert_zeroed(destination->elements, index, n);
            memcpy(element_at(destination, index), from,
                   static_cast<uint64_t>(n) * element_size(destination->hash_width));
        }
    }
    zr_mem_free(staged);
}

void vd_blob_blocklet_list_remove_range(vd_blob_blocklet_list_t *list, uint32_t i, uint32_t n) {
    if (valid(list))
        zr_array_remove_range(list->elements, i, n);
}

// Takes pointers to raw elements, as the sort passes them. Pattern elements count as cluster 0, so
// they come before elements with a real cluster and are ordered among themselves by prefix alone.
int vd_blob_blocklet_compare_by_cluster(const void *a, const void *b) {
    auto *x = static_cast<const uint8_t *>(a);
    auto *y = static_cast<const uint8_t *>(b);
    uint32_t cx = element_cluster(x), cy = element_cluster(y);
    if (cx != cy)
        return cx < cy ? -1 : 1;
    uint64_t px = field<uint64_t>(x, AT_PREFIX), py = field<uint64_t>(y, AT_PREFIX);
    // Compared rather than subtracted, because a 64-bit difference does not fit the int answer.
    return px < py ? -1 : px > py ? 1 : 0;
}

int vd_blob_blocklet_compare_by_offset(const void *a, const void *b) {
    uint64_t ox = field<uint64_t>(static_cast<const uint8_t *>(a), AT_OFFSET);
    uint64_t oy = field<uint64_t>(static_cast<const uint8_t *>(b), AT_OFFSET);
    return ox < oy ? -1 : ox > oy ? 1 : 0;
}

void vd_blob_blocklet_list_sort_by_cluster(vd_blob_blocklet_list_t *list) {
    if (valid(list))
        zr_array_sort(list->elements, vd_blob_blocklet_compare_by_cluster);
}

// Uses the merge sort on the raw storage to keep blocklets with equal offsets in their list order:
// offsets 4096 (A), 0, 4096 (B) become 0, A, B.
void vd_blob_blocklet_list_sort_by_offset(vd_blob_blocklet_list_t *list) {
    if (valid(list))
        zr_merge_sort(zr_array_data(list->elements), zr_array_count(list->elements),
                      element_size(list->hash_width), vd_blob_blocklet_compare_by_offset);
}

// Each element must start exactly where the one before it ends, so both a gap and an overlap
// answer false. Offset 0 with span 4096 must be followed by 4096. The first offset may be
// anything, and a list of none or one is contiguous. Spans must be filled in: the zeros left by
// linear records would make this fail for ordinary offsets.
bool vd_blob_blocklet_list_is_contiguous(const vd_blob_blocklet_list_t *list) {
    if (!valid(list))
        return false;
    uint32_t count = zr_array_count(list->elements);
    for (uint32_t i = 1; i < count; ++i) {
        const uint8_t *previous = element_at(list, i - 1);
        uint64_t end = field<uint64_t>(previous, AT_OFFSET) + field<uint32_t>(previous, AT_SPAN);
        if (field<uint64_t>(element_at(list, i), AT_OFFSET) != end)
            return false;
    }
    return true;
}

// Compares order, offsets, lengths, spans, flags and hashes in one pass over the bytes, which
// works only because unused element bytes are zero. The non-linear mark is not compared. An empty
// list is settled by its count, without reading the data pointer.
bool vd_blob_blocklet_list_is_equal(const vd_blob_blocklet_list_t *a,
                                    const vd_blob_blocklet_list_t *b) {
    if (!valid(a) || !valid(b))
        return false;
    uint32_t count = zr_array_count(a->elements);
    return a->hash_width == b->hash_width && count == zr_array_count(b->elements) &&
           (count == 0 || memcmp(zr_array_data(a->elements), zr_array_data(b->elements),
                                 static_cast<uint64_t>(count) * element_size(a->hash_width)) == 0);
}

// 17 is offset 8, cluster or pattern 4, stored length 4 and flags 1; the span adds 4 to make 21. A
// 32-byte hash gives records of 49 or 53 bytes.
uint32_t vd_blob_blocklet_list_get_record_size(uint32_t hash_width, bool non_linear) {
    return hash_width + (non_linear ? 21 : 17);
}

// The number of bytes serialise writes for this list, so the buffer for it must have at least that
// much room.
uint32_t vd_blob_blocklet_list_get_serialised_length(const vd_blob_blocklet_list_t *list) {
    if (!valid(list))
        return 0;
    return zr_array_count(list->elements) *
           vd_blob_blocklet_list_get_record_size(list->hash_width, list->non_linear != 0);
}

// The cursor must have the serialised length ahead of it and ends just past the last record, so
// further data can follow. Records put the hash before the cluster, unlike elements: for width 32
// the hash is at 8, the cluster at 40, the stored length at 44, the flags at 48 and, in non-linear
// lists only, the span at 49.
void vd_blob_blocklet_list_serialise(const vd_blob_blocklet_list_t *list, uint8_t **cursor) {
    if (!valid(list))
        return;
    uint32_t w = list->hash_width;
    uint8_t *out = *cursor;
    for (uint32_t i = 0; i < zr_array_count(list->elements); ++i) {
        const uint8_t *element = element_at(list, i);
        vd_put_le64(out, field<uint64_t>(element, AT_OFFSET));
        element_get_hash(element, w, out + 8);
        vd_put_le32(out + w + 8, field<uint32_t>(element, AT_CLUSTER));
        vd_put_le32(out + w + 12, field<uint32_t>(element, AT_STORED));
        out[w + 16] = element[AT_FLAGS];
        if (list->non_linear != 0)
            vd_put_le32(out + w + 17, field<uint32_t>(element, AT_SPAN));
        out += vd_blob_blocklet_list_get_record_size(w, list->non_linear != 0);
    }
    *cursor = out;
}

// The list's own width and non-linear mark decide how the bytes are read, so they must match those
// of the list that was serialised. Earlier contents are replaced, not added to.
bool vd_blob_blocklet_list_deserialise(vd_blob_blocklet_list_t *list, uint32_t n,
                                       const uint8_t **cursor, uint64_t available) {
    if (!valid(list))
        return false;
    uint32_t w = list->hash_width;
    uint32_t record = vd_blob_blocklet_list_get_record_size(w, list->non_linear != 0);
    // The product is taken in 64 bits so that a large n cannot wrap to a small size and pass. It
    // is tested before the list is touched, which keeps a refusal free of side effects.
    if (static_cast<uint64_t>(n) * record > available)
        return false;
    // Emptying the list first makes the next call add n zeroed elements instead of keeping old
    // ones. The bytes the loop does not set are then zero, as list equality needs.
    zr_array_set_count(list->elements, 0);
    zr_array_set_count(list->elements, n);
    const uint8_t *in = *cursor;
    for (uint32_t i = 0; i < n; ++i, in += record) {
        uint8_t *element = element_at(list, i);
        set_field<uint64_t>(element, AT_OFFSET, vd_get_le64(in));
        element_set_hash(element, w, in + 8);
        set_field<uint32_t>(element, AT_CLUSTER, vd_get_le32(in + w + 8));
        set_field<uint32_t>(element, AT_STORED, vd_get_le32(in + w + 12));
        element[AT_FLAGS] = in[w + 16];
        // A linear record has no span field, so 0 is stored rather than bytes of the following
        // record.
        set_field<uint32_t>(element, AT_SPAN, list->non_linear != 0 ? vd_get_le32(in + w + 17) : 0);
    }
    *cursor = in;
    return true;
}

// For width 32 an element takes 56 bytes, so a buffer of 1048576 gives 18724, and a maximum of
// 10000 lowers that to 10000. A buffer of 40 divides to 0 and is raised to 1, so a page can always
// hold a blocklet.
uint32_t vd_blob_blocklet_list_page_size(uint32_t hash_width, uint32_t maximum,
                                         uint64_t buffer_size) {
    uint64_t page = std::max<uint64_t>(buffer_size / element_size(hash_width), 1);
    if (maximum != 0)
        page = std::min<uint64_t>(page, maximum);
    // Without a maximum, a very large buffer could give more than 32 bits hold; it is capped
    // before the cast, not cut off by it.
    return static_cast<uint32_t>(std::min<uint64_t>(page, UINT32_MAX));
}

// A bad list answers 1, the smallest page size, rather than 0.
uint32_t vd_blob_blocklet_list_get_page_size(const vd_blob_blocklet_list_t *list, uint32_t maximum,
                                             uint64_t buffer_size) {
    if (!valid(list))
        return 1;
    return vd_blob_blocklet_list_page_size(list->hash_width, maximum, buffer_size);
}

vd_blob_blocklet_t *vd_blob_blocklet_list_create_blocklet(const vd_blob_blocklet_list_t *list) {
    if (!valid(list))
        return nullptr;
    return vd_blob_blocklet_create(list->hash_width);
}

void vd_blob_blocklet_check(const vd_blob_blocklet_t *blocklet, bool require_full) {
    valid_blocklet(blocklet, require_full);
}

// Clamps a bad width as list creation does, so a record always comes back. It starts empty, and
// the accessors refuse it until a get fills it.
vd_blob_blocklet_t *vd_blob_blocklet_create(uint32_t hash_width) {
    if (!width_in_range(hash_width, "Hash width too small."))
        hash_width = std::clamp(hash_width, VD_BLOB_BLOCKLET_MIN_HASH, VD_BLOB_BLOCKLET_MAX_HASH);
    auto *blocklet = static_cast<vd_blob_blocklet_t *>(zr_mem_alloc(sizeof(vd_blob_blocklet_t)));
    memset(static_cast<void *>(blocklet), 0, sizeof *blocklet);
    blocklet->guard = VD_BLOB_BLOCKLET_GUARD;
    blocklet->empty = 1;
    blocklet->hash_width = hash_width;
    return blocklet;
}

// An empty record may be destroyed too. The guard is inverted first, so the freed record no longer
// carries the live value.
void vd_blob_blocklet_destroy(vd_blob_blocklet_t *blocklet) {
    if (!valid_blocklet(blocklet, false))
        return;
    blocklet->guard = ~VD_BLOB_BLOCKLET_GUARD;
    zr_mem_free(blocklet);
}

// Only the mark changes; the element bytes stay until the next get overwrites them, but the
// accessors no longer give them out.
void vd_blob_blocklet_clear(vd_blob_blocklet_t *blocklet) {
    if (valid_blocklet(blocklet, false))
        blocklet->empty = 1;
}

// A record that fails its check also counts as empty, so false means there is a blocklet to read.
bool vd_blob_blocklet_is_empty(const vd_blob_blocklet_t *blocklet) {
    return !valid_blocklet(blocklet, false) || blocklet->empty != 0;
}

// Like the accessors after it, answers 0 for an empty or bad record, so 0 alone does not prove
// that a blocklet is there.
uint64_t vd_blob_blocklet_get_offset(const vd_blob_blocklet_t *blocklet) {
    return valid_blocklet(blocklet, true) ? field<uint64_t>(blocklet->element, AT_OFFSET) : 0;
}

uint32_t vd_blob_blocklet_get_stored_length(const vd_blob_blocklet_t *blocklet) {
    return valid_blocklet(blocklet, true) ? field<uint32_t>(blocklet->element, AT_STORED) : 0;
}

uint32_t vd_blob_blocklet_get_span_length(const vd_blob_blocklet_t *blocklet) {
    return valid_blocklet(blocklet, true) ? field<uint32_t>(blocklet->element, AT_SPAN) : 0;
}

uint8_t vd_blob_blocklet_get_flags(const vd_blob_blocklet_t *blocklet) {
    return valid_blocklet(blocklet, true) ? blocklet->element[AT_FLAGS] : 0;
}

// The first 8 hash bytes read as a little-endian number: a hash starting 01 02 and then six zero
// bytes has the prefix 0x0201.
uint64_t vd_blob_blocklet_get_hash_prefix(const vd_blob_blocklet_t *blocklet) {
    return valid_blocklet(blocklet, true) ? field<uint64_t>(blocklet->element, AT_PREFIX) : 0;
}

uint32_t vd_blob_blocklet_get_cluster(const vd_blob_blocklet_t *blocklet) {
    return valid_blocklet(blocklet, true) ? element_cluster(blocklet->element) : 0;
}

// The counterpart of the cluster accessor: exactly one of them reads the shared slot, the other
// answers 0. Since a pattern may itself be 0, use the pattern flag to tell the two kinds apart.
uint32_t vd_blob_blocklet_get_pattern(const vd_blob_blocklet_t *blocklet) {
    if (!valid_blocklet(blocklet, true) || !is_pattern(blocklet->element))
        return 0;
    return field<uint32_t>(blocklet->element, AT_CLUSTER);
}

// Given several bits at once, this is true when at least one of them is set.
bool vd_blob_blocklet_test_flag(const vd_blob_blocklet_t *blocklet, uint8_t bit) {
    return valid_blocklet(blocklet, true) && (blocklet->element[AT_FLAGS] & bit) != 0;
}

void vd_blob_blocklet_get_hash(const vd_blob_blocklet_t *blocklet, void *out, uint32_t hash_width) {
    if (!valid_blocklet(blocklet, true))
        return;
    if (hash_width != blocklet->hash_width) {
        ZR_ASSERT_FAIL("Hash length mismatch.");
        return;
    }
    element_get_hash(blocklet->element, hash_width, static_cast<uint8_t *>(out));
}

// Compares what a blocklet refers to, not where it lies: offset, lengths, span and the other flags
// are ignored. The pattern flags must agree because cluster 7 and pattern 7 look the same in the
// shared slot. Of the hash only the 8-byte prefix counts, so records of different widths can
// match.
bool vd_blob_blocklet_is_same(const vd_blob_blocklet_t *a, const vd_blob_blocklet_t *b) {
    if (!valid_blocklet(a, true) || !valid_blocklet(b, true))
        return false;
    return is_pattern(a->element) == is_pattern(b->element) &&
           field<uint32_t>(a->element, AT_CLUSTER) == field<uint32_t>(b->element, AT_CLUSTER) &&
           field<uint64_t>(a->element, AT_PREFIX) == field<uint64_t>(b->element, AT_PREFIX);
}
