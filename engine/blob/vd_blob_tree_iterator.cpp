// Iterators over the whole BLOB tree: a sub-tree iterator per sub-tree, made at every step so
// that sub-trees added meanwhile join, merged by tag. The corruption epoch tells a walk that a
// sub-tree left or rejoined service since it began.
#include "engine/blob/vd_blob_tree_int.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mutex.h"

#include <new>
#include <string>

namespace {

// The epoch is read under the tree's mutex, so a caller must not come in holding it.
// vd_blob_tree_iterator_check ends up here too, and so carries the same rule to every public
// function that runs it.
uint64_t tree_epoch(vd_blob_tree_t *tree) {
    zr_mutex_hold hold(tree->mutex);
    return tree->corruption_epoch;
}

// All the create functions go through here. Only the start position and the mode are recorded; the
// sub-tree iterators are left to the first step, so a caller may still set fields such as the flag
// or the tag list on the result. The value-initialisation leaves reached, list_position and
// visited at 0.
vd_blob_tree_iterator_t *make(vd_blob_tree_t *tree, const void *start_tag,
                              vd_blob_lock_type_t lock_type, uint32_t mode, uint32_t direction,
                              uint32_t completeness) {
    vd_blob_tree_check(tree);
    vd_blob_lock_type_check(lock_type);
    auto *it = new vd_blob_tree_iterator_t{};
    it->head_guard = VD_BLOB_TREE_ITERATOR_HEAD;
    it->settings = tree->settings;
    it->statistics = tree->statistics;
    it->tree = tree;
    it->slots = tree->maximum_count;
    it->completeness = completeness;
    // Taken at creation, not at the first step, so a sub-tree that leaves service between the two
    // is noticed as well.
    it->corruption_epoch = tree_epoch(tree);
    it->tag_length = tree->tag_length;
    if (start_tag != nullptr) {
        // The start tag carries no length of its own: tag_length bytes are read from it, so it
        // must be at least as wide as the tree's tags. The bytes are copied, and the caller's
        // buffer is not needed afterwards.
        const auto *bytes = static_cast<const uint8_t *>(start_tag);
        it->current_tag.assign(bytes, bytes + it->tag_length);
    } else {
        it->current_tag.assign(it->tag_length, 0);
    }
    it->candidate_tag.assign(it->tag_length, 0);
    // The lock type matters only to vd_blob_tree_iterator_next, which opens BLOBs; the header
    // walks do not use it.
    it->lock_type = lock_type;
    it->mode = mode;
    it->direction = direction;
    it->flag_value = 1;
    it->tail_guard = VD_BLOB_TREE_ITERATOR_TAIL;
    vd_blob_tree_iterator_check(it);
    return it;
}

vd_blob_tree_iterator_t *one_tag(vd_blob_tree_t *tree, const void *tag,
                                 vd_blob_lock_type_t lock_type, uint32_t direction,
                                 uint32_t completeness) {
    // To make, a NULL start tag means the zero tag, which here would quietly look up a BLOB nobody
    // named.
    if (tag == nullptr)
        ZR_ASSERT_FAIL("Must give a specfic tag.");
    return make(tree, tag, lock_type, VD_BLOB_TREE_MODE_TAG, direction, completeness);
}

// Clearing both the vector and reached puts the walk back where it was before its first step, so
// the next make_sub_iterators builds the whole set again from current_tag.
void drop_sub_iterators(vd_blob_tree_iterator_t *it) {
    for (vd_blob_bplus_tree_iterator_t *&s : it->sub_iterators) {
        vd_blob_bplus_tree_iterator_destroy(s);
        s = nullptr;
    }
    it->sub_iterators.clear();
    it->reached = 0;
}

bool partial(const vd_blob_tree_iterator_t *it) {
    return it->completeness == VD_BLOB_TREE_PARTIAL;
}

// A null error counts as no, so callers can ask without testing for success first.
bool is_again(const zr_errstack_t *error) {
    return error != nullptr && zr_errstack_get_code(error) == VD_ERROR_AGAIN;
}

// Makes the iterators of the sub-trees not reached yet.
zr_errstack_t *make_sub_iterators(vd_blob_tree_iterator_t *it, zr_log_t *log) {
    uint32_t style = 1;
    switch (it->mode) {
    case VD_BLOB_TREE_MODE_CANCELLED:
        for (uint8_t b : it->current_tag)
            if (b != 0)
                ZR_ASSERT_FAIL("Attempt to create cancelled iterator with non-zero tag.");
        style = 2;
        break;
    case VD_BLOB_TREE_MODE_TAG:
        style = 2;
        break;
    case VD_BLOB_TREE_MODE_DATA:
        style = 3;
        break;
    // Both modes walk the sub-trees in the same style; the flag is compared later, in accepts,
    // once the header has been read.
    case VD_BLOB_TREE_MODE_ALL:
    case VD_BLOB_TREE_MODE_FLAG:
        break;
    default:
        ZR_ASSERT_FAIL("Iterator mode not supported.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Iterator mode not supported.");
    }
    const uint32_t direction = it->direction == VD_BLOB_TREE_BACKWARD ? 1 : 0;
    // Sized once for the most sub-trees the tree can have, so that an index here equals the
    // sub-tree's number and one added later finds its slot ready.
    if (it->sub_iterators.empty())
        it->sub_iterators.assign(it->slots, nullptr);
    zr_block_t start;
    zr_block_set(&start, it->current_tag.data(), it->tag_length);
    vd_blob_tree_t *tree = it->tree;
    zr_errstack_t *error = nullptr;
    // The mutex covers the reads of sub_tree_count and sub_trees, and is given up while an
    // iterator is created. It is taken again before the loop condition reads the count once more,
    // so a sub-tree added in between is picked up in the same pass.
    zr_mutex_lock(tree->mutex);
    // reached carries over from step to step. With three sub-trees the first step leaves it at 3;
    // when a fourth is added, the next step creates only the iterator for slot 3, starting at
    // current_tag, so the newcomer joins where the merge stands and not at its beginning.
    for (; it->reached < tree->sub_tree_count && it->reached < it->slots; ++it->reached) {
        vd_blob_bplus_tree_t *sub_tree = tree->sub_trees[it->reached];
        // An empty place keeps a null slot and still counts as reached, so it is not tried again.
        // passed_over then reports it, which ends a complete walk and is skipped by a partial one.
        if (sub_tree == nullptr)
            continue;
        zr_mutex_unlock(tree->mutex);
        vd_blob_bplus_tree_iterator_t *s = nullptr;
        error = vd_blob_bplus_tree_iterator_create(sub_tree, style, direction, &start, log, &s);
        zr_mutex_lock(tree->mutex);
        // To a partial walk a sub-tree out of service is a gap and not a failure, so the error is
        // dropped and the loop goes on. In a complete walk, or with another code, the error stays
        // and the break leaves with the mutex held, to be released just below the loop.
        if (error != nullptr && partial(it) && is_again(error)) {
            zr_errstack_destroy(error);
            error = nullptr;
        }
        if (error != nullptr)
            break;
        it->sub_iterators[it->reached] = s;
    }
    zr_mutex_unlock(tree->mutex);
    if (error != nullptr) {
        // Half a set must not survive a failure: a later step would merge it as if the sub-trees
        // had all been asked.
        drop_sub_iterators(it);
        if (is_again(error) && partial(it))
            ZR_ASSERT_FAIL("Error stack must be NULL or can only contain VD_ERROR_AGAIN if a "
                           "complete set of BLOBs has been requested.");
    }
    return error;
}

// Kept apart from reaching the end: a sub-tree at its end has given all it had, while one passed
// over may hold tags nobody has seen.
bool passed_over(const vd_blob_bplus_tree_iterator_t *s) {
    return s == nullptr || vd_blob_bplus_tree_iterator_is_unavailable(s);
}

// The slot whose key comes next, or -1: none left, or (complete) a sub-tree missing.
int64_t choose(vd_blob_tree_iterator_t *it) {
    int64_t chosen = -1;
    const uint8_t *best = nullptr;
    for (uint32_t i = 0; i < it->reached; ++i) {
        vd_blob_bplus_tree_iterator_t *s = it->sub_iterators[i];
        if (passed_over(s)) {
            // One missing sub-tree is enough to stop a complete walk, since the tag that comes
            // next might be in it. merged_step looks at the slots again to tell this -1 from a
            // true end.
            if (!partial(it))
                return -1;
            continue;
        }
        if (vd_blob_bplus_tree_iterator_at_end(s))
            continue;
        const uint8_t *key = zr_block_get_address(vd_blob_bplus_tree_iterator_get_tag(s));
        const int order =
            best == nullptr ? 0 : vd_blob_tag_compare_bytes(key, best, it->tag_length);
        // The comparison is strict, so among equal tags the lowest slot wins. With keys 05, 03 and
        // 03 in slots 0 to 2, a forward walk goes from slot 0 to slot 1 and stays there, as 03 is
        // not below 03; a backward walk keeps slot 0.
        if (best == nullptr || (it->direction == VD_BLOB_TREE_FORWARD ? order < 0 : order > 0)) {
            best = key;
            chosen = i;
        }
    }
    return chosen;
}

// One header of the merge with the slot it came from, whichever the mode accepts.
zr_errstack_t *merged_step(vd_blob_tree_iterator_t *it, zr_log_t *log, vd_blob_header_t **out,
                           uint32_t *slot) {
    *out = nullptr;
    // Run at every step and not just the first, which is how sub-trees added during the walk get
    // in. When there is nothing new the loop inside ends at once.
    if (zr_errstack_t *error = make_sub_iterators(it, log))
        return error;
    zr_errstack_t *error = nullptr;
    vd_blob_header_t *header = nullptr;
    for (;;) {
        const int64_t c = choose(it);
        if (c < 0)
            break;
        vd_blob_bplus_tree_iterator_t *chosen = it->sub_iterators[c];
        const zr_block_t *key = vd_blob_bplus_tree_iterator_get_tag(chosen);
        // Comparisons and copies below take tag_length bytes from the key, so a key of another
        // length must not get past this point.
        if (zr_block_get_length(key) != it->tag_length) {
            ZR_ASSERT_FAIL("BLOB tags length mismatch.");
            return zr_errstack_create(VD_ERROR_INTERNAL, "BLOB tags length mismatch.");
        }
        it->candidate_tag.assign(zr_block_get_address(key),
                                 zr_block_get_address(key) + it->tag_length);
        // current_tag is both what vd_blob_tree_iterator_get_tag shows and the start for sub-trees
        // that join later. It moves for each candidate, including copies that accepts turns down
        // afterwards.
        it->current_tag = it->candidate_tag;
        // To yield a tag once, the other slots standing on it are moved on before the chosen one.
        // With tags 03, 03 and 05 in slots 0 to 2, slot 0 is chosen, slot 1 steps past 03 and slot
        // 2 stays, so the next choice no longer meets 03 in slot 1.
        if (it->mode == VD_BLOB_TREE_MODE_DATA) {
            for (uint32_t j = 0; j < it->reached && error == nullptr; ++j) {
                vd_blob_bplus_tree_iterator_t *s = it->sub_iterators[j];
                if (j == c || passed_over(s) || vd_blob_bplus_tree_iterator_at_end(s))
                    continue;
                if (vd_blob_tag_bytes_equal(
                        zr_block_get_address(vd_blob_bplus_tree_iterator_get_tag(s)),
                        it->candidate_tag.data(), it->tag_length))
                    error = vd_blob_bplus_tree_iterator_next(s, log);
            }
        }
        // The header has to be fetched before the chosen iterator moves, because it belongs to the
        // position being left. Both calls are skipped if moving the other slots failed.
        if (error == nullptr)
            error = vd_blob_bplus_tree_iterator_get_header(chosen, log, &header);
        if (error == nullptr)
            error = vd_blob_bplus_tree_iterator_next(chosen, log);
        if (error == nullptr) {
            *slot = static_cast<uint32_t>(c);
            break;
        }
        // The header may already be in hand when the move after it fails. It is given up here, so
        // that an error never goes out together with a header.
        if (header != nullptr)
            vd_blob_header_destroy(header);
        header = nullptr;
        if (!(partial(it) && is_again(error)))
            break;
        // This sub-tree left service: it is passed over from now on.
        zr_errstack_destroy(error);
        // The next round chooses afresh. This relies on the failed sub-tree iterator now reporting
        // itself unavailable, so that choose leaves it out and the loop comes to an end.
        error = nullptr;
    }
    if (error == nullptr) {
        // The iterator's own epoch is never refreshed. Once the tree's has moved away from it, a
        // complete walk keeps ending with VD_ERROR_AGAIN, and the caller has to start over with a
        // new iterator.
        bool incomplete = tree_epoch(it->tree) != it->corruption_epoch;
        // The slots need checking only when nothing was found: in a complete walk a header already
        // means that choose saw no slot missing.
        if (header == nullptr)
            for (uint32_t i = 0; i < it->reached && !incomplete; ++i)
                incomplete = passed_over(it->sub_iterators[i]);
        // A complete walk gives up a good header when the epoch has changed, as copies before it
        // may have been missed. A partial walk keeps the header.
        if (incomplete && !partial(it) && header != nullptr) {
            vd_blob_header_destroy(header);
            header = nullptr;
        }
        // At the end both kinds of walk report a gap. A partial walk over three sub-trees with one
        // out of service yields the copies of the other two, and then VD_ERROR_AGAIN instead of a
        // plain end.
        if (incomplete && header == nullptr)
            error = zr_errstack_create(VD_ERROR_AGAIN, "BLOB tree is temporarily unavailable.");
    }
    if (error != nullptr && header != nullptr)
        ZR_ASSERT_FAIL("Inconsistent return results");
    *out = header;
    return error;
}

// The one filter for both header and BLOB walks. Modes ALL, TAG and DATA fall to the default and
// leave out copies flagged cancelled or partial; FLAG looks at its own flag alone, so unfinished
// copies can come through there.
bool accepts(const vd_blob_tree_iterator_t *it, const vd_blob_header_t *header) {
    const bool unfinished = vd_blob_header_test_flag(header, VD_BLOB_FLAG_CANCELLED) ||
                            vd_blob_header_test_flag(header, VD_BLOB_FLAG_PARTIAL);
    switch (it->mode) {
    case VD_BLOB_TREE_MODE_CANCELLED:
        return unfinished;
    case VD_BLOB_TREE_MODE_FLAG:
        // The flag test is brought to 0 or 1 before comparing, so with a flag_value of 0 the
        // copies without the flag are the ones accepted.
        return (vd_blob_header_test_flag(header, it->flag) ? 1u : 0u) == it->flag_value;
    default:
        return !unfinished;
    }
}

// The next listed tag that has a stored copy, looked up by `find`; the end when the list is done.
template <typename Find>
zr_errstack_t *listed_step(vd_blob_tree_iterator_t *it, zr_log_t *log, Find find) {
    if (it->mode != VD_BLOB_TREE_MODE_LIST) {
        ZR_ASSERT_FAIL("Incorrect iterator mode.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Incorrect iterator mode.");
    }
    while (it->list_position < it->tag_list.size()) {
        // The position moves on before the lookup, so after an error the next call takes the
        // following tag and does not repeat the failed one.
        it->current_tag = it->tag_list[it->list_position++];
        bool found = false;
        if (zr_errstack_t *error = find(it->current_tag.data(), &found))
            return error;
        if (found) {
            ++it->visited;
            return nullptr;
        }
        // Two characters for each tag byte and one for the terminator, which pop_back then
        // removes: a 16-byte tag takes 33 characters and leaves 32.
        std::string text(2 * size_t(it->tag_length) + 1, '\0');
        vd_blob_tag_data_to_ascii(it->current_tag.data(), it->tag_length, text.data());
        text.pop_back();
        vd_blob_log(log, ZR_LOG_INFORMATION, nullptr,
                    "BLOB tree list iterator skipped missing BLOB: %s.", text.c_str());
    }
    return nullptr;
}

} // namespace

