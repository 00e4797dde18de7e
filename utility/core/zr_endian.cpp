// Endian conversion; an 8-byte value is reversed as a whole.
#include "utility/core/zr_endian.h"

#include "utility/core/zr_assert.h"

#include <bit>
#include <cstring>

namespace {

// Known at compile time, so the direction that needs no work on this host compiles to an empty
// function.
constexpr bool big = std::endian::native == std::endian::big;

// Copying through a local value lets p have any alignment and point into a plain byte buffer.
template <typename T> void swap_in_place(void *p) {
    T v;
    memcpy(&v, p, sizeof v);
    if constexpr (sizeof(T) == 4)
        v = __builtin_bswap32(v);
    else
        v = __builtin_bswap64(v);
    memcpy(p, &v, sizeof v);
}

// The loop stops before a partial value. With 4-byte values and length 10 it swaps at offsets 0
// and 4 and leaves bytes 8 and 9 alone.
template <typename T> void swap_array(void *bytes, uint32_t length, const char *message) {
    if (length % sizeof(T) != 0)
        ZR_ASSERT_FAIL("%s", message);
    auto *p = static_cast<uint8_t *>(bytes);
    for (uint32_t i = 0; i + sizeof(T) <= length; i += sizeof(T))
        swap_in_place<T>(p + i);
}

} // namespace

bool en_is_big_endian() {
    return big;
}

// Both directions of a pair have the same body, since reversing the bytes twice restores them.
void en_nat4_to_le4(void *value) {
    if constexpr (big)
        swap_in_place<uint32_t>(value);
}

void en_le4_to_nat4(void *value) {
    if constexpr (big)
        swap_in_place<uint32_t>(value);
}

void en_nat8_to_le8(void *value) {
    if constexpr (big)
        swap_in_place<uint64_t>(value);
}

void en_le8_to_nat8(void *value) {
    if constexpr (big)
        swap_in_place<uint64_t>(value);
}

// The array forms convert to and from big-endian, so here it is the little-endian host that swaps.
void en_array_nat4_to_be4(void *bytes, uint32_t length) {
    if constexpr (!big)
        swap_array<uint32_t>(bytes, length, "en_array_nat4_to_be4: Length.");
}

void en_array_be4_to_nat4(void *bytes, uint32_t length) {
    if constexpr (!big)
        swap_array<uint32_t>(bytes, length, "en_array_be4_to_nat4: Length.");
}

void en_array_nat8_to_be8(void *bytes, uint32_t length) {
    if constexpr (!big)
        swap_array<uint64_t>(bytes, length, "en_array_nat8_to_be8: Length.");
}

void en_array_be8_to_nat8(void *bytes, uint32_t length) {
    if constexpr (!big)
        swap_array<uint64_t>(bytes, length, "en_array_be8_to_nat8: Length.");
}
