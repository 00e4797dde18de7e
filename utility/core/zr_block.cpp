// Blocks and raw memory routines.
#include "utility/core/zr_block.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Manages blocks, small records that pair an address with a length, and supplies the byte routines
// beneath them. A record and its memory are separate allocations: creation either adopts the
// caller's address or allocates and fills new memory, and destruction releases both. Block
// operations check that address and length agree, then mostly hand the bytes to the raw memory
// routines. These take plain pointers and lengths and generally skip the C library call at length
// 0, since empty blocks carry a NULL address.
uint8_t lower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// memcmp promises only the sign of its result, so this brings it to the -1, 0 or 1 that callers
// are given.
int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

zr_block_t *new_record() {
    auto *block = static_cast<zr_block_t *>(zr_mem_alloc(sizeof(zr_block_t)));
    block->address = nullptr;
    block->length = 0;
    return block;
}

} // namespace

// Reports a broken record but returns nothing, so when the assertion handler returns, the caller
// carries on and must guard itself.
void zr_block_check(const zr_block_t *block) {
    if (block == nullptr) {
        ZR_ASSERT_FAIL("Passed NULL block object.");
        return;
    }
    if (block->address != nullptr && block->length == 0)
        ZR_ASSERT_FAIL("Block address is != NULL, but length is 0.");
    if (block->address == nullptr && block->length != 0)
        ZR_ASSERT_FAIL("Block length is != 0, but address is NULL.");
}

// Stores the address without copying the bytes. Memory the block held before is not freed, so
// release it first if the block owned it.
void zr_block_set(zr_block_t *block, void *address, uint32_t length) {
    if (block == nullptr) {
        ZR_ASSERT_FAIL("p_block is NULL");
        return;
    }
    if (length != 0 && address == nullptr)
        ZR_ASSERT_FAIL("Length is not 0, but blk_adr is NULL");
    if (address != nullptr && length == 0)
        ZR_ASSERT_FAIL("blk_adr is not NULL, but length is 0");
    block->address = static_cast<uint8_t *>(address);
    block->length = length;
}

void zr_block_initialise_zeroed(zr_block_t *block, uint32_t n) {
    // A length of 0 must go with a NULL address, so nothing is allocated.
    if (n == 0) {
        block->address = nullptr;
        block->length = 0;
        return;
    }
    block->address = static_cast<uint8_t *>(zr_mem_alloc(n));
    memset(block->address, 0, n);
    block->length = n;
}

// The new block refers to the caller's memory. zr_block_destroy will pass that address to
// zr_mem_free, so it must have come from zr_mem_alloc if the block is destroyed that way.
zr_block_t *zr_block_create(void *address, uint32_t length) {
    zr_block_t *block = new_record();
    zr_block_set(block, address, length);
    return block;
}

zr_block_t *zr_block_create_zeroed(uint32_t n) {
    zr_block_t *block = new_record();
    zr_block_initialise_zeroed(block, n);
    return block;
}

// Copies the bytes into memory of its own, so the source may change or go away afterwards. If
// address and length disagree, the result is an empty block, still to be destroyed by the caller.
zr_block_t *zr_block_create_copy(const void *address, uint32_t n) {
    zr_block_t *block = new_record();
    if (address == nullptr && n > 0) {
        ZR_ASSERT_FAIL("Block length is != 0, but address is NULL.");
        return block;
    }
    if (address != nullptr && n == 0) {
        ZR_ASSERT_FAIL("Block address is != NULL, but length is 0.");
        return block;
    }
    if (n > 0) {
        block->address = static_cast<uint8_t *>(zr_mem_alloc(n));
        memcpy(block->address, address, n);
        block->length = n;
    }
    return block;
}

zr_block_t *zr_block_duplicate(const zr_block_t *block) {
    zr_block_check(block);
    return zr_block_create_copy(block->address, block->length);
}

uint8_t *zr_block_get_address(const zr_block_t *block) {
    zr_block_check(block);
    return block->address;
}

uint32_t zr_block_get_length(const zr_block_t *block) {
    zr_block_check(block);
    return block->length;
}

bool zr_block_is_empty(const zr_block_t *block) {
    zr_block_check(block);
    return block->length == 0;
}

