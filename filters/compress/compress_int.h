// Inside the compression package: byte-wise integer fields and the methods' two calls.
#pragma once

#include <cstdint>

// Moves 32-bit values to and from four bytes by shifting, so the result depends neither on the
// machine's byte order nor on the pointer's alignment.
inline uint32_t cf_get_be32(const uint8_t *p) {
    // Each shifted byte is widened first; as a plain int, a top byte of 0x80 or more would reach
    // the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void cf_put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Bytes 04 03 02 01 read as 0x01020304.
inline uint32_t cf_get_le32(const uint8_t *p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

inline void cf_put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
