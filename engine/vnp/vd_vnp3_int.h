// Private to the VNP3 modules: big-endian fields of the messages they build and read.
#pragma once

#include <cstdint>
#include <vector>

namespace vd_vnp3_wire {

inline uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline uint64_t get_be64(const uint8_t *p) {
    return uint64_t(get_be32(p)) << 32 | get_be32(p + 4);
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void append_be32(std::vector<uint8_t> *v, uint32_t x) {
    for (int i = 3; i >= 0; i--)
        v->push_back(uint8_t(x >> (8 * i)));
}

inline void append_be64(std::vector<uint8_t> *v, uint64_t x) {
    append_be32(v, uint32_t(x >> 32));
    append_be32(v, uint32_t(x));
}

} // namespace vd_vnp3_wire
