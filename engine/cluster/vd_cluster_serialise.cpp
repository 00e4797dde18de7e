// Serialised cluster headers: writing, checking, loading and quarantining the record.
#include "engine/cluster/vd_cluster_serialise.h"

#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_quarantine.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The writer, the checks and the loads share these offsets, so moving one makes stored records
// unreadable. The number, the two counts, the integrity tag and the body length take four bytes
// each, the modified tag takes eight (80 to 87), and the summary digest fills bytes 152 to 167.
constexpr uint32_t NUMBER = 64;
constexpr uint32_t COUNT = 68;
constexpr uint32_t INTEGRITY_TAG = 72;
constexpr uint32_t COMPACTED = 76;
constexpr uint32_t MODIFIED_TAG = 80;
constexpr uint32_t BODY_LENGTH = 88;
constexpr uint32_t RESERVED = 92;
constexpr uint32_t DIGEST = VD_CLUSTER_RECORD_SUMMARY_DIGEST;
constexpr uint32_t AREA = VD_CLUSTER_BLOCKLETS_AREA_OFFSET;

// Works in 64 bits, so the sum of a 32-bit offset and length cannot wrap. With a unit of 4096, a
// length of 4097 gives (4097 + 4095) / 4096 = 2 units, so 8192, while 4096 stays 4096. A unit of 0
// means no rounding.
uint64_t round_up(uint64_t length, uint32_t unit) {
    return unit == 0 ? length : (length + unit - 1) / unit * unit;
}

// The body length a load takes: the record's, or the end of the last blocklet rounded up when
// the record says 0.
uint64_t loaded_body_length(const vd_cluster_blocklets_t *t, uint32_t stored, uint32_t unit) {
    uint32_t n = vd_cluster_blocklets_get_count(t);
    // An empty table must leave here, since n - 1 below would wrap to the largest index.
    if (stored != 0 || n == 0)
        return stored;
    // One operand is widened before the addition, so an end beyond 32 bits reaches the callers
    // unchanged. Both test the result against UINT32_MAX before using it as a body length.
    return round_up(static_cast<uint64_t>(vd_cluster_blocklets_get_offset(t, n - 1)) +
                        vd_cluster_blocklets_get_serialised_length(t, n - 1),
                    unit);
}

zr_errstack_t *attach(zr_quarantine_event_t *event, zr_log_t *log, const std::string &name,
                      const void *bytes, uint32_t size) {
    zr_errstack_t *error =
        zr_quarantine_event_attach(event, log, nullptr, name.c_str(), bytes, size);
    if (error != nullptr)
        zr_errstack_add(error, "Error attaching %s to quarantine event.", name.c_str());
    return error;
}

} // namespace

uint32_t vd_cluster_record_size(const vd_settings_t *settings, vd_states_t *states) {
    return vd_cluster_blocklets_serialised_size(settings, states);
}

void vd_cluster_serialise_header(vd_cluster_t *cluster, uint8_t *record) {
    bool extra = vd_settings_get(cluster->settings, VD_SETTING_CLUSTER_HEADER_EXTRA_CHECKING) == 1;
    // The cluster is checked before any byte of the record is written; the setting only decides
    // how thoroughly.
    vd_cluster_check(cluster, extra ? ZR_CHECK_FULL : ZR_CHECK_NORMAL);
    vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    vd_put_le32(record + NUMBER, vd_cluster_get_number(cluster));
    vd_put_le32(record + COUNT, vd_cluster_blocklets_get_count(t));
    vd_put_le32(record + INTEGRITY_TAG, vd_cluster_get_integrity_tag(cluster));
    vd_put_le32(record + COMPACTED, vd_cluster_blocklets_get_compacted_count(t));
    vd_put_le64(record + MODIFIED_TAG, vd_cluster_get_modified_tag(cluster));
    vd_put_le32(record + BODY_LENGTH, vd_cluster_get_body_length(cluster));
    // The reserved bytes lie inside the digested range. Without the zeros, whatever the caller's
    // buffer held would end up in the record and its digest.
    memset(record + RESERVED, 0, DIGEST - RESERVED);
    // The digest covers bytes 64 to 151, so every field above must be in place first. The storer's
    // bytes 0 to 63 are outside it and can change freely; the table area is outside it too and is
    // verified by its own digests.
    sf_md5_buffer(record + NUMBER, DIGEST - NUMBER, record + DIGEST);
    vd_cluster_blocklets_serialise(t, record + AREA);
}

