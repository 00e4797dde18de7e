// Arrays and chunked arrays.
#include "utility/core/zr_array.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstdlib>
#include <cstring>

namespace {

// Replace the live guard values when a container is destroyed: the first pair goes into zr_array_t
// headers, the second into zr_array2_t headers.
constexpr uint32_t dead_head = 0x4C47BCA0;
constexpr uint32_t dead_tail = 0x48ACF7A5;
constexpr uint32_t dead_head2 = 0x7F855E84;
constexpr uint32_t dead_tail2 = 0x7CF13253;

// Makes no bounds check, so callers test the index first. The index is widened to size_t before
// the multiplication, and may equal the count when it only marks the end of a move.
uint8_t *at(const zr_array_t *a, uint32_t i) {
    return a->data + static_cast<size_t>(i) * a->element_size;
}

// Bytes of a capacity, or false (asserted) when it does not fit 32 bits.
bool storage_bytes(const zr_array_t *a, uint64_t capacity, uint32_t *bytes) {
    // Both factors are at most 32 bits wide, so the 64-bit product cannot wrap before it is
    // compared with the limit.
    uint64_t total = capacity * a->element_size;
    if (total > 0xFFFFFFFFu) {
        ZR_ASSERT_FAIL("Requested array size is too large.");
        return false;
    }
    *bytes = static_cast<uint32_t>(total);
    return true;
}

// On false the array is unchanged, because the size is tested before the storage is touched.
// Callers rely on that and leave the count alone when growth is refused.
bool grow_to(zr_array_t *a, uint32_t capacity) {
    uint32_t bytes;
    if (!storage_bytes(a, capacity, &bytes))
        return false;
    void *data = a->data;
    zr_mem_realloc(&data, bytes);
    a->data = static_cast<uint8_t *>(data);
    a->capacity = capacity;
    return true;
}

// A smaller storage is only a saving: a refusal keeps the larger one.
void shrink_to(zr_array_t *a, uint32_t capacity) {
    void *data = a->data;
    if (zr_mem_try_realloc(&data, capacity * a->element_size) != 0) {
        a->data = static_cast<uint8_t *>(data);
        a->capacity = capacity;
    }
}

// The rule of both kinds of array for setting element i of count.
bool may_set(const void *element, uint32_t i, uint32_t count) {
    // Setting needs a real element, unlike append and insert, where NULL stands for a zero-filled
    // one.
    if (element == nullptr) {
        ZR_ASSERT_FAIL("Data pointer is NULL.");
        return false;
    }
    if (i >= count) {
        ZR_ASSERT_FAIL("Out of bounds.");
        return false;
    }
    return true;
}

// Does nothing when to is not above from, so callers can pass the old and new counts without
// asking whether the array grew or shrank.
void zero(zr_array_t *a, uint32_t from, uint32_t to) {
    if (to > from)
        memset(at(a, from), 0, static_cast<size_t>(to - from) * a->element_size);
}

// Shared by all the creating functions. With refusable set, an oversized request or a failed
// allocation comes back as nullptr; without it, an oversized request is asserted and, if the
// handler returns, replaced by an empty array with room for one element.
zr_array_t *make(uint32_t element_size, uint32_t n, bool refusable) {
    // Capacity starts at 1 even for an empty array, because the doubling loop in zr_array_resize
    // would never get away from 0.
    uint32_t capacity = n > 0 ? n : 1;
    uint64_t bytes = static_cast<uint64_t>(capacity) * element_size;
    // With 8-byte elements, n = 0x20000000 needs 0x100000000 bytes, one more than the limit, and
    // is turned down here.
    if (bytes > 0xFFFFFFFFu) {
        if (refusable)
            return nullptr;
        ZR_ASSERT_FAIL("Requested array size is too large.");
        capacity = 1;
        n = 0;
        bytes = element_size;
    }
    auto *a = static_cast<zr_array_t *>(refusable ? zr_mem_try_alloc(sizeof(zr_array_t))
                                                  : zr_mem_alloc(sizeof(zr_array_t)));
    if (a == nullptr)
        return nullptr;
    void *data = refusable ? zr_mem_try_alloc(static_cast<uint32_t>(bytes))
                           : zr_mem_alloc(static_cast<uint32_t>(bytes));
    if (data == nullptr) {
        // The header is already allocated at this point and would leak if only nullptr were
        // returned.
        zr_mem_free(a);
        return nullptr;
    }
    memset(data, 0, bytes);
    *a = {ZR_ARRAY_HEAD, static_cast<uint8_t *>(data), element_size, n, capacity, 1, ZR_ARRAY_TAIL};
    return a;
}

bool out_of_bounds_at(const zr_array_t *a, uint32_t i) {
    if (i >= a->count) {
        ZR_ASSERT_FAIL("Out of bounds (%u >= %u).", i, a->count);
        return true;
    }
    return false;
}

} // namespace

