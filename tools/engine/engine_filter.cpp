// korvane-engine filter: the input searched for other applications' stream headers by the stream
// filters, as a store with automatic detection and the default settings has it searched. The
// first line names the filter the framework chose (or "none"); then one line per region:
// offset, length and kind.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"

#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_array.h"

#include <cinttypes>
#include <memory>
#include <string>
#include <vector>

namespace {

struct region_t {
    uint32_t kind;
    uint8_t type;
    int64_t offset;
    uint32_t length;
};

const char *kind_name(uint32_t kind) {
    switch (kind) {
    case VD_FILTER_LOCATION_BOUNDARY:
        return "boundary";
    case VD_FILTER_LOCATION_META_DATA:
        return "meta-data";
    case VD_FILTER_LOCATION_PARTIAL:
        return "partial";
    default:
        return "unknown";
    }
}

struct master_deleter {
    void operator()(vd_master_filter_t *m) const { vd_master_filter_destroy(m); }
};
struct array_deleter {
    void operator()(zr_array_t *a) const { zr_array_destroy(a); }
};

} // namespace

int engine_filter(const engine_args_t &args, FILE *out, FILE *err) {
    std::unique_ptr<vd_master_filter_t, master_deleter> master(
        vd_master_filter_create(nullptr, VD_FILTER_TYPE_UNKNOWN, nullptr, nullptr));
    std::unique_ptr<zr_array_t, array_deleter> locations(
        zr_array_create(sizeof(vd_filter_location_t)));
    std::vector<region_t> regions;
    uint64_t at = 0;
    auto piece = [&](const uint8_t *data, uint32_t n) {
        // A partial header, always the last region of a piece, is reported again once the next
        // piece completes it.
        if (!regions.empty() && regions.back().kind == VD_FILTER_LOCATION_PARTIAL)
            regions.pop_back();
        vd_master_filter_find_next(master.get(), data, n, locations.get());
        for (uint32_t i = 0; i < zr_array_count(locations.get()); ++i) {
            const auto *l =
                static_cast<const vd_filter_location_t *>(zr_array_get(locations.get(), i));
            const region_t r{l->kind, l->type, static_cast<int64_t>(at) + l->offset, l->length};
            // Meta-data that goes on where the last run ended is one run, as within a piece.
            region_t *last = regions.empty() ? nullptr : &regions.back();
            if (r.kind == VD_FILTER_LOCATION_META_DATA && last != nullptr &&
                last->kind == VD_FILTER_LOCATION_META_DATA &&
                last->offset + last->length == r.offset &&
                uint64_t{last->length} + r.length <= UINT32_MAX)
                last->length += r.length;
            else
                regions.push_back(r);
        }
        zr_array_clear(locations.get());
        at += n;
    };
    const bool ok =
        engine_read_input(args.positional.empty() ? "-" : args.positional[0], err, piece);
    if (!ok)
        return ENGINE_EXIT_FAILED;
    const char *chosen = "none";
    for (const region_t &r : regions) {
        if (r.kind == VD_FILTER_LOCATION_BOUNDARY || r.kind == VD_FILTER_LOCATION_META_DATA) {
            chosen = vd_filter_type_name(r.type);
            break;
        }
    }
    fprintf(out, "%s\n", chosen);
    for (const region_t &r : regions)
        fprintf(out, "%" PRId64 " %u %s\n", r.offset, r.length, kind_name(r.kind));
    return ENGINE_EXIT_OK;
}