namespace {

// The table a thread examines records in, kept for its next check: a pool's tables all have
// one shape.
struct examined_table {
    vd_cluster_blocklets_t *table = nullptr;
    // Runs when the thread ends. The pointer is still null if no check on this thread ever needed
    // a table of its own.
    ~examined_table() {
        if (table != nullptr)
            vd_cluster_blocklets_destroy(table);
    }
};

// Goes from the summary digest to the counts, then the table's digests, then the table's rules,
// each stage relying on the one before. The result stays 0 unless the last stage passes.
uint32_t check_record(const vd_settings_t *settings, vd_states_t *states, const uint8_t *record,
                      const char **part, bool digests, vd_cluster_blocklets_t *scratch) {
    uint8_t digest[16];
    // Without digests, the stored digest is copied and then compared with itself, so the
    // comparison below passes and both kinds of check share one path.
    if (digests)
        sf_md5_buffer(record + NUMBER, DIGEST - NUMBER, digest);
    else
        memcpy(digest, record + DIGEST, 16);
    uint32_t n = vd_get_le32(record + COUNT);
    uint32_t m = vd_get_le32(record + COMPACTED);
    thread_local examined_table examined;
    vd_cluster_blocklets_t *t = nullptr;
    if (memcmp(digest, record + DIGEST, 16) == 0) {
        t = scratch != nullptr ? scratch
                               : vd_cluster_blocklets_shaped(&examined.table, settings, states);
        // Counts that do not fit make this load return false. The null table then takes the same
        // exit as a failed summary digest.
        if (!vd_cluster_blocklets_load_to_examine(t, record + AREA, n, m))
            t = nullptr;
    }
    uint32_t number = 0;
    *part = nullptr;
    if (t == nullptr) {
        // Counts the table cannot hold are as damaged as a failed digest, whoever wrote them.
        *part = "header summary";
    } else if (!digests || vd_cluster_blocklets_verify_serialised(record + AREA, n, settings,
                                                                  states, part) == 1) {
        // Sound digests over a table that a load would assert on, or that a loaded cluster could
        // not be used with: refused as a damaged table, so that the body rebuilds it.
        // Keys sorted in a vector the thread keeps: no allocation once it has grown to a table.
        thread_local std::vector<uint64_t> keys;
        // The vector outlives the call, so the keys of the record checked before must go first.
        keys.clear();
        for (uint32_t i = 0; i < n; ++i)
            keys.push_back(vd_cluster_blocklets_get_key(t, i));
        // Sorting puts equal keys side by side, so one pass over neighbours finds a duplicate: 7,
        // 3, 7 becomes 3, 7, 7.
        std::sort(keys.begin(), keys.end());
        const bool twice = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
        auto maximum =
            static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
        auto unit = static_cast<uint32_t>(
            vd_settings_get(settings, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
        // Summed in 64 bits because the lengths come from the record; a 32-bit sum could wrap to a
        // small value and pass the limit below.
        uint64_t data_end = 0;
        for (uint32_t i = 0; i < n; ++i)
            data_end += vd_cluster_blocklets_get_serialised_length(t, i);
        // Uses the same length rule as the load, so a body too long for 32 bits is refused here
        // instead of failing the load's assertion.
        uint64_t body = loaded_body_length(t, vd_get_le32(record + BODY_LENGTH), unit);
        if (twice || data_end > vd_cluster_body_max_size(settings) || body > UINT32_MAX ||
            vd_cluster_table_fault(t, maximum, body) != nullptr)
            *part = "blocklet main";
        else
            number = vd_get_le32(record + NUMBER);
    }
    return number;
}

} // namespace

uint32_t vd_cluster_check_header_summary(const vd_settings_t *settings, vd_states_t *states,
                                         zr_log_t *, const uint8_t *record, const char **part,
                                         vd_cluster_blocklets_t *scratch) {
    return check_record(settings, states, record, part, true, scratch);
}

uint32_t vd_cluster_check_header_table(const vd_settings_t *settings, vd_states_t *states,
                                       const uint8_t *record, const char **part,
                                       vd_cluster_blocklets_t *scratch) {
    return check_record(settings, states, record, part, false, scratch);
}

bool vd_cluster_record_gap(const uint8_t *record, uint32_t size, uint32_t table_record_size,
                           uint32_t *from, uint32_t *to) {
    uint32_t start = 0;
    // The size test must come first, because size - AREA is unsigned and would wrap for a shorter
    // record. On false, *from and *to are left untouched.
    if (size < AREA ||
        !vd_cluster_blocklets_gap_start(size - AREA, table_record_size, vd_get_le32(record + COUNT),
                                        vd_get_le32(record + COMPACTED), &start))
        return false;
    *from = AREA + start;
    *to = size - 16;
    return true;
}

void vd_cluster_load_header(vd_cluster_t *cluster, const uint8_t *record,
                            vd_cluster_blocklets_gap_t gap) {
    // The reset gives the cluster the record's number, which the assertion in the next call
    // demands.
    vd_cluster_reset_for_load(cluster, vd_get_le32(record + NUMBER));
    vd_cluster_load_header_into_fresh(cluster, record, gap);
}

void vd_cluster_load_header_into_fresh(vd_cluster_t *cluster, const uint8_t *record,
                                       vd_cluster_blocklets_gap_t gap) {
    ZR_ASSERT(vd_cluster_get_number(cluster) == vd_get_le32(record + NUMBER) &&
                  !vd_cluster_is_complete(cluster),
              "Header of cluster %u loaded into cluster %u or a complete one.",
              vd_get_le32(record + NUMBER), vd_cluster_get_number(cluster));
    vd_cluster_set_integrity_tag(cluster, vd_get_le32(record + INTEGRITY_TAG));
    vd_cluster_header_t *header = vd_cluster_get_header(cluster);
    vd_cluster_header_deserialise_table(header, record + AREA, vd_get_le32(record + COUNT),
                                        vd_get_le32(record + COMPACTED), gap);
    // Needs the table loaded just above: when the stored length is 0, the length is worked out
    // from the last blocklet in that table.
    uint64_t body = loaded_body_length(vd_cluster_get_blocklets(cluster),
                                       vd_get_le32(record + BODY_LENGTH), cluster->transfer_size);
    ZR_ASSERT(body <= UINT32_MAX, "Cluster is too big.");
    vd_cluster_set_body_length(cluster, static_cast<uint32_t>(body));
    vd_cluster_set_stored_body_length(cluster, static_cast<uint32_t>(body));
    vd_cluster_header_set_modified_tag(header, vd_get_le64(record + MODIFIED_TAG));
    // Comes after the last setter, when the cluster agrees with the record it was loaded from, and
    // before the full check.
    vd_cluster_set_clean(cluster);
    vd_cluster_check(cluster, ZR_CHECK_FULL);
}

zr_errstack_t *vd_cluster_quarantine(vd_cluster_t *cluster, zr_quarantine_event_t *event,
                                     zr_log_t *log, const char *prefix) {
    // Zero-filled because the header writer starts at byte 64; the first 64 bytes of the
    // quarantined copy therefore stay zero.
    std::vector<uint8_t> record(vd_cluster_record_size(cluster->settings, cluster->states), 0);
    vd_cluster_serialise_header(cluster, record.data());
    uint32_t number = vd_cluster_get_number(cluster);
    std::string name = std::string(prefix) + " cluster header " + std::to_string(number);
    if (zr_errstack_t *error =
            attach(event, log, name, record.data(), static_cast<uint32_t>(record.size())))
        return error;
    if (!vd_cluster_is_complete(cluster))
        return nullptr;
    // The body is finalised before its buffer and size are taken. A failed header attachment has
    // already returned, so a body is never attached without its header.
    vd_cluster_finalise_body(cluster);
    vd_cluster_body_t *body = vd_cluster_get_body(cluster);
    return attach(event, log, std::string(prefix) + " cluster body " + std::to_string(number),
                  vd_cluster_body_get_buffer(body), vd_cluster_body_get_size(body));
}
