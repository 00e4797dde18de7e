// Resizing the index to the size settings: every cycle written back and unloaded, the disk cache
// folded into index_data.dat, then growth by splitting the shallowest cycles, or a reorder into
// canonical order and a shrink that merges the last cycles into their siblings. index_tree.dat is
// removed before index_data.dat changes and saved again at the end, so that a crash in between
// rebuilds the tree from the cycle headers rather than loading one that no longer fits them.
#include "engine/index/vd_index.h"

#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_queue.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Caps how many cycles the reorder and the disk cache merge hold in memory at once; 5000 cycles go
// in batches of 2048, 2048 and 904.
constexpr uint32_t run_limit = 2048;
// Marks errors that mean the tree's shape does not allow a merge yet. vd_index_shrink turns this
// code into a warning and success, so a real failure must not carry it.
constexpr uint32_t not_yet_code = 7;

// For steps that run even after a failure, such as closing an array: their error counts only when
// none is held already.
void keep(zr_errstack_t **first, zr_errstack_t *next) {
    *first = zr_errstack_keep_first(*first, next);
}

// The setting is held to 1..255. Creating, opening and deleting the arrays all take the count from
// here, since they must agree on the number of files.
uint32_t file_count(const vd_index_t *index) {
    int64_t n = vd_settings_get(index->settings, VD_SETTING_INDEX_FILE_COUNT);
    return n < 1 ? 1 : static_cast<uint32_t>(std::min<int64_t>(n, 255));
}

// Holds the address of the caller's error, not its value, so the destructor reports the error as
// it stands when the scope ends. The error must therefore be declared before the scope.
struct progress_scope {
    zr_progress_t *p;
    zr_errstack_t **error;
    ~progress_scope() {
        vd_progress_finish(p, *error);
        vd_progress_destroy(p);
    }
};

// A cycle can go when its header agrees with its tree leaf and the leaf is on the deepest level.
zr_errstack_t *check_removable(vd_index_tree_t *tree, vd_cycle_t *cycle, bool deepest) {
    uint32_t c = vd_cycle_get_number(cycle);
    // Prefix and depth must both match, because the merge changes the cycle and its leaf together
    // and would carry a disagreement further.
    if (vd_index_tree_get_hash_mask(tree, c) != vd_cycle_get_prefix(cycle) ||
        vd_index_tree_get_mask_bits(tree, c) != vd_cycle_get_mask_bits(cycle))
        return zr_errstack_create(not_yet_code,
                                  "Index tree cycle is out-of-sync with index cycle.");
    // Asked of the cycle to be removed but not of its sibling, which is only compared with its
    // leaf.
    if (deepest && !vd_index_tree_cycle_is_deepest(tree, c))
        return zr_errstack_create(not_yet_code, "The last cycle in the index is not the deepest.");
    return nullptr;
}

