// Store and retrieve throughput through the VFST interface, as the plugin drives it: a store
// context fed 1 MiB memory buffers of new data, then a retrieve context reading the BLOB back
// into memory 1 MiB at a time, against a zulsim serving a pool on loopback (the virtual server
// without link encryption). Each is paired with plain TCP moving the same bytes on loopback.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/process.h"
#include "vfst/vfst2_handle.h"
#include "vfst/vfst2_retrieve.h"
#include "vfst/vfst2_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The total is a whole number of pieces (64 of them), so the loop in store_blob attaches a full
// piece each time with no check for a short last one. It is also a multiple of 8 and of 4096, the
// strides used to fill and refresh the data. Keep both properties when changing either size.
constexpr size_t total = size_t(64) << 20;
constexpr size_t piece = size_t(1) << 20;

// The library objects start as null and are filled in by set_up one after another, so tear_down
// can tell from the pointers how far a failed set_up got.
struct rig {
    std::unique_ptr<korvane_test::ZulsimProcess> zulsim;
    std::vector<uint8_t> data;
    std::string tcp_address;
    vfst2_credential_t *credential = nullptr;
    vfst2_handle_t *handle = nullptr;
    vfst2_session_t *session = nullptr;
    vfst2_buffer_t *buffer = nullptr;
    std::vector<uint8_t> tag; // of the last BLOB stored
    uint64_t round = 0;
    bool ready = false;
};

// Benchmark functions receive only their state, so the rig reaches them through this pointer. main
// sets it before anything runs, and the rig outlives the run.
rig *the_rig = nullptr;

// Turns a status into a bool, so that calls can be chained with && and the first failure ends the
// chain. A message that comes with a failure is printed and released here, so the caller must not
// use it afterwards.
bool check(vfst2_status_t status, char *message, const char *what) {
    if (status == VFST2_SUCCESS)
        return true;
    std::fprintf(stderr, "%s: 0x%08X %s\n", what, status, message != nullptr ? message : "");
    if (message != nullptr)
        vfst2_free(message);
    return false;
}

bool set_up(rig &r) {
    r.data.resize(total);
    // The fixed seed gives the same starting bytes in every run.
    std::mt19937_64 random(20261220);
    for (size_t i = 0; i + 8 <= total; i += 8) {
        const uint64_t v = random();
        std::memcpy(&r.data[i], &v, 8);
    }
    korvane_test::ZulsimProcess::Options o;
    o.engine = true;
    // The small pool, with an index that may grow to take a few hundred MiB of new data.
    o.engine_settings = korvane_test::small_pool_setting_pairs();
    o.engine_settings.push_back("IndexMaxSize=64M");
    r.zulsim = std::make_unique<korvane_test::ZulsimProcess>(o);
    r.tcp_address = korvane_bench::free_loopback({1062, 1063});
    char *m = nullptr;
    // Each step uses what the ones before it made: the handle takes the credential, the session
    // needs the connected and opened handle. The || chain stops at the first failure and leaves
    // the earlier objects in the rig for tear_down.
    if (!check(vfst2_credential_create_password(VFST2_SECURITY_SHA_NONE, "changeme", 0, 0,
                                                &r.credential, &m),
               m, "credential") ||
        !check(vfst2_handle_create_remote_with_credential(r.zulsim->address().c_str(), 1062, 60,
                                                          "ost-no-encrypt", r.credential, 0, 0,
                                                          &r.handle, &m),
               m, "handle") ||
        !check(vfst2_connect(r.handle, 0, 0, &m), m, "connect") ||
        !check(vfst2_open(r.handle, 0, 0, &m), m, "open") ||
        !check(vfst2_session_create(r.handle, 0, 0, &r.session, &m), m, "session") ||
        !check(vfst2_session_start(r.session, 0, 0, &m), m, "session start") ||
        !check(vfst2_buffer_create(0, 0, &r.buffer, &m), m, "buffer"))
        return false;
    uint32_t width = 0;
    if (!check(vfst2_get_tag_length(r.handle, &width, &m), m, "tag length"))
        return false;
    // The first byte of a tag holds its width and the tag bytes follow, hence one byte more than
    // the width: a width of 32 would give 33 bytes with 32 in the first. store_blob writes into
    // this vector without resizing it, so set_up has to come first.
    r.tag.assign(1 + width, 0);
    r.tag[0] = uint8_t(width);
    return true;
}

bool store_blob(rig &r);

// Releases in the reverse order of use: buffer, session, handle, credential. The simulator goes
// last, so that finishing the session and disconnecting still have a server to talk to. Statuses
// are ignored, as nothing more can be done with a failure at this point.
void tear_down(rig &r) {
    if (r.buffer != nullptr)
        vfst2_buffer_destroy(r.buffer, 0, 0, nullptr);
    if (r.session != nullptr) {
        vfst2_session_finish(r.session, 0, 0, nullptr);
        vfst2_session_destroy(r.session, 0, 0, nullptr);
    }
    if (r.handle != nullptr) {
        vfst2_close(r.handle, 0, 0, nullptr);
        vfst2_disconnect(r.handle, 0, 0, nullptr);
        vfst2_handle_destroy(r.handle, 0, 0, nullptr);
    }
    if (r.credential != nullptr)
        vfst2_credential_destroy(r.credential, 0, 0, nullptr);
    r.zulsim.reset();
}

