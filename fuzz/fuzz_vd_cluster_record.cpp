// Serialised cluster headers as a header log or a quarantine gives them back: the check on the
// bytes as they come, and on the same bytes sealed with digests that hold over counts that fit.
// No input may reach an assertion: a record the check passes loads, holds the full check, and
// writes a record that passes the check again with the same cluster number; every blocklet of
// it then reads from a body of the input's bytes, or fails as damaged data.
#include "fuzz/cluster_fuzz.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/settings/vd_bytes.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_md5.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A body for the loaded header made of the input's bytes, and every blocklet read from it.
void read_all(vd_cluster_t *cluster, const uint8_t *data, size_t size, uint64_t methods) {
    uint32_t length = vd_cluster_get_body_length(cluster);
    if (length > (1u << 20) || size == 0)
        return;
    vd_cluster_body_t *body = nullptr;
    if (zr_errstack_t *error = vd_cluster_body_create_sized(nullptr, "F0220001", length, &body)) {
        zr_errstack_destroy(error);
        return;
    }
    uint8_t *bytes = vd_cluster_body_get_buffer(body);
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = data[i % size];
    if (zr_errstack_t *error =
            vd_cluster_complete(cluster, nullptr, nullptr, body, false, nullptr)) {
        zr_errstack_destroy(error);
        vd_cluster_body_destroy(body);
        return;
    }
    uint32_t largest = vd_cluster_get_maximum_body_length(cluster);
    std::vector<uint8_t> buffer(largest + 4);
    for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(cluster); ++i) {
        vd_cluster_blocklet_read_t request{
            buffer.data(), static_cast<uint32_t>(buffer.size()), i, 0, 0, 0};
        if (zr_errstack_t *error =
                vd_cluster_read_blocklets(cluster, nullptr, methods, nullptr, &request, 1)) {
            if (zr_errstack_get_code(error) != 6)
                abort();
            zr_errstack_destroy(error);
        } else if (request.length > buffer.size()) {
            abort();
        }
    }
    vd_cluster_body_destroy(vd_cluster_release_body(cluster));
}

void check_and_load(const vd_settings_t *settings, vd_states_t *states, vd_cluster_t *cluster,
                    const std::vector<uint8_t> &record, const uint8_t *data, size_t size,
                    uint64_t methods) {
    const char *part = nullptr;
    uint32_t number =
        vd_cluster_check_header_summary(settings, states, nullptr, record.data(), &part);
    if (part != nullptr) {
        if (number != 0 ||
            (strcmp(part, "header summary") != 0 && strcmp(part, "blocklet reference") != 0 &&
             strcmp(part, "blocklet main") != 0))
            abort();
        return;
    }
    vd_cluster_load_header(cluster, record.data());
    vd_cluster_check(cluster, ZR_CHECK_FULL);
    if (vd_cluster_get_number(cluster) != number)
        abort();
    (void)vd_cluster_has_room(cluster, 1, 1, true);
    (void)vd_cluster_is_full(cluster);
    std::vector<uint8_t> again(record.size(), 0);
    vd_cluster_serialise_header(cluster, again.data());
    if (vd_cluster_check_header_summary(settings, states, nullptr, again.data(), &part) != number ||
        part != nullptr)
        abort();
    read_all(cluster, data, size, methods);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    cluster_fuzz::pool pool(data[0]);
    const vd_settings_t *settings = pool.settings;
    vd_states_t *states = pool.states;
    vd_cluster_t *cluster = vd_cluster_create(1, false, settings, states);
    uint32_t capacity = vd_cluster_blocklet_capacity(cluster);
    uint64_t methods = (data[0] & 8) ? VD_CLUSTER_DECOMPRESS_ALL : 0;

    std::vector<uint8_t> record(vd_cluster_record_size(settings, states), 0);
    size_t body = record.size() - VD_CLUSTER_RECORD_PREFIX;
    memcpy(record.data() + VD_CLUSTER_RECORD_PREFIX, data + 1, size - 1 < body ? size - 1 : body);
    check_and_load(settings, states, cluster, record, data + 1, size - 1, methods);

    // Counts within the table's capacity, digests that hold: the rules a load relies on are
    // what is left to refuse.
    uint32_t n = vd_get_le32(&record[68]) % (capacity + 1);
    uint32_t m = vd_get_le32(&record[76]) % (capacity + 1 - n);
    vd_put_le32(&record[68], n);
    vd_put_le32(&record[76], m);
    sf_md5_buffer(&record[64], 88, &record[152]);
    uint8_t *area = &record[VD_CLUSTER_BLOCKLETS_AREA_OFFSET];
    uint32_t area_size = static_cast<uint32_t>(record.size()) - VD_CLUSTER_BLOCKLETS_AREA_OFFSET;
    sf_md5_buffer(area, 4 * n, area + 4 * n);
    uint32_t start = 4 * n + 16;
    if (start <= area_size - 16)
        sf_md5_buffer(area + start, area_size - 16 - start, area + area_size - 16);
    check_and_load(settings, states, cluster, record, data + 1, size - 1, methods);

    vd_cluster_destroy(cluster);
    return 0;
}