// The order matters: the guards are tested before the tree pointer is followed, so a damaged or
// destroyed iterator is reported before its other fields are used. Reading the tree's epoch takes
// the tree's mutex, and the tree must still exist.
void vd_blob_tree_iterator_check(const vd_blob_tree_iterator_t *iterator) {
    if (iterator == nullptr)
        ZR_ASSERT_FAIL("BLOB Iterator is NULL.");
    else if (iterator->head_guard != VD_BLOB_TREE_ITERATOR_HEAD)
        ZR_ASSERT_FAIL("BLOB Iterator MAG1.");
    else if (iterator->tail_guard != VD_BLOB_TREE_ITERATOR_TAIL)
        ZR_ASSERT_FAIL("BLOB Iterator MAG2.");
    else if (iterator->corruption_epoch >= (uint64_t{1} << 63))
        ZR_ASSERT_FAIL("BLOB iterator's corruption epoch out of bounds.");
    else if (iterator->corruption_epoch > tree_epoch(iterator->tree))
        ZR_ASSERT_FAIL("BLOB iterator's corruption epoch overtook BLOB tree's.");
    else if (iterator->direction != VD_BLOB_TREE_FORWARD &&
             iterator->direction != VD_BLOB_TREE_BACKWARD)
        ZR_ASSERT_FAIL("Invalid iterator direction.");
}

