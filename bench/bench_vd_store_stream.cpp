// The local store stream over 16 MiB written in 1 MiB pieces on a small pool made by create and
// opened by open: every blocklet new (unique) and the same bytes again (duplicate), beside the
// BLOB parser alone cutting and hashing the same bytes, in the same run.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/streams/vd_store_stream.h"
#include "filters/signature/sgf_hooks.h"
#include "filters/stream/vd_master_filter.h"
#include "tests/support/pool_settings/small_pool_settings.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

// TOTAL must stay a whole multiple of WRITE: store() and parse() step by full pieces and have no
// handling for a shorter last one.
constexpr size_t TOTAL = size_t{16} << 20;
constexpr size_t WRITE = size_t{1} << 20;

using korvane_bench::check;

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

struct fixture {
    vd_vollerand_t *pool = nullptr;
    vd_handle_t *handle = nullptr;
    vd_transaction_t *transaction = nullptr;
    vd_session_handle_t session{};
    std::vector<uint8_t> stream;
    // Added to the seed and raised by each fresh(), so the first stream comes from seed 4107, the
    // next from 4108, and each call yields different bytes.
    uint32_t round = 0;

    // The library is initialised before any pool work, and the pool must exist on disk before it
    // is opened. The handle, transaction and session then build on the open pool, and store()
    // needs all of them.
    fixture() : stream(TOTAL) {
        check(vd_library_initialise());
        sgf_register_library_hooks();
        const std::string root = korvane_bench::scratch_directory("bench_vd_store_stream") + "/";
        vd_settings_t *settings = vd_settings_create();
        korvane_test::set_small_pool_settings(settings);
        check(vd_vollerand_create_pool(root.c_str(), settings, log()));
        // The settings served only to create the pool; the pool object made next is given just the
        // root path.
        vd_settings_destroy(settings);
        pool = vd_vollerand_create(root.c_str());
        check(vd_vollerand_open(pool, log()));
        handle = vd_handle_create(VD_HANDLE_LOCAL, nullptr, "bench");
        // The handle is created without a pool, so it is attached here by hand, before the session
        // joins it to a transaction on that same pool.
        handle->pool = pool;
        check(vd_transaction_create(pool, log(), &transaction));
        session = {VD_SESSION_HANDLE_HEAD, handle, VD_SESSION_HANDLE_TYPE_LOCAL, transaction,
                   nullptr, 0, 0, VD_SESSION_HANDLE_TAIL};
        fresh();
        store(); // what the duplicate store finds
    }

    // New random bytes throughout.
    void fresh() {
        std::mt19937 rng(4107 + round++);
        for (size_t i = 0; i < stream.size(); i += 4) {
            const uint32_t w = rng();
            std::memcpy(stream.data() + i, &w, 4);
        }
    }

    void store() {
        const vd_store_format_t format{1, 0};
        const vd_store_options_t options{0, 0, 0, 0, 1, 1, 1};
        vd_store_stream_t *s = nullptr;
        check(vd_store_stream_create(&session, log(), &format, &options, nullptr, &s));
        for (size_t at = 0; at < stream.size(); at += WRITE)
            check(vd_store_stream_write(s, log(), stream.data() + at, uint32_t(WRITE), 0));
        // The buffer is sized by the pool's own tag length. The tag is dropped on return, as
        // nothing here reads the BLOB back.
        std::vector<uint8_t> tag(vd_vollerand_get_blob_tag_length(pool));
        check(vd_store_stream_finish(s, log(), tag.data()));
        check(vd_store_stream_destroy(s, log()));
    }

    // The parser's cycles over the stream as the store stream runs them, with nothing stored.
    void parse() {
        const vd_settings_t *settings = vd_vollerand_get_settings(pool);
        vd_blob_parser_t *p = nullptr;
        // The blocklet parser and pattern matcher are borrowed from the pool, so only the BLOB
        // parser is destroyed at the end.
        check(vd_blob_parser_create(settings, vd_vollerand_get_parser(pool),
                                    vd_vollerand_get_pattern_matcher(pool), 0, nullptr,
                                    VD_BLOB_PARSER_UNFILTERED, nullptr, &p));
        std::vector<uint8_t> carry;
        uint64_t sum = 0;
        for (size_t at = 0; at < stream.size(); at += WRITE) {
            // True for the last piece alone: at 15 MiB, adding 1 MiB reaches the 16 MiB total.
            const bool final = at + WRITE == stream.size();
            const auto n = static_cast<uint32_t>(carry.size());
            // The new piece is appended behind the unconsumed bytes so that the parser sees one
            // contiguous run, with n telling it how many were carried over.
            carry.insert(carry.end(), stream.begin() + long(at), stream.begin() + long(at + WRITE));
            check(vd_blob_parser_add_data(p, carry.data(), n, uint32_t(WRITE), final ? 1 : 0));
            vd_parsed_blocklet_t b;
            while (vd_blob_parser_next(p, &b))
                sum += b.hash.bytes[0];
            // Done only once the parser has no more blocklets to give, since it shifts the buffer
            // it was reading. With 5000 bytes carried and 1050000 of the 1053576 consumed, 3576
            // move to the front for the next cycle.
            carry.erase(carry.begin(), carry.begin() + vd_blob_parser_get_consumed(p));
        }
        benchmark::DoNotOptimize(sum);
        vd_blob_parser_destroy(p);
    }
};

// Built once and never deleted; main calls it first so that pool creation and the first store stay
// outside the measurements.
fixture &f() {
    static fixture *x = new fixture;
    return *x;
}

void BM_parser(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state)
        x.parse();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

void BM_store_unique(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state) {
        state.PauseTiming();
        // Generating the bytes is kept off the clock. It overwrites the fixture's stream, and the
        // store below then files it, so the stream stays equal to what was stored last.
        x.fresh();
        state.ResumeTiming();
        x.store();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

// Stores the current stream again, whichever round made it. This works after BM_store_unique or
// without it, because the fixture and every unique round leave their stream stored.
void BM_store_duplicate(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state)
        x.store();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

BENCHMARK(BM_parser)->Iterations(1)->UseRealTime();
BENCHMARK(BM_store_unique)->Iterations(1)->UseRealTime();
BENCHMARK(BM_store_duplicate)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // Set before f() creates and opens the pool and stores the first BLOB.
    vd_master_filter_set_settings_reader(vd_settings_get);
    f();
    return korvane_bench::run_and_print(
        argc, argv,
        {{"store-stream-unique-16MiB-vs-blob-parser", "BM_store_unique", "BM_parser", 1e6, "MB/s"},
         {"store-stream-duplicate-16MiB-vs-blob-parser", "BM_store_duplicate", "BM_parser", 1e6,
          "MB/s"}});
}
