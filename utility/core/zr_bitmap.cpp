// Memory bitmaps. Searches and counts go a word at a time; results are those of a bit-by-bit
// walk.
#include "utility/core/zr_bitmap.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// Keeps bitmaps as one allocation, a header followed by 32-bit words, and offers single-bit,
// range, search, count and byte-image operations on them. Bits past the bit count in the last word
// stay 0, and whole-word counting depends on that, so code that may write there masks them off
// afterwards. Range operations go through one bounds check, and forward searches share one word
// scanner. Conversion to and from byte images mirrors the bits of each byte, eight bytes at a time
// where the machine allows. Failed checks go to the assertion routine, whose handler may return,
// so a fallback result follows each report.
constexpr uint32_t dead_head = 0x19C9599B;

// Rounds up to whole words without adding to bits first, which could overflow near the 32-bit
// limit: 33 bits give (1 + 1) * 4 = 8 bytes, 0 bits give 0.
uint32_t word_bytes_for(uint32_t bits) {
    return (bits / 32 + (bits % 32 != 0 ? 1 : 0)) * 4;
}

uint32_t word_count(const zr_memory_bitmap_t *b) {
    return b->word_bytes / 4;
}

// Clears the padding bits of the last word.
void clear_padding(zr_memory_bitmap_t *b) {
    // With a multiple of 32 bits there is no padding, and the index bit_count / 32 would lie one
    // past the last word. For 40 bits, word 1 is masked with 0xFF.
    if (b->bit_count % 32 != 0)
        zr_bitmap_words(b)[b->bit_count / 32] &= (1u << (b->bit_count % 32)) - 1;
}

// The first bit must exist even when count is 0, so on an empty bitmap each range is refused.
bool range_ok(const zr_memory_bitmap_t *b, uint32_t first, uint32_t count) {
    if (first >= b->bit_count) {
        ZR_ASSERT_FAIL("First bit not in bitmap.");
        return false;
    }
    // The sum is taken in 64 bits, since first + count could wrap in 32 and pass the test. Callers
    // may then add the two in 32 bits.
    if (static_cast<uint64_t>(first) + count > b->bit_count) {
        ZR_ASSERT_FAIL("Last bit not in bitmap.");
        return false;
    }
    return true;
}

// The lowest bit in [from, end) with the value, or end.
uint32_t next_with(const zr_memory_bitmap_t *b, bool value, uint32_t from, uint32_t end) {
    const uint32_t *w = zr_bitmap_words(b);
    while (from < end) {
        uint32_t word = w[from / 32];
        if (!value)
            word = ~word;
        // Drops the bits below from in its word. After the first round from is a multiple of 32
        // and the mask keeps everything.
        word &= ~0u << (from % 32);
        if (word != 0) {
            uint32_t bit = (from & ~31u) + static_cast<uint32_t>(__builtin_ctz(word));
            // The word may hold a match at or past end, or padding that reads as 1 after the
            // inversion. In a 40-bit bitmap of ones, a search for 0 meets bit 40 and answers end.
            return bit < end ? bit : end;
        }
        from = (from & ~31u) + 32;
    }
    return end;
}

// Sets or clears count bits with a masked first word, whole words between and a masked last word.
// For first 30 and count 5, last is 34, head is 0xC0000000 in word 0 and tail is 7 in word 1.
void change_range(zr_memory_bitmap_t *b, uint32_t first, uint32_t count, bool value) {
    // A count of 0 must leave here, because last would otherwise come out as first - 1.
    if (!range_ok(b, first, count) || count == 0)
        return;
    uint32_t *w = zr_bitmap_words(b);
    uint32_t last = first + count - 1;
    uint32_t fw = first / 32, lw = last / 32;
    uint32_t head = ~0u << (first % 32);
    // A last bit of 31 needs its own case, as a shift of a 32-bit value by 32 is undefined.
    uint32_t tail = (last % 32 == 31) ? ~0u : ((1u << (last % 32 + 1)) - 1);
    auto apply = [&](uint32_t index, uint32_t mask) {
        if (value)
            w[index] |= mask;
        else
            w[index] &= ~mask;
    };
    // Both ends lie in one word, so only bits in both masks may change; applying head and tail
    // separately would touch neighbours outside the range.
    if (fw == lw) {
        apply(fw, head & tail);
        return;
    }
    apply(fw, head);
    for (uint32_t i = fw + 1; i < lw; ++i)
        w[i] = value ? ~0u : 0u;
    apply(lw, tail);
}

