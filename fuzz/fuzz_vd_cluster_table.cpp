// The table area of a serialised cluster header as a disk gives it back: its two digests are
// checked as they come, and the same bytes sealed with sound digests and counts that fit the
// table are read in and written out again. No input may reach an assertion; what was read must
// serialise to the records it came from under digests that hold, and the derived counts must
// agree with the records.
#include "fuzz/cluster_fuzz.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "utility/core/zr_md5.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t le32(const uint8_t *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void read_back(vd_cluster_blocklets_t *t, const std::vector<uint8_t> &area, uint32_t n,
               uint32_t m) {
    vd_cluster_blocklets_deserialise(t, area.data(), n, m);
    if (vd_cluster_blocklets_get_count(t) != n || vd_cluster_blocklets_get_compacted_count(t) != m)
        abort();
    uint32_t unreferenced = 0, corrupt = 0, offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        vd_cluster_blocklet_t r;
        vd_cluster_blocklets_get_record(t, i, &r);
        if (r.offset != offset)
            abort();
        offset += r.serialised_length;
        unreferenced += r.reference_count == 0 ? 1 : 0;
        corrupt += (r.flags & VD_BLOCKLET_FLAG_CORRUPT) ? 1 : 0;
    }
    for (uint32_t j = 0; j < m; ++j) {
        vd_cluster_blocklet_t r;
        vd_cluster_blocklets_get_compacted_record(t, j, &r);
    }
    if (vd_cluster_blocklets_get_unreferenced_count(t) != unreferenced ||
        vd_cluster_blocklets_get_corrupt_count(t) != corrupt)
        abort();
    std::vector<uint8_t> again(area.size());
    vd_cluster_blocklets_serialise(t, again.data());
    size_t used = 4 * static_cast<size_t>(n) + 16 + (static_cast<size_t>(n) + m) * t->record_size;
    const char *name = nullptr;
    if (memcmp(again.data(), area.data(), used) != 0 ||
        vd_cluster_blocklets_verify_serialised(again.data(), n, t->settings, t->states, &name) != 1)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9 || size > 65536)
        return 0;
    cluster_fuzz::pool pool(data[0]);
    const vd_settings_t *settings = pool.settings;
    vd_states_t *states = pool.states;
    vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(settings, states);

    uint32_t area_size =
        vd_cluster_blocklets_serialised_size(settings, states) - VD_CLUSTER_BLOCKLETS_AREA_OFFSET;
    std::vector<uint8_t> area(area_size, 0);
    memcpy(area.data(), data + 9, size - 9 < area_size ? size - 9 : area_size);
    uint32_t n = le32(data + 1);
    uint32_t m = le32(data + 5);
    uint32_t capacity = vd_cluster_blocklets_get_capacity(t);
    auto fits = [&](uint32_t a, uint32_t b) {
        return static_cast<uint64_t>(a) + b <= capacity &&
               4 * static_cast<uint64_t>(a) + 16 +
                       (static_cast<uint64_t>(a) + b) * t->record_size <=
                   area_size - 16;
    };

    const char *name = nullptr;
    if (vd_cluster_blocklets_verify_serialised(area.data(), n, settings, states, &name) == 1) {
        if (fits(n, m))
            read_back(t, area, n, m);
    } else if (name == nullptr ||
               (strcmp(name, "blocklet reference") != 0 && strcmp(name, "blocklet main") != 0)) {
        abort();
    }

    // The same bytes under counts that fit and digests that hold.
    n %= capacity + 1;
    m %= capacity + 1 - n;
    while (n + m > 0 && !fits(n, m)) {
        if (m > 0)
            --m;
        else
            --n;
    }
    // A writer leaves the bytes between the records and the main digest zero.
    size_t used = 4 * static_cast<size_t>(n) + 16 + (static_cast<size_t>(n) + m) * t->record_size;
    memset(area.data() + used, 0, area_size - 16 - used);
    sf_md5_buffer(area.data(), 4 * n, area.data() + 4 * n);
    uint32_t start = 4 * n + 16;
    sf_md5_buffer(area.data() + start, area_size - 16 - start, area.data() + area_size - 16);
    if (vd_cluster_blocklets_verify_serialised(area.data(), n, settings, states, &name) != 1)
        abort();
    read_back(t, area, n, m);

    vd_cluster_blocklets_destroy(t);
    return 0;
}
