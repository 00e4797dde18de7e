// Stores and retrieves through a zulsim serving a real pool on loopback, as a backup client moves
// them over an engine connection whose parcels are not enciphered: StreamBLOB's store of new data
// and retrieve, and the deduplicating stores (VNP3 and VNP4) of data the pool holds and of new
// data, each beside plain TCP carrying the same bytes on loopback in the same run.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "engine/session/vd_client.h"
#include "engine/session/vd_connect_info.h"
#include "engine/session/vd_credential.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_param.h"
#include "engine/streams/vd_handle_stream.h"
#include "engine/vnp/vd_vnp_version.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/process.h"
#include "utility/net/zr_secure_socket.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// 16777216 bytes, sent in 16 calls of 1 MiB. It must stay a multiple of 8, because bytes_of()
// fills its vector a whole 64-bit word at a time.
constexpr size_t TOTAL = size_t{16} << 20;
constexpr uint32_t CALL = uint32_t{1} << 20;

// The same seed gives the same bytes, and different seeds give data with practically nothing in
// common for the deduplicating stores to find.
std::vector<uint8_t> bytes_of(uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint8_t> v(TOTAL);
    for (size_t i = 0; i < v.size(); i += 8) {
        const uint64_t w = gen();
        std::memcpy(v.data() + i, &w, 8);
    }
    return v;
}

const std::vector<uint8_t> &held_bytes() {
    static const std::vector<uint8_t> data = bytes_of(1);
    return data;
}

// Takes over the error: it is printed and destroyed here, so the caller must not touch it again.
// Null means success.
bool failed(zr_errstack_t *e) {
    if (e == nullptr)
        return false;
    std::fprintf(stderr, "%s\n", zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_PEOPLE));
    zr_errstack_destroy(e);
    return true;
}

// The zulsim of the example configuration, its pool made small at its start.
korvane_test::ZulsimProcess &served() {
    // Started by the first call, which comes from the first connection, and kept until the program
    // ends.
    static korvane_test::ZulsimProcess z([] {
        korvane_test::ZulsimProcess::Options o;
        o.engine = true;
        o.engine_settings = korvane_test::small_pool_setting_pairs();
        return o;
    }());
    return z;
}

// One connection per protocol, open on the pool for the whole run.
struct connection {
    vd_handle_t *handle = vd_handle_create(VD_HANDLE_REMOTE, nullptr, "bench");
    vd_connect_info_t *info = vd_connect_info_create();
    vd_credential_t *credential = nullptr;
    bool ok = false;
    // Each step runs only if the ones before it succeeded. A failure leaves ok false, and store()
    // and retrieve() check that before they use the handle.
    explicit connection(uint32_t protocol) {
        info->handle_type = VD_HANDLE_REMOTE;
        zr_rope_set(info->host, served().address().c_str());
        zr_rope_set(info->server_id, "ost-no-encrypt");
        info->protocol = protocol;
        ok = !failed(
            vd_credential_create_password(VD_SECURITY_METHOD_SHA_NONE, "changeme", &credential));
        info->credential = credential;
        ok = ok && !failed(vd_handle_connect(handle, info, false)) &&
             !failed(vd_handle_open(handle, VD_RECOVER_BACKGROUND, 0, nullptr));
    }
};

connection &connected(uint32_t protocol) {
    static std::map<uint32_t, std::unique_ptr<connection>> open;
    // Indexing adds a null entry for a protocol not seen before, and the connection is made on
    // that first use. A failed connection stays in the map as well, so later calls fail at once
    // instead of trying again.
    std::unique_ptr<connection> &c = open[protocol];
    if (c == nullptr)
        c = std::make_unique<connection>(protocol);
    return *c;
}