// One shrink pass: the last k cycles merged into their siblings. The siblings are written and
// synced before index_data.dat is cut, so that no crash or failure loses what the removed cycles
// held. A pass that stops part way keeps the merges it made.
zr_errstack_t *remove_last_cycles(vd_index_t *index, zr_log_t *log, vd_cycle_buffer_t *removed,
                                  vd_cycle_buffer_t *siblings, uint32_t k) {
    uint32_t c = vd_index_tree_get_cycle_count(index->tree);
    // k equal to the count is refused as well, so one cycle at least stays and has somewhere to
    // take the others' entries.
    if (k >= c) {
        ZR_ASSERT_FAIL("Invalid run size.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid run size.");
    }
    // With 100 cycles and k = 8 the run is cycles 92 to 99, and cycle n lies in slot n - 92 of the
    // removed buffer.
    uint32_t first = c - k;
    // Passes write through index->array and not through this buffer, so anything it still holds
    // from before may differ from the file.
    vd_buffered_disk_array_drop_buffer(index->buffered);
    zr_errstack_t *error =
        vd_cycle_read_many(index->buffered, log, index->stats, index->settings, removed, first, k);
    if (error != nullptr)
        return error;
    std::unordered_map<uint32_t, uint32_t> slots; // sibling number -> slot of the second buffer
    // The headers the cycles had when the pass began.
    std::unordered_map<uint32_t, std::pair<uint32_t, uint64_t>> original;
    for (uint32_t i = 0; i < k; ++i) {
        vd_cycle_t *cycle = vd_cycle_buffer_get(removed, i);
        original[first + i] = {vd_cycle_get_mask_bits(cycle), vd_cycle_get_prefix(cycle)};
    }
    uint32_t merged = 0;
    int lost = 0;
    // Runs from the highest number down, as the tree can only give up its last cycle. A break
    // therefore leaves the removed cycles as one block at the end of the file, which a single
    // truncate can cut.
    for (uint32_t r = c; r-- > first;) {
        vd_cycle_t *gone = vd_cycle_buffer_get(removed, r - first);
        if ((error = check_removable(index->tree, gone, true)) != nullptr)
            break;
        uint32_t s = vd_index_tree_get_sibling_cycle(index->tree, r);
        // The sibling must have a lower number than r: everything from r up is going or already
        // gone, so entries moved there would be lost.
        if (s == VD_INDEX_TREE_NO_CYCLE || s >= r) {
            error = zr_errstack_create(not_yet_code, "Invalid sibling cycle number.");
            break;
        }
        vd_cycle_t *sibling = nullptr;
        // A sibling before the run is read once and then kept in memory. Should a later merge
        // reach it again, it must find the entries it has already taken, which are not on disk
        // yet. Each merge adds one slot at most, so k slots are enough.
        if (s < first) {
            auto at = slots.find(s);
            if (at == slots.end()) {
                auto slot = static_cast<uint32_t>(slots.size());
                sibling = vd_cycle_buffer_get(siblings, slot);
                if ((error = vd_cycle_read(index->array, log, index->stats, index->settings,
                                           sibling, s)) != nullptr)
                    break;
                // Entered only after the read succeeded, so a slot with a failed read is never
                // written back.
                slots.emplace(s, slot);
                original[s] = {vd_cycle_get_mask_bits(sibling), vd_cycle_get_prefix(sibling)};
            } else {
                sibling = vd_cycle_buffer_get(siblings, at->second);
            }
        } else {
            // The sibling is itself in the run and was read with it: for first = 92 and s = 93 it
            // is slot 1. It may take entries here and be removed in a later turn, passing them on.
            sibling = vd_cycle_buffer_get(removed, s - first);
        }
        if ((error = check_removable(index->tree, sibling, false)) != nullptr)
            break;
        int loss = 0;
        vd_cycle_merge(sibling, gone, log, index->settings, &index->random,
                       vd_index_tree_get_split_threshold(index->tree, s), &loss);
        // One lossy merge is enough to mark the whole pass; later merges without loss do not clear
        // it.
        lost |= loss;
        if (vd_index_tree_merge_last_cycle(index->tree, sibling, gone) != s) {
            ZR_ASSERT_FAIL("Cycle numbers do not match!");
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle numbers do not match!");
            break;
        }
        ++merged;
    }
    // The state is set before any cycle of this pass is written, and only when it is still 0, so
    // repeated passes do not set it again.
    if (lost && index->states != nullptr &&
        vd_states_get(index->states, VD_STATES_HAS_SIFTED_INDEX) == 0)
        vd_states_set(index->states, VD_STATES_HAS_SIFTED_INDEX, 1);
    // Without a merge neither the tree nor the file has changed, so there is nothing to write or
    // cut.
    if (merged == 0)
        return error;
    // The cycles that stay and took entries: the siblings outside the run and the run's
    // cycles that were not removed. They go to disk first under the headers they had, then
    // the file is cut, then they get their merged headers. A crash at any point leaves headers
    // that do not overlap: the rebuild from them moves a sibling whose partner is gone up to
    // the merged range, and no entry is dropped as misplaced.
    std::vector<vd_cycle_t *> kept;
    for (uint32_t i = 0; i < slots.size(); ++i)
        kept.push_back(vd_cycle_buffer_get(siblings, i));
    // Removal went from the top, so the cycles that stay are the lowest slots: with k = 8 and 5
    // merged, slots 0 to 2, which are cycles 92 to 94.
    for (uint32_t i = 0; i < k - merged; ++i)
        kept.push_back(vd_cycle_buffer_get(removed, i));
    std::vector<std::pair<uint32_t, uint64_t>> merged_headers;
    // Sets each merged header aside and puts the old one back for the first write. merged_headers
    // is matched to kept by position, so the order of kept must not change after this.
    for (vd_cycle_t *cycle : kept) {
        merged_headers.emplace_back(vd_cycle_get_mask_bits(cycle), vd_cycle_get_prefix(cycle));
        auto at = original.find(vd_cycle_get_number(cycle));
        if (at != original.end()) {
            vd_cycle_set_mask_bits(cycle, at->second.first);
            vd_cycle_set_prefix(cycle, at->second.second);
        }
    }
    // Called twice, with the old headers and then with the merged ones. The sync belongs to it,
    // since the truncate may only follow once the moved entries are durable.
    auto write_kept = [&]() -> zr_errstack_t * {
        for (vd_cycle_t *cycle : kept)
            if (zr_errstack_t *e = vd_cycle_write(index->array, log, index->stats, cycle))
                return e;
        return vd_disk_array_sync_files(log, index->array);
    };
    zr_errstack_t *write = write_kept();
    uint64_t released = 0;
    // Skipped when the first write failed, as the removed cycles on disk are then still the only
    // durable copy of their entries. With 100 cycles and 5 merged, 95 remain.
    if (write == nullptr)
        write =
            vd_timed_disk_array_truncate(index->stats, log, index->array, c - merged, &released);
    if (write == nullptr) {
        // The cut is synced by itself before the merged headers are written. Otherwise a crash
        // could leave a widened sibling beside the removed cycle whose range it now covers.
        vd_index_count_disk(index->stats, log, -static_cast<int64_t>(released));
        write = vd_disk_array_sync_files(log, index->array);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        vd_cycle_set_mask_bits(kept[i], merged_headers[i].first);
        vd_cycle_set_prefix(kept[i], merged_headers[i].second);
    }
    if (write == nullptr)
        write = write_kept();
    vd_buffered_disk_array_drop_buffer(index->buffered);
    // Done even when the write failed, because the tree has already lost these cycles and the
    // cache must keep the same count.
    for (uint32_t i = 0; i < merged; ++i)
        vd_index_cache_remove_last_cycle(index->cache);
    for (auto [s, slot] : slots) {
        (void)slot;
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle_number(index, s, &lock);
        // The merge went past the cache, so the entry's count is taken from the tree again, under
        // the cycle's lock.
        lock.entry->entry_count = vd_index_tree_get_entry_count(index->tree, s);
        vd_index_unlock_cycle(index, log, &lock);
    }
    // A failed write outranks the reason the merging stopped. Were a not_yet_code error returned
    // instead, vd_index_shrink would report success over a disk failure.
    if (write != nullptr) {
        zr_errstack_destroy(error);
        return write;
    }
    return error;
}