// Swaps nibbles, then pairs, then single bits: 0x12 becomes 0x21, then 0x84, then 0x48.
constexpr uint8_t reverse_bits(uint8_t v) {
    v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    v = static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
    return v;
}

// Byte images are most significant bit first, words least: every byte is mirrored.
constexpr std::array<uint8_t, 256> reversed = [] {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i)
        t[i] = reverse_bits(static_cast<uint8_t>(i));
    return t;
}();

uint8_t reverse(uint8_t v) {
    return reversed[v];
}

// Mirrors each of the eight bytes of v: eight bytes of an image at once, in registers the
// compiler can widen.
uint64_t reverse_each_byte(uint64_t v) {
    v = (v >> 4 & 0x0F0F0F0F0F0F0F0Full) | (v & 0x0F0F0F0F0F0F0F0Full) << 4;
    v = (v >> 2 & 0x3333333333333333ull) | (v & 0x3333333333333333ull) << 2;
    v = (v >> 1 & 0x5555555555555555ull) | (v & 0x5555555555555555ull) << 1;
    return v;
}

#if defined(__x86_64__)
// What this processor offers beyond the x86-64 baseline, asked once.
struct cpu_features {
    bool popcnt;
    bool avx2;
};

// The static local is initialised once, even when several threads make the first call together;
// later calls only read it.
const cpu_features &cpu() {
    static const cpu_features features = [] {
        __builtin_cpu_init();
        return cpu_features{__builtin_cpu_supports("popcnt") != 0,
                            __builtin_cpu_supports("avx2") != 0};
    }();
    return features;
}
#endif

// On a little-endian machine eight image bytes, mirrored, are two words in memory order: the
// whole eights of n bytes go between an image and its words that way, either way round.
// Returns how many bytes it converted; the rest is the caller's, byte by byte.
inline __attribute__((always_inline)) uint32_t mirror_eights_body(const uint8_t *from, uint8_t *to,
                                                                  uint32_t n) {
    for (uint32_t i = 0; i < n / 8; ++i) {
        uint64_t v;
        // memcpy is used because the byte side may have no 8-byte alignment, which a direct 64-bit
        // load would need.
        memcpy(&v, from + 8 * i, 8);
        v = reverse_each_byte(v);
        memcpy(to + 8 * i, &v, 8);
    }
    return n / 8 * 8;
}

#if defined(__x86_64__)
// The same loop in the processor's wider vectors, where it has them.
__attribute__((target("avx2"))) uint32_t mirror_eights_avx2(const uint8_t *from, uint8_t *to,
                                                            uint32_t n) {
    // The body is forced inline so that it is compiled here with AVX2 enabled. This function may
    // only run after the cpu() check.
    return mirror_eights_body(from, to, n);
}
#endif

uint32_t mirror_eights(const uint8_t *from, uint8_t *to, uint32_t n) {
    // On other byte orders, memory order and word order differ, so 0 is returned and the callers'
    // byte loops, which work by shifts, convert everything.
    if constexpr (std::endian::native != std::endian::little)
        return 0;
#if defined(__x86_64__)
    if (cpu().avx2)
        return mirror_eights_avx2(from, to, n);
#endif
    return mirror_eights_body(from, to, n);
}

} // namespace

// The words start directly behind the header, hence the + 1. A const bitmap also yields writable
// words, so callers that only read should hold the result as a pointer to const.
uint32_t *zr_bitmap_words(const zr_memory_bitmap_t *b) {
    return reinterpret_cast<uint32_t *>(const_cast<zr_memory_bitmap_t *>(b) + 1);
}

zr_memory_bitmap_t *zr_bitmap_create(uint32_t bit_count) {
    uint32_t word_bytes = word_bytes_for(bit_count);
    auto *b =
        static_cast<zr_memory_bitmap_t *>(zr_mem_alloc(sizeof(zr_memory_bitmap_t) + word_bytes));
    b->head_guard = ZR_BITMAP_HEAD;
    b->bit_count = bit_count;
    b->word_bytes = word_bytes;
    // Zeroing the words makes a new bitmap all clear and establishes the zero padding that the
    // other routines preserve.
    memset(zr_bitmap_words(b), 0, word_bytes);
    return b;
}

void zr_bitmap_destroy(zr_memory_bitmap_t *b) {
    if (b == nullptr)
        return;
    // The guard stops being ZR_BITMAP_HEAD before the memory goes back, which sets a released
    // header apart from a live one.
    b->head_guard = dead_head;
    zr_mem_free(b);
}

