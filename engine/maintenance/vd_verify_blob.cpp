// BLOB verification: tags, instances, windows of blocklet locations and their clusters.
#include "engine/maintenance/vd_verify_blob.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_bplus_tree.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_verify.h"
#include "engine/maintenance/vd_verify_statistics.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <string>
#include <tuple>

namespace {

// Equals the usual 64-bit layout of vd_verify_blob_location_t: 8 bytes of key, 4 of cluster plus 4
// of padding, 8 of log offset and 8 of index. A field added to the struct changes this number too.
constexpr uint32_t LOCATION_SIZE = 32; // the bytes a window spends per blocklet
constexpr uint32_t FULL_STRENGTH = 2;

// A null error matches no code, so success is neither a finding nor corrupt in the tests built on
// this.
bool has_code(const zr_errstack_t *error, uint32_t code) {
    return error != nullptr && zr_errstack_get_code(error) == code;
}

bool is_finding(const zr_errstack_t *error) {
    return has_code(error, VD_ERROR_CORRUPT) || has_code(error, VD_ERROR_NOT_FOUND);
}

// None or corrupt: the walk over a BLOB's instances and blocklets goes on.
bool goes_on(const zr_errstack_t *error) {
    // Narrower than is_finding(): a not-found ends the walk, although callers count it as a
    // finding.
    return error == nullptr || has_code(error, VD_ERROR_CORRUPT);
}

std::string tag_text(const uint8_t *tag, uint32_t width) {
    // Two characters per tag byte plus one for the terminator, which the resize below drops again:
    // a 32-byte tag needs a buffer of 65 and gives a text of 64. Widening to size_t first keeps
    // the doubling from wrapping in 32 bits.
    std::string text(2 * size_t{width} + 1, '\0');
    vd_blob_tag_data_to_ascii(tag, width, text.data());
    text.resize(2 * size_t{width});
    return text;
}

zr_errstack_t *not_in_pool(const char *reference, const std::string &tag) {
    // The reference goes in as an argument, not as the format, so a percent sign in it would stay
    // plain text. The caller owns the returned stack.
    zr_errstack_t *error = zr_errstack_create(VD_ERROR_NOT_FOUND, "%s", reference);
    zr_errstack_add(error, "BLOB %s is not in the vollerand.", tag.c_str());
    return error;
}

bool check_lock_type(vd_blob_lock_type_t lock_type) {
    if (lock_type == VD_BLOB_LOCK_WRITE || lock_type == VD_BLOB_LOCK_DELETE)
        return true;
    ZR_ASSERT_FAIL("Bad lock type.");
    return false;
}

// Checks in the held cluster first; in fast mode only a cluster the table flags corrupt is
// checked out, the others count as sound and none is held.
zr_errstack_t *checkout_and_verify(vd_cluster_view_t *view, zr_log_t *log, uint32_t number,
                                   bool blocklet_checking, bool fast, vd_cluster_t **held) {
    if (*held != nullptr) {
        // vd_verify_location_window keeps this true: it calls only when the cluster number
        // changes, and a held cluster is the one it looked at last.
        ZR_ASSERT(vd_cluster_get_number(*held) != number,
                  "Attempting to checkout and verify already checked out cluster.");
        // *held is cleared even when the check-in fails, so that the caller's final check-in does
        // not give the same cluster back twice.
        zr_errstack_t *error = vd_cluster_view_checkin(view, *held);
        *held = nullptr;
        if (error != nullptr)
            return error;
    }
    if (fast) {
        uint32_t corrupt = 0;
        // An unflagged cluster returns success with *held still null, which tells the caller to
        // skip the blocklet look-up. A flagged one falls through to the checkout, and its
        // blocklets are then looked up one by one.
        if (zr_errstack_t *error = vd_cluster_view_test_table_flags(
                view, log, number, VD_CLUSTER_TABLE_CORRUPT, 0, &corrupt))
            return error;
        if (corrupt == 0)
            return nullptr;
    }
    const uint32_t flags =
        VD_CLUSTER_CACHE_RELOAD | (blocklet_checking ? VD_CLUSTER_CACHE_COMPLETE : 0);
    zr_errstack_t *error = vd_cluster_view_checkout(view, log, number, flags, held);
    // A cluster the cache cannot give holds none of the blocklets the BLOB names there.
    if (error == nullptr && *held == nullptr)
        return zr_errstack_create(VD_ERROR_CORRUPT, "Cluster %u could not be checked out.", number);
    // A cluster found corrupt as a whole stays held and is no error by itself. The BLOB is judged
    // only by its own blocklets, so damage elsewhere in the cluster does not make it corrupt. Any
    // other error is passed on.
    if (error == nullptr && blocklet_checking) {
        bool corrupt = false;
        error = vd_cluster_view_verify_cluster(view, log, nullptr, *held, FULL_STRENGTH, &corrupt);
        // The blocklet look-ups report what the damage took.
        if (has_code(error, VD_ERROR_CORRUPT)) {
            zr_errstack_destroy(error);
            error = nullptr;
        }
    }
    return error;
}

} // namespace

