// Sifting a cycle (dropping a share of its entries by the configured method) and merging a cycle
// into its sibling.
#include "engine/index/vd_cycle.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"

#include <algorithm>
#include <vector>

namespace {

// Shrinks a cycle by dropping entries according to a configured method, and folds one cycle into
// another. Both operations copy the occupied slots into a list sorted by slot number, reset the
// cycle, and insert the survivors again, so list order decides which entries go and in what order
// the rest return. vd_cycle_merge sifts repeatedly until the combined count fits its threshold or
// nothing more can be removed, and then rebuilds the target.
struct sift_item {
    uint32_t slot;
    uint64_t key;
    uint32_t cluster;
};

void collect_bucket(std::vector<sift_item> &list, vd_index_bucket_t *bucket) {
    for (uint32_t j = 0; j < VD_INDEX_BUCKET_SLOTS; ++j) {
        uint32_t c = vd_index_entry_cluster(&bucket->slots[j]);
        // Cluster 0 marks an empty slot.
        if (c != 0)
            list.push_back({j, vd_index_entry_key(&bucket->slots[j]), c});
    }
}

// Puts slot 0 of all buckets first, then slot 1, and so on. The sort must be stable so that
// entries with equal slots stay in the order their buckets were collected.
void sort_by_slot(std::vector<sift_item> &list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const sift_item &a, const sift_item &b) { return a.slot < b.slot; });
}

} // namespace

uint32_t vd_cycle_sift(vd_cycle_t *cycle, zr_log_t *log, const vd_settings_t *settings,
                       zr_random_t *random, int *loss) {
    uint32_t before = vd_cycle_count_entries(cycle);
    vd_cycle_check(cycle, ZR_CHECK_NORMAL);
    int64_t method = vd_settings_get(settings, VD_SETTING_INDEX_SIFT_METHOD);
    int64_t strength = vd_settings_get(settings, VD_SETTING_INDEX_SIFT_STRENGTH);
    if (strength < 0) {
        ZR_ASSERT_FAIL("Sift strength < 0.");
        strength = 0;
    }
    if (strength > 100) {
        ZR_ASSERT_FAIL("Sift strength > 100.");
        strength = 100;
    }
    if (method < 1 || method > 6) {
        ZR_ASSERT_FAIL("Unknown sift method.");
        *loss = 0;
        return 0;
    }

    uint32_t n = vd_cycle_get_bucket_count(cycle);
    std::vector<sift_item> list;
    list.reserve(before);
    for (uint32_t b = 0; b < n; ++b)
        collect_bucket(list, vd_cycle_get_bucket(cycle, b));
    sort_by_slot(list);

    uint32_t length = static_cast<uint32_t>(list.size());
    // Strength is a percentage of the entries, rounded down: 25 percent of 130 gives 32.
    uint32_t f = static_cast<uint32_t>(static_cast<uint32_t>(strength) * length / 100);
    // At least one entry is always aimed for; 10 percent of 5 would otherwise round to 0.
    if (f == 0)
        f = 1;
    uint32_t g = 0;
    // These methods first drop entries whose keys the blocklet index frequency would skip, up to f
    // of them, before touching others.
    if (method == 3 || method == 5 || method == 6) {
        // A frequency of 64 gives 63. A frequency of 1 gives 0, and the pass is left out.
        uint32_t m = static_cast<uint32_t>(
                         vd_settings_get(settings, VD_SETTING_BLOCKLET_INDEX_FREQUENCY) - 1) &
                     0xFF;
        if (m != 0) {
            std::vector<sift_item> kept;
            kept.reserve(list.size());
            for (const sift_item &item : list) {
                if (g < f && vd_cycle_frequency_skips(m, item.key))
                    ++g;
                else
                    kept.push_back(item);
            }
            list.swap(kept);
        }
    }
    *loss = g < f ? 1 : 0;
    // What the frequency pass did not cover: f 32 and g 20 leave 12. Methods 1, 2 and 4 skip that
    // pass, so g stays 0 and they report a loss each time.
    uint32_t h = f > g ? f - g : 0;

    // The list holds copies, so the entries survive the reset. The number, mask bits and prefix
    // are read back from the cycle to keep its identity.
    vd_cycle_reset(cycle, settings, vd_cycle_get_number(cycle), vd_cycle_get_mask_bits(cycle),
                   vd_cycle_get_prefix(cycle));
    auto put = [&](const sift_item &item) {
        vd_cycle_insert_entry(cycle, log, item.cluster, item.key);
    };
    switch (method) {
    case 1:
        // Keeps positions 1, 3, 5 and so on; of five entries, two remain.
        for (size_t i = 1; i < list.size(); i += 2)
            put(list[i]);
        break;
    case 2:
        for (const sift_item &item : list)
            if (zr_random_bool(random))
                put(item);
        break;
    // Inserts nothing, which leaves the cycle empty.
    case 4:
        break;
    case 5:
        // Sorting by cluster makes the lowest cluster numbers the ones cut by the shared loop
        // below.
        std::stable_sort(list.begin(), list.end(), [](const sift_item &a, const sift_item &b) {
            return a.cluster < b.cluster;
        });
        [[fallthrough]];
    default: // 3 and 6: the oldest arrivals go
        for (size_t i = h; i < list.size(); ++i)
            put(list[i]);
        break;
    }
    // Counted from the rebuilt cycle, because f and g do not describe what methods 1, 2 and 4
    // removed.
    return before - vd_cycle_count_entries(cycle);
}

