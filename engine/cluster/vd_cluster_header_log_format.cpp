// Log entry headers.
#include "engine/cluster/vd_cluster_header_log_format.h"

#include "engine/cluster/vd_cluster_blocklets.h"
#include "filters/signature/sf_md5.h"
#include "utility/core/md5/md5_many.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_misc.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The digest covers bytes 0 to 55 of a header; the first 8 bytes of that MD5 are stored right
// after, in bytes 56 to 63.
constexpr uint32_t SEALED = 56;

// Stores the low bytes first whatever the machine's byte order, so 0x0102 in 4 bytes becomes 02 01
// 00 00.
void put(uint8_t *at, uint64_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Inverse of put, for at most 8 bytes. The copy fills only the low bytes on a little-endian
// machine, so value must start at zero; elsewhere the loop assembles the same number.
uint64_t get(const uint8_t *at, uint32_t bytes) {
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(&value, at, bytes); // one load where the compiler sees the length
    } else {
        for (uint32_t i = 0; i < bytes; ++i)
            value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return value;
}

} // namespace

// Ignores header->check: the stored check is computed here from the bytes just laid down.
void vd_cluster_header_log_header_write(uint8_t *area,
                                        const vd_cluster_header_log_header_t *header) {
    put(area, header->offset, 8);
    put(area + 8, header->time_stamp, 8);
    put(area + 16, header->cluster, 4);
    put(area + 20, header->move_count, 4);
    // The unused bytes 24 to 55 are under the digest too, so they are zeroed before it is taken.
    memset(area + 24, 0, SEALED - 24);
    uint8_t digest[16];
    sf_md5_buffer(area, SEALED, digest);
    memcpy(area + SEALED, digest, 8);
}

namespace {

// Expects the digest of the area's first SEALED bytes, already computed by the caller, so that the
// single and the batched read share one test. On a mismatch *header is left untouched.
bool take_header(const uint8_t *area, const uint8_t *digest,
                 vd_cluster_header_log_header_t *header) {
    if (memcmp(digest, area + SEALED, 8) != 0)
        return false;
    header->offset = get(area, 8);
    header->time_stamp = get(area + 8, 8);
    header->cluster = static_cast<uint32_t>(get(area + 16, 4));
    header->move_count = static_cast<uint32_t>(get(area + 20, 4));
    memcpy(header->check, area + SEALED, 8);
    return true;
}

} // namespace

bool vd_cluster_header_log_header_read(const uint8_t *area, zr_log_t *,
                                       vd_cluster_header_log_header_t *header) {
    uint8_t digest[16];
    sf_md5_buffer(area, SEALED, digest);
    return take_header(area, digest, header);
}

// Sets sound[i] to 1 or 0 for each record; where it is 0, headers[i] was not written and must not
// be used.
void vd_cluster_header_log_header_read_many(const uint8_t *area, uint32_t n,
                                            vd_cluster_header_log_header_t *headers,
                                            uint8_t *sound) {
    // Loading an index checks a million records: their digests are taken side by side.
    constexpr uint32_t BATCH = 64;
    const uint8_t *data[BATCH];
    size_t length[BATCH];
    uint8_t digest[BATCH][16];
    std::fill(length, length + BATCH, size_t{SEALED});
    for (uint32_t first = 0; first < n; first += BATCH) {
        // The last batch may be short: 150 records go as 64, 64 and 22.
        const uint32_t m = std::min(BATCH, n - first);
        for (uint32_t k = 0; k < m; ++k)
            data[k] = area + uint64_t(first + k) * VD_CLUSTER_HEADER_LOG_HEADER_SIZE;
        korvane_md5_many(data, length, digest, m);
        for (uint32_t k = 0; k < m; ++k)
            sound[first + k] = take_header(data[k], digest[k], &headers[first + k]) ? 1 : 0;
    }
}

// The count saturates at the limit instead of wrapping, and restarts at 1 when the previous entry
// could not be read.
uint32_t vd_cluster_header_log_next_move_count(uint32_t previous, bool previous_readable) {
    if (!previous_readable)
        return 1;
    return previous >= VD_CLUSTER_HEADER_LOG_MOVE_LIMIT ? VD_CLUSTER_HEADER_LOG_MOVE_LIMIT
                                                        : previous + 1;
}

uint32_t vd_cluster_header_log_entry_size(const vd_settings_t *settings, vd_states_t *states) {
    return vd_cluster_blocklets_serialised_size(settings, states);
}

zr_errstack_t *vd_cluster_header_log_check_settings(const vd_settings_t *settings,
                                                    vd_states_t *states) {
    const uint64_t e = vd_cluster_header_log_entry_size(settings, states);
    // A negative setting counts as 0; a plain cast would turn it into a huge size that passes the
    // checks below.
    auto setting = [&](uint32_t id) {
        const int64_t v = vd_settings_get(settings, id);
        return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v);
    };
    const uint64_t critical = setting(VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD);
    const uint64_t low = setting(VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD);
    char text[32];
    // The thresholds are compared in whole entries, rounded up. With 4096-byte entries, 10000
    // critical and 12000 low both give 3 and are refused. Adding one entry size to the critical
    // value, as the message does, gives 14096, which rounds to 4 and passes.
    if (misc_divide_round_up64(low, e) <= misc_divide_round_up64(critical, e))
        return zr_errstack_create(9,
                                  "The ClusterHeaderLowSpaceThreshold setting is too small. The "
                                  "minimum safe value consistent with your other settings is %s.",
                                  misc_uint64_to_text(critical + e, text));
    // The buffer must hold at least one whole entry; exactly one is accepted.
    if (setting(VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE) < e)
        return zr_errstack_create(9,
                                  "The ClusterHeaderBufferSize settings is too small. The minimum "
                                  "safe value consistent with your other settings is %s.",
                                  misc_uint64_to_text(e, text));
    return nullptr;
}
