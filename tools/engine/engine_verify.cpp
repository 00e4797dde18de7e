// korvane-engine verify: the full verify of a pool, its findings on standard error and in the
// exit code.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_session.h"

#include "engine/maintenance/vd_verify.h"
#include "engine/session/vd_session_handle.h"
#include "utility/core/zr_errstack.h"

int engine_verify(const engine_args_t &args, FILE *out, FILE *err) {
    engine_pool_session pool(err);
    if (zr_errstack_t *error = pool.open(args.positional[0]))
        return engine_report(err, error);
    // What a pass finds goes to standard error as the engine's Warnings ("BLOB ... is corrupt.",
    // and a pass that did not run by name); the status says whether anything was found.
    uint32_t status = VD_VERIFY_STATUS_OK;
    zr_errstack_t *error =
        vd_verify_repository(vd_session_handle_get_transaction(pool.session()), pool.log(),
                             VD_VERIFY_DEPTH_FULL, false, nullptr, &status);
    error = zr_errstack_keep_first(error, pool.close());
    if (error != nullptr)
        return engine_report(err, error);
    if (status != VD_VERIFY_STATUS_OK) {
        fprintf(err, "korvane-engine: the verify found corrupt data (named above)\n");
        return ENGINE_EXIT_FAILED;
    }
    fprintf(out, "verified in full: nothing found\n");
    return ENGINE_EXIT_OK;
}
