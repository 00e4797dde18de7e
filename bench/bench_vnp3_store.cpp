// VNP3 store throughput: our sender against our receiver over loopback into the in-memory pool,
// for unique data (every blocklet travels) and duplicate data (the same bytes again into a pool
// that holds them: only first menus carry data), beside plain TCP carrying the same bytes and
// the BLOB parser alone (parse and hash) over them, in the same run.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/vnp/vd_vnp3_receiver.h"
#include "engine/vnp/vd_vnp3_sender.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The stream goes to the sender in 64 calls of 1 MiB each.
constexpr size_t TOTAL = size_t{64} << 20;
constexpr size_t CALL = size_t{1} << 20;

// Built once, on first use, from a fixed seed. Every store, the TCP transfer and the parser
// therefore work on identical bytes, which is also what makes a second store into the same pool a
// duplicate.
const std::vector<uint8_t> &stream() {
    static const std::vector<uint8_t> data = [] {
        std::mt19937 rng(4601);
        std::vector<uint8_t> v(TOTAL);
        for (auto &b : v)
            b = uint8_t(rng());
        return v;
    }();
    return data;
}

// One store of the stream; false when it failed.
bool store_once(korvane_test::memory_pool &pool, const char *name, double *seconds) {
    const std::vector<uint8_t> &data = stream();
    korvane_test::transact_pair pair;
    if (!pair.ok())
        return false;
    korvane_test::memory_store *st = pool.open_store();
    // Set by the peer and read only after join_peer, so it needs no lock of its own.
    bool received = false;
    pair.run_peer([&](transact_t *server) {
        uint8_t tag[32];
        uint32_t cancelled = 0;
        // The numbers 3, 4 and 6 are also given to the sender below; keep the two calls in step.
        zr_errstack_t *e =
            vd_vnp3_block_receive_with(pool.table(), server, nullptr, 3, 4, 6, 0, pool.session(),
                                       pool.store_handle(st), nullptr, tag, &cancelled);
        received = e == nullptr;
        if (e != nullptr)
            zr_errstack_destroy(e);
    });
    // The clock starts once the connection, the open store and the peer are in place, so it covers
    // creating the sender, sending, finishing and waiting for the receiver.
    const auto started = std::chrono::steady_clock::now();
    vd_vnp3_sender_t *s = nullptr;
    zr_errstack_t *e = vd_vnp3_sender_create(pair.client(), 3, 4, 6, pool.settings, nullptr, 0, 1,
                                             0, 0, nullptr, nullptr, &s);
    // The first error ends the loop and also skips the finish below, while the clean-up after it
    // runs in either case.
    for (size_t at = 0; e == nullptr && at < data.size(); at += CALL)
        e = vd_vnp3_sender_block_send(s, data.data() + at,
                                      uint32_t(std::min(CALL, data.size() - at)));
    uint32_t resend = 0;
    if (e == nullptr)
        e = vd_vnp3_sender_finish(s, &resend);
    vd_vnp3_sender_destroy(s);
    // Waiting here before the clock is read counts the receiver's remaining work, not just the
    // time until the sender has handed over its last bytes. Finishing the store in the pool comes
    // after the reading and is not counted.
    pair.join_peer();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    pool.finish_store(st, name);
    // A store counts only if both ends ended without an error.
    bool ok = e == nullptr && received;
    if (e != nullptr)
        zr_errstack_destroy(e);
    return ok;
}

