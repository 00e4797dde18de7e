// korvane-engine parse: the input cut into blocklets by a parser built from engine settings, as
// the engine builds it: the default settings, the parser named, then the settings given.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"
#include "tools/engine/engine_settings.h"

#include "engine/settings/vd_settings.h"
#include "filters/parser/blocklet_parser.h"
#include "utility/core/zr_errstack.h"

#include <cinttypes>
#include <vector>

int engine_parse_blocklets(const engine_args_t &args, FILE *out, FILE *err) {
    vd_settings_t *made = nullptr;
    if (int status = engine_settings_from_args(args, {{"BlockletParser", args.positional[0]}}, err,
                                               &made))
        return status;
    engine_settings_ptr settings(made);
    engine_parser_ptr parser(
        vd_settings_create_parser(settings.get()));
    // A cut depends on at most the maximum (and a window) of bytes after the last one, so the
    // input is cut as it arrives while more than that is buffered, and wholly at its end.
    const size_t lookahead = static_cast<size_t>(blocklet_parser_get_maximum(parser.get())) + 64;
    std::vector<uint8_t> pending;
    size_t at = 0;
    uint64_t offset = 0;
    bool broken = false;
    auto cut = [&](bool to_end) {
        while (!broken && at < pending.size() && (to_end || pending.size() - at > lookahead)) {
            const auto left = static_cast<uint32_t>(pending.size() - at);
            const uint32_t n = blocklet_parser_parse(parser.get(), pending.data() + at, left);
            if (n == 0 || n > left) {
                fprintf(err, "korvane-engine: the parser answered %u for %u bytes\n", n, left);
                broken = true;
                return;
            }
            fprintf(out, "%" PRIu64 " %u\n", offset, n);
            offset += n;
            at += n;
        }
        if (at > (1u << 20)) {
            pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
            at = 0;
        }
    };
    const bool ok = engine_read_input(args.positional.size() > 1 ? args.positional[1] : "-", err,
                                      [&](const uint8_t *data, uint32_t n) {
                                          pending.insert(pending.end(), data, data + n);
                                          cut(false);
                                      });
    if (ok)
        cut(true);
    return ok && !broken ? ENGINE_EXIT_OK : ENGINE_EXIT_FAILED;
}