// Sets the count and adjusts the capacity by factors of two, so that a run of appends reallocates
// rarely. If growth is refused the count keeps its old value, which is how zr_array_append detects
// the failure.
void zr_array_resize(zr_array_t *a, uint32_t count) {
    uint32_t need = count > a->minimum ? count : a->minimum;
    if (a->capacity < need) {
        uint64_t capacity = a->capacity;
        // Doubles until the need fits: capacity 8 with a need of 9 becomes 16. The 64-bit variable
        // lets the doubling pass the 32-bit limit without wrapping to 0, and the result is clamped
        // below.
        while (capacity < need)
            capacity *= 2;
        if (!grow_to(a, capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity)))
            return;
    } else if (need > 1 && need < a->capacity / 2) {
        uint32_t capacity = a->capacity;
        // Halves only while the half is still above the need. Capacity 16 with a need of 3 goes to
        // 8, then 4, and stops because 2 is not above 3. A need of 8 would not have come here at
        // all, which avoids reallocating back and forth around the halfway point.
        while (capacity / 2 > need)
            capacity /= 2;
        shrink_to(a, capacity);
    }
    uint32_t old = a->count;
    a->count = count;
    // Elements gained by a larger count read as zero, even where the storage holds bytes from an
    // earlier, longer state.
    zero(a, old, count);
}

zr_array_t *zr_array_create(uint32_t element_size) {
    return make(element_size, 0, false);
}

zr_array_t *zr_array_create_with_count(uint32_t element_size, uint32_t n) {
    return make(element_size, n, false);
}

zr_array_t *zr_array_try_create_with_count(uint32_t element_size, uint32_t n) {
    return make(element_size, n, true);
}

// Copies the whole capacity and the minimum, not just the elements in use, so the copy grows and
// shrinks exactly as the original would. The caller owns the result.
zr_array_t *zr_array_duplicate(const zr_array_t *a) {
    auto *copy = static_cast<zr_array_t *>(zr_mem_alloc(sizeof(zr_array_t)));
    *copy = *a;
    uint32_t bytes = a->capacity * a->element_size;
    copy->data = static_cast<uint8_t *>(zr_mem_alloc(bytes));
    memcpy(copy->data, a->data, bytes);
    return copy;
}

// The destination takes over the source's element size, count, capacity and minimum; its former
// contents are lost.
void zr_array_copy(zr_array_t *destination, const zr_array_t *source) {
    if (destination == source) {
        ZR_ASSERT_FAIL("Source and destination must be different.");
        return;
    }
    uint32_t bytes = source->capacity * source->element_size;
    void *data = destination->data;
    zr_mem_realloc(&data, bytes);
    memcpy(data, source->data, bytes);
    *destination = *source;
    // The header assignment above also copied the source's data pointer. Without putting the
    // destination's own block back, both arrays would share one storage and free it twice.
    destination->data = static_cast<uint8_t *>(data);
}

// The start must be an existing element even when n is 0, so i equal to the count is asserted.
// Rejected ranges still yield a new empty array that the caller must destroy.
zr_array_t *zr_array_copy_range(const zr_array_t *source, uint32_t i, uint32_t n) {
    if (out_of_bounds_at(source, i))
        return zr_array_create(source->element_size);
    // Added in 64 bits: i = 5 with n = 0xFFFFFFFF would wrap to 4 in 32 bits and pass the test.
    if (static_cast<uint64_t>(i) + n > source->count) {
        ZR_ASSERT_FAIL("Out of bounds");
        return zr_array_create(source->element_size);
    }
    zr_array_t *copy = zr_array_create_with_count(source->element_size, n);
    if (n > 0)
        memcpy(copy->data, at(source, i), static_cast<size_t>(n) * source->element_size);
    return copy;
}

