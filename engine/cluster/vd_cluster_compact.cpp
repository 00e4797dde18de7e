// Cluster compaction and truncation.
#include "engine/cluster/vd_cluster_compact.h"

#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"

#include <cstring>
#include <vector>

namespace {

// Takes blocklets with a stored reference count of 0 out of a cluster and reports the bytes they
// held. Both routes copy the blocklet table, clear the header and replay the copy in order: kept
// entries are added again, dropped ones become compacted records and are summed in a freed_t.
// Compacting also rebuilds the body from a copy, while truncating rewrites the header alone and so
// needs the dropped entries to form the tail. Both end in finish, which posts the totals and
// checks the cluster.
constexpr uint8_t REMOVED = 0xFD;

// Totals of one run. The compressed fields cover only dropped blocklets that carry the compressed
// flag, count and bytes cover the rest as well.
struct freed_t {
    int64_t count = 0, bytes = 0, compressed = 0, compressed_in = 0, compressed_out = 0;
};

void require_reference_counting(const vd_cluster_t *c) {
    ZR_ASSERT(vd_settings_get(c->settings, VD_SETTING_REFERENCE_COUNTING) == 1,
              "Reference counting is disabled.");
}

// Whether blocklet i goes: by its stored count, so that an active override (which only changes
// what readers see) never sends referenced data away.
bool removed(const vd_cluster_blocklets_t *t, uint32_t i) {
    return vd_cluster_blocklets_get_stored_reference_count(t, i) == 0;
}

void remove(vd_cluster_t *c, const vd_cluster_blocklet_t &r, freed_t *f) {
    vd_cluster_blocklets_add_compacted(vd_cluster_get_blocklets(c), r.length, r.second_length,
                                       r.flags, r.hash.bytes);
    ++f->count;
    f->bytes += r.serialised_length;
    if (r.flags & VD_BLOCKLET_FLAG_COMPRESSED) {
        ++f->compressed;
        // The input side counts 4 bytes more than the length: a compressed blocklet of length 4096
        // held in 1000 bytes adds 4100 here and 1000 to the output side.
        f->compressed_in += static_cast<int64_t>(r.length) + 4;
        f->compressed_out += r.serialised_length;
    }
}

// The compacted records of the old table, after the new ones, in their order.
void keep_compacted(vd_cluster_t *c, const vd_cluster_blocklets_t *old) {
    for (uint32_t j = 0; j < vd_cluster_blocklets_get_compacted_count(old); ++j) {
        vd_cluster_blocklet_t r;
        vd_cluster_blocklets_get_compacted_record(old, j, &r);
        vd_cluster_blocklets_add_compacted(vd_cluster_get_blocklets(c), r.length, r.second_length,
                                           r.flags, r.hash.bytes);
    }
}

// The table as it was; the header is cleared for the kept blocklets to be entered again.
vd_cluster_blocklets_t *start_over(vd_cluster_t *c) {
    // The copy must come before the clear, which empties the table it is taken from. The caller
    // owns the copy and destroys it.
    vd_cluster_blocklets_t *old = vd_cluster_blocklets_duplicate(vd_cluster_get_blocklets(c));
    vd_cluster_header_clear(vd_cluster_get_header(c));
    c->body_length = 0;
    return old;
}

// Record i with its stored count, which is what a re-entered blocklet keeps.
vd_cluster_blocklet_t stored_record(const vd_cluster_blocklets_t *t, uint32_t i) {
    vd_cluster_blocklet_t r;
    vd_cluster_blocklets_get_record(t, i, &r);
    // Without this an active override could be written into the new table as the real count.
    r.reference_count = vd_cluster_blocklets_get_stored_reference_count(t, i);
    return r;
}

void finish(vd_cluster_t *c, vd_statistics_t *statistics, uint64_t *freed, zr_log_t *log,
            const freed_t &f) {
    // Totals are posted negated: dropping 3 blocklets of 500 bytes each adds -3 and -1500.
    if (statistics != nullptr) {
        vd_statistics_add(statistics, log, VD_STAT_DELETED_BLOCKLETS, -f.count);
        vd_statistics_add(statistics, log, VD_STAT_DELETED_BYTES, -f.bytes);
        vd_statistics_add(statistics, log, VD_STAT_COMPRESS_TOTAL_INPUT_BYTES, -f.compressed_in);
        vd_statistics_add(statistics, log, VD_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, -f.compressed_out);
        vd_statistics_add(statistics, log, VD_STAT_COMPRESS_TOTAL_BLOCKLETS, -f.compressed);
    }
    if (freed != nullptr)
        *freed = static_cast<uint64_t>(f.bytes);
    vd_cluster_check(c, ZR_CHECK_FULL);
}

} // namespace

