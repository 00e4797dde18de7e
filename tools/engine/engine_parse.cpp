// korvane-engine parse: the input cut into blocklets by a parser built from engine settings, as
// the engine builds it: the default settings, the parser named, then the settings given.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"

#include "engine/settings/vd_settings.h"
#include "filters/parser/blocklet_parser.h"
#include "utility/core/zr_errstack.h"

#include <cinttypes>
#include <memory>
#include <vector>

namespace {

struct settings_deleter {
    void operator()(vd_settings_t *s) const { vd_settings_destroy(s); }
};
struct parser_deleter {
    void operator()(blocklet_parser_t *p) const { blocklet_parser_destroy(p); }
};

// One setting in its text form; false after saying why.
bool apply(vd_settings_t *settings, const std::string &name, const std::string &text, FILE *err) {
    uint32_t id = 0;
    int64_t value = 0;
    bool ignored = false;
    zr_errstack_t *e = vd_settings_parse_value(name.c_str(), text.c_str(), &id, &value, &ignored);
    if (e != nullptr) {
        fprintf(err, "korvane-engine: %s=%s: %s\n", name.c_str(), text.c_str(),
                engine_stack_text(e).c_str());
        zr_errstack_destroy(e);
        return false;
    }
    if (!ignored)
        vd_settings_set(settings, id, value);
    return true;
}

} // namespace

int engine_parse_blocklets(const engine_args_t &args, FILE *out, FILE *err) {
    std::unique_ptr<vd_settings_t, settings_deleter> settings(vd_settings_create());
    if (!apply(settings.get(), "BlockletParser", args.positional[0], err))
        return ENGINE_EXIT_FAILED;
    auto sets = args.lists.find("set");
    if (sets != args.lists.end()) {
        for (const std::string &pair : sets->second) {
            const size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) {
                fprintf(err, "korvane-engine: --set takes NAME=VALUE, not '%s'\n", pair.c_str());
                return ENGINE_EXIT_USAGE;
            }
            if (!apply(settings.get(), pair.substr(0, eq), pair.substr(eq + 1), err))
                return ENGINE_EXIT_FAILED;
        }
    }
    // The parser's assertions are invariants: lengths it cannot cut by are refused here, as
    // the engine refuses them before it builds a parser.
    uint32_t failed = 0;
    if (zr_errstack_t *e = vd_settings_verify_all(settings.get(), &failed)) {
        fprintf(err, "korvane-engine: the settings are refused: %s\n",
                engine_stack_text(e).c_str());
        zr_errstack_destroy(e);
        return ENGINE_EXIT_FAILED;
    }
    std::unique_ptr<blocklet_parser_t, parser_deleter> parser(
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