// Copies every cycle to its canonical position in the new array.
zr_errstack_t *write_ordered(vd_index_t *index, zr_log_t *log, zr_disk_array_t *target,
                             std::vector<vd_index_tree_list_entry_t> list) {
    auto n = static_cast<uint32_t>(list.size());
    uint32_t batch = std::min(n, run_limit);
    vd_cycle_buffer_t *buffer = nullptr;
    zr_errstack_t *error =
        vd_cycle_buffer_create(log, "index reorder buffer", index->settings, batch, &buffer);
    if (error != nullptr)
        return error;
    zr_progress_t *p = vd_progress_create(log, "Writing ordered index", n, index->progress_parent);
    progress_scope scope{p, &error};
    // Sorted by present number, so that entry i describes cycle i and the old array is read from
    // front to back. The list is a copy, and the caller's order is not disturbed.
    std::sort(list.begin(), list.end(),
              [](const auto &a, const auto &b) { return a.cycle < b.cycle; });
    vd_buffered_disk_array_drop_buffer(index->buffered);
    for (uint32_t first = 0; error == nullptr && first < n; first += batch) {
        uint32_t count = std::min(batch, n - first);
        error = vd_cycle_read_many(index->buffered, log, index->stats, index->settings, buffer,
                                   first, count);
        for (uint32_t i = 0; error == nullptr && i < count; ++i) {
            // Holds only when the list names each cycle once without a gap; a duplicate or missing
            // number would send a cycle to the wrong place.
            if (list[first + i].cycle != first + i) {
                ZR_ASSERT_FAIL("Don't have correct cycle map record.");
                error =
                    zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Don't have correct cycle map record.");
                break;
            }
            // An entry with cycle 5 and canonical 2 turns the cycle read from position 5 into
            // number 2, and so it is written at position 2 of the new array.
            vd_cycle_set_number(vd_cycle_buffer_get(buffer, i), list[first + i].canonical);
        }
        if (error == nullptr)
            error = vd_cycle_write_buffer_in_order(target, log, index->stats, buffer, count);
        // Cancelling is harmless to the index here: only the new array has been written, and the
        // old one is untouched.
        if (error == nullptr)
            error = vd_progress_update_check_cancel(p, first + count, log);
    }
    vd_cycle_buffer_destroy(buffer);
    return error;
}