zr_memory_bitmap_t *zr_bitmap_duplicate(const zr_memory_bitmap_t *b) {
    zr_memory_bitmap_t *copy = zr_bitmap_create(b->bit_count);
    memcpy(zr_bitmap_words(copy), zr_bitmap_words(b), b->word_bytes);
    return copy;
}

// Makes a new bitmap of n bits and leaves b as it was. Bits added by growth are 0, as the copy
// starts zeroed.
zr_memory_bitmap_t *zr_bitmap_resize_copy(const zr_memory_bitmap_t *b, uint32_t n) {
    zr_memory_bitmap_t *copy = zr_bitmap_create(n);
    uint32_t keep = b->bit_count < n ? b->bit_count : n;
    memcpy(zr_bitmap_words(copy), zr_bitmap_words(b), word_bytes_for(keep));
    // When shrinking, the last copied word can carry source bits past n. Going from 100 bits to 40
    // copies two words and masks the second with 0xFF.
    if (keep % 32 != 0)
        zr_bitmap_words(copy)[keep / 32] &= (1u << (keep % 32)) - 1;
    return copy;
}

int zr_bitmap_copy_into(zr_memory_bitmap_t *destination, const zr_memory_bitmap_t *source) {
    if (destination == nullptr) {
        ZR_ASSERT_FAIL("Dest bitmap cannot be NULL.");
        return 0;
    }
    if (source == nullptr) {
        ZR_ASSERT_FAIL("Source bitmap cannot be NULL.");
        return 0;
    }
    // Only the storage size must match, not the bit count: bitmaps of 33 and 64 bits both use 8
    // bytes. The destination then takes over the source's bit count, while a size mismatch answers
    // 0 without a report.
    if (destination->word_bytes != source->word_bytes)
        return 0;
    memcpy(zr_bitmap_words(destination), zr_bitmap_words(source), source->word_bytes);
    destination->bit_count = source->bit_count;
    return 1;
}

// Merges only the words both bitmaps have; bits of first beyond those words stay as they are, and
// its size does not change.
void zr_bitmap_or(zr_memory_bitmap_t *first, const zr_memory_bitmap_t *second) {
    uint32_t words =
        word_count(first) < word_count(second) ? word_count(first) : word_count(second);
    uint32_t *a = zr_bitmap_words(first);
    const uint32_t *b = zr_bitmap_words(second);
    for (uint32_t i = 0; i < words; ++i)
        a[i] |= b[i];
    // A longer second can put ones into the padding of first. With 40 and 64 bits, bits 40 to 63
    // of second land there and must go.
    if (first->bit_count < second->bit_count)
        clear_padding(first);
}

bool zr_bitmap_test(const zr_memory_bitmap_t *b, uint32_t bit) {
    if (bit >= b->bit_count) {
        ZR_ASSERT_FAIL("Tested bit not in bitmap.");
        return false;
    }
    return (zr_bitmap_words(b)[bit / 32] >> (bit % 32)) & 1;
}

// Returns the bit's previous value. The read and the write are separate plain accesses, so threads
// sharing a bitmap need their own locking.
bool zr_bitmap_test_and_set(zr_memory_bitmap_t *b, uint32_t bit) {
    if (bit >= b->bit_count) {
        ZR_ASSERT_FAIL("Tested bit not in bitmap.");
        return false;
    }
    uint32_t &word = zr_bitmap_words(b)[bit / 32];
    bool old = (word >> (bit % 32)) & 1;
    word |= 1u << (bit % 32);
    return old;
}

void zr_bitmap_set(zr_memory_bitmap_t *b, uint32_t bit) {
    if (bit >= b->bit_count) {
        ZR_ASSERT_FAIL("Set bit not in bitmap.");
        return;
    }
    zr_bitmap_words(b)[bit / 32] |= 1u << (bit % 32);
}

void zr_bitmap_clear(zr_memory_bitmap_t *b, uint32_t bit) {
    if (bit >= b->bit_count) {
        ZR_ASSERT_FAIL("Cleared bit not in bitmap.");
        return;
    }
    zr_bitmap_words(b)[bit / 32] &= ~(1u << (bit % 32));
}

void zr_bitmap_set_all(zr_memory_bitmap_t *b) {
    memset(zr_bitmap_words(b), 0xFF, b->word_bytes);
    // The fill also sets the padding, which zr_bitmap_count would then count.
    clear_padding(b);
}

void zr_bitmap_clear_all(zr_memory_bitmap_t *b) {
    memset(zr_bitmap_words(b), 0, b->word_bytes);
}

