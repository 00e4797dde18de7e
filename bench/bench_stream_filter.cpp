// Stream filters: a master filter with automatic detection over 1 GiB of seeded random data
// (the default scan window, then an unlimited one) and over a large tar stream, each in 1 MiB
// pieces, beside memcpy of the same bytes in the same pieces in the same run.
#include "bench/figures.h"
#include "filters/stream/vd_filter.h"
#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_array.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Measures the master filter's scan speed over random data and over a tar stream built in memory,
// with memcpy as the yardstick. The tar members take their contents from the random buffer, so
// that buffer is built first. The scan window reaches the filter through a settings pointer and
// the reader that main installs. Filter and copy walk the data in pieces of the same size, so
// their rates compare directly.
constexpr size_t piece = 1 << 20;

const std::vector<uint8_t> &seeded_noise() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(size_t{1} << 30);
        std::mt19937_64 rng(8121);
        // Fills eight bytes at a time; 1 GiB is a multiple of eight, so the last copy ends exactly
        // at the end.
        for (size_t i = 0; i < v.size(); i += 8) {
            const uint64_t w = rng();
            memcpy(v.data() + i, &w, 8);
        }
        return v;
    }();
    return d;
}

// ustar members of 1 byte to 256 KiB of random data, about 256 MiB in all.
const std::vector<uint8_t> &tar_data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v;
        // The loop can pass 256 MiB by at most one member, so 260 MiB holds it all without
        // reallocation.
        v.reserve(size_t{260} << 20);
        std::mt19937_64 rng(8125);
        const uint8_t *random = seeded_noise().data();
        size_t from = 0;
        for (unsigned n = 0; v.size() < (size_t{256} << 20); ++n) {
            const size_t size = 1 + rng() % (256 << 10);
            uint8_t h[512] = {};
            snprintf(reinterpret_cast<char *>(h), 100, "file%u", n);
            memcpy(h + 100, "0000644", 7);
            // Eleven octal digits and a terminating zero fill the 12-byte size field: 1000 becomes
            // 00000001750.
            snprintf(reinterpret_cast<char *>(h + 124), 12, "%011zo", size);
            h[156] = '0';
            // The literal is split because "\000" would be read as a single octal escape, losing
            // the version digits.
            memcpy(h + 257,
                   "ustar\0"
                   "00",
                   8);
            // The tar checksum is taken with its own field filled with spaces, so this must come
            // before the sum.
            memset(h + 148, ' ', 8);
            unsigned sum = 0;
            for (uint8_t b : h)
                sum += b;
            // Six digits and a zero overwrite seven of the eight spaces; the last space stays, as
            // the format expects.
            snprintf(reinterpret_cast<char *>(h + 148), 8, "%06o", sum);
            v.insert(v.end(), h, h + 512);
            v.insert(v.end(), random + from, random + from + size);
            // Pads to a 512-byte block: 1000 needs 24 bytes. The outer remainder makes an exact
            // multiple need 0, not 512.
            v.resize(v.size() + (512 - size % 512) % 512);
            // Starting below 512 MiB with at most 256 KiB to take, a member stays inside the 1 GiB
            // buffer.
            from = (from + size) % (size_t{512} << 20);
        }
        // Two zero blocks mark the end of the archive.
        v.resize(v.size() + 1024);
        return v;
    }();
    return d;
}

struct window_settings_t {
    int64_t window;
};

// Undoes the cast made in filter(): the settings pointer is really a window_settings_t, so filters
// created in this program must be given one. Ids other than the two handled here give -1.
int64_t read_setting(const vd_settings_t *settings, uint32_t id) {
    const auto *s = reinterpret_cast<const window_settings_t *>(settings);
    if (id == VD_FILTER_SETTING_SCAN_WINDOW)
        return s->window;
    return id == VD_FILTER_SETTING_SKIP_LENGTH ? VD_FILTER_DEFAULT_SKIP_LENGTH : -1;
}

void filter(benchmark::State &state, const std::vector<uint8_t> *data, int64_t window) {
    const window_settings_t settings{window};
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    size_t found = 0;
    for (auto _ : state) {
        // A new filter for each pass makes detection start afresh; its creation and destruction
        // are part of the measured time.
        vd_master_filter_t *m =
            vd_master_filter_create(reinterpret_cast<const vd_settings_t *>(&settings),
                                    VD_FILTER_TYPE_UNKNOWN, nullptr, nullptr);
        for (size_t at = 0; at < data->size(); at += piece) {
            const auto n = static_cast<uint32_t>(std::min(piece, data->size() - at));
            vd_master_filter_find_next(m, data->data() + at, n, locations);
            found += zr_array_count(locations);
            // Emptied after each piece, so that locations already added to found are not counted
            // again.
            zr_array_clear(locations);
        }
        vd_master_filter_destroy(m);
    }
    benchmark::DoNotOptimize(found);
    zr_array_destroy(locations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

void copy(benchmark::State &state, const std::vector<uint8_t> *data) {
    std::vector<uint8_t> to(piece);
    for (auto _ : state) {
        for (size_t at = 0; at < data->size(); at += piece) {
            memcpy(to.data(), data->data() + at, std::min(piece, data->size() - at));
            // Each copy overwrites the same buffer; without this the compiler could drop copies
            // whose result is not read.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

} // namespace

int main(int argc, char **argv) {
    vd_filter_package_initialise();
    // Installed before the benchmarks run, since the filters they create get their window through
    // it.
    vd_master_filter_set_settings_reader(read_setting);
    // Both buffers are built here, so their generation does not fall into a timed loop.
    const std::vector<uint8_t> *noise = &seeded_noise(), *archive = &tar_data();
    benchmark::RegisterBenchmark("memcpy_random_1GiB", copy, noise);
    benchmark::RegisterBenchmark("filter_random_1GiB_default", filter, noise,
                                 VD_FILTER_DEFAULT_SCAN_WINDOW);
    benchmark::RegisterBenchmark("filter_random_1GiB_unlimited", filter, noise, -1);
    benchmark::RegisterBenchmark("memcpy_tar_256MiB", copy, archive);
    benchmark::RegisterBenchmark("filter_tar_256MiB", filter, archive,
                                 VD_FILTER_DEFAULT_SCAN_WINDOW);
    std::vector<korvane_bench::figure> figures = {
        {"stream-filter-random-1GiB-default-window-vs-memcpy", "filter_random_1GiB_default",
         "memcpy_random_1GiB", 1e6, "MB/s"},
        {"stream-filter-random-1GiB-unlimited-window-vs-memcpy", "filter_random_1GiB_unlimited",
         "memcpy_random_1GiB", 1e6, "MB/s"},
        {"stream-filter-tar-256MiB-vs-memcpy", "filter_tar_256MiB", "memcpy_tar_256MiB", 1e6,
         "MB/s"},
    };
    // The status is held so that the package is finalised after the last filter is gone and before
    // main returns.
    const int status = korvane_bench::run_and_print(argc, argv, figures);
    vd_filter_package_finalise();
    return status;
}