// Writes a full second array under the name with "_reorder" and gives up the old one only when the
// new one is complete and synced. The cycles must be unloaded first, as they are read from disk
// and the cache entries change their meaning at the end.
zr_errstack_t *reorder(vd_index_t *index, zr_log_t *log, const zr_array_t *list_array) {
    std::string name(zr_rope_text(index->data_name), zr_rope_length(index->data_name));
    std::string directory(zr_rope_text(index->directory), zr_rope_length(index->directory));
    std::string reorder_name = name + "_reorder";
    // The whole present size is needed, since both arrays exist side by side until the old one is
    // deleted. The check comes before any file is created.
    uint64_t needed = vd_disk_array_size_bytes(index->array), free_bytes = 0;
    vd_index_free_space_function_t free_space =
        index->free_space != nullptr ? index->free_space : zr_filesystem_free_space;
    if (zr_errstack_t *error = free_space(directory.c_str(), &free_bytes))
        return error;
    if (free_bytes < needed)
        return zr_errstack_create(10007,
                                  "Only %llu bytes are available at %s, but reordering the index "
                                  "requires at least %llu bytes.",
                                  static_cast<unsigned long long>(free_bytes), directory.c_str(),
                                  static_cast<unsigned long long>(needed));
    uint32_t n = vd_index_tree_get_cycle_count(index->tree);
    uint32_t files = file_count(index);
    int64_t run = vd_settings_get(index->settings, VD_SETTING_INDEX_FILE_CYCLES_PER_RUN);
    uint32_t cycle_size = vd_cycle_size(index->settings);
    uint32_t created = 0, changed = 0;
    // Name, file count, run length and cycle size must be the same here and in the open below,
    // because together they decide where a cycle lies.
    zr_errstack_t *error = vd_timed_disk_array_create(
        index->stats, log, reorder_name.c_str(), ".dat", files,
        run < 1 ? 1 : static_cast<uint64_t>(run), cycle_size, n, &created);
    if (error != nullptr)
        return error;
    // Widened before the multiplication, as the size of an index can exceed 32 bits.
    int64_t bytes = int64_t{n} * cycle_size;
    vd_index_count_disk(index->stats, log, bytes);
    zr_disk_array_t *target = nullptr;
    error = vd_timed_disk_array_open(
        index->stats, log, &target, reorder_name.c_str(), ".dat", files, 0,
        run < 1 ? 1 : static_cast<uint64_t>(run), cycle_size,
        static_cast<uint32_t>(
            std::max<int64_t>(0, vd_settings_get(index->settings, VD_SETTING_INDEX_FILE_GROWTH))),
        vd_settings_get(index->settings, VD_SETTING_DIRECT_IO) == 1 ? 1 : 0, &changed);
    std::vector<vd_index_tree_list_entry_t> list;
    for (uint32_t i = 0; i < zr_array_count(list_array); ++i)
        list.push_back(*static_cast<const vd_index_tree_list_entry_t *>(
            zr_array_get(const_cast<zr_array_t *>(list_array), i)));
    if (error == nullptr)
        error = write_ordered(index, log, target, list);
    if (error == nullptr)
        error = vd_disk_array_sync_files(log, target);
    // The new array's name is durable before the old array goes.
    if (error == nullptr)
        error = vd_wrapper_sync_directory(index->stats, log, true, directory.c_str());
    // Closed after a failure too, but a close error does not replace the earlier one. The target
    // is null when the open failed.
    if (target != nullptr)
        keep(&error, vd_timed_disk_array_close(index->stats, log, target));
    // Takes off what was added for the second copy, on success and on failure alike. The bytes
    // counted for the old array stay and stand for the new one after the swap.
    vd_index_count_disk(index->stats, log, -bytes);
    // Up to this return the old array and the tree in memory still belong together, so a failure
    // leaves the index in its former order.
    if (error != nullptr)
        return error;
    // From here the old array goes: the tree file describes it and must not outlive it.
    if ((error = vd_index_drop_tree_file(index, log)) != nullptr)
        return error;
    vd_index_close_data_array(index, log, &error);
    if (error == nullptr)
        error = vd_timed_disk_array_delete(index->stats, log, name.c_str(), ".dat", files);
    uint32_t exists = 0;
    // The file check must come after the delete and before the open; no rename is done in this
    // function itself.
    if (error == nullptr)
        error = vd_index_check_data_files(index, log, &exists);
    if (error == nullptr)
        error = vd_index_open_data_array(index, log, &changed);
    if (error != nullptr)
        return error;
    // The tree takes its new numbers only once the new array is open; until then its numbers are
    // those of the old array.
    vd_index_tree_renumber(index->tree, list_array);
    for (uint32_t c = 0; c < n; ++c) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle_number(index, c, &lock);
        // Cache entries go by cycle number, and number c now names a different cycle, so the count
        // and the split threshold are both taken from the renumbered tree.
        lock.entry->entry_count = vd_index_tree_get_entry_count(index->tree, c);
        lock.entry->split_threshold = vd_index_tree_get_split_threshold(index->tree, c);
        vd_index_unlock_cycle(index, log, &lock);
    }
    return vd_index_tree_save(index->tree, log, 0);
}

} // namespace