void zr_bitmap_set_range(zr_memory_bitmap_t *b, uint32_t first, uint32_t count) {
    change_range(b, first, count, true);
}

void zr_bitmap_clear_range(zr_memory_bitmap_t *b, uint32_t first, uint32_t count) {
    change_range(b, first, count, false);
}

uint32_t zr_bitmap_count_range(const zr_memory_bitmap_t *b, uint32_t first, uint32_t count) {
    if (!range_ok(b, first, count))
        return 0;
    const uint32_t *w = zr_bitmap_words(b);
    uint32_t total = 0, end = first + count;
    for (uint32_t bit = first; bit < end;) {
        // Single bits are taken up to a word boundary, then whole words, then single bits again.
        // For first 30 and count 40 that is bits 30 and 31, word 1, then bits 64 to 69.
        if (bit % 32 == 0 && end - bit >= 32) {
            total += static_cast<uint32_t>(__builtin_popcount(w[bit / 32]));
            bit += 32;
        } else {
            total += (w[bit / 32] >> (bit % 32)) & 1;
            ++bit;
        }
    }
    return total;
}

namespace {

uint32_t count_words(const uint32_t *w, uint32_t n) {
    uint32_t total = 0, i = 0;
    // Two words are joined into one 64-bit value per round; with an odd number of words the last
    // is counted alone below.
    for (; i + 1 < n; i += 2)
        total += zr_bit_count64(uint64_t(w[i]) | uint64_t(w[i + 1]) << 32);
    if (i < n)
        total += zr_bit_count64(w[i]);
    return total;
}

#if defined(__x86_64__)
// The same count with the processor's population count, where it has one.
__attribute__((target("popcnt"))) uint32_t count_words_popcnt(const uint32_t *w, uint32_t n) {
    uint32_t total = 0, i = 0;
    for (; i + 1 < n; i += 2)
        total +=
            static_cast<uint32_t>(__builtin_popcountll(uint64_t(w[i]) | uint64_t(w[i + 1]) << 32));
    if (i < n)
        total += static_cast<uint32_t>(__builtin_popcount(w[i]));
    return total;
}

#endif

} // namespace

// Counts whole words without looking at the bit count, so the result is right only while the
// padding is 0.
uint32_t zr_bitmap_count(const zr_memory_bitmap_t *b) {
#if defined(__x86_64__)
    if (cpu().popcnt)
        return count_words_popcnt(zr_bitmap_words(b), word_count(b));
#endif
    return count_words(zr_bitmap_words(b), word_count(b));
}

int zr_bitmap_find(const zr_memory_bitmap_t *b, int value, uint32_t first, uint32_t count,
                   uint32_t *bit) {
    if (bit == nullptr) {
        ZR_ASSERT_FAIL("p_bit is NULL.");
        return 0;
    }
    if (!range_ok(b, first, count))
        return 0;
    uint32_t end = first + count;
    uint32_t found = next_with(b, value != 0, first, end);
    // The scanner answers end for no match, which cannot be confused with a hit because end itself
    // is outside the range. The output is left unwritten then.
    if (found == end)
        return 0;
    *bit = found;
    return 1;
}

int zr_bitmap_find_bit(const zr_memory_bitmap_t *b, int value, uint32_t first, uint32_t count,
                       uint32_t *bit) {
    return zr_bitmap_find(b, value, first, count, bit);
}

int zr_bitmap_find_first(const zr_memory_bitmap_t *b, int value, uint32_t *bit) {
    // An empty bitmap simply has no match; passed on, it would fail the range check and raise an
    // assertion.
    if (b->bit_count == 0)
        return 0;
    return zr_bitmap_find(b, value, 0, b->bit_count, bit);
}

int zr_bitmap_find_last(const zr_memory_bitmap_t *b, int value, uint32_t *bit) {
    if (bit == nullptr) {
        ZR_ASSERT_FAIL("p_bit is NULL.");
        return 0;
    }
    const uint32_t *w = zr_bitmap_words(b);
    // Walks down from the top, with i as the exclusive upper limit. For 40 bits the first round
    // looks at word 1 with valid = 8, the next at word 0 with valid = 32.
    for (uint32_t i = b->bit_count; i > 0;) {
        uint32_t index = (i - 1) / 32;
        // Looking for 0 inverts the word, which turns padding into ones; the mask below removes
        // them.
        uint32_t word = value != 0 ? w[index] : ~w[index];
        uint32_t valid = i - index * 32; // bits of this word below i
        if (valid < 32)
            word &= (1u << valid) - 1;
        if (word != 0) {
            *bit = index * 32 + 31 - static_cast<uint32_t>(__builtin_clz(word));
            return 1;
        }
        i = index * 32;
    }
    return 0;
}

