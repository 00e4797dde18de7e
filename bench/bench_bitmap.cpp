// Setting a bit of a Merrow-compressed bitmap in place beside expanding, setting and coding it
// again (cf_merrow_rebuild), on a 64 KiB bitmap with 1% of its bits set.
#include "bench/figures.h"
#include "filters/compress/cf_bitmap.h"

#include <random>
#include <vector>

namespace {

constexpr uint32_t BYTES = 64 << 10;

const std::vector<uint8_t> &stream() {
    static const std::vector<uint8_t> s = [] {
        std::vector<uint8_t> bitmap(BYTES, 0);
        std::mt19937 rng(1);
        for (uint32_t k = 0; k < BYTES * 8 / 100; ++k) {
            uint32_t i = rng() % (BYTES * 8);
            bitmap[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
        std::vector<uint8_t> out(BYTES);
        uint32_t n = 0;
        cf_merrow_compress(bitmap.data(), BYTES, out.data(), BYTES, &n);
        out.resize(n);
        return out;
    }();
    return s;
}

// The same bits for both: positions spread over the bitmap; a fresh copy of the stream every
// 64 bits so that its density stays near 1%.
template <typename Set> void set_bits(benchmark::State &state, Set set) {
    std::mt19937 rng(2);
    zr_rope_t *rope = zr_rope_create_bytes(stream().data(), static_cast<uint32_t>(stream().size()));
    uint32_t k = 0;
    for (auto _ : state) {
        if (++k % 64 == 0) {
            state.PauseTiming();
            zr_rope_set_bytes(rope, stream().data(), static_cast<uint32_t>(stream().size()));
            state.ResumeTiming();
        }
        set(rope, rng() % (BYTES * 8));
    }
    zr_rope_destroy(rope);
    state.SetItemsProcessed(state.iterations());
}

void merrow_set_in_place(benchmark::State &state) {
    set_bits(state, [](zr_rope_t *r, uint32_t i) { cf_merrow_set_bit(r, i); });
}
BENCHMARK(merrow_set_in_place);

void merrow_rebuild(benchmark::State &state) {
    set_bits(state, [](zr_rope_t *r, uint32_t i) { cf_merrow_rebuild(r, i); });
}
BENCHMARK(merrow_rebuild);

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(argc, argv,
                                        {{"merrow-set-bit-in-place-vs-rebuild-64KiB-1pct",
                                          "merrow_set_in_place", "merrow_rebuild", 1, "ops/s"}});
}
