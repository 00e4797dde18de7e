// Helpers of the compression tests: inputs of three kinds, blocks made and decoded through the
// one-shot calls, and a header rewritten with a fresh header CRC.
#pragma once

#include "filters/compress/compress.h"
#include "filters/signature/sf_crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace compress_test {

using bytes = std::vector<uint8_t>;

inline bytes zeros(size_t n) {
    return bytes(n, 0);
}

// English-like text: words from a small list, so that it repeats as real text does.
inline bytes text(size_t n, uint32_t seed = 1) {
    static const char *words[] = {"backup ",  "the ",  "stream ", "of ",    "blocklets ", "is ",
                                  "stored\n", "once ", "and ",    "index ", "pool, ",     "each "};
    std::mt19937 rng(seed);
    bytes out;
    while (out.size() < n) {
        const char *w = words[rng() % 12];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(n);
    return out;
}

inline bytes random_bytes(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Runs of one letter 64 bytes long: every method shrinks it.
inline bytes runs(size_t n) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>('a' + (i / 64) % 26);
    return out;
}

inline bytes compressed(uint32_t method, uint32_t version, const bytes &in) {
    bytes out(in.size() + COMPRESS_HEADER_SIZE);
    uint32_t length = 0;
    static const uint8_t nothing = 0; // an empty source still has an address
    zr_errstack_t *e = compress_buffer(method, version, in.empty() ? &nothing : in.data(),
                                       static_cast<uint32_t>(in.size()), out.data(),
                                       static_cast<uint32_t>(out.size()), &length);
    EXPECT_EQ(e, nullptr);
    if (e != nullptr)
        zr_errstack_destroy(e);
    out.resize(length);
    return out;
}

inline uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A new header CRC after a field was changed on purpose.
inline void reseal(bytes &block) {
    uint32_t crc =
        block[4] == 2 ? sf_crc32_buffer(block.data(), 28) : zr_sf_crc32c_buffer(block.data(), 28);
    put_be32(block.data() + 28, crc);
}

// Decompression's outcome: "" for success (with the bytes in *out), else "code: first line".
inline std::string expand(const bytes &block, bytes *out, uint32_t size) {
    out->assign(size, 0xCC);
    uint32_t length = 0xDEAD;
    zr_errstack_t *e =
        decompress_buffer(block.empty() ? reinterpret_cast<const uint8_t *>("") : block.data(),
                          static_cast<uint32_t>(block.size()), out->data(), size, &length);
    if (e == nullptr) {
        out->resize(length);
        return "";
    }
    std::string s = std::to_string(zr_errstack_get_code(e)) + ": ";
    for (uint32_t i = 0; i < zr_errstack_get_depth(e); ++i)
        s += (i ? " | " : "") + std::string(zr_errstack_get_line(e, i));
    zr_errstack_destroy(e);
    EXPECT_EQ(length, 0xDEADu) << "a failed decompression changed the out length";
    return s;
}

} // namespace compress_test
