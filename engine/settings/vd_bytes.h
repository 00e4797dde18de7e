// Fixed-order integers in byte images of the engine's files: every stored integer goes through
// these, never through a copy of a structure.
#pragma once

#include <cstdint>

// Shifts move each integer one byte at a time, so the stored order does not depend on the host's
// and the pointer needs no alignment; the caller must provide 4 or 8 bytes.
inline void vd_put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void vd_put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t vd_get_le32(const uint8_t *p) {
    uint32_t v = 0;
    // Starts at the last byte, the most significant one: 78 56 34 12 reads back as 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
inline uint64_t vd_get_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
inline void vd_put_be32(uint8_t *p, uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void vd_put_be64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint32_t vd_get_be32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | p[i];
    return v;
}
inline uint64_t vd_get_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}
