// Playback records, which describe a simulated blocklet (its length, the length it would have
// compressed to, its hash) in the synthetic streams of playback runs, and Playback LZJB (method
// 10), which shrinks such a blocklet to its stated compressed size and restores it.
#pragma once

#include <cstdint>

// The record magic: the bytes 44 D4 47 E5.
inline constexpr uint8_t PLAYBACK_RECORD_MAGIC[4] = {0x44, 0xD4, 0x47, 0xE5};
// The container magic, stored little-endian as DB 18 71 8F.
inline constexpr uint32_t PLAYBACK_CONTAINER_MAGIC = 0x8F7118DB;
inline constexpr uint32_t PLAYBACK_RECORD_FIXED = 14;
inline constexpr uint32_t PLAYBACK_HASH_MAX = 32;
inline constexpr uint32_t COMPRESS_PLAYBACK_METHOD = 10;

struct playback_record_t {
    uint32_t region_length;     // the record plus the filler after it
    uint32_t compressed_length; // what the region should compress to
    uint8_t flags;              // bit 0: the compressed length applies
    uint8_t hash_length;        // at most 32
    uint8_t hash[PLAYBACK_HASH_MAX];
};

// Writes the record's 14 + k bytes; false when capacity is below that.
bool playback_record_write(uint8_t *out, const playback_record_t *record, uint32_t capacity);
// The validity test and the parse; false for bytes that are not a record.
bool playback_record_read(const uint8_t *data, uint32_t n, playback_record_t *record);
bool playback_record_is_valid(const uint8_t *data, uint32_t n);
// starts_with_magic: the first min(4, n) bytes equal the magic's; answers n when n < 8, else
// min(n, region length).
uint32_t playback_record_length(const uint8_t *data, uint32_t n, bool *starts_with_magic);
// True when the data is a valid record of hash length k whose region is exactly n bytes; copies
// the hash.
bool playback_record_hash(const uint8_t *data, uint32_t n, uint8_t *out, uint32_t k);
int playback_simulation_enabled();
// Fills n bytes with "SHAMRAND" repeated from its first byte.
void playback_fill(uint8_t *out, uint32_t n);

bool cf_playback_compress(uint32_t method, const uint8_t *source, uint32_t n, uint8_t *destination,
                          uint32_t capacity, uint32_t *body_length);
bool cf_playback_decompress(uint32_t method, const uint8_t *body, uint32_t m, uint8_t *destination,
                            uint32_t d);