vd_blob_tree_iterator_t *vd_blob_tree_iterator_create(vd_blob_tree_t *tree, const void *start_tag,
                                                      vd_blob_lock_type_t lock_type) {
    return make(tree, start_tag, lock_type, VD_BLOB_TREE_MODE_ALL, VD_BLOB_TREE_FORWARD,
                VD_BLOB_TREE_COMPLETE);
}

vd_blob_tree_iterator_t *vd_blob_tree_cancelled_iterator_create(vd_blob_tree_t *tree,
                                                                vd_blob_lock_type_t lock_type) {
    return make(tree, nullptr, lock_type, VD_BLOB_TREE_MODE_CANCELLED, VD_BLOB_TREE_FORWARD,
                VD_BLOB_TREE_COMPLETE);
}

vd_blob_tree_iterator_t *vd_blob_tree_tag_iterator_create(vd_blob_tree_t *tree, const void *tag,
                                                          vd_blob_lock_type_t lock_type,
                                                          uint32_t direction) {
    return one_tag(tree, tag, lock_type, direction, VD_BLOB_TREE_COMPLETE);
}

vd_blob_tree_iterator_t *vd_blob_tree_tag_iterator_create_partial(vd_blob_tree_t *tree,
                                                                  const void *tag,
                                                                  vd_blob_lock_type_t lock_type,
                                                                  uint32_t direction) {
    return one_tag(tree, tag, lock_type, direction, VD_BLOB_TREE_PARTIAL);
}

