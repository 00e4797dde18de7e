// Stream filters over bytes from outside: the input, with magics of the registered formats
// injected and cut short after one, fed to a master filter in random pieces under varied
// settings. No input may reach an assertion or read outside its buffer, and every location must
// lie where a filter may put it.
#include "filters/stream/vd_filter.h"
#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_array.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct settings_t {
    int64_t window, skip, mask;
};

int64_t read_setting(const vd_settings_t *settings, uint32_t id) {
    const auto *s = reinterpret_cast<const settings_t *>(settings);
    return id == VD_FILTER_SETTING_SCAN_WINDOW   ? s->window
           : id == VD_FILTER_SETTING_SKIP_LENGTH ? s->skip
                                                 : s->mask;
}

bool started = [] {
    vd_filter_package_initialise();
    vd_master_filter_set_settings_reader(read_setting);
    return true;
}();

uint64_t fnv(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!started || size > (1 << 20))
        return 0;
    std::mt19937_64 rng(fnv(data, size));
    std::vector<uint8_t> stream(data, data + size);
    const uint32_t registrations = vd_filter_registrar_count();
    // Magics at random places; sometimes the stream ends just after one.
    for (uint32_t k = rng() % 6; k > 0 && !stream.empty(); --k) {
        const vd_filter_registration_t *r = vd_filter_registrar_get(rng() % registrations);
        const size_t at = rng() % stream.size();
        const size_t n = std::min<size_t>(r->magic_length, stream.size() - at);
        memcpy(stream.data() + at, r->magic, n);
        if (rng() % 8 == 0)
            stream.resize(at + n + rng() % 64 > stream.size() ? stream.size()
                                                              : at + n + rng() % 64);
    }
    const settings_t settings{static_cast<int64_t>(rng() % 4 == 0 ? -1 : rng() % 4096),
                              static_cast<int64_t>(rng() % 8192),
                              static_cast<int64_t>(rng() % 2 ? -1 : rng())};
    const uint8_t type = rng() % 3 == 0 ? vd_filter_registrar_get(rng() % registrations)->type
                                        : VD_FILTER_TYPE_UNKNOWN;
    vd_master_filter_t *m = vd_master_filter_create(
        reinterpret_cast<const vd_settings_t *>(&settings), type, nullptr, nullptr);
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    const int64_t held = vd_filter_registrar_largest_header_size();
    size_t from = 0;
    while (from < stream.size()) {
        const size_t piece =
            std::min<size_t>(stream.size() - from, 1 + rng() % (rng() % 2 ? 64 : 8192));
        // Each piece in a buffer of exactly its length, so that an overread is seen.
        std::vector<uint8_t> copy(stream.begin() + from, stream.begin() + from + piece);
        vd_master_filter_find_next(m, copy.data(), static_cast<uint32_t>(piece), locations);
        const uint32_t count = zr_array_count(locations);
        for (uint32_t i = 0; i < count; ++i) {
            const auto *l = static_cast<const vd_filter_location_t *>(zr_array_get(locations, i));
            const bool partial_last = l->kind != VD_FILTER_LOCATION_PARTIAL || i + 1 == count;
            if (l->kind > VD_FILTER_LOCATION_PARTIAL || !partial_last || l->offset < -held ||
                l->offset > static_cast<int64_t>(piece) ||
                (l->kind == VD_FILTER_LOCATION_BOUNDARY && l->length != 0) ||
                (l->kind != VD_FILTER_LOCATION_BOUNDARY && l->length == 0))
                abort();
        }
        zr_array_clear(locations);
        if (rng() % 64 == 0)
            vd_master_filter_reset(m);
        from += piece;
    }
    zr_array_destroy(locations);
    vd_master_filter_destroy(m);
    return 0;
}
