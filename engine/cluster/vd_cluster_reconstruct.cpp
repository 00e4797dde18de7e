// Header reconstruction: the run around the body scan, putting the blocklets found in body order,
// joining them with the old header, closing the body's gaps and keeping what went missing.
#include "engine/cluster/vd_cluster_reconstruct.h"

#include "engine/cluster/vd_cluster_reconstruct_int.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

constexpr uint32_t LOG_INFORMATION = 4;
constexpr uint32_t LOG_WARNING = 6;
// The run of this byte at the end of the scanned range is counted by trailing_filler and passed to
// the scan through s.filler.
constexpr uint8_t FILLER = 0xFE;

// An empty header of the cluster's number that carries the old one's tags (a header written
// later must not look older than the one it replaces) and its count override.
vd_cluster_header_t *fresh_header(const vd_cluster_t *c, const vd_cluster_header_t *old) {
    // The caller owns the new header until it is installed as the cluster's header. It starts
    // without blocklets, so everything it later lists comes from the scan, the sort or the
    // placeholders.
    vd_cluster_header_t *h =
        vd_cluster_header_create(vd_cluster_header_get_number(old), c->settings, c->states);
    vd_cluster_header_set_integrity_tag(h, vd_cluster_header_get_integrity_tag(old));
    vd_cluster_header_set_modified_tag(h, vd_cluster_header_get_modified_tag(old));
    // A count override set for a recount stays until the recount ends it.
    const vd_cluster_blocklets_t *t = vd_cluster_header_get_blocklets(old);
    if (t->override_active)
        vd_cluster_blocklets_set_reference_count_override(vd_cluster_header_get_blocklets(h),
                                                          t->override_value);
    return h;
}

void record_of(const vd_cluster_blocklets_t *t, uint32_t i, vd_cluster_blocklet_t *r) {
    // The stored count replaces whatever the record came with, so the count carried from one table
    // to another is the stored one and not a value affected by an override.
    vd_cluster_blocklets_get_record(t, i, r);
    r->reference_count = vd_cluster_blocklets_get_stored_reference_count(t, i);
}

// The passes found blocklets out of order; the table is rebuilt in body order.
void sort_by_offset(vd_cluster_reconstruction_t *s) {
    vd_cluster_t *c = s->cluster;
    vd_cluster_header_t *scanned = vd_cluster_get_header(c);
    const vd_cluster_blocklets_t *t = vd_cluster_header_get_blocklets(scanned);
    // Sorting works on indices and leaves the scanned table untouched while it is being read.
    // Offsets 300, 0 and 120 give the order 1, 2, 0, and the records are then added to the new
    // header in that sequence.
    std::vector<uint32_t> order(vd_cluster_blocklets_get_count(t));
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [t](uint32_t a, uint32_t b) {
        return vd_cluster_blocklets_get_offset(t, a) < vd_cluster_blocklets_get_offset(t, b);
    });
    vd_cluster_header_t *sorted = fresh_header(c, s->old_header);
    for (uint32_t i : order) {
        vd_cluster_blocklet_t r;
        record_of(t, i, &r);
        vd_cluster_header_add_blocklet(sorted, r.length, r.second_length, r.offset,
                                       r.serialised_length, r.hash.bytes, r.flags,
                                       r.reference_count);
    }
    // The cluster is pointed at the sorted header before the scanned one is freed, and the freeing
    // waits until the loop is done because t points into that header.
    c->header = sorted;
    vd_cluster_header_destroy(scanned);
}

// Blocklets found again take what the old header knew of them; the element's form is what the
// body holds.
void merge_with_old(vd_cluster_reconstruction_t *s) {
    vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(s->cluster);
    const vd_cluster_blocklets_t *old = vd_cluster_header_get_blocklets(s->old_header);
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t); ++i) {
        // Matching is by hash alone, so a blocklet is recognised even when its offset or its
        // compression differs from what the old header recorded.
        int64_t j =
            vd_cluster_header_find_blocklet(s->old_header, vd_cluster_blocklets_get_hash(t, i));
        // A blocklet unknown to the old header keeps the record the scan gave it. It counts as
        // added and goes into the tenure statistics when the caller supplied any.
        if (j < 0) {
            s->counts.added += 1;
            if (s->statistics != nullptr)
                vd_statistics_add2(s->statistics, s->log, VD_STAT_TENURE_BLOCKLETS, 1,
                                   VD_STAT_TENURE_BYTES,
                                   vd_cluster_blocklets_get_second_length(t, i));
            continue;
        }
        // keep_missing reads these bits: an old blocklet whose bit is still clear there is treated
        // as missing from the body.
        zr_bitmap_set(s->old_found, static_cast<uint32_t>(j));
        vd_cluster_blocklet_t r;
        vd_cluster_blocklet_t o;
        vd_cluster_blocklets_get_record(t, i, &r);
        record_of(old, static_cast<uint32_t>(j), &o);
        uint32_t compressed = r.flags & VD_BLOCKLET_FLAG_COMPRESSED;
        // The old flags win except for two. CORRUPT is dropped, since the blocklet was just found
        // in the body, and COMPRESSED follows the element found. An old record flagged corrupt and
        // uncompressed, met again as a compressed element, ends up compressed and no longer
        // corrupt.
        r.flags =
            (o.flags & ~(VD_BLOCKLET_FLAG_CORRUPT | VD_BLOCKLET_FLAG_COMPRESSED)) | compressed;
        // A compressed element contradicts a note that compression was skipped, so the inherited
        // flag must go.
        if (compressed)
            r.flags &= ~VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION;
        r.second_length = o.second_length;
        r.reference_count = o.reference_count;
        vd_cluster_blocklets_set_record(t, i, &r);
    }
}