// One store of data in its own transaction, timed from the stream's create to the finish.
bool store(uint32_t protocol, const std::vector<uint8_t> &data, std::vector<uint8_t> *tag,
           double *seconds) {
    connection &c = connected(protocol);
    vd_session_handle_t *session = nullptr;
    if (!c.ok || failed(vd_session_handle_create(c.handle, nullptr, &session)))
        return false;
    // From here on there is no early return. The error is carried in e, the working steps are
    // skipped once it is set, and the clean-up below runs either way.
    zr_errstack_t *e = vd_session_handle_transaction_start(session);
    // Sized before the store, because the finish writes the tag straight into this buffer.
    tag->resize(vd_session_handle_get_blob_tag_size(session));
    const vd_store_format_t format{1, 0};
    vd_store_options_t options{};
    // Deduplication is allowed on every connection except the one opened without VNP, which makes
    // that one a plain StreamBLOB store.
    options.vnp_allowed = protocol != VD_VNP_VERSION_NONE ? 1 : 0;
    // The clock starts after the session and transaction are set up, so only the work of the
    // stream is counted.
    const auto started = std::chrono::steady_clock::now();
    vd_handle_store_stream_t *stream = nullptr;
    if (e == nullptr)
        e = vd_handle_store_stream_create(session, nullptr, &format, &options, false, false,
                                          options.vnp_allowed != 0, nullptr, &stream);
    // The min covers a last piece shorter than CALL; with 16 MiB of data all 16 pieces are full.
    for (size_t at = 0; e == nullptr && at < data.size(); at += CALL)
        e = vd_handle_store_stream_write_data(stream, nullptr, data.data() + at,
                                              uint32_t(std::min<size_t>(CALL, data.size() - at)),
                                              0);
    if (e == nullptr)
        e = vd_handle_store_stream_finish(stream, nullptr, tag->data());
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Destroyed even after a failure, and before the transaction is finished. The time has been
    // taken by now, so neither step counts.
    if (stream != nullptr)
        e = zr_errstack_keep_first(e, vd_handle_store_stream_destroy(stream, nullptr));
    // The transaction is finished only when the whole store succeeded; otherwise the session is
    // destroyed with it unfinished.
    if (e == nullptr)
        e = vd_session_handle_transaction_finish(session);
    e = zr_errstack_keep_first(e, vd_session_handle_destroy(session, nullptr));
    return !failed(e);
}

// Reads over the connection without VNP, the same one held_tag() stored its data through.
bool retrieve(const std::vector<uint8_t> &tag, size_t expected, double *seconds) {
    connection &c = connected(VD_VNP_VERSION_NONE);
    vd_session_handle_t *session = nullptr;
    if (!c.ok || failed(vd_session_handle_create(c.handle, nullptr, &session)))
        return false;
    zr_errstack_t *e = vd_session_handle_transaction_start(session);
    const auto started = std::chrono::steady_clock::now();
    vd_handle_retrieve_stream_t *stream = nullptr;
    if (e == nullptr)
        e = vd_handle_retrieve_stream_create(session, nullptr, tag.data(), uint32_t(tag.size()),
                                             false, false, nullptr, &stream);
    std::vector<uint8_t> buffer(CALL);
    size_t total = 0;
    // Starts at 1 only to enter the loop. A read that returns 0 bytes marks the end of the data.
    for (uint32_t got = 1; e == nullptr && got != 0;) {
        e = vd_handle_retrieve_stream_read(stream, nullptr, buffer.data(), CALL, &got);
        total += got;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (stream != nullptr)
        e = zr_errstack_keep_first(e, vd_handle_retrieve_stream_destroy(stream, nullptr));
    if (e == nullptr)
        e = vd_session_handle_transaction_finish(session);
    e = zr_errstack_keep_first(e, vd_session_handle_destroy(session, nullptr));
    // A stream that ends early or runs long counts as a failure even when no call reported an
    // error.
    return !failed(e) && total == expected;
}

// The tag of the held bytes, stored once by StreamBLOB before anything is measured.
const std::vector<uint8_t> &held_tag() {
    // store() sizes the tag before it sends anything, so a failure has to clear it; the benchmarks
    // take an empty tag to mean that the first store failed.
    static const std::vector<uint8_t> tag = [] {
        std::vector<uint8_t> t;
        double seconds = 0;
        if (!store(VD_VNP_VERSION_NONE, held_bytes(), &t, &seconds))
            t.clear();
        return t;
    }();
    return tag;
}

// A store of new bytes each time (unique), or of the held ones again (duplicate).
void served_store(benchmark::State &state, uint32_t protocol, bool duplicate) {
    // Shared by all the store benchmarks, so no two unique stores send the same bytes. With one
    // iteration each, StreamBLOB sends seed 101 and VNP4 seed 102; were the count to start again,
    // the VNP4 store would find its data already in the pool.
    static uint32_t seed = 100;
    // More than a check: the call puts the held bytes in the pool, which a duplicate store depends
    // on, and does so before the loop.
    if (held_tag().empty()) {
        state.SkipWithError("the first store failed");
        return;
    }
    for (auto _ : state) {
        // The reported time is set by hand below, but the library still measures CPU time, and the
        // pause keeps the making of new data out of that.
        state.PauseTiming();
        const std::vector<uint8_t> fresh = duplicate ? std::vector<uint8_t>() : bytes_of(++seed);
        state.ResumeTiming();
        std::vector<uint8_t> tag;
        double seconds = 0;
        // Both choices are const vectors that already exist, so picking one makes no copy of the
        // 16 MiB.
        if (!store(protocol, duplicate ? held_bytes() : fresh, &tag, &seconds)) {
            state.SkipWithError("store failed");
            return;
        }
        // Replaces the loop's own time with the stream's, leaving out session and transaction
        // work.
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TOTAL));
}