void vd_cluster_compact_body(vd_cluster_t *cluster, vd_statistics_t *statistics, uint64_t *freed,
                             zr_log_t *log) {
    require_reference_counting(cluster);
    ZR_ASSERT(vd_cluster_is_complete(cluster), "Cannot compact an incomplete cluster.");
    vd_cluster_check(cluster, ZR_CHECK_NORMAL);
    vd_cluster_body_t *body = vd_cluster_get_body(cluster);
    const uint8_t *bytes = vd_cluster_body_get_buffer(body);
    // Elements move to lower offsets while the loop runs, so they are read from this copy and not
    // from the buffer being refilled.
    std::vector<uint8_t> old_body(bytes, bytes + vd_cluster_body_get_size(body));
    uint32_t stored = vd_cluster_get_stored_body_length(cluster);
    vd_cluster_blocklets_t *old = start_over(cluster);
    // Whatever the kept elements do not cover again stays filled with this byte.
    memset(vd_cluster_body_get_buffer(body), REMOVED, vd_cluster_body_get_size(body));
    freed_t f;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(old); ++i) {
        vd_cluster_blocklet_t r = stored_record(old, i);
        // With elements of 100, 50 and 70 bytes and the middle one unreferenced, the third moves
        // from offset 150 to 100 and 50 bytes are freed. This test comes first, so an unreferenced
        // placeholder is dropped too.
        if (removed(old, i)) {
            remove(cluster, r, &f);
        } else if (vd_cluster_blocklets_is_placeholder(old, i)) {
            // A placeholder is entered by its record alone; nothing is copied from the old body.
            bool added = vd_cluster_add_placeholder_record(cluster, log, &r);
            ZR_ASSERT(added, "Failed to add placeholder blocklet.");
        } else {
            int added = vd_cluster_add_existing_element(
                cluster, old_body.data() + r.offset, r.length, r.second_length, r.serialised_length,
                r.hash.bytes, r.flags, r.reference_count);
            ZR_ASSERT(added == 1, "Can't re-add blocklet.");
        }
    }
    // Clearing the header also dropped the records of earlier runs, so they are carried over while
    // the old table still exists.
    keep_compacted(cluster, old);
    vd_cluster_blocklets_destroy(old);
    // The rebuild starts at the front of the body, so if any part of it was already stored, bytes
    // below that length have changed.
    vd_cluster_set_modified(
        cluster, static_cast<uint8_t>(VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY |
                                      (stored != 0 ? VD_CLUSTER_MODIFIED_BELOW_STORED : 0)));
    finish(cluster, statistics, freed, log, f);
}

void vd_cluster_truncate_header(vd_cluster_t *cluster, vd_statistics_t *statistics, uint64_t *freed,
                                zr_log_t *log) {
    require_reference_counting(cluster);
    // Has to be asked before start_over, since the answer is read from the table that it clears.
    ZR_ASSERT(vd_cluster_can_truncate(cluster), "Not truncation.");
    ZR_ASSERT(!vd_cluster_is_complete(cluster), "Cluster is complete.");
    vd_cluster_blocklets_t *old = start_over(cluster);
    vd_cluster_header_t *header = vd_cluster_get_header(cluster);
    freed_t f;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(old); ++i) {
        vd_cluster_blocklet_t r = stored_record(old, i);
        if (removed(old, i)) {
            remove(cluster, r, &f);
            continue;
        }
        // The body bytes stay where they are, so a kept blocklet after a dropped one would get an
        // offset that no longer matches its data.
        ZR_ASSERT(f.count == 0, "Cluster cannot be truncated!");
        uint32_t end = vd_cluster_get_data_end(cluster);
        ZR_ASSERT(vd_cluster_has_room(cluster, 1, r.serialised_length, false),
                  "Can't re-add blocklet!");
        vd_cluster_header_add_blocklet(header, r.length, r.second_length, end, r.serialised_length,
                                       r.hash.bytes, r.flags, r.reference_count);
        // The header call does not see the cluster, so the length is advanced here for the next
        // blocklet to start behind this one.
        cluster->body_length = end + r.serialised_length;
    }
    keep_compacted(cluster, old);
    vd_cluster_blocklets_destroy(old);
    vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER);
    finish(cluster, statistics, freed, log, f);
}

bool vd_cluster_can_truncate(const vd_cluster_t *cluster) {
    // A body with changes still pending rules truncation out, whatever the counts are.
    if (vd_cluster_get_modified_type(cluster) & VD_CLUSTER_MODIFIED_BODY)
        return false;
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    uint32_t n = vd_cluster_blocklets_get_count(t);
    uint32_t i = 0;
    while (i < n && !removed(t, i))
        ++i;
    // No unreferenced blocklet, or an empty table: there is nothing to cut.
    if (i == n)
        return false;
    // From the first unreferenced blocklet on, all must be unreferenced: counts 2, 1, 0, 0 pass,
    // 2, 0, 1 do not.
    for (; i < n; ++i)
        if (!removed(t, i))
            return false;
    return true;
}

void vd_cluster_truncate(vd_cluster_t *cluster, vd_statistics_t *statistics, uint64_t *freed,
                         zr_log_t *log) {
    ZR_ASSERT(vd_cluster_can_truncate(cluster), "Cannot truncate.");
    if (!vd_cluster_can_truncate(cluster))
        return;
    // The header route asserts an incomplete cluster and the body route a complete one, so a
    // complete cluster has its body rebuilt even though only its tail goes.
    if (vd_cluster_is_complete(cluster))
        vd_cluster_compact_body(cluster, statistics, freed, log);
    else
        vd_cluster_truncate_header(cluster, statistics, freed, log);
}