// Moves every element down to where the one before it ends, and finalises the body there.
void close_gaps(vd_cluster_reconstruction_t *s) {
    vd_cluster_t *c = s->cluster;
    vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    uint8_t *bytes = vd_cluster_body_get_buffer(vd_cluster_get_body(c));
    uint32_t running = 0;
    // Needs the table in body order, which sort_by_offset provides. With elements of 100 bytes at
    // 0 and 80 bytes at 150, the second moves to 100 and the body length becomes 180.
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t); ++i) {
        uint32_t offset = vd_cluster_blocklets_get_offset(t, i);
        uint32_t serialised = vd_cluster_blocklets_get_serialised_length(t, i);
        // An offset below the running end would mean overlapping elements, and moving one upwards
        // could overwrite bytes not yet moved. Elements of length zero are exempt because they
        // have no bytes to move; only their offset is rewritten.
        ZR_ASSERT(offset >= running || serialised == 0,
                  "Illegal serialised offset, serialised offset %u, offset %u.", offset, running);
        if (offset != running) {
            // Source and target can overlap when the gap is smaller than the element, hence
            // memmove and not memcpy.
            if (serialised != 0)
                memmove(bytes + running, bytes + offset, serialised);
            vd_cluster_blocklets_set_offset(t, i, running);
            s->body_modified = true;
        }
        running += serialised;
    }
    // The length must be set before finalising, as the call receives nothing but the cluster.
    c->body_length = running;
    vd_cluster_finalise_body(c);
}

// Referenced blocklets of the old header that the body no longer holds stay as placeholders.
zr_errstack_t *keep_missing(vd_cluster_reconstruction_t *s) {
    const vd_cluster_blocklets_t *old = vd_cluster_header_get_blocklets(s->old_header);
    for (uint32_t j = 0; j < vd_cluster_blocklets_get_count(old); ++j) {
        if (zr_bitmap_test(s->old_found, j))
            continue;
        // Counted before the reference test: a missing blocklet with no references gets no
        // placeholder, yet it still makes the function return the corruption error.
        s->counts.not_found += 1;
        vd_cluster_blocklet_t r;
        record_of(old, j, &r);
        if (r.reference_count != 0)
            vd_cluster_add_placeholder_record(s->cluster, s->log, &r);
    }
    return s->counts.not_found != 0 ? vd_cluster_corrupt("#D2DC47A0") : nullptr;
}

uint32_t trailing_filler(const uint8_t *bytes, uint32_t size) {
    uint32_t n = 0;
    // The bound on n comes first so that an empty or all-filler range never reads before the
    // buffer; the latter returns size. Element data ending in the same byte value is counted too,
    // so the result is an upper limit on the real filler.
    while (n < size && bytes[size - 1 - n] == FILLER)
        ++n;
    return n;
}

} // namespace

