// Builders of small valid streams of the backup-application formats, from the formats' rules, so
// that tests (and the fuzzer's seeds) have streams that no tool here writes; tests damage them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace stream_generators {

using bytes_t = std::vector<uint8_t>;

inline void be16(bytes_t &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void be32(bytes_t &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void le16(bytes_t &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void le32(bytes_t &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void text(bytes_t &b, size_t at, const std::string &s) {
    memcpy(b.data() + at, s.data(), s.size());
}
inline void append(bytes_t &to, const bytes_t &b) {
    to.insert(to.end(), b.begin(), b.end());
}
// Payload bytes that hold none of the formats' magics or tags.
inline void data(bytes_t &to, size_t n, uint8_t fill = 0x11) {
    to.insert(to.end(), n, fill);
}

// Luminex: a 24-byte header that repeats the previous payload length.
inline bytes_t luminex_header(uint32_t previous, uint32_t payload) {
    bytes_t h(24, 0);
    text(h, 0, "1XENIMUL");
    be32(h, 8, previous);
    text(h, 12, "LUMINEX1");
    be32(h, 20, payload);
    return h;
}

// Chained headers, each followed by its payload.
inline bytes_t luminex(const std::vector<uint32_t> &payloads) {
    bytes_t s;
    uint32_t previous = 0;
    for (uint32_t p : payloads) {
        append(s, luminex_header(previous, p));
        data(s, p);
        previous = p;
    }
    return s;
}

// MTF (Microsoft Tape Format 1.00a): a descriptor block of first-event offset F (the block is F
// bytes) and a stream header with its data; both carry the XOR of their words.
inline bytes_t mtf_block(const char *id, uint32_t first_event) {
    bytes_t b(first_event, 0);
    text(b, 0, id);
    le16(b, 8, first_event);
    b[48] = 1; // string type: ANSI
    uint16_t x = 0;
    for (int i = 0; i < 25; ++i)
        x ^= static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    le16(b, 50, x);
    return b;
}

inline bytes_t mtf_stream(const char *id, uint64_t n, uint32_t fs = 0, uint32_t media = 0) {
    bytes_t b(22, 0);
    text(b, 0, id);
    le16(b, 4, fs);
    le16(b, 6, media);
    le32(b, 8, static_cast<uint32_t>(n));
    le32(b, 12, static_cast<uint32_t>(n >> 32));
    uint16_t x = 0;
    for (int i = 0; i < 10; ++i)
        x ^= static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    le16(b, 20, x);
    data(b, static_cast<size_t>(n));
    return b;
}

// HP Data Protector: a block start of size S (with the section table when table is set), and a
// section header of kind code (the word behind 0xAAAAAAAA) and length K.
inline bytes_t hpdp_block_start(uint32_t size, bool table, uint32_t g = 0, uint32_t h = 0) {
    bytes_t b(table ? 144 : 120, 0);
    text(b, 0, "nNBSABCD");
    be32(b, 32, 1000);
    be32(b, 40, size);
    if (table) {
        be32(b, 80, 0xBBBBBBBB);
        text(b, 84, "ABCD");
        be32(b, 108, g);
        be32(b, 112, h);
    }
    return b;
}

inline bytes_t hpdp_section(uint32_t code, uint32_t k) {
    bytes_t b(120, 0x22);
    be32(b, 0, 0xAAAAAAAA);
    be32(b, 4, code);
    be32(b, 12, 1002);
    be32(b, 20, k);
    return b;
}

// CommVault: a 96-byte record of type T with payload length E (at 40, or at 36 when at36) and the
// word at 56.
inline bytes_t commvault_record(uint32_t type, uint32_t e, uint32_t g, bool at36 = false) {
    bytes_t b(96, 0);
    text(b, 0, std::string("TAGHD01\0", 8));
    be32(b, 32, type);
    be32(b, at36 ? 36 : 40, e);
    be32(b, 56, g);
    data(b, e);
    return b;
}

// RMAN: a block of n bytes of a type with the format byte of its size; a type-6 block has a
// version word before FF FF at offset o and a filler length behind it; with a checksum the
// block's 16-bit words XOR to 0.
inline uint8_t rman_format(uint32_t n) {
    return n == 2048 ? 0x62 : n == 4096 ? 0x82 : n == 8192 ? 0xA2 : n == 16384 ? 0xC2 : 0xE2;
}

inline bytes_t rman_block(uint32_t n, uint8_t type, uint32_t number, bool checksum,
                          uint32_t version = 0x00010500, uint32_t o = 96, uint32_t filler = 16) {
    bytes_t b(n, 0x33);
    b[0] = type;
    b[1] = rman_format(n);
    b[2] = b[3] = 0;
    b[8] = static_cast<uint8_t>(number);
    b[9] = static_cast<uint8_t>(number >> 8);
    b[15] = checksum ? 4 : 0;
    b[16] = b[17] = 0;
    if (type == 6) {
        be32(b, o - 4, version);
        b[o] = b[o + 1] = 0xFF;
        be16(b, o + 5, filler);
    }
    b[n - 4] = 0;
    b[n - 3] = type;
    b[n - 2] = b[8];
    b[n - 1] = b[9];
    if (checksum) {
        uint16_t x = 0;
        for (uint32_t i = 0; i < n; i += 2)
            x ^= static_cast<uint16_t>(b[i] << 8 | b[i + 1]);
        be16(b, 16, x); // the word at 16 was 0
    }
    return b;
}

// TSM: verb and frame headers (big-endian frames), object headers of type 1 (V + 11 bytes) and
// type 4 (9 bytes before V bytes of data).
inline bytes_t tsm_verb(uint32_t sequence, uint32_t length) {
    bytes_t b(48, 0);
    text(b, 0, std::string("ZMNP\0\0\0\x05", 8));
    be32(b, 12, sequence);
    be32(b, 16, length);
    return b;
}

inline bytes_t tsm_frame(uint32_t number, uint32_t length, uint32_t id) {
    bytes_t b(32, 0);
    text(b, 0, std::string("SEFR\0\x02\0\x20", 8));
    be32(b, 8, number);
    be32(b, 12, length);
    be32(b, 20, id);
    return b;
}

inline bytes_t tsm_object1(uint32_t v) {
    bytes_t b(v + 11, 0x44);
    be16(b, 0, v);
    b[2] = 0xC5;
    b[3] = 0xA5;
    const uint8_t tail[] = {0, 0, 9, 0, 0, 0, 0, 0, 4};
    memcpy(b.data() + v + 2, tail, 9);
    return b;
}

inline bytes_t tsm_object4(uint32_t v) {
    bytes_t b(9, 0);
    b[0] = 2;
    be32(b, 5, v);
    data(b, v, 0x55);
    return b;
}

// NetWorker: a leading header (ten bytes, spaces, "NETWORKER") of a block of size a with used
// size b and the number of records, and a record of a type and payload length.
inline bytes_t networker_leading(uint32_t spaces, uint32_t a, uint32_t b, uint32_t records) {
    bytes_t h(164, 0);
    text(h, 0, "0123456789");
    memset(h.data() + 10, ' ', spaces);
    text(h, 10 + spaces, "NETWORKER");
    be32(h, 120, 6);
    be32(h, 124, a);
    be32(h, 156, b);
    be32(h, 160, records);
    return h;
}

inline bytes_t networker_record(uint32_t type, uint32_t payload) {
    bytes_t r(32, 0);
    be32(r, 0, type);
    be32(r, 28, payload);
    return r;
}

// An inner record: a tag, its length R, R bytes.
inline bytes_t networker_inner(const uint8_t tag[4], uint32_t r) {
    bytes_t b(8, 0);
    memcpy(b.data(), tag, 4);
    be32(b, 4, r);
    data(b, r);
    return b;
}

} // namespace stream_generators