zr_errstack_t *vd_index_unload_cycles(vd_index_t *index, zr_log_t *log) {
    vd_index_check(index);
    uint32_t n = vd_index_get_cycle_count(index);
    // No disk cache is given to the context, so the pending changes go into the cycles themselves
    // rather than into records.
    vd_cycle_context_t x = vd_index_context(index, nullptr);
    zr_errstack_t *error = nullptr;
    for (uint32_t c = 0; error == nullptr && c < n; ++c) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle_number(index, c, &lock);
        // A cycle is unloaded only after its save succeeded; a failed one keeps its changes in
        // memory. The lock is released either way.
        error = vd_cycle_cache_save(lock.entry, &x);
        if (error == nullptr && lock.entry->loaded)
            vd_cycle_cache_unload(lock.entry);
        vd_index_unlock_cycle(index, log, &lock);
    }
    if (error == nullptr)
        error = vd_disk_array_sync_files(log, index->array);
    // Cleared after a failure as well, since the cycles before the failing one have already left
    // memory.
    __atomic_store_n(&index->loaded, 0, __ATOMIC_RELEASE);
    return error;
}

// Applying a record consumes it in memory only. After an error or a cancel the commit is not
// reached, and the cache file stays on disk.
zr_errstack_t *vd_index_merge_disk_cache(vd_index_t *index, zr_log_t *log) {
    vd_index_check(index);
    if (index->disk_cache == nullptr || vd_index_disk_cache_is_empty(index->disk_cache))
        return nullptr;
    uint32_t n = vd_index_get_cycle_count(index);
    uint32_t batch = std::min(n, run_limit);
    vd_cycle_buffer_t *buffer = nullptr;
    zr_errstack_t *error = vd_cycle_buffer_create(log, "index disk cache merge buffer",
                                                  index->settings, batch, &buffer);
    if (error != nullptr)
        return error;
    {
        zr_progress_t *p =
            vd_progress_create(log, "Merging disk cache into index", n, index->progress_parent);
        progress_scope scope{p, &error};
        vd_buffered_disk_array_drop_buffer(index->buffered);
        for (uint32_t first = 0; error == nullptr && first < n; first += batch) {
            uint32_t count = std::min(batch, n - first);
            error = vd_cycle_read_many(index->buffered, log, index->stats, index->settings, buffer,
                                       first, count);
            uint32_t changed = 0;
            for (uint32_t i = 0; error == nullptr && i < count; ++i) {
                uint32_t applied = 0;
                error = vd_index_disk_cache_apply_to_cycle(
                    index->disk_cache, log, vd_cycle_buffer_get(buffer, i), &applied);
                // Gathered over the batch: one changed cycle causes all count cycles to be
                // written, while a batch without changes costs only the read.
                changed |= applied;
            }
            if (error == nullptr && changed)
                error =
                    vd_cycle_write_many(index->buffered, log, index->stats, buffer, first, count);
            if (error == nullptr)
                error = vd_progress_update_check_cancel(p, first + count, log);
        }
    }
    vd_cycle_buffer_destroy(buffer);
    // The buffered writes are flushed first and the files synced after that; the other way round,
    // the last batch could miss the sync.
    if (error == nullptr)
        error = vd_buffered_disk_array_sync(log, index->buffered);
    if (error == nullptr)
        error = vd_disk_array_sync_files(log, index->array);
    // Every record is in the synced cycles now: the file goes.
    if (error == nullptr)
        error = vd_index_disk_cache_commit(index->disk_cache, log);
    return error;
}