// Sets the old header aside, lets the scan fill a fresh one, then sorts, merges, compacts and adds
// placeholders. Null or an error of code 6 means the new header is in place, code 6 marking an
// incomplete result. With any other error the old header is back and the counts stay zero.
zr_errstack_t *vd_cluster_reconstruct_from_body(vd_cluster_t *cluster, zr_log_t *log,
                                                vd_statistics_t *statistics,
                                                vd_cluster_context_t *context,
                                                vd_cluster_reconstruct_counts_t *counts) {
    ZR_ASSERT(vd_cluster_is_complete(cluster), "Cluster is not complete.");
    *counts = {};
    vd_cluster_reconstruction_t s{};
    s.cluster = cluster;
    s.old_header = vd_cluster_get_header(cluster);
    s.context = context;
    s.log = log;
    s.statistics = statistics;
    s.old_found = zr_bitmap_create(vd_cluster_header_get_blocklet_count(s.old_header));
    vd_cluster_body_t *body = vd_cluster_get_body(cluster);
    s.body = vd_cluster_body_get_buffer(body);
    // Bytes past the largest body can hold no element of this pool.
    s.size = std::min(vd_cluster_body_get_size(body), cluster->maximum_body_length);
    s.filler = trailing_filler(s.body, s.size);
    s.maximum_blocklet_length = cluster->maximum_blocklet_length;
    s.tenure_threshold = static_cast<uint32_t>(
        vd_settings_get(cluster->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD));
    // Read now because the modified type belongs to the old header, which is freed before the
    // cluster is marked. The clean bit is removed since the header is about to be marked modified.
    uint8_t pending = vd_cluster_header_get_modified_type(s.old_header) &
                      static_cast<uint8_t>(~VD_CLUSTER_MODIFIED_CLEAN);
    cluster->header = fresh_header(cluster, s.old_header);
    zr_errstack_t *error = vd_cluster_reconstruct_scan_body(&s);
    // Code 6 is damage the run can work around, so it goes on with what was found. Other errors
    // drop the partial header and restore the old one, which the cluster would otherwise lose.
    if (error != nullptr && zr_errstack_get_code(error) != 6) {
        vd_cluster_header_destroy(cluster->header);
        cluster->header = s.old_header;
        zr_bitmap_destroy(s.old_found);
        return error;
    }
    // The order matters: the merge marks which old blocklets were found, closing gaps relies on
    // sorted offsets, and placeholders come last so that they are not among the elements being
    // moved.
    sort_by_offset(&s);
    merge_with_old(&s);
    close_gaps(&s);
    // keep_missing runs whether or not the scan failed; when both report an error, the scan's is
    // the one kept.
    error = zr_errstack_keep_first(error, keep_missing(&s));
    // Records of blocklets compacted away stay while there is room for them.
    const vd_cluster_blocklets_t *old = vd_cluster_header_get_blocklets(s.old_header);
    for (uint32_t j = 0; j < vd_cluster_blocklets_get_compacted_count(old); ++j) {
        vd_cluster_blocklet_t r;
        vd_cluster_blocklets_get_compacted_record(old, j, &r);
        vd_cluster_header_add_compacted(vd_cluster_get_header(cluster), r.length, r.second_length,
                                        r.hash.bytes, r.flags);
    }
    vd_cluster_header_merge_corrupt_changed(vd_cluster_get_header(cluster), s.old_header);
    // The old header can go only here, after its compacted records and corrupt-change state have
    // been taken over.
    vd_cluster_header_destroy(s.old_header);
    zr_bitmap_destroy(s.old_found);
    vd_cluster_set_modified(cluster,
                            static_cast<uint8_t>(pending | VD_CLUSTER_MODIFIED_HEADER |
                                                 (s.body_modified ? VD_CLUSTER_MODIFIED_BODY : 0)));
    *counts = s.counts;
    return error;
}

zr_errstack_t *vd_cluster_reconstruct_header(zr_log_t *log, uint32_t number,
                                             vd_cluster_body_t *body, vd_cluster_t *cluster,
                                             vd_statistics_t *statistics) {
    // Taken before the reset, because the warning below reports how many blocklets the header
    // listed beforehand.
    uint32_t noted = vd_cluster_get_blocklet_count(cluster);
    vd_cluster_reset(cluster, number, false);
    vd_cluster_reconstruct_counts_t counts{};
    zr_errstack_t *error = vd_cluster_complete(cluster, log, statistics, body, true, &counts);
    if (error == nullptr) {
        VD_LOG(log, LOG_INFORMATION,
               "Cluster header %u was reconstructed. Cluster contains %u blocklets.", number,
               counts.found);
        return nullptr;
    }
    // The cluster keeps the body whenever it became complete.
    if (!vd_cluster_is_complete(cluster))
        vd_cluster_body_destroy(body);
    // Code 6 is consumed here: the caller gets null for a partial reconstruction as well as a full
    // one, and only the log tells them apart.
    if (zr_errstack_get_code(error) == 6) {
        zr_errstack_destroy(error);
        VD_LOG(log, LOG_WARNING,
               "Cluster header %u was partially reconstructed. Cluster header contains %u "
               "blocklets. Cluster body contains %u blocklets. %u blocklets were added to the "
               "header. %u blocklets from the header were not found in the body.",
               number, noted, counts.found, counts.added, counts.not_found);
        return nullptr;
    }
    return error;
}
