// A cycle image read from index_data.dat made of arbitrary bytes, finished as a read finishes it
// and checked against the tree: no input may reach an assertion or an over-read, the check
// leaves a cycle that a second check finds sound, every entry it kept is found again, also in
// the Compact form built from it, and can be deleted.
#include "engine/index/vd_compact_cycle.h"
#include "engine/index/vd_cycle.h"
#include "engine/index/vd_index_tree.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t buckets = 6;

zr_errstack_t *same_cluster(void *wanted, zr_log_t *, const uint8_t *, uint32_t cluster,
                            int *matched) {
    *matched = cluster == *static_cast<uint32_t *>(wanted) ? 1 : 0;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    zr_assert_set_handler([](const char *) -> int { abort(); });
    static vd_settings_t *settings = [] {
        vd_settings_t *s = vd_settings_create();
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_SIZE, buckets * 512 + 512);
        return s;
    }();
    // Byte 0: the tree's cycle count (1..8); byte 1: the block the image was read from.
    uint32_t cycles = 1 + data[0] % 8;
    uint32_t number = data[1] % cycles;
    vd_index_tree_t *tree = vd_index_tree_create(nullptr, settings, "/nonexistent/");
    vd_index_tree_build(tree, cycles);
    vd_cycle_t *cycle = vd_cycle_create(settings, 0, 0, 0);
    memcpy(cycle, data + 2, std::min<size_t>(size - 2, vd_cycle_size(settings)));
    vd_cycle_prepare_loaded(settings, cycle, number);
    uint32_t highest = data[0] & 0x80 ? 0xFFFFFFFF : 1000;
    vd_index_tree_verify_cycle(tree, nullptr, cycle, 1, highest);
    if (vd_index_tree_verify_cycle(tree, nullptr, cycle, 1, highest) != 0)
        abort();
    std::vector<vd_index_entry_t> kept;
    for (uint32_t b = 0; b < buckets; ++b)
        for (uint32_t i = 0; i < vd_cycle_get_bucket(cycle, b)->count; ++i)
            kept.push_back(vd_cycle_get_bucket(cycle, b)->slots[i]);
    for (const vd_index_entry_t &e : kept)
        if (vd_cycle_find_entry(cycle, vd_index_entry_cluster(&e), vd_index_entry_key(&e)) < 0)
            abort();
    // The Compact form holds the same entries and finds each; then, emptied entry by entry,
    // nothing.
    vd_compact_cycle_t *compact = vd_compact_cycle_build(nullptr, settings, cycle);
    if (compact->entry_count != kept.size())
        abort();
    for (const vd_index_entry_t &e : kept) {
        uint32_t wanted = vd_index_entry_cluster(&e), found = 0;
        vd_index_lookup_place_t place{};
        zr_errstack_t *error =
            vd_compact_cycle_lookup(compact, nullptr, settings, vd_index_entry_key(&e), nullptr,
                                    same_cluster, &wanted, &place, &found);
        if (error != nullptr || found != wanted)
            abort();
    }
    for (const vd_index_entry_t &e : kept)
        if (vd_compact_cycle_delete(compact, nullptr, vd_index_entry_cluster(&e),
                                    vd_index_entry_key(&e), 0) != 1)
            abort();
    if (compact->entry_count != 0)
        abort();
    for (const vd_index_entry_t &e : kept) {
        vd_index_lookup_place_t place{};
        vd_compact_cycle_insert(compact, nullptr, settings, vd_index_entry_cluster(&e),
                                vd_index_entry_key(&e), &place);
    }
    if (compact->entry_count != kept.size())
        abort();
    vd_compact_cycle_unload(compact);
    if (vd_cycle_delete_entries(cycle, nullptr, kept.data(), static_cast<uint32_t>(kept.size()),
                                0) != kept.size() ||
        vd_cycle_count_entries(cycle) != 0)
        abort();
    vd_cycle_free(cycle);
    vd_index_tree_destroy(tree);
    return 0;
}