zr_errstack_t *vd_index_grow(vd_index_t *index, zr_log_t *log, uint64_t size, uint64_t target) {
    vd_index_check(index);
    if (target <= size) {
        ZR_ASSERT_FAIL("Can't grow to a smaller size.");
        return nullptr;
    }
    uint64_t cycle_size = vd_cycle_size(index->settings);
    // Rounds down to whole cycles, each split adding one: room for 10.5 more cycles gives 10
    // splits. The check above also keeps the unsigned subtraction from wrapping.
    uint64_t count = (target - size) / cycle_size;
    char from[32], to[32];
    VD_LOG(log, ZR_LOG_NOTICE, "Growing index from %s to %s.",
           misc_int64_to_text(int64_t(size), from), misc_int64_to_text(int64_t(target), to));
    zr_errstack_t *error = nullptr;
    zr_progress_t *p = vd_progress_create(log, "Growing index", count, index->progress_parent);
    zr_queue_t *queue = zr_queue_create(sizeof(uint32_t));
    uint64_t done = 0;
    vd_cycle_context_t x = vd_index_context(index, index->disk_cache);
    {
        progress_scope scope{p, &error};
        for (; error == nullptr && done < count; ++done) {
            // Cycles made by splits wait for the next filling, so one branch is not split over and
            // over. With four leaves on one level and six splits to make, the first filling serves
            // four and the second two.
            if (zr_queue_count(queue) == 0) {
                zr_mutex_hold hold(index->mutex);
                vd_index_tree_queue_leaves(index->tree, queue);
            }
            uint32_t c = 0;
            zr_queue_pop(queue, &c);
            vd_cycle_lock_t lock{};
            vd_index_lock_cycle_number(index, c, &lock);
            vd_cycle_t *cycle = nullptr;
            error = vd_cycle_cache_check_out(lock.entry, &x, &cycle);
            if (error == nullptr) {
                // The index mutex is taken inside the cycle's lock, and the filling above lets it
                // go before a cycle is locked. Keep that order, or two threads could block each
                // other.
                zr_mutex_hold hold(index->mutex);
                uint32_t before = vd_index_tree_get_cycle_count(index->tree);
                error = vd_index_split_cycle(index, log, lock.entry, cycle);
                // A split that reports no error but adds no cycle is made an error, otherwise the
                // loop would count growth that did not happen.
                if (error == nullptr && vd_index_tree_get_cycle_count(index->tree) == before)
                    error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Index cycle did not split.");
            }
            vd_index_unlock_cycle(index, log, &lock);
            if (error == nullptr)
                error = vd_progress_update_check_cancel(p, done + 1, log);
        }
    }
    zr_queue_destroy(queue);
    // The loop still adds one to done before it sees the error, so the round that failed is taken
    // off again.
    VD_LOG(log, ZR_LOG_DEBUG, "Grew %llu cycles.",
           static_cast<unsigned long long>(error == nullptr ? done : done - 1));
    return error;
}

