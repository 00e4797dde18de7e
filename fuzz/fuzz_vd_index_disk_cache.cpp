// index_cache.dat read from arbitrary bytes: the header and every record slot the bytes hold,
// each parsed as a load parses it. No input may reach an assertion or read past the bytes; a
// record that parses is applied to a cycle and a write cache of its own.
#include "engine/index/vd_index_disk_cache.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    zr_assert_set_handler([](const char *) -> int { abort(); });
    static vd_settings_t *settings = [] {
        vd_settings_t *s = vd_settings_create();
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_SIZE, 4 * 512 + 512);
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 12 * 30);
        return s;
    }();
    std::vector<uint8_t> bytes(data, data + size); // exact, so that over-reads are seen
    vd_index_disk_cache_header_t header{};
    if (vd_index_disk_cache_read_header(bytes.data(), bytes.size(), &header) != 0)
        return 0;
    uint64_t r = header.record_size;
    for (uint32_t cycle = 0; (uint64_t{cycle} + 1) * r < size && cycle < 64; ++cycle) {
        uint64_t at = (uint64_t{cycle} + 1) * r;
        vd_disk_cache_cycle_t record;
        vd_disk_cache_cycle_init(&record, header.version == 1);
        if (vd_disk_cache_cycle_parse(&record, nullptr, bytes.data() + at,
                                      std::min<uint64_t>(r, size - at), header.entries, cycle)) {
            vd_cycle_t *c = vd_cycle_create(settings, cycle, 0, 0);
            vd_index_write_cache_t cache{};
            vd_index_write_cache_init(&cache, settings, cycle);
            vd_disk_cache_cycle_t copy;
            vd_disk_cache_cycle_init(&copy, header.version == 1);
            vd_disk_cache_cycle_parse(&copy, nullptr, bytes.data() + at,
                                      std::min<uint64_t>(r, size - at), header.entries, cycle);
            vd_disk_cache_cycle_apply_to_write_cache(&copy, c, &cache);
            vd_disk_cache_cycle_apply_to_cycle(&record, nullptr, c);
            vd_disk_cache_cycle_finalise(&copy);
            vd_index_write_cache_destroy(&cache);
            vd_cycle_free(c);
        }
        vd_disk_cache_cycle_finalise(&record);
    }
    return 0;
}