void served_retrieve(benchmark::State &state) {
    if (held_tag().empty()) {
        state.SkipWithError("the first store failed");
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        if (!retrieve(held_tag(), TOTAL, &seconds)) {
            state.SkipWithError("retrieve failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TOTAL));
}

void tcp(benchmark::State &state) {
    // Sends the held bytes, so the reference carries as much data as each store and retrieve.
    korvane_bench::tcp_transfer(state, korvane_bench::free_loopback({}), held_bytes(), TOTAL);
}

} // namespace

int main(int argc, char **argv) {
    // The engine's settings are filled in and applied before the first handle is created.
    vd_param_t p;
    vd_param_initialise(&p);
    vd_param_fill_defaults(&p);
    vd_param_apply(&p);
    if (!zr_secure_socket_is_initialised())
        zr_secure_socket_initialise();
    // Made here so that generating the data falls outside every benchmark.
    held_bytes();
    // A single iteration, timed by the seconds each benchmark passes to SetIterationTime.
    auto one = [](benchmark::internal::Benchmark *b) { b->Iterations(1)->UseManualTime(); };
    one(benchmark::RegisterBenchmark("streamblob_store_unique", served_store,
                                     uint32_t(VD_VNP_VERSION_NONE), false));
    one(benchmark::RegisterBenchmark("streamblob_retrieve", served_retrieve));
    one(benchmark::RegisterBenchmark("vnp3_store_duplicate", served_store,
                                     uint32_t(VD_VNP_VERSION_3), true));
    one(benchmark::RegisterBenchmark("vnp4_store_duplicate", served_store,
                                     uint32_t(VD_VNP_VERSION_4), true));
    one(benchmark::RegisterBenchmark("vnp4_store_unique", served_store, uint32_t(VD_VNP_VERSION_4),
                                     false));
    // Measured by the wall clock, as the stores and retrieves are by steady_clock, so that the two
    // sides of each figure compare.
    benchmark::RegisterBenchmark("tcp_same_bytes", tcp)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    return korvane_bench::run_and_print(
        argc, argv,
        {{"served-streamblob-store-unique-vs-tcp", "streamblob_store_unique", "tcp_same_bytes", 1e6,
          "MB/s"},
         {"served-streamblob-retrieve-vs-tcp", "streamblob_retrieve", "tcp_same_bytes", 1e6,
          "MB/s"},
         {"served-vnp3-store-duplicate-vs-tcp", "vnp3_store_duplicate", "tcp_same_bytes", 1e6,
          "MB/s"},
         {"served-vnp4-store-duplicate-vs-tcp", "vnp4_store_duplicate", "tcp_same_bytes", 1e6,
          "MB/s"},
         {"served-vnp4-store-unique-vs-tcp", "vnp4_store_unique", "tcp_same_bytes", 1e6, "MB/s"}});
}