void zr_array_destroy(zr_array_t *a) {
    if (a == nullptr)
        return;
    zr_mem_free(a->data);
    a->element_size = a->count = a->capacity = a->minimum = 0;
    a->data = nullptr;
    // The header is stamped before it is released, so the block is not handed back still carrying
    // live guards.
    a->head_guard = dead_head;
    a->tail_guard = dead_tail;
    zr_mem_free(a);
}

// The pointer leads into the array's own storage and is valid only until a call that reallocates
// it, such as an append or a removal.
void *zr_array_get(const zr_array_t *a, uint32_t i) {
    if (out_of_bounds_at(a, i))
        return nullptr;
    return at(a, i);
}

void *zr_array_first(const zr_array_t *a) {
    if (a->count == 0) {
        ZR_ASSERT_FAIL("Array is empty.");
        return nullptr;
    }
    return a->data;
}

void *zr_array_last(const zr_array_t *a) {
    if (a->count == 0) {
        ZR_ASSERT_FAIL("Array is empty.");
        return nullptr;
    }
    return at(a, a->count - 1);
}

void zr_array_set(zr_array_t *a, uint32_t i, const void *element) {
    // memmove, because the element may itself lie in this array.
    if (may_set(element, i, a->count))
        memmove(at(a, i), element, a->element_size);
}

void zr_array_append(zr_array_t *a, const void *element) {
    uint32_t i = a->count;
    zr_array_resize(a, i + 1);
    // A NULL element needs no work here, since zr_array_resize has already zeroed the new slot. An
    // unchanged count means growth was refused, and then nothing may be written.
    if (a->count == i + 1 && element != nullptr)
        memmove(at(a, i), element, a->element_size);
}

// Bypasses zr_array_resize so that neither an oversized request nor a refused allocation is
// asserted here. The count and capacity change only after the storage has been obtained.
int zr_array_try_append(zr_array_t *a, const void *element) {
    if (a->count == a->capacity) {
        uint64_t bytes = static_cast<uint64_t>(a->capacity) * 2 * a->element_size;
        if (bytes > 0xFFFFFFFFu)
            return 0;
        void *data = a->data;
        if (zr_mem_try_realloc(&data, static_cast<uint32_t>(bytes)) == 0)
            return 0;
        a->data = static_cast<uint8_t *>(data);
        a->capacity *= 2;
    }
    uint32_t i = a->count++;
    // The slot did not pass through zero(), so the NULL case has to clear it explicitly.
    if (element != nullptr)
        memmove(at(a, i), element, a->element_size);
    else
        memset(at(a, i), 0, a->element_size);
    return 1;
}

void zr_array_append_many(zr_array_t *a, const void *elements, uint32_t n) {
    auto *p = static_cast<const uint8_t *>(elements);
    // Every element goes through its own append and growth step, so the storage may be reallocated
    // several times during one call.
    for (uint32_t k = 0; k < n; ++k)
        zr_array_append(a, p + static_cast<size_t>(k) * a->element_size);
}

void zr_array_insert(zr_array_t *a, uint32_t i, const void *element) {
    // An index equal to the count is allowed and inserts at the end.
    if (i > a->count) {
        ZR_ASSERT_FAIL("Out of bounds.");
        return;
    }
    uint32_t old = a->count;
    zr_array_resize(a, old + 1);
    memmove(at(a, i + 1), at(a, i), static_cast<size_t>(old - i) * a->element_size);
    // After the shift, slot i still holds the bytes of the element that moved up, so NULL must
    // clear it.
    if (element != nullptr)
        memmove(at(a, i), element, a->element_size);
    else
        memset(at(a, i), 0, a->element_size);
}