vd_blob_tree_iterator_t *vd_blob_tree_data_iterator_create(vd_blob_tree_t *tree,
                                                           const void *start_tag,
                                                           vd_blob_lock_type_t lock_type) {
    return make(tree, start_tag, lock_type, VD_BLOB_TREE_MODE_DATA, VD_BLOB_TREE_FORWARD,
                VD_BLOB_TREE_COMPLETE);
}

vd_blob_tree_iterator_t *vd_blob_tree_flag_iterator_create(vd_blob_tree_t *tree,
                                                           const void *start_tag,
                                                           vd_blob_lock_type_t lock_type,
                                                           uint32_t flag, uint32_t flag_value) {
    // Tested before anything is allocated, so a bad flag leaves no iterator behind.
    vd_blob_header_check_flag(flag);
    vd_blob_tree_iterator_t *it = make(tree, start_tag, lock_type, VD_BLOB_TREE_MODE_FLAG,
                                       VD_BLOB_TREE_FORWARD, VD_BLOB_TREE_COMPLETE);
    it->flag = flag;
    // accepts compares with exactly 0 or 1, so another non-zero value, say 4, is stored as 1; left
    // as it was it would match no copy.
    it->flag_value = flag_value != 0 ? 1 : 0;
    return it;
}

vd_blob_tree_iterator_t *vd_blob_tree_journal_iterator_create(vd_blob_tree_t *tree,
                                                              vd_master_journal_t *journal,
                                                              const void *start_tag,
                                                              vd_blob_lock_type_t lock_type) {
    // A damaged journal may have lost tags: every tag of the tree stands in for its list.
    if (vd_master_journal_was_damaged(journal))
        return make(tree, nullptr, lock_type, VD_BLOB_TREE_MODE_DATA, VD_BLOB_TREE_FORWARD,
                    VD_BLOB_TREE_COMPLETE);
    vd_blob_tree_iterator_t *it = make(tree, start_tag, lock_type, VD_BLOB_TREE_MODE_LIST,
                                       VD_BLOB_TREE_FORWARD, VD_BLOB_TREE_COMPLETE);
    // A snapshot: the tags are copied into the iterator and the array is destroyed here, so tags
    // the journal opens later are not part of this walk.
    zr_array_t *tags = vd_master_journal_get_open_blobs(journal);
    for (uint32_t i = 0; i < zr_array_count(tags); ++i) {
        const auto *tag = static_cast<const vd_blob_tag_t *>(zr_array_get(tags, i));
        // A tag of another width names no BLOB of this tree.
        if (vd_blob_tag_get_width(tag) == it->tag_length)
            it->tag_list.emplace_back(tag->data, tag->data + it->tag_length);
    }
    zr_array_destroy(tags);
    return it;
}