void vd_cycle_merge(vd_cycle_t *target, vd_cycle_t *source, zr_log_t *log,
                    const vd_settings_t *settings, zr_random_t *random, uint32_t threshold,
                    int *loss) {
    if (threshold >= vd_cycle_capacity(settings))
        ZR_ASSERT_FAIL("Invalid split threshold!");
    *loss = 0;
    uint32_t total = vd_cycle_count_entries(target) + vd_cycle_count_entries(source);
    // Example with method 6, strength 10, frequency 1 and threshold 500: 300 and 280 entries need
    // 80 fewer. The target loses 30 and the source 28, leaving 522; the next round takes 27 from
    // the target, and 495 fits.
    while (total > threshold) {
        uint32_t need = total - threshold;
        int lost = 0;
        uint32_t removed = vd_cycle_sift(target, log, settings, random, &lost);
        if (lost)
            *loss = 1;
        // Without this exit, a sift that removes nothing would repeat forever.
        if (removed == 0)
            break;
        // The source is sifted only when the target alone did not free enough.
        if (removed < need) {
            removed = vd_cycle_sift(source, log, settings, random, &lost);
            if (removed == 0)
                break;
            if (lost)
                *loss = 1;
        }
        total = vd_cycle_count_entries(target) + vd_cycle_count_entries(source);
    }

    uint32_t nt = vd_cycle_get_bucket_count(target);
    uint32_t ns = vd_cycle_get_bucket_count(source);
    std::vector<sift_item> list;
    // After an early exit total may be out of date, which is harmless as it only sizes the
    // reservation.
    list.reserve(total);
    // Taking buckets in turn from both cycles mixes their entries within each slot number once the
    // list is sorted, so neither cycle's entries all come first.
    for (uint32_t b = 0; b < std::min(nt, ns); ++b) {
        collect_bucket(list, vd_cycle_get_bucket(target, b));
        collect_bucket(list, vd_cycle_get_bucket(source, b));
    }
    for (uint32_t b = std::min(nt, ns); b < nt; ++b)
        collect_bucket(list, vd_cycle_get_bucket(target, b));
    for (uint32_t b = std::min(nt, ns); b < ns; ++b)
        collect_bucket(list, vd_cycle_get_bucket(source, b));
    sort_by_slot(list);

    vd_cycle_reset(target, settings, vd_cycle_get_number(target), vd_cycle_get_mask_bits(target),
                   vd_cycle_get_prefix(target));
    // Only the target is rebuilt; the source still holds its entries afterwards.
    for (const sift_item &item : list)
        vd_cycle_insert_entry(target, log, item.cluster, item.key);
}

double vd_cycle_mean_split_fraction(const vd_settings_t *settings) {
    // Three quarters of the mean threshold, as a fraction of 1: thresholds 50 and 75 give 125 *
    // 0.375 / 100 = 0.46875.
    return static_cast<double>(
               vd_settings_get(settings, VD_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD) +
               vd_settings_get(settings, VD_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD)) *
           0.375 / 100.0;
}
