// Test helpers for the stream filters: the package started for a scope, streams fed to a master
// filter whole or in pieces with the locations taken to stream offsets, and expected locations
// written as a list of runs.
#pragma once

#include "filters/stream/vd_filter.h"
#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_array.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

namespace stream_filter_test {

// The filter package started (with the built-ins or a test table) while alive.
class package {
public:
    explicit package(const vd_filter_describe_t *table = nullptr) {
        vd_filter_package_set_table_for_test(table);
        vd_filter_package_initialise();
    }
    ~package() {
        vd_filter_package_finalise();
        vd_filter_package_set_table_for_test(nullptr);
    }
    package(const package &) = delete;
    package &operator=(const package &) = delete;
};

// A location at a stream offset.
struct at {
    uint32_t kind;
    int64_t offset;
    uint32_t length;
    uint8_t type = 0;
    bool operator==(const at &o) const {
        return kind == o.kind && offset == o.offset && length == o.length &&
               (type == 0 || o.type == 0 || type == o.type);
    }
};

inline std::ostream &operator<<(std::ostream &out, const at &l) {
    static const char *kinds[] = {"boundary", "meta", "partial", "unknown"};
    return out << "{" << (l.kind < 4 ? kinds[l.kind] : "?") << " " << l.offset << " " << l.length
               << " t" << unsigned{l.type} << "}";
}

inline at meta(int64_t offset, uint32_t length) {
    return {VD_FILTER_LOCATION_META_DATA, offset, length};
}
inline at cut(int64_t offset) {
    return {VD_FILTER_LOCATION_BOUNDARY, offset, 0};
}

// Adds a run to a list, merging it with a meta-data run that ends where it begins, as the filter
// objects merge within one piece.
inline void add(std::vector<at> *out, const at &l) {
    if (l.kind == VD_FILTER_LOCATION_META_DATA && !out->empty()) {
        at &last = out->back();
        if (last.kind == VD_FILTER_LOCATION_META_DATA && last.offset + last.length == l.offset) {
            last.length += l.length;
            return;
        }
    }
    out->push_back(l);
}

// Locations of one call, taken to the stream by the piece's start; partial headers dropped
// except at the end of the stream.
inline void take(zr_array_t *locations, int64_t base, bool last_piece, std::vector<at> *out) {
    for (uint32_t i = 0; i < zr_array_count(locations); ++i) {
        const auto *l = static_cast<const vd_filter_location_t *>(zr_array_get(locations, i));
        if (l->kind == VD_FILTER_LOCATION_PARTIAL && !last_piece)
            continue;
        add(out, {l->kind, base + l->offset, l->length, l->type});
    }
    zr_array_clear(locations);
}

// Feeds the stream to the master filter in pieces ending at the given cuts (the stream's end
// closes the last piece) and answers every location in stream offsets.
inline std::vector<at> feed(vd_master_filter_t *master, const std::vector<uint8_t> &stream,
                            std::vector<size_t> cuts = {}) {
    cuts.push_back(stream.size());
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    std::vector<at> out;
    size_t from = 0;
    for (size_t end : cuts) {
        end = std::min(std::max(end, from), stream.size());
        vd_master_filter_find_next(master, stream.data() + from, static_cast<uint32_t>(end - from),
                                   locations);
        take(locations, static_cast<int64_t>(from), end == stream.size(), &out);
        from = end;
    }
    zr_array_destroy(locations);
    return out;
}

// A fresh master filter with the defaults (automatic detection unless a type is given).
inline std::vector<at> locations_of(const std::vector<uint8_t> &stream,
                                    std::vector<size_t> cuts = {}, uint8_t type = 3) {
    vd_master_filter_t *m = vd_master_filter_create(nullptr, type, nullptr, nullptr);
    std::vector<at> out = feed(m, stream, std::move(cuts));
    vd_master_filter_destroy(m);
    return out;
}

// Random cut positions, about one per mean bytes.
inline std::vector<size_t> random_cuts(size_t n, size_t mean, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> step(1, 2 * mean);
    std::vector<size_t> cuts;
    for (size_t at = step(rng); at < n; at += step(rng))
        cuts.push_back(at);
    return cuts;
}

// The cuts without those in (from, to]: a header whose start and magic must share a piece.
inline std::vector<size_t> avoiding(const std::vector<size_t> &cuts, size_t from, size_t to) {
    std::vector<size_t> kept;
    for (size_t c : cuts)
        if (c <= from || c > to)
            kept.push_back(c);
    return kept;
}

} // namespace stream_filter_test
