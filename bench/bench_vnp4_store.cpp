// VNP4 store client throughput over loopback against a scripted server, beside the BLOB parser
// alone (parse and hash) on the same stream in the same run: a server that holds every blocklet
// (duplicate data: only menus travel) and one that asks for all (unique, compressible data,
// compressed with LZJB), each in calls of 1 MiB and 16 MiB. One menu is in flight at a time, so
// each call costs at least one round trip.
//
// And a store through our VNP4 server on the in-memory pool, in calls of 16 MiB, beside the
// store client against the scripted server that holds every blocklet, on the same stream:
// duplicate data (the pool already holds every blocklet, so only menus travel and each blocklet
// is stored by reference) and unique data (every blocklet crosses compressed and is verified in
// full before it is stored). The reference is the client with a server that does no work, so
// the ratio is the share of the client's speed that our server keeps. The same store through
// our server on a small local pool on disk, beside the same reference: the pool's own matchers,
// clusters and index in place of the in-memory pool's maps.
#include "bench/figures.h"
#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_server.h"
#include "filters/compress/compress.h"
#include "tests/engine/vnp/vnp4_scripted_server.h"
#include "tests/engine/vnp/vnp_test_pools.h"
#include "tests/support/vnp_pool/memory_pool.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t TOTAL = size_t{128} << 20;
constexpr size_t SERVER_CALL = size_t{16} << 20;

// Random bytes for the duplicate case; words in random order for the compressible one.
std::vector<uint8_t> make_stream(bool compressible) {
    std::mt19937 rng(4501);
    std::vector<uint8_t> v(TOTAL);
    static const char *words[] = {"backup ", "restore ", "volume ", "catalogue ", "image ",
                                  "policy ", "client ",  "media ",  "\n"};
    for (size_t i = 0; i < TOTAL;) {
        if (!compressible) {
            v[i++] = uint8_t(rng());
            continue;
        }
        for (const char *w = words[rng() % 9]; *w != 0 && i < TOTAL; ++w)
            v[i++] = uint8_t(*w);
    }
    return v;
}

const std::vector<uint8_t> &stream(bool compressible) {
    static const std::vector<uint8_t> random = make_stream(false);
    static const std::vector<uint8_t> text = make_stream(true);
    return compressible ? text : random;
}

vd_settings_t *settings(bool compress) {
    vd_settings_t *s = vd_settings_create();
    vd_settings_set(s, VD_SETTING_COMPRESSION_FUNCTION, compress ? int64_t{COMPRESS_LZ_JB} : 0);
    return s;
}

