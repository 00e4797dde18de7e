// The parcel: random prefix, 16-byte big-endian header (parcel number, transaction number,
// channel, flags, block length), header CRC-32, block, random padding to the cipher block, and
// trailer CRC-32; optionally the whole parcel enciphered in one CBC chain per direction.
#pragma once

#include <cstdint>

inline constexpr uint16_t PARCEL_COMPRESSED = 1;
inline constexpr uint16_t PARCEL_EOC = 2;
inline constexpr uint16_t PARCEL_EOT = 4;
inline constexpr uint16_t PARCEL_NO_DATA_CRC = 8;

inline constexpr uint32_t PARCEL_HEADER_SIZE = 16;
inline constexpr uint32_t PARCEL_PLAIN_BLOCK = 8;       // block length without a cipher
inline constexpr uint32_t PARCEL_MAX_PAYLOAD = 0x40000; // the largest block a writer sends
inline constexpr uint32_t PARCEL_MAX_BLOCK = 0x1000000; // the largest a reader takes
// Before the peer has authenticated, a reader takes no block a conforming writer would not
// send (a payload and its compress header) and keeps few bytes queued.
inline constexpr uint32_t PARCEL_MAX_BLOCK_UNAUTHENTICATED = PARCEL_MAX_PAYLOAD + 32;
inline constexpr uint64_t PARCEL_MEMORY_LIMIT = 0x10000000;
inline constexpr uint64_t PARCEL_MEMORY_LIMIT_UNAUTHENTICATED = 4u << 20;

inline void parcel_put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void parcel_put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline uint32_t parcel_get32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint16_t parcel_get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