// A list walk looks each tag up in the tree, while the other modes merge the sub-trees and filter
// with accepts. An accepted header passes to the caller, who must destroy it; rejected ones are
// destroyed here. sub_tree is written without a test, so it must not be NULL.
zr_errstack_t *vd_blob_tree_iterator_next_header_in(vd_blob_tree_iterator_t *iterator,
                                                    zr_log_t *log, vd_blob_header_t **header,
                                                    uint32_t *sub_tree) {
    vd_blob_tree_iterator_check(iterator);
    if (header == nullptr) {
        ZR_ASSERT_FAIL("BLOB header handle is NULL.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB header handle is NULL.");
    }
    *header = nullptr;
    *sub_tree = 0;
    if (iterator->mode == VD_BLOB_TREE_MODE_LIST)
        return listed_step(iterator, log, [&](const uint8_t *tag, bool *found) {
            // The lookup writes straight into the caller's header and sub_tree; found only tells
            // listed_step whether to stop or go on to the next tag.
            zr_errstack_t *error =
                vd_blob_tree_find_header(iterator->tree, tag, VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE,
                                         log, nullptr, sub_tree, header);
            *found = *header != nullptr;
            return error;
        });
    for (;;) {
        vd_blob_header_t *h = nullptr;
        if (zr_errstack_t *error = merged_step(iterator, log, &h, sub_tree))
            return error;
        if (h == nullptr)
            return nullptr;
        if (accepts(iterator, h)) {
            *header = h;
            // Only what is handed out counts as visited; copies that were filtered out do not.
            ++iterator->visited;
            return nullptr;
        }
        vd_blob_header_destroy(h);
    }
}

