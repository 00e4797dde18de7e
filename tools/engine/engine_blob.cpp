// korvane-engine blob: the input parsed by a BLOB parser as the engine stores a stream, with the
// stream filters on: one blocklet a line (offset in the stream, length, hash in hexadecimal;
// meta-data blocklets marked as such, at the offset of their first record), then the totals.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"
#include "tools/engine/engine_settings.h"

#include "engine/blob/vd_meta_data.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser.h"
#include "utility/core/zr_errstack.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Automatic detection of other applications' headers, as the engine's stores ask for it.
constexpr uint8_t FILTER_AUTOMATIC = 3;

struct run_t {
    vd_blob_parser_t *parser;
    FILE *out;
    uint64_t offset = 0; // stream offset of the next data blocklet's span
    uint64_t blocklets = 0;
    std::set<std::string> distinct;
};

void print(run_t *run, const vd_parsed_blocklet_t &b) {
    const std::string hash = engine_hex(b.hash.bytes, b.hash.width);
    run->blocklets += 1;
    run->distinct.insert(hash);
    if ((b.flags & VD_PARSED_BLOCKLET_META_DATA) != 0) {
        vd_meta_data_t first;
        vd_meta_data_deserialise(&first, b.data, b.blocklet_length);
        fprintf(run->out, "%" PRIu64 " %u %s meta-data\n", first.offset, b.blocklet_length,
                hash.c_str());
        return;
    }
    fprintf(run->out, "%" PRIu64 " %u %s\n", run->offset, b.blocklet_length, hash.c_str());
    run->offset += b.unfiltered_length;
}

// One cycle over the buffer; the bytes not consumed move to its front.
bool cycle(run_t *run, std::vector<uint8_t> &buffer, uint32_t *carried, uint32_t n, bool final,
           FILE *err) {
    if (zr_errstack_t *e = vd_blob_parser_add_data(run->parser, buffer.data(), *carried, n,
                                                   final ? 1 : 0)) {
        fprintf(err, "korvane-engine: %s\n", engine_stack_text(e).c_str());
        zr_errstack_destroy(e);
        vd_parsed_blocklet_t b;
        while (vd_blob_parser_next(run->parser, &b)) {
        }
        return false;
    }
    vd_parsed_blocklet_t b;
    while (vd_blob_parser_next(run->parser, &b))
        print(run, b);
    const uint32_t fill = *carried + n;
    const uint32_t consumed = vd_blob_parser_get_consumed(run->parser);
    memmove(buffer.data(), buffer.data() + consumed, fill - consumed);
    *carried = fill - consumed;
    return true;
}

} // namespace

int engine_blob(const engine_args_t &args, FILE *out, FILE *err) {
    vd_settings_t *made = nullptr;
    if (int status = engine_settings_from_args(args, {}, err, &made))
        return status;
    engine_settings_ptr settings(made);
    engine_parser_ptr parser(vd_settings_create_parser(settings.get()));
    run_t run{nullptr, out};
    if (zr_errstack_t *e = vd_blob_parser_create(settings.get(), parser.get(), nullptr, 0, nullptr,
                                                 FILTER_AUTOMATIC, nullptr, &run.parser)) {
        fprintf(err, "korvane-engine: %s\n", engine_stack_text(e).c_str());
        zr_errstack_destroy(e);
        return ENGINE_EXIT_FAILED;
    }
    // Cycles run over full buffers, as a store of large writes runs them, and at the end.
    std::vector<uint8_t> buffer(vd_blob_parser_buffer_size(settings.get()));
    uint32_t carried = 0;
    uint32_t fill = 0;
    bool failed = false;
    const bool read = engine_read_input(
        args.positional.empty() ? "-" : args.positional[0], err,
        [&](const uint8_t *data, uint32_t length) {
            while (length > 0 && !failed) {
                const auto put =
                    static_cast<uint32_t>(std::min<size_t>(buffer.size() - fill, length));
                memcpy(buffer.data() + fill, data, put);
                data += put;
                length -= put;
                fill += put;
                if (fill < buffer.size())
                    continue;
                failed = !cycle(&run, buffer, &carried, fill - carried, false, err);
                fill = carried;
                if (!failed && fill == buffer.size()) {
                    fprintf(err, "korvane-engine: the parser consumed nothing of a full buffer\n");
                    failed = true;
                }
            }
        });
    // The end: final cycles until nothing is left (one, as a final cycle consumes all).
    for (int i = 0; read && !failed && i < 2; ++i) {
        failed = !cycle(&run, buffer, &carried, fill - carried, true, err);
        fill = carried;
        if (carried == 0)
            break;
    }
    const uint64_t length = vd_blob_parser_get_length(run.parser);
    vd_blob_parser_destroy(run.parser);
    if (!read || failed || carried != 0)
        return ENGINE_EXIT_FAILED;
    fprintf(out, "bytes %" PRIu64 " blocklets %" PRIu64 " distinct %zu\n", length, run.blocklets,
            run.distinct.size());
    return ENGINE_EXIT_OK;
}