// Gives how many locations one window may hold: the blocklet count or what fits in the buffer,
// whichever is less. With 1000 blocklets, a buffer of 1048576 bytes has room for 32768, so the
// window is 1000; a buffer of 6400 bytes gives 200. It is 0 only for a BLOB without blocklets,
// whose fill loop never runs; otherwise it is at least 1, which that loop needs to advance.
uint32_t vd_verify_blob_window_size(uint64_t blocklet_count, int64_t buffer_size) {
    // Capped before the narrowing cast below: a count of 2^32 would otherwise become a window of
    // 0.
    const uint64_t count = std::min<uint64_t>(blocklet_count, 0xFFFFFFFF);
    // Buffers under 64 bytes, negative settings among them, give 1 before the cast to unsigned
    // could turn a negative size into a huge one.
    const uint64_t per_buffer =
        buffer_size < 64 ? 1 : static_cast<uint64_t>(buffer_size) / LOCATION_SIZE;
    return static_cast<uint32_t>(std::min(count, per_buffer));
}

namespace {

// The log offset leads so that clusters are visited in header log order. The cluster number keeps
// clusters with equal offsets apart, such as those without a header, and the key brings duplicates
// side by side. As (offset, cluster, key), the locations (100, 7, 5), (100, 3, 9), (50, 8, 1) sort
// to (50, 8, 1), (100, 3, 9), (100, 7, 5).
auto order_of(const vd_verify_blob_location_t &l) {
    return std::make_tuple(l.log_offset, l.cluster, l.key);
}

} // namespace

void vd_verify_sort_locations(std::vector<vd_verify_blob_location_t> *locations) {
    // std::sort is not stable, so duplicates that differ only in index may end in either order.
    // Which index survives vd_verify_unique_locations is therefore open; no check here reads it.
    std::sort(locations->begin(), locations->end(),
              [](const vd_verify_blob_location_t &a, const vd_verify_blob_location_t &b) {
                  return order_of(a) < order_of(b);
              });
}

// Compares each location only with the last one kept, which finds all duplicates in one pass
// because sorting made them neighbours. A BLOB that repeats a blocklet thus costs one look-up per
// window, not one per use.
void vd_verify_unique_locations(std::vector<vd_verify_blob_location_t> *locations) {
    std::vector<vd_verify_blob_location_t> unique;
    unique.reserve(locations->size());
    for (const vd_verify_blob_location_t &l : *locations) {
        if (!unique.empty()) {
            const vd_verify_blob_location_t &last = unique.back();
            // Equal neighbours pass the assertion; only a step backwards in the order trips it.
            ZR_ASSERT(!(order_of(l) < order_of(last)), "Not properly sorted.");
            if (l.cluster == last.cluster && l.key == last.key)
                continue;
        }
        unique.push_back(l);
    }
    locations->swap(unique);
}

// Takes ownership of both stacks and returns the one that lives on, so callers must not use either
// argument afterwards. Corrupt followed by a failed read keeps the failed read; corrupt followed
// by not-found keeps corrupt; of two failures the earlier stays.
zr_errstack_t *vd_verify_merge_results(zr_errstack_t *first, zr_errstack_t *second) {
    if (first == nullptr)
        return second;
    if (second == nullptr)
        return first;
    if (is_finding(first) && !is_finding(second)) {
        zr_errstack_destroy(first);
        return second;
    }
    zr_errstack_destroy(second);
    return first;
}