zr_errstack_t *vd_blob_tree_iterator_next_header(vd_blob_tree_iterator_t *iterator, zr_log_t *log,
                                                 vd_blob_header_t **header) {
    uint32_t sub_tree = 0;
    return vd_blob_tree_iterator_next_header_in(iterator, log, header, &sub_tree);
}

// Walks as the header form does, but opens each accepted copy under the iterator's lock type. The
// caller owns the BLOB it receives. A copy that vanished or no longer fits the mode is skipped, so
// one call may go through many candidates.
zr_errstack_t *vd_blob_tree_iterator_next(vd_blob_tree_iterator_t *iterator, zr_log_t *log,
                                          vd_blob_t **blob) {
    vd_blob_tree_iterator_check(iterator);
    if (blob == nullptr) {
        ZR_ASSERT_FAIL("BLOB handle is NULL.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB handle is NULL.");
    }
    *blob = nullptr;
    vd_blob_tree_t *tree = iterator->tree;
    if (iterator->mode == VD_BLOB_TREE_MODE_LIST)
        return listed_step(iterator, log, [&](const uint8_t *tag, bool *found) {
            zr_errstack_t *error =
                vd_blob_tree_open_blob(tree, tag, iterator->lock_type, VD_BLOB_USABLE,
                                       VD_BLOB_TREE_COMPLETE, log, nullptr, blob);
            *found = *blob != nullptr;
            return error;
        });
    for (;;) {
        vd_blob_header_t *header = nullptr;
        uint32_t slot = 0;
        if (zr_errstack_t *error = merged_step(iterator, log, &header, &slot))
            return error;
        if (header == nullptr)
            return nullptr;
        if (!accepts(iterator, header)) {
            vd_blob_header_destroy(header);
            continue;
        }
        vd_blob_bplus_tree_t *sub_tree = nullptr;
        {
            // merged_step gives only the slot number, so the sub-tree pointer is read again under
            // the mutex that guards the array.
            zr_mutex_hold hold(tree->mutex);
            if (slot < tree->sub_tree_count)
                sub_tree = tree->sub_trees[slot];
        }
        if (sub_tree == nullptr) {
            vd_blob_header_destroy(header);
            ZR_ASSERT_FAIL("Impossible to have NULL sub-tree with valid BLOB store.");
            return zr_errstack_create(VD_ERROR_PROGRAM,
                                      "Impossible to have NULL sub-tree with valid BLOB store.");
        }
        vd_blob_t *b = nullptr;
        zr_errstack_t *error = vd_blob_open(iterator->settings, iterator->statistics, tree->space,
                                            iterator->lock_type, sub_tree, header, log, &b);
        // The header serves only to open the BLOB and is released before the result is looked at,
        // so none of the paths below has to do it.
        vd_blob_header_destroy(header);
        if (error != nullptr && b != nullptr)
            ZR_ASSERT_FAIL("Inconsistent error stack and BLOB object.");
        if (error != nullptr && zr_errstack_get_code(error) == VD_ERROR_NOT_FOUND) {
            // Deleted since the index named it.
            zr_errstack_destroy(error);
            continue;
        }
        if (error != nullptr)
            return error;
        // The first test used the header found through the index, and the copy may have changed
        // before it was opened. The opened BLOB's own header decides, and a BLOB that fails is
        // destroyed before the walk goes on.
        if (!accepts(iterator, vd_blob_get_header(b))) {
            vd_blob_destroy(b);
            continue;
        }
        *blob = b;
        ++iterator->visited;
        return nullptr;
    }
}