zr_errstack_t *vd_index_shrink(vd_index_t *index, zr_log_t *log, uint64_t size, uint64_t target) {
    vd_index_check(index);
    if (target >= size) {
        ZR_ASSERT_FAIL("Can't shrink to a bigger size.");
        return nullptr;
    }
    uint64_t cycle_size = vd_cycle_size(index->settings);
    uint64_t count = (size - target) / cycle_size;
    char from[32], to[32];
    VD_LOG(log, ZR_LOG_NOTICE, "Shrinking index from %s to %s.",
           misc_int64_to_text(int64_t(size), from), misc_int64_to_text(int64_t(target), to));
    // The pass follows the number of files, for example 1023 cycles with 3 files, and is then
    // limited to the cycles to remove so that the buffers are no larger than needed.
    uint32_t pass = std::max<uint32_t>(1, misc_round_down(1024, file_count(index)));
    pass = static_cast<uint32_t>(std::min<uint64_t>(pass, count));
    vd_cycle_buffer_t *removed = nullptr, *siblings = nullptr;
    zr_errstack_t *error =
        vd_cycle_buffer_create(log, "index shrink buffer", index->settings, pass, &removed);
    if (error == nullptr)
        error =
            vd_cycle_buffer_create(log, "index sibling buffer", index->settings, pass, &siblings);
    uint64_t done = 0;
    if (error == nullptr) {
        zr_progress_t *p =
            vd_progress_create(log, "Shrinking index", count, index->progress_parent);
        progress_scope scope{p, &error};
        while (error == nullptr && done < count) {
            // The last pass takes what is left: 2500 cycles go as 1024, 1024 and 452.
            auto k = static_cast<uint32_t>(std::min<uint64_t>(pass, count - done));
            uint32_t before = vd_index_tree_get_cycle_count(index->tree);
            error = remove_last_cycles(index, log, removed, siblings, k);
            // Counted from the tree and not from k, as a pass that stops part way still keeps some
            // merges.
            done += before - vd_index_tree_get_cycle_count(index->tree);
            if (error == nullptr)
                error = vd_progress_update_check_cancel(p, done, log);
        }
    }
    if (removed != nullptr)
        vd_cycle_buffer_destroy(removed);
    if (siblings != nullptr)
        vd_cycle_buffer_destroy(siblings);
    // The merges made so far are complete on disk, so the index is valid but larger than asked.
    // The caller gets success and can shrink further in a later resize.
    if (error != nullptr && zr_errstack_get_code(error) == not_yet_code) {
        VD_LOG(log, ZR_LOG_WARNING, "Index is not yet ordered properly. Shrinking aborted.");
        zr_errstack_destroy(error);
        error = nullptr;
    }
    if (error == nullptr)
        VD_LOG(log, ZR_LOG_DEBUG, "Shrunk %llu cycles.", static_cast<unsigned long long>(done));
    return error;
}