// Tells whether n bytes from p lie wholly inside the block.
bool zr_block_contains(const zr_block_t *block, const void *p, uint32_t n) {
    zr_block_check(block);
    if (p == nullptr) {
        ZR_ASSERT_FAIL("Pointer to check is NULL");
        return false;
    }
    if (block->length == 0)
        return false;
    auto start = reinterpret_cast<uintptr_t>(block->address);
    auto at = reinterpret_cast<uintptr_t>(p);
    // The upper limit is the last start that leaves room for n bytes: a block at 1000 of length 16
    // admits n = 4 up to 1012. With n = 20 the limit is 996, below the start, so the answer is
    // false.
    return at >= start && at <= start + block->length - n;
}

bool zr_block_is_end(const zr_block_t *block, const void *p) {
    zr_block_check(block);
    // The end is one past the last byte, a position to compare with but not to read.
    return static_cast<const uint8_t *>(p) == block->address + block->length;
}

bool zr_block_equal(const zr_block_t *a, const zr_block_t *b) {
    // Lengths are compared first, so the byte comparison can use one length for both sides.
    return a->length == b->length && zr_block_memory_equal(a->address, b->address, a->length);
}

int zr_block_binary_compare(const zr_block_t *a, const zr_block_t *b) {
    return zr_block_memory_compare(a->address, a->length, b->address, b->length);
}

int zr_block_compare(const zr_block_t *a, const zr_block_t *b, int ignore_case) {
    if (ignore_case != 0)
        return zr_block_memory_compare_nocase(a->address, a->length, b->address, b->length);
    return zr_block_memory_compare(a->address, a->length, b->address, b->length);
}

// Copies from the start of each block and leaves the destination's length alone; bytes past n keep
// their values.
void zr_block_copy(zr_block_t *destination, const zr_block_t *source, uint32_t n) {
    zr_block_check(destination);
    zr_block_check(source);
    // After this, n can still be 0 if either block is empty, which the test before the move
    // catches.
    if (n == 0)
        n = destination->length < source->length ? destination->length : source->length;
    if (destination->length < n) {
        ZR_ASSERT_FAIL("Destination length too short");
        return;
    }
    if (source->length < n) {
        ZR_ASSERT_FAIL("Source length too short");
        return;
    }
    if (n > 0)
        memmove(destination->address, source->address, n);
}

// Cannot fail for lack of room, since n never exceeds either length; the rest of a longer source
// is left out.
void zr_block_copy_shorter(zr_block_t *destination, const zr_block_t *source) {
    uint32_t n = destination->length < source->length ? destination->length : source->length;
    if (n > 0)
        memmove(destination->address, source->address, n);
}

void zr_block_free_memory(zr_block_t *block) {
    zr_block_check(block);
    if (block == nullptr)
        return;
    zr_mem_free(block->address);
    // The emptied record stays valid and can be filled again, and a later destroy will not release
    // the same memory twice.
    block->address = nullptr;
    block->length = 0;
}

void zr_block_destroy(zr_block_t *block) {
    zr_block_check(block);
    if (block == nullptr)
        return;
    // The memory goes first, because its address is read from the record that is freed next.
    zr_mem_free(block->address);
    zr_mem_free(block);
}

bool zr_block_memory_equal(const void *p, const void *q, uint32_t n) {
    // At length 0 the pointers are not touched, so two empty blocks with NULL addresses count as
    // equal.
    return n == 0 || memcmp(p, q, n) == 0;
}

int zr_block_memory_compare(const void *p, uint32_t length_p, const void *q, uint32_t length_q) {
    uint32_t shorter = length_p < length_q ? length_p : length_q;
    int c = shorter > 0 ? memcmp(p, q, shorter) : 0;
    if (c != 0)
        return sign(c);
    // The common part is equal, so length decides: "ab" against "abc" gives -1.
    return length_p < length_q ? -1 : (length_p > length_q ? 1 : 0);
}

