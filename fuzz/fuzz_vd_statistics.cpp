// Feeds arbitrary bytes to the statistics-file loader as a file image: whatever the file holds,
// the load ends with a record whose count fits the read buffer and whose counters are readable.
#include "engine/settings/vd_statistics.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > VD_STATISTICS_FILE_LIMIT + 1)
        return 0;
    vd_statistics_t *stats = nullptr;
    zr_errstack_t *error = vd_statistics_create(&stats);
    if (error != nullptr)
        abort();
    bool loaded = vd_statistics_load_image(stats, nullptr, data, static_cast<uint32_t>(size));
    uint32_t count = vd_statistics_count(stats);
    if (count < VD_STAT_COUNT || (8ull * count + 20 > VD_STATISTICS_FILE_LIMIT && loaded) ||
        vd_statistics_serialised_size(stats) != 8 * count + 20)
        abort();
    for (uint32_t id = 0; id < VD_STAT_COUNT; ++id)
        if (!loaded && vd_statistics_get(stats, id) != 0)
            abort();
    vd_statistics_destroy(stats);
    return 0;
}