// Jumps from run to run: start is the next bit with the value, stop the next without it. An n of 0
// acts like 1, since a run found has at least one bit.
int zr_bitmap_find_run(const zr_memory_bitmap_t *b, int value, uint32_t n, uint32_t *first_bit) {
    if (first_bit == nullptr) {
        ZR_ASSERT_FAIL("p_first_bit is NULL.");
        return 0;
    }
    uint32_t end = b->bit_count;
    for (uint32_t from = 0; from < end;) {
        uint32_t start = next_with(b, value != 0, from, end);
        if (start == end)
            return 0;
        uint32_t stop = next_with(b, value == 0, start, end);
        if (stop - start >= n) {
            *first_bit = start;
            return 1;
        }
        // A run that is too short is skipped whole, as no start inside it could give a longer one.
        from = stop;
    }
    return 0;
}

int zr_bitmap_find_span(const zr_memory_bitmap_t *b, uint32_t *first, uint32_t *span) {
    uint32_t low, high;
    if (zr_bitmap_find_first(b, 1, &low) == 0)
        return 0;
    // The result needs no test, because the first search has already proved that a set bit exists.
    zr_bitmap_find_last(b, 1, &high);
    *first = low;
    *span = high - low + 1;
    return 1;
}

uint32_t zr_bitmap_byte_size(const zr_memory_bitmap_t *b) {
    return (b->bit_count + 7) / 8;
}

// Bit 0 of the bitmap becomes 0x80 of byte 0. The size must match exactly, and unused low bits of
// the last byte come out 0 because the padding is 0.
void zr_bitmap_to_bytes(const zr_memory_bitmap_t *b, uint8_t *bytes, uint32_t n) {
    if (n != zr_bitmap_byte_size(b)) {
        ZR_ASSERT_FAIL("Bitmap size mismatch.");
        return;
    }
    const uint32_t *w = zr_bitmap_words(b);
    uint32_t j = mirror_eights(reinterpret_cast<const uint8_t *>(w), bytes, n);
    for (; j < n; ++j)
        bytes[j] = reverse(static_cast<uint8_t>(w[j / 4] >> (8 * (j % 4))));
}

void zr_bitmap_from_bytes(zr_memory_bitmap_t *b, const uint8_t *bytes, uint32_t n) {
    if (n != zr_bitmap_byte_size(b)) {
        ZR_ASSERT_FAIL("Bitmap size mismatch.");
        return;
    }
    uint32_t *w = zr_bitmap_words(b);
    // j is a multiple of 8, so j / 4 is the first word not yet filled. It and the rest must be
    // zeroed, as the loop below only ORs bytes in: 72 bits give j = 8 and 4 bytes to clear.
    uint32_t j = mirror_eights(bytes, reinterpret_cast<uint8_t *>(w), n);
    // The words the rest of the bytes go into, whole or in part.
    memset(w + j / 4, 0, b->word_bytes - j);
    for (; j < n; ++j)
        w[j / 4] |= static_cast<uint32_t>(reverse(bytes[j])) << (8 * (j % 4));
    // An image from a file may carry bits past the count; they are not taken in.
    clear_padding(b);
}

uint64_t zr_bitmap_memory_size(const zr_memory_bitmap_t *b) {
    return b->word_bytes + sizeof(zr_memory_bitmap_t);
}

// Moves bits 0 to n-1 up by one, overwriting bit n and leaving 0 in bit 0; higher bits stay. With
// n = 3, binary 11101 becomes 11010.
uint64_t zr_bit_shift_low_bits(uint64_t value, uint32_t n) {
    if (n >= 64) {
        ZR_ASSERT_FAIL("Bit is out of range.");
        return value;
    }
    uint64_t low = (n == 0) ? 0 : (value & ((1ull << n) - 1));               // bits 0 .. n-1
    // For n = 63 nothing lies above, and the general mask would need an undefined shift by 64.
    uint64_t above = value & ~((n == 63) ? ~0ull : ((1ull << (n + 1)) - 1)); // bits above n
    return above | (low << 1);
}

// Adds neighbouring counts in ever wider fields: pairs, nibbles, then bytes. 0xFF goes to 0xAA,
// 0x44 and 8. The multiplication sums all byte counts into the top byte, where the maximum of 64
// fits.
uint32_t zr_bit_count64(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((v * 0x0101010101010101ull) >> 56);
}