// New data for each store: a word in every 4 KiB changes, so that no blocklet repeats.
void freshen(rig &r) {
    // Counting up before use makes the first round 1. With round 0 the mask below would be zero
    // and the data would stay as it was.
    r.round++;
    // Touches 16384 words, 128 KiB out of the 64 MiB, which is far cheaper than drawing new random
    // data. The changes build up in place, each round working on the result of the last.
    for (size_t i = 0; i + 8 <= total; i += 4096) {
        uint64_t v = 0;
        std::memcpy(&v, &r.data[i], 8);
        v ^= r.round * 0x9E3779B97F4A7C15ull;
        std::memcpy(&r.data[i], &v, 8);
    }
}

// One BLOB of the data, its tag kept for the retrieve.
bool store_blob(rig &r) {
    constexpr uint32_t flags =
        uint32_t(VFST2_FLAG_FILTER_METADATA | VFST2_FLAG_SKIP_COMPACTION); // the plugin's
    vfst2_store_t *store = nullptr;
    char *m = nullptr;
    // Once ok is false every later step is skipped, and control falls through to the destroy
    // below, so a store that was created is released on failure too.
    bool ok = check(vfst2_store_create(r.session, 0, 0, &store, &m), m, "store create") &&
              check(vfst2_store_start(store, flags, 0, &m), m, "store start");
    // One buffer object serves all 64 pieces: it is attached to a piece, handed to the store and
    // detached again before the next piece is attached.
    for (size_t at = 0; ok && at < total; at += piece)
        ok = check(vfst2_buffer_attach_memory(r.buffer, &r.data[at], piece, 0, 0, &m), m,
                   "attach") &&
             check(vfst2_store_buffer(store, r.buffer, 0, 0, 0, &m), m, "store buffer") &&
             check(vfst2_buffer_detach(r.buffer, 0, 0, &m), m, "detach");
    // Overwrites the tag of the previous BLOB, so a later retrieve reads the newest one.
    ok = ok && check(vfst2_store_tag(store, 0, 0, r.tag.data(), &m), m, "tag") &&
         check(vfst2_store_finish(store, 0, 0, &m), m, "finish");
    if (store != nullptr)
        vfst2_store_destroy(store, 0, 0, nullptr);
    return ok;
}

void BM_vfst2_store(benchmark::State &state) {
    rig &r = *the_rig;
    for (auto _ : state) {
        state.PauseTiming();
        // main has already stored the data as it was first filled, so without this step the
        // measured store would send content the pool holds. The timer is paused because the change
        // is not part of a store.
        freshen(r);
        state.ResumeTiming();
        if (!store_blob(r)) {
            state.SkipWithError("store failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_vfst2_retrieve(benchmark::State &state) {
    rig &r = *the_rig;
    std::vector<uint8_t> into(piece);
    for (auto _ : state) {
        vfst2_retrieve_t *retrieve = nullptr;
        char *m = nullptr;
        bool ok = check(vfst2_retrieve_create(r.session, 0, 0, &retrieve, &m), m, "create") &&
                  check(vfst2_retrieve_start(retrieve, r.tag.data(), 0, 0, &m), m, "start");
        // Starting at 1 lets the loop make its first call; from then on the library's own count of
        // what is left decides when to stop.
        uint64_t got = 0, remaining = 1;
        // Every turn reads into the same 1 MiB of memory, so each piece overwrites the one before.
        // The bytes are not compared with what was stored.
        while (ok && remaining != 0)
            ok = check(vfst2_buffer_attach_memory(r.buffer, into.data(), piece, 0, 0, &m), m,
                       "attach") &&
                 check(vfst2_retrieve_buffer(retrieve, r.buffer, 0, 0, 0, &got, &remaining, &m), m,
                       "retrieve buffer") &&
                 check(vfst2_buffer_detach(r.buffer, 0, 0, &m), m, "detach");
        ok = ok && check(vfst2_retrieve_finish(retrieve, 0, 0, &m), m, "finish");
        if (retrieve != nullptr)
            vfst2_retrieve_destroy(retrieve, 0, 0, nullptr);
        if (!ok) {
            state.SkipWithError("retrieve failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_tcp_transfer(benchmark::State &state) {
    korvane_bench::tcp_transfer(state, the_rig->tcp_address, the_rig->data, total);
}

// One iteration already moves 64 MiB. Wall-clock time is used because much of the work happens in
// the simulator's process, which the CPU time of this one would not show.
BENCHMARK(BM_vfst2_store)->Iterations(1)->UseRealTime();
BENCHMARK(BM_vfst2_retrieve)->Iterations(1)->UseRealTime();
BENCHMARK(BM_tcp_transfer)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // Has to come before vfst2_initialize, so that a trace file named in the caller's environment
    // does not slow the measured calls.
    unsetenv("VFST2_API_DEBUG_FILE");
    if (vfst2_initialize("VFST_BENCH", nullptr) != VFST2_SUCCESS)
        return 1;
    rig r;
    the_rig = &r;
    // Stays 1 when set_up or the first store fails, so the process then reports failure without
    // running a benchmark.
    int result = 1;
    // A BLOB to retrieve before any store figure runs.
    if (set_up(r) && store_blob(r))
        result = korvane_bench::run_and_print(
            argc, argv,
            {{"vfst2-store-64MiB-vs-tcp", "BM_vfst2_store", "BM_tcp_transfer", 1e6, "MB/s"},
             {"vfst2-retrieve-64MiB-vs-tcp", "BM_vfst2_retrieve", "BM_tcp_transfer", 1e6, "MB/s"}});
    // Runs after a failed set_up as well, and before vfst2_finalize, because it still calls the
    // library.
    tear_down(r);
    vfst2_finalize(nullptr);
    return result;
}
