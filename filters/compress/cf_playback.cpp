// Playback records, the playback container and Playback LZJB.
#include "filters/compress/cf_playback.h"

#include "filters/compress/cf_lzjb.h"
#include "filters/compress/compress_int.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>

namespace {

// Shrinks a simulated blocklet to the size its record states, and restores it.
// cf_playback_compress takes a source made of a 4-byte length and that many bytes, and pack keeps
// the record but cuts or pads its filler. Since the filler is a fixed pattern, unpack can rebuild
// it from region_length alone. Sources that pack refuses go to LZJB, except those holding a valid
// record, which are reported as not compressed. cf_playback_decompress tries the container first
// and then LZJB.
constexpr char FILLER[] = "SHAMRAND";
constexpr uint32_t FILLER_LENGTH = 8;
// Magic, total container length and source length, 4 bytes each; the segment's own length follows
// at offset 12.
constexpr uint32_t CONTAINER_HEADER = 12;

// Counts the pattern from p, as playback_fill does, so the filler must start anew right after the
// record. An empty range passes.
bool is_filler(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != static_cast<uint8_t>(FILLER[i % FILLER_LENGTH]))
            return false;
    }
    return true;
}

bool method_ok(uint32_t method) {
    if (method == COMPRESS_PLAYBACK_METHOD)
        return true;
    ZR_ASSERT_FAIL("Unknown playback compression type specified.");
    return false;
}

uint32_t record_size(const playback_record_t &r) {
    return PLAYBACK_RECORD_FIXED + r.hash_length;
}

// The container of one segment: the record with its filler cut to the stated compressed length,
// or the bytes copied. Fails unless the source is exactly [L][L bytes] and all of it fits.
bool pack(const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c, uint32_t *length) {
    if (c < CONTAINER_HEADER || n < 4)
        return false;
    uint32_t l = cf_get_le32(s);
    if (l > n - 4 || uint64_t{l} + 4 != n)
        return false;
    const uint8_t *region = s + 4;
    playback_record_t r;
    uint64_t written = CONTAINER_HEADER;
    if (playback_record_read(region, l, &r)) {
        uint32_t size = record_size(r);
        uint32_t v = (r.flags & 1) ? r.compressed_length : r.region_length;
        // Only a region that unpacking gives back byte for byte: filler that is the pattern
        // exactly, and a stated size that holds the record.
        if (r.region_length != l || v < size || !is_filler(region + size, l - size))
            return false;
        // A record with a 32-byte hash has size 46. With l = 4096 and v = 1000 the container takes
        // 12 + 4 + 1000 = 1016 bytes, 954 of them filler, for a source of 4100.
        if (written + 4 + v > c)
            return false;
        cf_put_le32(d + written, v);
        memcpy(d + written + 4, region, size);
        playback_fill(d + written + 4 + size, v - size);
        written += 4 + uint64_t{v};
    } else {
        // A copied segment makes the container 12 bytes longer than the source, so it needs a
        // capacity of n + 12.
        if (written + 4 + l > c)
            return false;
        cf_put_le32(d + written, l);
        memcpy(d + written + 4, region, l);
        written += 4 + uint64_t{l};
    }
    cf_put_le32(d, PLAYBACK_CONTAINER_MAGIC);
    cf_put_le32(d + 4, static_cast<uint32_t>(written));
    cf_put_le32(d + 8, n);
    *length = static_cast<uint32_t>(written);
    return true;
}

bool unpack(const uint8_t *b, uint32_t m, uint8_t *d, uint32_t limit, uint32_t *length) {
    if (m < CONTAINER_HEADER + 4 || cf_get_le32(b) != PLAYBACK_CONTAINER_MAGIC ||
        cf_get_le32(b + 4) != m || cf_get_le32(b + 8) > limit)
        return false;
    uint32_t v = cf_get_le32(b + 12);
    // The length test above makes m at least 16, so m - 16 cannot wrap.
    if (v > m - 16 || v + 16 != m)
        return false;
    const uint8_t *segment = b + 16;
    playback_record_t r;
    if (playback_record_read(segment, v, &r)) {
        uint32_t size = record_size(r);
        // The record is copied whole even if region_length is smaller than it, so the larger of
        // the two must fit along with the 4-byte length. For region_length 4096 and size 46 that
        // is 4100 bytes, 4050 of them filler.
        if (uint64_t{4} + std::max(r.region_length, size) > limit)
            return false;
        cf_put_le32(d, r.region_length);
        memcpy(d + 4, segment, size);
        uint32_t fill = r.region_length > size ? r.region_length - size : 0;
        playback_fill(d + 4 + size, fill);
        *length = 4 + size + fill;
    } else {
        if (uint64_t{4} + v > limit)
            return false;
        cf_put_le32(d, v);
        memcpy(d + 4, segment, v);
        *length = 4 + v;
    }
    return true;
}

} // namespace

