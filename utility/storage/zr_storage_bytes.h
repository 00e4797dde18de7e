// Little-endian fields of the storage structures' on-disk forms (free lists, the disk stash, the
// B+ tree), read and written byte by byte whatever the host's order.
#pragma once

#include <cstdint>

inline void zr_put_le32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void zr_put_le64(uint8_t *at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t zr_get_le32(const uint8_t *at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

inline uint64_t zr_get_le64(const uint8_t *at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}