// Judges by key and flag alone: the blocklet's data is not read here. A missing key and a record
// flagged corrupt both count as corruption, told apart by their reference text.
zr_errstack_t *vd_verify_blocklet_in_cluster(const vd_cluster_t *cluster,
                                             const vd_verify_blob_location_t &location) {
    const int64_t at = vd_cluster_find_blocklet_by_key(cluster, location.key);
    // A negative position means the key is absent, and must be ruled out before the cast to
    // unsigned below.
    if (at < 0)
        return zr_errstack_create(VD_ERROR_CORRUPT, "Internal reference #18DE769B.");
    vd_cluster_blocklet_t record{};
    vd_cluster_get_blocklet_record(cluster, static_cast<uint32_t>(at), &record);
    if ((record.flags & VD_BLOCKLET_FLAG_CORRUPT) != 0)
        return zr_errstack_create(VD_ERROR_CORRUPT, "Internal reference #03A740B8.");
    return nullptr;
}

// Walks the sorted locations with at most one cluster held, changing it when the cluster number
// changes. Corruption is merged into the result and the walk goes on, so that one bad cluster does
// not hide a later failure; any other error stops it. An empty window succeeds.
zr_errstack_t *vd_verify_location_window(zr_log_t *log, vd_cluster_view_t *view,
                                         bool blocklet_checking, bool fast,
                                         const std::vector<vd_verify_blob_location_t> &locations) {
    ZR_ASSERT(!(blocklet_checking && fast),
              "verify_blocklets and fast_blob_verify cannot both be set.");
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(view, log);
    vd_cluster_t *held = nullptr;
    zr_errstack_t *result = nullptr;
    uint32_t previous = 0;
    bool first = true;
    for (const vd_verify_blob_location_t &l : locations) {
        zr_errstack_t *error = nullptr;
        // A number beyond the highest cluster is reported without a checkout, and leaves the held
        // cluster and the previous number as they were.
        if (l.cluster > highest) {
            error = zr_errstack_create(VD_ERROR_CORRUPT, "Internal reference #670A8097.");
        } else {
            // Since previous starts at 0, a leading location in cluster 0 would pass for one
            // already checked out if first were not tested.
            if (first || l.cluster != previous)
                error = checkout_and_verify(view, log, l.cluster, blocklet_checking, fast, &held);
            // Nothing is held after a failed checkout or a fast-mode skip. The failed checkout is
            // then reported once, by the cluster's first location, and the others add nothing.
            if (held != nullptr && error == nullptr)
                error = vd_verify_blocklet_in_cluster(held, l);
            first = false;
            previous = l.cluster;
        }
        result = vd_verify_merge_results(result, error);
        if (!goes_on(result))
            break;
    }
    // Reached on every way out of the loop, so the last cluster is given back after a failure too.
    if (held != nullptr)
        result = zr_errstack_keep_first(result, vd_cluster_view_checkin(view, held));
    return result;
}

zr_errstack_t *vd_verify_remove_deleted_blob(vd_vollerand_t *pool, zr_log_t *log, vd_blob_t *blob,
                                             vd_blob_lock_type_t lock_type) {
    // Under a write lock the instance is left in place and this counts as success;
    // vd_verify_blob_tag then moves on to the next one.
    if (lock_type != VD_BLOB_LOCK_DELETE)
        return nullptr;
    ZR_ASSERT(vd_blob_get_blob_references(blob) == 0, "BLOB has not been deleted.");
    // The text is made before the delete, so the log line below needs nothing from the BLOB. The
    // handle itself stays with the caller, who destroys it.
    const std::string tag = tag_text(vd_blob_get_tag_data(blob), vd_blob_get_tag_width(blob));
    zr_errstack_t *error = vd_blob_tree_delete_blob(pool->blob_tree, blob, log);
    if (error == nullptr)
        vd_blob_log(log, ZR_LOG_WARNING, nullptr, "Removed partially deleted BLOB %s.",
                    tag.c_str());
    return error;
}