void vnp3_store(benchmark::State &state, bool duplicate) {
    for (auto _ : state) {
        // A new pool for each iteration, so that unique data never meets blocklets from an earlier
        // one.
        korvane_test::memory_pool pool;
        double seconds = 0;
        // Fills the pool with the same stream first. Its time lands in the same variable and is
        // replaced by that of the measured store, so it never reaches the figure.
        if (duplicate && !store_once(pool, "first", &seconds)) {
            state.SkipWithError("first store failed");
            return;
        }
        if (!store_once(pool, "measured", &seconds)) {
            state.SkipWithError("store failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * stream().size()));
}

void tcp(benchmark::State &state) {
    korvane_bench::tcp_transfer(state, korvane_bench::free_loopback({}), stream(), TOTAL);
}

// The BLOB parser alone over the stream in the sender's block size.
void parse(benchmark::State &state) {
    const std::vector<uint8_t> &data = stream();
    korvane_test::memory_pool pool;
    blocklet_parser_t *parser = vd_settings_create_parser(pool.settings);
    vd_blob_parser_t *p = nullptr;
    if (vd_blob_parser_create(pool.settings, parser, nullptr, 0, nullptr, 1, nullptr, &p) !=
        nullptr) {
        state.SkipWithError("vd_blob_parser_create failed");
        return;
    }
    const size_t block = size_t{20} << 20;
    // Room for one block plus the unconsumed tail carried over from the block before it.
    std::vector<uint8_t> buffer(block + vd_blob_parser_buffer_size(pool.settings));
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        uint64_t sum = 0;
        uint32_t carried = 0;
        // With 20 MiB blocks the 64 MiB stream takes four turns: three of 20 MiB and a last one of
        // 4 MiB, which alone passes the end flag as 1.
        for (size_t at = 0; at < data.size(); at += block) {
            const auto n = uint32_t(std::min(block, data.size() - at));
            memcpy(buffer.data() + carried, data.data() + at, n);
            vd_blob_parser_add_data(p, buffer.data(), carried, n, at + n == data.size() ? 1 : 0);
            vd_parsed_blocklet_t b;
            // Takes every blocklet that is ready before asking how much was consumed. Adding up
            // lengths and hash bytes gives the results a use, so the compiler cannot drop the
            // work.
            while (vd_blob_parser_next(p, &b))
                sum += b.blocklet_length + b.hash.bytes[0];
            // The consumed count runs from the start of the buffer, carried bytes included. If
            // 1000 bytes were carried, n is 20000 and 18000 were consumed, the last 3000 move to
            // the front and the next block is copied in behind them. memmove is needed because the
            // two ranges may overlap.
            const uint32_t consumed = vd_blob_parser_get_consumed(p);
            memmove(buffer.data(), buffer.data() + consumed, carried + n - consumed);
            carried = carried + n - consumed;
        }
        benchmark::DoNotOptimize(sum);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    vd_blob_parser_destroy(p);
    blocklet_parser_destroy(parser);
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

} // namespace

int main(int argc, char **argv) {
    // Generates the data up front, so that the first benchmark does not pay for it inside its
    // timing.
    stream();
    // Manual time means that only what a benchmark passes to SetIterationTime counts, which keeps
    // pool set-up and the first of two duplicate stores out of the result.
    auto one = [](benchmark::internal::Benchmark *b) { b->Iterations(1)->UseManualTime(); };
    one(benchmark::RegisterBenchmark("vnp3_store_unique", vnp3_store, false));
    one(benchmark::RegisterBenchmark("vnp3_store_duplicate", vnp3_store, true));
    benchmark::RegisterBenchmark("tcp_same_bytes", tcp)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    one(benchmark::RegisterBenchmark("blob_parser", parse));
    // Figures find their benchmarks by name, so these strings have to match the registered names
    // above exactly.
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vnp3-store-unique-vs-tcp", "vnp3_store_unique", "tcp_same_bytes", 1e6, "MB/s"},
         {"vnp3-store-duplicate-vs-tcp", "vnp3_store_duplicate", "tcp_same_bytes", 1e6, "MB/s"},
         {"vnp3-store-unique-vs-blob-parser", "vnp3_store_unique", "blob_parser", 1e6, "MB/s"},
         {"vnp3-store-duplicate-vs-blob-parser", "vnp3_store_duplicate", "blob_parser", 1e6,
          "MB/s"}});
}
