// Log entry headers.
#include "engine/cluster/vd_cluster_header_log_format.h"

#include "utility/core/zr_md5.h"

#include <cstring>

namespace {

constexpr uint32_t SEALED = 56;

void put(uint8_t *at, uint64_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get(const uint8_t *at, uint32_t bytes) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

} // namespace

void vd_cluster_header_log_header_write(uint8_t *area,
                                        const vd_cluster_header_log_header_t *header) {
    put(area, header->offset, 8);
    put(area + 8, header->time_stamp, 8);
    put(area + 16, header->cluster, 4);
    put(area + 20, header->move_count, 4);
    memset(area + 24, 0, SEALED - 24);
    uint8_t digest[16];
    sf_md5_buffer(area, SEALED, digest);
    memcpy(area + SEALED, digest, 8);
}

bool vd_cluster_header_log_header_read(const uint8_t *area, zr_log_t *,
                                       vd_cluster_header_log_header_t *header) {
    uint8_t digest[16];
    sf_md5_buffer(area, SEALED, digest);
    if (memcmp(digest, area + SEALED, 8) != 0)
        return false;
    header->offset = get(area, 8);
    header->time_stamp = get(area + 8, 8);
    header->cluster = static_cast<uint32_t>(get(area + 16, 4));
    header->move_count = static_cast<uint32_t>(get(area + 20, 4));
    memcpy(header->check, area + SEALED, 8);
    return true;
}

uint32_t vd_cluster_header_log_next_move_count(uint32_t previous, bool previous_readable) {
    if (!previous_readable)
        return 1;
    return previous >= VD_CLUSTER_HEADER_LOG_MOVE_LIMIT ? VD_CLUSTER_HEADER_LOG_MOVE_LIMIT
                                                        : previous + 1;
}