void zr_array_insert_zeroed(zr_array_t *a, uint32_t i, uint32_t n) {
    if (n == 0)
        return;
    if (i > a->count) {
        ZR_ASSERT_FAIL("Out of bounds.");
        return;
    }
    uint32_t old = a->count;
    zr_array_resize(a, old + n);
    // With count 5, i = 2 and n = 3, elements 2 to 4 move to 5 to 7, and slots 2 to 4, which still
    // hold their old bytes, are then cleared.
    memmove(at(a, i + n), at(a, i), static_cast<size_t>(old - i) * a->element_size);
    zero(a, i, i + n);
}

void zr_array_remove_range(zr_array_t *a, uint32_t i, uint32_t n) {
    if (n == 0)
        return;
    if (static_cast<uint64_t>(i) + n > a->count) {
        ZR_ASSERT_FAIL("Out of bounds.");
        return;
    }
    uint32_t count = a->count - n;
    // Closes the gap before zr_array_resize may cut the storage. With count 10, i = 2 and n = 3,
    // the five elements 5 to 9 move to 2 to 6 and slots 7 to 9 are zeroed.
    memmove(at(a, i), at(a, i + n), static_cast<size_t>(count - i) * a->element_size);
    zero(a, count, a->count);
    a->count = count;
    zr_array_resize(a, count);
}

void zr_array_remove(zr_array_t *a, uint32_t i) {
    zr_array_remove_range(a, i, 1);
}

void zr_array_clear(zr_array_t *a) {
    zr_array_set_count(a, 0);
}

// Unlike zr_array_resize, fits the capacity exactly to the larger of n and the minimum, in both
// directions. It suits a known final size; the next append after it usually has to grow the
// storage again.
void zr_array_set_count(zr_array_t *a, uint32_t n) {
    uint32_t need = n > a->minimum ? n : a->minimum;
    if (a->capacity < need) {
        if (!grow_to(a, need))
            return;
    } else if (a->capacity > need) {
        shrink_to(a, need);
    }
    uint32_t old = a->count;
    a->count = n;
    zero(a, old, n);
}

void zr_array_set_minimum(zr_array_t *a, uint32_t m) {
    if (m == 0)
        m = 1;
    if (m != a->minimum) {
        a->minimum = m;
        // Setting the same count again applies the new minimum to the storage and also trims spare
        // room: count 3, capacity 8 and a minimum of 5 end with capacity 5.
        zr_array_set_count(a, a->count);
    }
}

uint32_t zr_array_get_minimum(const zr_array_t *a) {
    return a->minimum;
}

uint32_t zr_array_count(const zr_array_t *a) {
    return a->count;
}

uint32_t zr_array_element_size(const zr_array_t *a) {
    return a->element_size;
}

void *zr_array_data(const zr_array_t *a) {
    return a->data;
}

uint64_t zr_array_memory_size(const zr_array_t *a) {
    return static_cast<uint64_t>(a->capacity) * a->element_size + sizeof(zr_array_t);
}

// Compares raw bytes, so padding inside elements counts and pointers are compared by address.
// Capacity and minimum play no part.
bool zr_array_equal(const zr_array_t *a, const zr_array_t *b) {
    if (a->element_size != b->element_size || a->count != b->count)
        return false;
    size_t bytes = static_cast<size_t>(a->count) * a->element_size;
    return bytes == 0 || memcmp(a->data, b->data, bytes) == 0;
}

// qsort gives no promise about the order of elements that compare equal.
void zr_array_sort(zr_array_t *a, zr_array_compare_t compare) {
    if (a->count > 1)
        qsort(a->data, a->count, a->element_size, compare);
}

void zr_array_add_array(const zr_array_t *source, zr_array_t *destination) {
    if (source == destination) {
        ZR_ASSERT_FAIL("Attempt to add an array to itself.");
        return;
    }
    if (source->element_size != destination->element_size) {
        ZR_ASSERT_FAIL("Arrays have different element sizes");
        return;
    }
    uint32_t old = destination->count;
    uint64_t count = static_cast<uint64_t>(old) + source->count;
    if (count > 0xFFFFFFFFu) {
        ZR_ASSERT_FAIL("Requested array size is too large.");
        return;
    }
    // When the room suffices only the count is raised: zeroing the new slots would be wasted, as
    // the copy below fills all of them. The other branch may be refused, which the test before the
    // copy catches.
    if (destination->capacity < count)
        zr_array_set_count(destination, static_cast<uint32_t>(count));
    else
        destination->count = static_cast<uint32_t>(count);
    if (destination->count == count && source->count > 0)
        memcpy(at(destination, old), source->data,
               static_cast<size_t>(source->count) * source->element_size);
}