int zr_block_memory_compare_nocase(const void *p, uint32_t length_p, const void *q,
                                   uint32_t length_q) {
    auto *a = static_cast<const uint8_t *>(p);
    auto *b = static_cast<const uint8_t *>(q);
    uint32_t shorter = length_p < length_q ? length_p : length_q;
    for (uint32_t i = 0; i < shorter; ++i) {
        // Only A to Z are folded, whatever the locale. Folding to lower case also affects order:
        // '_' (0x5F) sorts before 'A', taken as 0x61, though the plain comparison puts 'A' (0x41)
        // first.
        uint8_t x = lower(a[i]), y = lower(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return length_p < length_q ? -1 : (length_p > length_q ? 1 : 0);
}

// Stops at the first differing byte; an empty range counts as filled with any value.
bool zr_block_memory_is_filled(const void *p, uint32_t n, uint8_t byte) {
    auto *a = static_cast<const uint8_t *>(p);
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != byte)
            return false;
    return true;
}

void zr_block_memory_fill(void *p, uint32_t n, uint8_t byte) {
    if (n > 0)
        memset(p, byte, n);
}

bool zr_block_memory_contains_zero(const void *p, uint32_t n) {
    return n > 0 && memchr(p, 0, n) != nullptr;
}

bool zr_block_memory_contains_byte(uint8_t byte, const void *p, uint32_t n) {
    return n > 0 && memchr(p, byte, n) != nullptr;
}

uint32_t zr_block_memory_count_byte(const void *p, uint32_t n, uint8_t byte) {
    auto *a = static_cast<const uint8_t *>(p);
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i)
        count += a[i] == byte ? 1 : 0;
    return count;
}

uint32_t zr_block_memory_find_byte(const void *p, uint32_t n, uint8_t byte) {
    // This 0 is also n, so it still means not found.
    if (n == 0)
        return 0;
    auto *found = static_cast<const uint8_t *>(memchr(p, byte, n));
    return found != nullptr ? static_cast<uint32_t>(found - static_cast<const uint8_t *>(p)) : n;
}

uint32_t zr_block_memory_find_last_byte(const void *p, uint32_t n, uint8_t byte) {
    auto *a = static_cast<const uint8_t *>(p);
    // i stays one above the index examined, because an unsigned index counting down could not go
    // below 0 to end the loop.
    for (uint32_t i = n; i > 0; --i)
        if (a[i - 1] == byte)
            return i - 1;
    return n;
}

// Works byte by byte from the front, so the destination may be the same buffer as either input.
void zr_block_memory_xor(void *destination, const void *a, const void *b, uint32_t n) {
    auto *d = static_cast<uint8_t *>(destination);
    auto *x = static_cast<const uint8_t *>(a);
    auto *y = static_cast<const uint8_t *>(b);
    for (uint32_t i = 0; i < n; ++i)
        d[i] = static_cast<uint8_t>(x[i] ^ y[i]);
}

void zr_block_memory_move(void *destination, const void *source, uint32_t n) {
    if (n > 0)
        memmove(destination, source, n);
}

// The regions must not overlap; zr_block_memory_move is the one for that.
void zr_block_memory_copy(void *destination, const void *source, uint32_t n) {
    if (n > 0)
        memcpy(destination, source, n);
}

void zr_block_fill_pattern(void *destination, uint32_t n, const void *pattern,
                           uint32_t pattern_length) {
    if (pattern_length == 0) {
        ZR_ASSERT_FAIL("Sequence length must be greater than zero.");
        return;
    }
    zr_block_fill_pattern_unchecked(destination, n, pattern, pattern_length);
}

// Repeats the pattern from its first byte and cuts the last piece to fit: n = 7 with a pattern of
// 3 copies 3, 3 and 1 bytes. The pattern must not overlap the destination.
void zr_block_fill_pattern_unchecked(void *destination, uint32_t n, const void *pattern,
                                     uint32_t pattern_length) {
    auto *d = static_cast<uint8_t *>(destination);
    uint32_t done = 0;
    while (done < n) {
        // pattern_length must be above 0 here, or piece would be 0 and done would never reach n;
        // zr_block_fill_pattern makes that check first.
        uint32_t piece = n - done < pattern_length ? n - done : pattern_length;
        memcpy(d + done, pattern, piece);
        done += piece;
    }
}
