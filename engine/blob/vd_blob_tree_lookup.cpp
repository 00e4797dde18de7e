// Lookups, queries and stores by tag over every sub-tree of the BLOB tree. A tag can name several
// stored copies: the same content stored twice, content whose hashed tags collide, copies that
// are possibly corrupt or hold no references any more. All walk the copies of one tag.
#include "engine/blob/vd_blob_tree_int.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/index/vd_compare_blocklets.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mutex.h"

#include <algorithm>
#include <string>

namespace {

// Gives callers without a tree an error of its own, code 7, so that they can tell this case from a
// tag with no stored copies, which yields a null result and a null error.
zr_errstack_t *no_tree() {
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}

// Returns two characters for each tag byte: a width of 16 allocates 33 characters, one of them for
// the terminator, and returns 32. Widening to size_t comes first so that the doubling cannot wrap
// in 32 bits.
std::string hex_of(const void *tag, uint32_t width) {
    std::string text(2 * size_t(width) + 1, '\0');
    vd_blob_tag_data_to_ascii(tag, width, text.data());
    text.resize(text.size() - 1);
    return text;
}

// The result is compared with the wanted usability by equality, so it has to stay exactly 0 or 1.
// A copy counts as unusable (1) if it is flagged possibly corrupt or if it holds no references;
// either is enough.
uint32_t unusability(const vd_blob_header_t *h) {
    return vd_blob_header_test_flag(h, VD_BLOB_FLAG_POSSIBLY_CORRUPT) ||
                   vd_blob_header_get_blob_references(h) == 0
               ? 1
               : 0;
}

// A null error matches no code, so callers can test the result of a call without checking it for
// null first.
bool is_code(const zr_errstack_t *error, uint32_t code) {
    return error != nullptr && zr_errstack_get_code(error) == code;
}

// Keeps the better of the held copy and the next one for the usability wanted: the held one
// stays while it matches (or the next does not), and, looking for a usable copy, while it holds
// references (or the next holds none).
bool held_stays(const vd_blob_header_t *held, const vd_blob_header_t *next, uint32_t wanted) {
    // With usable (0) wanted, a held copy without references gives way to a corrupt one with 2
    // references, although neither matches. A held corrupt copy with 2 references stays against a
    // sound one with none, and gives way to a sound one that has references.
    return (unusability(held) == wanted || unusability(next) != wanted) &&
           (wanted == VD_BLOB_UNUSABLE || vd_blob_header_get_blob_references(held) > 0 ||
            vd_blob_header_get_blob_references(next) == 0);
}

// The lock covers reading the count and the slot together, since sub-trees can be added under the
// same mutex. The pointer is used after the lock is released, and a number past the end gives
// null.
vd_blob_bplus_tree_t *sub_tree_of(vd_blob_tree_t *tree, uint32_t n) {
    zr_mutex_hold hold(tree->mutex);
    return n < tree->sub_tree_count ? tree->sub_trees[n] : nullptr;
}

// Outcomes of matching a new BLOB against the stored copies of its tag.
enum match_t : uint32_t {
    // Also the value that outcomes start from, so a path that fails before reaching a decision
    // cannot be taken for a match.
    MATCH_ERROR = 0,
    MATCH_NONE = 1,     // no stored copy matched
    MATCH_SAME = 2,     // a stored copy is the same BLOB
    MATCH_SIMILAR = 3,  // the same amount of data in other blocklets
    MATCH_COLLIDES = 4, // another length, blocklet count or data under the tag
};

// One filtered side is enough to turn off both the blocklet count test and the comparison of data.
bool filtered(vd_blob_t *a, vd_blob_t *b) {
    return vd_blob_test_flag(a, VD_BLOB_FLAG_FILTERED) ||
           vd_blob_test_flag(b, VD_BLOB_FLAG_FILTERED);
}

// Differing header sizes make two BLOBs of one tag different BLOBs; filtered BLOBs are known by
// their length alone.
bool sizes_differ(vd_blob_t *a, vd_blob_t *b) {
    if (vd_blob_get_length(a) != vd_blob_get_length(b))
        return true;
    // Two BLOBs of 4096 bytes with 2 and 3 blocklets differ here if both are unfiltered, but not
    // if either one is filtered.
    return !filtered(a, b) && vd_blob_get_blocklet_count(a) != vd_blob_get_blocklet_count(b);
}

// Whether the blocklets of two unfiltered BLOBs hold the same data, pair by pair; a blocklet
// whose data cannot be read makes its pair different.
zr_errstack_t *same_data(vd_blob_tree_t *tree, vd_cluster_view_t *view, vd_blob_t *b, vd_blob_t *e,
                         zr_log_t *log, bool *same) {
    *same = false;
    const uint64_t count = vd_blob_get_blocklet_count(b);
    // Unequal counts are an answer, not a failure: the result stays false and no error is
    // returned. It also guarantees that every index in the loop is valid for both BLOBs.
    if (count != vd_blob_get_blocklet_count(e))
        return nullptr;
    // Both blocklet objects are reused for each index and released after the loop, which is why
    // failures inside it break out instead of returning.
    vd_blob_blocklet_t *x = vd_blob_create_blocklet(b);
    vd_blob_blocklet_t *y = vd_blob_create_blocklet(e);
    zr_errstack_t *error = nullptr;
    bool differ = false;
    for (uint64_t i = 0; i < count && !differ && error == nullptr; ++i) {
        // An error from fetching a blocklet, corruption included, is not absorbed here but
        // returned. The corruption case is then handled by match, which treats the whole copy as
        // similar.
        if ((error = vd_blob_get_blocklet(b, i, log, x)) != nullptr ||
            (error = vd_blob_get_blocklet(e, i, log, y)) != nullptr)
            break;
        // Blocklets that are already known to be the same skip the costlier comparison through the
        // cluster view.
        if (vd_blob_blocklet_is_same(x, y))
            continue;
        bool equal = false;
        error = vd_compare_blocklets(
            tree->signature_function, view, log, true, vd_blob_blocklet_get_cluster(x),
            vd_blob_blocklet_get_hash_prefix(x), vd_blob_blocklet_get_cluster(y),
            vd_blob_blocklet_get_hash_prefix(y), &equal);
        // Only corruption is absorbed, and equal then decides the pair. Any other error ends the
        // loop through its condition and reaches the caller. The error is destroyed after the log
        // call because that call still uses it.
        if (is_code(error, VD_ERROR_CORRUPT)) {
            vd_blob_log(log, ZR_LOG_WARNING, error,
                        "Blocklet %llu of BLOB %s could not be compared; it counts as different.",
                        static_cast<unsigned long long>(i),
                        hex_of(vd_blob_get_tag_data(b), vd_blob_get_tag_width(b)).c_str());
            zr_errstack_destroy(error);
            error = nullptr;
        }
        differ = !equal;
    }
    vd_blob_blocklet_destroy(x);
    vd_blob_blocklet_destroy(y);
    // The result turns true only after every pair was compared without an error, so an aborted
    // loop cannot report equal data.
    if (error == nullptr)
        *same = !differ;
    return error;
}

// Classifies one stored copy e against the new BLOB b; both must carry the same tag. The size test
// overrules the header comparison, and the data is read only if the sizes agree, the BLOBs are not
// equal, and the caller asked for it.
zr_errstack_t *compare(vd_blob_tree_t *tree, vd_cluster_view_t *view, bool compare_data,
                       vd_blob_t *b, vd_blob_t *e, zr_log_t *log, match_t *outcome) {
    *outcome = MATCH_ERROR;
    if (!vd_blob_tag_bytes_equal(vd_blob_get_tag_data(b), vd_blob_get_tag_data(e),
                                 tree->tag_length)) {
        ZR_ASSERT_FAIL("The two BLOBs have different tags.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "The two BLOBs have different tags.");
    }
    bool equal = false;
    if (zr_errstack_t *error = vd_blob_compare(b, e, log, &equal))
        return error;
    // Tested even if the comparison above found the BLOBs equal, so MATCH_SAME and MATCH_SIMILAR
    // both imply sizes that agree.
    if (sizes_differ(b, e)) {
        *outcome = MATCH_COLLIDES;
        return nullptr;
    }
    // Without compare_data, or with a filtered side, the data is not checked: two unequal BLOBs of
    // agreeing size then come out as MATCH_SIMILAR.
    if (!equal && compare_data && !filtered(b, e)) {
        bool same = false;
        if (zr_errstack_t *error = same_data(tree, view, b, e, log, &same))
            return error;
        if (!same) {
            *outcome = MATCH_COLLIDES;
            return nullptr;
        }
    }
    *outcome = equal ? MATCH_SAME : MATCH_SIMILAR;
    return nullptr;
}

// Matches the new BLOB against the stored copies of its tag, newest first within a sub-tree and
// the sub-trees in ascending number, comparing at most the examine limit of them. The copies past
// the limit are still looked at by their headers, which reads no page: one of another size is a
// collision, which a further copy under the tag would hide.
zr_errstack_t *match(vd_blob_tree_t *tree, vd_cluster_view_t *view, bool compare_data, vd_blob_t *b,
                     vd_blob_lock_type_t lock_type, zr_log_t *log, match_t *outcome,
                     vd_blob_t **kept) {
    *kept = nullptr;
    *outcome = MATCH_NONE;
    // A negative setting means no limit, and 0 means that no copy is compared in full. With a
    // limit of 2 and three stored copies, the first two go through compare and the third has only
    // its sizes tested.
    const int64_t limit =
        vd_settings_get(tree->settings, VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE);
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create_partial(
        tree, vd_blob_get_tag_data(b), lock_type, VD_BLOB_TREE_BACKWARD);
    vd_blob_t *e = nullptr;
    zr_errstack_t *error = vd_blob_tree_iterator_next(it, log, &e);
    uint64_t examined = 0;
    while (e != nullptr && error == nullptr) {
        if (limit >= 0 && examined >= static_cast<uint64_t>(limit)) {
            // Headers can prove a collision but not a match, so a copy of agreeing size leaves the
            // outcome as it was. A collision found here replaces an earlier MATCH_SIMILAR.
            if (sizes_differ(b, e)) {
                *outcome = MATCH_COLLIDES;
                *kept = e;
                break;
            }
        } else {
            ++examined;
            // Remembered so that a copy whose sub-tree drops out during the comparison can leave
            // the outcome of the earlier copies in place.
            const match_t before = *outcome;
            match_t one = MATCH_ERROR;
            error = compare(tree, view, compare_data, b, e, log, &one);
            // A damaged stored copy cannot be shown to be the same BLOB. Counting it as similar
            // lets hashed_store save the new BLOB beside it instead of adding references to
            // damaged content.
            if (is_code(error, VD_ERROR_CORRUPT)) {
                zr_errstack_destroy(error);
                error = nullptr;
                one = MATCH_SIMILAR;
            } else if (is_code(error, VD_ERROR_AGAIN)) {
                // Its sub-tree left service meanwhile: as if the copy were not there.
                zr_errstack_destroy(error);
                error = nullptr;
                one = before;
            }
            // The copy is released before leaving the loop, which keeps the rule that a BLOB is
            // never handed out together with an error.
            if (error != nullptr) {
                vd_blob_destroy(e);
                e = nullptr;
                break;
            }
            *outcome = one;
            // These two outcomes are final, and the copy passes to the caller, who must destroy
            // it. MATCH_SIMILAR keeps the walk going, because a later copy may still be the same
            // BLOB or a collision.
            if (one == MATCH_SAME || one == MATCH_COLLIDES) {
                *kept = e;
                break;
            }
        }
        vd_blob_destroy(e);
        e = nullptr;
        error = vd_blob_tree_iterator_next(it, log, &e);
    }
    vd_blob_tree_iterator_destroy(it);
    if (is_code(error, VD_ERROR_AGAIN)) {
        // Copies out of service are treated as absent.
        zr_errstack_destroy(error);
        error = nullptr;
        if (*kept == nullptr)
            *outcome = MATCH_NONE;
    }
    if (error != nullptr) {
        *outcome = MATCH_ERROR;
        // The kept copy is set only on paths where the error is null and the loop ends at once, so
        // having both means that the loop's rules were broken.
        if (*kept != nullptr)
            ZR_ASSERT_FAIL("Cannot have BLOB with error stack.");
    }
    return error;
}

// Carries out the outcome for content-derived tags: the same BLOB gains references, a collision is
// refused, and everything else is saved as a further copy. The stored copy e still belongs to the
// caller.
zr_errstack_t *hashed_store(vd_blob_tree_t *tree, vd_blob_t *b, match_t outcome, vd_blob_t *e,
                            zr_log_t *log) {
    const std::string tag = hex_of(vd_blob_get_tag_data(b), tree->tag_length);
    if (outcome == MATCH_SAME && e == nullptr) {
        ZR_ASSERT_FAIL("BLOB not returned.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB not returned.");
    }
    // A copy flagged as requiring references is not shared this way. The new BLOB then falls
    // through to the save below and becomes a separate copy under the same tag.
    if (outcome == MATCH_SAME && !vd_blob_test_flag(e, VD_BLOB_FLAG_REFERENCES_REQUIRED)) {
        // The stored copy takes over the references of the new one: if b carries 2, e gains 2 and
        // b is deleted.
        const auto references = static_cast<uint32_t>(vd_blob_get_blob_references(b));
        vd_blob_add_references(e, log, references, references);
        // The stored copy takes the corruption flag of the new BLOB, whichever way that is set, so
        // the flag follows the latest store of this content.
        vd_blob_set_flag(e, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT,
                         vd_blob_test_flag(b, VD_BLOB_FLAG_POSSIBLY_CORRUPT));
        // The references must be saved on the stored copy before the new BLOB goes. If the save
        // fails, b is not deleted and the caller gets the error.
        zr_errstack_t *error = vd_blob_save(e, log);
        if (error == nullptr)
            error = vd_blob_delete(b, log);
        return error;
    }
    if (outcome == MATCH_COLLIDES) {
        vd_statistics_add(tree->statistics, log, VD_STAT_BLOB_HASH_COLLISION_COUNT, 1);
        // A failure to delete is dropped so that the caller sees the collision, code 12, and not a
        // secondary error.
        if (zr_errstack_t *dropped = vd_blob_delete(b, log))
            zr_errstack_destroy(dropped);
        return zr_errstack_create(12, "BLOB hash collision.");
    }
    // Reached for MATCH_NONE, MATCH_SIMILAR and a same copy that may not be shared. The number is
    // assigned before the save so that it is stored with the BLOB.
    vd_blob_set_sequence_number(b, tree->states);
    zr_errstack_t *error = vd_blob_save(b, log);
    if (outcome != MATCH_NONE)
        vd_blob_log(log, ZR_LOG_DEBUG, nullptr,
                    "Storing BLOB %s: Tag exists in the BLOB tree, but no BLOB with a matching "
                    "blocklet list was found.",
                    tag.c_str());
    return error;
}

// With sequence tags, any copy already under the tag is an error, even MATCH_SAME: no references
// are merged, the new BLOB is deleted and the collision is reported.
zr_errstack_t *sequence_store(vd_blob_t *b, match_t outcome, zr_log_t *log) {
    if (outcome == MATCH_NONE)
        return vd_blob_save(b, log);
    if (zr_errstack_t *dropped = vd_blob_delete(b, log))
        zr_errstack_destroy(dropped);
    return zr_errstack_create(VD_ERROR_INTERNAL, "BLOB tag collision.");
}

} // namespace

// Walks the copies holding one candidate header at a time and stops at the first of the wanted
// usability; failing that, it returns the best fallback, so callers must not assume that the
// result matches. No copies gives a null header and a null error. The caller destroys the header.
zr_errstack_t *vd_blob_tree_find_header(vd_blob_tree_t *tree, const void *tag,
                                        uint32_t wanted_usability, uint32_t completeness,
                                        zr_log_t *log, uint32_t *incomplete, uint32_t *sub_tree,
                                        vd_blob_header_t **header) {
    if (tag == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB tag.");
    if (header == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB header handle.");
    *header = nullptr;
    if (incomplete != nullptr)
        *incomplete = 0;
    if (sub_tree != nullptr)
        *sub_tree = 0;
    if (tree == nullptr)
        return no_tree();
    vd_blob_tree_iterator_t *it = completeness == VD_BLOB_TREE_PARTIAL
                                      ? vd_blob_tree_tag_iterator_create_partial(
                                            tree, tag, VD_BLOB_LOCK_UNLOCKED, VD_BLOB_TREE_FORWARD)
                                      : vd_blob_tree_tag_iterator_create(
                                            tree, tag, VD_BLOB_LOCK_UNLOCKED, VD_BLOB_TREE_FORWARD);
    vd_blob_header_t *choice = nullptr;
    uint32_t choice_sub_tree = 0;
    zr_errstack_t *error = vd_blob_tree_iterator_next_header_in(it, log, &choice, &choice_sub_tree);
    // Wanting usable (0) from copies that are corrupt with 2 references, unreferenced, and sound
    // with 1 reference: the first survives the second, the third replaces it, and the loop ends
    // because it matches.
    while (error == nullptr && choice != nullptr && unusability(choice) != wanted_usability) {
        vd_blob_header_t *next = nullptr;
        uint32_t next_sub_tree = 0;
        error = vd_blob_tree_iterator_next_header_in(it, log, &next, &next_sub_tree);
        // The candidate stays held on this exit; whether it survives an error is decided after the
        // loop.
        if (error != nullptr || next == nullptr)
            break;
        // Exactly one of the two headers is destroyed in each round, so just one is owned at any
        // time.
        if (held_stays(choice, next, wanted_usability)) {
            vd_blob_header_destroy(next);
        } else {
            vd_blob_header_destroy(choice);
            choice = next;
            // The number has to move with the header, since vd_blob_tree_open_blob uses it to pick
            // the sub-tree to open from.
            choice_sub_tree = next_sub_tree;
        }
    }
    vd_blob_tree_iterator_destroy(it);
    // Stays 0 if nothing was found, which is also a valid sub-tree number, so it means something
    // only together with a non-null header.
    if (sub_tree != nullptr)
        *sub_tree = choice_sub_tree;
    if (error != nullptr && choice != nullptr) {
        // A partial search that loses a sub-tree but already holds a candidate succeeds and is
        // marked incomplete, as a better copy may have been out of reach. Without a candidate the
        // error is returned unchanged, even in partial mode.
        if (completeness == VD_BLOB_TREE_PARTIAL && is_code(error, VD_ERROR_AGAIN)) {
            zr_errstack_destroy(error);
            error = nullptr;
            if (incomplete != nullptr)
                *incomplete = 1;
        } else {
            vd_blob_header_destroy(choice);
            choice = nullptr;
        }
    }
    *header = choice;
    return error;
}

// Finding a header and opening its BLOB are separate steps with no lock held across them, so the
// pair is repeated until the opened BLOB agrees with the header. No stored copy gives a null BLOB
// and a null error.
zr_errstack_t *vd_blob_tree_open_blob(vd_blob_tree_t *tree, const void *tag,
                                      vd_blob_lock_type_t lock_type, uint32_t wanted_usability,
                                      uint32_t completeness, zr_log_t *log, uint32_t *incomplete,
                                      vd_blob_t **blob) {
    if (tag == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB tag.");
    if (blob == nullptr)
        ZR_ASSERT_FAIL("BLOB pointer is null.");
    *blob = nullptr;
    if (incomplete != nullptr)
        *incomplete = 0;
    if (tree == nullptr)
        return no_tree();
    for (;;) {
        vd_blob_header_t *header = nullptr;
        uint32_t n = 0;
        // Each pass resets the incomplete mark and the sub-tree number, so the values the caller
        // sees belong to the last search.
        zr_errstack_t *error = vd_blob_tree_find_header(tree, tag, wanted_usability, completeness,
                                                        log, incomplete, &n, &header);
        if (error != nullptr || header == nullptr)
            return error;
        vd_blob_bplus_tree_t *sub_tree = sub_tree_of(tree, n);
        vd_blob_t *b = nullptr;
        if (sub_tree == nullptr)
            ZR_ASSERT_FAIL("Impossible to have NULL sub-tree with valid BLOB store.");
        else
            error = vd_blob_open(tree->settings, tree->statistics, tree->space, lock_type, sub_tree,
                                 header, log, &b);
        if (is_code(error, VD_ERROR_NOT_FOUND)) {
            // Deleted between the search and the open: search again.
            zr_errstack_destroy(error);
            error = nullptr;
        }
        // Compared with the header found, not with the wanted usability, so a fallback copy can
        // still be opened. If the last reference goes in between, the header says 0 and the BLOB
        // 1, and the search restarts.
        if (b != nullptr && unusability(vd_blob_get_header(b)) != unusability(header)) {
            // Changed in between: search again.
            vd_blob_destroy(b);
            b = nullptr;
        }
        vd_blob_header_destroy(header);
        if (error != nullptr || b != nullptr) {
            *blob = b;
            return error;
        }
    }
}

// Sums up all copies of a tag in one answer: references are added up to a cap, while cluster
// figures are merged by maximum and minimum. A copy without references sets only the exists
// result.
zr_errstack_t *vd_blob_tree_query_blob(vd_blob_tree_t *tree, const vd_blob_tag_t *tag,
                                       uint32_t lock_type, uint32_t *exists, uint32_t *references,
                                       uint64_t *length, uint32_t *flags, uint32_t statistics[3]) {
    *exists = 0;
    *references = 0;
    *length = 0;
    *flags = 0;
    statistics[0] = statistics[1] = statistics[2] = 0;
    if (tree == nullptr)
        return no_tree();
    vd_blob_tree_check(tree);
    const auto lock = static_cast<vd_blob_lock_type_t>(lock_type);
    vd_blob_lock_type_check(lock);
    vd_statistics_add(tree->statistics, tree->log, VD_STAT_OP_QUERY_BLOB_COUNT, 1);
    const int64_t threshold = vd_settings_get(tree->settings, VD_SETTING_BLOB_TENURE_THRESHOLD);
    // Keeps the cap between 1 and 0xFFFFFFFF, so the sum always fits the 32-bit result. With a
    // threshold of 5, copies holding 3 and 4 references report 5.
    const uint64_t cap = threshold < 1 || threshold > 0xFFFFFFFF ? 0xFFFFFFFFu : threshold;
    const uint8_t *bytes = vd_blob_tag_get_data(tag);
    vd_blob_space_record_t *record = nullptr;
    zr_errstack_t *error = vd_blob_space_take(tree->space, bytes, &record);
    if (error == nullptr) {
        // The record lock is held over the whole walk, then released before the record is dropped;
        // an unlocked query skips both lock calls but still takes and drops the record.
        if (lock != VD_BLOB_LOCK_UNLOCKED)
            vd_blob_space_record_lock(tree->space, record, lock);
        vd_blob_tree_iterator_t *it =
            vd_blob_tree_tag_iterator_create(tree, bytes, lock, VD_BLOB_TREE_FORWARD);
        bool gathered = true, flags_sound = false, any = false;
        uint32_t unique = 0, lowest = 0xFFFFFFFF, highest = 1, found_flags = 0;
        uint64_t sum = 0, found_length = 0;
        for (;;) {
            vd_blob_header_t *h = nullptr;
            error = vd_blob_tree_iterator_next_header(it, tree->log, &h);
            if (error != nullptr || h == nullptr)
                break;
            *exists = 1;
            const uint32_t r = vd_blob_header_get_blob_references(h);
            if (r > 0) {
                // A zero in any of these figures withholds the statistics for the whole tag and
                // stops further gathering. The length is still set by then, because the first
                // referenced copy is always read.
                if (gathered) {
                    const uint32_t u = vd_blob_header_get_unique_cluster_count(h);
                    const uint32_t lo = vd_blob_header_get_lowest_cluster(h);
                    const uint32_t hi = vd_blob_header_get_highest_cluster(h);
                    unique = std::max(unique, u);
                    lowest = std::min(lowest, lo);
                    highest = std::max(highest, hi);
                    found_length = vd_blob_header_get_length(h);
                    if (u == 0 || lo == 0 || hi == 0)
                        gathered = false;
                }
                sum = std::min(sum + r, cap);
                const bool sound = !vd_blob_header_test_flag(h, VD_BLOB_FLAG_POSSIBLY_CORRUPT);
                // The flags come from the first referenced copy and are replaced once, by the
                // first sound one: for corrupt, sound, sound, the second copy supplies them.
                if (!any || (sound && !flags_sound)) {
                    found_flags = vd_blob_header_get_flags(h);
                    flags_sound = sound;
                }
                any = true;
            }
            vd_blob_header_destroy(h);
        }
        vd_blob_tree_iterator_destroy(it);
        if (lock != VD_BLOB_LOCK_UNLOCKED)
            vd_blob_space_record_unlock(tree->space, record, lock);
        vd_blob_space_drop(tree->space, record, bytes);
        // Totals are handed out only after a complete walk. After an error they stay 0, although
        // the exists result may already be 1.
        if (error == nullptr && any) {
            *references = static_cast<uint32_t>(sum);
            *length = found_length;
            *flags = found_flags;
            if (gathered) {
                statistics[0] = unique;
                statistics[1] = lowest;
                statistics[2] = highest;
            }
        }
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error querying BLOB %s.", hex_of(bytes, tree->tag_length).c_str());
    return error;
}

zr_errstack_t *vd_blob_tree_store_blob(vd_blob_tree_t *tree, vd_cluster_view_t *view,
                                       bool compare_data, vd_blob_t *blob,
                                       vd_blob_lock_type_t lock_type, zr_log_t *log) {
    vd_blob_tree_check(tree);
    // The write lock is required because matching opens stored copies with this lock type, and a
    // same copy is then modified and saved.
    if (lock_type != VD_BLOB_LOCK_WRITE) {
        ZR_ASSERT_FAIL("Incorrect BLOB lock.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Incorrect BLOB lock.");
    }
    match_t outcome = MATCH_ERROR;
    vd_blob_t *e = nullptr;
    zr_errstack_t *error = match(tree, view, compare_data, blob, lock_type, log, &outcome, &e);
    // A failed match stores nothing and leaves the new BLOB undeleted. Otherwise the kind of tag
    // decides whether an existing copy may be shared or is always a collision.
    if (error == nullptr)
        error = tree->sequence_tags ? sequence_store(blob, outcome, log)
                                    : hashed_store(tree, blob, outcome, e, log);
    // Released only after the store step, which may still add references to it.
    if (e != nullptr)
        vd_blob_destroy(e);
    return error;
}
