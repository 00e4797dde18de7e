// cluster_header_index.dat opened from arbitrary bytes under arbitrary log states: as the bytes
// come, and as records sealed with sound checks (so that the load's sequence checks run). No
// input may reach an assertion; an index that opens answers lookups within the log, takes
// appends and closes.
#include "engine/cluster/vd_cluster_header_index.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "fuzz/file_fuzz.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_rope.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint64_t take(const uint8_t *&data, size_t &size, uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes && size > 0; ++i, --size)
        v |= uint64_t(*data++) << (8 * i);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 15)
        return 0;
    zr_assert_set_handler([](const char *) -> int { abort(); });
    static vd_settings_t *settings = [] {
        vd_settings_t *s = vd_settings_create();
        vd_settings_set(s, VD_SETTING_MAX_CLUSTER_COUNT, 1 << 16);
        vd_settings_set(s, VD_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 64 * 16);
        return s;
    }();
    static const std::string dir = [] {
        std::string d = file_fuzz::scratch("fuzz_vd_cluster_header_index") + "/";
        mkdir(d.c_str(), 0700);
        return d;
    }();
    const bool sealed = (take(data, size, 1) & 1) != 0;
    const uint64_t stamp = take(data, size, 2);
    const uint64_t log_tail = take(data, size, 2);
    const uint64_t index_tail = take(data, size, 2);
    const uint64_t log_count = take(data, size, 2) % 512 + 1;
    std::vector<uint8_t> file;
    if (!sealed) {
        file.assign(data, data + size);
    } else {
        // Records (offset, time stamp, cluster, move count) of 2, 2, 2 and 1 bytes, sealed.
        while (size > 0) {
            vd_cluster_header_log_header_t h{};
            h.offset = take(data, size, 2);
            h.time_stamp = take(data, size, 2);
            if (h.time_stamp == 0xFFFF)
                h.time_stamp = VD_CLUSTER_HEADER_LOG_DUMMY;
            h.cluster = static_cast<uint32_t>(take(data, size, 2));
            h.move_count = static_cast<uint32_t>(take(data, size, 1));
            uint8_t area[64];
            vd_cluster_header_log_header_write(area, &h);
            file.insert(file.end(), area, area + 64);
        }
    }
    file_fuzz::write_all(dir + "cluster_header_index.dat", file.data(), file.size());
    vd_states_t *states = nullptr;
    file_fuzz::drop(vd_states_create(nullptr, &states));
    if (states == nullptr)
        return 0;
    vd_states_set(states, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, int64_t(stamp));
    vd_states_set(states, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, int64_t(log_tail));
    vd_states_set(states, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, int64_t(index_tail));
    zr_rope_t *pool = zr_rope_create(dir.c_str());
    vd_cluster_header_index_t *index = nullptr;
    zr_errstack_t *error =
        vd_cluster_header_index_create(settings, nullptr, nullptr, states, pool, log_count, &index);
    if (error == nullptr) {
        if (vd_cluster_header_index_get_live_count(index) > log_count)
            abort();
        const uint32_t live = vd_cluster_header_index_next_live(index, 0);
        if (live != VD_CLUSTER_HEADER_INDEX_NONE) {
            const uint32_t c = vd_cluster_header_index_cluster_at(index, live);
            if (c == 0 || vd_cluster_header_index_find_cluster(index, c) != live)
                abort();
        }
        // An append where the log would write next (once the log has freed that offset), then
        // the close's sync.
        const uint64_t at = index->pending_base + index->pending->size();
        if (at < log_count && vd_cluster_header_index_cluster_at(index, at) == 0)
            file_fuzz::drop(vd_cluster_header_index_add_one(index, nullptr, 1, 0, at));
        file_fuzz::drop(vd_cluster_header_index_close(index, nullptr));
    } else {
        zr_errstack_destroy(error);
    }
    zr_rope_destroy(pool);
    vd_states_destroy(states);
    return 0;
}
