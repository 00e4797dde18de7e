// korvane-engine pool: a local pool laid out on disk from the default settings and the ones
// given, its repository id printed.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"
#include "tools/engine/engine_session.h"
#include "tools/engine/engine_settings.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cinttypes>
#include <memory>
#include <string>

namespace {

// Creates a pool from settings and reports its repository id. The settings come from the arguments
// and the log is made on err; both are handed with the directory to vd_vollerand_create_pool, and
// the id is then read from the same settings object.
struct log_deleter {
    void operator()(zr_log_t *log) const { zr_log_destroy(log); }
};

} // namespace

int engine_pool_create(const engine_args_t &args, FILE *out, FILE *err) {
    vd_settings_t *made = nullptr;
    // A status other than 0 is already the exit code. The empty list means that no setting is
    // preset here, whereas the parse command presets BlockletParser.
    if (int status = engine_settings_from_args(args, {}, err, &made))
        return status;
    engine_settings_ptr settings(made);
    std::unique_ptr<zr_log_t, log_deleter> log(engine_log_create(err));
    const std::string root = engine_absolute_directory(args.positional[0]);
    if (zr_errstack_t *e = vd_vollerand_create_pool(root.c_str(), settings.get(), log.get()))
        return engine_report(err, e);
    fprintf(out, "%" PRIu64 "\n", vd_settings_get_repository_id(settings.get()));
    return ENGINE_EXIT_OK;
}