// Fills a window with blocklet locations, sorts it, drops duplicates and checks it against the
// clusters, until the blocklets run out or an error other than corruption turns up. The outcome
// then decides the BLOB's flag.
zr_errstack_t *vd_verify_blob_blocklets(vd_vollerand_t *pool, zr_log_t *log,
                                        vd_cluster_view_t *view, vd_statistics_t *statistics,
                                        vd_blob_t *blob, bool fast, bool blocklet_checking) {
    const uint64_t count = vd_blob_get_blocklet_count(blob);
    const uint32_t window = vd_verify_blob_window_size(
        count, vd_settings_get(pool->settings, VD_SETTING_VERIFY_BUFFER_SIZE));
    vd_cluster_header_log_t *header_log = nullptr;
    // Done before the blocklet entry is created, so this early return has nothing to release.
    if (zr_errstack_t *error = vd_cluster_cache_get_header_log(
            vd_cluster_view_get_cluster_cache(view), log, &header_log))
        return error;
    if (statistics != nullptr)
        vd_verify_add_blob_statistics(blob, log, pool->settings, statistics);

    std::vector<vd_verify_blob_location_t> locations;
    locations.reserve(window);
    vd_blob_blocklet_t *entry = vd_blob_create_blocklet(blob);
    zr_errstack_t *result = nullptr;
    uint64_t i = 0;
    while (i < count) {
        zr_errstack_t *read = nullptr;
        while (locations.size() < window && i < count) {
            read = vd_blob_get_blocklet(blob, i, log, entry);
            if (read != nullptr)
                break;
            // Pattern blocklets get no location, since there is no cluster to look in, and take no
            // room in the window. With a window of 2 and blocklets A, pattern, B, C, the first
            // window holds A and B and ends with i at 3; the second holds C.
            if (!vd_blob_blocklet_test_flag(entry, VD_BLOB_BLOCKLET_PATTERN)) {
                const uint32_t cluster = vd_blob_blocklet_get_cluster(entry);
                locations.push_back({vd_blob_blocklet_get_hash_prefix(entry), cluster,
                                     vd_cluster_header_log_get_offset(header_log, cluster), i});
            }
            ++i;
        }
        // The locations gathered before the failed read are dropped unchecked, but damage found in
        // earlier windows is still merged with the read's error.
        if (read != nullptr) {
            result = vd_verify_merge_results(result, read);
            break;
        }
        vd_verify_sort_locations(&locations);
        vd_verify_unique_locations(&locations);
        result = vd_verify_merge_results(
            result, vd_verify_location_window(log, view, blocklet_checking, fast, locations));
        if (!goes_on(result))
            break;
        locations.clear();
    }
    vd_blob_blocklet_destroy(entry);

    // The flag records what a verify found: set it for damage, clear it only after a check that
    // looked at every cluster (fast mode takes unflagged clusters on trust), and write the BLOB
    // only when the flag changed.
    const bool flagged = vd_blob_test_flag(blob, VD_BLOB_FLAG_POSSIBLY_CORRUPT);
    // Both branches test the merged result, so a walk ended by another error leaves the flag
    // alone. A failed save takes the place of the corrupt finding.
    if (has_code(result, VD_ERROR_CORRUPT) && !flagged) {
        vd_blob_set_flag(blob, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        result = vd_verify_merge_results(result, vd_blob_save(blob, log));
    } else if (result == nullptr && flagged && !fast) {
        vd_blob_set_flag(blob, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, false);
        result = vd_blob_save(blob, log);
    }
    return result;
}

// Walks the tag's instances one at a time: those with references are checked, the others go to
// vd_verify_remove_deleted_blob. One sound instance is enough for the tag, so corrupt results are
// held back until all instances have been seen.
zr_errstack_t *vd_verify_blob_tag(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                  const uint8_t *tag, vd_blob_lock_type_t lock_type,
                                  vd_statistics_t *statistics, bool fast, bool blocklet_checking) {
    check_lock_type(lock_type);
    const std::string text = tag_text(tag, vd_blob_tree_get_tag_width(pool->blob_tree));
    vd_blob_tree_iterator_t *iterator =
        vd_blob_tree_tag_iterator_create(pool->blob_tree, tag, lock_type, VD_BLOB_TREE_FORWARD);
    vd_blob_t *blob = nullptr;
    zr_errstack_t *result = vd_blob_tree_iterator_next(iterator, log, &blob);
    if (result == nullptr && blob == nullptr)
        result = not_in_pool("Internal reference #18F53A20.", text);

    uint32_t instances = 0, corrupt = 0;
    bool looked = false, sound = false;
    while (blob != nullptr && goes_on(result)) {
        if (statistics != nullptr) {
            vd_statistics_add(statistics, log, VD_STAT_DATA_BLOBS, 1);
            if (vd_blob_test_flag(blob, VD_BLOB_FLAG_FULL_HASH))
                vd_statistics_add(statistics, log, VD_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
        }
        zr_errstack_t *error = nullptr;
        // An instance without references counts neither as checked nor in the totals, so a tag
        // with no other kind ends as not found.
        if (vd_blob_get_blob_references(blob) != 0) {
            ++instances;
            error = vd_verify_blob_blocklets(pool, log, view, statistics, blob, fast,
                                             blocklet_checking);
            looked = true;
            if (error == nullptr)
                sound = true;
            else if (has_code(error, VD_ERROR_CORRUPT))
                ++corrupt;
        } else {
            error = vd_verify_remove_deleted_blob(pool, log, blob, lock_type);
        }
        // Each instance is released before the iterator moves on, and the pointer is cleared so
        // that the clean-up after the loop cannot destroy it again.
        vd_blob_destroy(blob);
        blob = nullptr;
        result = vd_verify_merge_results(result, error);
        if (!goes_on(result))
            break;
        result = vd_verify_merge_results(result, vd_blob_tree_iterator_next(iterator, log, &blob));
    }
    if (blob != nullptr)
        vd_blob_destroy(blob);

    if (!looked && result == nullptr)
        result = not_in_pool("Internal reference #A518C3FD.", text);
    // Forgives corruption only; another failure stays even when a sound instance was seen.
    // Corrupt, sound, corrupt ends as success, with a debug line giving 2 corrupt out of 3.
    if (has_code(result, VD_ERROR_CORRUPT) && sound) {
        zr_errstack_destroy(result);
        result = nullptr;
    }
    if (has_code(result, VD_ERROR_CORRUPT))
        vd_blob_log(log, ZR_LOG_WARNING, result, "BLOB %s is corrupt.", text.c_str());
    else if (corrupt != 0 && instances > 1)
        vd_blob_log(log, ZR_LOG_DEBUG, nullptr, "BLOB %s has %u corrupt instances out of %u total.",
                    text.c_str(), corrupt, instances);
    vd_blob_tree_iterator_destroy(iterator);
    return result;
}

zr_errstack_t *vd_verify_blob_lists(vd_vollerand_t *pool, zr_log_t *log, vd_cluster_view_t *view,
                                    vd_blob_tree_iterator_t *iterator,
                                    vd_blob_lock_type_t lock_type, vd_statistics_t *statistics,
                                    zr_observe_t *progress_parent, uint32_t *status, bool fast) {
    zr_progress_t *progress =
        vd_progress_create(log, "Verifying BLOBs' blocklet lists",
                           vd_blob_tree_iterator_get_count(iterator), progress_parent);
    vd_progress_start(progress);
    *status = 0;
    // The pool type matters only to the full check, so fast mode skips the test. A refusal
    // bypasses the loop but still finishes the progress with the error.
    zr_errstack_t *error = fast ? nullptr : vd_verify_check_pool_type(pool);
    uint64_t done = 0;
    while (error == nullptr) {
        vd_blob_t *blob = nullptr;
        error = vd_blob_tree_iterator_next(iterator, log, &blob);
        if (error != nullptr || blob == nullptr)
            break;
        // The tag's check opens its instances itself, under the same lock type.
        vd_blob_destroy(blob);
        // A copy, so the tag passed on does not depend on the iterator's own buffer during the
        // check.
        const std::vector<uint8_t> tag(vd_blob_tree_iterator_get_tag(iterator),
                                       vd_blob_tree_iterator_get_tag(iterator) +
                                           vd_blob_tree_iterator_get_tag_width(iterator));
        error = vd_verify_blob_tag(pool, log, view, tag.data(), lock_type, statistics, fast, false);
        // Must come before the block below, which destroys the finding so that the pass goes on to
        // the next tag. A tag not found leaves the status unchanged.
        if (has_code(error, VD_ERROR_CORRUPT))
            *status = 1;
        if (is_finding(error)) {
            zr_errstack_destroy(error);
            error = nullptr;
        }
        vd_progress_update(progress, ++done);
    }
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    return error;
}
