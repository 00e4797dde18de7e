// korvane-engine verify: the full verify of a pool, its findings on standard error and in the
// exit code.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_session.h"

#include "engine/maintenance/vd_verify.h"
#include "engine/maintenance/vd_verify_references_online.h"
#include "engine/session/vd_session_handle.h"
#include "utility/core/zr_errstack.h"

#include <string>

namespace {

// The full depth as the data depth and then each pass beyond it on its own, in the order the
// full depth runs them: a build may lack the index and reference passes, and one that answers
// for them only after the data passes have run would lose what those found.
struct verify_run {
    engine_pool_session &pool;
    uint32_t status = VD_VERIFY_STATUS_OK; // the worst found
    std::string not_run;                   // the passes this build lacks, by name

    zr_errstack_t *pass(uint32_t actions, bool may_be_missing) {
        uint32_t found = VD_VERIFY_STATUS_OK;
        // A pass the build lacks says only that it failed: its lines are dropped with it.
        if (may_be_missing)
            pool.sink().hold();
        zr_errstack_t *error =
            vd_verify_repository(vd_session_handle_get_transaction(pool.session()), pool.log(),
                                 actions, false, nullptr, &found);
        const bool missing =
            error != nullptr && zr_errstack_get_code(error) == VD_VERIFY_UNSUPPORTED;
        if (may_be_missing)
            pool.sink().release(!missing);
        if (missing) {
            zr_errstack_destroy(error);
            not_run += (not_run.empty() ? "" : ", ") + std::string(vd_verify_type_name(actions));
            return nullptr;
        }
        if (error == nullptr && found != VD_VERIFY_STATUS_OK)
            status = found;
        return error;
    }
};

zr_errstack_t *verify_full(verify_run &run) {
    if (zr_errstack_t *error = run.pass(VD_VERIFY_DEPTH_DATA, false))
        return error;
    for (uint32_t bit = 1; bit <= VD_VERIFY_DEPTH_FULL; bit <<= 1)
        if ((VD_VERIFY_DEPTH_FULL & ~VD_VERIFY_DEPTH_DATA & bit) != 0)
            if (zr_errstack_t *error = run.pass(bit, true))
                return error;
    return nullptr;
}

} // namespace

int engine_verify(const engine_args_t &args, FILE *out, FILE *err) {
    engine_pool_session pool(err);
    if (zr_errstack_t *error = pool.open(args.positional[0]))
        return engine_report(err, error);
    verify_run run{pool};
    zr_errstack_t *error = verify_full(run);
    error = zr_errstack_keep_first(error, pool.close());
    if (!run.not_run.empty())
        fprintf(err, "korvane-engine: Warning: not part of this build, so not verified: %s\n",
                run.not_run.c_str());
    if (error != nullptr)
        return engine_report(err, error);
    if (run.status != VD_VERIFY_STATUS_OK) {
        fprintf(err, "korvane-engine: the verify found corrupt data (named above)\n");
        return ENGINE_EXIT_FAILED;
    }
    fprintf(out, "%s: nothing found\n",
            run.not_run.empty() ? "verified in full" : "verified what this build can");
    return ENGINE_EXIT_OK;
}