// An index already in canonical order is left alone, which saves the second array's disk space and
// a full copy.
zr_errstack_t *vd_index_order(vd_index_t *index, zr_log_t *log) {
    vd_index_check(index);
    int ordered = 0;
    zr_array_t *list = vd_index_tree_list_cycles(index->tree, &ordered);
    zr_errstack_t *error = nullptr;
    if (ordered)
        VD_LOG(log, ZR_LOG_NOTICE, "The index is already ordered.");
    else if ((error = reorder(index, log, list)) != nullptr)
        zr_errstack_add(error, "Error reordering index cycles.");
    zr_array_destroy(list);
    return error;
}

zr_errstack_t *vd_index_resize(vd_index_t *index, zr_log_t *log, uint64_t target) {
    vd_index_check(index);
    if (target == 0) {
        ZR_ASSERT_FAIL("Can't resize the index to an unlimited size.");
        return nullptr;
    }
    // Read before the unload below clears it, to decide at the end whether the cycles are loaded
    // again.
    int was_loaded = vd_index_is_loaded(index);
    zr_errstack_t *error = vd_index_drop_tree_file(index, log);
    if (error == nullptr)
        error = vd_index_unload_cycles(index, log);
    if (error == nullptr)
        error = vd_index_merge_disk_cache(index, log);
    // Taken after the disk cache is folded in. An equal target ends with the reorder, a smaller
    // one shrinks after it, and a larger one grows without reordering.
    uint64_t size = vd_index_get_size(index);
    if (error == nullptr && target <= size) {
        error = vd_index_order(index, log);
        // The reorder saved a tree of the array it made; the merges change that array.
        if (error == nullptr && target < size)
            error = vd_index_drop_tree_file(index, log);
        if (error == nullptr && target < size)
            error = vd_index_shrink(index, log, size, target);
    } else if (error == nullptr) {
        error = vd_index_grow(index, log, size, target);
    }
    // The tree goes in place only over synced cycles: the splits' check-ins wrote the
    // narrowed halves without a sync.
    if (error == nullptr || zr_errstack_get_code(error) == VD_CANCELLED) {
        // A cancel is treated like success here because the work stops between whole steps, with
        // tree and cycles in agreement. After other errors no tree is saved at this point, and
        // neither is one when this sync fails.
        zr_errstack_t *sync = vd_disk_array_sync_files(log, index->array);
        zr_mutex_hold hold(index->mutex);
        if (sync == nullptr)
            keep(&error, vd_index_tree_save(index->tree, log, 1));
        else
            keep(&error, sync);
    }
    if (error != nullptr) {
        zr_errstack_add(error, "Error resizing index.");
        return error;
    }
    // Only a successful resize loads the cycles again; after an error or a cancel they are left as
    // they are.
    return was_loaded ? vd_index_load_all_cycles(index, log) : nullptr;
}
