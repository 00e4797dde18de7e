// korvane-engine store: a file, or standard input, stored in a pool as one BLOB; its tag on
// standard output, what it took in and what was new to the pool on standard error.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"
#include "tools/engine/engine_session.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_handle_file.h"
#include "utility/core/zr_errstack.h"

#include <chrono>
#include <cinttypes>
#include <string>
#include <vector>

namespace {

// Plain data: the stream filters choose what they recognise themselves. The options are those a
// StreamBLOB store starts from: the BLOB budget on, and one reference, the BLOB's own, without
// which the pool removes the BLOB again as soon as the store has finished.
constexpr vd_store_format_t FORMAT{1, 0};
constexpr vd_store_options_t OPTIONS{0, 0, 0, 0, 1, 1, 1};

} // namespace

int engine_store(const engine_args_t &args, FILE *out, FILE *err) {
    const auto started = std::chrono::steady_clock::now();
    engine_pool_session pool(err);
    if (zr_errstack_t *error = pool.open(args.positional[0]))
        return engine_report(err, error);
    vd_statistics_t *counters = vd_vollerand_get_statistics(pool.pool());
    const int64_t data_before = vd_statistics_get(counters, VD_STAT_DATA_BYTES);
    std::vector<uint8_t> tag(vd_session_handle_get_blob_tag_size(pool.session()));
    uint64_t stored = 0;
    // A file, or "-" for standard input, read to its end.
    const vd_store_file_request_t file{args.positional[1].c_str(), 0, 0, 512, 0, 0};
    zr_errstack_t *error =
        vd_handle_store_file(pool.session(), pool.log(), nullptr, &file, &FORMAT, &OPTIONS, false,
                             false, false, nullptr, tag.data(), &stored, nullptr, nullptr);
    // The data the pool did not hold before, as its counters have it: this process holds the pool
    // alone, so their growth is this store's. (The store's own figures count the cluster
    // records' bytes with the data.)
    const int64_t unique = vd_statistics_get(counters, VD_STAT_DATA_BYTES) - data_before;
    error = zr_errstack_keep_first(error, pool.close());
    if (error != nullptr)
        return engine_report(err, error);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fprintf(out, "%s\n", engine_hex(tag.data(), tag.size()).c_str());
    fprintf(err, "korvane-engine: %" PRIu64 " bytes in, %" PRId64 " unique bytes, %.3f seconds\n",
            stored, unique, seconds);
    return ENGINE_EXIT_OK;
}