// An estimate for the whole walk, taken from totals and not from the merge, so it need not match
// the visited count. With five listed tags, two of them without a stored copy, this gives 5 while
// visited ends at 3.
uint64_t vd_blob_tree_iterator_get_count(vd_blob_tree_iterator_t *iterator) {
    vd_blob_tree_iterator_check(iterator);
    switch (iterator->mode) {
    case VD_BLOB_TREE_MODE_ALL:
        return vd_blob_tree_count_blobs(iterator->tree);
    case VD_BLOB_TREE_MODE_DATA: {
        const int64_t n = vd_statistics_get(iterator->statistics, VD_STAT_DATA_BLOBS);
        // The statistic is signed and may read below zero; converted as it is, -1 would become a
        // huge unsigned count.
        return n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    case VD_BLOB_TREE_MODE_LIST:
        return iterator->tag_list.size();
    default:
        ZR_ASSERT_FAIL("Unsupported iterator mode.");
        return 0;
    }
}

uint64_t vd_blob_tree_iterator_get_visited(const vd_blob_tree_iterator_t *iterator) {
    vd_blob_tree_iterator_check(iterator);
    return iterator->visited;
}

vd_blob_tree_t *vd_blob_tree_iterator_get_tree(const vd_blob_tree_iterator_t *iterator) {
    vd_blob_tree_iterator_check(iterator);
    return iterator->tree;
}

// Points into the iterator itself: the bytes change with the next step and are gone after destroy,
// so a caller that wants to keep the tag must copy it. Before the first step it is the start tag.
const uint8_t *vd_blob_tree_iterator_get_tag(const vd_blob_tree_iterator_t *iterator) {
    vd_blob_tree_iterator_check(iterator);
    return iterator->current_tag.data();
}

uint32_t vd_blob_tree_iterator_get_tag_width(const vd_blob_tree_iterator_t *iterator) {
    vd_blob_tree_iterator_check(iterator);
    return iterator->tag_length;
}

// NULL is accepted and ignored. The check reads the tree's epoch, so an iterator has to be
// destroyed before its tree.
void vd_blob_tree_iterator_destroy(vd_blob_tree_iterator_t *iterator) {
    if (iterator == nullptr)
        return;
    vd_blob_tree_iterator_check(iterator);
    drop_sub_iterators(iterator);
    // The dead values replace the live ones just before the memory is given back, so they can
    // never pass for a live iterator in vd_blob_tree_iterator_check.
    iterator->head_guard = VD_BLOB_TREE_ITERATOR_HEAD_DEAD;
    iterator->tail_guard = VD_BLOB_TREE_ITERATOR_TAIL_DEAD;
    delete iterator;
}
