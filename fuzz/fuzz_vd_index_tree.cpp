// index_tree.dat read from arbitrary bytes: no input may reach an assertion or read past the
// file, and a tree that loads is a whole tree that saves back to the same bytes when no count
// had to be clamped.
#include "engine/index/vd_index_tree.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    zr_assert_set_handler([](const char *) -> int { abort(); });
    static vd_settings_t *settings = vd_settings_create();
    vd_index_tree_t *tree = vd_index_tree_create(nullptr, settings, "/nonexistent/");
    // An exact copy, so that reading one byte past the input is seen.
    std::vector<uint8_t> bytes(data, data + size);
    int loaded = 0;
    vd_index_tree_load_bytes(tree, nullptr, bytes.data(), bytes.size(), &loaded);
    if (loaded) {
        vd_index_tree_check(tree, ZR_CHECK_FULL);
        uint32_t capacity = vd_cycle_capacity(settings);
        bool clamped = false;
        for (size_t at = 8; at + 9 + 16 <= size; at += 9)
            if (data[at] == 0xFF && (data[at + 5] | data[at + 6] << 8 | data[at + 7] << 16 |
                                     uint32_t{data[at + 8]} << 24) > capacity)
                clamped = true;
        zr_array_t *again = nullptr;
        if (zr_errstack_t *error = vd_index_tree_serialise(tree, &again))
            abort();
        if (!clamped &&
            (zr_array_count(again) != size || memcmp(zr_array_get(again, 0), data, size) != 0))
            abort();
        zr_array_destroy(again);
        for (uint64_t key : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x5555555555555555}})
            if (vd_index_tree_find_cycle(tree, key) >= vd_index_tree_get_cycle_count(tree))
                abort();
        int ordered = 0;
        zr_array_destroy(vd_index_tree_list_cycles(tree, &ordered));
    }
    vd_index_tree_destroy(tree);
    return 0;
}