void playback_fill(uint8_t *out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(FILLER[i % FILLER_LENGTH]);
}

bool playback_record_write(uint8_t *out, const playback_record_t *record, uint32_t capacity) {
    uint32_t size = PLAYBACK_RECORD_FIXED + record->hash_length;
    if (record->hash_length > PLAYBACK_HASH_MAX || capacity < size)
        return false;
    memcpy(out, PLAYBACK_RECORD_MAGIC, 4);
    cf_put_le32(out + 4, record->region_length);
    cf_put_le32(out + 8, record->compressed_length);
    out[12] = record->flags;
    out[13] = record->hash_length;
    memcpy(out + 14, record->hash, record->hash_length);
    return true;
}

bool playback_record_is_valid(const uint8_t *data, uint32_t n) {
    // The order matters: the size test comes before data[13] is read, and the last test makes sure
    // the whole hash lies inside n.
    return data != nullptr && n >= PLAYBACK_RECORD_FIXED &&
           memcmp(data, PLAYBACK_RECORD_MAGIC, 4) == 0 && data[13] <= PLAYBACK_HASH_MAX &&
           PLAYBACK_RECORD_FIXED + uint32_t{data[13]} <= n;
}

bool playback_record_read(const uint8_t *data, uint32_t n, playback_record_t *record) {
    if (!playback_record_is_valid(data, n))
        return false;
    record->region_length = cf_get_le32(data + 4);
    record->compressed_length = cf_get_le32(data + 8);
    record->flags = data[12];
    record->hash_length = data[13];
    // Clears the whole array so that bytes past hash_length are zero rather than left from an
    // earlier use.
    memset(record->hash, 0, sizeof record->hash);
    memcpy(record->hash, data + 14, record->hash_length);
    return true;
}

uint32_t playback_record_length(const uint8_t *data, uint32_t n, bool *starts_with_magic) {
    *starts_with_magic = memcmp(data, PLAYBACK_RECORD_MAGIC, std::min<uint32_t>(4, n)) == 0;
    if (n < 8)
        return n;
    return std::min(n, cf_get_le32(data + 4));
}

bool playback_record_hash(const uint8_t *data, uint32_t n, uint8_t *out, uint32_t k) {
    playback_record_t r;
    if (!playback_record_read(data, n, &r) || r.hash_length != k || r.region_length != n)
        return false;
    memcpy(out, r.hash, k);
    return true;
}

int playback_simulation_enabled() {
    return 1;
}

bool cf_playback_compress(uint32_t method, const uint8_t *source, uint32_t n, uint8_t *destination,
                          uint32_t capacity, uint32_t *body_length) {
    *body_length = 0;
    if (!method_ok(method))
        return false;
    // A playback run pays the time of a real compression, whose output is then replaced.
    if (playback_simulation_enabled())
        lzjb_compress(source, destination, n, capacity);
    if (pack(source, n, destination, capacity, body_length))
        return true;
    // A valid record that pack refused is not handed to LZJB; the caller gets false. The test on n
    // comes first and keeps n - 4 from wrapping.
    if (n <= CONTAINER_HEADER || !playback_record_is_valid(source + 4, n - 4))
        return cf_lzjb_compress(source, n, destination, capacity, body_length);
    return false;
}

bool cf_playback_decompress(uint32_t method, const uint8_t *body, uint32_t m, uint8_t *destination,
                            uint32_t d) {
    if (!method_ok(method))
        return false;
    uint32_t length = 0;
    // Once the body unpacks as a container the answer is final, and a wrong length is not retried
    // as LZJB.
    if (unpack(body, m, destination, d, &length))
        return length == d;
    return cf_lzjb_decompress(body, m, destination, d);
}