void zr_array_check(const zr_array_t *, uint32_t) {}

zr_array2_t *zr_array2_create(uint32_t element_size, uint32_t per_chunk) {
    // The chunk size is a divisor in the lookup and in the chunk count, so it must not be 0.
    if (per_chunk == 0)
        per_chunk = 1;
    auto *a = static_cast<zr_array2_t *>(zr_mem_alloc(sizeof(zr_array2_t)));
    *a = {ZR_ARRAY2_HEAD, zr_array_create(sizeof(uint8_t *)), per_chunk, element_size, 0, 0,
          ZR_ARRAY2_TAIL};
    // Allocates the first chunk, since even a count of 0 keeps one.
    zr_array2_set_count(a, 0);
    return a;
}

void *zr_array2_get(const zr_array2_t *a, uint32_t i) {
    if (i >= a->count) {
        ZR_ASSERT_FAIL("Out of bounds (%u >= %u).", i, a->count);
        return nullptr;
    }
    uint8_t *chunk;
    // The chunk pointer is stored as raw element bytes, so it is copied out. With 4 elements per
    // chunk, i = 10 selects chunk 2 and slot 2 within it.
    memcpy(&chunk, zr_array_get(a->chunks, i / a->per_chunk), sizeof chunk);
    return chunk + static_cast<size_t>(i % a->per_chunk) * a->element_size;
}

void zr_array2_set(zr_array2_t *a, uint32_t i, const void *element) {
    if (may_set(element, i, a->count))
        memmove(zr_array2_get(a, i), element, a->element_size);
}

uint32_t zr_array2_count(const zr_array2_t *a) {
    return a->count;
}

// Adds or frees whole chunks at the end only. The others stay where they are, so pointers to
// elements in them remain valid; just the table of chunk pointers may be reallocated.
void zr_array2_set_count(zr_array2_t *a, uint32_t n) {
    uint64_t chunk_bytes = static_cast<uint64_t>(a->per_chunk) * a->element_size;
    if (chunk_bytes > 0xFFFFFFFFu) {
        ZR_ASSERT_FAIL("Requested array size is too large.");
        return;
    }
    uint32_t worth = n > 0 ? n : 1;
    // Rounds up without an addition that could wrap: 10 elements at 4 per chunk give 2 + 1 = 3
    // chunks.
    uint32_t needed = worth / a->per_chunk + (worth % a->per_chunk != 0 ? 1 : 0);
    uint32_t present = a->allocated / a->per_chunk;
    while (present < needed) {
        void *chunk = zr_mem_alloc(static_cast<uint32_t>(chunk_bytes));
        memset(chunk, 0, chunk_bytes);
        zr_array_append(a->chunks, &chunk);
        ++present;
    }
    while (present > needed) {
        uint8_t *chunk;
        memcpy(&chunk, zr_array_last(a->chunks), sizeof chunk);
        // The chunk must be freed before its table entry is removed, because removal zeroes that
        // entry.
        zr_mem_free(chunk);
        zr_array_remove(a->chunks, present - 1);
        --present;
    }
    a->allocated = needed * a->per_chunk;
    a->count = n;
}

uint64_t zr_array2_memory_size(const zr_array2_t *a) {
    return zr_array_memory_size(a->chunks) + static_cast<uint64_t>(a->allocated) * a->element_size +
           sizeof(zr_array2_t);
}

void zr_array2_destroy(zr_array2_t *a) {
    if (a == nullptr)
        return;
    // The chunks go first, as their addresses are held in the table that is destroyed next.
    for (uint32_t i = 0; i < a->chunks->count; ++i) {
        uint8_t *chunk;
        memcpy(&chunk, zr_array_get(a->chunks, i), sizeof chunk);
        zr_mem_free(chunk);
    }
    zr_array_destroy(a->chunks);
    a->per_chunk = a->element_size = a->count = a->allocated = 0;
    a->head_guard = dead_head2;
    a->tail_guard = dead_tail2;
    zr_mem_free(a);
}