// One store of the stream by our client, in calls of the size, against the peer on the other
// end; the seconds it took, or < 0 after a failure.
double store_once(benchmark::State &state, const std::vector<uint8_t> &data, size_t call,
                  const vd_settings_t *server_settings,
                  const std::function<void(transact_t *)> &peer) {
    korvane_test::transact_pair pair;
    if (!pair.ok()) {
        state.SkipWithError(pair.error().c_str());
        return -1;
    }
    vd_client_t *engine = vd_client_create();
    engine->connected = 1;
    engine->transaction = pair.client();
    vd_settings_copy(server_settings, engine->settings);
    pair.run_peer(peer);
    vd_vnp4_client_t *client = nullptr;
    zr_errstack_t *e = vd_vnp4_client_create(engine, 1, false, false, false, 0, nullptr, nullptr,
                                             12u << 20, &client);
    const auto started = std::chrono::steady_clock::now();
    for (size_t at = 0; e == nullptr && at < data.size(); at += call) {
        const size_t n = std::min(call, data.size() - at);
        e = vd_vnp4_client_store(client, data.data() + at, n, false, at + n == data.size());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (e != nullptr) {
        state.SkipWithError(zr_errstack_get_line(e, 0));
        zr_errstack_destroy(e);
    }
    if (client != nullptr)
        vd_vnp4_client_destroy(client);
    pair.shut_down();
    pair.join_peer();
    engine->connected = 0;
    engine->transaction = nullptr;
    vd_client_destroy(engine);
    return e == nullptr ? took.count() : -1;
}

// Against the scripted server, which asks for every blocklet's data when needed says so.
void scripted(benchmark::State &state, const std::vector<uint8_t> &data, size_t call, bool compress,
              bool needed) {
    vd_settings_t *s = settings(compress);
    for (auto _ : state) {
        vnp4_scripted::peer_options o;
        o.needed = [needed](uint64_t) { return needed; };
        o.record_data = false;
        auto record = std::make_shared<vnp4_scripted::peer_record>();
        const double took = store_once(state, data, call, s, [o, record](transact_t *t) {
            vnp4_scripted::serve(t, o, record.get());
        });
        if (took < 0)
            break;
        state.SetIterationTime(took);
    }
    vd_settings_destroy(s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void store(benchmark::State &state, bool unique, size_t call) {
    scripted(state, stream(unique), call, unique, unique);
}

void all_present(benchmark::State &state, bool unique) {
    scripted(state, stream(unique), SERVER_CALL, unique, false);
}

// Through our server on a pool of its own, in memory or local on disk.
void through_server(benchmark::State &state, bool unique, korvane_test::vnp_pool_kind kind) {
    const std::vector<uint8_t> &data = stream(unique);
    for (auto _ : state) {
        auto pool = korvane_test::make_vnp_test_pool(kind, [unique](vd_settings_t *s) {
            vd_settings_set(s, VD_SETTING_COMPRESSION_FUNCTION,
                            unique ? int64_t{COMPRESS_LZ_JB} : 0);
        });
        auto *local = dynamic_cast<korvane_test::vnp_local_test_pool *>(pool.get());
        if (local != nullptr && local->error() != nullptr) {
            state.SkipWithError(zr_errstack_get_line(local->error(), 0));
            return;
        }
        int served = -1;
        auto serve = [&](transact_t *server) {
            std::vector<uint8_t> name;
            if (korvane_test::read_channel(server, 0, &name))
                served =
                    vd_vnp4_server_run_with(pool->table(), pool->session(), server, pool->log());
        };
        // Duplicate data: the pool holds every blocklet before the measured store.
        if (!unique) {
            if (store_once(state, data, SERVER_CALL, pool->settings(), serve) < 0)
                return;
            if (zr_errstack_t *e = pool->commit()) {
                state.SkipWithError(zr_errstack_get_line(e, 0));
                zr_errstack_destroy(e);
                return;
            }
        }
        const double took = store_once(state, data, SERVER_CALL, pool->settings(), serve);
        if (took < 0)
            return;
        if (served != 0) {
            state.SkipWithError("the server failed the store");
            return;
        }
        state.SetIterationTime(took);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The BLOB parser alone in cycles of the same size, as the client runs it.
void parse(benchmark::State &state, bool unique, size_t call) {
    const std::vector<uint8_t> &data = stream(unique);
    vd_settings_t *s = settings(unique);
    blocklet_parser_t *parser = vd_settings_create_parser(s);
    vd_blob_parser_t *p = nullptr;
    if (vd_blob_parser_create(s, parser, nullptr, 0, nullptr, 1, nullptr, &p) != nullptr) {
        state.SkipWithError("vd_blob_parser_create failed");
        return;
    }
    std::vector<uint8_t> buffer(vd_blob_parser_buffer_size(s) + call);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        uint64_t sum = 0;
        uint32_t carried = 0;
        for (size_t at = 0; at < data.size(); at += call) {
            const auto n = static_cast<uint32_t>(std::min(call, data.size() - at));
            memcpy(buffer.data() + carried, data.data() + at, n);
            vd_blob_parser_add_data(p, buffer.data(), carried, n, at + n == data.size() ? 1 : 0);
            vd_parsed_blocklet_t b;
            while (vd_blob_parser_next(p, &b))
                sum += b.blocklet_length + b.hash.bytes[0];
            const uint32_t consumed = vd_blob_parser_get_consumed(p);
            memmove(buffer.data(), buffer.data() + consumed, carried + n - consumed);
            carried = carried + n - consumed;
        }
        benchmark::DoNotOptimize(sum);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(took.count());
    }
    vd_blob_parser_destroy(p);
    blocklet_parser_destroy(parser);
    vd_settings_destroy(s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

} // namespace

int main(int argc, char **argv) {
    stream(false);
    stream(true);
    auto one = [](benchmark::internal::Benchmark *b) { b->Iterations(1)->UseManualTime(); };
    std::vector<korvane_bench::figure> figures;
    for (bool unique : {false, true}) {
        for (size_t call : {size_t{1} << 20, size_t{16} << 20}) {
            const std::string kind = unique ? "unique" : "duplicate";
            const std::string size = std::to_string(call >> 20) + "MiB";
            const std::string s = "vnp4_store_" + kind + "_" + size;
            const std::string r = "blob_parser_" + kind + "_" + size;
            one(benchmark::RegisterBenchmark(s.c_str(), store, unique, call));
            one(benchmark::RegisterBenchmark(r.c_str(), parse, unique, call));
            figures.push_back(
                {"vnp4-store-" + kind + "-" + size + "-calls-vs-blob-parser", s, r, 1e6, "MB/s"});
        }
    }
    for (bool unique : {false, true}) {
        const std::string kind = unique ? "unique" : "duplicate";
        const std::string s = "vnp4_server_store_" + kind;
        const std::string r = "vnp4_store_all_present_" + kind;
        const std::string l = "vnp4_server_store_local_pool_" + kind;
        one(benchmark::RegisterBenchmark(s.c_str(), through_server, unique,
                                         korvane_test::vnp_pool_kind::memory));
        one(benchmark::RegisterBenchmark(l.c_str(), through_server, unique,
                                         korvane_test::vnp_pool_kind::local));
        one(benchmark::RegisterBenchmark(r.c_str(), all_present, unique));
        figures.push_back(
            {"vnp4-server-store-" + kind + "-vs-all-present-responder", s, r, 1e6, "MB/s"});
        figures.push_back({"vnp4-server-store-local-pool-" + kind + "-vs-all-present-responder", l,
                           r, 1e6, "MB/s"});
    }
    return korvane_bench::run_and_print(argc, argv, figures);
}
