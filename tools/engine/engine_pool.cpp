// korvane-engine pool: a local pool laid out on disk from the default settings and the ones
// given, its repository id printed.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"
#include "tools/engine/engine_settings.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The engine's Warnings and worse reach the user: a create says so when it clears what an
// interrupted create left behind.
void to_err(void *data, uint32_t level, const char *, const char *, const char *, const char *,
            int32_t, const char *message) {
    if (level >= ZR_LOG_WARNING)
        fprintf(static_cast<FILE *>(data), "korvane-engine: %s\n", message);
}

struct log_deleter {
    void operator()(zr_log_t *log) const { zr_log_destroy(log); }
};

// The engine takes absolute roots only; a directory named relative to where the command runs
// is resolved here. One that does not resolve is passed on for the engine to refuse.
std::string absolute_directory(const std::string &name) {
    char resolved[PATH_MAX];
    std::string directory = realpath(name.c_str(), resolved) != nullptr ? resolved : name;
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return directory;
}

} // namespace

int engine_pool_create(const engine_args_t &args, FILE *out, FILE *err) {
    vd_settings_t *made = nullptr;
    if (int status = engine_settings_from_args(args, {}, err, &made))
        return status;
    engine_settings_ptr settings(made);
    std::unique_ptr<zr_log_t, log_deleter> log(zr_log_create(nullptr, nullptr, nullptr));
    log->callback = to_err;
    log->callback_data = err;
    const std::string root = absolute_directory(args.positional[0]);
    if (zr_errstack_t *e = vd_vollerand_create_pool(root.c_str(), settings.get(), log.get())) {
        fprintf(err, "korvane-engine: %u %s\n", zr_errstack_get_code(e),
                engine_stack_text(e).c_str());
        zr_errstack_destroy(e);
        return ENGINE_EXIT_FAILED;
    }
    fprintf(out, "%" PRIu64 "\n", vd_settings_get_repository_id(settings.get()));
    return ENGINE_EXIT_OK;
}
